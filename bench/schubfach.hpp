// Shortest round-trip decimal digits of binary64 and binary32 values by the Schubfach method: the
// candidate that float_bench.cpp times against the writer's digit generator.
#pragma once

#include <bit>
#include <cstdint>
#include <limits>

#include "powers_of_ten.hpp"

namespace quarvel::bench::schubfach {

using quarvel::schubfach::floor_log10_pow2;
using quarvel::schubfach::floor_log10_three_quarters_pow2;
using quarvel::schubfach::floor_log2_pow10;
using quarvel::schubfach::POWERS_OF_TEN;
using quarvel::schubfach::POWERS_OF_TEN_FIRST;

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

// x = n * 2^q * 10^-k rounded to odd, from n << h with h = q + floor_log2_pow10(-k) + 1: the
// integer part with its lowest bit set when a fraction was dropped. Comparisons of these with even
// integers give the same answers as comparisons of the exact values. Called with n = 4c and the
// interval's ends 4c - 2 (4c - 1 when irregular) and 4c + 2, it gives 4v * 10^-k and the ends at
// the same scale.
//
// The top 128 bits of the exact product of n << h and T(-k) are x with a 64-bit fraction. T's
// excess over the exact power, at most 1, adds less than 2^64 to the product (n << h < 2^60),
// so an integer leaves a zero fraction word and, by Giulietti's bounds on how near these values
// come to integers, any other value a nonzero one.
inline std::uint64_t round_to_odd(const std::uint64_t (&power)[2], std::uint64_t shifted_n) {
  const U128 top = U128{shifted_n} * power[0] + (U128{shifted_n} * power[1] >> 64);
  return static_cast<std::uint64_t>(top >> 64) |
         static_cast<std::uint64_t>(static_cast<std::uint64_t>(top) != 0);
}

// The same for binary32 with the table's upper word plus one, a 64-bit upper approximation in
// excess by at most 1 + 2^-64: n << h < 2^30, so an integer leaves less than 2^31 in the fraction
// word and any other binary32 value at least 2^32 there (checked over all of them).
inline std::uint64_t round_to_odd_32(std::uint64_t power, std::uint64_t shifted_n) {
  const U128 product = U128{shifted_n} * power;
  return static_cast<std::uint64_t>(product >> 64) |
         static_cast<std::uint64_t>((static_cast<std::uint64_t>(product) >> 32) != 0);
}

// The value and its rounding interval scaled by 4 * 10^-k: middle is 4v * 10^-k rounded to odd, and
// a multiple of 4 lies inside the scaled interval exactly when it is from lowest to highest.
struct ScaledInterval {
  std::uint64_t lowest;
  std::uint64_t middle;
  std::uint64_t highest;
};

// Schubfach's choice (R. Giulietti, "The Schubfach way to render doubles", 2021): k is the
// decimal exponent of the value's spacing, so the interval holds at least one multiple of 10^k
// and at most one multiple of 10^(k+1). The answer is that multiple of 10^(k+1) when there is
// one, else whichever of the multiples of 10^k just below and above v lies inside, the nearer
// when both do (ties to an even last digit).
inline ShortestDecimal pick_shortest(const ScaledInterval& x, int k) {
  const std::uint64_t s = x.middle >> 2;  // floor(v * 10^-k)
  const std::uint64_t tens = s / 10;
  const std::uint64_t below_10 = tens * 40;  // the multiples of 10^(k+1) around v, scaled
  const bool below_10_in = x.lowest <= below_10;
  const bool above_10_in = below_10 + 40 <= x.highest;
  if (below_10_in != above_10_in) {
    return remove_trailing_zeros(below_10_in ? tens : tens + 1, k + 1);
  }
  const std::uint64_t t = s + 1;
  const bool s_in = x.lowest <= s << 2;
  const bool t_in = t << 2 <= x.highest;
  if (s_in != t_in) return {s_in ? s : t, k};
  // Both inside: the nearer, by the sign of 4v * 10^-k - 2(s + t).
  const auto distance = static_cast<std::int64_t>(x.middle - (s + t) * 2);
  return {distance < 0 || (distance == 0 && (s & 1) == 0) ? s : t, k};
}

// The scaled interval of c * 2^q from three products rounded to odd, exact for every value.
// The lower neighbour is nearer by half when c is the lowest normal significand above the lowest
// exponent: the interval is then [v - 2^q / 4, v + 2^q / 2], three quarters as wide, and k is
// taken from its width. An even significand reads back from the interval's ends (round half to
// even), an odd one does not, so the ends are then excluded.
template <class Float>
inline ShortestDecimal shortest_decimal_exact(std::uint64_t c, int q, bool regular) {
  const int k = regular ? floor_log10_pow2(q) : floor_log10_three_quarters_pow2(q);
  const int h = q + floor_log2_pow10(-k) + 1;
  const std::uint64_t cb = c << 2;
  const std::uint64_t cb_lower = cb - 2 + static_cast<std::uint64_t>(!regular);
  const std::uint64_t cb_upper = cb + 2;
  const std::uint64_t (&power)[2] = POWERS_OF_TEN[-k - POWERS_OF_TEN_FIRST];
  std::uint64_t lower, middle, upper;
  if constexpr (sizeof(Float) == 8) {
    lower = round_to_odd(power, cb_lower << h);
    middle = round_to_odd(power, cb << h);
    upper = round_to_odd(power, cb_upper << h);
  } else {
    lower = round_to_odd_32(power[0] + 1, cb_lower << h);
    middle = round_to_odd_32(power[0] + 1, cb << h);
    upper = round_to_odd_32(power[0] + 1, cb_upper << h);
  }
  const std::uint64_t open = c & 1;
  return pick_shortest({lower + open, middle, upper - open}, k);
}

// The common case of a binary64 value with a regular interval, from one product: 4v * 10^-k
// and the interval's half-width 2^(h+1) * T / 2^128 as 64.64 fixed-point numbers, the first
// within 2^-64 and the second within 2^-59 of the exact values. When none of the value and the
// interval's ends lies within 2^-56 of an integer, the integers inside are decided by the integer
// parts alone, no end is met exactly and no tie can occur; otherwise the exact path decides.
inline bool shortest_decimal_fast(std::uint64_t c, int q, ShortestDecimal& result) {
  const int k = floor_log10_pow2(q);
  const int h = q + floor_log2_pow10(-k) + 1;
  const std::uint64_t (&power)[2] = POWERS_OF_TEN[-k - POWERS_OF_TEN_FIRST];
  const std::uint64_t shifted_cb = c << (h + 2);
  const U128 middle = U128{shifted_cb} * power[0] + (U128{shifted_cb} * power[1] >> 64);
  const U128 half_width = U128{power[0] >> (63 - h)} << 64 | power[0] << (h + 1);
  const U128 lower = middle - half_width;
  const U128 upper = middle + half_width;
  constexpr std::uint64_t MARGIN = std::uint64_t{1} << 8;  // 2^-56 in units of 2^-64
  auto near_integer = [](U128 x) { return static_cast<std::uint64_t>(x) + MARGIN < 2 * MARGIN; };
  if (near_integer(middle) || near_integer(lower) || near_integer(upper)) return false;
  result = pick_shortest(
      {static_cast<std::uint64_t>(lower >> 64) + 1, static_cast<std::uint64_t>(middle >> 64) | 1,
       static_cast<std::uint64_t>(upper >> 64)},
      k);
  return true;
}

// The shortest decimal in the rounding interval of a finite nonzero value, the nearest to it when
// several are as short (ties to an even last digit); the sign is ignored.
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
  if constexpr (sizeof(Float) == 8) {
    ShortestDecimal result;
    if (field != 0 && shortest_decimal_fast(c, q, result)) return result;
  }
  return shortest_decimal_exact<Float>(c, q, field != 0 || biased <= 1);
}

}  // namespace quarvel::bench::schubfach
