// The number scanner: syntax and error offsets, classification, and correct rounding checked
// against exact halfway points and the standard library.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "number_scan.hpp"
#include "parse_error.hpp"
#include "random_count.hpp"
#include "tape.hpp"

namespace {

using quarvel::NodeKind;
using quarvel::ParseError;
using quarvel::ParseErrorKind;
using quarvel::TapeNode;
using namespace std::string_literals;

constexpr double DOUBLE_MAX = std::numeric_limits<double>::max();

std::string zeros(std::size_t count) { return std::string(count, '0'); }

// The text with bytes outside printable ASCII shown as \xNN, and long texts shortened.
std::string printable(std::string_view text) {
  std::string out;
  if (text.size() > 120) {
    return printable(text.substr(0, 60)) + "...(" + std::to_string(text.size()) + " bytes)..." +
           printable(text.substr(text.size() - 40));
  }
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
      out += escaped;
    }
  }
  return out;
}

struct Outcome {
  bool ok = false;
  TapeNode node{};
  ParseError error{};
};

bool same_outcome(const Outcome& a, const Outcome& b) {
  if (a.ok != b.ok) return false;
  if (!a.ok) return a.error.kind == b.error.kind && a.error.offset == b.error.offset;
  return a.node.kind == b.node.kind && a.node.u64 == b.node.u64;
}

// Scans the number that follows prefix the way the validation pass does: in a copy followed by
// exactly 64 spaces, so that a sanitizer sees any read past the padding. Where this processor
// converts plain decimals a batch at a time, the number is also queued in a batch of its own,
// which must give the same outcome.
Outcome scan(std::string_view number, std::string_view prefix = {}) {
  const std::size_t p = prefix.size();
  std::vector<std::uint8_t> padded(p + number.size() + 64, ' ');
  std::copy(number.begin(), number.end(), std::copy(prefix.begin(), prefix.end(), padded.begin()));
  const bool negative = !number.empty() && number[0] == '-';
  Outcome out;
  out.ok = quarvel::scan_number(padded.data(), static_cast<std::uint32_t>(p), negative, out.node,
                                out.error);
  if (const auto converter = quarvel::decimal_batch_converter()) {
    quarvel::DecimalBatch batch{};
    batch.convert = converter;
    Outcome queued;
    queued.ok = quarvel::scan_number(padded.data(), static_cast<std::uint32_t>(p), negative,
                                     queued.node, queued.error, &batch);
    batch.flush();
    if (!same_outcome(out, queued)) ADD_FAILURE() << "queued differently: " << printable(number);
  }
  return out;
}

// What a scan should give: a node of one kind and value, or BadNumber at an offset.
struct Expected {
  bool ok;
  NodeKind kind;
  std::uint64_t u64;
  std::int64_t i64;
  double f64;
  std::uint32_t offset;
};

constexpr Expected U(std::uint64_t v) { return {true, NodeKind::UInt64, v, 0, 0, 0}; }
constexpr Expected I(std::int64_t v) { return {true, NodeKind::Int64, 0, v, 0, 0}; }
constexpr Expected F(double v) { return {true, NodeKind::Float64, 0, 0, v, 0}; }
constexpr Expected Bad(std::uint32_t offset) { return {false, NodeKind::Null, 0, 0, 0, offset}; }

std::ostream& operator<<(std::ostream& os, const Expected& e) {
  if (!e.ok) return os << "BadNumber at " << e.offset;
  switch (e.kind) {
    case NodeKind::UInt64:
      return os << "UInt64 " << e.u64;
    case NodeKind::Int64:
      return os << "Int64 " << e.i64;
    default:
      return os << "Float64 " << std::hexfloat << e.f64 << std::defaultfloat << " (" << e.f64
                << ")";
  }
}

// Compares a scan with the expectation; floats bit for bit, so the sign of zero counts. offset is
// where the number starts in the scanned buffer, and is added to the expected error offset.
testing::AssertionResult matches(const Outcome& got, const Expected& want,
                                 std::uint32_t offset = 0) {
  if (!want.ok) {
    if (got.ok) return testing::AssertionFailure() << "accepted, expected " << want;
    if (got.error.kind != ParseErrorKind::BadNumber) {
      return testing::AssertionFailure() << "error kind " << static_cast<int>(got.error.kind);
    }
    if (got.error.offset != want.offset + offset) {
      return testing::AssertionFailure()
             << "BadNumber at " << got.error.offset << ", expected " << want.offset + offset;
    }
    return testing::AssertionSuccess();
  }
  if (!got.ok) {
    return testing::AssertionFailure()
           << "BadNumber at " << got.error.offset << ", expected " << want;
  }
  Expected seen{true, got.node.kind, 0, 0, 0, 0};
  bool same = got.node.kind == want.kind;
  if (got.node.kind == NodeKind::UInt64) {
    seen.u64 = got.node.u64;
    same = same && seen.u64 == want.u64;
  } else if (got.node.kind == NodeKind::Int64) {
    seen.i64 = got.node.i64;
    same = same && seen.i64 == want.i64;
  } else {
    seen.f64 = got.node.f64;
    same = same && std::bit_cast<std::uint64_t>(seen.f64) == std::bit_cast<std::uint64_t>(want.f64);
  }
  if (!same) return testing::AssertionFailure() << "got " << seen << ", expected " << want;
  return testing::AssertionSuccess();
}

// Every table case runs at the start of the buffer and behind other content, where error offsets
// must count from the start of the buffer.
constexpr std::string_view PREFIX = "[0, {\"k\":";

struct ScanCase {
  std::string text;
  Expected expected;
};

void PrintTo(const ScanCase& c, std::ostream* os) {
  *os << '"' << printable(c.text) << "\" -> " << c.expected;
}

class NumberScanValue : public testing::TestWithParam<ScanCase> {};

TEST_P(NumberScanValue, ScansValue) {
  EXPECT_TRUE(matches(scan(GetParam().text), GetParam().expected));
  EXPECT_TRUE(matches(scan(GetParam().text, PREFIX), GetParam().expected));
}

INSTANTIATE_TEST_SUITE_P(
    NumberScan, NumberScanValue,
    testing::Values(
        // Integers within 64 bits, with '-0' the signed zero.
        ScanCase{"0", U(0)}, ScanCase{"7", U(7)}, ScanCase{"-0", I(0)}, ScanCase{"-1", I(-1)},
        // Seven digits fill the first word with the terminator; from eight on, the digits run on.
        ScanCase{"1234567", U(1234567)}, ScanCase{"-9999999", I(-9999999)},
        ScanCase{"12345678", U(12345678)}, ScanCase{"-10000000", I(-10000000)},
        ScanCase{"1234567890", U(1234567890)}, ScanCase{"9007199254740993", U(9007199254740993)},
        ScanCase{"9223372036854775807", U(9223372036854775807)},
        ScanCase{"9223372036854775808", U(9223372036854775808ULL)},
        ScanCase{"9999999999999999999", U(9999999999999999999ULL)},
        ScanCase{"10000000000000000000", U(10000000000000000000ULL)},
        ScanCase{"18446744073709551615", U(18446744073709551615ULL)},
        ScanCase{"-9223372036854775807", I(-9223372036854775807)},
        ScanCase{"-9223372036854775808", I(std::numeric_limits<std::int64_t>::min())},
        // Integers beyond 64 bits become floats.
        ScanCase{"18446744073709551616", F(0x1p64)}, ScanCase{"18446744073709551617", F(0x1p64)},
        ScanCase{"99999999999999999999", F(1e20)}, ScanCase{"100000000000000000000", F(1e20)},
        ScanCase{"19999999999999999999", F(2e19)}, ScanCase{"20000000000000000000", F(2e19)},
        ScanCase{"30000000000000000000", F(3e19)}, ScanCase{"36893488147419103232", F(0x1p65)},
        ScanCase{"123456789012345678901234567890", F(123456789012345678901234567890.0)},
        ScanCase{"-9223372036854775809", F(-0x1p63)}, ScanCase{"-9999999999999999999", F(-1e19)},
        ScanCase{"-18446744073709551615", F(-0x1p64)}, ScanCase{"1" + zeros(308), F(1e308)},
        ScanCase{"-1" + zeros(308), F(-1e308)},
        // A fraction or an exponent makes a float.
        ScanCase{"0.0", F(0.0)}, ScanCase{"-0.0", F(-0.0)}, ScanCase{"0e0", F(0.0)},
        ScanCase{"-0e5", F(-0.0)}, ScanCase{"0E-5", F(0.0)}, ScanCase{"-0.000e-7", F(-0.0)},
        ScanCase{"1.0", F(1.0)}, ScanCase{"-1.5", F(-1.5)}, ScanCase{"0.1", F(0.1)},
        ScanCase{"1e2", F(100.0)}, ScanCase{"1E2", F(100.0)}, ScanCase{"1e+2", F(100.0)},
        ScanCase{"1E+2", F(100.0)}, ScanCase{"1e-2", F(0.01)}, ScanCase{"2.5E-3", F(0.0025)},
        ScanCase{"10e-1", F(1.0)}, ScanCase{"1.5e1", F(15.0)}, ScanCase{"123.456e-3", F(0.123456)},
        ScanCase{"-0.30000000000000004", F(-0.30000000000000004)},
        // Short decimals read from one word, and the lengths on both sides of its end.
        ScanCase{"12.5", F(12.5)}, ScanCase{"-3.75", F(-3.75)}, ScanCase{"0.25", F(0.25)},
        ScanCase{"-0.05", F(-0.05)}, ScanCase{"1234.56", F(1234.56)},
        ScanCase{"-9.99999", F(-9.99999)}, ScanCase{"12345.67", F(12345.67)},
        ScanCase{"99.99999", F(99.99999)}, ScanCase{"123456.7", F(123456.7)},
        ScanCase{"1234567.8", F(1234567.8)}, ScanCase{"0.123456", F(0.123456)},
        ScanCase{"0.1234567", F(0.1234567)}, ScanCase{"1e0000000000000000000002", F(100.0)},
        // Decimals with a short exponent, the shortest texts of large and small doubles, and the
        // exponents on both sides of three digits.
        ScanCase{"6.02214076e+23", F(6.02214076e23)}, ScanCase{"-1.5e-08", F(-1.5e-8)},
        ScanCase{"1.2345678901234567e-300", F(1.2345678901234567e-300)},
        ScanCase{"9.999999999999999e22", F(9.999999999999999e22)}, ScanCase{"2.5E7", F(2.5e7)},
        ScanCase{"-1.5e-999", F(-0.0)}, ScanCase{"1.5e0005", F(150000.0)},
        ScanCase{"1.5e-0005", F(1.5e-5)}, ScanCase{"4.9e-324", F(0x1p-1074)},
        ScanCase{"1.0e-310", F(1.0e-310)},
        // The exactly representable powers of ten end at 10^22.
        ScanCase{"1e22", F(1e22)}, ScanCase{"1e23", F(1e23)}, ScanCase{"1e-22", F(1e-22)},
        ScanCase{"1e-23", F(1e-23)}, ScanCase{"9007199254740992e22", F(9007199254740992e22)},
        ScanCase{"0." + zeros(31) + "1", F(1e-32)}, ScanCase{"0." + zeros(19) + "1e10", F(1e-10)},
        ScanCase{"0." + zeros(18) + "123456789", F(1.23456789e-19)},
        // Halfway between 2^53 and its neighbours: ties go to the even significand.
        ScanCase{"9007199254740993.0", F(0x1p53)}, ScanCase{"9007199254740993e0", F(0x1p53)},
        ScanCase{"90071992547409930e-1", F(0x1p53)},
        ScanCase{"9007199254740995.0", F(0x1.0000000000002p53)},
        ScanCase{"9007199254740993." + zeros(300) + "1", F(0x1.0000000000001p53)},
        ScanCase{"9007199254740992." + std::string(300, '9'), F(0x1p53)},
        ScanCase{"9007199254740993" + zeros(300) + "e-300", F(0x1p53)},
        ScanCase{"9007199254740993" + zeros(300) + "1e-301", F(0x1.0000000000001p53)},
        // The classic hard cases at both ends of the range.
        ScanCase{"2.2250738585072011e-308", F(0x0.fffffffffffffp-1022)},
        ScanCase{"2.2250738585072012e-308", F(0x1p-1022)},
        ScanCase{"2.2250738585072014e-308", F(0x1p-1022)},
        ScanCase{"4.9406564584124654e-324", F(0x1p-1074)},
        ScanCase{"2.4703282292062328e-324", F(0x1p-1074)},
        ScanCase{"2.4703282292062327e-324", F(0.0)}, ScanCase{"-2.4703282292062327e-324", F(-0.0)},
        ScanCase{"3e-324", F(0x1p-1074)}, ScanCase{"2e-324", F(0.0)},
        ScanCase{"1e-323", F(0x1p-1073)}, ScanCase{"1.7976931348623157e308", F(DOUBLE_MAX)},
        ScanCase{"1.7976931348623158e308", F(DOUBLE_MAX)},
        ScanCase{"-1.7976931348623158e308", F(-DOUBLE_MAX)}, ScanCase{"1e308", F(1e308)},
        ScanCase{"0.1e309", F(1e308)},
        // Underflow gives a zero of the text's sign, whatever the exponent.
        ScanCase{"1e-400", F(0.0)}, ScanCase{"-1e-400", F(-0.0)}, ScanCase{"1e-4294967296", F(0.0)},
        ScanCase{"-1e-42949672960", F(-0.0)}, ScanCase{"0e4294967296", F(0.0)},
        ScanCase{"0e42949672960", F(0.0)}, ScanCase{"-0.0000e4294967296", F(-0.0)},
        // Hundreds of digits that compensate a large exponent.
        ScanCase{"0." + zeros(399) + "1e400", F(1.0)},
        ScanCase{"-0." + zeros(399) + "15e400", F(-1.5)},
        ScanCase{"1" + zeros(400) + "e-400", F(1.0)},
        ScanCase{"1" + zeros(400) + ".0e-700", F(1e-300)},
        ScanCase{"0." + zeros(500) + "17976931348623157e809", F(DOUBLE_MAX)},
        ScanCase{"4" + zeros(300) + "e-624", F(0x1p-1074)},
        ScanCase{"25" + zeros(500) + "e-825", F(0x1p-1074)}));

class NumberScanError : public testing::TestWithParam<ScanCase> {};

TEST_P(NumberScanError, RejectsAtOffset) {
  EXPECT_TRUE(matches(scan(GetParam().text), GetParam().expected));
  EXPECT_TRUE(matches(scan(GetParam().text, PREFIX), GetParam().expected,
                      static_cast<std::uint32_t>(PREFIX.size())));
}

INSTANTIATE_TEST_SUITE_P(
    NumberScan, NumberScanError,
    testing::Values(
        // A '-' needs a digit.
        ScanCase{"-", Bad(1)}, ScanCase{"-a", Bad(1)}, ScanCase{"--1", Bad(1)},
        ScanCase{"-.5", Bad(1)}, ScanCase{"-,", Bad(1)},
        // Nothing but '.', 'e', 'E' or a terminator after a leading zero.
        ScanCase{"01", Bad(1)}, ScanCase{"00", Bad(1)}, ScanCase{"-01", Bad(2)},
        ScanCase{"-00", Bad(2)}, ScanCase{"012.5", Bad(1)}, ScanCase{"0x10", Bad(1)},
        ScanCase{"-0x", Bad(2)}, ScanCase{"0-", Bad(1)},
        // A '.' needs a digit.
        ScanCase{"1.", Bad(2)}, ScanCase{"2.", Bad(2)}, ScanCase{"-2.", Bad(3)},
        ScanCase{"1.e5", Bad(2)}, ScanCase{"0.e1", Bad(2)}, ScanCase{"1.x", Bad(2)},
        ScanCase{"1..2", Bad(2)}, ScanCase{"1.-1", Bad(2)}, ScanCase{"1.2.3", Bad(3)},
        // An exponent needs a digit after its optional sign.
        ScanCase{"1e", Bad(2)}, ScanCase{"1E", Bad(2)}, ScanCase{"1e+", Bad(3)},
        ScanCase{"1e-", Bad(3)}, ScanCase{"1E+", Bad(3)}, ScanCase{"1.5e", Bad(4)},
        ScanCase{"1ex", Bad(2)}, ScanCase{"1e+x", Bad(3)}, ScanCase{"1e+-1", Bad(3)},
        ScanCase{"1ee1", Bad(2)}, ScanCase{"1e1.5", Bad(3)}, ScanCase{"1e1e1", Bad(3)},
        // Any byte but a terminator after the number.
        ScanCase{"1x", Bad(1)}, ScanCase{"1\"", Bad(1)}, ScanCase{"1a", Bad(1)},
        ScanCase{"1/", Bad(1)}, ScanCase{"1+", Bad(1)}, ScanCase{"1-", Bad(1)},
        ScanCase{"1\0"s, Bad(1)}, ScanCase{"1\x01", Bad(1)}, ScanCase{"1\x0b", Bad(1)},
        ScanCase{"1\x7f", Bad(1)}, ScanCase{"1\xc3\xa9", Bad(1)}, ScanCase{"1.5x", Bad(3)},
        ScanCase{"1e5x", Bad(3)}, ScanCase{"1.0E+05x", Bad(7)}, ScanCase{"0.25x", Bad(4)},
        ScanCase{"12.5.1", Bad(4)}, ScanCase{"12.5e", Bad(5)}, ScanCase{"01.25", Bad(1)},
        ScanCase{"12.5e+", Bad(6)}, ScanCase{"12.5e-x", Bad(6)}, ScanCase{"12.5e+-1", Bad(6)},
        ScanCase{"12.5e12.5", Bad(7)}, ScanCase{"12.5e123e", Bad(8)}, ScanCase{"1.5e1234x", Bad(8)},
        ScanCase{"12345678901234567890123x", Bad(23)},
        // Past 2^32, the next exponent digit fails; leading zeros do not count.
        ScanCase{"1e99999999999", Bad(12)}, ScanCase{"-1e99999999999", Bad(13)},
        ScanCase{"1E-99999999999", Bad(13)}, ScanCase{"1e42949672970", Bad(12)},
        ScanCase{"0e42949672970", Bad(12)}, ScanCase{"1e" + zeros(12) + "42949672970", Bad(24)},
        // Infinite values fail at the number's first byte.
        ScanCase{"1e309", Bad(0)}, ScanCase{"-1e309", Bad(0)}, ScanCase{"1e400", Bad(0)},
        ScanCase{"-1e400", Bad(0)}, ScanCase{"0.1e310", Bad(0)}, ScanCase{"1.5e999", Bad(0)},
        ScanCase{"1.7976931348623159e308", Bad(0)}, ScanCase{"-1.7976931348623159e308", Bad(0)},
        ScanCase{"1e4294967295", Bad(0)}, ScanCase{"1e4294967296", Bad(0)},
        ScanCase{"1e42949672960", Bad(0)}, ScanCase{"1" + zeros(309), Bad(0)},
        ScanCase{"-1" + zeros(309), Bad(0)}, ScanCase{"0." + zeros(399) + "1e710", Bad(0)}));

// After a complete number, every terminator byte ends it with the same value, and every byte that
// cannot continue it fails at its own offset.
TEST(NumberScan, EveryByteAfterANumber) {
  constexpr std::string_view TERMINATORS = " \t\n\r,:[]{}";
  const std::string digits = "0123456789";
  const struct {
    std::string_view number;
    std::string continuing;  // bytes that extend the number rather than follow it
  } bases[] = {
      {"0", ".eE"},
      {"-0", ".eE"},
      {"7", digits + ".eE"},
      {"-12", digits + ".eE"},
      {"1234567", digits + ".eE"},
      {"-12345678", digits + ".eE"},
      {"1.5", digits + "eE"},
      {"1.5e3", digits},
      {"2E-7", digits},
      {"18446744073709551616", digits + ".eE"},
      // Fractions that end at the boundaries of the words their digits are read in.
      {"12345678.25", digits + "eE"},
      {"-65.61361699", digits + "eE"},
      {"-65.613616999999977", digits + "eE"},
      {"0.1234567890123456789", digits + "eE"},
  };
  for (const auto& base : bases) {
    const Outcome alone = scan(base.number);
    ASSERT_TRUE(alone.ok) << base.number;
    for (int b = 0; b < 256; ++b) {
      const char c = static_cast<char>(b);
      if (base.continuing.find(c) != std::string::npos) continue;
      const std::string text = std::string(base.number) + c;
      for (std::string_view prefix : {std::string_view(), PREFIX}) {
        const Outcome got = scan(text, prefix);
        if (TERMINATORS.find(c) != std::string_view::npos) {
          ASSERT_TRUE(got.ok) << printable(text);
          EXPECT_EQ(got.node.kind, alone.node.kind) << printable(text);
          EXPECT_EQ(got.node.u64, alone.node.u64) << printable(text);
        } else {
          ASSERT_FALSE(got.ok) << printable(text);
          EXPECT_EQ(got.error.kind, ParseErrorKind::BadNumber) << printable(text);
          EXPECT_EQ(got.error.offset, prefix.size() + base.number.size()) << printable(text);
        }
      }
    }
  }
}

// Written exponents beyond 100000 with as many digits compensating them: the values are ordinary
// and must round like their short forms.
TEST(NumberScan, HugeExponentsCompensatedByDigits) {
  for (std::size_t count : {99'990u, 100'000u, 100'001u, 150'000u}) {
    const std::string n = std::to_string(count);
    const std::string m = std::to_string(count + 1);
    EXPECT_TRUE(matches(scan("0." + zeros(count) + "1e" + m), F(1.0))) << count;
    EXPECT_TRUE(matches(scan("-0." + zeros(count) + "25e" + m), F(-2.5))) << count;
    EXPECT_TRUE(matches(scan("1" + zeros(count) + "e-" + n), F(1.0))) << count;
    EXPECT_TRUE(matches(scan("-1" + zeros(count) + ".0e-" + n), F(-1.0))) << count;
    EXPECT_TRUE(matches(scan("1" + zeros(count) + "e-" + std::to_string(count + 400)), F(0.0)))
        << count;
    EXPECT_TRUE(matches(scan("-1" + zeros(count) + "e-" + std::to_string(count + 400)), F(-0.0)))
        << count;
    EXPECT_TRUE(
        matches(scan("0." + zeros(count) + "17976931348623157e" + std::to_string(count + 309)),
                F(DOUBLE_MAX)))
        << count;
    EXPECT_TRUE(matches(
        scan("0." + zeros(count) + "17976931348623159e" + std::to_string(count + 309)), Bad(0)))
        << count;
    EXPECT_TRUE(matches(scan("9007199254740993" + zeros(count) + "e-" + n), F(0x1p53))) << count;
    EXPECT_TRUE(
        matches(scan("9007199254740993" + zeros(count) + "1e-" + m), F(0x1.0000000000001p53)))
        << count;
    EXPECT_TRUE(matches(scan("0." + zeros(count) + "9007199254740993" + zeros(count) + "1e" +
                             std::to_string(count + 16)),
                        F(0x1.0000000000001p53)))
        << count;
  }
}

// The exact decimal value of odd x 2^power2 as 0.digits x 10^point, digits without leading zeros.
struct ExactDecimal {
  std::string digits;
  int point;
};

ExactDecimal exact_decimal(std::uint64_t odd, int power2) {
  constexpr std::uint32_t LIMB = 1'000'000'000;
  std::vector<std::uint32_t> limbs;  // base 10^9, least significant first
  for (std::uint64_t v = odd; v != 0; v /= LIMB)
    limbs.push_back(static_cast<std::uint32_t>(v % LIMB));
  auto multiply = [&](std::uint32_t factor) {
    std::uint64_t carry = 0;
    for (std::uint32_t& limb : limbs) {
      const std::uint64_t x = std::uint64_t{limb} * factor + carry;
      limb = static_cast<std::uint32_t>(x % LIMB);
      carry = x / LIMB;
    }
    for (; carry != 0; carry /= LIMB) limbs.push_back(static_cast<std::uint32_t>(carry % LIMB));
  };
  // odd x 2^-k == odd x 5^k / 10^k: the digits of odd x 5^k with k of them after the point.
  int fraction_digits = 0;
  if (power2 >= 0) {
    for (int k = power2; k > 0; k -= 29) multiply(std::uint32_t{1} << std::min(k, 29));
  } else {
    constexpr std::uint32_t FIVE_13 = 1'220'703'125;
    for (int k = -power2; k > 0; k -= 13) {
      std::uint32_t factor = FIVE_13;
      if (k < 13) {
        factor = 1;
        for (int i = 0; i < k; ++i) factor *= 5;
      }
      multiply(factor);
    }
    fraction_digits = -power2;
  }
  std::string digits = std::to_string(limbs.back());
  for (std::size_t i = limbs.size() - 1; i-- > 0;) {
    const std::string limb = std::to_string(limbs[i]);
    digits += zeros(9 - limb.size()) + limb;
  }
  return {digits, static_cast<int>(digits.size()) - fraction_digits};
}

// digits - 1 in the last place, followed by nines: just below the value, renormalised.
ExactDecimal just_below(ExactDecimal d, std::size_t nines) {
  std::size_t i = d.digits.size();
  while (d.digits[--i] == '0') d.digits[i] = '9';
  --d.digits[i];
  d.digits += std::string(nines, '9');
  const std::size_t leading = d.digits.find_first_not_of('0');
  d.digits.erase(0, leading);
  d.point -= static_cast<int>(leading);
  return d;
}

ExactDecimal just_above(ExactDecimal d, std::size_t zero_count) {
  d.digits += zeros(zero_count) + "1";
  return d;
}

// The same value in three layouts: 0.D e P, D e (P - n), and plain fixed-point.
std::vector<std::string> layouts(const ExactDecimal& d, std::string_view sign) {
  const std::string s(sign);
  const int n = static_cast<int>(d.digits.size());
  std::string fixed;
  if (d.point <= 0) {
    fixed = "0." + zeros(static_cast<std::size_t>(-d.point)) + d.digits;
  } else if (d.point < n) {
    fixed = d.digits.substr(0, static_cast<std::size_t>(d.point)) + "." +
            d.digits.substr(static_cast<std::size_t>(d.point));
  } else {
    fixed = d.digits + zeros(static_cast<std::size_t>(d.point - n)) + ".0";
  }
  return {s + "0." + d.digits + "e" + std::to_string(d.point),
          s + d.digits + "E" + std::to_string(d.point - n), s + fixed};
}

// The texts of the exact point halfway between a non-negative finite double and the next one up,
// and of points just above and below it, the latter with their deciding digit within a few places
// or beyond a thousand. Ties go to the even significand; past the largest double the upper
// neighbour is infinity and the text fails at its first byte.
void check_halfway(std::uint64_t bits, bool negative, bool huge_exponents) {
  const std::uint64_t fraction = bits & 0xF'FFFF'FFFF'FFFFULL;
  const auto biased = static_cast<int>(bits >> 52);
  const std::uint64_t significand = biased == 0 ? fraction : fraction | 1ULL << 52;
  const int power2 = (biased == 0 ? -1074 : biased - 1075) - 1;
  const ExactDecimal middle = exact_decimal(2 * significand + 1, power2);

  const double sign = negative ? -1.0 : 1.0;
  const double lower = sign * std::bit_cast<double>(bits);
  const double upper_magnitude = std::bit_cast<double>(bits + 1);
  const Expected below = F(lower);
  const Expected above = std::isinf(upper_magnitude) ? Bad(0) : F(sign * upper_magnitude);
  const Expected tie = bits % 2 == 0 ? below : above;

  const struct {
    ExactDecimal value;
    Expected expected;
  } points[] = {
      {middle, tie},
      {just_above(middle, 5), above},
      {just_above(middle, 1000), above},
      {just_below(middle, 5), below},
      {just_below(middle, 1000), below},
  };
  const std::string_view sign_text = negative ? "-" : "";
  for (const auto& point : points) {
    for (const std::string& text : layouts(point.value, sign_text)) {
      ASSERT_TRUE(matches(scan(text), point.expected)) << printable(text);
    }
    if (huge_exponents) {
      // The same digits behind 100050 zeros, or followed by them, with the exponent compensating.
      constexpr int PAD = 100'050;
      const std::string& digits = point.value.digits;
      const int n = static_cast<int>(digits.size());
      const std::string shifted_right = std::string(sign_text) + "0." + zeros(PAD) + digits + "e" +
                                        std::to_string(point.value.point + PAD);
      const std::string shifted_left = std::string(sign_text) + digits + zeros(PAD) + "e" +
                                       std::to_string(point.value.point - n - PAD);
      ASSERT_TRUE(matches(scan(shifted_right), point.expected)) << printable(shifted_right);
      ASSERT_TRUE(matches(scan(shifted_left), point.expected)) << printable(shifted_left);
    }
  }
}

TEST(NumberScan, ExactHalfwayPoints) {
  const std::uint64_t special[] = {
      0,                                             // halfway to the smallest subnormal
      1,                                             // the smallest subnormal
      0x000F'FFFF'FFFF'FFFFULL,                      // the largest subnormal
      0x0010'0000'0000'0000ULL,                      // the smallest normal
      std::bit_cast<std::uint64_t>(1.0),             // 1 + 2^-53
      std::bit_cast<std::uint64_t>(0x1p53),          // 2^53 + 1
      std::bit_cast<std::uint64_t>(0x1p64),          // 2^64 + 2^11
      std::bit_cast<std::uint64_t>(1e23),            // the double nearest 10^23
      std::bit_cast<std::uint64_t>(DOUBLE_MAX) - 1,  // an even significand at the top
      std::bit_cast<std::uint64_t>(DOUBLE_MAX),      // halfway to 2^1024 rounds to infinity
  };
  for (std::uint64_t bits : special) {
    for (bool negative : {false, true}) {
      ASSERT_NO_FATAL_FAILURE(check_halfway(bits, negative, true)) << std::hex << bits;
    }
  }
  // Random doubles, one in eight of them subnormal.
  std::mt19937_64 rng(0x5eed'0101);
  for (int i = 0; i < 20'000; ++i) {
    std::uint64_t bits = rng() & 0x7FFF'FFFF'FFFF'FFFFULL;
    if (i % 8 == 0) bits &= 0x000F'FFFF'FFFF'FFFFULL;
    if (bits >= std::bit_cast<std::uint64_t>(std::numeric_limits<double>::infinity())) continue;
    ASSERT_NO_FATAL_FAILURE(check_halfway(bits, rng() % 2 == 0, i < 20)) << std::hex << bits;
  }
}

// The standard library's reading of a JSON number text: an integer node when the text has no
// fraction or exponent and fits, else the correctly rounded double, or BadNumber at the first
// byte when that is infinite.
Expected reference(const std::string& text) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  if (text.find_first_of(".eE") == std::string::npos) {
    if (text[0] == '-') {
      std::int64_t v = 0;
      if (std::from_chars(begin, end, v).ec == std::errc{}) return I(v);
    } else {
      std::uint64_t v = 0;
      if (std::from_chars(begin, end, v).ec == std::errc{}) return U(v);
    }
  }
  double v = 0;
  const std::from_chars_result r = std::from_chars(begin, end, v);
  if (r.ec == std::errc::result_out_of_range) {
    // The library leaves the value alone when out of range; the C reader tells overflow (an
    // infinity) from underflow (a signed zero).
    v = std::strtod(text.c_str(), nullptr);
    if (std::isinf(v)) return Bad(0);
  }
  return F(v);
}

std::string random_number_text(std::mt19937_64& rng) {
  std::string digits;
  const auto count = static_cast<std::size_t>(1 + rng() % 25);
  for (std::size_t i = 0; i < count; ++i) digits += static_cast<char>('0' + rng() % 10);
  const auto point = static_cast<std::size_t>(rng() % (count + 1));
  std::string integer = digits.substr(0, point);
  const std::string fraction = digits.substr(point);
  integer.erase(0, std::min(integer.find_first_not_of('0'), integer.size()));
  if (integer.empty()) integer = "0";

  std::string text = rng() % 2 ? "-" : "";
  text += integer;
  if (!fraction.empty()) text += "." + fraction;
  if (rng() % 4 != 0) {
    const int exponent = static_cast<int>(rng() % 661) - 350;
    text += rng() % 2 ? "e" : "E";
    if (exponent < 0) {
      text += "-";
    } else if (rng() % 2) {
      text += "+";
    }
    if (rng() % 16 == 0) text += "00";
    text += std::to_string(exponent < 0 ? -exponent : exponent);
  }
  return text;
}

TEST(NumberScan, RandomTextsMatchStandardLibrary) {
  std::mt19937_64 rng(0x5eed'0102);
  for (int i = 0, count = quarvel_test::random_count(1'000'000); i < count; ++i) {
    const std::string text = random_number_text(rng);
    ASSERT_TRUE(matches(scan(text), reference(text))) << text;
  }
}

// Decimals of every integer and fraction length around the boundaries of the words in which
// their digits are read, each followed by a terminator, an exponent (short, long, out of range or
// unfinished) or a byte that cannot follow.
TEST(NumberScan, DecimalsOfEveryLength) {
  std::mt19937_64 rng(0x5eed'0104);
  const auto digit = [&](char lowest) {
    return static_cast<char>(lowest + rng() % ('9' + 1 - lowest));
  };
  for (int integer_digits = 1; integer_digits <= 17; ++integer_digits) {
    for (int fraction_digits = 1; fraction_digits <= 24; ++fraction_digits) {
      for (int trial = 0; trial < 100; ++trial) {
        std::string text = rng() % 2 ? "-" : "";
        // A zero integer part, or one with a nonzero first digit.
        if (integer_digits == 1 && trial % 3 == 0) {
          text += '0';
        } else {
          text += digit('1');
          for (int k = 1; k < integer_digits; ++k) text += digit('0');
        }
        text += '.';
        // Some fractions all nines or all zeros, where carries and zero significands lie.
        for (int k = 0; k < fraction_digits; ++k) {
          text += trial == 1 ? '9' : trial == 2 ? '0' : digit('0');
        }
        for (const char* ending :
             {"", ",", "]", "e5", "E-3", "e+012", "e-300", "e2999", "x", ".5", "e", "E+", "e-x"}) {
          const std::string full = text + ending;
          const std::string_view tail = ending;
          // A bad byte after the digits, or after the exponent's letter and sign.
          const std::size_t bad = tail.find_first_not_of("eE+-");
          const Expected want =
              tail.starts_with('x') || tail.starts_with('.')
                  ? Bad(static_cast<std::uint32_t>(text.size()))
              : !tail.empty() && (bad == std::string_view::npos || tail[bad] == 'x')
                  ? Bad(static_cast<std::uint32_t>(
                        text.size() + (bad == std::string_view::npos ? tail.size() : bad)))
              : tail.starts_with('e') || tail.starts_with('E') ? reference(full)
                                                               : reference(text);
          ASSERT_TRUE(matches(scan(full, PREFIX), want, PREFIX.size())) << full;
        }
      }
    }
  }
}

// Decimals queued together, so that each lane of a batch meets numbers of every shape and sign, and
// partial batches at the end, either converted together or, a few, one by one, convert as they do
// one by one: plain ones with short and long integer
// parts and ones with exponents of every length, among them exponents that take the value out of
// the range of doubles or into its subnormal end, and exact halfway points between doubles.
TEST(NumberScan, BatchedDecimalsMatchOneByOne) {
  const auto converter = quarvel::decimal_batch_converter();
  if (converter == nullptr) GTEST_SKIP() << "no batch converter on this processor";
  std::mt19937_64 rng(0x5eed'0105);
  const auto digit = [&](char lowest) {
    return static_cast<char>(lowest + rng() % ('9' + 1 - lowest));
  };
  // 2^53 + 1 and 2^54 + 2 (halfway between two doubles) with their digits spread over the point.
  const std::string halfway[] = {"9007199254740993", "18014398509481986"};
  for (int round = 0, rounds = quarvel_test::random_count(4'000); round < rounds; ++round) {
    // One document of numbers separated by commas: random integer and fraction lengths (a few
    // beyond what a batch takes), signs, and the carries and zeros of all-nine or all-zero digits.
    std::string text;
    std::vector<std::uint32_t> starts;
    const int numbers = 1 + static_cast<int>(rng() % 40);
    // Half the documents mix exponents in, at rates from none to all.
    const unsigned exponent_rate = round % 2 == 0 ? 0 : static_cast<unsigned>(rng() % 5);
    for (int n = 0; n < numbers; ++n) {
      if (n > 0) text += ',';
      starts.push_back(static_cast<std::uint32_t>(text.size()));
      if (rng() % 2) text += '-';
      const bool exponent = rng() % 4 < exponent_rate;
      if (exponent && rng() % 8 == 0) {
        // The digits of a halfway point with a point after any of them and the exponent that
        // makes up for it.
        const std::string& digits = halfway[rng() % std::size(halfway)];
        const std::size_t integer_digits = 1 + rng() % (digits.size() - 1);
        text += digits.substr(0, integer_digits) + '.' + digits.substr(integer_digits) + "e+" +
                std::to_string(digits.size() - integer_digits);
        continue;
      }
      // Mostly numbers of sixteen to twenty digits, which a batch takes, and some of any length;
      // integer parts of up to eight digits mostly, and some of up to seventeen.
      const int integer_digits = 1 + static_cast<int>(rng() % 4 == 0 ? rng() % 17 : rng() % 8);
      const int fraction_digits =
          rng() % 4 == 0 ? 1 + static_cast<int>(rng() % 21)
                         : std::max(1, 16 - integer_digits + static_cast<int>(rng() % 5));
      const int fill = static_cast<int>(rng() % 8);  // 0: all nines, 1: all zeros
      if (integer_digits == 1 && rng() % 3 == 0) {
        text += '0';
      } else {
        text += fill == 0 ? '9' : digit('1');
        for (int k = 1; k < integer_digits; ++k) text += fill == 0 ? '9' : digit('0');
      }
      text += '.';
      for (int k = 0; k < fraction_digits; ++k) {
        text += fill == 0 ? '9' : fill == 1 ? '0' : digit('0');
      }
      if (exponent) {
        text += "eE"[rng() % 2];
        const int sign = static_cast<int>(rng() % 3);
        if (sign > 0) text += "+-"[sign - 1];
        // Short exponents mostly, of one to three digits with leading zeros, and some of four.
        const int length = rng() % 16 == 0 ? 4 : 1 + static_cast<int>(rng() % 3);
        const int magnitude =
            rng() % 2 ? static_cast<int>(rng() % 30) : static_cast<int>(rng() % 400);
        std::string written = std::to_string(magnitude);
        if (written.size() < static_cast<std::size_t>(length)) {
          written.insert(0, static_cast<std::size_t>(length) - written.size(), '0');
        }
        text += written;
      }
    }
    std::vector<std::uint8_t> padded(text.begin(), text.end());
    padded.resize(text.size() + 64, ' ');
    std::vector<TapeNode> one_by_one(starts.size());
    std::vector<TapeNode> batched(starts.size());
    quarvel::DecimalBatch batch{};
    batch.convert = converter;
    for (std::size_t n = 0; n < starts.size(); ++n) {
      const bool negative = padded[starts[n]] == '-';
      ParseError error{};
      ParseError queued_error{};
      const bool ok =
          quarvel::scan_number(padded.data(), starts[n], negative, one_by_one[n], error);
      ASSERT_EQ(quarvel::scan_number(padded.data(), starts[n], negative, batched[n], queued_error,
                                     &batch),
                ok)
          << "number " << n << " of " << text;
      if (!ok) {
        ASSERT_EQ(queued_error.offset, error.offset) << text;
        batched[n] = one_by_one[n] = TapeNode{};
      }
    }
    // As at the end of a document, where a queue of a few numbers is converted one by one, or
    // with the converters whatever the count.
    if (round % 4 < 2) {
      batch.finish();
    } else {
      batch.flush();
    }
    for (std::size_t n = 0; n < starts.size(); ++n) {
      ASSERT_EQ(batched[n].kind, one_by_one[n].kind) << text;
      ASSERT_EQ(batched[n].u64, one_by_one[n].u64)
          << "number " << n << " of " << text << ": " << batched[n].f64 << " against "
          << one_by_one[n].f64;
    }
  }
}

// Every finite double printed in the usual ways reads back as itself.
TEST(NumberScan, PrintedDoublesReadBack) {
  std::mt19937_64 rng(0x5eed'0103);
  int checked = 0;
  while (checked < 1'000'000) {
    const double value = std::bit_cast<double>(rng());
    if (!std::isfinite(value) || value == 0) continue;
    ++checked;
    std::vector<std::string> texts;
    char buffer[1200];
    texts.emplace_back(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
    texts.emplace_back(
        buffer,
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific).ptr);
    std::snprintf(buffer, sizeof buffer, "%.17g", value);
    texts.emplace_back(buffer);
    if (checked % 8 == 0) {
      texts.emplace_back(
          buffer,
          std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed).ptr);
    }
    for (const std::string& text : texts) {
      const Outcome got = scan(text);
      ASSERT_TRUE(got.ok) << text;
      // Integral values printed without a point come back as integers of the same value.
      double back = got.node.f64;
      if (got.node.kind == NodeKind::UInt64) back = static_cast<double>(got.node.u64);
      if (got.node.kind == NodeKind::Int64) back = static_cast<double>(got.node.i64);
      ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(value))
          << text << " read as " << back;
    }
  }
}

}  // namespace
