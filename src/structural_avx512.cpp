// The structural indexer for processors with AVX-512 (foundation and byte/word instructions), BMI
// and carry-less multiplication: a whole 64-byte block per register, its classes compared straight
// into mask registers, and the offsets of its structural bytes packed with compresses.
#include <immintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "structural.hpp"

// Every function below is compiled for this instruction set (gcc and clang spell it apart).
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f,avx512bw,bmi,bmi2,pclmul,popcnt"))), \
                             apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,bmi,bmi2,pclmul,popcnt")
#endif

namespace quarvel::structural::avx512 {
namespace {

#include "structural_generic.hpp"
#include "structural_x86.hpp"

BlockClasses classify(const std::uint8_t* block) {
  const __m512i bytes = _mm512_loadu_si512(block);
  const __m512i low_table =
      _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(LOW_NIBBLE_CLASSES)));
  const __m512i high_table = _mm512_broadcast_i32x4(
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(HIGH_NIBBLE_CLASSES)));
  const __m512i low_nibbles = bytes;  // the shuffle reads bits 0 to 3 and 7 only
  const __m512i high_nibbles =
      _mm512_and_si512(_mm512_srli_epi16(bytes, 4), _mm512_set1_epi8(0x0F));
  const __m512i classes = _mm512_and_si512(_mm512_shuffle_epi8(low_table, low_nibbles),
                                           _mm512_shuffle_epi8(high_table, high_nibbles));
  const auto has = [&](std::uint8_t bits) {
    return _mm512_test_epi8_mask(classes, _mm512_set1_epi8(static_cast<char>(bits)));
  };
  const auto equals = [&](char c) { return _mm512_cmpeq_epi8_mask(bytes, _mm512_set1_epi8(c)); };
  return {
      .backslash = equals('\\'),
      .quote = equals('"'),
      .op = has(CLASS_OP),
      .space_or_op = has(CLASS_SPACE_OR_OP),
      .control = _mm512_movepi8_mask(classes),
  };
}

std::uint32_t lowest_bit(std::uint64_t bits) {
  return static_cast<std::uint32_t>(_tzcnt_u64(bits));
}

// Sixteen offsets at a time, the lanes of the set bits packed to the front by a compress: no
// branch on the count, which dense blocks (numbers, short arrays) make unpredictable. The register
// form of the compress is used, since its store form is slow on some processors; each full
// 16-lane store lands where the next group's first entry goes.
std::uint32_t write_offsets(std::uint32_t* out, std::uint32_t base, std::uint64_t bits) {
  constexpr int LANES = 16;
  const __m512i lane_offsets =
      _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  std::uint32_t count = 0;
  for (int group = 0; group < 64 / LANES; ++group) {
    const auto mask = static_cast<__mmask16>(bits >> (LANES * group));
    const __m512i offsets =
        _mm512_add_epi32(lane_offsets, _mm512_set1_epi32(static_cast<int>(base) + LANES * group));
    _mm512_storeu_si512(out + count, _mm512_maskz_compress_epi32(mask, offsets));
    count += static_cast<std::uint32_t>(_mm_popcnt_u32(mask));
  }
  return count;
}

}  // namespace

std::optional<ParseErrorKind> index_positions(const std::uint8_t* data, std::size_t length,
                                              Positions& positions) {
  return index_blocks(data, length, positions);
}

}  // namespace quarvel::structural::avx512

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
