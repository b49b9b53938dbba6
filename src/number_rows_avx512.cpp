// Rows of floats for processors with AVX-512 (foundation, doubleword/quadword, byte/word, vector
// length, conflict detection, 52-bit integer multiply-add and byte permutation instructions): the
// shortest digits of eight values at a time by Schubfach's method, with the 128-bit products made
// of 52-bit multiply-adds, and their texts laid out by byte permutations from a table of layouts.
//
// The method (R. Giulietti, "The Schubfach way to render doubles", 2021) is the one of
// bench/schubfach.hpp, lane by lane: a value c * 2^q and the ends of its rounding interval are
// scaled by 10^-k, k being the decimal exponent of the value's spacing, and rounded to odd; the
// interval then holds at most one multiple of 10^(k+1), which is the answer when it does (its
// trailing zeros taken off), and else the nearer of the multiples of 10^k around the value that
// lies inside. Its answers are the shortest, nearest digits, those of the per-value writer, which
// the unit tests compare with these byte for byte.
#include <immintrin.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "number_rows.hpp"
#include "number_text.hpp"
#include "powers_of_ten.hpp"

// Every function below is compiled for this instruction set (gcc and clang spell it apart).
#if defined(__clang__)
#pragma clang attribute push(                                                       \
    __attribute__((target("avx512f,avx512dq,avx512bw,avx512vl,avx512cd,avx512ifma," \
                          "avx512vbmi,bmi,bmi2,lzcnt,popcnt"))),                    \
    apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target( \
    "avx512f,avx512dq,avx512bw,avx512vl,avx512cd,avx512ifma,avx512vbmi,bmi,bmi2,lzcnt,popcnt")
#endif

namespace quarvel::number_rows::avx512 {
namespace {

using V = __m512i;

constexpr std::size_t LANES = 8;

inline V set1(std::uint64_t x) { return _mm512_set1_epi64(static_cast<long long>(x)); }
inline V low_bits(V x, int n) { return _mm512_and_si512(x, set1((std::uint64_t{1} << n) - 1)); }

// The formats: value = c * 2^q, c = field + 2^SIGNIFICAND_BITS and q = biased exponent - Q_BIAS
// for normal values, the sign above the exponent; fixed-point text for decimal exponents
// FIXED_MIN to FIXED_MAX, as number_text writes them. Values are loaded as the bits of eight
// lanes of 64.
template <class Float>
struct Format;
template <>
struct Format<double> {
  static constexpr int SIGNIFICAND_BITS = 52;
  static constexpr int EXPONENT_BITS = 11;
  static constexpr int Q_BIAS = 1075;
  static constexpr int FIXED_MIN = -5;
  static constexpr int FIXED_MAX = 15;
  static V load(const double* values) { return _mm512_loadu_si512(values); }
};
template <>
struct Format<float> {
  static constexpr int SIGNIFICAND_BITS = 23;
  static constexpr int EXPONENT_BITS = 8;
  static constexpr int Q_BIAS = 150;
  static constexpr int FIXED_MIN = -6;
  static constexpr int FIXED_MAX = 12;
  static V load(const float* values) {
    return _mm512_cvtepu32_epi64(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(values)));
  }
};

// floor(a * m / 2^64) for a < 2^57, from 52-bit halves: a = a1 2^52 + a0 and m = m1 2^52 + m0. The
// columns of 2^52 and 2^104 hold the sums of the products' halves that fall there (below 2^54, so
// that nothing is lost); the column of 2^0, below 2^52, changes nothing at 2^64 and above, and a1
// m1 < 2^52 has no high half.
inline V multiply_high(V a, V m) {
  const V zero = _mm512_setzero_si512();
  const V a0 = low_bits(a, 52), a1 = _mm512_srli_epi64(a, 52);
  const V m0 = low_bits(m, 52), m1 = _mm512_srli_epi64(m, 52);
  V c1 = _mm512_madd52hi_epu64(zero, a0, m0);
  c1 = _mm512_madd52lo_epu64(c1, a0, m1);
  c1 = _mm512_madd52lo_epu64(c1, a1, m0);
  V c2 = _mm512_madd52hi_epu64(zero, a0, m1);
  c2 = _mm512_madd52hi_epu64(c2, a1, m0);
  c2 = _mm512_madd52lo_epu64(c2, a1, m1);
  c2 = _mm512_add_epi64(c2, _mm512_srli_epi64(c1, 52));
  return _mm512_add_epi64(_mm512_slli_epi64(c2, 40), _mm512_srli_epi64(low_bits(c1, 52), 12));
}

// The table's power of ten for -k, as the products need it.
template <class Float>
struct ScaledPower;

// binary64: T(-k) of 128 bits in 52-bit limbs t0, t1, t2 (t2 < 2^24).
template <>
struct ScaledPower<double> {
  V t0, t1, t2;

  explicit ScaledPower(V index) {
    const auto* table = reinterpret_cast<const long long*>(&schubfach::POWERS_OF_TEN[0][0]);
    const V twice = _mm512_slli_epi64(index, 1);
    const V high = _mm512_i64gather_epi64(twice, table, 8);
    const V low = _mm512_i64gather_epi64(twice, table + 1, 8);
    t0 = low_bits(low, 52);
    t1 = low_bits(_mm512_or_si512(_mm512_srli_epi64(low, 52), _mm512_slli_epi64(high, 12)), 52);
    t2 = _mm512_srli_epi64(high, 40);
  }

  // n * T / 2^128 rounded to odd, for n < 2^59: its integer part, the lowest bit set when bits 64
  // to 127 of the product are not all zero (bench/schubfach.hpp's round_to_odd). The product's
  // columns of 2^52, 2^104 and 2^156 are summed as in multiply_high; n1 t2 < 2^31 has no high half.
  V round_to_odd(V n) const {
    const V zero = _mm512_setzero_si512();
    const V n0 = low_bits(n, 52), n1 = _mm512_srli_epi64(n, 52);
    V c1 = _mm512_madd52hi_epu64(zero, n0, t0);
    c1 = _mm512_madd52lo_epu64(c1, n0, t1);
    c1 = _mm512_madd52lo_epu64(c1, n1, t0);
    V c2 = _mm512_madd52hi_epu64(zero, n0, t1);
    c2 = _mm512_madd52hi_epu64(c2, n1, t0);
    c2 = _mm512_madd52lo_epu64(c2, n0, t2);
    c2 = _mm512_madd52lo_epu64(c2, n1, t1);
    V c3 = _mm512_madd52hi_epu64(zero, n0, t2);
    c3 = _mm512_madd52hi_epu64(c3, n1, t1);
    c3 = _mm512_madd52lo_epu64(c3, n1, t2);
    c2 = _mm512_add_epi64(c2, _mm512_srli_epi64(c1, 52));
    c1 = low_bits(c1, 52);
    c3 = _mm512_add_epi64(c3, _mm512_srli_epi64(c2, 52));
    c2 = low_bits(c2, 52);
    // The product is c3 2^156 + c2 2^104 + c1 2^52 + (below 2^52).
    const V integer = _mm512_add_epi64(_mm512_slli_epi64(c3, 28), _mm512_srli_epi64(c2, 24));
    const V fraction = _mm512_or_si512(_mm512_srli_epi64(c1, 12), low_bits(c2, 24));
    return _mm512_mask_or_epi64(integer, _mm512_test_epi64_mask(fraction, fraction), integer,
                                set1(1));
  }
};

// binary32: the table's upper word plus one, 64 bits in limbs t0 and t1 (t1 < 2^12).
template <>
struct ScaledPower<float> {
  V t0, t1;

  explicit ScaledPower(V index) {
    const auto* table = reinterpret_cast<const long long*>(&schubfach::POWERS_OF_TEN[0][0]);
    const V power =
        _mm512_add_epi64(_mm512_i64gather_epi64(_mm512_slli_epi64(index, 1), table, 8), set1(1));
    t0 = low_bits(power, 52);
    t1 = _mm512_srli_epi64(power, 52);
  }

  // n * T / 2^64 rounded to odd, for n < 2^30, the lowest bit set when bits 32 to 63 of the
  // product are not all zero (bench/schubfach.hpp's round_to_odd_32). The product is c1 2^52 + c0
  // with c0 < 2^52; n t1 < 2^42 has no high half.
  V round_to_odd(V n) const {
    const V zero = _mm512_setzero_si512();
    const V c0 = _mm512_madd52lo_epu64(zero, n, t0);
    const V c1 = _mm512_madd52lo_epu64(_mm512_madd52hi_epu64(zero, n, t0), n, t1);
    const V integer = _mm512_srli_epi64(c1, 12);
    const V fraction = _mm512_or_si512(_mm512_srli_epi64(c0, 32), low_bits(c1, 12));
    return _mm512_mask_or_epi64(integer, _mm512_test_epi64_mask(fraction, fraction), integer,
                                set1(1));
  }
};

// The shortest decimals of eight finite nonzero values (other lanes hold anything): the
// significand, without trailing zeros, and the exponent of its last digit.
struct Decimals {
  V significand;
  V exponent;
};

template <class Float>
inline Decimals shortest(V bits) {
  using F = Format<Float>;
  const V field = low_bits(bits, F::SIGNIFICAND_BITS);
  const V biased = low_bits(_mm512_srli_epi64(bits, F::SIGNIFICAND_BITS), F::EXPONENT_BITS);
  const V c = _mm512_or_si512(field, set1(std::uint64_t{1} << F::SIGNIFICAND_BITS));
  const V q = _mm512_sub_epi64(biased, set1(F::Q_BIAS));
  // The lowest significand above the lowest exponent has a lower neighbour nearer by half.
  const __mmask8 irregular =
      _mm512_testn_epi64_mask(field, field) & _mm512_cmpgt_epi64_mask(biased, set1(1));
  // k = floor_log10_pow2(q), or floor_log10_three_quarters_pow2(q) for an irregular value, and
  // h = q + floor_log2_pow10(-k) + 1 (powers_of_ten.hpp's formulas).
  V scaled_q = _mm512_mul_epi32(q, set1(315653));
  scaled_q = _mm512_mask_sub_epi64(scaled_q, irregular, scaled_q, set1(131237));
  const V k = _mm512_srai_epi64(scaled_q, 20);
  const V minus_k = _mm512_sub_epi64(_mm512_setzero_si512(), k);
  const V h = _mm512_add_epi64(
      q,
      _mm512_add_epi64(_mm512_srai_epi64(_mm512_mul_epi32(minus_k, set1(1741647)), 19), set1(1)));
  // The table holds every power a finite nonzero value needs; the other lanes are kept inside it.
  const V index = _mm512_min_epi64(
      _mm512_max_epi64(_mm512_sub_epi64(minus_k, set1(schubfach::POWERS_OF_TEN_FIRST)),
                       _mm512_setzero_si512()),
      set1(schubfach::POWERS_OF_TEN_LAST - schubfach::POWERS_OF_TEN_FIRST));
  const ScaledPower<Float> power(index);
  const V cb = _mm512_slli_epi64(c, 2);
  const V cb_lower = _mm512_mask_add_epi64(_mm512_sub_epi64(cb, set1(2)), irregular,
                                           _mm512_sub_epi64(cb, set1(2)), set1(1));
  const V lower = power.round_to_odd(_mm512_sllv_epi64(cb_lower, h));
  const V middle = power.round_to_odd(_mm512_sllv_epi64(cb, h));
  const V upper = power.round_to_odd(_mm512_sllv_epi64(_mm512_add_epi64(cb, set1(2)), h));
  // An even significand reads back from the interval's ends, an odd one does not.
  const V open = low_bits(c, 1);
  const V lowest = _mm512_add_epi64(lower, open);
  const V highest = _mm512_sub_epi64(upper, open);

  // The multiple of 10^(k+1) inside, when there is one (bench/schubfach.hpp's pick_shortest).
  const V s = _mm512_srli_epi64(middle, 2);                      // floor(v * 10^-k)
  const V tens = multiply_high(s, set1(0x199999999999999AULL));  // s / 10 for s < 2^58
  const V below_10 = _mm512_add_epi64(_mm512_slli_epi64(tens, 5), _mm512_slli_epi64(tens, 3));
  const __mmask8 below_10_in = _mm512_cmple_epu64_mask(lowest, below_10);
  const __mmask8 above_10_in =
      _mm512_cmple_epu64_mask(_mm512_add_epi64(below_10, set1(40)), highest);
  const __mmask8 by_tens = below_10_in ^ above_10_in;
  // Else the multiple of 10^k below or above v that lies inside, the nearer when both do.
  const V t = _mm512_add_epi64(s, set1(1));
  const __mmask8 s_in = _mm512_cmple_epu64_mask(lowest, _mm512_slli_epi64(s, 2));
  const __mmask8 t_in = _mm512_cmple_epu64_mask(_mm512_slli_epi64(t, 2), highest);
  const V distance = _mm512_sub_epi64(middle, _mm512_slli_epi64(_mm512_add_epi64(s, t), 1));
  const __mmask8 nearer_s = _mm512_cmplt_epi64_mask(distance, _mm512_setzero_si512()) |
                            (_mm512_cmpeq_epi64_mask(distance, _mm512_setzero_si512()) &
                             _mm512_testn_epi64_mask(s, set1(1)));
  const __mmask8 one_in = s_in ^ t_in;
  const __mmask8 take_s = (one_in & s_in) | (~one_in & nearer_s);
  V significand = _mm512_mask_blend_epi64(take_s, t, s);
  significand = _mm512_mask_blend_epi64(
      by_tens, significand, _mm512_mask_add_epi64(tens, by_tens & ~below_10_in, tens, set1(1)));
  V exponent = _mm512_mask_add_epi64(k, by_tens, k, set1(1));

  // Only a multiple of 10^(k+1) can end in zeros, and one in ten does: the whole division waits
  // for a batch where a last digit is zero. n is a multiple of 10^j exactly when n * inverse(5^j)
  // mod 2^64, rotated right by j, is at most (2^64 - 1) / 10^j (Granlund and Montgomery, "Division
  // by invariant integers using multiplication", 1994); the rotation is then n / 10^j.
  const auto multiple = [&](int j, std::uint64_t inverse, std::uint64_t ten_j, V& quotient) {
    quotient = _mm512_rorv_epi64(_mm512_mullo_epi64(significand, set1(inverse)), set1(j));
    return _mm512_cmple_epu64_mask(quotient, set1(~std::uint64_t{0} / ten_j));
  };
  V quotient;
  if (multiple(1, 0xCCCCCCCCCCCCCCCDULL, 10, quotient) != 0) [[unlikely]] {
    constexpr struct {
      int j;
      std::uint64_t inverse;  // of 5^j mod 2^64
      std::uint64_t ten_j;
    } STEPS[] = {{8, 0xC767074B22E90E21ULL, 100000000},
                 {4, 0xD288CE703AFB7E91ULL, 10000},
                 {2, 0x8F5C28F5C28F5C29ULL, 100},
                 {1, 0xCCCCCCCCCCCCCCCDULL, 10}};
    for (const auto& step : STEPS) {
      const __mmask8 divisible = multiple(step.j, step.inverse, step.ten_j, quotient);
      significand = _mm512_mask_blend_epi64(divisible, significand, quotient);
      exponent = _mm512_mask_add_epi64(exponent, divisible, exponent, set1(step.j));
    }
  }
  return {significand, exponent};
}

// The text of a lane is laid out in a slot of 32 bytes: the significand's 17 digits with leading
// zeros, then the characters a text may need besides them. A layout is 32 slot byte indices.
constexpr int SLOT = 32;
constexpr int DIGITS = 17;
constexpr int ZERO_AT = 17, POINT_AT = 18, N_AT = 19, U_AT = 20, L_AT = 21;
constexpr int HUNDREDS_AT = 22, TENS_AT = 23, ONES_AT = 24;  // of the decimal exponent
constexpr int E_AT = 25, PLUS_AT = 26, MINUS_AT = 27;

// Fixed-point layouts for decimal exponents FIXED_LOW to FIXED_HIGH (of either format) and 1 to
// 17 digits at (e - FIXED_LOW) * 18 + digits; exponent-form ones at EXPONENT_LAYOUTS + ((digits -
// 1) * 2 + (e < 0)) * 3 + exponent digits - 1; then "0.0" and "null".
constexpr int FIXED_LOW = Format<float>::FIXED_MIN;
constexpr int FIXED_HIGH = Format<double>::FIXED_MAX;
constexpr int EXPONENT_LAYOUTS = (FIXED_HIGH - FIXED_LOW + 1) * 18;
constexpr int ZERO_LAYOUT = EXPONENT_LAYOUTS + DIGITS * 2 * 3;
constexpr int NULL_LAYOUT = ZERO_LAYOUT + 1;

struct Layout {
  std::uint8_t index[SLOT];
};

// The layouts of number_text's texts, the digits of n digits being slot bytes 17 - n to 16.
constexpr std::array<Layout, NULL_LAYOUT + 1> LAYOUTS = [] {
  std::array<Layout, NULL_LAYOUT + 1> table{};
  for (Layout& layout : table) {
    for (std::uint8_t& byte : layout.index) byte = ZERO_AT;
  }
  for (int e = FIXED_LOW; e <= FIXED_HIGH; ++e) {
    for (int n = 1; n <= DIGITS; ++n) {
      std::uint8_t* out = table[static_cast<std::size_t>((e - FIXED_LOW) * 18 + n)].index;
      const auto digit = [n](int j) { return static_cast<std::uint8_t>(DIGITS - n + j); };
      if (e < 0) {  // "0." and -e - 1 zeros before the digits
        *out++ = ZERO_AT;
        *out++ = POINT_AT;
        out += -e - 1;
        for (int j = 0; j < n; ++j) *out++ = digit(j);
      } else if (e < n - 1) {  // the point among the digits
        for (int j = 0; j <= e; ++j) *out++ = digit(j);
        *out++ = POINT_AT;
        for (int j = e + 1; j < n; ++j) *out++ = digit(j);
      } else {  // the digits, the zeros up to the point, ".0"
        for (int j = 0; j < n; ++j) *out++ = digit(j);
        out += e + 1 - n;
        *out = POINT_AT;
      }
    }
  }
  for (int n = 1; n <= DIGITS; ++n) {
    for (int negative = 0; negative < 2; ++negative) {
      for (int width = 1; width <= 3; ++width) {
        std::uint8_t* out = table[static_cast<std::size_t>(
                                      EXPONENT_LAYOUTS + ((n - 1) * 2 + negative) * 3 + width - 1)]
                                .index;
        *out++ = static_cast<std::uint8_t>(DIGITS - n);
        if (n > 1) {
          *out++ = POINT_AT;
          for (int j = 1; j < n; ++j) *out++ = static_cast<std::uint8_t>(DIGITS - n + j);
        }
        *out++ = E_AT;
        *out++ = negative ? MINUS_AT : PLUS_AT;
        constexpr std::uint8_t PLACES[] = {HUNDREDS_AT, TENS_AT, ONES_AT};
        for (int place = 3 - width; place < 3; ++place) *out++ = PLACES[place];
      }
    }
  }
  table[ZERO_LAYOUT].index[1] = POINT_AT;
  constexpr std::uint8_t NULL_TEXT[] = {N_AT, U_AT, L_AT, L_AT};
  for (int k = 0; k < 4; ++k) table[NULL_LAYOUT].index[k] = NULL_TEXT[k];
  return table;
}();

// The slots of eight lanes, two to a register: lane 2j + h in bytes 32h to 32h + 31 of pair[j].
struct Slots {
  V pair[LANES / 2];
};

// The register of the slot bytes that are not significand digits but the first: lane i's first
// digit at byte i, its exponent's hundreds, tens and ones at 8 + i, 16 + i and 24 + i, and the
// characters every slot holds from byte 32 on.
constexpr char COMMON[] = "0.nule+-";
constexpr int COMMON_AT = 32;

// Where the slot bytes of pair j come from, for the two registers of eight-digit texts (the 16
// digits of lane i are bytes 8i to 8i + 7 of the first and of the second) placed at slot bytes at
// to at + 15.
using PairSources = std::array<std::array<std::uint8_t, 64>, LANES / 2>;
constexpr PairSources digit_sources(int at) {
  PairSources table{};
  for (int j = 0; j < 4; ++j) {
    for (int h = 0; h < 2; ++h) {
      const int lane = 2 * j + h;
      for (int m = 0; m < 8; ++m) {
        table[j][32 * h + at + m] = static_cast<std::uint8_t>(8 * lane + m);
        table[j][32 * h + at + 8 + m] = static_cast<std::uint8_t>(64 + 8 * lane + m);
      }
    }
  }
  return table;
}

// For floats: the digits after the first; the others from the register above.
constexpr PairSources DIGIT_SOURCES = digit_sources(1);
constexpr PairSources OTHER_SOURCES = [] {
  PairSources table{};
  for (int j = 0; j < 4; ++j) {
    for (int h = 0; h < 2; ++h) {
      const int lane = 2 * j + h;
      std::uint8_t* slot = &table[j][32 * h];
      slot[0] = static_cast<std::uint8_t>(lane);
      for (int b = DIGITS; b < SLOT; ++b) slot[b] = COMMON_AT;
      const int common[] = {ZERO_AT, POINT_AT, N_AT, U_AT, L_AT, E_AT, PLUS_AT, MINUS_AT};
      for (int c = 0; c < 8; ++c) slot[common[c]] = static_cast<std::uint8_t>(COMMON_AT + c);
      slot[HUNDREDS_AT] = static_cast<std::uint8_t>(8 + lane);
      slot[TENS_AT] = static_cast<std::uint8_t>(16 + lane);
      slot[ONES_AT] = static_cast<std::uint8_t>(24 + lane);
    }
  }
  return table;
}();
// The bytes of a pair taken from OTHER_SOURCES: the first digit and all after the digits.
constexpr std::uint64_t OTHER_BYTES = [] {
  std::uint64_t mask = 0;
  for (int h = 0; h < 2; ++h) {
    mask |= std::uint64_t{1} << (32 * h);
    for (int b = DIGITS; b < SLOT; ++b) mask |= std::uint64_t{1} << (32 * h + b);
  }
  return mask;
}();

// The digit values of eight numbers below 10^8, eight bytes each, the first in the lowest: the
// steps of block16's digit_words on every 128-bit lane.
inline V spread_digits(V x) {
  const V fours =
      _mm512_srli_epi64(_mm512_mul_epu32(x, set1(digits::TEN_4_MULTIPLIER)), digits::TEN_4_SHIFT);
  const V four_rest = _mm512_sub_epi32(x, _mm512_mul_epu32(fours, set1(digits::TEN_4)));
  const V by_four = _mm512_or_si512(fours, _mm512_slli_epi64(four_rest, 32));
  const V hundreds =
      _mm512_srli_epi16(_mm512_mulhi_epu16(by_four, _mm512_set1_epi32(digits::HUNDRED_MULTIPLIER)),
                        digits::HUNDRED_SHIFT - 16);
  const V hundred_rest =
      _mm512_sub_epi16(by_four, _mm512_mullo_epi16(hundreds, _mm512_set1_epi16(100)));
  const V by_two = _mm512_or_si512(hundreds, _mm512_slli_epi32(hundred_rest, 16));
  const V tens = _mm512_srli_epi16(
      _mm512_mullo_epi16(by_two, _mm512_set1_epi16(digits::TEN_MULTIPLIER)), digits::TEN_SHIFT);
  const V ones = _mm512_sub_epi16(by_two, _mm512_mullo_epi16(tens, _mm512_set1_epi16(10)));
  return _mm512_or_si512(tens, _mm512_slli_epi16(ones, 8));
}

// The slots of significands d < 10^17 and decimal exponents of magnitude below 400.
inline Slots make_slots(V d, V exponent_magnitude) {
  constexpr std::uint64_t TEN_8 = digits::TEN_8;
  // d / 10^8, exact below 2^57; then its first digit, and the digits of the rest in two halves.
  const V upper = _mm512_srli_epi64(multiply_high(d, set1(0xABCC77118461CFULL)), 18);
  const V first = _mm512_srli_epi64(_mm512_mul_epu32(upper, set1(720575941)), 56);  // upper < 2^30
  const V high = spread_digits(_mm512_sub_epi64(upper, _mm512_mul_epu32(first, set1(TEN_8))));
  const V low = spread_digits(_mm512_sub_epi64(d, _mm512_mul_epu32(upper, set1(TEN_8))));
  const V magnitude = exponent_magnitude;
  const V hundreds = _mm512_srli_epi64(_mm512_mul_epu32(magnitude, set1(41)), 12);  // below 400
  const V below_100 = _mm512_sub_epi64(magnitude, _mm512_mul_epu32(hundreds, set1(100)));
  const V tens = _mm512_srli_epi64(_mm512_mul_epu32(below_100, set1(103)), 10);  // below 100
  const V ones = _mm512_sub_epi64(below_100, _mm512_mul_epu32(tens, set1(10)));
  std::uint64_t common = 0;
  for (int c = 0; c < 8; ++c) {
    common |= std::uint64_t{static_cast<unsigned char>(COMMON[c])} << (8 * c);
  }
  const V digit_values = _mm512_inserti64x2(
      _mm512_castsi128_si512(
          _mm_unpacklo_epi64(_mm512_cvtepi64_epi8(first), _mm512_cvtepi64_epi8(hundreds))),
      _mm_unpacklo_epi64(_mm512_cvtepi64_epi8(tens), _mm512_cvtepi64_epi8(ones)), 1);
  const V others =
      _mm512_inserti64x2(_mm512_add_epi8(digit_values, _mm512_set1_epi8('0')),
                         _mm_cvtsi64_si128(static_cast<long long>(common)), COMMON_AT / 16);
  const V high_text = _mm512_add_epi8(high, _mm512_set1_epi8('0'));
  const V low_text = _mm512_add_epi8(low, _mm512_set1_epi8('0'));
  Slots slots;
  for (std::size_t j = 0; j < LANES / 2; ++j) {
    const V digit_bytes =
        _mm512_permutex2var_epi8(high_text, _mm512_loadu_si512(DIGIT_SOURCES[j].data()), low_text);
    slots.pair[j] = _mm512_mask_permutexvar_epi8(
        digit_bytes, OTHER_BYTES, _mm512_loadu_si512(OTHER_SOURCES[j].data()), others);
  }
  return slots;
}

// The digit count of 1 <= d < 2^64, less one: t = floor(bit width * log10 2) undershoots it by at
// most one, which comparing d with 10^t corrects; 10^t for t <= 19 comes from registers.
inline V digits_less_one(V d) {
  const V width = _mm512_sub_epi64(set1(64), _mm512_lzcnt_epi64(d));
  const V t = _mm512_srli_epi64(_mm512_mul_epu32(width, set1(1233)), 12);
  V power = _mm512_permutex2var_epi64(_mm512_loadu_si512(digits::POWERS_OF_TEN_U64.data()), t,
                                      _mm512_loadu_si512(digits::POWERS_OF_TEN_U64.data() + 8));
  power = _mm512_mask_permutexvar_epi64(power, _mm512_cmpge_epu64_mask(t, set1(16)),
                                        _mm512_sub_epi64(t, set1(12)),
                                        _mm512_loadu_si512(digits::POWERS_OF_TEN_U64.data() + 12));
  return _mm512_mask_sub_epi64(t, _mm512_cmplt_epu64_mask(d, power), t, set1(1));
}

// Eight lanes packed to 16 bits each, four to a word.
struct Packed {
  std::uint64_t words[2];
  std::uint64_t operator[](int lane) const {
    return (words[lane / 4] >> (16 * (lane % 4))) & 0xFFFF;
  }
};

inline Packed pack(V x) {
  const __m128i packed = _mm512_cvtepi64_epi16(x);
  return {{static_cast<std::uint64_t>(_mm_cvtsi128_si64(packed)),
           static_cast<std::uint64_t>(_mm_extract_epi64(packed, 1))}};
}

// Eight values ready to be written: their slots and layouts, where each lane's comma, sign and
// text start after the batch's start, and the lanes only the per-value writer writes.
struct Batch {
  Slots slots;
  Packed layouts;        // LAYOUTS entries for floats, the first digit's slot byte for integers
  Packed starts;         // of the lanes' commas (a lane without one starts with its sign or text)
  Packed lengths;        // of the lanes' texts, without comma and sign
  std::uint64_t length;  // of the batch's whole text
  __mmask8 commas;
  __mmask8 negative;
  __mmask8 subnormal;
};

// Fills in where the lanes' texts of the given lengths go, each after its comma (but the row's
// first value) and its sign.
inline void place_lanes(Batch& batch, V length, bool first_in_row) {
  batch.commas = first_in_row ? 0xFE : 0xFF;
  const V whole =
      _mm512_add_epi64(_mm512_add_epi64(length, _mm512_maskz_set1_epi64(batch.commas, 1)),
                       _mm512_maskz_set1_epi64(batch.negative, 1));
  V ends = whole;  // inclusive sums over the lanes, in three steps of lanes shifted up
  ends = _mm512_add_epi64(
      ends, _mm512_maskz_permutexvar_epi64(0xFE, _mm512_set_epi64(6, 5, 4, 3, 2, 1, 0, 0), ends));
  ends = _mm512_add_epi64(
      ends, _mm512_maskz_permutexvar_epi64(0xFC, _mm512_set_epi64(5, 4, 3, 2, 1, 0, 0, 0), ends));
  ends = _mm512_add_epi64(
      ends, _mm512_maskz_permutexvar_epi64(0xF0, _mm512_set_epi64(3, 2, 1, 0, 0, 0, 0, 0), ends));
  batch.starts = pack(_mm512_sub_epi64(ends, whole));
  batch.lengths = pack(length);
  batch.length =
      static_cast<std::uint64_t>(_mm_extract_epi64(_mm512_extracti64x2_epi64(ends, 3), 1));
}

template <class Float>
[[gnu::always_inline]] inline Batch prepare_floats(const Float* values, bool first_in_row) {
  using F = Format<Float>;
  const V bits = F::load(values);
  const Decimals decimals = shortest<Float>(bits);
  const V t = digits_less_one(decimals.significand);
  const V n = _mm512_add_epi64(t, set1(1));
  const V e = _mm512_add_epi64(decimals.exponent, t);  // the decimal exponent of the first digit
  const V magnitude = _mm512_abs_epi64(e);
  Batch batch;
  batch.slots = make_slots(decimals.significand, magnitude);
  const V field = low_bits(bits, F::SIGNIFICAND_BITS);
  const V biased = low_bits(_mm512_srli_epi64(bits, F::SIGNIFICAND_BITS), F::EXPONENT_BITS);
  const __mmask8 lowest = _mm512_testn_epi64_mask(biased, biased);
  const __mmask8 zero = lowest & _mm512_testn_epi64_mask(field, field);
  const __mmask8 not_finite =
      _mm512_cmpeq_epi64_mask(biased, set1((std::uint64_t{1} << F::EXPONENT_BITS) - 1));
  batch.subnormal = lowest & ~zero;
  // The sign bit moved to the top of its lane.
  batch.negative =
      _mm512_movepi64_mask(_mm512_slli_epi64(bits, 64 - 8 * sizeof(Float))) & ~not_finite;
  const __mmask8 fixed =
      _mm512_cmpge_epi64_mask(e, set1(static_cast<std::uint64_t>(F::FIXED_MIN))) &
      _mm512_cmple_epi64_mask(e, set1(F::FIXED_MAX));
  const __mmask8 below_one = _mm512_cmplt_epi64_mask(e, _mm512_setzero_si512());
  const __mmask8 point_inside = _mm512_cmplt_epi64_mask(e, t);  // e < n - 1
  // Fixed-point lengths: e + 3 with the point after the digits, n + 1 among them, 1 - e + n
  // below 1.
  V length = _mm512_add_epi64(e, set1(3));
  length = _mm512_mask_add_epi64(length, point_inside, n, set1(1));
  length = _mm512_mask_sub_epi64(length, below_one, _mm512_add_epi64(n, set1(1)), e);
  V layout = _mm512_add_epi64(
      _mm512_mul_epu32(_mm512_sub_epi64(e, set1(static_cast<std::uint64_t>(FIXED_LOW))), set1(18)),
      n);
  // Exponent form: the digits, a point after the first when there are more, 'e', the sign, 1 to
  // 3 digits.
  const V width = _mm512_add_epi64(
      _mm512_maskz_set1_epi64(_mm512_cmpge_epi64_mask(magnitude, set1(10)), 1),
      _mm512_maskz_set1_epi64(_mm512_cmpge_epi64_mask(magnitude, set1(100)), 1));  // less one
  const V exponent_length = _mm512_add_epi64(
      _mm512_add_epi64(n, width),
      _mm512_mask_add_epi64(set1(3), _mm512_cmpgt_epi64_mask(n, set1(1)), set1(3), set1(1)));
  const V exponent_layout =
      _mm512_add_epi64(_mm512_add_epi64(set1(EXPONENT_LAYOUTS), width),
                       _mm512_mul_epu32(_mm512_mask_add_epi64(_mm512_slli_epi64(t, 1), below_one,
                                                              _mm512_slli_epi64(t, 1), set1(1)),
                                        set1(3)));
  length = _mm512_mask_blend_epi64(fixed, exponent_length, length);
  layout = _mm512_mask_blend_epi64(fixed, exponent_layout, layout);
  length = _mm512_mask_blend_epi64(zero, length, set1(3));
  layout = _mm512_mask_blend_epi64(zero, layout, set1(ZERO_LAYOUT));
  length = _mm512_mask_blend_epi64(not_finite, length, set1(4));
  layout = _mm512_mask_blend_epi64(not_finite, layout, set1(NULL_LAYOUT));
  batch.layouts = pack(layout);
  place_lanes(batch, length, first_in_row);
  return batch;
}

// Integers: the slots hold the 20 digits of a 64-bit magnitude with leading zeros, the text is
// its last n of them.
constexpr int INTEGER_DIGITS = 20;

// For integers: digits 4 to 19 from the magnitude's two lower groups of eight digits; digits 0
// to 3 from the text of the top group (below 1845), the last four of its eight.
constexpr PairSources INTEGER_SOURCES = [] {
  PairSources table = digit_sources(4);
  for (int j = 0; j < 4; ++j) {
    for (int h = 0; h < 2; ++h) {
      for (int m = 0; m < 4; ++m) {
        table[j][32 * h + m] = static_cast<std::uint8_t>(8 * (2 * j + h) + 4 + m);
      }
    }
  }
  return table;
}();
constexpr std::uint64_t TOP_BYTES = 0xFULL | 0xFULL << 32;

template <class Int>
[[gnu::always_inline]] inline Batch prepare_integers(const Int* values, bool first_in_row) {
  constexpr std::uint64_t TEN_8 = digits::TEN_8;
  const V value = _mm512_loadu_si512(values);
  Batch batch;
  batch.subnormal = 0;
  V magnitude = value;
  if constexpr (std::is_signed_v<Int>) {
    batch.negative = _mm512_movepi64_mask(value);
    magnitude = _mm512_abs_epi64(value);  // the lowest value's magnitude, 2^63, unsigned
  } else {
    batch.negative = 0;
  }
  // magnitude / 10^8 for every 64-bit magnitude, then that / 10^8, below 1845.
  const V upper = _mm512_srli_epi64(multiply_high(magnitude, set1(0xABCC77118461CEFDULL)), 26);
  const V top = _mm512_srli_epi64(multiply_high(upper, set1(0xABCC77118461CFULL)), 18);
  const V low = spread_digits(_mm512_sub_epi64(magnitude, _mm512_mullo_epi64(upper, set1(TEN_8))));
  const V high = spread_digits(_mm512_sub_epi64(upper, _mm512_mul_epu32(top, set1(TEN_8))));
  const V zeros = _mm512_set1_epi8('0');
  const V high_text = _mm512_add_epi8(high, zeros);
  const V low_text = _mm512_add_epi8(low, zeros);
  const V top_text = _mm512_add_epi8(spread_digits(top), zeros);
  for (std::size_t j = 0; j < LANES / 2; ++j) {
    const V sources = _mm512_loadu_si512(INTEGER_SOURCES[j].data());
    batch.slots.pair[j] = _mm512_mask_permutexvar_epi8(
        _mm512_permutex2var_epi8(high_text, sources, low_text), TOP_BYTES, sources, top_text);
  }
  // digits_less_one counts 0 as no digit, less one: it is one.
  const V n = _mm512_max_epi64(_mm512_add_epi64(digits_less_one(magnitude), set1(1)), set1(1));
  batch.layouts = pack(_mm512_sub_epi64(set1(INTEGER_DIGITS), n));
  place_lanes(batch, n, first_in_row);
  return batch;
}

template <class T>
[[gnu::always_inline]] inline Batch prepare(const T* values, bool first_in_row) {
  if constexpr (std::is_integral_v<T>) {
    return prepare_integers(values, first_in_row);
  } else {
    return prepare_floats(values, first_in_row);
  }
}

// The text of lane LANE at text (after its comma and sign), a whole slot stored: in lane order,
// each store running past its text over the places of the lanes after it, which store theirs
// later.
template <class T, int LANE>
[[gnu::always_inline]] inline void store_text(char* text, const Batch& batch) {
  V index;
  if constexpr (std::is_integral_v<T>) {
    index =
        _mm512_add_epi8(_mm512_set_epi64(0, 0, 0, 0, 0x1F1E1D1C1B1A1918ULL, 0x1716151413121110ULL,
                                         0x0F0E0D0C0B0A0908ULL, 0x0706050403020100ULL),
                        _mm512_set1_epi8(static_cast<char>(batch.layouts[LANE])));
  } else {
    index = _mm512_castsi256_si512(
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(LAYOUTS[batch.layouts[LANE]].index)));
  }
  if (LANE % 2 != 0) index = _mm512_or_si512(index, _mm512_set1_epi8(SLOT));
  const V bytes = _mm512_permutexvar_epi8(index, batch.slots.pair[LANE / 2]);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(text), _mm512_castsi512_si256(bytes));
}

template <class T, int LANE>
[[gnu::always_inline]] inline void write_lane(char* dst, const Batch& batch) {
  char* const place = dst + batch.starts[LANE];
  *place = ',';
  char* const sign = place + ((batch.commas >> LANE) & 1);
  *sign = '-';
  store_text<T, LANE>(sign + ((batch.negative >> LANE) & 1), batch);
}

// One value by the per-value writers: the tail of a row, and a subnormal float.
template <class T>
inline char* write_value(char* dst, T value) {
  if constexpr (std::is_integral_v<T>) {
    std::make_unsigned_t<T> magnitude = static_cast<std::make_unsigned_t<T>>(value);
    *dst = '-';
    if constexpr (std::is_signed_v<T>) {
      dst += value < 0;
      if (value < 0) magnitude = 0 - magnitude;
    }
    return number_text::write_u64(dst, magnitude);
  } else if (!std::isfinite(value)) {
    std::memcpy(dst, "null", 4);
    return dst + 4;
  } else if constexpr (sizeof(T) == 8) {
    return number_text::write_double(dst, value);
  } else {
    return number_text::write_float(dst, value);
  }
}

// A batch with a subnormal value: lane after lane, the subnormal ones by the per-value writer.
template <class T, int LANE = 0>
[[gnu::always_inline]] inline char* write_lanes_in_turn(char* dst, const Batch& batch,
                                                        const T* values) {
  if constexpr (LANE == LANES) {
    return dst;
  } else {
    *dst = ',';
    dst += (batch.commas >> LANE) & 1;
    if ((batch.subnormal >> LANE) & 1) {
      dst = write_value(dst, values[LANE]);
    } else {
      *dst = '-';
      dst += (batch.negative >> LANE) & 1;
      store_text<T, LANE>(dst, batch);
      dst += batch.lengths[LANE];
    }
    return write_lanes_in_turn<T, LANE + 1>(dst, batch, values);
  }
}

template <class T>
[[gnu::always_inline]] inline char* write_batch(char* dst, const Batch& batch, const T* values) {
  if (batch.subnormal != 0) [[unlikely]]
    return write_lanes_in_turn<T>(dst, batch, values);
  write_lane<T, 0>(dst, batch);
  write_lane<T, 1>(dst, batch);
  write_lane<T, 2>(dst, batch);
  write_lane<T, 3>(dst, batch);
  write_lane<T, 4>(dst, batch);
  write_lane<T, 5>(dst, batch);
  write_lane<T, 6>(dst, batch);
  write_lane<T, 7>(dst, batch);
  return dst + batch.length;
}

// Each batch is prepared while the one before it is written; the rest of the row, fewer than
// eight values, goes to the per-value writers.
template <class T>
char* write_row(char* dst, const T* values, std::size_t count) noexcept {
  std::size_t i = 0;
  if (count >= LANES) {
    Batch batch = prepare(values, true);
    for (i = LANES; i + LANES <= count; i += LANES) {
      const Batch next = prepare(values + i, false);
      dst = write_batch(dst, batch, values + i - LANES);
      batch = next;
    }
    dst = write_batch(dst, batch, values + i - LANES);
  }
  for (std::size_t k = i; k < count; ++k) {
    *dst = ',';
    dst += k > 0;
    dst = write_value(dst, values[k]);
  }
  return dst;
}

}  // namespace

char* write_doubles(char* dst, const double* values, std::size_t count) noexcept {
  return write_row(dst, values, count);
}

char* write_floats(char* dst, const float* values, std::size_t count) noexcept {
  return write_row(dst, values, count);
}

char* write_int64s(char* dst, const std::int64_t* values, std::size_t count) noexcept {
  return write_row(dst, values, count);
}

char* write_uint64s(char* dst, const std::uint64_t* values, std::size_t count) noexcept {
  return write_row(dst, values, count);
}

}  // namespace quarvel::number_rows::avx512

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
