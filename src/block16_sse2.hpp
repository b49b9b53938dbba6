// The 16-byte block primitives in SSE2, part of every x86-64 processor.
#pragma once

#include <emmintrin.h>

#include <cstdint>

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
  // limit - 1 is the byte itself. For 1 <= limit <= 0x80.
  static Lanes below(Block block, std::uint8_t limit) noexcept {
    return _mm_cmpeq_epi8(_mm_min_epu8(block, _mm_set1_epi8(static_cast<char>(limit - 1))), block);
  }
  static Lanes either(Lanes a, Lanes b) noexcept { return _mm_or_si128(a, b); }
  static Mask mask(Lanes lanes) noexcept { return static_cast<Mask>(_mm_movemask_epi8(lanes)); }
};

}  // namespace quarvel::block16
