// Per-value cost of the number writers, the float row writers and the digit generators, for
// choosing between them.
//
// usage: quarvel-float-bench CANADA_JSON [SET CANDIDATE]
// Without SET and CANDIDATE, checks that the Schubfach candidate gives Dragonbox's digits for
// every input, then times every candidate on every input set and prints ns per value.
// With them, runs that one pairing once, for counting instructions under callgrind:
//   valgrind --tool=callgrind --toggle-collect='*run_*' quarvel-float-bench canada.json canada
//   schubfach
// and divide the total by the value count the program prints.
#include <dragonbox/dragonbox.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "number_rows.hpp"
#include "number_text.hpp"
#include "schubfach.hpp"

namespace {

namespace nt = quarvel::number_text;

constexpr std::size_t RANDOM_COUNT = 1'000'000;
constexpr int REPEATS = 7;

// Every number token of a JSON text, read as a double.
std::vector<double> numbers_of(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  std::vector<double> numbers;
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    if (*p == '-' || (*p >= '0' && *p <= '9')) {
      double value = 0;
      const auto result = std::from_chars(p, end, value);
      numbers.push_back(value);
      p = result.ptr;
    } else if (*p == '"') {
      p = std::find(p + 1, end, '"') + 1;
    } else {
      ++p;
    }
  }
  return numbers;
}

template <class Float, class Bits>
std::vector<Float> random_patterns(std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<Float> values;
  while (values.size() < RANDOM_COUNT) {
    const auto value = std::bit_cast<Float>(static_cast<Bits>(rng()));
    if (std::isfinite(value) && value != 0) values.push_back(value);
  }
  return values;
}

// Samples of the standard normal distribution, like the arrays of measured or simulated data:
// their decimal exponents (mostly -1 and 0) and digit counts (mostly 16 and 17 for doubles) change
// at random from one value to the next, which costs the layout's branches what sorted samples do
// not.
template <class Float>
std::vector<Float> normal_values(std::uint64_t seed, bool sorted) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> normal;
  std::vector<Float> values;
  while (values.size() < RANDOM_COUNT) {
    const auto value = static_cast<Float>(normal(rng));
    if (value != 0) values.push_back(value);
  }
  if (sorted) std::sort(values.begin(), values.end());
  return values;
}

std::vector<std::uint64_t> random_integers(std::uint64_t seed, std::uint64_t below) {
  std::mt19937_64 rng(seed);
  std::vector<std::uint64_t> values(RANDOM_COUNT);
  for (auto& v : values) v = rng() % below;
  return values;
}

// The candidates. Each folds its results into a checksum so that no work can be dropped.
template <class Float>
[[gnu::noinline]] std::uint64_t run_dragonbox(const std::vector<Float>& values) {
  std::uint64_t sum = 0;
  for (Float v : values) {
    const auto d = jkj::dragonbox::to_decimal(v, jkj::dragonbox::policy::sign::ignore,
                                              jkj::dragonbox::policy::trailing_zero::remove);
    sum += d.significand + static_cast<std::uint64_t>(d.exponent);
  }
  return sum;
}

template <class Float>
[[gnu::noinline]] std::uint64_t run_schubfach(const std::vector<Float>& values) {
  std::uint64_t sum = 0;
  for (Float v : values) {
    const auto d = quarvel::bench::schubfach::shortest_decimal(v);
    sum += d.significand + static_cast<std::uint64_t>(d.exponent);
  }
  return sum;
}

// Writes every value one after another into one buffer, as the serializer does, so that no
// text is read back while its stores are in flight.
template <class Float>
[[gnu::noinline]] std::uint64_t run_writer(const std::vector<Float>& values) {
  static std::vector<char> output;
  output.resize(values.size() * nt::FLOAT_WRITE_ROOM);
  char* end = output.data();
  for (Float v : values) {
    if constexpr (sizeof(Float) == 8) {
      end = nt::write_double(end, v);
    } else {
      end = nt::write_float(end, v);
    }
    *end++ = ',';
  }
  std::uint64_t sum = static_cast<std::uint64_t>(end - output.data());
  for (const char* p = output.data(); p < end; p += 8) sum += static_cast<unsigned char>(*p);
  return sum;
}

// The row writer this processor runs, on the values as one row, as numpy arrays are written.
template <class Float>
[[gnu::noinline]] std::uint64_t run_row(const std::vector<Float>& values) {
  static std::vector<char> output;
  output.resize(values.size() * (nt::MAX_DOUBLE_TEXT + 1) + quarvel::number_rows::ROW_WRITE_ROOM);
  const quarvel::number_rows::Variant& row = quarvel::number_rows::best();
  char* end;
  if constexpr (sizeof(Float) == 8) {
    end = row.doubles(output.data(), values.data(), values.size());
  } else {
    end = row.floats(output.data(), values.data(), values.size());
  }
  std::uint64_t sum = static_cast<std::uint64_t>(end - output.data());
  for (const char* p = output.data(); p < end; p += 8) sum += static_cast<unsigned char>(*p);
  return sum;
}

[[gnu::noinline]] std::uint64_t run_write_u64(const std::vector<std::uint64_t>& values) {
  char digits[nt::MAX_INTEGER_TEXT] = {};
  std::uint64_t sum = 0;
  for (std::uint64_t v : values) {
    const char* end = nt::write_u64(digits, v);
    std::uint64_t words[2];
    std::uint32_t last;
    std::memcpy(words, digits, sizeof words);  // every digit is read, so none goes unwritten
    std::memcpy(&last, digits + sizeof words, sizeof last);
    sum += static_cast<std::uint64_t>(end - digits) + words[0] + words[1] + last;
  }
  return sum;
}

struct Inputs {
  std::vector<double> canada;
  std::vector<double> random64;
  std::vector<float> random32;
  std::vector<double> normal64;
  std::vector<double> sorted_normal64;
  std::vector<float> normal32;
  std::vector<std::uint64_t> small_integers;  // 0 to 9999
  std::vector<std::uint64_t> integers_to_2_53;
};

// One pairing of an input set and a candidate.
struct Pairing {
  const char* set;
  const char* candidate;
  std::uint64_t (*run)(const Inputs&);
  std::size_t (*count)(const Inputs&);
};

constexpr Pairing PAIRINGS[] = {
    {"canada", "dragonbox", [](const Inputs& in) { return run_dragonbox(in.canada); },
     [](const Inputs& in) { return in.canada.size(); }},
    {"canada", "schubfach", [](const Inputs& in) { return run_schubfach(in.canada); },
     [](const Inputs& in) { return in.canada.size(); }},
    {"canada", "write_double", [](const Inputs& in) { return run_writer(in.canada); },
     [](const Inputs& in) { return in.canada.size(); }},
    {"random64", "dragonbox", [](const Inputs& in) { return run_dragonbox(in.random64); },
     [](const Inputs& in) { return in.random64.size(); }},
    {"random64", "schubfach", [](const Inputs& in) { return run_schubfach(in.random64); },
     [](const Inputs& in) { return in.random64.size(); }},
    {"random64", "write_double", [](const Inputs& in) { return run_writer(in.random64); },
     [](const Inputs& in) { return in.random64.size(); }},
    {"random32", "dragonbox", [](const Inputs& in) { return run_dragonbox(in.random32); },
     [](const Inputs& in) { return in.random32.size(); }},
    {"random32", "schubfach", [](const Inputs& in) { return run_schubfach(in.random32); },
     [](const Inputs& in) { return in.random32.size(); }},
    {"random32", "write_float", [](const Inputs& in) { return run_writer(in.random32); },
     [](const Inputs& in) { return in.random32.size(); }},
    {"normal64", "dragonbox", [](const Inputs& in) { return run_dragonbox(in.normal64); },
     [](const Inputs& in) { return in.normal64.size(); }},
    {"normal64", "write_double", [](const Inputs& in) { return run_writer(in.normal64); },
     [](const Inputs& in) { return in.normal64.size(); }},
    {"normal64", "row", [](const Inputs& in) { return run_row(in.normal64); },
     [](const Inputs& in) { return in.normal64.size(); }},
    {"random64", "row", [](const Inputs& in) { return run_row(in.random64); },
     [](const Inputs& in) { return in.random64.size(); }},
    {"canada", "row", [](const Inputs& in) { return run_row(in.canada); },
     [](const Inputs& in) { return in.canada.size(); }},
    {"sorted_normal64", "write_double",
     [](const Inputs& in) { return run_writer(in.sorted_normal64); },
     [](const Inputs& in) { return in.sorted_normal64.size(); }},
    {"normal32", "dragonbox", [](const Inputs& in) { return run_dragonbox(in.normal32); },
     [](const Inputs& in) { return in.normal32.size(); }},
    {"normal32", "write_float", [](const Inputs& in) { return run_writer(in.normal32); },
     [](const Inputs& in) { return in.normal32.size(); }},
    {"normal32", "row", [](const Inputs& in) { return run_row(in.normal32); },
     [](const Inputs& in) { return in.normal32.size(); }},
    {"random32", "row", [](const Inputs& in) { return run_row(in.random32); },
     [](const Inputs& in) { return in.random32.size(); }},
    {"small_integers", "write_u64",
     [](const Inputs& in) { return run_write_u64(in.small_integers); },
     [](const Inputs& in) { return in.small_integers.size(); }},
    {"integers_to_2_53", "write_u64",
     [](const Inputs& in) { return run_write_u64(in.integers_to_2_53); },
     [](const Inputs& in) { return in.integers_to_2_53.size(); }},
};

// Inputs for which the candidate's digits differ from Dragonbox's.
template <class Float>
std::size_t disagreements(const std::vector<Float>& values) {
  std::size_t count = 0;
  for (Float v : values) {
    const auto expected = jkj::dragonbox::to_decimal(v, jkj::dragonbox::policy::sign::ignore,
                                                     jkj::dragonbox::policy::trailing_zero::remove);
    const auto got = quarvel::bench::schubfach::shortest_decimal(v);
    if (got.significand != expected.significand || got.exponent != expected.exponent) {
      if (count++ < 5) std::printf("disagree: %a\n", static_cast<double>(v));
    }
  }
  return count;
}

double best_ns_per_value(const Pairing& pairing, const Inputs& inputs, std::uint64_t& checksum) {
  double best = 1e300;
  for (int r = 0; r < REPEATS; ++r) {
    const auto start = std::chrono::steady_clock::now();
    checksum += pairing.run(inputs);
    const std::chrono::duration<double, std::nano> elapsed =
        std::chrono::steady_clock::now() - start;
    best = std::min(best, elapsed.count() / static_cast<double>(pairing.count(inputs)));
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 4) {
    std::fprintf(stderr, "usage: %s CANADA_JSON [SET CANDIDATE]\n", argv[0]);
    return 2;
  }
  Inputs inputs{numbers_of(argv[1]),
                random_patterns<double, std::uint64_t>(0x5eed'0101),
                random_patterns<float, std::uint32_t>(0x5eed'0102),
                normal_values<double>(0x5eed'0105, false),
                normal_values<double>(0x5eed'0105, true),
                normal_values<float>(0x5eed'0106, false),
                random_integers(0x5eed'0103, 10000),
                random_integers(0x5eed'0104, std::uint64_t{1} << 53)};
  if (argc == 2) {
    const std::size_t wrong = disagreements(inputs.canada) + disagreements(inputs.random64) +
                              disagreements(inputs.random32);
    std::printf("Schubfach candidate: %zu disagreements with Dragonbox\n", wrong);
    if (wrong != 0) return 1;
  }
  std::uint64_t checksum = 0;
  for (const Pairing& pairing : PAIRINGS) {
    if (argc == 4) {
      if (std::string_view(argv[2]) != pairing.set ||
          std::string_view(argv[3]) != pairing.candidate) {
        continue;
      }
      checksum += pairing.run(inputs);
      std::printf("%s %s: %zu values (checksum %llu)\n", pairing.set, pairing.candidate,
                  pairing.count(inputs), static_cast<unsigned long long>(checksum));
      return 0;
    }
    std::printf("%-17s %-13s %7.2f ns\n", pairing.set, pairing.candidate,
                best_ns_per_value(pairing, inputs, checksum));
  }
  if (argc == 4) {
    std::fprintf(stderr, "no pairing %s %s\n", argv[2], argv[3]);
    return 2;
  }
  std::printf("checksum %llu\n", static_cast<unsigned long long>(checksum));
  return 0;
}
