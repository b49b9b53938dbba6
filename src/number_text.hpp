// Decimal text of integers and of 64- and 32-bit floats, in the serializer's exact layout.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "block16.hpp"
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

// The text of v < 100 as exactly two characters, leading zero included; the first character in
// the lowest byte.
inline std::uint16_t two_digits(std::uint32_t v) noexcept {
  std::uint16_t text;
  std::memcpy(&text, &detail::DIGIT_PAIRS[2 * v], 2);
  return text;
}

// The text of v < 10^4 as exactly four characters, leading zeros included, from two entries of
// the digit pair table; the first character in the lowest byte.
inline std::uint32_t four_digits(std::uint32_t v) noexcept {
  std::uint16_t high;
  std::uint16_t low;
  std::memcpy(&high, &detail::DIGIT_PAIRS[2 * (v / 100)], 2);
  std::memcpy(&low, &detail::DIGIT_PAIRS[2 * (v % 100)], 2);
  return high | std::uint32_t{low} << 16;
}

namespace detail {

// v * PAIR_SCALE holds v / 10^6, the first digit pair of v < 10^8, above bit PAIR_SHIFT and the
// rest of v as a binary fraction below it; multiplying the fraction by 100 brings the next pair
// above the bit. PAIR_SCALE is 2^PAIR_SHIFT / 10^6 rounded up, which adds less than
// v * 10^6 / 2^PAIR_SHIFT < 0.7 units of the last pair's place to the fraction, too little to
// carry into any pair; the products stay below 2^64.
constexpr int PAIR_SHIFT = 57;
constexpr std::uint64_t PAIR_FRACTION = (std::uint64_t{1} << PAIR_SHIFT) - 1;
constexpr std::uint64_t PAIR_SCALE = (std::uint64_t{1} << PAIR_SHIFT) / 1000000 + 1;

// The two characters of the pair above PAIR_SHIFT in t.
inline std::uint64_t top_pair(std::uint64_t t) noexcept {
  std::uint16_t chars;
  std::memcpy(&chars, &DIGIT_PAIRS[2 * (t >> PAIR_SHIFT)], 2);
  return chars;
}

}  // namespace detail

// The text of v < 10^8 as exactly eight characters, leading zeros included: the four pairs come
// from one product and three multiplications by 100, with no division on their chain.
inline std::uint64_t eight_digits(std::uint32_t v) noexcept {
  using detail::PAIR_FRACTION;
  using detail::top_pair;
  std::uint64_t t = v * detail::PAIR_SCALE;
  std::uint64_t text = top_pair(t);
  t = (t & PAIR_FRACTION) * 100;
  text |= top_pair(t) << 16;
  t = (t & PAIR_FRACTION) * 100;
  text |= top_pair(t) << 32;
  t = (t & PAIR_FRACTION) * 100;
  return text | top_pair(t) << 48;
}

// The number of digits of 0 < v < 10^8, as a sum of comparisons, which run side by side.
inline int digits_below_ten_8(std::uint32_t v) noexcept {
  return 1 + (v >= 10) + (v >= 100) + (v >= 1000) + (v >= 10000) + (v >= 100000) + (v >= 1000000) +
         (v >= 10000000);
}

// Writes the decimal digits of value at dst and returns their end. Needs MAX_INTEGER_TEXT
// writable bytes at dst, and may overwrite up to three of those past the returned end. The
// characters come from a table of digit pairs, two at a time: a word of four or eight of them
// holds the leading digits, shifted down by the leading zeros, and whole words the rest.
//
// A serializer writes numbers one after another, each at the end of the one before, so the end is
// on the chain that links them. It is found from the value alone, by comparisons that run side
// by side, not from the characters or a digit count that goes through a multiplication and a
// table.
inline char* write_u64(char* dst, std::uint64_t value) noexcept {
  using detail::store4;
  using detail::store8;
  constexpr std::uint64_t TEN_8 = detail::TEN_8;
  if (value < 100) {
    // Two characters from the table, from the pair's second one when there is one digit; the
    // byte after a single digit is written too.
    std::memcpy(dst, &detail::DIGIT_PAIRS[2 * value + (value < 10)], 2);
    return dst + 1 + (value >= 10);
  }
  if (value < detail::TEN_4) {
    const int digits = 3 + (value >= 1000);
    store4(dst, four_digits(static_cast<std::uint32_t>(value)) >> (8 * (4 - digits)));
    return dst + digits;
  }
  if (value < TEN_8) {
    const auto v = static_cast<std::uint32_t>(value);
    const int digits = digits_below_ten_8(v);
    store8(dst, eight_digits(v) >> (8 * (8 - digits)));
    return dst + digits;
  }
  if (value < TEN_8 * TEN_8) {
    const auto head = static_cast<std::uint32_t>(value / TEN_8);
    const int head_digits = digits_below_ten_8(head);
    store8(dst, eight_digits(head) >> (8 * (8 - head_digits)));
    store8(dst + head_digits, eight_digits(static_cast<std::uint32_t>(value % TEN_8)));
    return dst + head_digits + 8;
  }
  const auto top = static_cast<std::uint32_t>(value / (TEN_8 * TEN_8));  // < 1845
  const int top_digits = digits_below_ten_8(top);
  const std::uint64_t rest = value % (TEN_8 * TEN_8);
  store4(dst, four_digits(top) >> (8 * (4 - top_digits)));
  store8(dst + top_digits, eight_digits(static_cast<std::uint32_t>(rest / TEN_8)));
  store8(dst + top_digits + 8, eight_digits(static_cast<std::uint32_t>(rest % TEN_8)));
  return dst + top_digits + 16;
}

// write_u64 for values beyond the compact ints (2^30 and up, ids and timestamps): the two
// eight-digit groups of a value from 10^8 on are spread at once in vector lanes, fewer operations
// than the table's. For values of all sizes mixed, as the compact ints are, the table's shorter
// chains are faster.
inline char* write_u64_wide(char* dst, std::uint64_t value) noexcept {
  using detail::store4;
  using detail::store8;
  using detail::ZEROS_8;
  constexpr std::uint64_t TEN_8 = detail::TEN_8;
  if (value < TEN_8) return write_u64(dst, value);
  if (value < TEN_8 * TEN_8) {
    const auto head = static_cast<std::uint32_t>(value / TEN_8);
    const int head_digits = digits_below_ten_8(head);
    const digits::Words words = block16::Native::digit_words(head, value % TEN_8);
    store8(dst, (words.first + ZEROS_8) >> (8 * (8 - head_digits)));
    store8(dst + head_digits, words.second + ZEROS_8);
    return dst + head_digits + 8;
  }
  const auto top = static_cast<std::uint32_t>(value / (TEN_8 * TEN_8));  // < 1845
  const int top_digits = digits_below_ten_8(top);
  const std::uint64_t rest = value % (TEN_8 * TEN_8);
  store4(dst, four_digits(top) >> (8 * (4 - top_digits)));
  const digits::Words words = block16::Native::digit_words(rest / TEN_8, rest % TEN_8);
  store8(dst + top_digits, words.first + ZEROS_8);
  store8(dst + top_digits + 8, words.second + ZEROS_8);
  return dst + top_digits + 16;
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
