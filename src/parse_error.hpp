// The kinds of parse failure of loads, with their messages.
#pragma once

#include <cstdint>

namespace quarvel {

enum class ParseErrorKind : std::uint8_t {
  TooLarge,
  BadUtf8,
  Malformed,
  MissingColon,
  BadLiteral,
  BadArrayContinuation,
  BadObjectContinuation,
  KeyNotString,
  TrailingContent,
  NotAValue,
  BadEscape,
  BadUnicodeEscape,
  BadNumber,
  TooDeep,
};

// One parse failure: what went wrong and the byte offset into the input where it is reported.
struct ParseError {
  ParseErrorKind kind;
  std::uint32_t offset;
};

// The fixed English message of a kind.
const char* parse_error_message(ParseErrorKind kind) noexcept;

}  // namespace quarvel
