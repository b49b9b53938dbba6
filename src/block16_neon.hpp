// The 16-byte block primitives in NEON, part of every aarch64 processor.
#pragma once

#include <arm_neon.h>

#include <cstdint>

#include "digits.hpp"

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
  static Lanes non_ascii(Block block) noexcept { return vcltzq_s8(vreinterpretq_s8_u8(block)); }
  static Lanes either(Lanes a, Lanes b) noexcept { return vorrq_u8(a, b); }
  // Lanes 2k and 2k + 1 form the 16-bit lane k (the first one low); shifted right by 4 and
  // narrowed to 8 bits, it keeps the high nibble of lane 2k and the low nibble of lane 2k + 1.
  static Mask mask(Lanes lanes) noexcept {
    return vget_lane_u64(vreinterpret_u64_u8(vshrn_n_u16(vreinterpretq_u16_u8(lanes), 4)), 0);
  }  // Bit 16k + i for lane i of the k-th lanes: each true lane keeps the bit of its place within
  // its eight, and three rounds of pairwise sums add each eight into one byte.
  static std::uint64_t bits(Lanes a, Lanes b, Lanes c, Lanes d) noexcept {
    const uint8x16_t places = {1, 2, 4, 8, 16, 32, 64, 128, 1, 2, 4, 8, 16, 32, 64, 128};
    const uint8x16_t ab = vpaddq_u8(vandq_u8(a, places), vandq_u8(b, places));
    const uint8x16_t cd = vpaddq_u8(vandq_u8(c, places), vandq_u8(d, places));
    const uint8x16_t quarters = vpaddq_u8(ab, cd);
    return vgetq_lane_u64(vreinterpretq_u64_u8(vpaddq_u8(quarters, quarters)), 0);
  }

  // The two numbers in 32-bit lanes are split into four 32-bit lanes of four digits, these into
  // eight 16-bit lanes of two, and these into the sixteen bytes: each step divides every lane by
  // a reciprocal product and puts the quotient in the low half of the lane, the remainder in the
  // high half.
  static digits::Words digit_words(std::uint64_t first, std::uint64_t second) noexcept {
    using namespace digits;
    const uint32x2_t x = vset_lane_u32(static_cast<std::uint32_t>(second),
                                       vdup_n_u32(static_cast<std::uint32_t>(first)), 1);
    const uint32x2_t fours = vmovn_u64(vshrq_n_u64(
        vmull_u32(x, vdup_n_u32(static_cast<std::uint32_t>(TEN_4_MULTIPLIER))), TEN_4_SHIFT));
    const uint32x2_t four_rest = vmls_u32(x, fours, vdup_n_u32(static_cast<std::uint32_t>(TEN_4)));
    const uint32x2x2_t pairs = vzip_u32(fours, four_rest);
    const uint32x4_t by_four = vcombine_u32(pairs.val[0], pairs.val[1]);
    const uint32x4_t hundreds =
        vshrq_n_u32(vmulq_n_u32(by_four, HUNDRED_MULTIPLIER), HUNDRED_SHIFT);
    const uint32x4_t hundred_rest = vmlsq_n_u32(by_four, hundreds, 100);
    const uint16x8_t by_two =
        vreinterpretq_u16_u32(vorrq_u32(hundreds, vshlq_n_u32(hundred_rest, 16)));
    const uint16x8_t tens = vshrq_n_u16(vmulq_n_u16(by_two, TEN_MULTIPLIER), TEN_SHIFT);
    const uint16x8_t ones = vmlsq_n_u16(by_two, tens, 10);
    const uint64x2_t spread = vreinterpretq_u64_u16(vorrq_u16(tens, vshlq_n_u16(ones, 8)));
    return {vgetq_lane_u64(spread, 0), vgetq_lane_u64(spread, 1)};
  }
};

}  // namespace quarvel::block16
