// Unit tests of the 16-byte block routines: the native layer of this build (SSE2 on x86-64, NEON on
// aarch64) and the portable one, each against a plain byte loop.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "block16.hpp"

namespace {

namespace block16 = quarvel::block16;

using Bytes = std::array<std::uint8_t, 16>;

bool needs_escape(std::uint8_t byte) { return byte < 0x20 || byte == '"' || byte == '\\'; }

bool quote_or_backslash(std::uint8_t byte) { return byte == '"' || byte == '\\'; }

// Bit i set when lane i satisfies test.
template <class Test>
std::uint32_t reference_lanes(const Bytes& bytes, Test test) {
  std::uint32_t lanes = 0;
  for (unsigned i = 0; i < 16; ++i) {
    if (test(bytes[i])) lanes |= 1u << i;
  }
  return lanes;
}

// The layer's mask as bit i per lane; fails when a lane's bits are neither all set nor all clear.
template <class Layer>
std::uint32_t lanes_of(typename Layer::Mask mask) {
  using Mask = typename Layer::Mask;
  const Mask lane_bits = (Mask{1} << Layer::BITS_PER_LANE) - 1;
  std::uint32_t lanes = 0;
  for (unsigned i = 0; i < 16; ++i) {
    const Mask bits = (mask >> (i * Layer::BITS_PER_LANE)) & lane_bits;
    EXPECT_TRUE(bits == 0 || bits == lane_bits) << "lane " << i;
    if (bits != 0) lanes |= 1u << i;
  }
  return lanes;
}

// Blocks whose bytes come mostly from the boundaries of the tests: controls and 0x1F/0x20, quote,
// backslash, 0x7F/0x80 and 0xFF (where signed and unsigned compares differ), the UTF-8 limits
// 0xC0, 0xC4 and 0xF0, with plain bytes too.
class BlockGenerator {
 public:
  Bytes next() {
    static constexpr std::uint8_t EDGES[] = {0x00, 0x01, 0x08, 0x0A, 0x1F, 0x20, 0x21, '"',
                                             '\\', 'a',  0x7F, 0x80, 0x9F, 0xA0, 0xBF, 0xC0,
                                             0xC3, 0xC4, 0xDC, 0xEF, 0xF0, 0xFF};
    Bytes bytes;
    for (std::uint8_t& byte : bytes) {
      byte = random_() % 2 == 0 ? EDGES[random_() % std::size(EDGES)]
                                : static_cast<std::uint8_t>(random_());
    }
    return bytes;
  }

 private:
  std::mt19937_64 random_{20261216};
};

template <class Layer>
class Block16Layer : public testing::Test {};

using Layers = testing::Types<block16::Native, block16::Portable>;

class LayerNames {
 public:
  template <class Layer>
  static std::string GetName(int) {
    return std::is_same_v<Layer, block16::Portable> ? "portable" : "native";
  }
};

TYPED_TEST_SUITE(Block16Layer, Layers, LayerNames);

constexpr int RANDOM_BLOCKS = 20000;

TYPED_TEST(Block16Layer, MasksMatchByteLoop) {
  using Layer = TypeParam;
  BlockGenerator generator;
  for (int i = 0; i < RANDOM_BLOCKS; ++i) {
    const Bytes bytes = generator.next();
    const typename Layer::Block block = Layer::load(bytes.data());
    ASSERT_EQ(lanes_of<Layer>(block16::escape_mask<Layer>(block)),
              reference_lanes(bytes, needs_escape))
        << "block " << i;
    ASSERT_EQ(lanes_of<Layer>(block16::quote_or_backslash_mask<Layer>(block)),
              reference_lanes(bytes, quote_or_backslash))
        << "block " << i;
    ASSERT_EQ(lanes_of<Layer>(block16::non_ascii_mask<Layer>(block)),
              reference_lanes(bytes, [](std::uint8_t byte) { return byte >= 0x80; }))
        << "block " << i;
    // The limits of the UTF-8 shape: continuation bytes, and the lead bytes of wider characters.
    for (const std::uint8_t limit : {0xC0, 0xC4, 0xF0}) {
      ASSERT_EQ(lanes_of<Layer>(Layer::mask(Layer::below(block, limit))),
                reference_lanes(bytes, [&](std::uint8_t byte) { return byte < limit; }))
          << "block " << i << ", limit " << unsigned{limit};
    }
  }
}

TYPED_TEST(Block16Layer, EscapeBitsOfARunMatchByteLoop) {
  using Layer = TypeParam;
  BlockGenerator generator;
  for (int i = 0; i < RANDOM_BLOCKS / 4; ++i) {
    block16::Run<Layer> run;
    std::uint64_t expected = 0;
    for (std::size_t k = 0; k < block16::RUN_BLOCKS; ++k) {
      const Bytes bytes = generator.next();
      run[k] = Layer::load(bytes.data());
      expected |= std::uint64_t{reference_lanes(bytes, needs_escape)} << (16 * k);
    }
    ASSERT_EQ(block16::escape_bits<Layer>(run), expected) << "run " << i;
  }
}

TYPED_TEST(Block16Layer, FirstLanesAndFirstLane) {
  using Layer = TypeParam;
  BlockGenerator generator;
  for (int i = 0; i < RANDOM_BLOCKS; ++i) {
    const Bytes bytes = generator.next();
    const auto mask = block16::escape_mask<Layer>(Layer::load(bytes.data()));
    const std::uint32_t lanes = reference_lanes(bytes, needs_escape);
    for (std::size_t n = 0; n < 16; ++n) {
      ASSERT_EQ(lanes_of<Layer>(block16::first_lanes<Layer>(mask, n)), lanes & ((1u << n) - 1));
    }
    if (lanes != 0) {
      ASSERT_EQ(block16::first_lane<Layer>(mask), static_cast<unsigned>(std::countr_zero(lanes)));
    }
  }
}

TYPED_TEST(Block16Layer, StoreWritesTheLoadedBytes) {
  using Layer = TypeParam;
  BlockGenerator generator;
  for (int i = 0; i < 100; ++i) {
    const Bytes bytes = generator.next();
    Bytes stored{};
    Layer::store(stored.data(), Layer::load(bytes.data()));
    ASSERT_EQ(stored, bytes);
  }
}

// Each n from 1 to 15, with the text at the very end of its own allocation so that a read past
// it is caught by the sanitizer build.
TYPED_TEST(Block16Layer, LoadShortReadsExactlyTheText) {
  using Layer = TypeParam;
  BlockGenerator generator;
  for (std::size_t n = 1; n < 16; ++n) {
    for (int round = 0; round < 20; ++round) {
      const Bytes bytes = generator.next();
      const auto text = std::make_unique<char[]>(n);
      std::memcpy(text.get(), bytes.data(), n);
      Bytes stored;
      stored.fill(0xAA);
      Layer::store(stored.data(), block16::load_short<Layer>(text.get(), n));
      Bytes expected{};
      std::memcpy(expected.data(), bytes.data(), n);
      ASSERT_EQ(stored, expected) << "n = " << n;
    }
  }
}

// A quote or backslash at every offset of the first blocks, after bytes that look alike. The text
// before it is ASCII or holds one byte from 0x80 up, and a byte from 0x80 up may follow it, in its
// block or a later one, without counting.
TYPED_TEST(Block16Layer, PlainText) {
  using Layer = TypeParam;
  std::mt19937_64 random(7);
  enum class High { None, Before, After };
  for (std::size_t offset = 0; offset < 80; ++offset) {
    for (const char target : {'"', '\\'}) {
      for (const High high : {High::None, High::Before, High::After}) {
        std::vector<std::uint8_t> text(offset + 1 + 64);
        for (std::uint8_t& byte : text) {
          do {
            byte = static_cast<std::uint8_t>(random() % 0x80);
          } while (quote_or_backslash(byte));
        }
        text[offset] = static_cast<std::uint8_t>(target);
        if (random() % 2 == 0) text[offset + 1] = '"';
        const auto high_byte = static_cast<std::uint8_t>(0x80 + random() % 0x80);
        if (high == High::Before && offset > 0) text[random() % offset] = high_byte;
        if (high == High::After) text[offset + 1 + random() % 64] = high_byte;
        const block16::PlainText plain = block16::plain_text<Layer>(text.data());
        ASSERT_EQ(plain.length, offset);
        ASSERT_EQ(plain.ascii, high != High::Before || offset == 0) << "offset " << offset;
      }
    }
  }
}

// The digit values of v < 10^8, one a byte, the first in the lowest byte.
std::uint64_t reference_digit_word(std::uint64_t v) {
  std::uint64_t word = 0;
  for (int place = 7; place >= 0; --place, v /= 10) word |= (v % 10) << (8 * place);
  return word;
}

// Every power of ten below 10^8, its neighbours, and random values of every digit count.
TYPED_TEST(Block16Layer, DigitWordsMatchDigitLoop) {
  using Layer = TypeParam;
  std::vector<std::uint64_t> values = {0, 99999999};
  for (std::uint64_t p = 1; p < 100000000; p *= 10) {
    values.insert(values.end(), {p - 1, p, p + 1});
  }
  std::mt19937_64 random(20261216);
  for (int i = 0; i < RANDOM_BLOCKS; ++i) {
    values.push_back(random() % (std::uint64_t{1} << (random() % 27 + 1)) % 100000000);
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::uint64_t first = values[i];
    const std::uint64_t second = values[values.size() - 1 - i];
    const quarvel::digits::Words words = Layer::digit_words(first, second);
    ASSERT_EQ(words.first, reference_digit_word(first)) << first << ", " << second;
    ASSERT_EQ(words.second, reference_digit_word(second)) << first << ", " << second;
  }
}

}  // namespace
