// Decimal text of integers and of 64- and 32-bit floats: digit spreading, layout, exponent table.
#include "number_text.hpp"

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <dragonbox/dragonbox.h>

namespace quarvel::number_text {
namespace {

static_assert(std::endian::native == std::endian::little,
              "digit words are built with the first character in the lowest byte");

__extension__ using U128 = unsigned __int128;

constexpr std::uint64_t ZEROS_8 = 0x3030303030303030ULL;
constexpr U128 ZEROS_16 = (U128{ZEROS_8} << 64) | ZEROS_8;
constexpr std::uint64_t TEN_8 = 100000000;

inline void store8(char* p, std::uint64_t w) { std::memcpy(p, &w, sizeof w); }
inline void store16(char* p, U128 w) { std::memcpy(p, &w, sizeof w); }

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

// Writes the n digits (1 <= n <= 17) of s at p, followed by '0' characters up to p + 16, and
// returns the first 16 characters as they were written. Touches p[0, max(n, 16)).
inline U128 write_significand(char* p, std::uint64_t s, int n) {
  U128 text;
  if (n <= 8) {
    text = U128{spread8(static_cast<std::uint32_t>(s)) >> (8 * (8 - n))} + ZEROS_16;
    store16(p, text);
  } else {
    // The leading n - 8 digits (up to nine: one from top, eight from middle) are dropped of their
    // leading zeros by a byte shift; the last eight follow them.
    std::uint64_t high = s / TEN_8;
    std::uint64_t low = spread8(static_cast<std::uint32_t>(s % TEN_8));
    U128 head = (U128{spread8(static_cast<std::uint32_t>(high % TEN_8))} << 8) | (high / TEN_8);
    text = ((head >> (8 * (17 - n))) | (U128{low} << (8 * (n - 8)))) + ZEROS_16;
    store16(p, text);
    store8(p + n - 8, low + ZEROS_8);  // the 17th digit does not fit in text
  }
  return text;
}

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
    U128 text = write_significand(dst + 1, s, n);
    dst[0] = static_cast<char>(text);
    dst[1] = '.';
    char* end = dst + n + (n > 1);
    const ExponentText& suffix = EXPONENTS[static_cast<std::size_t>(e + EXPONENT_BIAS)];
    std::memcpy(end, suffix.text, 5);
    return end + suffix.length;
  }
  if (e < 0) {
    // "0." and -e - 1 zeros, of which the digits overwrite the surplus.
    std::memcpy(dst, "0.000000", 8);
    write_significand(dst + 1 - e, s, n);
    return dst + 1 - e + n;
  }
  if (e < n - 1) {
    // The digits go one byte right; the integer part, e + 1 digits, comes back one byte left
    // in a single store that leaves the fraction as it is, and "." fills the gap.
    U128 text = write_significand(dst + 1, s, n);
    int integer_digits = e + 1;
    U128 integer_mask = (U128{1} << (8 * integer_digits - 1) << 1) - 1;
    store16(dst, (text & integer_mask) | ((text << 8) & ~integer_mask));
    dst[integer_digits] = '.';
    return dst + n + 1;
  }
  // n <= e + 1 <= 16: the '0' padding written after the digits already holds the zeros.
  write_significand(dst, s, n);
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
