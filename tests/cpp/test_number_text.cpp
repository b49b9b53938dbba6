// Integer and float texts against the standard library's shortest digits and an independent layout.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "number_text.hpp"
#include "random_count.hpp"

namespace {

namespace nt = quarvel::number_text;

// Room given to the writers: the 24 bytes they may touch and a tail that must stay untouched.
constexpr std::size_t WRITABLE = nt::FLOAT_WRITE_ROOM;
// The bytes from WRITABLE up to this size form the tail that write_text inspects, so it must stay
// larger than WRITABLE or that check looks at nothing.
constexpr std::size_t GUARDED = 48;
// No number text contains this character, so a stray digit, sign, point or exponent letter in the
// tail shows up as a change.
constexpr char UNTOUCHED = '#';

// The per-width facts of the layout: the fixed-point range of decimal exponents and the longest
// text.
template <class Float>
struct Layout;
// The primary template is only declared, so using another floating type fails to compile. Both
// exponent limits are inclusive: 1e15 is still written as "1000000000000000.0", while 1e16 becomes
// "1e+16".
template <>
struct Layout<double> {
  static constexpr int FIXED_MIN = -5;
  static constexpr int FIXED_MAX = 15;
  static constexpr std::size_t MAX_LENGTH = nt::MAX_DOUBLE_TEXT;
  static char* write(char* dst, double value) { return nt::write_double(dst, value); }
};
// The same facts for the narrower type, again inclusive: 1e-6f gives "0.000001" and 1e-7f gives
// "1e-7"; 1e12f is fixed and 1e13f is not.
template <>
struct Layout<float> {
  static constexpr int FIXED_MIN = -6;
  static constexpr int FIXED_MAX = 12;
  static constexpr std::size_t MAX_LENGTH = nt::MAX_FLOAT_TEXT;
  static char* write(char* dst, float value) { return nt::write_float(dst, value); }
};

// A short text held inline, so that ten million checks allocate nothing. Bytes beyond the
// capacity are dropped, which no text of interest comes near.
class ShortText {
 public:
  void push(char c) {
    // The bound keeps size_ at 64 or less, which view() relies on when it spans the array.
    if (size_ < bytes_.size()) bytes_[size_++] = c;
  }
  void append(std::string_view text) {
    for (char c : text) push(c);
  }
  // The count is unsigned, so a negative number cast to it would become huge. reference_text
  // computes its counts in branches where they cannot fall below zero.
  void append(std::size_t count, char c) {
    for (std::size_t i = 0; i < count; ++i) push(c);
  }
  void append_int(int value) {
    // An int needs at most 11 characters with its sign, so the conversion cannot run out of room
    // and its error code is not looked at.
    char buffer[16];
    append(std::string_view(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr));
  }
  // The view points into this object, so it must not outlive it. A view of a temporary may be
  // passed to decompose, which copies the digits out before the full expression ends.
  std::string_view view() const { return {bytes_.data(), size_}; }
  std::size_t size() const { return size_; }
  // Only the used bytes take part. The compiler also derives != from this, and Decimal's defaulted
  // comparison depends on it.
  bool operator==(const ShortText& other) const { return view() == other.view(); }

 private:
  std::array<char, 64> bytes_{};
  std::size_t size_ = 0;
};

std::ostream& operator<<(std::ostream& os, const ShortText& text) { return os << text.view(); }

// Runs the writer in a guarded buffer. Fails when it writes past the 24 bytes it may use.
template <class Float>
testing::AssertionResult write_text(Float value, ShortText& text) {
  char buffer[GUARDED];
  std::memset(buffer, UNTOUCHED, sizeof buffer);
  const char* end = Layout<Float>::write(buffer, value);
  // This must come before the length is computed below: an end before the buffer would turn into
  // an enormous unsigned size. An empty text is rejected as well.
  if (end <= buffer || end > buffer + WRITABLE) {
    return testing::AssertionFailure() << "end at " << (end - buffer);
  }
  // Bytes between the end and WRITABLE may hold leftovers, since a writer may store more than it
  // keeps. The tail is checked even when the returned end looks right, because that pointer says
  // nothing about stores beyond it.
  for (std::size_t i = WRITABLE; i < GUARDED; ++i) {
    if (buffer[i] != UNTOUCHED) return testing::AssertionFailure() << "byte " << i << " written";
  }
  // append adds to what is there, so the reset lets callers reuse one ShortText for several
  // writes. On failure the caller's text is left as it was.
  text = ShortText();
  text.append(std::string_view(buffer, static_cast<std::size_t>(end - buffer)));
  return testing::AssertionSuccess();
}

// A number text taken apart: the significant digits without leading or trailing zeros and the
// decimal exponent E of the value d1.d2...dn x 10^E. Zero has the digits "0" and E = 0.
struct Decimal {
  // Kept apart from the digits so that "-0.0" and "0.0" compare as different although their digits
  // and exponent agree.
  bool negative = false;
  ShortText digits;
  int exponent = 0;
  // Since the digits are stripped of outer zeros, equality ignores layout: "100.0" and "1e+02"
  // both become the digit "1" with exponent 2.
  bool operator==(const Decimal&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Decimal& d) {
  return os << (d.negative ? "-" : "") << d.digits << " E" << d.exponent;
}

// Reads either layout (and the standard library's scientific one, which pads the exponent).
Decimal decompose(std::string_view text) {
  Decimal d;
  if (!text.empty() && text[0] == '-') {
    d.negative = true;
    text.remove_prefix(1);
  }
  // Stays 0 for a fixed-point text, so the exponent then comes from the position of the point
  // alone.
  int written = 0;
  const std::size_t e = text.find_first_of("eE");
  if (e != std::string_view::npos) {
    std::string_view exponent = text.substr(e + 1);
    // std::from_chars accepts a leading minus but not a plus. With the plus left in, "1e+16" would
    // fail to parse and leave the exponent at 0.
    if (!exponent.empty() && exponent[0] == '+') exponent.remove_prefix(1);
    std::from_chars(exponent.data(), exponent.data() + exponent.size(), written);
    text = text.substr(0, e);
  }
  std::size_t point = text.find('.');
  // A text without a point, such as "1e+16", is treated as having one right after its last digit.
  if (point == std::string_view::npos) point = text.size();
  ShortText all;
  for (char c : text) {
    if (c != '.') all.push(c);
  }
  // With the point removed, this index counts all leading zeros, including the one before the
  // point. If nothing but zeros is found, the function returns early with the sign kept and any
  // written exponent ignored.
  const std::size_t first = all.view().find_first_not_of('0');
  if (first == std::string_view::npos) {
    d.digits.push('0');
    return d;
  }
  const std::size_t last = all.view().find_last_not_of('0');
  d.digits.append(all.view().substr(first, last - first + 1));
  // The point's position gives the exponent of the first character, and each leading zero lowers
  // it by one. For "0.000123" the point is at 1 and four zeros lead, so 0 + 1 - 1 - 4 = -4. For
  // "1234.5" it is 0 + 4 - 1 - 0 = 3.
  d.exponent = written + static_cast<int>(point) - 1 - static_cast<int>(first);
  return d;
}

// Without a precision argument, std::to_chars gives the fewest digits that read back to the same
// value of the type passed. The type must therefore stay Float: 0.1f widened to double would need
// 0.10000000149011612 instead of 0.1.
template <class Float>
ShortText scientific_text(Float value) {
  char buffer[64];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  ShortText text;
  text.append(std::string_view(buffer, result.ptr));
  return text;
}

// The expected text, built plainly from the standard library's shortest scientific digits.
template <class Float>
ShortText reference_text(Float value) {
  const Decimal d = decompose(scientific_text(value).view());
  const std::string_view digits = d.digits.view();
  ShortText out;
  if (d.negative) out.push('-');
  // Negative zero compares equal to zero too, so its sign has to come from the decomposed text,
  // where it was pushed just above.
  if (value == 0) {
    out.append("0.0");
    return out;
  }
  const int n = static_cast<int>(digits.size());
  const int e = d.exponent;
  // The layout is chosen from the exponent of the shortest digits, with both limits still in the
  // fixed range. Zero lies inside that range, so the exponent written in this branch is never 0.
  if (e < Layout<Float>::FIXED_MIN || e > Layout<Float>::FIXED_MAX) {
    out.push(digits[0]);
    // A single digit gets no point, giving "1e+16" rather than "1.0e+16".
    if (n > 1) {
      out.push('.');
      out.append(digits.substr(1));
    }
    out.append(e < 0 ? "e-" : "e+");
    // The exponent is written without padding, so 1e-7 ends in "e-7" where the standard library's
    // scientific form ends in "e-07".
    out.append_int(e < 0 ? -e : e);
  } else if (e < 0) {
    out.append("0.");
    // The first significant digit stands -e places after the point, so one zero fewer goes before
    // it. For 1.5e-5 that is four zeros and then "15": "0.000015".
    out.append(static_cast<std::size_t>(-e - 1), '0');
    out.append(digits);
  } else if (e < n - 1) {
    // The point falls inside the digits, leaving e + 1 of them before it. For 1234.5 the digits
    // are "12345" and e is 3, so the split is at 4.
    const auto split = static_cast<std::size_t>(e + 1);
    out.append(digits.substr(0, split));
    out.push('.');
    out.append(digits.substr(split));
  } else {
    // All digits lie before the point, and zeros fill the places up to the units. For 100 the
    // digit is "1" and e is 2, so 2 + 1 - 1 = 2 zeros follow, then ".0" keeps the text from
    // reading as an integer.
    out.append(digits);
    out.append(static_cast<std::size_t>(e + 1 - n), '0');
    out.append(".0");
  }
  return out;
}

// Every property of one written float: bounded writes and length, a '.' or an 'e', the
// bit-identical read-back, the shortest digits, and the whole text against the reference.
template <class Float>
testing::AssertionResult check_float_text(Float value) {
  ShortText written;
  if (testing::AssertionResult result = write_text(value, written); !result) {
    return result << " for " << std::hexfloat << value;
  }
  const std::string_view text = written.view();
  // Starts a new failure on each call, so every check below reports the value and its text before
  // its own reason.
  auto fail = [&] {
    return testing::AssertionFailure()
           << std::hexfloat << value << " written as \"" << text << "\": ";
  };
  if (text.size() > Layout<Float>::MAX_LENGTH) return fail() << "too long";
  if (text.find_first_of(".e") == std::string_view::npos) return fail() << "reads as an integer";
  Float back = 0;
  const auto parsed = std::from_chars(text.data(), text.data() + text.size(), back);
  // The end pointer is compared too, because std::from_chars succeeds on a valid prefix and would
  // otherwise let trailing characters through.
  if (parsed.ec != std::errc{} || parsed.ptr != text.data() + text.size()) {
    return fail() << "does not read back";
  }
  // The bytes are compared because == would accept 0.0 read back for -0.0.
  if (std::memcmp(&back, &value, sizeof value) != 0) return fail() << "reads back as " << back;
  const ShortText scientific = scientific_text(value);
  // Comparing digits and exponent before the whole text separates wrong digits from a wrong layout
  // in the report.
  if (decompose(text) != decompose(scientific.view())) {
    return fail() << decompose(text) << " differs from shortest " << scientific;
  }
  if (const ShortText expected = reference_text(value); written != expected) {
    return fail() << "expected \"" << expected << "\"";
  }
  return testing::AssertionSuccess();
}

// Counts finite values that were checked, not draws: both pattern tests draw again after an
// infinity or a NaN.
const int RANDOM_PATTERNS = quarvel_test::random_count(10'000'000);

// Half of the patterns are taken as they come, which mostly gives exponent forms; the other half
// get a binary exponent that lands near or inside the fixed-point range, so that every fixed
// layout is met as often.
TEST(NumberText, RandomDoublePatterns) {
  // A fixed seed makes a failure repeatable, and the standard defines this engine's sequence
  // exactly.
  std::mt19937_64 rng(0x5eed'0001);
  int checked = 0;
  while (checked < RANDOM_PATTERNS) {
    std::uint64_t bits = rng();
    if (checked % 2 == 1) {
      // The remainder gives biased exponents 1003 to 1078. Values then run from about 9.5e-7 to
      // 7.2e16, crossing both ends of the fixed range at 1e-5 and 1e16.
      const std::uint64_t biased = 1023 - 20 + (bits >> 52 & 0x7FF) % 76;  // 2^-20 .. 2^55
      // The mask keeps the sign and the 52 fraction bits and clears the exponent field, so the new
      // exponent can be merged in with an or.
      bits = (bits & 0x800F'FFFF'FFFF'FFFFULL) | biased << 52;
    }
    const double value = std::bit_cast<double>(bits);
    // Happens on the unmodified draws only, as the forced exponents are all finite. checked does
    // not advance, so the next draw takes the same branch and the two halves stay equal.
    if (!std::isfinite(value)) continue;
    ASSERT_TRUE(check_float_text(value));
    ++checked;
  }
}

TEST(NumberText, RandomFloatPatterns) {
  std::mt19937_64 rng(0x5eed'0002);
  int checked = 0;
  while (checked < RANDOM_PATTERNS) {
    auto bits = static_cast<std::uint32_t>(rng());
    if (checked % 2 == 1) {
      // Gives biased exponents 104 to 171, so values run from about 1.2e-7 to 3.5e13 and pass both
      // ends of the float range, 1e-6 and 1e13.
      const std::uint32_t biased = 127 - 23 + (bits >> 23 & 0xFF) % 68;  // 2^-23 .. 2^44
      bits = (bits & 0x807F'FFFFU) | biased << 23;
    }
    const float value = std::bit_cast<float>(bits);
    if (!std::isfinite(value)) continue;
    ASSERT_TRUE(check_float_text(value));
    ++checked;
  }
}

// Values read from short decimal texts have few shortest digits, which random bit patterns almost
// never give: integral values with padding zeros, and every digit count in every layout.
template <class Float>
void check_short_decimals(std::uint64_t seed, int max_digits, int min_exponent, int max_exponent) {
  std::mt19937_64 rng(seed);
  // Both bounds are inclusive. Unlike the engine, the distributions are not fixed by the standard,
  // so another standard library may draw other texts from the same seed.
  std::uniform_int_distribution<int> digit_count(1, max_digits);
  std::uniform_int_distribution<int> exponent(min_exponent, max_exponent);
  for (int i = 0, count = quarvel_test::random_count(2'000'000); i < count; ++i) {
    std::string text = rng() % 2 ? "-" : "";
    const int n = digit_count(rng);
    // Leading zeros are allowed, so a text may have fewer significant digits than n, and an
    // all-zero one yields a zero of either sign.
    for (int k = 0; k < n; ++k) text += static_cast<char>('0' + rng() % 10);
    text += "e" + std::to_string(exponent(rng));
    Float value = 0;
    const auto parsed = std::from_chars(text.data(), text.data() + text.size(), value);
    // A text outside the type's range, such as "2e308" for double, is skipped without a
    // replacement, so fewer than count values may be checked.
    if (parsed.ec != std::errc{}) continue;
    ASSERT_TRUE(check_float_text(value)) << "from " << text;
  }
}

// The exponent scales an integer of up to 17 digits, so it has to go far below -308 to reach the
// subnormals: 17 digits with e-335 give about 1e-319 to 1e-318.
TEST(NumberText, ShortDecimalDoubles) { check_short_decimals<double>(0x5eed'0003, 17, -345, 308); }

// Nine digits with e-52 give about 1e-44 to 1e-43, which is in float's subnormal range. At the
// top, "3e38" fits and "4e38" is skipped.
TEST(NumberText, ShortDecimalFloats) { check_short_decimals<float>(0x5eed'0004, 9, -52, 38); }

template <class Float>
struct TextCase {
  Float value;
  const char* text;
};

// GoogleTest finds this by argument-dependent lookup and uses it to show the parameter of a
// failing case.
template <class Float>
void PrintTo(const TextCase<Float>& c, std::ostream* os) {
  *os << std::hexfloat << c.value << " -> " << c.text;
}

class DoubleText : public testing::TestWithParam<TextCase<double>> {};

// The expected texts are literals, so a mistake shared by the writer and reference_text still
// shows here.
TEST_P(DoubleText, WritesExactText) {
  ShortText text;
  ASSERT_TRUE(write_text(GetParam().value, text));
  EXPECT_EQ(text.view(), GetParam().text);
}

constexpr double DOUBLE_MAX = std::numeric_limits<double>::max();

// The neighbours of each limit matter most. 9999999999999998.0 has exponent 15 and stays fixed,
// and 9.999999999999999e-6 has exponent -6 and takes the exponent form although it is nearly 1e-5.
// The smallest subnormal is written "5e-324" because one digit is enough to read it back.
INSTANTIATE_TEST_SUITE_P(
    NumberText, DoubleText,
    testing::Values(TextCase<double>{0.0, "0.0"}, TextCase<double>{-0.0, "-0.0"},
                    TextCase<double>{1.0, "1.0"}, TextCase<double>{-1.0, "-1.0"},
                    TextCase<double>{0.1, "0.1"}, TextCase<double>{-0.5, "-0.5"},
                    TextCase<double>{1.5, "1.5"}, TextCase<double>{1234.5, "1234.5"},
                    TextCase<double>{100.0, "100.0"}, TextCase<double>{123456789.0, "123456789.0"},
                    TextCase<double>{0.30000000000000004, "0.30000000000000004"},
                    TextCase<double>{1.0000000000000002, "1.0000000000000002"},
                    // Around the upper end of the fixed range, decimal exponent 15.
                    TextCase<double>{1e15, "1000000000000000.0"},
                    TextCase<double>{999999999999999.9, "999999999999999.9"},
                    TextCase<double>{123456789012345.6, "123456789012345.6"},
                    TextCase<double>{1000000000000000.5, "1000000000000000.5"},
                    TextCase<double>{1234567890123456.8, "1234567890123456.8"},
                    TextCase<double>{9007199254740992.0, "9007199254740992.0"},
                    TextCase<double>{9999999999999998.0, "9999999999999998.0"},
                    TextCase<double>{-9999999999999998.0, "-9999999999999998.0"},
                    TextCase<double>{1e16, "1e+16"},
                    TextCase<double>{12345678901234568.0, "1.2345678901234568e+16"},
                    TextCase<double>{9223372036854775808.0, "9.223372036854776e+18"},
                    TextCase<double>{1e22, "1e+22"}, TextCase<double>{1e23, "1e+23"},
                    TextCase<double>{1.5e300, "1.5e+300"},
                    // Around the lower end, decimal exponent -5.
                    TextCase<double>{1e-5, "0.00001"}, TextCase<double>{-1e-5, "-0.00001"},
                    TextCase<double>{1.5e-5, "0.000015"}, TextCase<double>{0.000123, "0.000123"},
                    TextCase<double>{1.2345678901234568e-5, "0.000012345678901234568"},
                    TextCase<double>{-1.2345678901234568e-5, "-0.000012345678901234568"},
                    TextCase<double>{9.999999999999999e-6, "9.999999999999999e-6"},
                    TextCase<double>{9.99e-6, "9.99e-6"}, TextCase<double>{4.35e-6, "4.35e-6"},
                    TextCase<double>{1e-6, "1e-6"}, TextCase<double>{2.5e-7, "2.5e-7"},
                    // The ends of the range.
                    TextCase<double>{0x1p-1074, "5e-324"}, TextCase<double>{-0x1p-1074, "-5e-324"},
                    TextCase<double>{0x0.fffffffffffffp-1022, "2.225073858507201e-308"},
                    TextCase<double>{0x1p-1022, "2.2250738585072014e-308"},
                    TextCase<double>{-0x1p-1022, "-2.2250738585072014e-308"},
                    TextCase<double>{DOUBLE_MAX, "1.7976931348623157e+308"},
                    TextCase<double>{-DOUBLE_MAX, "-1.7976931348623157e+308"}));

class FloatText : public testing::TestWithParam<TextCase<float>> {};

TEST_P(FloatText, WritesExactText) {
  ShortText text;
  ASSERT_TRUE(write_text(GetParam().value, text));
  EXPECT_EQ(text.view(), GetParam().text);
}

constexpr float FLOAT_MAX = std::numeric_limits<float>::max();

// -1.23456789e-6f is given with nine digits but expects eight, since "12345679" already reads back
// to the same float. 8388608 and 16777216 are 2^23 and 2^24, from where neighbouring floats lie 1
// and 2 apart.
INSTANTIATE_TEST_SUITE_P(
    NumberText, FloatText,
    testing::Values(
        TextCase<float>{0.0f, "0.0"}, TextCase<float>{-0.0f, "-0.0"}, TextCase<float>{1.0f, "1.0"},
        TextCase<float>{-1.0f, "-1.0"}, TextCase<float>{0.1f, "0.1"}, TextCase<float>{0.3f, "0.3"},
        TextCase<float>{1.5f, "1.5"}, TextCase<float>{1234.5f, "1234.5"},
        TextCase<float>{1234567.9f, "1234567.9"}, TextCase<float>{8388608.0f, "8388608.0"},
        TextCase<float>{16777216.0f, "16777216.0"}, TextCase<float>{1e10f, "10000000000.0"},
        // Decimal exponents 12 and 13.
        TextCase<float>{1e12f, "1000000000000.0"},
        TextCase<float>{1.2345678e12f, "1234567800000.0"},
        TextCase<float>{-1.2345678e12f, "-1234567800000.0"}, TextCase<float>{1e13f, "1e+13"},
        // Decimal exponents -6 and -7.
        TextCase<float>{1e-6f, "0.000001"}, TextCase<float>{-1e-6f, "-0.000001"},
        TextCase<float>{1.2345678e-6f, "0.0000012345678"},
        TextCase<float>{-1.23456789e-6f, "-0.0000012345679"},
        TextCase<float>{9.999999e-7f, "9.999999e-7"}, TextCase<float>{1e-7f, "1e-7"},
        // The ends of the range.
        TextCase<float>{0x1p-149f, "1e-45"}, TextCase<float>{-0x1p-149f, "-1e-45"},
        TextCase<float>{0x1.fffffcp-127f, "1.1754942e-38"},
        TextCase<float>{0x1p-126f, "1.1754944e-38"}, TextCase<float>{FLOAT_MAX, "3.4028235e+38"},
        TextCase<float>{-FLOAT_MAX, "-3.4028235e+38"}));

// The text of the value nearest 10^k: the single digit 1 in whichever layout k falls in.
std::string power_of_ten_text(int k, int fixed_min, int fixed_max) {
  // Built from k alone, without the standard library's digits. With the double limits, -5 gives
  // "0." with four zeros and "1", 2 gives "100.0", and 23 gives "1e+23".
  if (k < fixed_min || k > fixed_max) {
    return (k < 0 ? "1e-" : "1e+") + std::to_string(k < 0 ? -k : k);
  }
  if (k < 0) return "0." + std::string(static_cast<std::size_t>(-k - 1), '0') + "1";
  return "1" + std::string(static_cast<std::size_t>(k), '0') + ".0";
}

template <class Float>
void check_powers_of_ten(int lowest, int highest) {
  for (int k = lowest; k <= highest; ++k) {
    const std::string source = "1e" + std::to_string(k);
    Float value = 0;
    // The bounds passed in must keep every power within the type's range, or the test stops here.
    ASSERT_EQ(std::from_chars(source.data(), source.data() + source.size(), value).ec, std::errc{})
        << source;
    const std::string expected =
        power_of_ten_text(k, Layout<Float>::FIXED_MIN, Layout<Float>::FIXED_MAX);
    ShortText text;
    ASSERT_TRUE(write_text(value, text));
    EXPECT_EQ(text.view(), expected);
    // The negated value must give the same text behind a minus sign, so one expected string serves
    // both.
    ASSERT_TRUE(write_text(-value, text));
    EXPECT_EQ(text.view(), "-" + expected);
  }
}

// 1e-323 is subnormal, and 1e-324 would be too small to read as a nonzero double. Powers above
// 1e22 have no exact double, yet the single digit must still come out.
TEST(NumberText, EveryPowerOfTenDouble) { check_powers_of_ten<double>(-323, 308); }

TEST(NumberText, EveryPowerOfTenFloat) { check_powers_of_ten<float>(-45, 38); }

// The two integer writers, which must give the same text for every value.
using U64Writer = char* (*)(char*, std::uint64_t) noexcept;
// Every integer test loops over this table, so a writer added here is covered by all of them.
// noexcept is part of the pointer type, so a writer without it does not convert.
constexpr U64Writer U64_WRITERS[] = {nt::write_u64, nt::write_u64_wide};

// The text a writer gives, checking that it stays inside MAX_INTEGER_TEXT bytes.
std::string formatted_u64(std::uint64_t value, U64Writer write) {
  // The eight extra bytes are the guard that the loop below inspects.
  char buffer[nt::MAX_INTEGER_TEXT + 8];
  std::memset(buffer, UNTOUCHED, sizeof buffer);
  const char* end = write(buffer, value);
  for (std::size_t i = nt::MAX_INTEGER_TEXT; i < sizeof buffer; ++i) {
    // The message is returned in place of the digits, so the caller's comparison fails and
    // displays it.
    if (buffer[i] != UNTOUCHED) return "wrote byte " + std::to_string(i);
  }
  // The cast gives both iterators the type const char*, which the string's range constructor needs
  // to be chosen.
  return std::string(static_cast<const char*>(buffer), end);
}

struct U64Case {
  std::uint64_t value;
  const char* text;
};

void PrintTo(const U64Case& c, std::ostream* os) { *os << c.text; }

class WriteU64 : public testing::TestWithParam<U64Case> {};

TEST_P(WriteU64, WritesDigits) {
  // EXPECT_EQ lets the loop go on, so one run shows whether one writer or both give a wrong text.
  for (U64Writer write : U64_WRITERS) {
    EXPECT_EQ(formatted_u64(GetParam().value, write), GetParam().text);
  }
}

// 10203 and 100000001 have inner zeros that must not be dropped, and 9007199254740993 is 2^53 + 1,
// which a double cannot hold. The last value is the largest, with 20 digits. Literals above
// 9223372036854775807 need the ULL suffix because they fit no signed type.
INSTANTIATE_TEST_SUITE_P(
    NumberText, WriteU64,
    testing::Values(U64Case{0, "0"}, U64Case{1, "1"}, U64Case{9, "9"}, U64Case{10, "10"},
                    U64Case{99, "99"}, U64Case{100, "100"}, U64Case{10203, "10203"},
                    U64Case{12345678, "12345678"}, U64Case{99999999, "99999999"},
                    U64Case{100000000, "100000000"}, U64Case{100000001, "100000001"},
                    U64Case{4294967295, "4294967295"}, U64Case{4294967296, "4294967296"},
                    U64Case{9999999999999999, "9999999999999999"},
                    U64Case{10000000000000000, "10000000000000000"},
                    U64Case{10000000000000001, "10000000000000001"},
                    U64Case{99999999999999999, "99999999999999999"},
                    U64Case{9007199254740993, "9007199254740993"},
                    U64Case{999999999999999999, "999999999999999999"},
                    U64Case{1000000000000000000, "1000000000000000000"},
                    U64Case{9223372036854775807, "9223372036854775807"},
                    U64Case{9223372036854775808ULL, "9223372036854775808"},
                    U64Case{9999999999999999999ULL, "9999999999999999999"},
                    U64Case{10000000000000000000ULL, "10000000000000000000"},
                    U64Case{18446744073709551615ULL, "18446744073709551615"}));

TEST(NumberText, WriteU64RandomWidths) {
  std::mt19937_64 rng(0x5eed'0005);
  for (int i = 0, count = quarvel_test::random_count(1'000'000); i < count; ++i) {
    // Widths from 0 to 64 are equally likely, which makes short texts common. Unshifted draws
    // would nearly all have 19 or 20 digits.
    const auto width = static_cast<int>(rng() % 65);
    // Width 0 is handled apart because shifting a 64-bit value by 64 is undefined.
    const std::uint64_t value = width == 0 ? 0 : rng() >> (64 - width);
    // Exactly enough for the largest value, as std::to_chars adds no terminator.
    char expected[20];
    const auto result = std::to_chars(expected, expected + sizeof expected, value);
    for (U64Writer write : U64_WRITERS) {
      ASSERT_EQ(formatted_u64(value, write), std::string_view(expected, result.ptr)) << value;
    }
  }
}

// The eight-character text of every value below 10^8 (every d-th one when the random tests are
// divided by d), which the fixed-point pairs must give exactly.
TEST(NumberText, EightDigitsEveryValue) {
  constexpr std::uint32_t TEN_8 = 100'000'000;
  // random_count has to return between 1 and TEN_8 here: a larger result would make the stride 0
  // and the loop endless.
  const std::uint32_t stride = TEN_8 / quarvel_test::random_count(TEN_8);
  for (std::uint32_t v = 0; v < TEN_8; v += stride) {
    std::uint64_t expected = 0;
    std::uint32_t rest = v;
    // Digits come off from the right, so the last one goes to the highest byte and the first to
    // the lowest, the order in which a little-endian store puts them in memory. Leading zeros
    // stay: 42 gives six '0' bytes, then '4' and '2'.
    for (int k = 7; k >= 0; --k, rest /= 10) {
      // The digit is widened before the shift, since moving a 32-bit value by up to 56 bits is
      // undefined.
      expected |= std::uint64_t{'0' + rest % 10} << (8 * k);
    }
    ASSERT_EQ(nt::eight_digits(v), expected) << v;
  }
}

// Every value below 10^5 (the four-digit word and its change to eight digits), and the
// neighbours of every power of ten, where the writer changes the number of words it writes.
TEST(NumberText, WriteU64SmallValuesAndPowersOfTen) {
  std::vector<std::uint64_t> values;
  for (std::uint64_t v = 0; v < 100'000; ++v) values.push_back(v);
  for (std::uint64_t power = 1; power <= 10'000'000'000'000'000'000ULL; power *= 10) {
    // For power 1 this adds 0, 1 and 2, which the loop above already added; the repeats do no
    // harm.
    values.insert(values.end(), {power - 1, power, power + 1});
    // The loop condition cannot end the loop by itself. After 10^19 the product would wrap to
    // 7766279631452241920, which is still below the limit. The check comes after the insert so
    // that 10^19 and its neighbours are included.
    if (power > ~std::uint64_t{0} / 10) break;
  }
  values.push_back(~std::uint64_t{0});
  for (std::uint64_t value : values) {
    char expected[20];
    const auto result = std::to_chars(expected, expected + sizeof expected, value);
    for (U64Writer write : U64_WRITERS) {
      ASSERT_EQ(formatted_u64(value, write), std::string_view(expected, result.ptr)) << value;
    }
  }
}

}  // namespace
