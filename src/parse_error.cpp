// Messages of the parse failure kinds.
#include "parse_error.hpp"

namespace quarvel {

// Maps each kind to a string literal, so the returned pointer is never null, stays valid for the
// whole program and must not be freed. Nothing is allocated and no Python exception is set here.
const char* parse_error_message(ParseErrorKind kind) noexcept {
  switch (kind) {
    case ParseErrorKind::TooLarge:
      return "input is too large (decoder limit: 4 GiB)";
    case ParseErrorKind::BadUtf8:
      return "input is not valid UTF-8";
    case ParseErrorKind::Malformed:
      return "unexpected character";
    case ParseErrorKind::MissingColon:
      return "expected ':' after object key";
    // These three kinds share one text, so the message alone cannot tell them apart.
    case ParseErrorKind::BadLiteral:
    case ParseErrorKind::BadArrayContinuation:
    case ParseErrorKind::BadObjectContinuation:
      return "unexpected character, expected a JSON value";
    case ParseErrorKind::KeyNotString:
      return "object key must be a string";
    case ParseErrorKind::TrailingContent:
      return "unexpected content after document";
    case ParseErrorKind::NotAValue:
      return "invalid JSON (InternalError(TapeError))";
    case ParseErrorKind::BadEscape:
      return "invalid escape sequence in string";
    case ParseErrorKind::BadUnicodeEscape:
      return "invalid unicode code point (lone surrogate?) in string";
    case ParseErrorKind::BadNumber:
      return "invalid number";
    case ParseErrorKind::TooDeep:
      return "depth limit exceeded";
  }
  // Reached by a value without a case above. Leaving out a default label lets compilers warn about
  // an unhandled enumerator.
  return "unexpected character";
}

}  // namespace quarvel
