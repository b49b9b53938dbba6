// The 16-byte block primitives in NEON, part of every aarch64 processor.
#pragma once

#include <arm_neon.h>

#include <cstdint>

namespace quarvel::block16 {

struct Neon {
  using Block = uint8x16_t;
  // A lane is true when all its bits are set.
  using Lanes = uint8x16_t;
  // Bits 4i to 4i + 3 for lane i: NEON has no byte movemask, and narrowing each 16-bit pair of
  // lanes by a shift of 4 keeps a nibble of each lane in one instruction.
  using Mask = std::uint64_t;
  static constexpr unsigned BITS_PER_LANE = 4;

  static Block load(const void* p) noexcept {
    return vld1q_u8(static_cast<const std::uint8_t*>(p));
  }
  static void store(void* p, Block block) noexcept {
    vst1q_u8(static_cast<std::uint8_t*>(p), block);
  }
  static Block from_words(std::uint64_t low, std::uint64_t high) noexcept {
    return vcombine_u8(vcreate_u8(low), vcreate_u8(high));
  }
  static Lanes equal(Block block, std::uint8_t c) noexcept {
    return vceqq_u8(block, vdupq_n_u8(c));
  }
  static Lanes below(Block block, std::uint8_t limit) noexcept {
    return vcltq_u8(block, vdupq_n_u8(limit));
  }
  static Lanes either(Lanes a, Lanes b) noexcept { return vorrq_u8(a, b); }
  // Lanes 2k and 2k + 1 form the 16-bit lane k (the first one low); shifted right by 4 and
  // narrowed to 8 bits, it keeps the high nibble of lane 2k and the low nibble of lane 2k + 1.
  static Mask mask(Lanes lanes) noexcept {
    return vget_lane_u64(vreinterpret_u64_u8(vshrn_n_u16(vreinterpretq_u16_u8(lanes), 4)), 0);
  }
};

}  // namespace quarvel::block16
