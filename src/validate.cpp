// The validation pass: a state machine over the structural positions with an explicit scope
// stack, so that nesting never uses the native stack.
#include "validate.hpp"

#include <array>
#include <string_view>

#include "number_scan.hpp"
#include "swar.hpp"

namespace quarvel {
namespace {

// The three literals, found from their first byte by (byte >> 1) & 7: 't' 2, 'f' 3, 'n' 7.
struct Literal {
  std::uint64_t text;  // the literal's bytes, first in the lowest byte
  std::uint64_t mask;  // the bytes of text that count
  std::uint32_t length;
  NodeKind kind;
};
constexpr std::array<Literal, 8> LITERALS = [] {
  std::array<Literal, 8> table{};
  const auto entry = [](std::string_view text, NodeKind kind) {
    Literal literal{0, 0, static_cast<std::uint32_t>(text.size()), kind};
    for (std::size_t k = 0; k < text.size(); ++k) {
      literal.text |= std::uint64_t{static_cast<unsigned char>(text[k])} << (8 * k);
      literal.mask |= std::uint64_t{0xFF} << (8 * k);
    }
    return literal;
  };
  table[('t' >> 1) & 7] = entry("true", NodeKind::True);
  table[('f' >> 1) & 7] = entry("false", NodeKind::False);
  table[('n' >> 1) & 7] = entry("null", NodeKind::Null);
  return table;
}();

// Checks the literal starting at p (its first byte is 't', 'f' or 'n') and writes its node. The
// literal is compared as one word chosen by its first byte, so that documents mixing the three
// take no branch on which one comes next (padded holds eight readable bytes from any position).
inline bool scan_literal(const std::uint8_t* padded, std::uint32_t p, TapeNode& node,
                         ParseError& error) noexcept {
  const std::uint8_t* text = padded + p;
  const Literal& literal = LITERALS[(*text >> 1) & 7];
  node.kind = literal.kind;
  // Nonzero when a byte of the literal differs or the byte after it ends no value.
  const std::uint64_t mismatch = ((swar::load_le64(text) ^ literal.text) & literal.mask) |
                                 static_cast<std::uint64_t>(!TERMINATOR[text[literal.length]]);
  if (mismatch != 0) error = {ParseErrorKind::BadLiteral, p};
  return mismatch == 0;
}

}  // namespace

std::size_t validate(const ValidateInput& input, std::vector<ScopeEntry>& scopes, TapeNode* tape,
                     ParseError& error) {
  const std::uint8_t* const padded = input.buffers.padded;
  const std::uint32_t* const positions = input.positions;
  const std::size_t last = input.position_count - 1;
  std::size_t i = 0;
  TapeNode* out = tape;

  // The innermost open container: its kind, its node and its members or elements so far.
  ScopeKind context = ScopeKind::Root;
  std::uint32_t container = 0;
  std::uint64_t count = 0;

  auto fail = [&](ParseErrorKind kind, std::uint32_t offset) -> std::size_t {
    error = {kind, offset};
    return 0;
  };
  auto byte_at = [&](std::size_t index) { return padded[positions[index]]; };
  // Scans a string, literal or number at position i into the next node; false on failure.
  auto scalar = [&](std::uint8_t c) -> bool {
    const std::uint32_t p = positions[i];
    if (c == '"') {
      ScannedString scanned;
      if (!scan_string(input.buffers, p, scanned, error)) return false;
      out->kind = NodeKind::String;
      out->ascii = scanned.ascii;
      out->length = scanned.length;
      out->text = scanned.text;
    } else if (c == 't' || c == 'f' || c == 'n') {
      if (!scan_literal(padded, p, *out, error)) return false;
    } else {
      if (!scan_number(padded, p, c == '-', *out, error)) return false;
    }
    ++out;
    return true;
  };
  // Enters the container whose opening bracket is at position i.
  auto open = [&](ScopeKind kind) {
    scopes.push_back({context, container, count});
    context = kind;
    container = static_cast<std::uint32_t>(out - tape);
    count = 0;
    out->kind = kind == ScopeKind::Object ? NodeKind::Object : NodeKind::Array;
    ++out;
  };

#define QUARVEL_ADVANCE()                                                   \
  do {                                                                      \
    if (i == last) return fail(ParseErrorKind::Malformed, positions[last]); \
    ++i;                                                                    \
  } while (false)

  // The root value.
  switch (std::uint8_t c = byte_at(0)) {
    case '{':
    case '[':
      open(c == '{' ? ScopeKind::Object : ScopeKind::Array);
      if (last == 0) return fail(ParseErrorKind::Malformed, positions[0]);
      if (c == '{') goto open_object;
      goto open_array;
    case '"':
    case 't':
    case 'f':
    case 'n':
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      if (!scalar(c)) return 0;
      if (last != 0) return fail(ParseErrorKind::TrailingContent, positions[0]);
      return 1;
    default:
      return fail(ParseErrorKind::NotAValue, positions[0]);
  }

open_object:
  QUARVEL_ADVANCE();
  if (byte_at(i) == '"') {
    count = 1;
    if (!scalar('"')) return 0;
    goto after_key;
  }
  if (byte_at(i) == '}') goto close;
  return fail(ParseErrorKind::BadObjectContinuation, positions[i]);

open_array:
  QUARVEL_ADVANCE();
  if (byte_at(i) == ']') goto close;
  count = 1;
  goto value;

after_key:
  QUARVEL_ADVANCE();
  if (byte_at(i) != ':') return fail(ParseErrorKind::MissingColon, positions[i]);
  QUARVEL_ADVANCE();
  goto value;

value:
  // The value at position i inside the current container.
  switch (std::uint8_t c = byte_at(i)) {
    case '{':
    case '[':
      if (scopes.size() >= input.max_depth) return fail(ParseErrorKind::TooDeep, positions[i]);
      open(c == '{' ? ScopeKind::Object : ScopeKind::Array);
      if (c == '{') goto open_object;
      goto open_array;
    case '"':
    case 't':
    case 'f':
    case 'n':
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      if (!scalar(c)) return 0;
      if (context == ScopeKind::Object) goto after_member;
      goto after_element;
    default:
      return fail(ParseErrorKind::NotAValue, positions[i]);
  }

after_member:
  QUARVEL_ADVANCE();
  if (byte_at(i) == ',') {
    QUARVEL_ADVANCE();
    if (byte_at(i) != '"') return fail(ParseErrorKind::KeyNotString, positions[i]);
    ++count;
    if (!scalar('"')) return 0;
    goto after_key;
  }
  if (byte_at(i) == '}') goto close;
  return fail(ParseErrorKind::BadObjectContinuation, positions[i]);

after_element:
  QUARVEL_ADVANCE();
  if (byte_at(i) == ',') {
    ++count;
    QUARVEL_ADVANCE();
    goto value;
  }
  if (byte_at(i) == ']') goto close;
  return fail(ParseErrorKind::BadArrayContinuation, positions[i]);

close: {
  tape[container].count = count;
  const ScopeEntry enclosing = scopes.back();
  scopes.pop_back();
  context = enclosing.enclosing;
  container = enclosing.node;
  count = enclosing.count;
  if (context == ScopeKind::Object) goto after_member;
  if (context == ScopeKind::Array) goto after_element;
  if (i != last) return fail(ParseErrorKind::NotAValue, positions[i]);
  return static_cast<std::size_t>(out - tape);
}
#undef QUARVEL_ADVANCE
}

}  // namespace quarvel
