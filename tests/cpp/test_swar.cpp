// Unit tests of the word-at-a-time byte tests: lanes below a limit, and comparison of texts.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "swar.hpp"

namespace {

// Every byte value in every lane, beside neighbours on either side of the limit, for every limit:
// a carry or borrow between lanes, or a wrong rule on one side of 0x80, would flag a lane wrongly.
TEST(BytesBelow, FlagsExactlyTheLanesBelowEveryLimit) {
  for (unsigned limit = 1; limit <= 0xFF; ++limit) {
    for (unsigned byte = 0; byte <= 0xFF; ++byte) {
      for (unsigned lane = 0; lane < 8; ++lane) {
        std::uint64_t word = 0;
        std::uint64_t expected = 0;
        for (unsigned k = 0; k < 8; ++k) {
          const unsigned value =
              k == lane ? byte : (limit + k * 37 + (k % 2 == 0 ? 0 : 0x80)) & 0xFF;
          word |= std::uint64_t{value} << (8 * k);
          if (value < limit) expected |= std::uint64_t{0x80} << (8 * k);
        }
        ASSERT_EQ(quarvel::swar::bytes_below(word, static_cast<std::uint8_t>(limit)), expected)
            << "limit " << limit << ", byte " << byte << " in lane " << lane;
      }
    }
  }
}

// Single bits, their neighbours and random words, against a bit-by-bit count.
TEST(CountBits, CountsEveryBit) {
  std::mt19937_64 random(20261218);
  std::vector<std::uint64_t> words = {0, ~std::uint64_t{0}};
  for (unsigned i = 0; i < 64; ++i) {
    words.push_back(std::uint64_t{1} << i);
    words.push_back(~(std::uint64_t{1} << i));
    words.push_back((std::uint64_t{1} << i) - 1);
  }
  for (int i = 0; i < 10000; ++i) words.push_back(random() & random());
  for (const std::uint64_t word : words) {
    unsigned expected = 0;
    for (unsigned i = 0; i < 64; ++i) expected += (word >> i) & 1;
    ASSERT_EQ(quarvel::swar::count_bits(word), expected) << std::hex << word;
  }
}

// Every length up to a few words, at every alignment of either side: equal texts compare equal,
// and a single differing byte at any position, or in any bit of it, is found. Each text sits
// between guard bytes that differ from the other side's, so a read outside it would show.
TEST(SameBytes, FindsEveryDifferenceAndNothingOutside) {
  constexpr std::size_t MAX_LENGTH = 72;
  for (std::size_t n = 0; n <= MAX_LENGTH; ++n) {
    for (std::size_t shift = 0; shift < 8; ++shift) {
      std::vector<char> a(n + 16, 'x');
      std::vector<char> b(n + 16 + shift, 'y');
      char* text_a = a.data() + 8;
      char* text_b = b.data() + 8 + shift;
      for (std::size_t i = 0; i < n; ++i) text_a[i] = text_b[i] = static_cast<char>('a' + i % 26);
      ASSERT_TRUE(quarvel::swar::same_bytes(text_a, text_b, n)) << "length " << n;
      for (std::size_t i = 0; i < n; ++i) {
        for (int bit = 0; bit < 8; ++bit) {
          text_b[i] = static_cast<char>(text_b[i] ^ (1 << bit));
          ASSERT_FALSE(quarvel::swar::same_bytes(text_a, text_b, n))
              << "length " << n << ", byte " << i << ", bit " << bit;
          text_b[i] = static_cast<char>(text_b[i] ^ (1 << bit));
        }
      }
    }
  }
}

}  // namespace
