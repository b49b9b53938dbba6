// The structural indexer for aarch64 with NEON, which every aarch64 processor has.
#include <arm_neon.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "structural.hpp"

namespace quarvel::structural::neon {
namespace {

#include "structural_generic.hpp"

// Bit i of the result is set when lane i of the 64 lanes a, b, c, d (each lane all zeros or all
// ones) is set. Each lane keeps its bit's weight within its group of eight lanes; three rounds of
// pairwise addition then sum every group of eight into one byte, in lane order, and the weights
// being distinct bits, each sum is their OR.
std::uint64_t lane_bits(uint8x16_t a, uint8x16_t b, uint8x16_t c, uint8x16_t d) {
  constexpr std::uint8_t WEIGHTS[16] = {1, 2, 4, 8, 16, 32, 64, 128, 1, 2, 4, 8, 16, 32, 64, 128};
  const uint8x16_t weights = vld1q_u8(WEIGHTS);
  const uint8x16_t ab = vpaddq_u8(vandq_u8(a, weights), vandq_u8(b, weights));
  const uint8x16_t cd = vpaddq_u8(vandq_u8(c, weights), vandq_u8(d, weights));
  const uint8x16_t quads = vpaddq_u8(ab, cd);
  return vgetq_lane_u64(vreinterpretq_u64_u8(vpaddq_u8(quads, quads)), 0);
}

BlockClasses classify(const std::uint8_t* block) {
  const uint8x16_t low_table = vld1q_u8(LOW_NIBBLE_CLASSES);
  const uint8x16_t high_table = vld1q_u8(HIGH_NIBBLE_CLASSES);
  uint8x16_t bytes[4];
  uint8x16_t classes[4];
  for (int i = 0; i < 4; ++i) {
    bytes[i] = vld1q_u8(block + 16 * i);
    // A table look-up gives 0 for an index of 16 or more, so the low nibble is masked out first.
    classes[i] = vandq_u8(vqtbl1q_u8(low_table, vandq_u8(bytes[i], vdupq_n_u8(0x0F))),
                          vqtbl1q_u8(high_table, vshrq_n_u8(bytes[i], 4)));
  }
  const auto equals = [&](std::uint8_t c) {
    const uint8x16_t byte = vdupq_n_u8(c);
    return lane_bits(vceqq_u8(bytes[0], byte), vceqq_u8(bytes[1], byte), vceqq_u8(bytes[2], byte),
                     vceqq_u8(bytes[3], byte));
  };
  const auto has = [&](std::uint8_t bits) {
    const uint8x16_t any = vdupq_n_u8(bits);
    return lane_bits(vtstq_u8(classes[0], any), vtstq_u8(classes[1], any),
                     vtstq_u8(classes[2], any), vtstq_u8(classes[3], any));
  };
  return {
      .backslash = equals('\\'),
      .quote = equals('"'),
      .op = has(CLASS_OP),
      .space_or_op = has(CLASS_SPACE_OR_OP),
      .control = has(CLASS_CONTROL),
  };
}

// The carry-less multiplication (PMULL) is an optional extension of aarch64, not in its baseline.
std::uint64_t prefix_xor(std::uint64_t bits) { return prefix_xor_by_shifts(bits); }

std::uint32_t lowest_bit(std::uint64_t bits) {
  return static_cast<std::uint32_t>(std::countr_zero(bits));
}

std::uint32_t count_bits(std::uint64_t bits) {
  return static_cast<std::uint32_t>(std::popcount(bits));
}

std::uint32_t write_offsets(std::uint32_t* out, std::uint32_t base, std::uint64_t bits) {
  return write_offsets_by_bits(out, base, bits);
}

void copy_partial_block(std::uint8_t* block, const std::uint8_t* source, std::size_t n) {
  copy_partial_block_bytewise(block, source, n);
}

}  // namespace

std::optional<ParseErrorKind> index_positions(const std::uint8_t* source, std::size_t length,
                                              std::uint8_t* data, Positions& positions) {
  return index_blocks(source, length, data, positions);
}

}  // namespace quarvel::structural::neon
