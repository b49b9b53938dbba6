// The row writers of every variant this processor runs against the per-value writers, byte for
// byte, on rows of random and chosen values of every type.
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

#include "number_rows.hpp"
#include "number_text.hpp"
#include "random_count.hpp"

namespace {

namespace fr = quarvel::number_rows;
namespace nt = quarvel::number_text;

constexpr char UNTOUCHED = '#';
constexpr std::size_t GUARD = 64;

template <class T>
constexpr std::size_t MAX_TEXT = std::is_integral_v<T> ? nt::MAX_INTEGER_TEXT
                                 : sizeof(T) == 8      ? nt::MAX_DOUBLE_TEXT
                                                       : nt::MAX_FLOAT_TEXT;

// The row as the per-value writers write it, and the standard library for integers.
template <class T>
std::string expected_row(const std::vector<T>& values) {
  std::string text;
  char buffer[nt::FLOAT_WRITE_ROOM];
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) text += ',';
    if constexpr (std::is_integral_v<T>) {
      text += std::to_string(values[i]);
    } else if (!std::isfinite(values[i])) {
      text += "null";
    } else {
      const char* end = sizeof(T) == 8 ? nt::write_double(buffer, static_cast<double>(values[i]))
                                       : nt::write_float(buffer, static_cast<float>(values[i]));
      text.append(buffer, static_cast<std::size_t>(end - buffer));
    }
  }
  return text;
}

// Writes the row with one variant in a buffer of exactly the room it may use, followed by guard
// bytes that must stay untouched.
template <class T>
testing::AssertionResult check_row(const fr::Variant& variant, const std::vector<T>& values) {
  const std::size_t room = values.size() * (MAX_TEXT<T> + 1) + fr::ROW_WRITE_ROOM;
  std::vector<char> buffer(room + GUARD, UNTOUCHED);
  const char* end;
  if constexpr (std::is_same_v<T, double>) {
    end = variant.doubles(buffer.data(), values.data(), values.size());
  } else if constexpr (std::is_same_v<T, float>) {
    end = variant.floats(buffer.data(), values.data(), values.size());
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    end = variant.int64s(buffer.data(), values.data(), values.size());
  } else {
    end = variant.uint64s(buffer.data(), values.data(), values.size());
  }
  for (std::size_t i = room; i < buffer.size(); ++i) {
    if (buffer[i] != UNTOUCHED) {
      return testing::AssertionFailure() << variant.name << ": byte " << i << " past the room";
    }
  }
  const std::string_view got(buffer.data(), static_cast<std::size_t>(end - buffer.data()));
  const std::string expected = expected_row<T>(values);
  if (got == expected) return testing::AssertionSuccess();
  std::size_t at = 0;
  while (at < got.size() && at < expected.size() && got[at] == expected[at]) ++at;
  const std::size_t from = at > 30 ? at - 30 : 0;
  return testing::AssertionFailure()
         << variant.name << ": differs at byte " << at << ": \"" << got.substr(from, 60)
         << "\" where \"" << std::string_view(expected).substr(from, 60) << "\"";
}

// Checks the values with every supported variant, as rows of a few lengths and as one row.
template <class T>
void check_values(const std::vector<T>& values) {
  std::size_t count = 0;
  const fr::Variant* variants = fr::variants(count);
  for (std::size_t v = 0; v < count; ++v) {
    if (!variants[v].supported()) continue;
    ASSERT_TRUE(check_row(variants[v], values));
    for (const std::size_t length : {7, 8, 9, 17, 100}) {
      for (std::size_t start = 0; start + length <= values.size() && start < 4096;
           start += length) {
        const std::vector<T> row(values.begin() + static_cast<std::ptrdiff_t>(start),
                                 values.begin() + static_cast<std::ptrdiff_t>(start + length));
        ASSERT_TRUE(check_row(variants[v], row));
      }
    }
  }
}

template <class Float, class Bits>
std::vector<Float> random_patterns(std::uint64_t seed, int exponent_bits, int bias, int width) {
  std::mt19937_64 rng(seed);
  std::vector<Float> values;
  const int significand_bits = 8 * sizeof(Float) - 1 - exponent_bits;
  for (int i = 0, count = quarvel_test::random_count(1'000'000); i < count; ++i) {
    auto bits = static_cast<Bits>(rng());
    // Half of them get a binary exponent near or inside the fixed-point range.
    if (i % 2 == 1) {
      const Bits mask = (Bits{1} << (8 * sizeof(Float) - 1)) | ((Bits{1} << significand_bits) - 1);
      const auto biased = static_cast<Bits>(bias - width / 3 + (bits >> significand_bits) % width);
      bits = (bits & mask) | static_cast<Bits>(biased << significand_bits);
    }
    values.push_back(std::bit_cast<Float>(bits));
  }
  return values;
}

TEST(NumberRows, RandomDoublePatterns) {
  check_values(random_patterns<double, std::uint64_t>(0x5eed'0201, 11, 1023, 76));
}

TEST(NumberRows, RandomFloatPatterns) {
  check_values(random_patterns<float, std::uint32_t>(0x5eed'0202, 8, 127, 68));
}

// Samples of measured data: the digit counts and decimal exponents change at random.
template <class Float>
std::vector<Float> normal_samples(std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> normal;
  std::vector<Float> values;
  for (int i = 0, count = quarvel_test::random_count(1'000'000); i < count; ++i) {
    values.push_back(static_cast<Float>(normal(rng) * (i % 3 == 0 ? 1000.0 : 1.0)));
  }
  return values;
}

TEST(NumberRows, NormalDoubles) { check_values(normal_samples<double>(0x5eed'0203)); }

TEST(NumberRows, NormalFloats) { check_values(normal_samples<float>(0x5eed'0204)); }

// Values of short decimal texts, whose shortest digits end in zeros in the scaled interval.
template <class Float>
std::vector<Float> short_decimals(std::uint64_t seed, int max_digits, int min_exponent,
                                  int max_exponent) {
  std::mt19937_64 rng(seed);
  std::vector<Float> values;
  for (int i = 0, count = quarvel_test::random_count(500'000); i < count; ++i) {
    std::string text = rng() % 2 ? "-" : "";
    const int n = 1 + static_cast<int>(rng() % static_cast<unsigned>(max_digits));
    for (int k = 0; k < n; ++k) text += static_cast<char>('0' + rng() % 10);
    text += "e" + std::to_string(min_exponent +
                                 static_cast<int>(rng() % static_cast<unsigned>(max_exponent -
                                                                                min_exponent + 1)));
    Float value = 0;
    if (std::from_chars(text.data(), text.data() + text.size(), value).ec == std::errc{}) {
      values.push_back(value);
    }
  }
  return values;
}

TEST(NumberRows, ShortDecimalDoubles) {
  check_values(short_decimals<double>(0x5eed'0205, 17, -30, 30));
}

TEST(NumberRows, ShortDecimalFloats) {
  check_values(short_decimals<float>(0x5eed'0206, 9, -20, 20));
}

// The edges of each format, mixed with ordinary values so that they meet every lane of a batch.
template <class Float>
std::vector<Float> edge_values() {
  using Limits = std::numeric_limits<Float>;
  const Float edges[] = {0,
                         -Float{0},
                         Limits::infinity(),
                         -Limits::infinity(),
                         Limits::quiet_NaN(),
                         -Limits::quiet_NaN(),
                         Limits::denorm_min(),
                         -Limits::denorm_min(),
                         Limits::min(),
                         std::nextafter(Limits::min(), Float{0}),
                         Limits::max(),
                         -Limits::max(),
                         Limits::epsilon(),
                         1,
                         2,
                         static_cast<Float>(0.5),
                         static_cast<Float>(0.1),
                         static_cast<Float>(1e7),
                         static_cast<Float>(123456789),
                         Float{1} / 3};
  std::vector<Float> values;
  std::mt19937_64 rng(0x5eed'0207);
  for (int round = 0; round < 64; ++round) {
    for (const Float edge : edges) {
      values.push_back(edge);
      for (int k = static_cast<int>(rng() % 9); k > 0; --k) {
        values.push_back(static_cast<Float>(static_cast<double>(rng() % 100000) / 7));
      }
    }
  }
  // Every power of two and of ten of the format.
  for (int e = Limits::min_exponent - Limits::digits; e < Limits::max_exponent; ++e) {
    values.push_back(std::ldexp(Float{1}, e));
  }
  for (int e = Limits::min_exponent10 - Limits::digits10; e <= Limits::max_exponent10; ++e) {
    values.push_back(static_cast<Float>(std::pow(10.0L, e)));
  }
  return values;
}

TEST(NumberRows, EdgesOfDoubles) { check_values(edge_values<double>()); }

TEST(NumberRows, EdgesOfFloats) { check_values(edge_values<float>()); }

// Integers of every digit count and sign: random bit patterns, their magnitudes cut to a random
// number of bits, and the edges of each type with the powers of ten and their neighbours.
template <class Int>
std::vector<Int> integer_values(std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<Int> values = {0, 1, std::numeric_limits<Int>::min(),
                             std::numeric_limits<Int>::max()};
  for (std::uint64_t power = 1; power <= std::numeric_limits<std::uint64_t>::max() / 10;
       power *= 10) {
    for (const std::uint64_t near : {power - 1, power, power + 1, power * 10 - 1}) {
      values.push_back(static_cast<Int>(near));
      values.push_back(static_cast<Int>(0 - near));
    }
  }
  for (int i = 0, count = quarvel_test::random_count(1'000'000); i < count; ++i) {
    const std::uint64_t bits = rng();
    values.push_back(static_cast<Int>(i % 2 == 0 ? bits : bits >> (bits % 64)));
  }
  return values;
}

TEST(NumberRows, Int64s) { check_values(integer_values<std::int64_t>(0x5eed'020A)); }

TEST(NumberRows, UInt64s) { check_values(integer_values<std::uint64_t>(0x5eed'020B)); }

// Rows of every length up to a few batches, starting at each lane, for the row's first value and
// the last ones after the batches.
TEST(NumberRows, EveryShortRow) {
  const std::vector<double> doubles = normal_samples<double>(0x5eed'0208);
  const std::vector<float> floats = normal_samples<float>(0x5eed'0209);
  std::size_t count = 0;
  const fr::Variant* variants = fr::variants(count);
  for (std::size_t v = 0; v < count; ++v) {
    if (!variants[v].supported()) continue;
    for (std::size_t length = 0; length <= 40; ++length) {
      for (std::size_t start = 0; start < 8; ++start) {
        ASSERT_TRUE(check_row(variants[v], std::vector<double>(doubles.begin() + start,
                                                               doubles.begin() + start + length)));
        ASSERT_TRUE(check_row(variants[v], std::vector<float>(floats.begin() + start,
                                                              floats.begin() + start + length)));
      }
    }
  }
}

}  // namespace
