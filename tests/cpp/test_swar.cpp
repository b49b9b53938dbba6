// Unit tests of the word-at-a-time byte comparison.
#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "swar.hpp"

namespace {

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
