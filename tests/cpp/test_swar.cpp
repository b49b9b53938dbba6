// The word-at-a-time escape test agrees with a byte-by-byte test on every relevant word.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "swar.hpp"

namespace {

bool needs_escape_bytewise(std::uint64_t word) {
  for (int i = 0; i < 8; ++i) {
    auto b = static_cast<unsigned char>(word >> (8 * i));
    if (b < 0x20 || b == '"' || b == '\\') return true;
  }
  return false;
}

TEST(Swar, EverySingleByteInEveryLane) {
  for (int lane = 0; lane < 8; ++lane) {
    for (int fill : {0x41, 0x7F, 0x80, 0xFF, 0x20, 0x21, 0x23, 0x5B, 0x5D}) {
      for (int b = 0; b < 256; ++b) {
        std::uint64_t word = 0;
        for (int i = 0; i < 8; ++i) {
          word |= static_cast<std::uint64_t>(i == lane ? b : fill) << (8 * i);
        }
        ASSERT_EQ(quarvel::swar::needs_escape(word), needs_escape_bytewise(word))
            << std::hex << word;
      }
    }
  }
}

TEST(Swar, RandomWordsOfInterestingBytes) {
  const unsigned char interesting[] = {0x00, 0x01, 0x1F, 0x20, 0x21, 0x22, 0x23, 0x5B, 0x5C,
                                       0x5D, 0x7F, 0x80, 0x9F, 0xA2, 0xDC, 0xFF, 'a', 'z'};
  std::mt19937_64 rng(7);
  for (int n = 0; n < 2'000'000; ++n) {
    std::uint64_t word = 0;
    for (int i = 0; i < 8; ++i) {
      word |= static_cast<std::uint64_t>(interesting[rng() % sizeof interesting]) << (8 * i);
    }
    ASSERT_EQ(quarvel::swar::needs_escape(word), needs_escape_bytewise(word)) << std::hex << word;
  }
}

}  // namespace
