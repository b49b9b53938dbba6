// Unit tests of the structural indexer: every variant against a table of cases, and against a plain
// byte-by-byte reference on the shared documents and on seeded random inputs.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "parse_error.hpp"
#include "random_count.hpp"
#include "structural.hpp"

namespace {

using namespace std::string_literals;
using quarvel::ParseErrorKind;
using quarvel::structural::IndexFn;
using quarvel::structural::Positions;
using quarvel::structural::Variant;

// The two failure kinds that the table and the reference can give, named once so that the table
// rows stay short.
constexpr auto MALFORMED = ParseErrorKind::Malformed;
constexpr auto BAD_UTF8 = ParseErrorKind::BadUtf8;

// ---------------------------------------------------------------------------------------------
// The reference: the rules applied one byte at a time.

bool reference_valid_utf8(const std::uint8_t* data, std::size_t length) {
  // Decodes one sequence per round and steps over it whole, so i stands on a lead byte at the top
  // of each round. A continuation byte found there has no lead and fails.
  std::size_t i = 0;
  while (i < length) {
    const std::uint8_t lead = data[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t size;
    std::uint32_t code_point;
    std::uint32_t smallest;
    // The ranges are wider than UTF-8 allows, on purpose of the later checks: C0 and C1 pass here
    // and fail as overlong, F5 to F7 pass here and fail as too large. C0 AF decodes to 0x2F, below
    // 0x80; F5 80 80 80 decodes to 0x140000, above 0x10FFFF.
    if (lead >= 0xC0 && lead <= 0xDF) {
      size = 2, code_point = lead & 0x1F, smallest = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      size = 3, code_point = lead & 0x0F, smallest = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF7) {
      size = 4, code_point = lead & 0x07, smallest = 0x10000;
    } else {
      // Reached by 80 to BF, which can only continue a sequence, and by F8 to FF.
      return false;
    }
    // Since i < length, the subtraction cannot wrap. E2 82 at the end leaves 2 bytes where 3 are
    // needed, so the text fails before data is read past its end.
    if (length - i < size) return false;
    for (std::size_t k = 1; k < size; ++k) {
      const std::uint8_t continuation = data[i + k];
      if ((continuation & 0xC0) != 0x80) return false;
      // Each continuation byte adds six low bits. E2 82 AC starts with 0x2, becomes 0x82 after the
      // second byte and 0x20AC after the third.
      code_point = code_point << 6 | (continuation & 0x3F);
    }
    // A value below the smallest of its size could have been written in fewer bytes, so the
    // sequence is overlong. E0 80 AF gives 0x2F, below 0x800.
    if (code_point < smallest || code_point > 0x10FFFF) return false;
    // Surrogates have the form of a three-byte sequence but are not characters: ED A0 80 decodes
    // to 0xD800.
    if (code_point >= 0xD800 && code_point <= 0xDFFF) return false;
    i += size;
  }
  return true;
}

// Has the signature of an IndexFn, so that it goes through run() just as the variants do. It
// records operators, opening quotes and the first byte of each atom, carrying its state from byte
// to byte. The copy must have room for length + PADDING bytes. On failure the positions found so
// far stay in the vector.
std::optional<ParseErrorKind> reference_index(const std::uint8_t* source, std::size_t length,
                                              std::uint8_t* copy, Positions& positions) {
  // memcpy must not be given a null pointer even for zero bytes, and an empty input may come with
  // one.
  if (length != 0) std::memcpy(copy, source, length);
  std::memset(copy + length, ' ', quarvel::structural::PADDING);
  const std::uint8_t* const data = source;
  positions.clear();
  bool in_string = false;
  bool escaped = false;
  // Remembered rather than returned at once: the scan goes on to the end, and both causes of
  // MALFORMED are judged together there.
  bool control_in_string = false;
  bool after_separator = true;  // the start of the input counts
  for (std::size_t i = 0; i < length; ++i) {
    const std::uint8_t byte = data[i];
    if (in_string) {
      if (escaped) {
        // An escape covers just the one byte after the backslash. In "a\\" the second backslash is
        // used up here, so the quote after it closes the string.
        escaped = false;
      } else if (byte == '\\') {
        escaped = true;
      } else if (byte == '"') {
        in_string = false;
        // A closing quote is not recorded itself, but it ends a token: in "a"b the b at offset 3
        // starts an atom although no whitespace or operator stands before it.
        after_separator = true;
        continue;
      }
      // An escaped byte comes through here too, so a backslash before a raw line feed does not
      // excuse the control byte.
      if (byte < 0x20) control_in_string = true;
      continue;
    }
    const bool whitespace = byte == ' ' || byte == '\t' || byte == '\n' || byte == '\r';
    const bool op =
        byte == '{' || byte == '}' || byte == '[' || byte == ']' || byte == ':' || byte == ',';
    // A quote opens a string even in the middle of an atom and whatever backslashes precede it,
    // because escapes count only inside strings. In x\\\"y" the atom is recorded at 0 and the
    // quote at 4.
    if (byte == '"') {
      in_string = true;
      positions.push_back(static_cast<std::uint32_t>(i));
    } else if (op || (!whitespace && after_separator)) {
      positions.push_back(static_cast<std::uint32_t>(i));
    }
    // False after an atom's byte, so that the rest of the atom is not recorded: [12] gives 0, 1
    // and 3. Bytes inside strings do not get here; the closing quote sets the flag itself.
    after_separator = whitespace || op;
  }
  // Comes before the UTF-8 check, which fixes the precedence: input with both faults is MALFORMED,
  // wherever in the input each of them lies.
  if (in_string || control_in_string) return MALFORMED;
  if (!reference_valid_utf8(data, length)) return BAD_UTF8;
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Running an indexer the way the decoder does.

// What an indexer gave: a failure kind, or the positions.
struct Outcome {
  std::optional<ParseErrorKind> error;
  Positions positions;
  // Compares the positions even when both sides are failures, so a failed outcome must have its
  // positions cleared before it is compared.
  bool operator==(const Outcome&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and uses it for failed comparisons, which
// then show the offsets or the number of the failure kind instead of raw bytes.
void PrintTo(const Outcome& outcome, std::ostream* os) {
  if (outcome.error) {
    *os << "failure " << static_cast<int>(*outcome.error);
    return;
  }
  *os << "positions {";
  for (std::size_t i = 0; i < outcome.positions.size(); ++i) {
    *os << (i == 0 ? "" : ", ") << outcome.positions[i];
  }
  *os << "}";
}

Outcome success(Positions positions) { return {std::nullopt, std::move(positions)}; }
// The empty positions match what run() leaves after a failure.
Outcome failure(ParseErrorKind kind) { return {kind, {}}; }

// A copy of the input at a 32-byte aligned address followed by exactly 64 bytes of 0x20, so that
// the address sanitizer sees any read past the padding.
class PaddedCopy {
 public:
  explicit PaddedCopy(std::string_view input)
      : block_(static_cast<std::uint8_t*>(::operator new(input.size() + 64, ALIGNMENT))) {
    std::memcpy(block_, input.data(), input.size());
    std::memset(block_ + input.size(), ' ', 64);
  }
  // The object owns a raw block, so a copy would free the same block twice.
  PaddedCopy(const PaddedCopy&) = delete;
  PaddedCopy& operator=(const PaddedCopy&) = delete;
  // Memory from the aligned operator new has to go back through the aligned operator delete with
  // the same alignment.
  ~PaddedCopy() { ::operator delete(block_, ALIGNMENT); }

  const std::uint8_t* data() const { return block_; }
  std::uint8_t* data() { return block_; }

 private:
  static constexpr std::align_val_t ALIGNMENT{32};
  std::uint8_t* block_;
};

// Makes any input readable in a failure message. A backslash is written as \x5c as well, so that
// an escape in the output cannot be mistaken for one in the input. Quotes stay as they are.
std::string printable(std::string_view input) {
  std::ostringstream out;
  for (const char c : input) {
    // Where char is signed, bytes from 0x80 up would be negative, and the shift would index before
    // the start of HEX.
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
      out << c;
    } else {
      constexpr char HEX[] = "0123456789abcdef";
      out << "\\x" << HEX[byte >> 4] << HEX[byte & 15];
    }
  }
  return out.str();
}

// Indexes input from a heap block of exactly its size, so that the address sanitizer sees any read
// past its end, into a block of exactly its size and the padding, filled with another byte first,
// and checks that the block then holds the input and the padding's spaces.
Outcome run(IndexFn index, std::string_view input) {
  const std::unique_ptr<std::uint8_t[]> source(new std::uint8_t[input.size()]);
  std::memcpy(source.get(), input.data(), input.size());
  constexpr std::align_val_t alignment{32};
  const std::size_t size = input.size() + quarvel::structural::PADDING;
  // A plain unique_ptr would call the unaligned delete. The lambda captures nothing, so it
  // converts to the function pointer that the deleter type asks for.
  const std::unique_ptr<std::uint8_t, void (*)(std::uint8_t*)> copy(
      static_cast<std::uint8_t*>(::operator new(size, alignment)),
      [](std::uint8_t* block) { ::operator delete(block, alignment); });
  // The filler must differ from a space, or an indexer that left out the padding could pass the
  // check below.
  std::memset(copy.get(), 0xA5, size);
  Outcome outcome;
  outcome.positions = {7, 7, 7};  // left over from an earlier call: must be cleared
  outcome.error = index(source.get(), input.size(), copy.get(), outcome.positions);
  const std::string padded = std::string(input) + std::string(quarvel::structural::PADDING, ' ');
  // Compares the whole block, input and padding, in one go. EXPECT is used because the ASSERT
  // macros return without a value and cannot stand in a function that returns an Outcome.
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(copy.get()), size), padded)
      << printable(input);
  // Folds the separate UTF-8 check into the same outcome, on the padded copy rather than the bare
  // source. It is skipped after a failure, so MALFORMED keeps its precedence over BAD_UTF8.
  if (!outcome.error && !quarvel::structural::valid_utf8(copy.get(), input.size())) {
    outcome.error = BAD_UTF8;
  }
  if (outcome.error) outcome.positions.clear();  // unspecified on failure
  return outcome;
}

// The result points into the table that variants() hands out, not to a copy. Null means that no
// entry has this name.
const Variant* find_variant(std::string_view name) {
  std::size_t count = 0;
  const Variant* all = quarvel::structural::variants(count);
  for (std::size_t i = 0; i < count; ++i) {
    if (name == all[i].name) return &all[i];
  }
  return nullptr;
}

// The suites below take their parameters from this list, so an entry added to the variant table is
// tested without a change here.
std::vector<std::string> variant_names() {
  std::size_t count = 0;
  const Variant* all = quarvel::structural::variants(count);
  std::vector<std::string> names;
  for (std::size_t i = 0; i < count; ++i) names.emplace_back(all[i].name);
  return names;
}

// The indexer of that name, or null (with the test skipped) when this processor cannot run it.
IndexFn runnable_variant(const std::string& name) {
  const Variant* variant = find_variant(name);
  // Both null results make the caller skip, but an unknown name first records a failure, so a
  // misspelt variant does not pass as an unsupported one.
  if (variant == nullptr) {
    ADD_FAILURE() << "no variant named " << name;
    return nullptr;
  }
  if (!variant->supported()) return nullptr;
  return variant->index;
}

// ---------------------------------------------------------------------------------------------
// The table.

struct Case {
  // Becomes part of the test's name, so it must be unique in the table and hold only letters,
  // digits and underscores.
  std::string name;
  std::string input;
  Outcome expected;
};

// Prints just the name, as the input may hold NUL, control bytes or broken UTF-8.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

// The offsets 0 to length - 1, which is what a run of operators from the start of the input must
// give.
Positions every_offset(std::uint32_t length) {
  Positions positions(length);
  for (std::uint32_t i = 0; i < length; ++i) positions[i] = i;
  return positions;
}

std::vector<Case> cases() {
  // Offsets count bytes from 0, and closing quotes have none. In {"k":[1,"v"]} the quotes at 3 and
  // 10 are missing from the expected list 0, 1, 4, 5, 6, 7, 8, 11, 12. Inputs with a NUL need the
  // s suffix, since a plain literal would end at that byte.
  std::vector<Case> table = {
      {"Array", "[1,2]", success({0, 1, 2, 3, 4})},
      {"AtomContinues", "[12]", success({0, 1, 3})},
      {"EscapedQuoteInString", R"("a\"b")", success({0})},
      {"AtomAfterClosingQuote", R"("a"b)", success({0, 3})},
      {"Empty", "", success({})},
      {"OnlyWhitespace", " \t\r\n", success({})},
      {"AtomAfterWhitespace", " 1 ", success({1})},
      {"Literals", "[true, null,false]", success({0, 1, 5, 7, 11, 12, 17})},
      {"Object", R"({"k":[1,"v"]})", success({0, 1, 4, 5, 6, 7, 8, 11, 12})},
      {"OperatorsInString", R"("{}[]:, ")", success({0})},
      {"AtomsAndQuotesAlternate", R"("a"1"b"x)", success({0, 3, 4, 7})},
      {"EscapedBackslashThenClosingQuote", R"("a\\" 1)", success({0, 6})},
      {"EscapedBackslashThenEscapedQuote", R"("\\\"" 1)", success({0, 7})},
      {"EscapeSequenceText", R"("a\tb\u0001")", success({0})},
      {"FormFeedOutsideStringStartsAtom", "\x0c", success({0})},
      {"ControlContinuesAtom", "1\x01 2", success({0, 3})},
      {"ControlAfterOperator", "[\x01]", success({0, 1, 2})},
      {"NulOutsideString", "\0 1"s, success({0, 2})},
      {"DeleteInString", "\"\x7f\"", success({0})},
      {"NonAsciiAtoms", "\xc3\xa9 \xe2\x82\xac", success({0, 3})},
      {"NonAsciiInString", "\"\xf0\x9f\x98\x80\"", success({0})},
      {"LargestCodePoint", "\"\xf4\x8f\xbf\xbf\"", success({0})},
      {"AroundSurrogates", "\xed\x9f\xbf \xee\x80\x80", success({0, 4})},
      {"BackslashOutsideStringStartsAtom", R"(\"a")", success({0, 1})},
      {"BackslashAfterStringEscapesNothing", R"("a"\"b")", success({0, 3, 4})},
      {"BackslashRunContinuesAtom", R"(x\\\"y")", success({0, 4})},
      {"OperatorsAcrossBlockBoundary", repeat(' ', 63) + "[]", success({63, 64})},
      {"AtomAcrossBlockBoundary", repeat(' ', 60) + "12345678 9", success({60, 69})},
      {"ClosingQuoteEndsBlock", '"' + repeat('a', 62) + "\"x", success({0, 64})},
      {"StringAcrossBlocks", '"' + repeat('a', 100) + "\" 1", success({0, 103})},
      {"DenseOperatorsGrowRoom", repeat('[', 1000), success(every_offset(1000))},
      {"UnclosedString", R"("abc)", failure(MALFORMED)},
      {"UnclosedAfterEscapedQuote", R"("abc\")", failure(MALFORMED)},
      {"QuoteAfterBackslashOutsideStringOpens", R"(\")", failure(MALFORMED)},
      {"UnclosedStringFillsBlock", '"' + repeat('a', 63), failure(MALFORMED)},
      {"TabInString", "\"a\tb\"", failure(MALFORMED)},
      {"NulInString", "\"\0\""s, failure(MALFORMED)},
      {"UnitSeparatorInString", "\"\x1f\"", failure(MALFORMED)},
      {"EscapedLineFeedInString", "\"\\\n\"", failure(MALFORMED)},
      {"ControlInStringUpperHalfOfBlock", '"' + repeat('a', 40) + "\x1f\"", failure(MALFORMED)},
      {"ControlInStringInLaterBlock", '"' + repeat('a', 70) + "\x01\"", failure(MALFORMED)},
      {"BadUtf8InString", "\"\xc3\x28\"", failure(BAD_UTF8)},
      {"BadUtf8OutsideString", "[\xc3\x28]", failure(BAD_UTF8)},
      {"OverlongTwoBytes", "\xc0\xaf", failure(BAD_UTF8)},
      {"OverlongTwoBytesC1", "\"\xc1\xbf\"", failure(BAD_UTF8)},
      {"OverlongThreeBytes", "\xe0\x80\xaf", failure(BAD_UTF8)},
      {"OverlongFourBytes", "\xf0\x80\x80\xaf", failure(BAD_UTF8)},
      {"HighSurrogate", "\"\xed\xa0\x80\"", failure(BAD_UTF8)},
      {"LowSurrogate", "\xed\xbf\xbf", failure(BAD_UTF8)},
      {"AboveLargestCodePoint", "\"\xf4\x90\x80\x80\"", failure(BAD_UTF8)},
      {"LeadF5", "\xf5\x80\x80\x80", failure(BAD_UTF8)},
      {"ByteFF", "\xff", failure(BAD_UTF8)},
      {"TruncatedAtEnd", "\"x\" \xe2\x82", failure(BAD_UTF8)},
      {"TruncatedBeforeAscii", "\xe2\x82 1", failure(BAD_UTF8)},
      {"ContinuationWithoutLead", "[\x80]", failure(BAD_UTF8)},
      {"BadUtf8InLaterBlock", repeat(' ', 64) + "\xc3\x28", failure(BAD_UTF8)},
      {"UnclosedWinsOverBadUtf8", "\"\xc3\x28", failure(MALFORMED)},
      {"ControlInStringWinsOverBadUtf8", "\xc3\x28\"\t\"", failure(MALFORMED)},
  };
  // Backslash runs of every parity ending on each side of the first block boundary.
  for (std::size_t k = 58; k <= 66; ++k) {
    // The run begins at k + 1, after the opening quote and k letters. With k = 58 and n = 5 it
    // fills bytes 59 to 63 and ends with the block; with k = 62 and n = 2 it takes bytes 63 and 64
    // and crosses the boundary; with k = 66 it lies wholly in the second block.
    for (std::size_t n = 1; n <= 5; ++n) {
      const std::string suffix = "_k" + std::to_string(k) + "_n" + std::to_string(n);
      const std::string run = '"' + repeat('a', k) + repeat('\\', n);
      // Offset 1 is the byte after the run when a quote opens the input. For k = 62 and n = 2 the
      // quote is at 65, the space at 66 and the 7 at 67, which is at(3). The rows for stray
      // backslashes have no opening quote, so there the byte after the run is at(0).
      const auto at = [&](std::size_t offset) {
        return static_cast<std::uint32_t>(k + n + offset);
      };
      // With a second quote the results swap. After an odd run the first quote is escaped and the
      // second closes, leaving the 8 at at(6); after an even run the first closes and the second
      // opens a string that does not end.
      const bool odd = n % 2 == 1;
      // An even run leaves the quote closing; an odd one escapes it.
      table.push_back({"EscapeRunThenQuote" + suffix, run + "\" 7",
                       odd ? failure(MALFORMED) : success({0, at(3)})});
      table.push_back({"EscapeRunThenTwoQuotes" + suffix, run + "\" 7\" 8",
                       odd ? success({0, at(6)}) : failure(MALFORMED)});
      // Outside strings backslashes escape nothing.
      table.push_back({"StrayBackslashRun" + suffix, repeat(' ', k) + repeat('\\', n) + "\"x\" 1",
                       success({static_cast<std::uint32_t>(k), at(0), at(4)})});
    }
  }
  // A first block with each count of structural bytes around 8 and the multiples of 16, where the
  // offset writers change how they write.
  for (std::uint32_t count :
       {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 32u, 33u, 47u, 48u, 49u, 63u, 64u}) {
    // The closing bracket sits at offset 64, the first byte of the second block. Its position must
    // come directly after the first block's count entries, so a writer that advances by a wrong
    // count shows up here.
    Positions expected = every_offset(count);
    expected.push_back(64);
    table.push_back({"FirstBlockHolds" + std::to_string(count),
                     repeat('[', count) + repeat(' ', 64 - count) + "]", success(expected)});
  }
  return table;
}

std::vector<std::string> indexer_names() {
  std::vector<std::string> names = variant_names();
  // The reference goes through the table too, because the other tests take its answer as the
  // expected one.
  names.insert(names.begin(), "reference");
  return names;
}

class StructuralCases : public testing::TestWithParam<std::tuple<Case, std::string>> {};

TEST_P(StructuralCases, GiveExpectedOutcome) {
  const auto& [c, name] = GetParam();
  // The reference is not in the variant table, so it has to be picked before the lookup, which
  // would report its name as unknown.
  const IndexFn index = name == "reference" ? reference_index : runnable_variant(name);
  if (index == nullptr) GTEST_SKIP() << name << " is not supported here";
  EXPECT_EQ(run(index, c.input), c.expected) << "input \"" << printable(c.input) << '"';
}

// Runs every case with every indexer. The names join both parts, as in Array_reference, and
// GoogleTest requires them to be unique and free of characters other than letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Table, StructuralCases,
                         testing::Combine(testing::ValuesIn(cases()),
                                          testing::ValuesIn(indexer_names())),
                         [](const auto& info) {
                           return std::get<0>(info.param).name + "_" + std::get<1>(info.param);
                         });

// ---------------------------------------------------------------------------------------------
// The variant table and the run-time choice.

// Texts of every length to past the short-text bound, plain ASCII and with one byte of a valid
// sequence, of a truncated one or a stray continuation at each place.
TEST(StructuralUtf8, ValidUtf8MatchesReference) {
  // The first three are valid sequences of two, three and four bytes. Then come two cut short, a
  // stray continuation, a surrogate, a value above 0x10FFFF and a byte that no sequence contains.
  const std::string inserts[] = {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x94\xA5", "\xC3", "\xE2\x82",
                                 "\x80",     "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF"};
  for (std::size_t length = 0; length <= 300; ++length) {
    const std::string ascii(length, 'a');
    {
      const PaddedCopy copy(ascii);
      ASSERT_TRUE(quarvel::structural::valid_utf8(copy.data(), length)) << length;
    }
    for (const std::string& insert : inserts) {
      // The step is 1 for lengths below 16 and grows with the text, which bounds the work: at
      // length 300 it is 19, giving 16 places from 0 to 285.
      for (std::size_t at = 0; at <= length; at += 1 + length / 16) {
        const std::string text = ascii.substr(0, at) + insert + ascii.substr(at);
        const PaddedCopy copy(text);
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
        ASSERT_EQ(quarvel::structural::valid_utf8(copy.data(), text.size()),
                  reference_valid_utf8(bytes, text.size()))
            << printable(text);
      }
    }
  }
}

TEST(StructuralVariants, PortableIsLastAndBestIsFirstSupported) {
  std::size_t count = 0;
  const Variant* all = quarvel::structural::variants(count);
  // Fatal, because count - 1 would wrap around on an empty table.
  ASSERT_GE(count, 1u);
  EXPECT_STREQ(all[count - 1].name, "portable");
  EXPECT_TRUE(all[count - 1].supported());
  // The scan goes in table order and ends at the portable entry at the latest, which is expected
  // to be supported everywhere.
  std::size_t first = 0;
  while (!all[first].supported()) ++first;
  // The table's order is therefore its ranking: a variant placed before another is preferred
  // wherever both can run.
  EXPECT_EQ(quarvel::structural::best(), all[first].index);
  EXPECT_EQ(quarvel::structural::best(), quarvel::structural::best());
}

// ---------------------------------------------------------------------------------------------
// Shared documents and random inputs, compared with the reference.

// The shared folder: QUARVEL_SHARED, else the folder "shared" beside this repository. __FILE__
// may be relative to the compiler's working directory (with leading ".." under a build folder),
// so its path inside the repository is looked for from the working directory upward.
std::filesystem::path shared_dir() {
  // A variable that is set but empty counts as unset.
  if (const char* env = std::getenv("QUARVEL_SHARED"); env != nullptr && *env != '\0') {
    return env;
  }
  const std::filesystem::path source(__FILE__);
  if (source.is_absolute())
    return source.parent_path().parent_path().parent_path() / ".." / "shared";
  std::filesystem::path inside;
  for (const auto& part : source) {
    // Drops just the leading dots: ../tests/cpp/x.cpp becomes tests/cpp/x.cpp, while dots further
    // in are kept.
    if (inside.empty() && (part == ".." || part == ".")) continue;
    inside /= part;
  }
  // The error_code overloads keep a directory that cannot be read from throwing. If the working
  // directory itself is unknown the path is empty and the loop does not run.
  std::error_code error;
  for (std::filesystem::path dir = std::filesystem::current_path(error); !dir.empty();
       dir = dir.parent_path()) {
    if (std::filesystem::exists(dir / inside, error)) return dir / ".." / "shared";
    // The parent of a root directory is the root itself, so without this the loop would not end.
    if (dir == dir.parent_path()) break;
  }
  // With an empty path the documents are looked for relative to the working directory, and the
  // tests' checks on their number report when they are not there.
  return {};
}

std::string read_file(const std::filesystem::path& path) {
  // Binary mode keeps line endings as they are. A file that cannot be opened gives an empty
  // string.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Document {
  std::string name;
  std::string text;
};

const std::vector<Document>& bench_documents() {
  // Loaded on the first call and then shared by all the tests. The vector lives to the end of the
  // program, so references to it may be kept.
  static const std::vector<Document> DOCUMENTS = [] {
    std::vector<Document> documents;
    const std::filesystem::path dir = shared_dir() / "corpus" / "bench";
    for (const char* name : {"twitter.json", "citm_catalog.json", "canada.json"}) {
      // A missing file is left out here without an error; the tests that need all three check the
      // size.
      if (std::filesystem::is_regular_file(dir / name)) {
        documents.push_back({name, read_file(dir / name)});
      }
    }
    return documents;
  }();
  return DOCUMENTS;
}

const std::vector<Document>& conformance_documents() {
  static const std::vector<Document> DOCUMENTS = [] {
    std::vector<Document> documents;
    const std::filesystem::path dir = shared_dir() / "corpus" / "conformance" / "test_parsing";
    std::error_code error;
    // For a missing directory the error_code overload gives an iterator already at its end, so the
    // list is empty rather than an exception being thrown. The order of the entries is
    // unspecified.
    for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
      if (entry.is_regular_file()) {
        documents.push_back({entry.path().filename().string(), read_file(entry.path())});
      }
    }
    return documents;
  }();
  return DOCUMENTS;
}

class StructuralDocuments : public testing::TestWithParam<std::string> {};

TEST_P(StructuralDocuments, MatchReference) {
  const IndexFn index = runnable_variant(GetParam());
  if (index == nullptr) GTEST_SKIP() << GetParam() << " is not supported here";
  // Fatal, since with no documents the loops below would compare nothing and pass.
  ASSERT_EQ(bench_documents().size(), 3u) << "bench documents not found under " << shared_dir();
  ASSERT_GT(conformance_documents().size(), 100u)
      << "conformance documents not found under " << shared_dir();
  for (const Document& document : bench_documents()) {
    const Outcome expected = run(reference_index, document.text);
    EXPECT_FALSE(expected.error) << document.name;
    // Guards against a reference that gives up early: a text of 1,000,000 bytes must have more
    // than 50,000 positions.
    EXPECT_GT(expected.positions.size(), document.text.size() / 20) << document.name;
    // Compared inside EXPECT_TRUE so that a mismatch in a large document prints its name and not
    // both lists of offsets.
    EXPECT_TRUE(run(index, document.text) == expected) << document.name;
  }
  for (const Document& document : conformance_documents()) {
    const Outcome expected = run(reference_index, document.text);
    // Valid documents never fail here; the indexer checks nothing else that they could break.
    if (document.name.starts_with("y_")) {
      EXPECT_FALSE(expected.error) << document.name;
    }
    EXPECT_EQ(run(index, document.text), expected) << document.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Variants, StructuralDocuments, testing::ValuesIn(variant_names()),
                         [](const auto& info) { return info.param; });

// Seeded inputs of lengths 0 to about 300, so that every block boundary is crossed: JSON-like
// token soup, mutated slices of the bench documents, and invalid UTF-8 put at every offset modulo
// 64 of valid text; and strings of up to a thousand bytes dense with escapes, so that runs of
// backslashes cross the boundaries of blocks that lie wholly inside a string.
class InputGenerator {
 public:
  // Keeps a reference, so the documents must outlive the generator, and slices need at least one
  // document.
  explicit InputGenerator(const std::vector<Document>& documents) : documents_(documents) {}

  std::string next() {
    // Goes round in sixes: two token soups, two mutated slices, one text with invalid UTF-8 and
    // one long string.
    switch (count_++ % 6) {
      case 0:
      case 1:
        return token_soup();
      case 2:
      case 3:
        return mutated_slice();
      case 4:
        return with_invalid_utf8();
      default:
        return long_escaped_text();
    }
  }

 private:
  // Gives 0 to n - 1. n must be at least 1, as n - 1 would wrap around for zero.
  std::size_t below(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
  }

  template <std::size_t N>
  const char* pick(const char* const (&choices)[N]) {
    return choices[below(N)];
  }

  std::string string_token() {
    static constexpr const char* PIECES[] = {"a",
                                             "bc",
                                             " ",
                                             "{",
                                             ",",
                                             ":",
                                             "\\\\",
                                             "\\\"",
                                             "\\n",
                                             "\\u00e9",
                                             "\\\\\\\\",
                                             "\xc3\xa9",
                                             "\xe2\x82\xac",
                                             "\xf0\x9f\x98\x80",
                                             "\\",
                                             "\\\\\\",
                                             "\t",
                                             "'"};
    std::string token = "\"";
    const std::size_t pieces = below(12);
    for (std::size_t i = 0; i < pieces; ++i) {
      // The lone backslash and the raw tab are rarer, so that most strings stay well formed.
      const char* piece = pick(PIECES);
      // A lone backslash or raw tab is kept one time in three and otherwise becomes an x.
      if ((std::string_view(piece) == "\\" || std::string_view(piece) == "\t") && below(3) != 0) {
        piece = "x";
      }
      token += piece;
      // Long plain runs, so that strings span whole blocks with escapes near their edges.
      if (below(6) == 0) token.append(below(150), 'y');
    }
    // If the last piece ends in an unpaired backslash, this quote is escaped and the string runs
    // on into the next token.
    return token + '"';
  }

  std::string long_escaped_text() {
    // Each piece is complete in itself, with no backslash left open, so a chain of them stays
    // inside the string. Neighbouring pieces join into longer backslash runs.
    static constexpr const char* PIECES[] = {"\\\"", "\\\\",     "\\\\\\\"", "\\n",
                                             "ab",   "\\\\\\\\", " ",        "\xc3\xa9"};
    std::string text = "[\"";
    // From 128 to 1027 bytes, so the text covers at least two blocks of 64.
    const std::size_t length = 128 + below(900);
    while (text.size() < length) {
      // A quote or a backslash of its own now and then ends the string early or escapes the
      // next piece's first byte.
      switch (below(1000)) {
        case 0:
          text += '"';
          break;
        case 1:
          text += '\\';
          break;
        case 2:
          // A raw control byte inside the string makes the input malformed.
          text += static_cast<char>(below(32));
          break;
        default:
          text += pick(PIECES);
          break;
      }
    }
    return text + "\",1]";
  }

  std::string token_soup() {
    static constexpr const char* OPS[] = {"{", "}", "[", "]", ":", ",", ",", ":"};
    static constexpr const char* SPACES[] = {" ", "\t", "\n", "\r", "  ", "\r\n    "};
    static constexpr const char* ATOMS[] = {"0",   "-12.5e+3", "true",   "false", "null",
                                            "x",   "\x0c",     "\x01",   "\x7f",  "\xc3\xa9",
                                            "1e9", "\\",       "\\\\\\", "\"",    "\x00"};
    static constexpr const char* INVALID[] = {
        "\xc3\x28", "\x80", "\xed\xa0\x80", "\xc0\xaf", "\xf4\x90\x80\x80", "\xe2\x82", "\xff"};
    const std::size_t length = below(301);
    std::string text;
    while (text.size() < length) {
      // Out of 100 tokens, about 30 are operators, 20 whitespace, 20 atoms, 29 strings and 1
      // invalid UTF-8. The last share is small because a single bad sequence fails the whole
      // input.
      const std::size_t kind = below(100);
      if (kind < 30) {
        text += pick(OPS);
      } else if (kind < 50) {
        text += pick(SPACES);
      } else if (kind < 70) {
        const char* atom = pick(ATOMS);
        // strlen gives 0 for the atom that is a single NUL, so its one byte is appended by an
        // explicit count.
        text.append(atom, *atom == '\0' ? 1 : std::strlen(atom));
      } else if (kind < 99) {
        text += string_token();
      } else {
        text += pick(INVALID);
      }
    }
    // The loop may overshoot, so this only shortens. The cut can fall inside a string or a UTF-8
    // sequence, which adds unclosed and truncated endings.
    text.resize(length);
    return text;
  }

  std::string slice(std::size_t min_length) {
    const std::string& text = documents_[below(documents_.size())].text;
    // Gives min_length to 300 bytes, so min_length must not exceed 300. The document must be
    // longer than the slice, or the draw of the start would get zero.
    const std::size_t length = min_length + below(301 - min_length);
    const std::size_t start = below(text.size() - length);
    return text.substr(start, length);
  }

  std::string mutated_slice() {
    std::string text = slice(0);
    const std::size_t mutations = below(4);
    // Stops once the text is empty, because there is no offset left to draw. With zero mutations
    // the slice goes out unchanged.
    for (std::size_t i = 0; i < mutations && !text.empty(); ++i) {
      const std::size_t at = below(text.size());
      switch (below(6)) {
        case 0:
          text.resize(at);
          break;
        case 1:
          // Flips a single bit, which can turn an ASCII byte into a non-ASCII one or an operator
          // into another character.
          text[at] = static_cast<char>(text[at] ^ (1 << below(8)));
          break;
        case 2:
          text.insert(at, 1, '"');
          break;
        case 3:
          text.insert(at, 1 + below(4), '\\');
          break;
        case 4:
          text.erase(at, 1);
          break;
        default:
          text[at] = static_cast<char>(below(32));
          break;
      }
    }
    return text;
  }

  std::string with_invalid_utf8() {
    static constexpr const char* INVALID[] = {"\xc3\x28",
                                              "\x80",
                                              "\xbf",
                                              "\xc0\x80",
                                              "\xc1\xbf",
                                              "\xe0\x9f\xbf",
                                              "\xed\xa0\x80",
                                              "\xed\xbf\xbf",
                                              "\xf0\x8f\xbf\xbf",
                                              "\xf4\x90\x80\x80",
                                              "\xf5\x80\x80\x80",
                                              "\xf8\x88\x80\x80\x80",
                                              "\xff",
                                              "\xe2\x82",
                                              "\xf0\x9f\x98"};
    // The remainder steps through all 64 places in a block, and the random multiple picks one of
    // the first four blocks, so the offset is at most 63 + 192 = 255, within what slice() accepts.
    const std::size_t offset = invalid_count_ % 64 + 64 * below(4);
    // Moves to the next sequence after 64 calls, so 64 * 15 = 960 calls pair every sequence with
    // every place in a block. Call number 130 uses place 2 and the sequence at index 2.
    const char* bad = INVALID[invalid_count_ / 64 % std::size(INVALID)];
    ++invalid_count_;
    // The slice is at least offset bytes long, so the insertion point lies inside it or at its
    // end.
    std::string text = slice(offset);
    // Mid-document slices may start inside a string; inserting at offset leaves the rest intact,
    // and truncating the inserted sequence at the end hits the truncated case.
    text.insert(offset, bad);
    // Keeps just the first byte of the inserted sequence as the last byte of the text.
    if (below(8) == 0) text.resize(offset + 1);
    return text;
  }

  const std::vector<Document>& documents_;
  // A fixed seed makes each generator give the same inputs, so a failing input can be found again
  // by its number.
  std::mt19937_64 rng_{20240611};
  std::size_t count_ = 0;
  // Counted apart from count_, which grows by 6 between two such calls and would reach only half
  // of the 64 places.
  std::size_t invalid_count_ = 0;
};

// Every variant reads nothing past the input: each prefix of a document of a few blocks, up to its
// whole length, is indexed where it ends at the end of a readable page, before one that may not be
// read, and gives what the reference gives.
class StructuralGuardPage : public testing::TestWithParam<std::string> {};

TEST_P(StructuralGuardPage, ReadsNothingPastTheInput) {
  const IndexFn index = runnable_variant(GetParam());
  if (index == nullptr) GTEST_SKIP() << GetParam() << " is not supported here";
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  void* const mapping =
      mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapping, MAP_FAILED);
  // The second page loses all access, so a read at or past this address stops the test program
  // with a fault.
  auto* const guard = static_cast<std::uint8_t*>(mapping) + page;
  ASSERT_EQ(mprotect(guard, page, PROT_NONE), 0);
  std::string document;
  while (document.size() < 200) document += R"([1,"ab\"c",{"k":true},-2.5e3] )";
  // The document is seven copies of 30 bytes, 210 in all: more than three blocks, and well within
  // one page.
  for (std::size_t length = 0; length <= document.size(); ++length) {
    const std::string_view input(document.data(), length);
    // The input ends exactly at the guard, so its start, and with it the alignment, shifts with
    // each length. At length 0 the source is the guard itself and no byte may be read.
    std::uint8_t* const source = guard - length;
    std::memcpy(source, input.data(), length);
    PaddedCopy copy(input);
    Outcome outcome;
    // Called directly, as run() would move the input to a heap block away from the guard. No UTF-8
    // check is needed, because the document is plain ASCII.
    outcome.error = index(source, length, copy.data(), outcome.positions);
    if (outcome.error) outcome.positions.clear();
    const Outcome expected = run(reference_index, input);
    ASSERT_EQ(outcome, expected) << "length " << length;
  }
  munmap(mapping, 2 * page);
}

INSTANTIATE_TEST_SUITE_P(Variants, StructuralGuardPage, testing::ValuesIn(variant_names()),
                         [](const auto& info) { return info.param; });

// The minimum shares at the end of the test below are fractions of this number, so they hold for
// other counts too.
const std::size_t RANDOM_INPUTS = quarvel_test::random_count(std::size_t{100000});

class StructuralRandom : public testing::TestWithParam<std::string> {};

TEST_P(StructuralRandom, MatchReference) {
  const IndexFn index = runnable_variant(GetParam());
  if (index == nullptr) GTEST_SKIP() << GetParam() << " is not supported here";
  ASSERT_EQ(bench_documents().size(), 3u) << "bench documents not found under " << shared_dir();
  // A new generator for each variant starts from the same seed, so all variants see the same
  // inputs.
  InputGenerator generator(bench_documents());
  std::size_t successes = 0;
  std::size_t malformed = 0;
  std::size_t bad_utf8 = 0;
  for (std::size_t i = 0; i < RANDOM_INPUTS; ++i) {
    const std::string input = generator.next();
    const Outcome expected = run(reference_index, input);
    // Stops at the first mismatch and shows the input's number and its bytes in printable form.
    ASSERT_EQ(run(index, input), expected) << "input " << i << ": \"" << printable(input) << '"';
    if (!expected.error) {
      ++successes;
    } else if (*expected.error == MALFORMED) {
      ++malformed;
    } else {
      ++bad_utf8;
    }
  }
  // Every outcome must be well represented for the comparison to mean something.
  EXPECT_GT(successes, RANDOM_INPUTS / 5);
  // For 100000 inputs the bounds are 20000 successes and 10000 of each failure. A change to the
  // generator's weights has to keep all three shares above them.
  EXPECT_GT(malformed, RANDOM_INPUTS / 10);
  EXPECT_GT(bad_utf8, RANDOM_INPUTS / 10);
}

INSTANTIATE_TEST_SUITE_P(Variants, StructuralRandom, testing::ValuesIn(variant_names()),
                         [](const auto& info) { return info.param; });

}  // namespace
