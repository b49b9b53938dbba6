// The escapes of JSON strings, decoded one at a time: the letters of the short escapes and the
// \u escapes with their surrogate pairs. Shared by the string scanner's variants.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "parse_error.hpp"

namespace quarvel::string_escapes {

// The value of each hex digit, -1 for every other byte. A table, not comparisons: in escaped text
// digits and letters follow each other at random, and a branch on which one a byte is would
// mispredict a third of the time.
inline constexpr std::array<std::int8_t, 256> HEX_VALUE = [] {
  std::array<std::int8_t, 256> table{};
  table.fill(-1);
  for (int i = 0; i < 10; ++i) table['0' + i] = static_cast<std::int8_t>(i);
  for (int i = 0; i < 6; ++i) {
    table['a' + i] = static_cast<std::int8_t>(10 + i);
    table['A' + i] = static_cast<std::int8_t>(10 + i);
  }
  return table;
}();

// The byte each single-letter escape stands for, 0 for a letter that is no escape.
inline constexpr std::array<std::uint8_t, 256> SIMPLE_ESCAPE = [] {
  std::array<std::uint8_t, 256> table{};
  table['"'] = '"';
  table['/'] = '/';
  table['\\'] = '\\';
  table['b'] = '\b';
  table['f'] = '\f';
  table['n'] = '\n';
  table['r'] = '\r';
  table['t'] = '\t';
  return table;
}();

// A perfect hash of the short escapes' letters for processors whose byte look-ups take sixteen
// entries (SSSE3 and AVX2 shuffles, NEON table look-ups): a byte's low nibble XOR a value chosen
// by its high nibble. The letters' high nibbles are 2 ('"' and '/'), 5 ('\\'), 6 (b, f, n) and 7
// (r, t); the values for 6 and 7 move their letters off the slots the others take.
inline constexpr std::array<std::uint8_t, 16> LETTER_HASH_BY_HIGH_NIBBLE = {0, 0, 0, 0, 0, 0, 8, 1};

constexpr std::uint8_t letter_hash(std::uint8_t byte) {
  return (byte & 0x0F) ^ LETTER_HASH_BY_HIGH_NIBBLE[byte >> 4];
}

// By hash: the letter that has it (0 for a hash no letter has, and no byte of a string is 0) and
// what it stands for.
struct HashedEscapes {
  std::array<std::uint8_t, 16> letter{};
  std::array<std::uint8_t, 16> meaning{};
};

inline constexpr HashedEscapes HASHED_ESCAPES = [] {
  HashedEscapes table;
  for (std::size_t c = 0; c < SIMPLE_ESCAPE.size(); ++c) {
    if (SIMPLE_ESCAPE[c] == 0) continue;
    const std::uint8_t hash = letter_hash(static_cast<std::uint8_t>(c));
    // Two letters with one hash would make the table unusable: stop the compilation.
    if (table.letter[hash] != 0) throw "the short escapes' letters must hash apart";
    table.letter[hash] = static_cast<std::uint8_t>(c);
    table.meaning[hash] = SIMPLE_ESCAPE[c];
  }
  return table;
}();

// For each 8-bit mask, the offsets of its set bits in order, in the low bytes of a word, and 0x80
// after them: the shuffle control that packs the bytes of an 8-byte group that a mask keeps (a
// shuffle or table look-up gives 0 for such an index, also after 8 is added to it for the high
// half of a 16-byte register).
inline constexpr std::array<std::uint64_t, 256> PACK_SHUFFLES = [] {
  std::array<std::uint64_t, 256> table{};
  for (std::size_t mask = 0; mask < table.size(); ++mask) {
    std::uint64_t control = 0;
    int filled = 0;
    for (int bit = 0; bit < 8; ++bit) {
      if ((mask >> bit & 1) != 0) control |= std::uint64_t(bit) << (8 * filled++);
    }
    for (; filled < 8; ++filled) control |= std::uint64_t{0x80} << (8 * filled);
    table[mask] = control;
  }
  return table;
}();

// The value of the four hex digits at p, or -1 when one of them is not a hex digit.
inline int hex4(const std::uint8_t* p) noexcept {
  const int a = HEX_VALUE[p[0]], b = HEX_VALUE[p[1]], c = HEX_VALUE[p[2]], d = HEX_VALUE[p[3]];
  if ((a | b | c | d) < 0) return -1;
  return (a << 12) | (b << 8) | (c << 4) | d;
}

inline char* put_utf8(char* out, std::uint32_t code_point) noexcept {
  if (code_point < 0x80) {
    *out++ = static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    *out++ = static_cast<char>(0xC0 | (code_point >> 6));
    *out++ = static_cast<char>(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    *out++ = static_cast<char>(0xE0 | (code_point >> 12));
    *out++ = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (code_point & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | (code_point >> 18));
    *out++ = static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (code_point & 0x3F));
  }
  return out;
}

// Decodes the \u escape whose backslash is at escape, a high surrogate with the low one that
// must follow it, into UTF-8 at write, which it moves past the bytes it writes (never more than
// it reads), and clears ascii for a character from 0x80 up. Returns the bytes of escapes read, 6
// or 12, or 0 for a faulty escape: a hex digit missing, or a surrogate that is not half of a pair.
// The text from escape on must be readable for 12 bytes.
inline std::uint32_t unicode_escape(const std::uint8_t* escape, char*& write,
                                    bool& ascii) noexcept {
  const int unit = hex4(escape + 2);
  if (unit < 0) return 0;
  auto code_point = static_cast<std::uint32_t>(unit);
  std::uint32_t read = 6;
  if (code_point >= 0xD800 && code_point <= 0xDFFF) {
    if (code_point >= 0xDC00 || escape[6] != '\\' || escape[7] != 'u') return 0;
    const int low = hex4(escape + 8);
    if (low < 0xDC00 || low > 0xDFFF) return 0;
    code_point =
        0x10000 + ((code_point - 0xD800) << 10) + (static_cast<std::uint32_t>(low) - 0xDC00);
    read = 12;
  }
  ascii &= code_point < 0x80;
  write = put_utf8(write, code_point);
  return read;
}

// Decodes the escape whose backslash is at escape, in the text that starts at padded, as
// unicode_escape does. Returns the bytes read (2, 6 or 12), or 0 with error set at the backslash:
// BadEscape for a letter that is no escape, BadUnicodeEscape for a faulty \u escape.
inline std::uint32_t decode_escape(const std::uint8_t* escape, const std::uint8_t* padded,
                                   char*& write, bool& ascii, ParseError& error) noexcept {
  const auto offset = static_cast<std::uint32_t>(escape - padded);
  if (escape[1] != 'u') {
    const std::uint8_t byte = SIMPLE_ESCAPE[escape[1]];
    if (byte == 0) {
      error = {ParseErrorKind::BadEscape, offset};
      return 0;
    }
    *write++ = static_cast<char>(byte);
    return 2;
  }
  const std::uint32_t read = unicode_escape(escape, write, ascii);
  if (read == 0) error = {ParseErrorKind::BadUnicodeEscape, offset};
  return read;
}

}  // namespace quarvel::string_escapes
