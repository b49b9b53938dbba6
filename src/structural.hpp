// The structural indexer: the byte positions the validation pass must visit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "parse_error.hpp"

namespace quarvel::structural {

// Fills positions (cleared first) with the structural positions of data[0, length), in
// increasing order, or returns the failure kind (reported at offset 0): Malformed for an
// unclosed string or a byte below 0x20 inside a string, then BadUtf8 for invalid UTF-8.
// data must be 32-byte aligned and followed by at least 64 bytes of 0x20; length < 2^32.
// positions may throw std::bad_alloc when it grows.
using IndexFn = std::optional<ParseErrorKind> (*)(const std::uint8_t* data, std::size_t length,
                                                  std::vector<std::uint32_t>& positions);

struct Variant {
  const char* name;           // "avx2", "sse42", "portable"
  bool (*supported)();        // whether this processor can run it
  IndexFn index;
};

// Every variant, in order of preference; the last one is portable and always supported.
const Variant* variants(std::size_t& count) noexcept;

// The preferred supported variant, chosen once per process.
IndexFn best() noexcept;

}  // namespace quarvel::structural
