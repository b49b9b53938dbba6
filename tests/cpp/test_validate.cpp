// Unit tests of the validation pass: the tape of valid documents and the kind and offset of every
// grammar failure, from the structural positions of the indexer.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "parse_error.hpp"
#include "structural.hpp"
#include "tape.hpp"
#include "validate.hpp"

namespace {

using quarvel::NodeKind;
using quarvel::ParseError;
using quarvel::ParseErrorKind;
using quarvel::TapeNode;

// The nodes in tape point into storage, so the two must travel together. Moving an Outcome keeps
// the heap buffer of storage and with it those pointers; a copy's nodes would still point into the
// buffer of the original.
struct Outcome {
  std::vector<TapeNode> tape;  // empty on failure
  ParseError error{};
  // The padded text the string nodes' texts lie in.
  std::vector<std::uint8_t> storage;
};

// Indexes the text, validates it, and validates it again with batched decimals where a converter
// exists. A rejected text comes back as an empty tape plus the error of the first pass, and both
// parts of the suite tell success from failure by that emptiness.
Outcome run_validate(const std::string& text, std::size_t max_depth = 1024) {
  Outcome outcome;
  // The indexer copies the text here followed by 64 spaces, at a 32-byte aligned address as in
  // loads.
  outcome.storage.resize(text.size() + 64 + 32);
  // Rounds the start up to the next multiple of 32. An address with remainder 20 moves on by 12;
  // one with remainder 0 would move by 32, which the outer modulo turns into 0. The shift is at
  // most 31, within the 32 spare bytes. Resizing storage after this would leave the pointer
  // dangling.
  std::uint8_t* padded = outcome.storage.data() +
                         (32 - reinterpret_cast<std::uintptr_t>(outcome.storage.data()) % 32) % 32;
  quarvel::structural::Positions positions;
  auto failure = quarvel::structural::best()(reinterpret_cast<const std::uint8_t*>(text.data()),
                                             text.size(), padded, positions);
  // These are EXPECT checks because the ASSERT macros return without a value and cannot be used in
  // a function that returns an Outcome. The explicit return below does the stopping instead.
  EXPECT_FALSE(failure.has_value()) << text;
  EXPECT_FALSE(positions.empty()) << text;
  if (failure || positions.empty()) return outcome;
  // Taken before the end mark is added, so the count passed to the pass leaves the mark out
  // although it lies in the same array, at index count.
  const std::size_t count = positions.size();
  positions.push_back(static_cast<std::uint32_t>(text.size()));  // the end mark
  // The pass unescapes strings in the padded text: the batched pass below reads a copy of it.
  const std::vector<std::uint8_t> padded_copy(padded, padded + text.size() + 64);
  // The pointer to the positions is taken after the push_back above, which may reallocate them.
  // The batch converter is not set here, so this run provides the reference result.
  quarvel::ValidateInput input{padded, positions.data(), count, max_depth};
  std::vector<quarvel::ScopeEntry> scopes;
  // One node per position is the upper bound: "[[]]" has four brackets but gives two nodes. The
  // surplus is cut off once the number of nodes is known.
  std::vector<TapeNode> tape(count);
  std::size_t nodes = quarvel::validate(input, scopes, tape.data(), outcome.error);
  // Where plain decimals are converted a batch at a time, the pass gives the same nodes and error.
  if (const auto converter = quarvel::decimal_batch_converter()) {
    std::vector<std::uint8_t> batched_padded = padded_copy;
    // Positions, count and depth limit stay shared with the first run. The text buffer and the
    // converter are what differ, so a mismatch below comes from the batching.
    quarvel::ValidateInput batched = input;
    batched.padded = batched_padded.data();
    batched.decimal_batch = converter;
    std::vector<TapeNode> batched_tape(count);
    ParseError batched_error{};
    EXPECT_EQ(quarvel::validate(batched, scopes, batched_tape.data(), batched_error), nodes)
        << text;
    EXPECT_EQ(batched_error.kind, outcome.error.kind) << text;
    EXPECT_EQ(batched_error.offset, outcome.error.offset) << text;
    // Both tapes have room for count nodes, so indexing stays in range even if the batched run
    // returned a different number.
    for (std::size_t k = 0; k < nodes; ++k) {
      const TapeNode& node = tape[k];
      const TapeNode& batched_node = batched_tape[k];
      // String nodes of the two runs point into different buffers, so their contents and ascii
      // flags are compared, not their pointers. Other nodes are compared by kind and by u64,
      // whatever the kind.
      const bool same = node.kind != NodeKind::String
                            ? batched_node.kind == node.kind && batched_node.u64 == node.u64
                            : batched_node.kind == NodeKind::String &&
                                  batched_node.ascii == node.ascii &&
                                  std::string_view(batched_node.text, batched_node.length) ==
                                      std::string_view(node.text, node.length);
      EXPECT_TRUE(same) << "node " << k << " of " << text;
    }
  }
  tape.resize(nodes);
  // The nodes are moved out together with the storage their texts lie in; batched_tape and its
  // buffer end with the block above.
  outcome.tape = std::move(tape);
  return outcome;
}

// The tape written out as text: containers with their counts, scalars by kind and value.
std::string describe(const std::vector<TapeNode>& tape) {
  std::string text;
  for (const TapeNode& node : tape) {
    if (!text.empty()) text += ' ';
    switch (node.kind) {
      // The length bounds the text, which is written after unescaping: the source "a\nb" appears
      // here with a real line break.
      case NodeKind::String:
        text += "s:" + std::string(node.text, node.length);
        break;
      // The count is of members, not nodes: {"a":1,"a":2} gives O2 followed by four nodes.
      case NodeKind::Object:
        text += "O" + std::to_string(node.count);
        break;
      case NodeKind::Array:
        text += "A" + std::to_string(node.count);
        break;
      // The prefix keeps the integer kinds apart: 1 is written u:1, -1 is i:-1, and -0 is i:0.
      case NodeKind::Int64:
        text += "i:" + std::to_string(node.i64);
        break;
      case NodeKind::UInt64:
        text += "u:" + std::to_string(node.u64);
        break;
      // std::to_string writes six decimals, so 2.5 becomes f:2.500000. That is too coarse to check
      // rounding, which LongDecimalsAmongOtherValues does on the doubles themselves.
      case NodeKind::Float64:
        text += "f:" + std::to_string(node.f64);
        break;
      case NodeKind::True:
        text += "true";
        break;
      case NodeKind::False:
        text += "false";
        break;
      case NodeKind::Null:
        text += "null";
        break;
    }
  }
  return text;
}

// The expected tape is flat and in document order, and the counts alone show where a container
// ends. In "[[1],2,[3,4],5]", A4 opens the root, A1 takes u:1, u:2 is the second element of the
// root, A2 takes u:3 and u:4, and u:5 is the fourth.
struct TapeCase {
  std::string text;
  std::string tape;
};

class ValidateAccepts : public testing::TestWithParam<TapeCase> {};

TEST_P(ValidateAccepts, Tape) {
  Outcome outcome = run_validate(GetParam().text);
  // A valid document has at least its root node, so an empty tape means the text was rejected.
  ASSERT_FALSE(outcome.tape.empty()) << GetParam().text << " failed at " << outcome.error.offset;
  EXPECT_EQ(describe(outcome.tape), GetParam().tape);
}

// Besides nesting, the rows fix that a bare scalar may be the root, that outer spaces are ignored,
// and that duplicate keys are both kept in order.
INSTANTIATE_TEST_SUITE_P(
    Table, ValidateAccepts,
    testing::Values(TapeCase{"[]", "A0"}, TapeCase{"{}", "O0"}, TapeCase{"[[]]", "A1 A0"},
                    TapeCase{"[1,2,3]", "A3 u:1 u:2 u:3"},
                    TapeCase{R"({"a":1,"a":2})", "O2 s:a u:1 s:a u:2"},
                    TapeCase{R"( {"a" : [true, false, null, -1, 2.5, "x"], "b": {}} )",
                             "O2 s:a A6 true false null i:-1 f:2.500000 s:x s:b O0"},
                    TapeCase{"true", "true"}, TapeCase{"null", "null"}, TapeCase{"false", "false"},
                    TapeCase{"-0", "i:0"}, TapeCase{"\"a\\nb\"", "s:a\nb"},
                    TapeCase{"[true]", "A1 true"}, TapeCase{R"({"a":null})", "O1 s:a null"},
                    TapeCase{"[[1,[2]],{\"k\":[]},3]", "A3 A2 u:1 A1 u:2 O1 s:k A0 u:3"},
                    // Runs of numbers that end at another kind of element and start again after
                    // it, and runs of one number.
                    TapeCase{R"([1,2,"a",3,-4,null,5.5])",
                             "A7 u:1 u:2 s:a u:3 i:-4 null f:5.500000"},
                    TapeCase{"[[1],2,[3,4],5]", "A4 A1 u:1 u:2 A2 u:3 u:4 u:5"},
                    TapeCase{R"([7,{"k":[8,9]},[],10])", "A4 u:7 O1 s:k A2 u:8 u:9 A0 u:10"},
                    TapeCase{"[ 1 , 2 ,3 ]", "A3 u:1 u:2 u:3"}));

// The offset counts bytes from the start of the text, before any padding. Which byte is blamed
// depends on the fault: a text that ends too early is reported at its last token, so {"a": gives
// 4, the colon.
struct FailureCase {
  std::string text;
  ParseErrorKind kind;
  std::uint32_t offset;
};

class ValidateRejects : public testing::TestWithParam<FailureCase> {};

TEST_P(ValidateRejects, KindAndOffset) {
  const FailureCase& c = GetParam();
  Outcome outcome = run_validate(c.text);
  ASSERT_TRUE(outcome.tape.empty()) << c.text;
  EXPECT_EQ(outcome.error.kind, c.kind) << c.text;
  EXPECT_EQ(outcome.error.offset, c.offset) << c.text;
}

// The kind depends on what came before the fault. A key that is not a string is
// OBJECT_CONTINUATION right after the opening brace, as in {1:2}, but KEY_NOT_STRING after a
// comma.
constexpr auto TRAILING = ParseErrorKind::TrailingContent;
constexpr auto NOT_A_VALUE = ParseErrorKind::NotAValue;
constexpr auto ARRAY_CONTINUATION = ParseErrorKind::BadArrayContinuation;
constexpr auto OBJECT_CONTINUATION = ParseErrorKind::BadObjectContinuation;
constexpr auto KEY_NOT_STRING = ParseErrorKind::KeyNotString;
constexpr auto MISSING_COLON = ParseErrorKind::MissingColon;
constexpr auto MALFORMED = ParseErrorKind::Malformed;
constexpr auto BAD_LITERAL = ParseErrorKind::BadLiteral;
constexpr auto BAD_NUMBER = ParseErrorKind::BadNumber;
constexpr auto BAD_ESCAPE = ParseErrorKind::BadEscape;

// Content after a scalar root is TRAILING at the start of the root, so "  1 2" gives 2. After a
// container root it is NOT_A_VALUE at the closing bracket, so "[1] 2" also gives 2. A bad number
// is reported at the offending byte, "[1x]" at 2, but one out of range at its first digit,
// "[1e400]" at 1.
INSTANTIATE_TEST_SUITE_P(
    Table, ValidateRejects,
    testing::Values(
        FailureCase{"1 2", TRAILING, 0}, FailureCase{"\"x\" 1", TRAILING, 0},
        FailureCase{"  1 2", TRAILING, 2}, FailureCase{"[1] 2", NOT_A_VALUE, 2},
        FailureCase{"{} x", NOT_A_VALUE, 1}, FailureCase{"[][]", NOT_A_VALUE, 1},
        FailureCase{"[1,]", NOT_A_VALUE, 3}, FailureCase{"[,1]", NOT_A_VALUE, 1},
        FailureCase{R"({"a":})", NOT_A_VALUE, 5}, FailureCase{"[1 2]", ARRAY_CONTINUATION, 3},
        FailureCase{"[1}", ARRAY_CONTINUATION, 2}, FailureCase{"[}", NOT_A_VALUE, 1},
        FailureCase{"{]", OBJECT_CONTINUATION, 1},
        FailureCase{R"({"a":1 "b":2})", OBJECT_CONTINUATION, 7},
        FailureCase{"{1:2}", OBJECT_CONTINUATION, 1}, FailureCase{R"({"a":1,})", KEY_NOT_STRING, 7},
        FailureCase{R"({"a":1,2:3})", KEY_NOT_STRING, 7},
        FailureCase{R"({"a" 1})", MISSING_COLON, 5}, FailureCase{"[", MALFORMED, 0},
        FailureCase{"{", MALFORMED, 0}, FailureCase{"[1", MALFORMED, 1},
        FailureCase{"[1,", MALFORMED, 2}, FailureCase{R"({"a":)", MALFORMED, 4},
        FailureCase{"tru", BAD_LITERAL, 0}, FailureCase{"nul", BAD_LITERAL, 0},
        FailureCase{"falsey", BAD_LITERAL, 0}, FailureCase{"true\"\"", BAD_LITERAL, 0},
        FailureCase{"[nulL]", BAD_LITERAL, 1}, FailureCase{"x", NOT_A_VALUE, 0},
        FailureCase{"+1", NOT_A_VALUE, 0}, FailureCase{".5", NOT_A_VALUE, 0},
        FailureCase{"NaN", NOT_A_VALUE, 0}, FailureCase{"Infinity", NOT_A_VALUE, 0},
        FailureCase{"]", NOT_A_VALUE, 0}, FailureCase{"[\x01]", NOT_A_VALUE, 1},
        FailureCase{"[1x]", BAD_NUMBER, 2}, FailureCase{"[-]", BAD_NUMBER, 2},
        FailureCase{R"(["a\q"])", BAD_ESCAPE, 3}, FailureCase{"[1e400]", BAD_NUMBER, 1},
        // The same faults inside a run of numbers.
        FailureCase{"[1,2,]", NOT_A_VALUE, 5}, FailureCase{"[1,2 3]", ARRAY_CONTINUATION, 5},
        FailureCase{"[1,2}", ARRAY_CONTINUATION, 4}, FailureCase{"[1,2,3", MALFORMED, 5},
        FailureCase{"[1,2x]", BAD_NUMBER, 4}, FailureCase{"[1,2,-]", BAD_NUMBER, 6},
        FailureCase{"[1,,2]", NOT_A_VALUE, 3}, FailureCase{"[1,2:3]", ARRAY_CONTINUATION, 4}));

// Every literal with any one of its bytes changed, or cut short, or run on into a letter, is
// rejected at its first byte; each of them whole, amid the others, is read as itself.
TEST(Validate, LiteralsByteByByte) {
  const std::string literals[] = {"true", "false", "null"};
  for (const std::string& literal : literals) {
    // The last round, with k equal to the length, appends a byte instead of replacing one.
    for (std::size_t k = 0; k <= literal.size(); ++k) {
      // The last replacement flips the case of the first letter, giving T, F or N. The zero byte
      // reaches the indexer because the text is passed by length.
      for (char replacement : {'x', 'e', '\0', ']', static_cast<char>(literal[0] ^ 0x20)}) {
        std::string changed = literal;
        if (k < literal.size()) {
          if (literal[k] == replacement) continue;
          changed[k] = replacement;
        } else if (replacement == '\0' || replacement == ']') {
          // A bracket appended here would close the array after an intact literal and cause a
          // different error.
          continue;
        } else {
          changed += replacement;
        }
        const Outcome outcome = run_validate("[1," + changed + "]");
        EXPECT_TRUE(outcome.tape.empty()) << changed;
        // The first byte decides whether a literal is attempted at all, so a change there is
        // NOT_A_VALUE and a later one BAD_LITERAL. The offset is 3 in both cases, the length of
        // "[1,".
        EXPECT_EQ(outcome.error.kind, k == 0 ? NOT_A_VALUE : BAD_LITERAL) << changed;
        EXPECT_EQ(outcome.error.offset, 3u) << changed;
      }
    }
    const Outcome cut = run_validate("[" + literal.substr(0, literal.size() - 1) + "]");
    EXPECT_EQ(cut.error.kind, BAD_LITERAL) << literal;
  }
  const Outcome mixed = run_validate("[null,true,false,true,null,false]");
  // Six elements and the array node, which comes first; hence the k + 1 below.
  ASSERT_EQ(mixed.tape.size(), 7u);
  const NodeKind expected[] = {NodeKind::Null, NodeKind::True, NodeKind::False,
                               NodeKind::True, NodeKind::Null, NodeKind::False};
  for (std::size_t k = 0; k < 6; ++k) EXPECT_EQ(mixed.tape[k + 1].kind, expected[k]) << k;
}

// Long decimals, plain and with exponents, which may be queued and converted a batch at a time,
// among other values: every count around the size of a batch, as array elements and as object
// members, each read as the standard library reads it, and failures after some of them (one a
// number too large) reported where one by one reports them (run_validate compares the two).
TEST(Validate, LongDecimalsAmongOtherValues) {
  // Several lie close to rounding decisions: 9.007199254740993e15 is 2^53 + 1, halfway between two
  // doubles, and 44.9999999999999999 rounds to 45.
  const std::string decimals[] = {"-65.613616999999977",    "0.8444218515250481",
                                  "12345678.12345678",      "-0.0000000000000001",
                                  "1.0000000000000002",     "44.9999999999999999",
                                  "2.0945638249511787e-07", "-6.760529636707735E+17",
                                  "9.007199254740993e15",   "1.2345678901234567e300"};
  for (int count = 1; count <= 19; ++count) {
    std::string array = "[";
    std::string object = "{";
    std::vector<std::string> written;
    for (int k = 0; k < count; ++k) {
      const std::string& text = decimals[k % std::size(decimals)];
      written.push_back(text);
      // Every third decimal is followed by a nested array, which interrupts the run. Its 7 is an
      // integer, so the search for Float64 nodes below finds just the decimals.
      array += (k > 0 ? "," : "") + text + (k % 3 == 0 ? ",[true,\"s\",7]" : "");
      object += (k > 0 ? ",\"" : "\"") + std::to_string(k) + "\":" + text;
    }
    const Outcome in_array = run_validate(array + "]");
    const Outcome in_object = run_validate(object + "}");
    std::size_t found = 0;
    for (const TapeNode& node : in_array.tape) {
      if (node.kind != NodeKind::Float64) continue;
      ASSERT_LT(found, written.size());
      EXPECT_EQ(node.f64, std::strtod(written[found].c_str(), nullptr)) << written[found];
      ++found;
    }
    EXPECT_EQ(found, written.size()) << array;
    // One node for the object, then a key and a value per member: three members give 7.
    EXPECT_EQ(in_object.tape.size(), 1u + 2u * static_cast<std::size_t>(count)) << object;
    // Each tail follows an array still open. The empty one leaves it unclosed.
    for (const char* tail : {",]", ",x]", ",1.5.5]", ",01]", ",1.2345678901234567e999]", ""}) {
      const Outcome failed = run_validate(array + tail);
      EXPECT_TRUE(failed.tape.empty()) << array + tail;
    }
  }
}

TEST(Validate, NestingLimit) {
  Outcome deepest = run_validate(std::string(1024, '[') + std::string(1024, ']'));
  EXPECT_EQ(deepest.tape.size(), 1024u);
  // The bracket at offset 1024 is the 1025th, the first beyond the default limit of run_validate.
  Outcome too_deep = run_validate(std::string(1025, '[') + std::string(1025, ']'));
  EXPECT_TRUE(too_deep.tape.empty());
  EXPECT_EQ(too_deep.error.kind, ParseErrorKind::TooDeep);
  EXPECT_EQ(too_deep.error.offset, 1024u);
  std::string objects;
  for (int k = 0; k < 1025; ++k) objects += "{\"k\":";
  Outcome objects_too_deep = run_validate(objects + "1" + std::string(1025, '}'));
  EXPECT_EQ(objects_too_deep.error.kind, ParseErrorKind::TooDeep);
  // Each opening {"k": takes five bytes, so the 1025th brace is at 5120.
  EXPECT_EQ(objects_too_deep.error.offset, 1024u * 5);
}

}  // namespace
