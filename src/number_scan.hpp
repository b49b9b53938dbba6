// The JSON number scanner: exact syntax, classification and correctly rounded conversion.
#pragma once

#include <array>
#include <cstdint>

#include "parse_error.hpp"
#include "tape.hpp"

namespace quarvel {

// Bytes that may follow a number or a literal: JSON whitespace and the structural characters.
inline constexpr std::array<bool, 256> TERMINATOR = [] {
  std::array<bool, 256> table{};
  for (unsigned char c : {'\t', '\n', '\r', ' ', ',', ':', '[', ']', '{', '}'}) table[c] = true;
  return table;
}();

// Reads the number starting at padded[p] (a '-' when negative, else a digit). padded holds the
// input followed by at least 64 bytes of 0x20. On success writes an Int64, UInt64 or Float64
// node into node and returns true; on failure writes a BadNumber error and returns false.
bool scan_number(const std::uint8_t* padded, std::uint32_t p, bool negative, TapeNode& node,
                 ParseError& error) noexcept;

}  // namespace quarvel
