// The structural indexer for processors with SSE4.2 and carry-less multiplication.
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
#pragma clang attribute push(__attribute__((target("sse4.2,pclmul,popcnt"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("sse4.2,pclmul,popcnt")
#endif

namespace quarvel::structural::sse42 {
namespace {

#include "structural_generic.hpp"
#include "structural_x86.hpp"

// Byte masks of 16 bytes.
struct QuarterClasses {
  // Only the low 16 bits of each mask may be set: classify ORs four quarters together, and a stray
  // higher bit would mark bytes of the next quarter.
  std::uint32_t backslash, quote, op, space_or_op, control;
};

[[gnu::always_inline]] inline QuarterClasses classify_quarter(__m128i bytes) {
  const __m128i low_table = _mm_loadu_si128(reinterpret_cast<const __m128i*>(LOW_NIBBLE_CLASSES));
  const __m128i high_table = _mm_loadu_si128(reinterpret_cast<const __m128i*>(HIGH_NIBBLE_CLASSES));
  const __m128i low_nibbles = bytes;  // the shuffle reads bits 0 to 3 and 7 only
  // The shift works on 16-bit lanes and so moves bits of the upper byte into the lower one; the
  // mask removes them. Bytes 0x2C, 0x5B form 0x5B2C, shifted to 0x05B2 and masked to 0x0502, the
  // two high nibbles.
  const __m128i high_nibbles = _mm_and_si128(_mm_srli_epi16(bytes, 4), _mm_set1_epi8(0x0F));
  // For a comma, 0x2C, low entry C is 0x84 and high entry 2 is 0x06, and their AND leaves 0x04,
  // CLASS_COMMA alone.
  const __m128i classes = _mm_and_si128(_mm_shuffle_epi8(low_table, low_nibbles),
                                        _mm_shuffle_epi8(high_table, high_nibbles));
  const __m128i zero = _mm_setzero_si128();
  const auto has = [&](std::uint8_t bits) {
    const __m128i masked = _mm_and_si128(classes, _mm_set1_epi8(static_cast<char>(bits)));
    // The comparison marks the bytes that have none of the classes, hence the inversion, which
    // also sets bits 16 to 31; the mask clears these again.
    return ~static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(masked, zero))) & 0xFFFF;
  };
  const auto equals = [&](char c) {
    return static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(c))));
  };
  return {
      .backslash = equals('\\'),
      .quote = equals('"'),
      .op = has(CLASS_OP),
      .space_or_op = has(CLASS_SPACE_OR_OP),
      .control = static_cast<std::uint32_t>(_mm_movemask_epi8(classes)),
  };
}

BlockClasses classify(const std::uint8_t* block) {
  BlockClasses result{};
  for (int i = 0; i < 4; ++i) {
    const QuarterClasses quarter =
        classify_quarter(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * i)));
    const int shift = 16 * i;
    // Widened before the shift, because the last quarter is shifted by 48, more than a 32-bit
    // value allows.
    result.backslash |= std::uint64_t{quarter.backslash} << shift;
    result.quote |= std::uint64_t{quarter.quote} << shift;
    result.op |= std::uint64_t{quarter.op} << shift;
    result.space_or_op |= std::uint64_t{quarter.space_or_op} << shift;
    result.control |= std::uint64_t{quarter.control} << shift;
  }
  return result;
}

// Without BMI there is no TZCNT; the fallback value only avoids undefined behaviour.
std::uint32_t lowest_bit(std::uint64_t bits) {
  return static_cast<std::uint32_t>(__builtin_ctzg(bits, 64));
}

// Unused bytes of offsets are 0 and store a plain base. For the bit byte 0x24 offsets is 0x0502,
// so out gets base + 2, base + 5 and six times base; the next call starts two entries on and
// overwrites those six.
void store_eight_offsets(std::uint32_t* out, std::uint64_t offsets, std::uint32_t base) {
  const __m128i packed = _mm_cvtsi64_si128(static_cast<long long>(offsets));
  const __m128i bases = _mm_set1_epi32(static_cast<int>(base));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                   _mm_add_epi32(_mm_cvtepu8_epi32(packed), bases));
  // The widening takes only the lowest four bytes, so offsets 4 to 7 are shifted down first.
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4),
                   _mm_add_epi32(_mm_cvtepu8_epi32(_mm_srli_si128(packed, 4)), bases));
}

// The eighth store starts at entry 56 at the latest, so eight entries at a time still stay within
// the 64 that index_blocks keeps free.
std::uint32_t write_offsets(std::uint32_t* out, std::uint32_t base, std::uint64_t bits) {
  return write_offsets_by_bytes(out, base, bits, store_eight_offsets);
}

void copy_partial_block(std::uint8_t* block, const std::uint8_t* source, std::size_t n) {
  copy_partial_block_bytewise(block, source, n);
}

}  // namespace

std::optional<ParseErrorKind> index_positions(const std::uint8_t* source, std::size_t length,
                                              std::uint8_t* data, Positions& positions) {
  return index_blocks(source, length, data, positions);
}

}  // namespace quarvel::structural::sse42

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
