// The structural indexer in plain 64-bit integer code, for any processor.
#include <simdutf.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "structural.hpp"

namespace quarvel::structural::portable {
namespace {

#include "structural_generic.hpp"

constexpr std::uint64_t ONES = 0x0101010101010101ULL;
constexpr std::uint64_t HIGH_BITS = 0x8080808080808080ULL;
constexpr std::uint64_t LOW_SEVEN_BITS = 0x7F7F7F7F7F7F7F7FULL;

// Eight bytes with the first in the low byte, whatever the byte order.
std::uint64_t load_word(const std::uint8_t* p) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
  return word;
}

// Bit 7 of each byte is set when the byte is not zero. The low seven bits plus 0x7F reach bit 7
// unless they are all zero, and OR-ing the word back in covers bytes whose bit 7 is already set;
// no carry crosses into the next byte, as 0x7F + 0x7F < 0x100.
std::uint64_t nonzero_bytes(std::uint64_t word) {
  return ((word & LOW_SEVEN_BITS) + LOW_SEVEN_BITS) | word;
}

// Bit 7 of each byte is set when the byte equals c.
std::uint64_t bytes_equal(std::uint64_t word, std::uint8_t c) {
  return ~nonzero_bytes(word ^ (ONES * c)) & HIGH_BITS;
}

// Bit 7 of each byte is set when the byte is below 0x20: adding 0x60 to the low seven bits reaches
// bit 7 exactly when they are 0x20 or more (without a carry out, 0x7F + 0x60 < 0x100), and bytes
// with bit 7 set are 0x80 or more.
std::uint64_t bytes_below_0x20(std::uint64_t word) {
  return ~(((word & LOW_SEVEN_BITS) + ONES * 0x60) | word) & HIGH_BITS;
}

// Gathers bit 7 of each byte into bits 0 to 7. After the shift, byte k's bit sits at 8k; the
// multiplier's term 2^(56 - 7k) moves it to 56 + k, and all other products land on distinct bits
// below 56, so nothing carries into the top byte.
std::uint64_t gather_high_bits(std::uint64_t high_bits) {
  return ((high_bits >> 7) * 0x0102040810204080ULL) >> 56;
}

BlockClasses classify(const std::uint8_t* block) {
  BlockClasses result{};
  for (int i = 0; i < 8; ++i) {
    const std::uint64_t word = load_word(block + 8 * i);
    // OR-ing 0x20 maps '[' to '{' and ']' to '}', and no other byte to either.
    const std::uint64_t folded = word | ONES * 0x20;
    const std::uint64_t op = bytes_equal(folded, '{') | bytes_equal(folded, '}') |
                             bytes_equal(word, ':') | bytes_equal(word, ',');
    const std::uint64_t space = bytes_equal(word, ' ') | bytes_equal(word, '\t') |
                                bytes_equal(word, '\n') | bytes_equal(word, '\r');
    const int shift = 8 * i;
    result.backslash |= gather_high_bits(bytes_equal(word, '\\')) << shift;
    result.quote |= gather_high_bits(bytes_equal(word, '"')) << shift;
    result.op |= gather_high_bits(op) << shift;
    result.space_or_op |= gather_high_bits(op | space) << shift;
    result.control |= gather_high_bits(bytes_below_0x20(word)) << shift;
  }
  return result;
}

// Doubling XOR shifts: after the step with shift s, bit i holds the XOR of bits i - 2s + 1 to i.
std::uint64_t prefix_xor(std::uint64_t bits) {
  for (int shift = 1; shift < 64; shift *= 2) bits ^= bits << shift;
  return bits;
}

std::uint32_t lowest_bit(std::uint64_t bits) {
  return static_cast<std::uint32_t>(std::countr_zero(bits));
}

std::uint32_t count_bits(std::uint64_t bits) {
  return static_cast<std::uint32_t>(std::popcount(bits));
}

}  // namespace

std::optional<ParseErrorKind> index_positions(const std::uint8_t* data, std::size_t length,
                                              Positions& positions) {
  return index_blocks(data, length, positions);
}

}  // namespace quarvel::structural::portable
