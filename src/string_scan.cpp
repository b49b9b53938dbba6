// The JSON string scanner: finds the closing quote and unescapes the content in place.
#include "string_scan.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "block16.hpp"

namespace quarvel {
namespace {

// The value of each hex digit, -1 for every other byte. A table, not comparisons: in escaped text
// digits and letters follow each other at random, and a branch on which one a byte is would
// mispredict a third of the time.
constexpr std::array<std::int8_t, 256> HEX_VALUE = [] {
  std::array<std::int8_t, 256> table{};
  table.fill(-1);
  for (int i = 0; i < 10; ++i) table['0' + i] = static_cast<std::int8_t>(i);
  for (int i = 0; i < 6; ++i) {
    table['a' + i] = static_cast<std::int8_t>(10 + i);
    table['A' + i] = static_cast<std::int8_t>(10 + i);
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

// The byte each single-letter escape stands for, 0 for a letter that is no escape.
constexpr std::array<std::uint8_t, 256> SIMPLE_ESCAPE = [] {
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

}  // namespace

namespace string_scan_detail {

bool scan_escaped_string(const StringBuffers& buffers, std::uint32_t p, block16::PlainText head,
                         ScannedString& out, ParseError& error) noexcept {
  const std::uint8_t* const content = buffers.padded + p + 1;
  char* const destination = buffers.unescaped + p + 1;
  std::size_t read = head.length;
  bool ascii = head.ascii;
  // The unescaped text is never longer than the escaped one, so it is written over the string's
  // own bytes in unescaped, never ahead of the read position in padded (the two may be one
  // buffer, hence memmove).
  char* write = destination + read;
  for (;;) {
    const std::uint8_t* escape = content + read;  // at a backslash
    auto fail = [&](ParseErrorKind kind) {
      error = {kind, static_cast<std::uint32_t>(escape - buffers.padded)};
      return false;
    };
    if (escape[1] != 'u') {
      std::uint8_t byte = SIMPLE_ESCAPE[escape[1]];
      if (byte == 0) return fail(ParseErrorKind::BadEscape);
      *write++ = static_cast<char>(byte);
      read += 2;
    } else {
      int unit = hex4(escape + 2);
      if (unit < 0) return fail(ParseErrorKind::BadUnicodeEscape);
      std::uint32_t code_point = static_cast<std::uint32_t>(unit);
      read += 6;
      if (code_point >= 0xD800 && code_point <= 0xDFFF) {
        if (code_point >= 0xDC00 || escape[6] != '\\' || escape[7] != 'u') {
          return fail(ParseErrorKind::BadUnicodeEscape);
        }
        int low = hex4(escape + 8);
        if (low < 0xDC00 || low > 0xDFFF) return fail(ParseErrorKind::BadUnicodeEscape);
        code_point =
            0x10000 + ((code_point - 0xD800) << 10) + (static_cast<std::uint32_t>(low) - 0xDC00);
        read += 6;
      }
      ascii &= code_point < 0x80;
      write = put_utf8(write, code_point);
    }
    // Escapes often come in runs (text written with every non-ASCII character escaped): the next
    // one then starts at once, with no plain text to find and move.
    if (content[read] == '\\') continue;
    const block16::PlainText run = block16::plain_text(content + read);
    std::memmove(write, content + read, run.length);
    ascii &= run.ascii;
    write += run.length;
    read += run.length;
    if (content[read] == '"') {
      out = {destination, static_cast<std::uint32_t>(write - destination), ascii};
      return true;
    }
  }
}

}  // namespace string_scan_detail
}  // namespace quarvel
