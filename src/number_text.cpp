// Decimal text of integers and of 64- and 32-bit floats: digit spreading, layout, exponent table.
#include "number_text.hpp"

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <dragonbox/dragonbox.h>
#include <emmintrin.h>

namespace quarvel::number_text {
namespace {

static_assert(std::endian::native == std::endian::little,
              "digit words are built with the first character in the lowest byte");

constexpr std::uint64_t ZEROS_8 = 0x3030303030303030ULL;
constexpr std::uint64_t TEN_8 = 100000000;

inline void store8(char* p, std::uint64_t w) { std::memcpy(p, &w, sizeof w); }

// Spreads v < 10^8 into eight bytes that each hold one digit value (0..9), the most significant
// in the lowest byte, so that adding ZEROS_8 and storing little-endian writes the eight digits
// in reading order. Every step splits all lanes in two at once by multiply-shift reciprocals
// that are exact over the lane's range: x / 100 == (x * 10486) >> 20 for x < 10^4, and
// x / 10 == (x * 103) >> 10 for x < 100. No product leaves its lane, and the masks drop the
// bits the shift pulls down from the lane above.
inline std::uint64_t spread8(std::uint32_t v) {
  std::uint64_t x = (v / 10000) | (std::uint64_t{v % 10000} << 32);
  std::uint64_t q = ((x * 10486) >> 20) & 0x0000007F0000007FULL;
  x = q | ((x - q * 100) << 16);
  q = ((x * 103) >> 10) & 0x000F000F000F000FULL;
  return q | ((x - q * 10) << 8);
}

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

std::size_t format_u64(std::uint64_t value, char (&digits)[20]) noexcept {
  if (value < TEN_8) {
    store8(digits + 12, spread8(static_cast<std::uint32_t>(value)) + ZEROS_8);
  } else if (value < TEN_8 * TEN_8) {
    store8(digits + 4, spread8(static_cast<std::uint32_t>(value / TEN_8)) + ZEROS_8);
    store8(digits + 12, spread8(static_cast<std::uint32_t>(value % TEN_8)) + ZEROS_8);
  } else {
    std::uint64_t top = value / (TEN_8 * TEN_8);  // below 1845: four digits
    std::uint64_t rest = value % (TEN_8 * TEN_8);
    std::uint32_t top_text =
        static_cast<std::uint32_t>((spread8(static_cast<std::uint32_t>(top)) + ZEROS_8) >> 32);
    std::memcpy(digits, &top_text, sizeof top_text);
    store8(digits + 4, spread8(static_cast<std::uint32_t>(rest / TEN_8)) + ZEROS_8);
    store8(digits + 12, spread8(static_cast<std::uint32_t>(rest % TEN_8)) + ZEROS_8);
  }
  return static_cast<std::size_t>(20 - digit_count(value));
}

char* write_double(char* dst, double value) noexcept {
  return write_shortest<-5, 15>(dst, value);
}

char* write_float(char* dst, float value) noexcept {
  return write_shortest<-6, 12>(dst, value);
}

}  // namespace quarvel::number_text
