// The JSON string scanner: finds the closing quote and unescapes the content.
#include "string_scan.hpp"

#include <array>
#include <bit>
#include <cstddef>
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

bool scan_escaped_string(StringBuffers& buffers, std::uint32_t p, block16::PlainText head,
                         ScannedString& out, ParseError& error) noexcept {
  using block16::Native;
  const std::uint8_t* src = buffers.padded + p + 1;
  char* const destination = buffers.unescaped;
  // Text is copied a block or a run at a time and tested after it is stored: the bytes copied
  // past the text's end are overwritten by what follows it, or lie in the slack (see
  // UNESCAPED_SLACK).
  for (std::uint32_t i = 0; i < head.length; i += block16::SIZE) {
    Native::store(destination + i, Native::load(src + i));
  }
  src += head.length;
  char* write = destination + head.length;
  bool ascii = head.ascii;
  for (;;) {
    const std::uint8_t* const escape = src;  // at a backslash
    auto fail = [&](ParseErrorKind kind) {
      error = {kind, static_cast<std::uint32_t>(escape - buffers.padded)};
      return false;
    };
    if (escape[1] != 'u') {
      std::uint8_t byte = SIMPLE_ESCAPE[escape[1]];
      if (byte == 0) return fail(ParseErrorKind::BadEscape);
      *write++ = static_cast<char>(byte);
      src += 2;
    } else {
      int unit = hex4(escape + 2);
      if (unit < 0) return fail(ParseErrorKind::BadUnicodeEscape);
      std::uint32_t code_point = static_cast<std::uint32_t>(unit);
      src += 6;
      if (code_point >= 0xD800 && code_point <= 0xDFFF) {
        if (code_point >= 0xDC00 || escape[6] != '\\' || escape[7] != 'u') {
          return fail(ParseErrorKind::BadUnicodeEscape);
        }
        int low = hex4(escape + 8);
        if (low < 0xDC00 || low > 0xDFFF) return fail(ParseErrorKind::BadUnicodeEscape);
        code_point =
            0x10000 + ((code_point - 0xD800) << 10) + (static_cast<std::uint32_t>(low) - 0xDC00);
        src += 6;
      }
      ascii &= code_point < 0x80;
      write = put_utf8(write, code_point);
    }
    // The plain text up to the next quote or backslash, a run of blocks at a time: each run is
    // stored whole, then the stop is found in it. Escapes often come in runs (text written with
    // every non-ASCII character escaped): the next one is then at the run's first byte.
    std::uint64_t stops;
    for (;;) {
      block16::Run<> run;
      for (std::size_t k = 0; k < block16::RUN_BLOCKS; ++k) {
        run[k] = Native::load(src + k * block16::SIZE);
        Native::store(write + k * block16::SIZE, run[k]);
      }
      stops = block16::quote_or_backslash_bits(run);
      const std::uint64_t high = block16::non_ascii_bits(run);
      if (stops != 0) {
        const int length = std::countr_zero(stops);
        ascii &= (high & ((std::uint64_t{1} << length) - 1)) == 0;
        src += length;
        write += length;
        break;
      }
      ascii &= high == 0;
      src += block16::RUN_SIZE;
      write += block16::RUN_SIZE;
    }
    if (*src == '"') {
      out = {destination, static_cast<std::uint32_t>(write - destination), ascii};
      buffers.unescaped = write;
      return true;
    }
  }
}

}  // namespace string_scan_detail
}  // namespace quarvel
