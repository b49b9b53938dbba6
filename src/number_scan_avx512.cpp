// The values of a queue of long decimals for processors with AVX-512 (foundation,
// doubleword/quadword, byte/word, vector length, conflict detection and byte permutation
// instructions), eight numbers a step, one in each 64-bit lane.
//
// Each number's digits, without its point, are moved right-aligned into a field of 24 bytes by one
// byte permutation of its text, and summed by multiply-adds into its significand. The significand
// is then converted as the scalar scanner converts it: a plain decimal by the exact division of
// Clinger's fast path when it is at most 2^53, and else by the 128-bit product of Eisel and
// Lemire, its 64-bit halves built from 32-bit multiplications; a decimal with an exponent always by
// the product, the few that it cannot settle then one by one.
#include <immintrin.h>

#include <bit>
#include <cstdint>

#include "number_scan.hpp"
#include "powers_of_five.hpp"

// Every function below is compiled for this instruction set (gcc and clang spell it apart).
#if defined(__clang__)
#pragma clang attribute push(                                                          \
    __attribute__((target("avx512f,avx512dq,avx512bw,avx512vl,avx512cd,avx512vbmi"))), \
    apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,avx512bw,avx512vl,avx512cd,avx512vbmi")
#endif

namespace quarvel::number_scan_avx512 {
namespace {

// The most fraction digits a queued number has, and the field its digits are moved into.
constexpr int MAX_FRACTION_DIGITS = DecimalQueue::MAX_DIGITS - 1;
constexpr int FIELD = 24;
static_assert(DecimalQueue::MAX_DIGITS <= FIELD && DecimalQueue::SIZE == 8);

// Tables indexed by the fraction digit count f, each three vectors of eight entries.
constexpr int TABLE_ENTRIES = 24;
static_assert(MAX_FRACTION_DIGITS < TABLE_ENTRIES);
struct Tables {
  alignas(64) double exact_power_of_ten[TABLE_ENTRIES];  // 10^f
  alignas(64) std::uint64_t power_high[TABLE_ENTRIES];   // the 128-bit approximation of 5^-f
  alignas(64) std::uint64_t power_low[TABLE_ENTRIES];
};
constexpr Tables TABLES = [] {
  Tables tables{};
  double power = 1;
  for (int f = 0; f <= MAX_FRACTION_DIGITS; ++f) {
    tables.exact_power_of_ten[f] = power;
    power *= 10;
    if (f > 0) {
      tables.power_high[f] = POWERS_OF_FIVE[-f - POWERS_OF_FIVE_FIRST][0];
      tables.power_low[f] = POWERS_OF_FIVE[-f - POWERS_OF_FIVE_FIRST][1];
    }
  }
  return tables;
}();
static_assert(MAX_FRACTION_DIGITS <= 22, "10^f must be exact");

using U64x8 = __m512i;

[[gnu::always_inline]] inline U64x8 broadcast(std::uint64_t v) {
  return _mm512_set1_epi64(static_cast<long long>(v));
}

// The lanes of a table chosen by index (0 to TABLE_ENTRIES - 1).
[[gnu::always_inline]] inline U64x8 lookup(const std::uint64_t* table, U64x8 index) {
  const U64x8 low =
      _mm512_permutex2var_epi64(_mm512_load_si512(table), index, _mm512_load_si512(table + 8));
  const U64x8 high = _mm512_permutexvar_epi64(index, _mm512_load_si512(table + 16));
  return _mm512_mask_mov_epi64(low, _mm512_cmpge_epu64_mask(index, broadcast(16)), high);
}
[[gnu::always_inline]] inline __m512d lookup(const double* table, U64x8 index) {
  const __m512d low =
      _mm512_permutex2var_pd(_mm512_load_pd(table), index, _mm512_load_pd(table + 8));
  const __m512d high = _mm512_permutexvar_pd(index, _mm512_load_pd(table + 16));
  return _mm512_mask_mov_pd(low, _mm512_cmpge_epu64_mask(index, broadcast(16)), high);
}

// The three eight-digit groups of the fields of numbers a and b: a's in the 64-bit lanes 0 to 2,
// the most significant first, b's in lanes 4 to 6; lanes 3 and 7 hold 0.
[[gnu::always_inline]] inline U64x8 digit_groups(const DecimalQueue& batch, int a, int b) {
  const auto halves = [](std::uint8_t x, std::uint8_t y) {
    return _mm512_inserti64x4(_mm512_castsi256_si512(_mm256_set1_epi8(static_cast<char>(x))),
                              _mm256_set1_epi8(static_cast<char>(y)), 1);
  };
  const U64x8 text = _mm512_inserti64x4(
      _mm512_castsi256_si512(
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(batch.integer[a]))),
      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(batch.integer[b])), 1);
  // Byte j of a field holds digit j - (FIELD - digit count), where that is no negative number;
  // the digits after the integer part's come one byte later in the text, after the point.
  const U64x8 lane = _mm512_set_epi64(0x1F1E1D1C1B1A1918, 0x1716151413121110, 0x0F0E0D0C0B0A0908,
                                      0x0706050403020100, 0x1F1E1D1C1B1A1918, 0x1716151413121110,
                                      0x0F0E0D0C0B0A0908, 0x0706050403020100);
  const U64x8 digit =
      _mm512_sub_epi8(lane, halves(static_cast<std::uint8_t>(FIELD - batch.digit_count[a]),
                                   static_cast<std::uint8_t>(FIELD - batch.digit_count[b])));
  constexpr std::uint64_t FIELD_BYTES = (std::uint64_t{1} << FIELD) - 1;
  const __mmask64 in_field =
      _mm512_cmpge_epi8_mask(digit, _mm512_setzero_si512()) & (FIELD_BYTES | FIELD_BYTES << 32);
  const __mmask64 in_fraction =
      _mm512_cmpge_epi8_mask(digit, halves(batch.integer_digits[a], batch.integer_digits[b]));
  U64x8 source =
      _mm512_add_epi8(digit, _mm512_set_epi64(0x2020202020202020, 0x2020202020202020,
                                              0x2020202020202020, 0x2020202020202020, 0, 0, 0, 0));
  source = _mm512_mask_add_epi8(source, in_fraction, source, _mm512_set1_epi8(1));
  const U64x8 values =
      _mm512_maskz_sub_epi8(in_field, _mm512_permutexvar_epi8(source, text), _mm512_set1_epi8('0'));
  // Pairs (10 * first + second), then groups of four (100 * pair + pair) in 32-bit lanes, then of
  // eight (10^4 * group + group) in 64-bit lanes.
  const U64x8 pairs = _mm512_maddubs_epi16(values, _mm512_set1_epi16(0x010A));
  const U64x8 fours = _mm512_madd_epi16(pairs, _mm512_set1_epi32(0x00010064));
  return _mm512_add_epi64(_mm512_mul_epu32(fours, broadcast(10000)), _mm512_srli_epi64(fours, 32));
}

// The high and low 64 bits of the products a * b, from four 32-bit products a lane.
[[gnu::always_inline]] inline void multiply(U64x8 a, U64x8 b, U64x8& high, U64x8& low) {
  const U64x8 low_bits = broadcast(0xFFFFFFFF);
  const U64x8 a_high = _mm512_srli_epi64(a, 32);
  const U64x8 b_high = _mm512_srli_epi64(b, 32);
  const U64x8 ll = _mm512_mul_epu32(a, b);
  const U64x8 lh = _mm512_mul_epu32(a, b_high);
  const U64x8 hl = _mm512_mul_epu32(a_high, b);
  const U64x8 hh = _mm512_mul_epu32(a_high, b_high);
  const U64x8 middle =
      _mm512_add_epi64(_mm512_add_epi64(_mm512_srli_epi64(ll, 32), _mm512_and_si512(lh, low_bits)),
                       _mm512_and_si512(hl, low_bits));
  high =
      _mm512_add_epi64(_mm512_add_epi64(hh, _mm512_srli_epi64(lh, 32)),
                       _mm512_add_epi64(_mm512_srli_epi64(hl, 32), _mm512_srli_epi64(middle, 32)));
  low = _mm512_or_si512(_mm512_slli_epi64(middle, 32), _mm512_and_si512(ll, low_bits));
}

}  // namespace

bool supported() noexcept {
  // __builtin_cpu_supports also checks that the operating system saves the AVX-512 registers.
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
         __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl") &&
         __builtin_cpu_supports("avx512cd") && __builtin_cpu_supports("avx512vbmi");
}

namespace {

// The significands of the queue's numbers, number k in lane k: the three groups of each number
// brought into one vector each, and weighted by 10^16, 10^8 and 1. The first group has at most four
// digits, so nothing wraps.
[[gnu::always_inline]] inline U64x8 significands(const DecimalQueue& batch) {
  const U64x8 g01 = digit_groups(batch, 0, 1);
  const U64x8 g23 = digit_groups(batch, 2, 3);
  const U64x8 g45 = digit_groups(batch, 4, 5);
  const U64x8 g67 = digit_groups(batch, 6, 7);
  const U64x8 firsts_and_seconds = _mm512_set_epi64(13, 9, 5, 1, 12, 8, 4, 0);
  const U64x8 thirds = _mm512_set_epi64(14, 10, 6, 2, 14, 10, 6, 2);
  const U64x8 low_half = _mm512_permutex2var_epi64(g01, firsts_and_seconds, g23);
  const U64x8 high_half = _mm512_permutex2var_epi64(g45, firsts_and_seconds, g67);
  const U64x8 first = _mm512_shuffle_i64x2(low_half, high_half, 0x44);
  const U64x8 second = _mm512_shuffle_i64x2(low_half, high_half, 0xEE);
  const U64x8 third = _mm512_shuffle_i64x2(_mm512_permutex2var_epi64(g01, thirds, g23),
                                           _mm512_permutex2var_epi64(g45, thirds, g67), 0x44);
  return _mm512_add_epi64(_mm512_add_epi64(_mm512_mullo_epi64(first, broadcast(10000000000000000)),
                                           _mm512_mullo_epi64(second, broadcast(100000000))),
                          third);
}

// The 128-bit product of Eisel and Lemire for the significand times 10^q, as
// multiply_by_power_of_ten forms it from the high and low words of the power of five: the double's
// bits without the sign. unsettled gets the lanes whose product lies too close to a halfway point
// to round from it, or whose value is no normal double.
[[gnu::always_inline]] inline U64x8 product_bits(U64x8 significand, U64x8 q, U64x8 power_high,
                                                 U64x8 power_low, __mmask8& unsettled) {
  const U64x8 one = broadcast(1);
  const U64x8 leading_zeros = _mm512_lzcnt_epi64(significand);
  const U64x8 w = _mm512_sllv_epi64(significand, leading_zeros);
  U64x8 high, low, carry_high, unused;
  multiply(w, power_high, high, low);
  multiply(w, power_low, carry_high, unused);
  const U64x8 p1 = _mm512_add_epi64(low, carry_high);
  const U64x8 p2 = _mm512_mask_add_epi64(high, _mm512_cmplt_epu64_mask(p1, low), high, one);
  const U64x8 upper = _mm512_srli_epi64(p2, 63);
  const U64x8 shift = _mm512_add_epi64(upper, broadcast(9));
  // Near a halfway point: the products from half - 3 to half + 2 units of p1.
  const U64x8 below =
      _mm512_and_si512(p2, _mm512_sub_epi64(_mm512_sllv_epi64(broadcast(2), shift), one));
  const U64x8 low_plus_3 = _mm512_add_epi64(p1, broadcast(3));
  const U64x8 high_plus_carry =
      _mm512_mask_add_epi64(below, _mm512_cmplt_epu64_mask(low_plus_3, broadcast(3)), below, one);
  unsettled = _mm512_cmpeq_epu64_mask(high_plus_carry, _mm512_sllv_epi64(one, shift)) &
              _mm512_cmple_epu64_mask(low_plus_3, broadcast(5));
  // floor(q * log2(10)) + 63, as the scalar formula has it.
  U64x8 biased = _mm512_srai_epi64(_mm512_mul_epi32(q, broadcast(152170 + 65536)), 16);
  biased = _mm512_sub_epi64(_mm512_add_epi64(biased, _mm512_add_epi64(upper, broadcast(63 + 1023))),
                            leading_zeros);
  U64x8 mantissa = _mm512_srli_epi64(_mm512_add_epi64(_mm512_srlv_epi64(p2, shift), one), 1);
  const __mmask8 rounded_up =
      _mm512_test_epi64_mask(mantissa, broadcast(~((std::uint64_t{1} << 53) - 1)));
  mantissa = _mm512_mask_srli_epi64(mantissa, rounded_up, mantissa, 1);
  biased = _mm512_mask_add_epi64(biased, rounded_up, biased, one);
  // Zero, subnormal and infinite results.
  unsettled |= _mm512_testn_epi64_mask(significand, significand) |
               _mm512_cmple_epi64_mask(biased, _mm512_setzero_si512()) |
               _mm512_cmpge_epi64_mask(biased, broadcast(2047));
  return _mm512_or_si512(_mm512_slli_epi64(biased, 52),
                         _mm512_and_si512(mantissa, broadcast((std::uint64_t{1} << 52) - 1)));
}

// Writes the lanes' bits, with each negative number's sign, into the numbers' nodes.
[[gnu::always_inline]] inline void store_values(const DecimalQueue& batch, U64x8 bits) {
  bits = _mm512_mask_or_epi64(bits, batch.negative, bits, broadcast(std::uint64_t{1} << 63));
  alignas(64) double values[DecimalQueue::SIZE];
  _mm512_store_si512(values, bits);
  for (int k = 0; k < DecimalQueue::SIZE; ++k) batch.node[k]->f64 = values[k];
}

}  // namespace

void convert_plain_decimals(const DecimalQueue& batch) noexcept {
  const U64x8 significand = significands(batch);
  const U64x8 fraction_digits = _mm512_cvtepu8_epi64(
      _mm_loadl_epi64(reinterpret_cast<const __m128i*>(batch.fraction_digits)));

  // Exact significand and exact power of ten (Clinger): one correctly rounded division.
  const __mmask8 exact = _mm512_cmple_epu64_mask(significand, broadcast(std::uint64_t{1} << 53));
  const __m512d quotient = _mm512_div_pd(_mm512_cvtepu64_pd(significand),
                                         lookup(TABLES.exact_power_of_ten, fraction_digits));

  // The product of the others never lies too close to a halfway point to round from it: such a
  // number w / 10^f differs from a halfway point m = (2j + 1) 2^(e-1) between doubles of spacing
  // 2^e by (w 2^(1-e) - (2j + 1) 10^f) / (10^f 2^(1-e)), whose numerator is a nonzero integer (it
  // is zero only if w 2^(1-e) = (2j + 1) 5^f 2^f, which would make w a multiple of 2^(f-1+e), a
  // fraction, since e <= -26 below 10^8 and f <= 19). So it lies at least 2^(e-1) / 10^f >
  // 2^(e-65) from m (w < 10^19), where the check looks for products within 3 units of 2^(e-74)
  // of m. Nor can the exponent leave the range of normal doubles.
  __mmask8 unsettled;
  const U64x8 q = _mm512_sub_epi64(_mm512_setzero_si512(), fraction_digits);
  const U64x8 product = product_bits(significand, q, lookup(TABLES.power_high, fraction_digits),
                                     lookup(TABLES.power_low, fraction_digits), unsettled);
  store_values(batch, _mm512_mask_mov_epi64(product, exact, _mm512_castpd_si512(quotient)));
}

void convert_scientific_decimals(const DecimalQueue& batch) noexcept {
  const U64x8 significand = significands(batch);
  const U64x8 q = _mm512_sub_epi64(
      _mm512_cvtepi16_epi64(_mm_loadu_si128(reinterpret_cast<const __m128i*>(batch.exponent))),
      _mm512_cvtepu8_epi64(
          _mm_loadl_epi64(reinterpret_cast<const __m128i*>(batch.fraction_digits))));
  // Each power of five is two words, {high, low}, at index q - POWERS_OF_FIVE_FIRST.
  const U64x8 word = _mm512_slli_epi64(_mm512_sub_epi64(q, broadcast(POWERS_OF_FIVE_FIRST)), 1);
  const auto* const table = reinterpret_cast<const long long*>(POWERS_OF_FIVE);
  const U64x8 power_high = _mm512_i64gather_epi64(word, table, 8);
  const U64x8 power_low = _mm512_i64gather_epi64(word, table + 1, 8);
  __mmask8 unsettled;
  store_values(batch, product_bits(significand, q, power_high, power_low, unsettled));
  // Rare: texts within a few units of a halfway point between doubles (exact halfway points among
  // them), zeros, and results at the low end of the range.
  for (unsigned lanes = unsettled; lanes != 0; lanes &= lanes - 1) {
    convert_queued_one_by_one(batch, std::countr_zero(lanes));
  }
}

}  // namespace quarvel::number_scan_avx512

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
