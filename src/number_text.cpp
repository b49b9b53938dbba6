// Decimal text of integers and of 64- and 32-bit floats: digit spreading, layout, exponent table.
#include "number_text.hpp"

#include <dragonbox/dragonbox.h>

#include <array>
#include <cmath>
#include <cstring>

#include "block16.hpp"

namespace quarvel::number_text {
namespace {

using detail::digit_count;
using detail::spread8;
using detail::store8;
using detail::TEN_8;
using detail::ZEROS_8;

// The digits of a significand as text held in registers, the first character in the lowest
// byte; every position after the digits holds '0'.
struct DigitText {
  std::uint64_t low;   // characters 0 to 7
  std::uint64_t high;  // characters 8 to 15
  char last;
};

// The digit values of first and second (each below 10^8) in one pass of vector lanes. The float
// texts spread their digits so, where most values have 16 or 17 of them: fewer operations and
// fewer of them on the scalar multipliers, which dragonbox keeps busy. The integer writer keeps
// table lookups for the compact ints, whose shorter dependency chains are faster for integers
// of mixed sizes, and spreads in lanes only beyond them (write_u64_wide).
inline digits::Words spread16(std::uint64_t first, std::uint64_t second) {
  return block16::Native::digit_words(first, second);
}

// The text of the n digits (1 <= n <= 17) of s. Words of digit values are joined with shifts,
// the leading zeros of each word shifted out, and turned into characters at the end.
inline DigitText digit_text(std::uint64_t s, int n) {
  std::uint64_t low;
  std::uint64_t high = 0;
  char last = '0';
  if (n <= 8) {
    low = spread8(static_cast<std::uint32_t>(s)) >> (8 * (8 - n));
  } else if (n <= 16) {
    const int head_digits = n - 8;
    const digits::Words words = spread16(s / TEN_8, s % TEN_8);
    const std::uint64_t head = words.first >> (8 * (8 - head_digits));
    const std::uint64_t tail = words.second;
    low = head | ((tail << (8 * head_digits - 1)) << 1);  // in two steps: head_digits may be 8
    high = tail >> (64 - 8 * head_digits);
  } else {
    const std::uint64_t upper = s / TEN_8;
    const digits::Words words = spread16(upper % TEN_8, s % TEN_8);
    const std::uint64_t middle = words.first;
    const std::uint64_t tail = words.second;
    low = (upper / TEN_8) | (middle << 8);
    high = (middle >> 56) | (tail << 8);
    last = static_cast<char>('0' + (tail >> 56));
  }
  return {low + ZEROS_8, high + ZEROS_8, last};
}

// Writes the first count characters of text at p, as whole words: p[0, 8), p[0, 16) or p[0, 17).
inline void store_text(char* p, const DigitText& text, int count) {
  store8(p, text.low);
  if (count > 8) store8(p + 8, text.high);
  if (count > 16) p[16] = text.last;
}

// The eight characters of word with a '.' after the first j (0 <= j < 8): the bytes from j on move
// one byte up, the last one dropping out, and the point fills byte j.
inline std::uint64_t insert_point(std::uint64_t word, int j) {
  const std::uint64_t kept = (std::uint64_t{1} << (8 * j)) - 1;
  return (word & kept) | ((word & ~kept) << 8) | (std::uint64_t{'.'} << (8 * j));
}

// Writes the text with a '.' after its first k characters (1 <= k <= 16), as two words and the two
// characters that go past 16 bytes; the word the point falls in is rebuilt, the word after it is
// the text moved one byte on.
inline void store_with_point(char* dst, const DigitText& text, int k) {
  if (k < 8) {
    store8(dst, insert_point(text.low, k));
    store8(dst + 8, text.high << 8 | text.low >> 56);
  } else {
    store8(dst, text.low);
    store8(dst + 8, k < 16 ? insert_point(text.high, k - 8) : text.high);
  }
  dst[16] = k == 16 ? '.' : static_cast<char>(text.high >> 56);
  dst[17] = text.last;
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
    for (int k = width; k > 0; --k, magnitude /= 10)
      entry.text[1 + k] = static_cast<char>('0' + magnitude % 10);
    entry.length = static_cast<std::uint8_t>(2 + width);
  }
  return table;
}();

// Shortest digits by Dragonbox (Jeon, 2020), then the layout: fixed-point for decimal exponents
// in [FIXED_MIN, FIXED_MAX], exponent form otherwise. The digit text is built in registers and
// stored once, with the point blended in, so nothing written is read back. Needs 24 writable
// bytes at dst.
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

  const DigitText text = digit_text(s, n);
  if (e < FIXED_MIN || e > FIXED_MAX) {
    // d1 "." d2...dn, and the exponent over the point when there is no d2.
    store_with_point(dst, text, 1);
    char* end = dst + n + (n > 1);
    const ExponentText& suffix = EXPONENTS[static_cast<std::size_t>(e + EXPONENT_BIAS)];
    std::memcpy(end, suffix.text, 5);
    return end + suffix.length;
  }
  if (e < 0) {
    // "0." and -e - 1 zeros, of which the digits overwrite the surplus.
    std::memcpy(dst, "0.000000", 8);
    store_text(dst + 1 - e, text, n);
    return dst + 1 - e + n;
  }
  if (e < n - 1) {
    store_with_point(dst, text, e + 1);
    return dst + n + 1;
  }
  // n <= e + 1 <= 16: the '0' after the digits are the trailing zeros.
  store_text(dst, text, e + 1);
  std::memcpy(dst + e + 1, ".0", 2);
  return dst + e + 3;
}

}  // namespace

char* write_double(char* dst, double value) noexcept { return write_shortest<-5, 15>(dst, value); }

char* write_float(char* dst, float value) noexcept { return write_shortest<-6, 12>(dst, value); }

}  // namespace quarvel::number_text
