// The structural indexer for processors with AVX-512 (foundation, byte/word and VBMI2
// instructions), BMI and carry-less multiplication: a whole 64-byte block per register, its
// classes compared straight into mask registers, and the offsets of its structural bytes packed
// with one byte compress.
#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "structural.hpp"

// Every function below is compiled for this instruction set (gcc and clang spell it apart).
#if defined(__clang__)
#pragma clang attribute push(                                                       \
    __attribute__((target("avx512f,avx512bw,avx512vbmi2,bmi,bmi2,pclmul,popcnt"))), \
    apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,avx512vbmi2,bmi,bmi2,pclmul,popcnt")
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

// The offsets of the set bits, packed to the front as bytes by one compress and widened sixteen
// at a time: a block holds 16 structural bytes or fewer but for dense stretches (short numbers and
// arrays), so the widening of the later sixteens is rarely taken and no branch depends on the
// exact count. The register form of the compress is used, since its store form is slow on some
// processors.
std::uint32_t write_offsets(std::uint32_t* out, std::uint32_t base, std::uint64_t bits) {
  constexpr int LANES = 16;  // offsets a widening writes
  const __m512i byte_offsets = _mm512_set_epi8(
      63, 62, 61, 60, 59, 58, 57, 56, 55, 54, 53, 52, 51, 50, 49, 48, 47, 46, 45, 44, 43, 42, 41,
      40, 39, 38, 37, 36, 35, 34, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18,
      17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
  const __m512i packed = _mm512_maskz_compress_epi8(bits, byte_offsets);
  const __m512i bases = _mm512_set1_epi32(static_cast<int>(base));
  const auto widen = [&](__m128i sixteen) {
    return _mm512_add_epi32(_mm512_cvtepu8_epi32(sixteen), bases);
  };
  const auto count = static_cast<std::uint32_t>(_mm_popcnt_u64(bits));
  _mm512_storeu_si512(out, widen(_mm512_castsi512_si128(packed)));
  if (count > LANES) {
    _mm512_storeu_si512(out + LANES, widen(_mm512_extracti32x4_epi32(packed, 1)));
    if (count > 2 * LANES) {
      _mm512_storeu_si512(out + 2 * LANES, widen(_mm512_extracti32x4_epi32(packed, 2)));
      _mm512_storeu_si512(out + 3 * LANES, widen(_mm512_extracti32x4_epi32(packed, 3)));
    }
  }
  return count;
}

// One masked load, which reads nothing past the n bytes, and one store of the whole block: a
// short input's block is read back at once, and a read that several smaller stores (a copy and
// the spaces) had written waits for them to reach the cache, while one the size of a single
// store is served from it.
void copy_partial_block(std::uint8_t* block, const std::uint8_t* source, std::size_t n) {
  const __mmask64 bytes = _bzhi_u64(~std::uint64_t{0}, static_cast<unsigned>(n));
  _mm512_storeu_si512(block, _mm512_mask_loadu_epi8(_mm512_set1_epi8(' '), bytes, source));
}

}  // namespace

std::optional<ParseErrorKind> index_positions(const std::uint8_t* source, std::size_t length,
                                              std::uint8_t* data, Positions& positions) {
  return index_blocks(source, length, data, positions);
}

}  // namespace quarvel::structural::avx512

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
