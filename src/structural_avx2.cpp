// The structural indexer for processors with AVX2, BMI and carry-less multiplication.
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
#pragma clang attribute push(__attribute__((target("avx2,bmi,bmi2,pclmul"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,bmi,bmi2,pclmul")
#endif

namespace quarvel::structural::avx2 {
namespace {

#include "structural_generic.hpp"
#include "structural_x86.hpp"

// Byte masks of 32 bytes.
struct HalfClasses {
  // Bit i of each mask belongs to byte i of the half, so bit 0 is the byte at the lowest address.
  std::uint32_t backslash, quote, op, space_or_op, control;
};

// A byte is in a class when the table entries of its low and its high nibble share that class's
// bit, so two shuffles and an AND classify 32 bytes without a branch. A byte from 0x80 up has bit
// 7 set, which makes the low shuffle give 0, so it falls in no class.
[[gnu::always_inline]] inline HalfClasses classify_half(__m256i bytes) {
  const __m256i low_table = _mm256_broadcastsi128_si256(
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(LOW_NIBBLE_CLASSES)));
  const __m256i high_table = _mm256_broadcastsi128_si256(
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(HIGH_NIBBLE_CLASSES)));
  const __m256i low_nibbles = bytes;  // the shuffle reads bits 0 to 3 and 7 only
  // AVX2 has no shift of single bytes; the 16-bit shift drags in bits of the neighbouring byte,
  // which the mask clears: 0x2C gives 0x02.
  const __m256i high_nibbles =
      _mm256_and_si256(_mm256_srli_epi16(bytes, 4), _mm256_set1_epi8(0x0F));
  const __m256i classes = _mm256_and_si256(_mm256_shuffle_epi8(low_table, low_nibbles),
                                           _mm256_shuffle_epi8(high_table, high_nibbles));
  const __m256i zero = _mm256_setzero_si256();
  // Tests for zero and is inverted by its users, because a set of several class bits counts as
  // present when one of them is.
  const auto lacks = [&](std::uint8_t bits) {
    const __m256i masked = _mm256_and_si256(classes, _mm256_set1_epi8(static_cast<char>(bits)));
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(masked, zero)));
  };
  const auto equals = [&](char c) {
    return static_cast<std::uint32_t>(
        _mm256_movemask_epi8(_mm256_cmpeq_epi8(bytes, _mm256_set1_epi8(c))));
  };
  // The control mask takes the top bit of each class byte directly, so that class must stay bit 7
  // in the tables.
  return {
      .backslash = equals('\\'),
      .quote = equals('"'),
      .op = ~lacks(CLASS_OP),
      .space_or_op = ~lacks(CLASS_SPACE_OR_OP),
      .control = static_cast<std::uint32_t>(_mm256_movemask_epi8(classes)),
  };
}

BlockClasses classify(const std::uint8_t* block) {
  const HalfClasses lo = classify_half(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(block)));
  const HalfClasses hi =
      classify_half(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 32)));
  // The high half is widened before the shift, since shifting 32 bits by 32 is undefined; its bit
  // 3 becomes bit 35.
  const auto join = [](std::uint32_t low, std::uint32_t high) {
    return std::uint64_t{low} | std::uint64_t{high} << 32;
  };
  return {
      .backslash = join(lo.backslash, hi.backslash),
      .quote = join(lo.quote, hi.quote),
      .op = join(lo.op, hi.op),
      .space_or_op = join(lo.space_or_op, hi.space_or_op),
      .control = join(lo.control, hi.control),
  };
}

std::uint32_t lowest_bit(std::uint64_t bits) {
  return static_cast<std::uint32_t>(_tzcnt_u64(bits));
}

// Writes eight entries whatever the number of real offsets, so out needs room for all eight.
// Offsets 0x0905 with base 128 give 133, 137 and six times 128.
void store_eight_offsets(std::uint32_t* out, std::uint64_t offsets, std::uint32_t base) {
  const __m256i widened = _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(static_cast<long long>(offsets)));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                      _mm256_add_epi32(widened, _mm256_set1_epi32(static_cast<int>(base))));
}

std::uint32_t write_offsets(std::uint32_t* out, std::uint32_t base, std::uint64_t bits) {
  return write_offsets_by_bytes(out, base, bits, store_eight_offsets);
}

void copy_partial_block(std::uint8_t* block, const std::uint8_t* source, std::size_t n) {
  copy_partial_block_bytewise(block, source, n);
}

}  // namespace

// Stays outside the unnamed namespace so that the variant table in structural.cpp can link to it.
std::optional<ParseErrorKind> index_positions(const std::uint8_t* source, std::size_t length,
                                              std::uint8_t* data, Positions& positions) {
  return index_blocks(source, length, data, positions);
}

}  // namespace quarvel::structural::avx2

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
