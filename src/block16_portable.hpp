// The 16-byte block primitives in plain 64-bit words, for any processor.
#pragma once

#include <cstdint>

#include "digits.hpp"
#include "swar.hpp"

namespace quarvel::block16 {

struct Portable {
  // Lanes 0 to 7 in low, 8 to 15 in high, the first of each in its lowest byte.
  struct Block {
    std::uint64_t low, high;
  };
  // A lane is true when bit 7 of its byte is set.
  using Lanes = Block;
  // Bit i for lane i.
  using Mask = std::uint32_t;
  static constexpr unsigned BITS_PER_LANE = 1;

  static Block load(const void* p) noexcept {
    const auto* bytes = static_cast<const unsigned char*>(p);
    return {swar::load_le64(bytes), swar::load_le64(bytes + 8)};
  }
  static void store(void* p, Block block) noexcept {
    auto* bytes = static_cast<unsigned char*>(p);
    swar::store_le64(bytes, block.low);
    swar::store_le64(bytes + 8, block.high);
  }
  static Block from_words(std::uint64_t low, std::uint64_t high) noexcept { return {low, high}; }
  static Lanes equal(Block block, std::uint8_t c) noexcept {
    return {swar::bytes_equal(block.low, c), swar::bytes_equal(block.high, c)};
  }
  // For 1 <= limit <= 0xFF.
  static Lanes below(Block block, std::uint8_t limit) noexcept {
    return {swar::bytes_below(block.low, limit), swar::bytes_below(block.high, limit)};
  }
  static Lanes non_ascii(Block block) noexcept {
    return {block.low & swar::HIGH_BITS, block.high & swar::HIGH_BITS};
  }
  static Lanes either(Lanes a, Lanes b) noexcept { return {a.low | b.low, a.high | b.high}; }
  static Mask mask(Lanes lanes) noexcept {
    return static_cast<Mask>(swar::gather_high_bits(lanes.low) | swar::gather_high_bits(lanes.high)
                                                                     << 8);
  }
  // Bit 16k + i for lane i of the k-th lanes.
  static std::uint64_t bits(Lanes a, Lanes b, Lanes c, Lanes d) noexcept {
    return std::uint64_t{mask(a)} | std::uint64_t{mask(b)} << 16 | std::uint64_t{mask(c)} << 32 |
           std::uint64_t{mask(d)} << 48;
  }

  static digits::Words digit_words(std::uint64_t first, std::uint64_t second) noexcept {
    return {digits::spread8(static_cast<std::uint32_t>(first)),
            digits::spread8(static_cast<std::uint32_t>(second))};
  }
};

}  // namespace quarvel::block16
