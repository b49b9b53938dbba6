// The string scanner's block loop for processors with AVX2: a short escape's letter is found by a
// perfect hash of its nibbles and two 16-entry shuffles, and the backslashes are squeezed out
// eight bytes at a time, each group packed by a shuffle from a table of 256 controls.
#include <immintrin.h>

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

#include "string_escapes.hpp"
#include "string_scan.hpp"

// Every function below is compiled for this instruction set (gcc and clang spell it apart).
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,bmi,popcnt"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,bmi,popcnt")
#endif

namespace quarvel::string_scan_detail::avx2 {
namespace {

#include "escaped_bytes.hpp"

struct Block {
  __m256i low, high;
};

[[gnu::always_inline]] inline __m256i table16(const std::array<std::uint8_t, 16>& table) {
  return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&table)));
}

[[gnu::always_inline]] inline std::uint64_t join(__m256i low, __m256i high) {
  return static_cast<std::uint32_t>(_mm256_movemask_epi8(low)) |
         std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(high))} << 32;
}

[[gnu::always_inline]] inline Block load(const std::uint8_t* src) {
  return {_mm256_loadu_si256(reinterpret_cast<const __m256i*>(src)),
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 32))};
}

[[gnu::always_inline]] inline void store(char* write, const Block& block) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(write), block.low);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(write + 32), block.high);
}

[[gnu::always_inline]] inline std::uint64_t equal_bits(const Block& block, char c) {
  const __m256i wanted = _mm256_set1_epi8(c);
  return join(_mm256_cmpeq_epi8(block.low, wanted), _mm256_cmpeq_epi8(block.high, wanted));
}

[[gnu::always_inline]] inline std::uint64_t non_ascii_bits(const Block& block) {
  return join(block.low, block.high);
}

// The letters of 32 bytes: each byte's hash picks the one letter that has it, which the byte must
// equal, and that letter's meaning.
[[gnu::always_inline]] inline __m256i letters_of(__m256i bytes, __m256i& meaning) {
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i high_nibbles = _mm256_and_si256(_mm256_srli_epi16(bytes, 4), nibble);
  const __m256i hash = _mm256_xor_si256(
      _mm256_and_si256(bytes, nibble),
      _mm256_shuffle_epi8(table16(string_escapes::LETTER_HASH_BY_HIGH_NIBBLE), high_nibbles));
  meaning = _mm256_shuffle_epi8(table16(string_escapes::HASHED_ESCAPES.meaning), hash);
  return _mm256_cmpeq_epi8(
      _mm256_shuffle_epi8(table16(string_escapes::HASHED_ESCAPES.letter), hash), bytes);
}

[[gnu::always_inline]] inline std::uint64_t short_escapes(const Block& block, Block& meaning) {
  const __m256i low = letters_of(block.low, meaning.low);
  const __m256i high = letters_of(block.high, meaning.high);
  return join(low, high);
}

// The 32 bits as 32 bytes, each all ones or all zeros.
[[gnu::always_inline]] inline __m256i byte_mask(std::uint32_t bits) {
  const __m256i spread =
      _mm256_shuffle_epi8(_mm256_set1_epi32(static_cast<int>(bits)),
                          _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2,
                                           2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3));
  const __m256i bit = _mm256_set1_epi64x(static_cast<long long>(0x8040201008040201ULL));
  return _mm256_cmpeq_epi8(_mm256_and_si256(spread, bit), bit);
}

[[gnu::always_inline]] inline Block with_meanings(const Block& block, std::uint64_t bits,
                                                  const Block& meaning) {
  return {_mm256_blendv_epi8(block.low, meaning.low, byte_mask(static_cast<std::uint32_t>(bits))),
          _mm256_blendv_epi8(block.high, meaning.high,
                             byte_mask(static_cast<std::uint32_t>(bits >> 32)))};
}

// The bytes of 16 kept by 16 bits: each group of eight packed by its own control, the high one's
// offsets moved to the register's high half, and each stored at the end of what came before.
[[gnu::always_inline]] inline char* pack_store16(char* write, __m128i text, std::uint32_t bits) {
  const std::uint32_t low = bits & 0xFF;
  const std::uint32_t high = bits >> 8 & 0xFF;
  const __m128i control =
      _mm_add_epi8(_mm_set_epi64x(static_cast<long long>(string_escapes::PACK_SHUFFLES[high]),
                                  static_cast<long long>(string_escapes::PACK_SHUFFLES[low])),
                   _mm_set_epi64x(0x0808080808080808LL, 0));
  const __m128i packed = _mm_shuffle_epi8(text, control);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(write), packed);
  write += std::popcount(low);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(write), _mm_unpackhi_epi64(packed, packed));
  return write + std::popcount(high);
}

[[gnu::always_inline]] inline char* pack_store(char* write, const Block& text, std::uint64_t bits) {
  write = pack_store16(write, _mm256_castsi256_si128(text.low), static_cast<std::uint32_t>(bits));
  write = pack_store16(write, _mm256_extracti128_si256(text.low, 1),
                       static_cast<std::uint32_t>(bits >> 16));
  write = pack_store16(write, _mm256_castsi256_si128(text.high),
                       static_cast<std::uint32_t>(bits >> 32));
  return pack_store16(write, _mm256_extracti128_si256(text.high, 1),
                      static_cast<std::uint32_t>(bits >> 48));
}

#include "string_scan_blocks.hpp"

}  // namespace

bool scan_escaped(std::uint8_t* padded, std::uint32_t p, block16::PlainText head,
                  ScannedString& out, ParseError& error) noexcept {
  return scan_escaped_blocks(padded, p, head, out, error);
}

}  // namespace quarvel::string_scan_detail::avx2

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
