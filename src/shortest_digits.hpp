// Shortest round-trip decimal digits of binary64 and binary32 values, by the Schubfach method.
#pragma once

#include <bit>
#include <cstdint>
#include <limits>

#include "powers_of_ten.hpp"

namespace quarvel::number_text::detail {

__extension__ using U128 = unsigned __int128;

// significand * 10^exponent, the significand without trailing zeros.
struct ShortestDecimal {
  std::uint64_t significand;
  int exponent;
};

// The encoding of a format, read from numeric_limits: value = c * 2^q with the stored significand
// field m, c = m + 2^SIGNIFICAND_BITS and q = biased exponent + LOWEST_Q - 1 for normal values,
// c = m and q = LOWEST_Q for subnormal ones.
template <class Float>
struct BinaryFormat {
  using Bits = std::conditional_t<sizeof(Float) == 8, std::uint64_t, std::uint32_t>;
  static constexpr int SIGNIFICAND_BITS = std::numeric_limits<Float>::digits - 1;
  static constexpr int LOWEST_Q =
      std::numeric_limits<Float>::min_exponent - std::numeric_limits<Float>::digits;
  static constexpr Bits SIGNIFICAND_MASK = (Bits{1} << SIGNIFICAND_BITS) - 1;
  static constexpr Bits EXPONENT_MASK = (Bits{1} << (8 * sizeof(Float) - 1 - SIGNIFICAND_BITS)) - 1;
};

// Divides out the trailing zeros of n > 0 below 10^17. A multiple of 10^j divided by 5^j is
// n * inverse(5^j) mod 2^64, and n is such a multiple exactly when that product, rotated right
// by j, is at most (2^64 - 1) / 10^j (Granlund and Montgomery, "Division by invariant integers
// using multiplication", 1994, section 9); the rotation then equals n / 10^j. Four steps take
// out up to 15 zeros.
inline ShortestDecimal remove_trailing_zeros(std::uint64_t n, int exponent) {
  constexpr auto inverse_mod_2_64 = [](std::uint64_t odd) {
    std::uint64_t inverse = odd;  // Newton's iteration doubles the correct low bits each step
    for (int i = 0; i < 5; ++i) inverse *= 2 - odd * inverse;
    return inverse;
  };
  auto strip = [&](int j, std::uint64_t five_j) {
    const std::uint64_t ten_j = five_j << j;
    const std::uint64_t rotated = std::rotr(n * inverse_mod_2_64(five_j), j);
    if (rotated <= ~std::uint64_t{0} / ten_j) {
      n = rotated;
      exponent += j;
    }
  };
  strip(8, 390625);
  strip(4, 625);
  strip(2, 25);
  strip(1, 5);
  return {n, exponent};
}

// 4v * 10^-k rounded to odd for the value and both ends of its rounding interval: the integer
// part with its lowest bit set when a fraction was dropped. Comparisons of these with even
// integers give the same answers as comparisons of the exact values.
struct ScaledInterval {
  std::uint64_t lower;
  std::uint64_t middle;
  std::uint64_t upper;
};

// The exact product of 4c << h with T(-k) has 192 bits; its top word is the integer part and the
// middle word the leading fraction. T's excess over the exact power, at most 1, adds less than
// 2^64 to the product (4c << h < 2^60), so an integer gives a zero middle word and, the paper
// shows, any other value a nonzero one. The interval's ends differ from the middle by 2 (lower
// end of an irregular interval: 1) in units of c << 2, so they are the product plus or minus T
// shifted, with no further multiplication.
inline ScaledInterval scale_to_decimal(std::uint64_t shifted_cb, int h, int k, bool regular) {
  const std::uint64_t* power = POWERS_OF_TEN[-k - POWERS_OF_TEN_FIRST];
  const U128 high = U128{shifted_cb} * power[0];
  const U128 low = U128{shifted_cb} * power[1];
  const auto low_word = static_cast<std::uint64_t>(low);
  const U128 top = high + (low >> 64);  // the product's upper 128 bits; cannot overflow
  auto round_to_odd = [](U128 top_words) {
    return static_cast<std::uint64_t>(top_words >> 64) |
           static_cast<std::uint64_t>(static_cast<std::uint64_t>(top_words) != 0);
  };
  auto shifted_power = [&](int shift, std::uint64_t& low_out) {  // T << shift, 1 <= shift < 64
    low_out = power[1] << shift;
    return (U128{power[0]} << shift) | (power[1] >> (64 - shift));
  };
  std::uint64_t upper_low;
  const U128 upper_top = shifted_power(h + 1, upper_low);
  std::uint64_t lower_low;
  const U128 lower_top = shifted_power(h + static_cast<int>(regular), lower_low);
  const std::uint64_t sum_low = low_word + upper_low;
  return {
      round_to_odd(top - lower_top - static_cast<U128>(low_word < lower_low)),
      round_to_odd(top),
      round_to_odd(top + upper_top + static_cast<U128>(sum_low < low_word)),
  };
}

// The same for binary32 with the table's upper word plus one, a 64-bit upper approximation in
// excess by at most 1 + 2^-64: 4c << h < 2^30, so an integer leaves less than 2^31 in the
// fraction word and any other binary32 value at least 2^32 there (checked over all of them).
inline ScaledInterval scale_to_decimal_32(std::uint64_t shifted_cb, int h, int k, bool regular) {
  const std::uint64_t power = POWERS_OF_TEN[-k - POWERS_OF_TEN_FIRST][0] + 1;
  const U128 product = U128{shifted_cb} * power;
  auto round_to_odd = [](U128 p) {
    return static_cast<std::uint64_t>(p >> 64) |
           static_cast<std::uint64_t>((static_cast<std::uint64_t>(p) >> 32) != 0);
  };
  return {
      round_to_odd(product - (U128{power} << (h + static_cast<int>(regular)))),
      round_to_odd(product),
      round_to_odd(product + (U128{power} << (h + 1))),
  };
}

// The shortest decimal in the rounding interval of a finite nonzero value, the nearest to it when
// several are as short (ties to an even last digit); the sign is ignored. Schubfach (R. Giulietti,
// "The Schubfach way to render doubles", 2021): with k the decimal exponent of the value's
// spacing, the interval holds at least one multiple of 10^k and at most one multiple of 10^(k+1),
// so the answer is that multiple of 10^(k+1) when there is one, else the nearer of the two
// multiples of 10^k around the value that lie inside.
template <class Float>
inline ShortestDecimal shortest_decimal(Float value) {
  using Format = BinaryFormat<Float>;
  const auto bits = std::bit_cast<typename Format::Bits>(value);
  const std::uint64_t field = bits & Format::SIGNIFICAND_MASK;
  const int biased = static_cast<int>(bits >> Format::SIGNIFICAND_BITS & Format::EXPONENT_MASK);
  std::uint64_t c = field;
  int q = Format::LOWEST_Q;
  if (biased != 0) {
    c |= std::uint64_t{1} << Format::SIGNIFICAND_BITS;
    q += biased - 1;
    // An integer below 2^(SIGNIFICAND_BITS + 1) is at least half a unit from every other
    // integer and from every shorter decimal, so its digits are the answer.
    const int fraction_bits = -q;
    if (static_cast<unsigned>(fraction_bits) <= Format::SIGNIFICAND_BITS &&
        (c & ((std::uint64_t{1} << fraction_bits) - 1)) == 0) {
      return remove_trailing_zeros(c >> fraction_bits, 0);
    }
  }
  // The lower neighbour is nearer by half when c is the lowest normal significand above the
  // lowest exponent: the interval is [v - 2^q / 4, v + 2^q / 2], three quarters as wide.
  const bool regular = field != 0 || biased <= 1;
  const int k = regular ? floor_log10_pow2(q) : floor_log10_three_quarters_pow2(q);
  const int h = q + floor_log2_pow10(-k) + 1;
  const std::uint64_t shifted_cb = c << (h + 2);
  const ScaledInterval scaled = sizeof(Float) == 8 ? scale_to_decimal(shifted_cb, h, k, regular)
                                                   : scale_to_decimal_32(shifted_cb, h, k, regular);
  // An even significand reads back from the interval's ends (round half to even), an odd one
  // does not: the ends are then excluded.
  const std::uint64_t open = c & 1;
  const std::uint64_t s = scaled.middle >> 2;  // floor(v * 10^-k)
  const std::uint64_t tens = s / 10;
  const std::uint64_t below_10 = tens * 10;  // the multiples of 10^(k+1) around v
  const std::uint64_t above_10 = below_10 + 10;
  const bool below_10_in = scaled.lower + open <= below_10 << 2;
  const bool above_10_in = (above_10 << 2) + open <= scaled.upper;
  if (below_10_in != above_10_in) {
    return remove_trailing_zeros(below_10_in ? tens : tens + 1, k + 1);
  }
  const std::uint64_t t = s + 1;
  const bool s_in = scaled.lower + open <= s << 2;
  const bool t_in = (t << 2) + open <= scaled.upper;
  if (s_in != t_in) return {s_in ? s : t, k};
  // Both inside: the nearer, by the sign of 4v * 10^-k - 2(s + t).
  const auto distance = static_cast<std::int64_t>(scaled.middle - (s + t) * 2);
  return {distance < 0 || (distance == 0 && (s & 1) == 0) ? s : t, k};
}

}  // namespace quarvel::number_text::detail
