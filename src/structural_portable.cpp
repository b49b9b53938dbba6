// The structural indexer in plain 64-bit integer code, for any processor.

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "structural.hpp"
#include "swar.hpp"

namespace quarvel::structural::portable {
namespace {

using swar::bytes_below;
using swar::bytes_equal;
using swar::gather_high_bits;
using swar::ONES;

#include "structural_generic.hpp"

BlockClasses classify(const std::uint8_t* block) {
  BlockClasses result{};
  for (int i = 0; i < 8; ++i) {
    // Lane k of the word holds byte 8 * i + k on either byte order, so the gathered bits come out
    // in input order.
    const std::uint64_t word = swar::load_le64(block + 8 * i);
    // OR-ing 0x20 maps '[' to '{' and ']' to '}', and no other byte to either.
    const std::uint64_t folded = word | ONES * 0x20;
    // The colon and the comma are compared with the unfolded word, since folding would also turn
    // the control bytes 0x1A into 0x3A and 0x0C into 0x2C.
    const std::uint64_t op = bytes_equal(folded, '{') | bytes_equal(folded, '}') |
                             bytes_equal(word, ':') | bytes_equal(word, ',');
    const std::uint64_t space = bytes_equal(word, ' ') | bytes_equal(word, '\t') |
                                bytes_equal(word, '\n') | bytes_equal(word, '\r');
    // The eight bits of word i go to bits 8 * i to 8 * i + 7: a quote at byte 19 is lane 3 of word
    // 2, gathered as 0x08 and shifted by 16 to bit 19.
    const int shift = 8 * i;
    result.backslash |= gather_high_bits(bytes_equal(word, '\\')) << shift;
    result.quote |= gather_high_bits(bytes_equal(word, '"')) << shift;
    result.op |= gather_high_bits(op) << shift;
    result.space_or_op |= gather_high_bits(op | space) << shift;
    result.control |= gather_high_bits(bytes_below(word, 0x20)) << shift;
  }
  return result;
}

std::uint64_t prefix_xor(std::uint64_t bits) { return prefix_xor_by_shifts(bits); }

// Gives 64 for 0, so the entries that write_offsets_by_bits stores past its count hold base + 64
// until a later block overwrites them or the final resize drops them.
std::uint32_t lowest_bit(std::uint64_t bits) {
  return static_cast<std::uint32_t>(std::countr_zero(bits));
}

std::uint32_t count_bits(std::uint64_t bits) { return swar::count_bits(bits); }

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

}  // namespace quarvel::structural::portable
