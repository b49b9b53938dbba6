// The JSON string scanner: finds the end of one string of the document and unescapes its text.
#pragma once

#include <cstddef>
#include <cstdint>

#include "block16.hpp"
#include "parse_error.hpp"

namespace quarvel {

// Bytes the string scanner may write past the unescaped texts it has produced: it copies text a
// run of blocks at a time, and the bytes of a run past the text's end are overwritten by the next
// text or never read.
inline constexpr std::size_t UNESCAPED_SLACK = block16::RUN_SIZE;

// Buffers of one parse. padded: the input followed by at least 64 bytes of 0x20; it is only read.
// unescaped: where the texts of strings with escapes are written, one after another, with room for
// the input's length + UNESCAPED_SLACK bytes (the texts are never longer than the escaped strings
// they come from); each string with escapes moves it past its text. A string without escapes is
// read where it stands in padded.
struct StringBuffers {
  const std::uint8_t* padded;
  char* unescaped;
};

struct ScannedString {
  const char* text;  // in padded after the opening quote, or in unescaped
  std::uint32_t length;
  bool ascii;  // whether every byte of the content is below 0x80
};

namespace string_scan_detail {

// The part of scan_string after the plain text at the string's start (head), which ends at a
// backslash.
using ScanEscaped = bool (*)(StringBuffers& buffers, std::uint32_t p, block16::PlainText head,
                             ScannedString& out, ParseError& error) noexcept;

struct Variant {
  const char* name;     // "avx512", "avx2" or "portable"
  bool (*supported)();  // whether this processor can run it
  ScanEscaped scan_escaped;
};

// Every variant, in order of preference; the last one is portable and always supported.
const Variant* variants(std::size_t& count) noexcept;

// The preferred supported variant's scan_escaped, chosen once per process.
bool scan_escaped_string(StringBuffers& buffers, std::uint32_t p, block16::PlainText head,
                         ScannedString& out, ParseError& error) noexcept;

}  // namespace string_scan_detail

// Scans the string whose opening quote is at byte offset p. The structural indexer has already
// checked that it is closed and holds no byte below 0x20, and the input is valid UTF-8 (checked
// after the indexer, or a str's text). On success fills out; on failure writes a BadEscape or
// BadUnicodeEscape error at the escape's backslash. A string without escapes, the common case, is
// settled inline at the caller; scan_escaped continues one with escapes.
inline bool scan_string_with(string_scan_detail::ScanEscaped scan_escaped, StringBuffers& buffers,
                             std::uint32_t p, ScannedString& out, ParseError& error) noexcept {
  const block16::PlainText head = block16::plain_text(buffers.padded + p + 1);
  if (buffers.padded[p + 1 + head.length] == '"') {
    out = {reinterpret_cast<const char*>(buffers.padded) + p + 1, head.length, head.ascii};
    return true;
  }
  return scan_escaped(buffers, p, head, out, error);
}

// scan_string_with the preferred variant. It repeats the plain case rather than calling
// scan_string_with: through the extra inline level the validation pass around it was compiled
// differently, and loads of small records with a few escaped strings took 8 % longer.
inline bool scan_string(StringBuffers& buffers, std::uint32_t p, ScannedString& out,
                        ParseError& error) noexcept {
  const block16::PlainText head = block16::plain_text(buffers.padded + p + 1);
  if (buffers.padded[p + 1 + head.length] == '"') {
    out = {reinterpret_cast<const char*>(buffers.padded) + p + 1, head.length, head.ascii};
    return true;
  }
  return string_scan_detail::scan_escaped_string(buffers, p, head, out, error);
}

}  // namespace quarvel
