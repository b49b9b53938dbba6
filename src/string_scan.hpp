// The JSON string scanner: finds the end of one string of the document and unescapes its text.
#pragma once

#include <cstddef>
#include <cstdint>

#include "block16.hpp"
#include "parse_error.hpp"

namespace quarvel {

struct ScannedString {
  const char* text;  // in the padded input, after the opening quote
  std::uint32_t length;
  bool ascii;  // whether every byte of the content is below 0x80
};

namespace string_scan_detail {

// The part of scan_string after the plain text at the string's start (head), which ends at a
// backslash.
using ScanEscaped = bool (*)(std::uint8_t* padded, std::uint32_t p, block16::PlainText head,
                             ScannedString& out, ParseError& error) noexcept;

struct Variant {
  const char* name;     // "avx512", "avx2" or "portable"
  bool (*supported)();  // whether this processor can run it
  ScanEscaped scan_escaped;
};

// Every variant, in order of preference; the last one is portable and always supported.
const Variant* variants(std::size_t& count) noexcept;

// The preferred supported variant's scan_escaped, chosen once per process.
bool scan_escaped_string(std::uint8_t* padded, std::uint32_t p, block16::PlainText head,
                         ScannedString& out, ParseError& error) noexcept;

}  // namespace string_scan_detail

// Scans the string whose opening quote is at byte offset p of padded: the input followed by at
// least 64 bytes of 0x20. The structural indexer has already checked that the string is closed and
// holds no byte below 0x20, and the input is valid UTF-8 (checked after the indexer, or a str's
// text). On success fills out; on failure writes a BadEscape or BadUnicodeEscape error at the
// escape's backslash. A string without escapes, the common case, is settled inline at the caller;
// scan_escaped continues one with escapes.
//
// The text of a string with escapes is unescaped where it stands, from its first escape on: it
// is never longer than the escaped text it comes from, so the text written never overtakes the
// text still to be read, and no second buffer holds the unescaped texts of the document. The
// bytes between the end of the unescaped text and the closing quote are left as they were, or as
// the scanner left them; every byte from the closing quote on is left as it was.
inline bool scan_string_with(string_scan_detail::ScanEscaped scan_escaped, std::uint8_t* padded,
                             std::uint32_t p, ScannedString& out, ParseError& error) noexcept {
  const block16::PlainText head = block16::plain_text(padded + p + 1);
  if (padded[p + 1 + head.length] == '"') {
    out = {reinterpret_cast<const char*>(padded) + p + 1, head.length, head.ascii};
    return true;
  }
  return scan_escaped(padded, p, head, out, error);
}

// scan_string_with the preferred variant. It repeats the plain case rather than calling
// scan_string_with: through the extra inline level the validation pass around it was compiled
// differently, and loads of small records with a few escaped strings took 8 % longer.
inline bool scan_string(std::uint8_t* padded, std::uint32_t p, ScannedString& out,
                        ParseError& error) noexcept {
  const block16::PlainText head = block16::plain_text(padded + p + 1);
  if (padded[p + 1 + head.length] == '"') {
    out = {reinterpret_cast<const char*>(padded) + p + 1, head.length, head.ascii};
    return true;
  }
  return string_scan_detail::scan_escaped_string(padded, p, head, out, error);
}

}  // namespace quarvel
