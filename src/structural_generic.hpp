// The structural indexer written once against a small primitive layer, one copy per instruction
// set.
//
// Each instruction-set file includes this header inside its own unnamed namespace, inside its
// target region, after the standard headers, and then defines the primitive layer declared below.
// The header opens no namespace and includes only escaped_bytes.hpp, a header of the same kind, so
// that every function in it takes the target options of the file that includes it and stays
// private to that file.
//
// The method is the block-at-a-time one of Langdale and Lemire, "Parsing Gigabytes of JSON per
// Second" (2019): each 64-byte block is classified into bitmasks (bit i describes byte i), the
// escaped quotes are found by carry propagation over backslash runs, the bytes inside strings by a
// prefix XOR over the quotes, and the structural bits are then turned into offsets.
#pragma once

#include "escaped_bytes.hpp"

// Bitmasks of one 64-byte block.
struct BlockClasses {
  std::uint64_t backslash;    // '\'
  std::uint64_t quote;        // '"'
  std::uint64_t op;           // one of { } [ ] : ,
  std::uint64_t space_or_op;  // 0x20, 0x09, 0x0A, 0x0D, or one of { } [ ] : ,
  std::uint64_t control;      // 0x00 to 0x1F
};

// The primitive layer.
// Classifies block[0, 64). Always inlined: the indexer calls it from two loops, and a call would
// pass the classes through memory.
[[gnu::always_inline]] inline BlockClasses classify(const std::uint8_t* block);
// Bit i of the result is the XOR of bits 0 to i of bits.
std::uint64_t prefix_xor(std::uint64_t bits);
// Index of the lowest set bit; any value when bits is 0 (the result is then written but not
// counted).
std::uint32_t lowest_bit(std::uint64_t bits);
std::uint32_t count_bits(std::uint64_t bits);
// Writes base plus the offset of each set bit of bits, in increasing order, from out; returns how
// many. May write up to 64 entries whatever the count. Layers without a vector compress use
// write_offsets_by_bits or write_offsets_by_bytes below.
std::uint32_t write_offsets(std::uint32_t* out, std::uint32_t base, std::uint64_t bits);
// Copies the n < 64 bytes at source to block and fills block[n, 64) with spaces: the input's
// last, partial block. Layers without masked loads use copy_partial_block_bytewise below.
void copy_partial_block(std::uint8_t* block, const std::uint8_t* source, std::size_t n);

inline void copy_partial_block_bytewise(std::uint8_t* block, const std::uint8_t* source,
                                        std::size_t n) {
  std::memcpy(block, source, n);
  std::memset(block + n, ' ', 64 - n);
}

// prefix_xor for processors without a carry-less multiplication: doubling XOR shifts, after the
// step with shift s bit i holds the XOR of bits i - 2s + 1 to i.
inline std::uint64_t prefix_xor_by_shifts(std::uint64_t bits) {
  for (int shift = 1; shift < 64; shift *= 2) bits ^= bits << shift;
  return bits;
}

// Nibble tables for processors with a 16-entry byte shuffle: a byte's class is
// LOW_NIBBLE_CLASSES[byte & 15] & HIGH_NIBBLE_CLASSES[byte >> 4]. Each class bit is set in the
// low-nibble entries and the high-nibble entries of its own bytes only, so the AND keeps it for
// exactly these bytes:
//   CLASS_BLANK_LOW  tab 0x09, line feed 0x0A, carriage return 0x0D   (high 0; low 9, A, D)
//   CLASS_SPACE      space 0x20                                       (high 2; low 0)
//   CLASS_COMMA      , 0x2C                                           (high 2; low C)
//   CLASS_COLON      : 0x3A                                           (high 3; low A)
//   CLASS_BRACKET    [ 0x5B, ] 0x5D, { 0x7B, } 0x7D                   (high 5, 7; low B, D)
//   CLASS_CONTROL    0x00 to 0x1F                                     (high 0, 1; every low)
// Bytes from 0x80 up get class 0: their high-nibble entries are 0 (and a shuffle zeroes lanes whose
// index has bit 7 set). CLASS_CONTROL is bit 7 so that a byte movemask of the classes reads it out.
inline constexpr std::uint8_t CLASS_BLANK_LOW = 0x01;
inline constexpr std::uint8_t CLASS_SPACE = 0x02;
inline constexpr std::uint8_t CLASS_COMMA = 0x04;
inline constexpr std::uint8_t CLASS_COLON = 0x08;
inline constexpr std::uint8_t CLASS_BRACKET = 0x10;
inline constexpr std::uint8_t CLASS_CONTROL = 0x80;
inline constexpr std::uint8_t CLASS_OP = CLASS_COMMA | CLASS_COLON | CLASS_BRACKET;
inline constexpr std::uint8_t CLASS_SPACE_OR_OP = CLASS_BLANK_LOW | CLASS_SPACE | CLASS_OP;

inline constexpr std::uint8_t LOW_NIBBLE_CLASSES[16] = {
    CLASS_CONTROL | CLASS_SPACE,                      // 0
    CLASS_CONTROL,                                    // 1
    CLASS_CONTROL,                                    // 2
    CLASS_CONTROL,                                    // 3
    CLASS_CONTROL,                                    // 4
    CLASS_CONTROL,                                    // 5
    CLASS_CONTROL,                                    // 6
    CLASS_CONTROL,                                    // 7
    CLASS_CONTROL,                                    // 8
    CLASS_CONTROL | CLASS_BLANK_LOW,                  // 9
    CLASS_CONTROL | CLASS_BLANK_LOW | CLASS_COLON,    // A
    CLASS_CONTROL | CLASS_BRACKET,                    // B
    CLASS_CONTROL | CLASS_COMMA,                      // C
    CLASS_CONTROL | CLASS_BLANK_LOW | CLASS_BRACKET,  // D
    CLASS_CONTROL,                                    // E
    CLASS_CONTROL,                                    // F
};
inline constexpr std::uint8_t HIGH_NIBBLE_CLASSES[16] = {
    CLASS_CONTROL | CLASS_BLANK_LOW,  // 0
    CLASS_CONTROL,                    // 1
    CLASS_SPACE | CLASS_COMMA,        // 2
    CLASS_COLON,                      // 3
    0,                                // 4
    CLASS_BRACKET,                    // 5
    0,                                // 6
    CLASS_BRACKET,                    // 7
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,  // 8 to F
};

// The quotes of a block that open or close a string, found byte by byte. Used for blocks in which
// a backslash lies outside any string: such a backslash escapes nothing, so a quote right after it
// opens a string, which the whole-block escape computation cannot know. carry is as for
// escaped_bytes.
inline std::uint64_t string_quotes_bytewise(const std::uint8_t* block, bool in_string,
                                            std::uint64_t& carry) {
  std::uint64_t quotes = 0;
  bool escaped = carry != 0;
  for (int i = 0; i < 64; ++i) {
    const std::uint8_t byte = block[i];
    if (!in_string) {
      if (byte == '"') {
        in_string = true;
        quotes |= std::uint64_t{1} << i;
      }
    } else if (escaped) {
      escaped = false;
    } else if (byte == '\\') {
      escaped = true;
    } else if (byte == '"') {
      in_string = false;
      quotes |= std::uint64_t{1} << i;
    }
  }
  carry = escaped;
  return quotes;
}

// The state carried from one block to the next.
class BlockScanner {
 public:
  // The structural bits of the next 64-byte block.
  std::uint64_t next(const std::uint8_t* block) {
    const BlockClasses classes = classify(block);
    if ((in_string_ & ~classes.quote) == ~std::uint64_t{0}) {
      // The whole block lies inside a string that goes on past it (long texts): no structural
      // byte, and only the carry of its backslashes and its control bytes matter.
      escaped_bytes(classes.backslash, escape_carry_);
      control_in_string_ |= classes.control;
      follows_separator_ = (classes.space_or_op | classes.quote) >> 63;
      return 0;
    }
    const std::uint64_t escape_carry_in = escape_carry_;
    std::uint64_t quotes = classes.quote;
    // Most blocks of most documents hold no backslash, and then escape nothing: the test is cheaper
    // than the escape computation where it predicts well (in text dense with escapes it costs a
    // few percent of the indexing).
    if ((classes.backslash | escape_carry_) != 0) {
      quotes &= ~escaped_bytes(classes.backslash, escape_carry_);
    }
    // Bit i is set from an opening quote up to the byte before its closing quote.
    std::uint64_t inside = prefix_xor(quotes) ^ in_string_;
    // Until the first backslash outside strings, escapes computed over the whole block are the
    // escapes inside strings, so the boundaries are right when no backslash lies outside them.
    if ((classes.backslash & ~inside) != 0) [[unlikely]] {
      escape_carry_ = escape_carry_in;
      quotes = string_quotes_bytewise(block, in_string_ != 0, escape_carry_);
      inside = prefix_xor(quotes) ^ in_string_;
    }
    in_string_ = static_cast<std::uint64_t>(static_cast<std::int64_t>(inside) >> 63);
    control_in_string_ |= classes.control & inside;
    // A byte outside strings that follows another byte outside strings follows a separator when
    // that byte is whitespace, an operator or a quote (a closing one, the opening one being
    // inside). The byte before an outside byte is never inside, unless the outside byte is a
    // closing quote, which is a separator itself.
    const std::uint64_t separator = classes.space_or_op | classes.quote;
    const std::uint64_t atom_starts =
        ~separator & ~inside & ((separator << 1) | follows_separator_);
    follows_separator_ = separator >> 63;
    return (classes.op & ~inside) | (quotes & inside) | atom_starts;
  }

  // Whether the blocks seen so far end inside a string.
  bool in_string() const { return in_string_ != 0; }

  // For a block that follows blocks ending inside a string: takes it and returns true when the
  // string goes on past it, that is when each of its quotes is escaped; else takes nothing, and
  // the block goes to next. Such a block holds no structural byte, and the byte after it is inside
  // the string or its closing quote, which needs no separator before it.
  bool continue_string(const std::uint8_t* block) {
    const BlockClasses classes = classify(block);
    std::uint64_t carry = escape_carry_;
    if ((classes.quote & ~escaped_bytes(classes.backslash, carry)) != 0) return false;
    escape_carry_ = carry;
    control_in_string_ |= classes.control;
    return true;
  }

  // Whether the blocks seen so far end inside a string or hold a byte below 0x20 in a string.
  bool malformed() const { return (in_string_ | control_in_string_) != 0; }

 private:
  std::uint64_t escape_carry_ = 0;
  std::uint64_t in_string_ = 0;          // all ones when the next block starts inside a string
  std::uint64_t follows_separator_ = 1;  // the start of the input counts as a separator
  std::uint64_t control_in_string_ = 0;
};

// write_offsets one bit at a time. The first 8 entries are written unconditionally, so that the
// common counts take no data-dependent branch.
inline std::uint32_t write_offsets_by_bits(std::uint32_t* out, std::uint32_t base,
                                           std::uint64_t bits) {
  const std::uint32_t count = count_bits(bits);
#pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) {
    out[i] = base + lowest_bit(bits);
    bits &= bits - 1;
  }
  if (count > 8) {
#pragma GCC unroll 8
    for (int i = 8; i < 16; ++i) {
      out[i] = base + lowest_bit(bits);
      bits &= bits - 1;
    }
    for (std::uint32_t i = 16; i < count; ++i) {
      out[i] = base + lowest_bit(bits);
      bits &= bits - 1;
    }
  }
  return count;
}

// For each byte value, the offsets (0 to 7) of its set bits, packed into the low bytes of a word.
inline constexpr auto BYTE_BIT_OFFSETS = [] {
  std::array<std::uint64_t, 256> table{};
  for (unsigned byte = 0; byte < table.size(); ++byte) {
    unsigned packed = 0;
    for (unsigned bit = 0; bit < 8; ++bit) {
      if ((byte >> bit & 1) != 0) table[byte] |= std::uint64_t{bit} << (8 * packed++);
    }
  }
  return table;
}();

// write_offsets for layers that widen bytes to 32-bit lanes: a block of at most 8 structural bytes
// as write_offsets_by_bits does it without its later steps, and a denser one a byte of the bits at
// a time, the offsets of each byte's set bits read from BYTE_BIT_OFFSETS and stored as 8 entries
// by store_eight(out, offsets, base), which writes base plus each byte of offsets (the lowest
// first) to out[0, 8). No branch depends on the count past 8, where dense stretches (numbers,
// nested arrays) make write_offsets_by_bits' branches mispredict.
template <class StoreEight>
inline std::uint32_t write_offsets_by_bytes(std::uint32_t* out, std::uint32_t base,
                                            std::uint64_t bits, StoreEight store_eight) {
  const std::uint32_t count = count_bits(bits);
  if (count <= 8) {
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
      out[i] = base + lowest_bit(bits);
      bits &= bits - 1;
    }
    return count;
  }
  std::uint32_t written = 0;
#pragma GCC unroll 8
  for (std::uint32_t k = 0; k < 8; ++k) {
    const std::uint64_t byte = (bits >> (8 * k)) & 0xFF;
    store_eight(out + written, BYTE_BIT_OFFSETS[byte], base + 8 * k);
    written += count_bits(byte);
  }
  return count;
}

// Positions rarely exceed a quarter of the input, so room for them is grown as needed rather
// than sized for the worst case up front.
inline std::size_t initial_room(std::size_t length) { return length / 4 + 64; }

// The whole indexer (see IndexFn).
inline std::optional<quarvel::ParseErrorKind> index_blocks(const std::uint8_t* source,
                                                           std::size_t length, std::uint8_t* data,
                                                           Positions& positions) {
  // The last, partial block is copied and padded first; each full block is copied when its turn
  // comes, while the last ones are still in cache. Blocks are classified from the copy, so that
  // the positions describe the copy even if the input changes meanwhile (memory shared with
  // another process).
  const std::size_t full_blocks_end = length - length % 64;
  std::memset(data + length, ' ', PADDING);
  if (length > full_blocks_end) {
    copy_partial_block(data + full_blocks_end, source + full_blocks_end, length - full_blocks_end);
  }
  positions.clear();
  positions.resize(initial_room(length));
  std::uint32_t* out = positions.data();
  std::size_t room = positions.size();
  std::size_t count = 0;
  BlockScanner scanner;
  for (std::size_t offset = 0; offset < length; offset += 64) {
    // A block writes at most 64 entries, and count never exceeds offset, so the room needed stays
    // below length + 64. One entry more is kept free, so that the caller can append the end mark
    // of the validation pass without growing the array.
    if (room - count < 65) [[unlikely]] {
      positions.resize(std::min(room * 2, length + 64));
      out = positions.data();
      room = positions.size();
    }
    if (offset < full_blocks_end) std::memcpy(data + offset, source + offset, 64);
    const std::uint64_t structural = scanner.next(data + offset);
    if (structural != 0) {
      count += write_offsets(out + count, static_cast<std::uint32_t>(offset), structural);
    } else if (scanner.in_string()) {
      // A block wholly inside a string: long texts go on for many blocks, which are taken by the
      // lighter step until the one that ends the string. The last, partial block is left to next.
      while (offset + 128 <= full_blocks_end) {
        std::memcpy(data + offset + 64, source + offset + 64, 64);
        if (!scanner.continue_string(data + offset + 64)) break;
        offset += 64;
      }
    }
  }
  positions.resize(count);
  if (scanner.malformed()) {
    positions.clear();
    return quarvel::ParseErrorKind::Malformed;
  }
  return std::nullopt;
}
