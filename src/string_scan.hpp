// The JSON string scanner: unescapes one string of the document in place.
#pragma once

#include <cstdint>

#include "block16.hpp"
#include "parse_error.hpp"

namespace quarvel {

// Buffers of one parse. padded: the input followed by at least 64 bytes of 0x20. unescaped:
// writable bytes laid out like the input, where each string's unescaped text is written over its
// own position. loads passes padded itself (unescaped text never runs ahead of the escaped text it
// is read from); tests may pass a separate copy.
struct StringBuffers {
  const std::uint8_t* padded;
  char* unescaped;
};

struct ScannedString {
  const char* text;  // inside unescaped, starting at the byte after the opening quote
  std::uint32_t length;
  bool ascii;  // whether every byte of the content is below 0x80
};

namespace string_scan_detail {

// The part of scan_string after the plain text at the string's start, which ends at a backslash.
bool scan_escaped_string(const StringBuffers& buffers, std::uint32_t p, block16::PlainText head,
                         ScannedString& out, ParseError& error) noexcept;

}  // namespace string_scan_detail

// Scans the string whose opening quote is at byte offset p. The structural indexer has already
// checked that it is closed and holds no byte below 0x20, and the input is valid UTF-8 (checked
// after the indexer, or a str's text). On success fills out; on failure writes a BadEscape or
// BadUnicodeEscape error at the escape's backslash. A string without escapes, the common case, is
// settled inline at the caller.
inline bool scan_string(const StringBuffers& buffers, std::uint32_t p, ScannedString& out,
                        ParseError& error) noexcept {
  const block16::PlainText head = block16::plain_text(buffers.padded + p + 1);
  if (buffers.padded[p + 1 + head.length] == '"') {
    out = {buffers.unescaped + p + 1, head.length, head.ascii};
    return true;
  }
  return string_scan_detail::scan_escaped_string(buffers, p, head, out, error);
}

}  // namespace quarvel
