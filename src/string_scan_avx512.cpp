// The string scanner's part after a string's first escape for processors with AVX-512
// (foundation, byte/word and the byte permute and compress instructions of VBMI and VBMI2): 64
// bytes at a time, every short escape among them settled together.
//
// In each block the bytes escaped by a backslash are found as the structural indexer finds them;
// their letters are looked up in one permute of the escape table, put in their place, and the
// backslashes before them squeezed out with one compress. A block stops early at the string's
// closing quote, at a \u escape or a faulty letter (both decoded or reported one at a time), and
// at a backslash in its last byte, whose letter lies in the next block. So the loop's branches
// follow the blocks and the \u escapes, not each short escape, which in prose with quotes and line
// breaks come every few dozen bytes.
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

constexpr std::size_t BLOCK = 64;

// What each byte below 0x80 stands for after a backslash, 0 when it is no short escape: the
// table of the permute, indexed by a byte's low seven bits.
alignas(64) constexpr std::array<std::uint8_t, 128> SHORT_ESCAPES = [] {
  std::array<std::uint8_t, 128> table{};
  for (std::size_t c = 0; c < table.size(); ++c) table[c] = string_escapes::SIMPLE_ESCAPE[c];
  return table;
}();

}  // namespace

bool scan_escaped(StringBuffers& buffers, std::uint32_t p, block16::PlainText, ScannedString& out,
                  ParseError& error) noexcept {
  // The blocks start again at the string's first byte: the plain text before the first escape is
  // copied as the rest is, a block at a time.
  const std::uint8_t* src = buffers.padded + p + 1;
  char* const destination = buffers.unescaped;
  char* write = destination;
  bool ascii = true;
  const __m512i quote = _mm512_set1_epi8('"');
  const __m512i backslash = _mm512_set1_epi8('\\');
  const __m512i table_low = _mm512_load_si512(SHORT_ESCAPES.data());
  const __m512i table_high = _mm512_load_si512(SHORT_ESCAPES.data() + BLOCK);
  for (;;) {
    // Every block is read inside the string or the padding after the input, and every store
    // writes no further past the text than UNESCAPED_SLACK allows, as the unescaped text is never
    // longer than the text read.
    const __m512i block = _mm512_loadu_si512(src);
    // The block starts at a byte no backslash escapes; carry tells whether its last backslash
    // escapes the next block's first byte.
    std::uint64_t carry = 0;
    const std::uint64_t escaped = escaped_bytes(_mm512_cmpeq_epi8_mask(block, backslash), carry);
    const std::uint64_t high = _mm512_movepi8_mask(block);
    const __m512i meaning = _mm512_permutex2var_epi8(table_low, block, table_high);
    const std::uint64_t short_letters = _mm512_test_epi8_mask(meaning, meaning) & ~high;
    // The escapes the block cannot settle stop it at their backslash: \u escapes and faulty
    // letters, and a backslash at the last byte that escapes the next block's first.
    const std::uint64_t stops = (_mm512_cmpeq_epi8_mask(block, quote) & ~escaped) |
                                ((escaped & ~short_letters) >> 1) | (carry << (BLOCK - 1));
    // The bytes before the first stop (all of them when there is none).
    const std::uint64_t before = (stops & (0 - stops)) - 1;
    // Of those, all but the backslashes that escape a byte.
    const std::uint64_t kept = before & ~(escaped >> 1);
    const __m512i text = _mm512_mask_mov_epi8(block, escaped, meaning);
    _mm512_storeu_si512(write, _mm512_maskz_compress_epi8(kept, text));
    write += std::popcount(kept);
    ascii &= (high & before) == 0;
    if (stops == 0) {
      src += BLOCK;
      continue;
    }
    src += std::countr_zero(stops);
    if (*src == '"') {
      out = {destination, static_cast<std::uint32_t>(write - destination), ascii};
      buffers.unescaped = write;
      return true;
    }
    // At a backslash: a \u escape, a faulty letter, or an escape the next block begins with.
    const std::uint32_t read =
        string_escapes::decode_escape(src, buffers.padded, write, ascii, error);
    if (read == 0) return false;
    src += read;
  }
}

}  // namespace quarvel::string_scan_detail::avx512

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
