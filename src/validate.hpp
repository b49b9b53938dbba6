// The validation pass: checks the whole grammar and writes the Tape before any object exists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "number_scan.hpp"
#include "parse_error.hpp"
#include "string_scan.hpp"
#include "tape.hpp"

namespace quarvel {

enum class ScopeKind : std::uint8_t { Root, Object, Array };

// One open container of the validation pass: its node in the tape, which takes the count when
// the container closes, and its members or elements so far. The bottom entry stands for the root,
// outside any container.
struct ScopeEntry {
  TapeNode* node;
  std::uint32_t count;
  ScopeKind kind;
};

struct ValidateInput {
  // The input followed by PADDING spaces; the pass unescapes the texts of strings in it (see
  // scan_string).
  std::uint8_t* padded;
  // position_count (at least 1) structural positions, followed by the end mark: one more entry,
  // the offset of a space of the padding after the input (the input's length).
  const std::uint32_t* positions;
  std::size_t position_count;
  std::size_t max_depth;  // 1024
  // Converts long decimals a batch at a time (see DecimalQueue); null: each number is converted
  // as it is read.
  const DecimalBatchConverter* decimal_batch = nullptr;
};

// Walks the structural positions and writes one node per value or key into tape (room for
// position_count nodes). Returns the number of nodes written, or 0 with error filled. scopes is
// the pass's stack, grown to min(max_depth, position_count) + 1 entries when smaller and kept at
// that size for the next call; it may throw std::bad_alloc when it grows.
std::size_t validate(const ValidateInput& input, std::vector<ScopeEntry>& scopes, TapeNode* tape,
                     ParseError& error);

}  // namespace quarvel
