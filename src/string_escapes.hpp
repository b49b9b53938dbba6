// The escapes of JSON strings, decoded one at a time: the letters of the short escapes and the
// \u escapes with their surrogate pairs. Shared by the string scanner's variants.
#pragma once

#include <array>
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
