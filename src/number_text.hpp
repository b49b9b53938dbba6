// Decimal text of integers and of 64- and 32-bit floats, in the serializer's exact layout.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "digits.hpp"

namespace quarvel::number_text {

// The longest texts the writers below produce, and the room they need at dst. Callers reserve
// from these names; the unit tests check every bound against the writers.
inline constexpr std::size_t MAX_INTEGER_TEXT =
    20;  // "-9223372036854775808", "18446744073709551615"
inline constexpr std::size_t MAX_DOUBLE_TEXT = 24;  // "-2.2250738585072014e-308"
// "-0.0000011920929": fixed-point texts with exponent -6 never need 9 digits (checked over every
// binary32 in that decade), and the other forms are shorter.
inline constexpr std::size_t MAX_FLOAT_TEXT = 16;
// Bytes write_double and write_float may overwrite at dst, past the end they return.
inline constexpr std::size_t FLOAT_WRITE_ROOM = 24;

// The digit machinery shared by the integer writer, inlined at its callers, and the float texts.
namespace detail {

constexpr std::uint64_t ZEROS_8 = 0x3030303030303030ULL;

constexpr std::uint32_t ZEROS_4 = 0x30303030U;
using digits::spread4;
using digits::spread8;
using digits::TEN_4;
using digits::TEN_8;

inline void store8(char* p, std::uint64_t w) { std::memcpy(p, &w, sizeof w); }
inline void store4(char* p, std::uint32_t w) { std::memcpy(p, &w, sizeof w); }

// 10^t for t >= 1; entry 0 is 0 so that digit_count(0) is 1.
constexpr std::array<std::uint64_t, 20> POW10_GUARDED = [] {
  std::array<std::uint64_t, 20> table{};
  std::uint64_t p = 1;
  for (std::size_t t = 1; t < table.size(); ++t) table[t] = p *= 10;
  return table;
}();

// floor(log10(2)) * bit_width via 1233 / 4096 ~ log10(2) undershoots the digit count by at most
// one, which the comparison with the power of ten corrects.
inline int digit_count(std::uint64_t v) {
  int t = (std::bit_width(v) * 1233) >> 12;
  return t + 1 - static_cast<int>(v < POW10_GUARDED[static_cast<std::size_t>(t)]);
}

// The two characters of every number below 100, leading zero included: "00" to "99".
constexpr std::array<char, 200> DIGIT_PAIRS = [] {
  std::array<char, 200> table{};
  for (std::size_t v = 0; v < 100; ++v) {
    table[2 * v] = static_cast<char>('0' + v / 10);
    table[2 * v + 1] = static_cast<char>('0' + v % 10);
  }
  return table;
}();

}  // namespace detail

// Writes the decimal digits of value at dst and returns their end. Needs MAX_INTEGER_TEXT
// writable bytes at dst, and may overwrite up to three of those past the returned end. The
// digits of values below 100 come from a table of digit pairs; larger values go a word at a time,
// four digits for values below 10^4 and eight otherwise, the leading word shifted down by its
// leading zero digits.
//
// The end is found from the value alone (its digit count), not from the spread digits: a
// serializer writes numbers one after another, each at the end of the one before, so the end is
// on the chain that links them, and the digit count is much shorter than the multiplications of
// the spread.
inline char* write_u64(char* dst, std::uint64_t value) noexcept {
  using detail::digit_count;
  using detail::spread4;
  using detail::spread8;
  using detail::store4;
  using detail::store8;
  constexpr std::uint64_t ZEROS = detail::ZEROS_8;
  constexpr std::uint32_t ZEROS_4 = detail::ZEROS_4;
  constexpr std::uint64_t TEN_8 = detail::TEN_8;
  if (value < 100) {
    // Two characters from the table, from the pair's second one when there is one digit; the
    // byte after a single digit is written too.
    std::memcpy(dst, &detail::DIGIT_PAIRS[2 * value + (value < 10)], 2);
    return dst + 1 + (value >= 10);
  }
  if (value < detail::TEN_4) {
    const int digits = 3 + (value >= 1000);
    store4(dst, (spread4(static_cast<std::uint32_t>(value)) + ZEROS_4) >> (8 * (4 - digits)));
    return dst + digits;
  }
  const int digits = digit_count(value);
  if (value < TEN_8) {
    store8(dst, (spread8(static_cast<std::uint32_t>(value)) + ZEROS) >> (8 * (8 - digits)));
    return dst + digits;
  }
  if (value < TEN_8 * TEN_8) {
    const int head_digits = digits - 8;
    const std::uint64_t head = spread8(static_cast<std::uint32_t>(value / TEN_8));
    store8(dst, (head + ZEROS) >> (8 * (8 - head_digits)));
    store8(dst + head_digits, spread8(static_cast<std::uint32_t>(value % TEN_8)) + ZEROS);
    return dst + digits;
  }
  const int top_digits = digits - 16;
  const std::uint32_t top = spread4(static_cast<std::uint32_t>(value / (TEN_8 * TEN_8)));  // < 1845
  const std::uint64_t rest = value % (TEN_8 * TEN_8);
  store4(dst, (top + ZEROS_4) >> (8 * (4 - top_digits)));
  store8(dst + top_digits, spread8(static_cast<std::uint32_t>(rest / TEN_8)) + ZEROS);
  store8(dst + top_digits + 8, spread8(static_cast<std::uint32_t>(rest % TEN_8)) + ZEROS);
  return dst + digits;
}

// Writes the shortest round-trip text of a finite double at dst and returns its end: an
// optional '-', then fixed-point for decimal exponents -5..15 ("0.00001", "1234.5", "100.0")
// and exponent form otherwise ("1e+16", "2.5e-7"). Always holds a '.' or an 'e'; at most
// MAX_DOUBLE_TEXT bytes. Needs FLOAT_WRITE_ROOM writable bytes at dst, and may overwrite those
// past the returned end.
char* write_double(char* dst, double value) noexcept;

// The same for a finite 32-bit float, with fixed-point for decimal exponents -6..12; at most
// MAX_FLOAT_TEXT bytes. Needs FLOAT_WRITE_ROOM writable bytes at dst, like write_double.
char* write_float(char* dst, float value) noexcept;

}  // namespace quarvel::number_text
