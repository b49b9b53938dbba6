// 16-byte blocks of text: the escape test of the string writer, the plain-text search of the
// string scanner and the shape of UTF-8 text, written once against a primitive layer per
// instruction set.
//
// A layer is a struct of static functions: Block (16 bytes, lane 0 first in memory), Lanes (a
// truth value per lane, as comparisons give it) and Mask (BITS_PER_LANE bits per lane, lane 0
// lowest, all set for a true lane); load and store of 16 bytes at any alignment, from_words (lanes
// 0 to 7 from the low word, lowest byte first), equal and below (per lane, unsigned), non_ascii
// (the lanes from 0x80 up), either (OR; on blocks too, since a block is also a Lanes), mask, and
// bits (the lanes of four blocks as one 64-bit word, a bit per lane); and digit_words, the digit
// values of two numbers below 10^8 (digits.hpp), which fill a block exactly. SSE2 and NEON are in
// the baseline of x86-64 and aarch64, so the layer is chosen when compiling; Portable serves any
// other processor and the tests that compare the layers.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "block16_portable.hpp"
#include "swar.hpp"

#if defined(__SSE2__)
#include "block16_sse2.hpp"
#elif defined(__aarch64__)
#include "block16_neon.hpp"
#endif

namespace quarvel::block16 {

#if defined(__SSE2__)
using Native = Sse2;
#elif defined(__aarch64__)
using Native = Neon;
#else
using Native = Portable;
#endif

using Block = Native::Block;
using Mask = Native::Mask;

// The bytes of a block: load and store move this many.
inline constexpr std::size_t SIZE = 16;

// The lanes of block that a JSON string must escape: below 0x20, quote or backslash.
template <class Layer = Native>
inline typename Layer::Lanes escape_lanes(typename Layer::Block block) noexcept {
  return Layer::either(Layer::either(Layer::below(block, 0x20), Layer::equal(block, '"')),
                       Layer::equal(block, '\\'));
}

template <class Layer = Native>
inline typename Layer::Mask escape_mask(typename Layer::Block block) noexcept {
  return Layer::mask(escape_lanes<Layer>(block));
}

// Four blocks in a row: the unit of the string writer's main loop, where one test per run of
// bytes instead of per block makes the test's outcome predictable in text with escapes.
inline constexpr std::size_t RUN_BLOCKS = 4;
inline constexpr std::size_t RUN_SIZE = RUN_BLOCKS * SIZE;
template <class Layer = Native>
using Run = typename Layer::Block[RUN_BLOCKS];

// The bytes of a run that a JSON string must escape, bit 16k + i for lane i of block k.
template <class Layer = Native>
inline std::uint64_t escape_bits(const Run<Layer>& run) noexcept {
  return Layer::bits(escape_lanes<Layer>(run[0]), escape_lanes<Layer>(run[1]),
                     escape_lanes<Layer>(run[2]), escape_lanes<Layer>(run[3]));
}

template <class Layer = Native>
inline typename Layer::Mask quote_or_backslash_mask(typename Layer::Block block) noexcept {
  return Layer::mask(Layer::either(Layer::equal(block, '"'), Layer::equal(block, '\\')));
}

template <class Layer = Native>
inline typename Layer::Mask non_ascii_mask(typename Layer::Block block) noexcept {
  return Layer::mask(Layer::non_ascii(block));
}

// The quotes and backslashes of a run, bit 16k + i for lane i of block k.
template <class Layer = Native>
inline std::uint64_t quote_or_backslash_bits(const Run<Layer>& run) noexcept {
  const auto lanes = [&](std::size_t k) {
    return Layer::either(Layer::equal(run[k], '"'), Layer::equal(run[k], '\\'));
  };
  return Layer::bits(lanes(0), lanes(1), lanes(2), lanes(3));
}

// The bytes of a run from 0x80 up, in the same bit order.
template <class Layer = Native>
inline std::uint64_t non_ascii_bits(const Run<Layer>& run) noexcept {
  return Layer::bits(Layer::non_ascii(run[0]), Layer::non_ascii(run[1]), Layer::non_ascii(run[2]),
                     Layer::non_ascii(run[3]));
}

// mask with only lanes 0 to n - 1 kept, for n < 16.
template <class Layer = Native>
inline typename Layer::Mask first_lanes(typename Layer::Mask mask, std::size_t n) noexcept {
  return mask & ((typename Layer::Mask{1} << (n * Layer::BITS_PER_LANE)) - 1);
}

// The mask with every lane true.
template <class Layer = Native>
inline constexpr typename Layer::Mask ALL_LANES = [] {
  using Mask = typename Layer::Mask;
  constexpr unsigned bits = SIZE * Layer::BITS_PER_LANE;
  if constexpr (bits == 8 * sizeof(Mask)) {
    return ~Mask{0};
  } else {
    return static_cast<Mask>((Mask{1} << bits) - 1);
  }
}();

// The lowest true lane of a mask that is not zero.
template <class Layer = Native>
inline unsigned first_lane(typename Layer::Mask mask) noexcept {
  return static_cast<unsigned>(std::countr_zero(mask)) / Layer::BITS_PER_LANE;
}

// The n < 16 bytes at src in the low lanes of a block, read with overlapping loads that stay
// inside [src, src + n); the other lanes are zero.
template <class Layer = Native>
inline typename Layer::Block load_short(const char* src, std::size_t n) noexcept {
  std::uint64_t low;
  std::uint64_t high = 0;
  if (n >= 8) {
    low = swar::load_le64(src);
    if (n > 8) high = swar::load_le64(src + n - 8) >> (8 * (16 - n));
  } else if (n >= 4) {
    std::uint32_t head;
    std::uint32_t tail;
    std::memcpy(&head, src, 4);
    std::memcpy(&tail, src + n - 4, 4);
    if constexpr (std::endian::native == std::endian::big) {
      head = __builtin_bswap32(head);
      tail = __builtin_bswap32(tail);
    }
    low = head | ((std::uint64_t{tail} >> (8 * (8 - n))) << 32);
  } else {
    low = static_cast<unsigned char>(src[0]) |
          std::uint64_t{static_cast<unsigned char>(src[n >> 1])} << (8 * (n >> 1)) |
          std::uint64_t{static_cast<unsigned char>(src[n - 1])} << (8 * (n - 1));
  }
  return Layer::from_words(low, high);
}

// The text from p up to the first quote or backslash: its length, and whether its bytes are all
// below 0x80, read from the same blocks so that no second pass over the text is needed for it.
struct PlainText {
  std::uint32_t length;
  bool ascii;
};

// One quote or backslash must follow p, and every 16-byte block that starts at or before it must
// be readable. Short texts end in the first block; longer ones OR their blocks together and test
// the high bits once at the end.
template <class Layer = Native>
inline PlainText plain_text(const std::uint8_t* p) noexcept {
  const typename Layer::Block first = Layer::load(p);
  typename Layer::Mask stops = quote_or_backslash_mask<Layer>(first);
  if (stops != 0) {
    const unsigned lane = first_lane<Layer>(stops);
    return {lane, first_lanes<Layer>(non_ascii_mask<Layer>(first), lane) == 0};
  }
  typename Layer::Block seen = first;  // the OR of the blocks wholly before the stop
  for (std::uint32_t i = SIZE;; i += SIZE) {
    const typename Layer::Block block = Layer::load(p + i);
    stops = quote_or_backslash_mask<Layer>(block);
    if (stops != 0) {
      const unsigned lane = first_lane<Layer>(stops);
      const typename Layer::Mask high =
          non_ascii_mask<Layer>(seen) | first_lanes<Layer>(non_ascii_mask<Layer>(block), lane);
      return {i + lane, high == 0};
    }
    seen = Layer::either(seen, block);
  }
}

}  // namespace quarvel::block16
