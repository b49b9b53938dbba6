// Unit tests of the string scanner, each variant the processor runs: escapes, surrogate pairs,
// failure offsets, and a seeded comparison with a plain reference unescaper.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "parse_error.hpp"
#include "random_count.hpp"
#include "string_scan.hpp"

namespace {

using quarvel::ParseError;
using quarvel::ParseErrorKind;
using quarvel::string_scan_detail::ScanEscaped;
using quarvel::string_scan_detail::Variant;

// The variants this processor runs.
std::vector<Variant> supported_variants() {
  std::size_t count = 0;
  const Variant* variants = quarvel::string_scan_detail::variants(count);
  std::vector<Variant> supported;
  for (std::size_t i = 0; i < count; ++i) {
    if (variants[i].supported()) supported.push_back(variants[i]);
  }
  return supported;
}

// The padded text of one parse, laid out as loads lays it out: the text followed by 64 spaces, in
// a block of exactly that size, so that the sanitizer reports any access past it.
struct Document {
  std::size_t size;
  std::unique_ptr<std::uint8_t[]> padded;

  explicit Document(const std::string& text)
      : size(text.size() + 64), padded(new std::uint8_t[size]) {
    std::memcpy(padded.get(), text.data(), text.size());
    std::memset(padded.get() + text.size(), ' ', 64);
  }

  std::string bytes(std::size_t from, std::size_t to) const {
    return {reinterpret_cast<const char*>(padded.get()) + from, to - from};
  }
};

struct Scan {
  std::optional<std::string> content;  // set on success
  bool ascii = false;                  // the scanner's ASCII flag, on success
  ParseError error{};
};

bool all_ascii(const std::string& text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// The offset of the quote that closes the string whose opening quote is at quote, or npos when it
// is not closed.
std::size_t closing_quote(const std::string& text, std::size_t quote) {
  for (std::size_t i = quote + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i;
    }
  }
  return std::string::npos;
}

// Scans the string at quote with a variant's scan_escaped. Its text is read or unescaped where it
// stands, after the opening quote, and every byte before that and from the closing quote on, the
// padding included, is left as it was.
Scan scan_at(const std::string& text, std::uint32_t quote, ScanEscaped scan_escaped) {
  Document document(text);
  const Document original(text);
  quarvel::ScannedString scanned{};
  ParseError error{};
  const bool ok =
      quarvel::scan_string_with(scan_escaped, document.padded.get(), quote, scanned, error);
  const std::size_t close = closing_quote(text, quote);
  EXPECT_EQ(document.bytes(0, quote + 1), original.bytes(0, quote + 1));
  if (close != std::string::npos) {
    EXPECT_EQ(document.bytes(close, document.size), original.bytes(close, original.size));
  }
  if (!ok) return {std::nullopt, false, error};
  EXPECT_EQ(reinterpret_cast<const std::uint8_t*>(scanned.text), document.padded.get() + quote + 1);
  EXPECT_LE(quote + 1 + scanned.length, close);
  return {std::string(scanned.text, scanned.length), scanned.ascii, {}};
}

struct DecodeCase {
  std::string text;
  std::string content;
};

class StringScanDecodes : public testing::TestWithParam<DecodeCase> {};

TEST_P(StringScanDecodes, Content) {
  const DecodeCase& c = GetParam();
  for (const Variant& variant : supported_variants()) {
    SCOPED_TRACE(variant.name);
    Scan scan = scan_at(c.text, 0, variant.scan_escaped);
    ASSERT_TRUE(scan.content.has_value()) << c.text;
    EXPECT_EQ(*scan.content, c.content) << c.text;
    EXPECT_EQ(scan.ascii, all_ascii(c.content)) << c.text;
  }
}

// n copies of text.
std::string repeated(const std::string& text, int n) {
  std::string out;
  for (int k = 0; k < n; ++k) out += text;
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Table, StringScanDecodes,
    testing::Values(
        DecodeCase{R"("")", ""}, DecodeCase{R"("abc")", "abc"}, DecodeCase{R"("a\"b")", "a\"b"},
        DecodeCase{R"("\\")", "\\"}, DecodeCase{R"("\/")", "/"},
        DecodeCase{R"("\b\f\n\r\t")", "\b\f\n\r\t"},
        DecodeCase{R"("a\u00e9b")",
                   "a\xC3\xA9"
                   "b"},
        DecodeCase{R"("\u0041\u07FF\u0800\uFFFF")", "A\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF"},
        DecodeCase{R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
        DecodeCase{R"("\uDBFF\uDFFF")", "\xF4\x8F\xBF\xBF"},
        DecodeCase{R"("\u0000")", std::string(1, '\0')}, DecodeCase{R"("\\\\\"")", "\\\\\""},
        DecodeCase{"\"caf\xC3\xA9 \\n \xF0\x9F\x98\x80\"", "caf\xC3\xA9 \n \xF0\x9F\x98\x80"},
        DecodeCase{"\"" + std::string(40, 'x') + "\\n" + std::string(40, 'y') + "\"",
                   std::string(40, 'x') + "\n" + std::string(40, 'y')},
        // The ASCII flag covers the content only: bytes after the closing quote, in the same
        // block or the next, do not count; a byte from 0x80 up counts at any lane and in any
        // block, and so does a character that an escape writes.
        DecodeCase{"\"ab\"\xC3\xA9", "ab"},
        DecodeCase{"\"" + std::string(14, 'a') + "\"\xC3\xA9", std::string(14, 'a')},
        DecodeCase{"\"" + std::string(14, 'a') + "\xC3\xA9\"", std::string(14, 'a') + "\xC3\xA9"},
        DecodeCase{"\"" + std::string(33, 'a') + "\xC3\xA9\"", std::string(33, 'a') + "\xC3\xA9"},
        DecodeCase{"\"" + std::string(20, 'a') + "\\n\xC3\xA9\"",
                   std::string(20, 'a') + "\n\xC3\xA9"},
        DecodeCase{"\"\xC3\xA9\\n" + std::string(20, 'a') + "\"",
                   "\xC3\xA9\n" + std::string(20, 'a')},
        DecodeCase{R"("\u007f\t")", "\x7F\t"}, DecodeCase{R"("a\u0080")", "a\xC2\x80"},
        // Long texts whose unescaped form falls far behind the escaped one: a single byte from
        // 0x80 up, long after the escapes, still clears the flag, and runs longer than a block
        // end at the next escape or quote.
        DecodeCase{
            "\"" + repeated("\\n", 70) + std::string(10, 'a') + "\xC3\xA9" + std::string(100, 'b') +
                "\"",
            std::string(70, '\n') + std::string(10, 'a') + "\xC3\xA9" + std::string(100, 'b')},
        DecodeCase{
            "\"" + repeated("\\n", 70) + std::string(10, 'a') + "\xC3\xA9" + std::string(20, 'b') +
                "\"",
            std::string(70, '\n') + std::string(10, 'a') + "\xC3\xA9" + std::string(20, 'b')},
        DecodeCase{"\"" + repeated("\\u00e9", 20) + std::string(150, 'c') + "\\\"" +
                       std::string(30, 'd') + "\"",
                   repeated("\xC3\xA9", 20) + std::string(150, 'c') + "\"" + std::string(30, 'd')},
        DecodeCase{"\"" + repeated("\\t", 64) + std::string(63, 'e') + "\"",
                   std::string(64, '\t') + std::string(63, 'e')}));

struct FailureCase {
  std::string text;
  std::uint32_t quote;
  ParseErrorKind kind;
  std::uint32_t offset;
};

class StringScanFails : public testing::TestWithParam<FailureCase> {};

TEST_P(StringScanFails, KindAndOffset) {
  const FailureCase& c = GetParam();
  for (const Variant& variant : supported_variants()) {
    SCOPED_TRACE(variant.name);
    Scan scan = scan_at(c.text, c.quote, variant.scan_escaped);
    ASSERT_FALSE(scan.content.has_value()) << c.text;
    EXPECT_EQ(scan.error.kind, c.kind) << c.text;
    EXPECT_EQ(scan.error.offset, c.offset) << c.text;
  }
}

constexpr auto BAD_ESCAPE = ParseErrorKind::BadEscape;
constexpr auto BAD_UNICODE = ParseErrorKind::BadUnicodeEscape;

INSTANTIATE_TEST_SUITE_P(Table, StringScanFails,
                         testing::Values(FailureCase{R"("\x")", 0, BAD_ESCAPE, 1},
                                         FailureCase{R"("\a")", 0, BAD_ESCAPE, 1},
                                         FailureCase{R"(["ok", "a\q"])", 7, BAD_ESCAPE, 9},
                                         FailureCase{R"("ab\n\U0041")", 0, BAD_ESCAPE, 5},
                                         FailureCase{R"("\ud800")", 0, BAD_UNICODE, 1},
                                         FailureCase{R"("\udc00")", 0, BAD_UNICODE, 1},
                                         FailureCase{R"("\ud800\u0041")", 0, BAD_UNICODE, 1},
                                         FailureCase{R"("\ud800x")", 0, BAD_UNICODE, 1},
                                         FailureCase{R"("\ud800\ue000")", 0, BAD_UNICODE, 1},
                                         FailureCase{R"("\ud800\udbff")", 0, BAD_UNICODE, 1},
                                         FailureCase{R"("\ud800\u12G4")", 0, BAD_UNICODE, 1},
                                         FailureCase{R"("\u12G4")", 0, BAD_UNICODE, 1},
                                         FailureCase{R"("\u12")", 0, BAD_UNICODE, 1},
                                         FailureCase{R"("xy\ud83d\ude00\udc00")", 0, BAD_UNICODE,
                                                     15}));

// Every byte at each of the four places of a \u escape: a hex digit of either case gives its
// value there, any other byte fails at the backslash.
TEST(StringScan, EveryByteInEachHexPlace) {
  const std::string hex = "0123456789abcdefABCDEF";
  for (const Variant& variant : supported_variants()) {
    SCOPED_TRACE(variant.name);
    for (int place = 0; place < 4; ++place) {
      for (int b = 0; b < 256; ++b) {
        if (b == '"' || b == '\\') continue;  // would end the string or start an escape
        std::string digits = "0041";
        digits[static_cast<std::size_t>(place)] = static_cast<char>(b);
        const std::string text = "\"x\\u" + digits + "\"";
        const Scan scan = scan_at(text, 0, variant.scan_escaped);
        if (hex.find(static_cast<char>(b)) == std::string::npos) {
          ASSERT_FALSE(scan.content.has_value()) << digits;
          EXPECT_EQ(scan.error.kind, BAD_UNICODE) << digits;
          EXPECT_EQ(scan.error.offset, 2u) << digits;
          continue;
        }
        const auto code_point = static_cast<std::uint32_t>(std::stoul(digits, nullptr, 16));
        if (code_point >= 0xD800 && code_point <= 0xDFFF) continue;  // a lone surrogate
        ASSERT_TRUE(scan.content.has_value()) << digits;
        std::string expected = "x";
        if (code_point < 0x80) {
          expected += static_cast<char>(code_point);
        } else if (code_point < 0x800) {
          expected += static_cast<char>(0xC0 | (code_point >> 6));
          expected += static_cast<char>(0x80 | (code_point & 0x3F));
        } else {
          expected += static_cast<char>(0xE0 | (code_point >> 12));
          expected += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
          expected += static_cast<char>(0x80 | (code_point & 0x3F));
        }
        EXPECT_EQ(*scan.content, expected) << digits;
      }
    }
  }
}

// Reference: unescapes byte by byte; for a faulty escape, gives the offset of its backslash.
struct Unescaped {
  std::string text;
  std::optional<std::size_t> fault;
};

Unescaped reference_unescape(const std::string& body) {
  std::string out;
  auto hex4 = [&](std::size_t at) -> long {
    if (at + 4 > body.size()) return -1;
    std::string digits = body.substr(at, 4);
    if (digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return -1;
    return std::stol(digits, nullptr, 16);
  };
  auto append = [&](unsigned long c) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  };
  for (std::size_t i = 0; i < body.size();) {
    if (body[i] != '\\') {
      out += body[i++];
      continue;
    }
    char letter = body[i + 1];
    const std::string simple = "\"\\/bfnrt";
    const std::string meaning = "\"\\/\b\f\n\r\t";
    if (auto k = simple.find(letter); k != std::string::npos) {
      out += meaning[k];
      i += 2;
      continue;
    }
    if (letter != 'u') return {out, i};
    long unit = hex4(i + 2);
    if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return {out, i};
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (body.compare(i + 6, 2, "\\u") != 0) return {out, i};
      long low = hex4(i + 8);
      if (low < 0xDC00 || low > 0xDFFF) return {out, i};
      append(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
      i += 12;
    } else {
      append(static_cast<unsigned long>(unit));
      i += 6;
    }
  }
  return {out, std::nullopt};
}

// Escapes, faulty ones among them, and multi-byte characters, the pieces of random bodies.
const std::vector<std::string> PIECES = {"\\\"",
                                         "\\\\",
                                         "\\/",
                                         "\\b",
                                         "\\f",
                                         "\\n",
                                         "\\r",
                                         "\\t",
                                         "\\u0000",
                                         "\\u00e9",
                                         "\\u20AC",
                                         "\\uffff",
                                         "\\ud83d\\ude00",
                                         "\\uDBFF\\uDFFF",
                                         "\\ud800",
                                         "\\udfff",
                                         "\\uzzzz",
                                         "\\q",
                                         "\xC3\xA9",
                                         "\xE2\x82\xAC",
                                         "\xF0\x9F\x98\x80",
                                         "'"};

// A random string body of up to max_parts plain runs (each shorter than max_run) and pieces; it
// keeps its backslashes paired, so that the string closes where it should. With rare_faults, a
// faulty piece is mostly replaced, so that most long bodies are valid.
std::string random_body(std::mt19937_64& random, int max_parts, int max_run, bool rare_faults) {
  std::string body;
  int parts = static_cast<int>(random() % static_cast<unsigned>(max_parts + 1));
  for (int k = 0; k < parts; ++k) {
    body.append(random() % static_cast<unsigned>(max_run), static_cast<char>('a' + random() % 26));
    if (random() % 4 == 0) continue;
    const std::string& piece = PIECES[random() % PIECES.size()];
    const bool faulty = reference_unescape(piece).fault.has_value();
    body += faulty && rare_faults && random() % 16 != 0 ? "\\n" : piece;
  }
  return body;
}

// A body scanned alone, against the reference: its text and flag, or its fault's kind and offset.
// Counts the bodies rejected in failures.
void check_body(const std::string& body, ScanEscaped scan_escaped, int& failures) {
  std::string text = "  \"" + body + "\" ";
  Scan scan = scan_at(text, 2, scan_escaped);
  Unescaped expected = reference_unescape(body);
  ASSERT_EQ(scan.content.has_value(), !expected.fault.has_value()) << text;
  if (scan.content) {
    ASSERT_EQ(*scan.content, expected.text) << text;
    ASSERT_EQ(scan.ascii, all_ascii(expected.text)) << text;
  } else {
    ++failures;
    ASSERT_EQ(scan.error.offset, 3 + *expected.fault) << text;
    ASSERT_EQ(scan.error.kind, body[*expected.fault + 1] == 'u' ? BAD_UNICODE : BAD_ESCAPE) << text;
  }
}

// Random string bodies scanned alone by each variant, the same bodies for each. Returns the
// bodies rejected.
int check_random_strings(std::uint64_t seed, int rounds, int max_parts, int max_run,
                         bool rare_faults) {
  int failures = 0;
  for (const Variant& variant : supported_variants()) {
    SCOPED_TRACE(variant.name);
    std::mt19937_64 random(seed);
    failures = 0;
    for (int round = 0; round < rounds && !testing::Test::HasFatalFailure(); ++round) {
      check_body(random_body(random, max_parts, max_run, rare_faults), variant.scan_escaped,
                 failures);
    }
  }
  return failures;
}

TEST(StringScan, MatchesReferenceOnRandomStrings) {
  EXPECT_GT(check_random_strings(20261216, quarvel_test::random_count(100000), 5, 40, false), 1000);
}

// Long bodies with many escapes: runs of plain text longer than the scanner's copies, and runs of
// escapes with nothing between them.
TEST(StringScan, MatchesReferenceOnLongStrings) {
  EXPECT_GT(check_random_strings(20261217, quarvel_test::random_count(20000), 60, 150, true), 100);
}

// Runs of backslashes, each escaping the next, then an escape of each kind, at every place
// relative to the blocks of 64 bytes that a variant may read: the byte after a run of odd length
// is escaped, and an escape may begin in one block and end in the next.
TEST(StringScan, BackslashRunsAtEveryPlace) {
  const std::vector<std::string> last = {"\\\"", "\\n",     "\\u00e9", "\\ud83d\\ude00",
                                         "\\q",  "\\u12x4", "\xC3\xA9"};
  for (const Variant& variant : supported_variants()) {
    SCOPED_TRACE(variant.name);
    int failures = 0;
    for (int lead = 0; lead < 140; ++lead) {
      for (int pairs = 0; pairs < 6; ++pairs) {
        for (const std::string& escape : last) {
          const std::string body = std::string(static_cast<std::size_t>(lead), 'a') +
                                   repeated("\\\\", pairs) + escape + "z";
          check_body(body, variant.scan_escaped, failures);
          ASSERT_FALSE(testing::Test::HasFatalFailure()) << body;
        }
      }
    }
    EXPECT_EQ(failures, 140 * 6 * 2);
  }
}

// Text whose escapes lie far apart (paragraphs, source code): an escape, then plain text of every
// length up to several blocks, ASCII or with a non-ASCII character at its start, middle or end,
// then the string's end or another escape, so that the variants' copies of plain blocks end at
// each offset of a block and see the character in each of them.
TEST(StringScan, EscapesFarApart) {
  const std::vector<std::string> after = {"", "\\n", "\\u00e9", "\\\\"};
  for (const Variant& variant : supported_variants()) {
    SCOPED_TRACE(variant.name);
    int failures = 0;
    for (int plain = 2; plain < 260; ++plain) {
      const auto length = static_cast<std::size_t>(plain);
      for (const std::size_t place : {length, std::size_t{0}, length / 2 - 1, length - 2}) {
        std::string text(length, 'p');
        if (place < length) text.replace(place, 2, "\xC3\xA9");
        for (const std::string& tail : after) {
          const std::string body = "\\\"" + text + tail + "z" + text;
          check_body(body, variant.scan_escaped, failures);
          ASSERT_FALSE(testing::Test::HasFatalFailure()) << body;
        }
      }
    }
    EXPECT_EQ(failures, 0);
  }
}

// Text written with every non-ASCII character escaped: long runs of \u escapes of random
// characters, surrogate pairs among them, with hex letters of either case and now and then a
// plain byte or a short escape between them.
TEST(StringScan, RunsOfUnicodeEscapes) {
  std::mt19937_64 random(20261218);
  for (int round = 0, rounds = quarvel_test::random_count(5000); round < rounds; ++round) {
    std::string body;
    const int escapes = static_cast<int>(random() % 200);
    for (int k = 0; k < escapes; ++k) {
      std::uint32_t code_point;
      do {
        code_point = random() % 8 == 0 ? 0x10000 + random() % 0x100000 : random() % 0x10000;
      } while (code_point >= 0xD800 && code_point <= 0xDFFF);
      char units[16];
      if (code_point < 0x10000) {
        std::snprintf(units, sizeof units, random() % 2 ? "\\u%04x" : "\\u%04X", code_point);
      } else {
        const std::uint32_t offset = code_point - 0x10000;
        std::snprintf(units, sizeof units, random() % 2 ? "\\u%04x\\u%04x" : "\\u%04X\\u%04X",
                      0xD800 + (offset >> 10), 0xDC00 + (offset & 0x3FF));
      }
      body += units;
      if (random() % 16 == 0) body += random() % 2 ? "a" : "\\n";
    }
    const std::string text = "\"" + body + "\"";
    const Unescaped expected = reference_unescape(body);
    ASSERT_FALSE(expected.fault.has_value()) << text;
    for (const Variant& variant : supported_variants()) {
      SCOPED_TRACE(variant.name);
      const Scan scan = scan_at(text, 0, variant.scan_escaped);
      ASSERT_TRUE(scan.content.has_value()) << text;
      ASSERT_EQ(*scan.content, expected.text) << text;
      ASSERT_EQ(scan.ascii, all_ascii(expected.text)) << text;
    }
  }
}

// The strings of one document scanned in order, as the validation pass scans them: each text is
// unescaped in its own string, and stays as it is while the strings after it are scanned; the
// bytes between the strings are left as they were.
TEST(StringScan, StringsOfOneDocumentKeepTheirTexts) {
  std::mt19937_64 random(20261219);
  for (int round = 0, rounds = quarvel_test::random_count(2000); round < rounds; ++round) {
    std::string text = "[";
    std::vector<std::uint32_t> quotes;
    std::vector<std::string> bodies;
    const int strings = 1 + static_cast<int>(random() % 12);
    for (int k = 0; k < strings; ++k) {
      std::string body;
      do {
        body = random_body(random, 8, 90, false);
      } while (reference_unescape(body).fault.has_value());
      if (k > 0) text += ',';
      quotes.push_back(static_cast<std::uint32_t>(text.size()));
      text += '"' + body + '"';
      bodies.push_back(std::move(body));
    }
    text += ']';
    const Document original(text);
    for (const Variant& variant : supported_variants()) {
      SCOPED_TRACE(variant.name);
      Document document(text);
      std::vector<quarvel::ScannedString> scanned(bodies.size());
      for (std::size_t k = 0; k < bodies.size(); ++k) {
        ParseError error{};
        ASSERT_TRUE(quarvel::scan_string_with(variant.scan_escaped, document.padded.get(),
                                              quotes[k], scanned[k], error))
            << text;
      }
      for (std::size_t k = 0; k < bodies.size(); ++k) {
        const Unescaped expected = reference_unescape(bodies[k]);
        ASSERT_EQ(std::string(scanned[k].text, scanned[k].length), expected.text) << text;
        ASSERT_EQ(scanned[k].ascii, all_ascii(expected.text)) << text;
        const std::size_t close = quotes[k] + 1 + bodies[k].size();
        const std::size_t next = k + 1 < bodies.size() ? quotes[k + 1] + 1 : document.size;
        ASSERT_EQ(document.bytes(close, next), original.bytes(close, next)) << text;
      }
    }
  }
}

}  // namespace
