// The 16-byte block primitives in SSE2, part of every x86-64 processor.
#pragma once

#include <emmintrin.h>

#include <cstdint>

#include "digits.hpp"

namespace quarvel::block16 {

struct Sse2 {
  using Block = __m128i;
  // A lane is true when all its bits are set.
  using Lanes = __m128i;
  // Bit i for lane i, as the byte movemask gives it.
  using Mask = std::uint32_t;
  static constexpr unsigned BITS_PER_LANE = 1;

  static Block load(const void* p) noexcept {
    return _mm_loadu_si128(static_cast<const __m128i*>(p));
  }
  static void store(void* p, Block block) noexcept {
    _mm_storeu_si128(static_cast<__m128i*>(p), block);
  }
  static Block from_words(std::uint64_t low, std::uint64_t high) noexcept {
    return _mm_set_epi64x(static_cast<long long>(high), static_cast<long long>(low));
  }
  static Lanes equal(Block block, std::uint8_t c) noexcept {
    return _mm_cmpeq_epi8(block, _mm_set1_epi8(static_cast<char>(c)));
  }
  // SSE2 compares bytes as signed only: a byte is below limit when the unsigned minimum with
  // limit - 1 is the byte itself. For 1 <= limit <= 0xFF.
  static Lanes below(Block block, std::uint8_t limit) noexcept {
    return _mm_cmpeq_epi8(_mm_min_epu8(block, _mm_set1_epi8(static_cast<char>(limit - 1))), block);
  }
  static Lanes non_ascii(Block block) noexcept {
    return _mm_cmplt_epi8(block, _mm_setzero_si128());
  }
  static Lanes either(Lanes a, Lanes b) noexcept { return _mm_or_si128(a, b); }
  static Mask mask(Lanes lanes) noexcept { return static_cast<Mask>(_mm_movemask_epi8(lanes)); }
  // Bit 16k + i for lane i of the k-th lanes.
  static std::uint64_t bits(Lanes a, Lanes b, Lanes c, Lanes d) noexcept {
    return std::uint64_t{mask(a)} | std::uint64_t{mask(b)} << 16 | std::uint64_t{mask(c)} << 32 |
           std::uint64_t{mask(d)} << 48;
  }
  // The two numbers in the 64-bit lanes are split into four 32-bit lanes of four digits, these
  // into eight 16-bit lanes of two, and these into the sixteen bytes: each step divides every
  // lane by a reciprocal product and puts the quotient in the low half of the lane, the
  // remainder in the high half. SSE2 multiplies 16-bit lanes keeping the high or the low half
  // of the product, and the low 32 bits of 64-bit lanes into 64-bit products.
  //
  // The multipliers of the first two steps are zero in the lanes the step does not read or that
  // hold zero: as constants that are not one value repeated, the compiler takes them from memory
  // as operands of the multiplications, instead of building them in registers on every call.
  static digits::Words digit_words(std::uint64_t first, std::uint64_t second) noexcept {
    using namespace digits;
    const __m128i x = _mm_set_epi64x(static_cast<long long>(second), static_cast<long long>(first));
    const __m128i fours =
        _mm_srli_epi64(_mm_mul_epu32(x, _mm_set_epi32(0, static_cast<int>(TEN_4_MULTIPLIER), 0,
                                                      static_cast<int>(TEN_4_MULTIPLIER))),
                       TEN_4_SHIFT);
    const __m128i four_rest = _mm_sub_epi32(
        x, _mm_mul_epu32(fours,
                         _mm_set_epi32(0, static_cast<int>(TEN_4), 0, static_cast<int>(TEN_4))));
    const __m128i by_four = _mm_or_si128(fours, _mm_slli_epi64(four_rest, 32));
    // The high half of a 16-bit product is the product shifted by 16.
    const auto h = static_cast<short>(HUNDRED_MULTIPLIER);
    const __m128i hundreds = _mm_srli_epi16(
        _mm_mulhi_epu16(by_four, _mm_set_epi16(0, h, 0, h, 0, h, 0, h)), HUNDRED_SHIFT - 16);
    const __m128i hundred_rest =
        _mm_sub_epi16(by_four, _mm_mullo_epi16(hundreds, _mm_set1_epi16(100)));
    const __m128i by_two = _mm_or_si128(hundreds, _mm_slli_epi32(hundred_rest, 16));
    const __m128i tens =
        _mm_srli_epi16(_mm_mullo_epi16(by_two, _mm_set1_epi16(TEN_MULTIPLIER)), TEN_SHIFT);
    const __m128i ones = _mm_sub_epi16(by_two, _mm_mullo_epi16(tens, _mm_set1_epi16(10)));
    const __m128i spread = _mm_or_si128(tens, _mm_slli_epi16(ones, 8));
    return {static_cast<std::uint64_t>(_mm_cvtsi128_si64(spread)),
            static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(spread, spread)))};
  }
};

}  // namespace quarvel::block16
