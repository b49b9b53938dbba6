// Decimal text of integers and of 64- and 32-bit floats: digit spreading, layout, exponent table.
#include "number_text.hpp"

#include <array>
#include <cmath>
#include <cstring>
#include <dragonbox/dragonbox.h>
#include <emmintrin.h>

namespace quarvel::number_text {
namespace {

using detail::digit_count;
using detail::spread8;
using detail::store8;
using detail::TEN_8;
using detail::ZEROS_8;

// Writes the n digits (1 <= n <= 17) of s at p, touching exactly p[0, max(n, 8)); when n < 8
// the rest of p[0, 8) is '0'. Whole words are stored, the leading zeros of a word's digits
// shifted out first.
inline void write_digits(char* p, std::uint64_t s, int n) {
  if (n <= 8) {
    store8(p, (spread8(static_cast<std::uint32_t>(s)) >> (8 * (8 - n))) + ZEROS_8);
    return;
  }
  const std::uint64_t high = s / TEN_8;
  if (n <= 16) {
    store8(p, (spread8(static_cast<std::uint32_t>(high)) >> (8 * (16 - n))) + ZEROS_8);
  } else {
    p[0] = static_cast<char>('0' + high / TEN_8);
    store8(p + 1, spread8(static_cast<std::uint32_t>(high % TEN_8)) + ZEROS_8);
  }
  store8(p + n - 8, spread8(static_cast<std::uint32_t>(s % TEN_8)) + ZEROS_8);
}

// INTEGER_LANES[k]: the first k of 16 byte lanes set.
constexpr std::array<std::array<std::uint8_t, 16>, 17> INTEGER_LANES = [] {
  std::array<std::array<std::uint8_t, 16>, 17> table{};
  for (std::size_t k = 0; k < table.size(); ++k) {
    for (std::size_t lane = 0; lane < k; ++lane) table[k][lane] = 0xFF;
  }
  return table;
}();

// "e", a sign and the decimal exponent without leading zeros, for every decimal exponent of a
// finite nonzero double, indexed by exponent + EXPONENT_BIAS.
struct ExponentText {
  char text[7];
  std::uint8_t length;
};
constexpr int EXPONENT_BIAS = 324;
constexpr std::array<ExponentText, 324 + 308 + 1> EXPONENTS = [] {
  std::array<ExponentText, 324 + 308 + 1> table{};
  for (std::size_t i = 0; i < table.size(); ++i) {
    int e = static_cast<int>(i) - EXPONENT_BIAS;
    ExponentText& entry = table[i];
    entry.text[0] = 'e';
    entry.text[1] = e < 0 ? '-' : '+';
    int magnitude = e < 0 ? -e : e;
    int width = magnitude >= 100 ? 3 : magnitude >= 10 ? 2 : 1;
    for (int k = width; k > 0; --k, magnitude /= 10) entry.text[1 + k] = static_cast<char>('0' + magnitude % 10);
    entry.length = static_cast<std::uint8_t>(2 + width);
  }
  return table;
}();

// Shortest digits by Dragonbox (Jeon, 2020), then the layout: fixed-point for decimal exponents
// in [FIXED_MIN, FIXED_MAX], exponent form otherwise. Each form writes the digits once, directly
// at or one byte off their final place, and corrects the few bytes around them from the digit
// word still in registers. Needs 24 writable bytes at dst.
template <int FIXED_MIN, int FIXED_MAX, class Float>
inline char* write_shortest(char* dst, Float value) {
  *dst = '-';
  dst += std::signbit(value);
  if (value == 0) {
    std::memcpy(dst, "0.0", 3);
    return dst + 3;
  }
  auto decimal = jkj::dragonbox::to_decimal(value, jkj::dragonbox::policy::sign::ignore,
                                            jkj::dragonbox::policy::trailing_zero::remove);
  std::uint64_t s = decimal.significand;
  int n = digit_count(s);
  int e = decimal.exponent + n - 1;  // value = d1.d2...dn * 10^e

  if (e < FIXED_MIN || e > FIXED_MAX) {
    // d1 "." d2...dn: the digits go one byte right, then d1 comes back over the gap.
    write_digits(dst + 1, s, n);
    dst[0] = dst[1];
    dst[1] = '.';
    char* end = dst + n + (n > 1);
    const ExponentText& suffix = EXPONENTS[static_cast<std::size_t>(e + EXPONENT_BIAS)];
    std::memcpy(end, suffix.text, 5);
    return end + suffix.length;
  }
  if (e < 0) {
    // "0." and -e - 1 zeros, of which the digits overwrite the surplus.
    std::memcpy(dst, "0.000000", 8);
    write_digits(dst + 1 - e, s, n);
    return dst + 1 - e + n;
  }
  if (e < n - 1) {
    // The digits go one byte right; the e + 1 integer digits come back one byte left in one
    // 16-byte blend that keeps the fraction where it is, and "." fills the gap.
    write_digits(dst + 1, s, n);
    const int integer_digits = e + 1;
    const __m128i shifted = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dst + 1));
    const __m128i in_place = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dst));
    const __m128i integer = _mm_loadu_si128(reinterpret_cast<const __m128i*>(
        INTEGER_LANES[static_cast<std::size_t>(integer_digits)].data()));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst),
                     _mm_or_si128(_mm_and_si128(integer, shifted),
                                  _mm_andnot_si128(integer, in_place)));
    dst[integer_digits] = '.';
    return dst + n + 1;
  }
  // n <= e + 1 <= 16: the digits go over a row of '0' that already holds the trailing zeros.
  std::memcpy(dst, "0000000000000000", 16);
  write_digits(dst, s, n);
  std::memcpy(dst + e + 1, ".0", 2);
  return dst + e + 3;
}

}  // namespace

char* write_double(char* dst, double value) noexcept {
  return write_shortest<-5, 15>(dst, value);
}

char* write_float(char* dst, float value) noexcept {
  return write_shortest<-6, 12>(dst, value);
}

}  // namespace quarvel::number_text
