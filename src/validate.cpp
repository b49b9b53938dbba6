// The validation pass: a state machine over the structural positions with an explicit scope
// stack, so that nesting never uses the native stack.
#include "validate.hpp"

#include <algorithm>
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

// What a value's first byte starts, for the dispatch of the validation pass.
enum class ValueStart : std::uint8_t { None, Object, Array, String, Literal, Number };
constexpr std::array<ValueStart, 256> VALUE_START = [] {
  std::array<ValueStart, 256> table{};
  table['{'] = ValueStart::Object;
  table['['] = ValueStart::Array;
  table['"'] = ValueStart::String;
  for (unsigned char c : {'t', 'f', 'n'}) table[c] = ValueStart::Literal;
  table['-'] = ValueStart::Number;
  for (unsigned char c = '0'; c <= '9'; ++c) table[c] = ValueStart::Number;
  return table;
}();

}  // namespace

// The pass, once with its plain decimals queued in a batch and once with each number converted as
// it is read: each copy keeps the registers of its loop to itself.
template <bool QUEUED>
std::size_t validate_pass(const ValidateInput& input, std::vector<ScopeEntry>& scopes,
                          TapeNode* tape, ParseError& error) {
  // The loop below keeps four values in registers: the position, the next node, the text and the
  // top of the stack. What else it needs (the open container's node and count, the depth limit)
  // lies in memory, and what only failures read is reached from the cold end of the function, so
  // that nothing is spilled around the calls of the scanners.
  std::uint8_t* const padded = input.padded;
  const std::uint32_t* position = input.positions;
  // The stack holds the root's entry and one per open container. Every open container takes a
  // position of its own, so there are never more than there are positions, nor more than the
  // nesting limit lets in.
  const std::size_t room = std::min(input.max_depth, input.position_count) + 1;
  if (scopes.size() < room) scopes.resize(room);
  ScopeEntry* top = scopes.data();  // the innermost open container, or the root's entry
  // A container may open only while top is below this entry. When the limit is beyond the
  // position count, the count stops the pass first.
  ScopeEntry* const deepest = top + (room - 1);
  *top = {nullptr, 0, ScopeKind::Root};
  TapeNode* out = tape;
  ParseError failure{};
  DecimalBatch decimals;
  decimals.plain.count = decimals.scientific.count = 0;
  decimals.plain.negative = decimals.scientific.negative = 0;
  decimals.convert = input.decimal_batch;
  DecimalBatch* const queue = QUEUED ? &decimals : nullptr;

  // Scans the string, literal or number that starts at the current position into the next node;
  // false with failure set.
  auto scalar = [&](ValueStart start) -> bool {
    const std::uint32_t p = *position;
    if (start == ValueStart::String) {
      ScannedString scanned;
      if (!scan_string(padded, p, scanned, failure)) return false;
      out->kind = NodeKind::String;
      out->ascii = scanned.ascii;
      out->length = scanned.length;
      out->text = scanned.text;
    } else if (start == ValueStart::Literal) {
      if (!scan_literal(padded, p, *out, failure)) return false;
    } else {
      if (!scan_number(padded, p, padded[p] == '-', *out, failure, queue)) return false;
    }
    ++out;
    return true;
  };
  // Enters the container of the given kind whose opening bracket is at the current position.
  auto open = [&](ScopeKind kind) {
    *++top = {out, 0, kind};
    out->kind = kind == ScopeKind::Object ? NodeKind::Object : NodeKind::Array;
    ++out;
  };
  auto byte = [&] { return padded[*position]; };

  // The end mark after the last position is a space, which no state accepts: every failure at it
  // is the document ending too early, reported at the last position (see failed).
#define QUARVEL_FAIL(KIND)       \
  do {                           \
    failure = {KIND, *position}; \
    goto failed;                 \
  } while (false)

  // The value at the current position inside an open container; AFTER is where the pass goes on
  // after a scalar.
#define QUARVEL_VALUE(AFTER)                                                \
  do {                                                                      \
    const ValueStart start = VALUE_START[byte()];                           \
    if (start == ValueStart::Object || start == ValueStart::Array) {        \
      if (top == deepest) QUARVEL_FAIL(ParseErrorKind::TooDeep);            \
      if (start == ValueStart::Object) {                                    \
        open(ScopeKind::Object);                                            \
        goto open_object;                                                   \
      }                                                                     \
      open(ScopeKind::Array);                                               \
      goto open_array;                                                      \
    }                                                                       \
    if (start == ValueStart::None) QUARVEL_FAIL(ParseErrorKind::NotAValue); \
    if (!scalar(start)) goto failed;                                        \
    goto AFTER;                                                             \
  } while (false)

  // The root value.
  {
    const ValueStart start = VALUE_START[byte()];
    if (start == ValueStart::Object) {
      open(ScopeKind::Object);
      goto open_object;
    }
    if (start == ValueStart::Array) {
      open(ScopeKind::Array);
      goto open_array;
    }
    if (start == ValueStart::None) QUARVEL_FAIL(ParseErrorKind::NotAValue);
    if (!scalar(start)) goto failed;
    if (input.position_count != 1) QUARVEL_FAIL(ParseErrorKind::TrailingContent);
    if (QUEUED) decimals.finish();
    return 1;
  }

open_object:
  ++position;
  if (byte() == '"') goto key;
  if (byte() == '}') goto close;
  QUARVEL_FAIL(ParseErrorKind::BadObjectContinuation);

key:
  ++top->count;
  if (!scalar(ValueStart::String)) goto failed;
  ++position;
  if (byte() != ':') QUARVEL_FAIL(ParseErrorKind::MissingColon);
  ++position;
  QUARVEL_VALUE(after_member);

after_member:
  ++position;
  if (byte() == ',') {
    ++position;
    if (byte() == '"') goto key;
    QUARVEL_FAIL(ParseErrorKind::KeyNotString);
  }
  if (byte() == '}') goto close;
  QUARVEL_FAIL(ParseErrorKind::BadObjectContinuation);

open_array:
  ++position;
  if (byte() == ']') goto close;
element:
  if (VALUE_START[byte()] == ValueStart::Number) goto numbers;
  ++top->count;
element_counted:
  QUARVEL_VALUE(after_element);

  // A run of numbers, the bulk of numeric arrays (coordinates, series, matrices): one loop, with
  // the element count kept in a register, until an element of another kind or the array's end.
numbers: {
  std::uint32_t count = top->count;
  for (;;) {
    ++count;
    if (!scalar(ValueStart::Number)) goto failed;
    ++position;
    if (byte() != ',') break;
    ++position;
    if (VALUE_START[byte()] != ValueStart::Number) {
      top->count = count + 1;
      goto element_counted;
    }
  }
  top->count = count;
  if (byte() == ']') goto close;
  QUARVEL_FAIL(ParseErrorKind::BadArrayContinuation);
}

after_element:
  ++position;
  if (byte() == ',') {
    ++position;
    goto element;
  }
  if (byte() == ']') goto close;
  QUARVEL_FAIL(ParseErrorKind::BadArrayContinuation);

close:
  top->node->count = top->count;
  --top;
  if (top->kind == ScopeKind::Object) goto after_member;
  if (top->kind == ScopeKind::Array) goto after_element;
  if (position != input.positions + input.position_count - 1) {
    QUARVEL_FAIL(ParseErrorKind::NotAValue);
  }
  if (QUEUED) decimals.finish();
  return static_cast<std::size_t>(out - tape);

failed:
#if !defined(__clang__)
  // Cold (a gcc label attribute): the compiler then keeps the loop's values, not the ones only
  // failures read, in registers.
  __attribute__((cold));
#endif
  {
    const std::uint32_t* const last = input.positions + input.position_count - 1;
    error = position > last ? ParseError{ParseErrorKind::Malformed, *last} : failure;
    return 0;
  }
#undef QUARVEL_VALUE
#undef QUARVEL_FAIL
}

std::size_t validate(const ValidateInput& input, std::vector<ScopeEntry>& scopes, TapeNode* tape,
                     ParseError& error) {
  return input.decimal_batch != nullptr ? validate_pass<true>(input, scopes, tape, error)
                                        : validate_pass<false>(input, scopes, tape, error);
}

}  // namespace quarvel
