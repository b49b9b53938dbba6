// The validation pass: checks the whole grammar and writes the Tape before any object exists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "parse_error.hpp"
#include "string_scan.hpp"
#include "tape.hpp"

namespace quarvel {

enum class ScopeKind : std::uint8_t { Root, Object, Array };

// One open container: the enclosing context and the counters to restore when it closes.
struct ScopeEntry {
  ScopeKind enclosing;
  std::uint32_t node;   // index of the enclosing container's node in the tape
  std::uint64_t count;  // members or elements of the enclosing container so far
};

struct ValidateInput {
  StringBuffers buffers;
  const std::uint32_t* positions;
  std::size_t position_count;  // at least 1
  std::size_t max_depth;       // 1024
};

// Walks the structural positions and writes one node per value or key into tape (room for
// position_count nodes). Returns the number of nodes written, or 0 with error filled.
// scopes may throw std::bad_alloc when it grows.
std::size_t validate(const ValidateInput& input, std::vector<ScopeEntry>& scopes, TapeNode* tape,
                     ParseError& error);

}  // namespace quarvel
