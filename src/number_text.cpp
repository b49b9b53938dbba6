// Decimal text of integers and of 64- and 32-bit floats: digit spreading, layout, exponent table.
#include "number_text.hpp"

#include "shortest_digits.hpp"

#include <array>
#include <cmath>
#include <cstring>
#include <emmintrin.h>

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
    const std::uint64_t head =
        spread8(static_cast<std::uint32_t>(s / TEN_8)) >> (8 * (8 - head_digits));
    const std::uint64_t tail = spread8(static_cast<std::uint32_t>(s % TEN_8));
    low = head | ((tail << (8 * head_digits - 1)) << 1);  // in two steps: head_digits may be 8
    high = tail >> (64 - 8 * head_digits);
  } else {
    const std::uint64_t upper = s / TEN_8;
    const std::uint64_t middle = spread8(static_cast<std::uint32_t>(upper % TEN_8));
    const std::uint64_t tail = spread8(static_cast<std::uint32_t>(s % TEN_8));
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

// LANES[k]: the first k of 16 byte lanes set, for k from 0 to 17 (17 the same as 16).
constexpr std::array<std::array<std::uint8_t, 16>, 18> LANES = [] {
  std::array<std::array<std::uint8_t, 16>, 18> table{};
  for (std::size_t k = 0; k < table.size(); ++k) {
    for (std::size_t lane = 0; lane < k && lane < 16; ++lane) table[k][lane] = 0xFF;
  }
  return table;
}();

// POINTS[k]: '.' in lane k of 16, nothing for k = 16.
constexpr std::array<std::array<char, 16>, 17> POINTS = [] {
  std::array<std::array<char, 16>, 17> table{};
  for (std::size_t k = 0; k < 16; ++k) table[k][k] = '.';
  return table;
}();

inline __m128i load_lanes(const void* p) {
  return _mm_loadu_si128(static_cast<const __m128i*>(p));
}

// Writes the text with a '.' after its first k characters (1 <= k <= 16): one 16-byte blend of the
// text and the text moved one byte on, then the two characters that go past 16 bytes.
inline void store_with_point(char* dst, const DigitText& text, int k) {
  const __m128i chars = _mm_set_epi64x(static_cast<long long>(text.high),
                                       static_cast<long long>(text.low));
  const __m128i moved = _mm_slli_si128(chars, 1);
  const auto index = static_cast<std::size_t>(k);
  const __m128i blended =
      _mm_or_si128(_mm_or_si128(_mm_and_si128(chars, load_lanes(LANES[index].data())),
                                _mm_andnot_si128(load_lanes(LANES[index + 1].data()), moved)),
                   load_lanes(POINTS[index].data()));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), blended);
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
    for (int k = width; k > 0; --k, magnitude /= 10) entry.text[1 + k] = static_cast<char>('0' + magnitude % 10);
    entry.length = static_cast<std::uint8_t>(2 + width);
  }
  return table;
}();

// Shortest digits (shortest_digits.hpp), then the layout: fixed-point for decimal exponents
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
  const detail::ShortestDecimal decimal = detail::shortest_decimal(value);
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

char* write_double(char* dst, double value) noexcept {
  return write_shortest<-5, 15>(dst, value);
}

char* write_float(char* dst, float value) noexcept {
  return write_shortest<-6, 12>(dst, value);
}

}  // namespace quarvel::number_text
