// The string scanner's block loop for processors with AVX-512 (foundation, byte/word and the byte
// permute and compress instructions of VBMI and VBMI2): a short escape's letter is looked up in
// one permute of the escape table, and the backslashes are squeezed out with one compress.
#include <immintrin.h>

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

#include "string_escapes.hpp"
#include "string_scan.hpp"

// Every function below is compiled for this instruction set (gcc and clang spell it apart).
#if defined(__clang__)
#pragma clang attribute push(                                                      \
    __attribute__((target("avx512f,avx512bw,avx512vbmi,avx512vbmi2,bmi,popcnt"))), \
    apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,avx512vbmi,avx512vbmi2,bmi,popcnt")
#endif

namespace quarvel::string_scan_detail::avx512 {
namespace {

#include "escaped_bytes.hpp"

using Block = __m512i;

// What each byte below 0x80 stands for after a backslash, 0 when it is no short escape: the
// table of the permute, indexed by a byte's low seven bits.
alignas(64) constexpr std::array<std::uint8_t, 128> SHORT_ESCAPES = [] {
  std::array<std::uint8_t, 128> table{};
  for (std::size_t c = 0; c < table.size(); ++c) table[c] = string_escapes::SIMPLE_ESCAPE[c];
  return table;
}();

[[gnu::always_inline]] inline Block load(const std::uint8_t* src) {
  return _mm512_loadu_si512(src);
}

[[gnu::always_inline]] inline void store(char* write, Block block) {
  _mm512_storeu_si512(write, block);
}

[[gnu::always_inline]] inline std::uint64_t equal_bits(Block block, char c) {
  return _mm512_cmpeq_epi8_mask(block, _mm512_set1_epi8(c));
}

[[gnu::always_inline]] inline std::uint64_t non_ascii_bits(Block block) {
  return _mm512_movepi8_mask(block);
}

[[gnu::always_inline]] inline std::uint64_t short_escapes(Block block, Block& meaning) {
  meaning = _mm512_permutex2var_epi8(_mm512_load_si512(SHORT_ESCAPES.data()), block,
                                     _mm512_load_si512(SHORT_ESCAPES.data() + 64));
  return _mm512_test_epi8_mask(meaning, meaning) & ~non_ascii_bits(block);
}

[[gnu::always_inline]] inline Block with_meanings(Block block, std::uint64_t bits, Block meaning) {
  return _mm512_mask_mov_epi8(block, bits, meaning);
}

[[gnu::always_inline]] inline char* pack_store(char* write, Block text, std::uint64_t bits) {
  _mm512_storeu_si512(write, _mm512_maskz_compress_epi8(bits, text));
  return write + std::popcount(bits);
}

#include "string_scan_blocks.hpp"

}  // namespace

bool scan_escaped(std::uint8_t* padded, std::uint32_t p, block16::PlainText head,
                  ScannedString& out, ParseError& error) noexcept {
  return scan_escaped_blocks(padded, p, head, out, error);
}

}  // namespace quarvel::string_scan_detail::avx512

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
