// Unit tests of the UTF-8 decoder: the shape of a text and its characters at each width, against
// code points encoded by the test itself.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "random_count.hpp"
#include "utf8_decode.hpp"

namespace {

namespace utf8 = quarvel::utf8;

void append_utf8(std::string& text, std::uint32_t c) {
  if (c < 0x80) {
    text += static_cast<char>(c);
  } else if (c < 0x800) {
    text += static_cast<char>(0xC0 | (c >> 6));
    text += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    text += static_cast<char>(0xE0 | (c >> 12));
    text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    text += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    text += static_cast<char>(0xF0 | (c >> 18));
    text += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    text += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::uint32_t width_of(const std::vector<std::uint32_t>& characters) {
  std::uint32_t widest = 0;
  for (std::uint32_t c : characters) widest = std::max(widest, c);
  return widest < 0x80 ? 0x7F : widest < 0x100 ? 0xFF : widest < 0x10000 ? 0xFFFF : 0x10FFFF;
}

template <class Unit>
void expect_decoded(const std::string& text, const std::vector<std::uint32_t>& characters) {
  std::vector<Unit> units(characters.size() + 1, Unit{0xAA});
  ASSERT_EQ(utf8::decode(text.data(), text.size(), units.data()), characters.size());
  for (std::size_t i = 0; i < characters.size(); ++i) {
    ASSERT_EQ(units[i], characters[i]) << "character " << i;
  }
  ASSERT_EQ(units.back(), Unit{0xAA}) << "wrote past the last character";
}

// Each width's boundaries and the characters around the lead bytes that decide the width, mixed
// with runs of ASCII long enough for the eight-byte steps, at every width a text can have. The
// texts run from empty to a few hundred bytes, on both sides of the length from which the vector
// converters take over.
TEST(Utf8Decode, ShapeAndCharactersMatchEncodedCodePoints) {
  static constexpr std::uint32_t EDGES[] = {
      0x00,  0x41,  0x7F,   0x80,   0xBF,   0xC0,   0xE9,   0xFF,    0x100,   0x3A9,
      0x7FF, 0x800, 0x65E5, 0xD7FF, 0xE000, 0xFFFD, 0xFFFF, 0x10000, 0x1F600, 0x10FFFF};
  std::mt19937_64 random(20261216);
  for (int round = 0, rounds = quarvel_test::random_count(20000); round < rounds; ++round) {
    // Limits the characters to one width class, so that every width is decoded.
    const std::uint32_t limit =
        std::vector<std::uint32_t>{0x80, 0x100, 0x10000, 0x110000}[round % 4];
    std::vector<std::uint32_t> characters;
    const auto count = random() % 100;
    for (std::uint64_t i = 0; i < count; ++i) {
      std::uint32_t c;
      switch (random() % 3) {
        case 0:
          c = EDGES[random() % std::size(EDGES)];
          break;
        case 1:
          c = static_cast<std::uint32_t>('a' + random() % 26);
          break;
        default:
          do {
            c = static_cast<std::uint32_t>(random() % limit);
          } while (c >= 0xD800 && c < 0xE000);
          break;
      }
      if (c < limit) characters.push_back(c);
    }
    std::string text;
    for (std::uint32_t c : characters) append_utf8(text, c);
    // The shape reads short text in whole blocks: the bytes after it, which it must not count,
    // are lead and continuation bytes of the widest characters.
    std::string padded = text;
    for (std::size_t i = 0; i < quarvel::block16::SIZE; ++i) padded += i % 2 == 0 ? '\xF4' : '\x80';
    const std::uint32_t width = width_of(characters);
    for (const utf8::Shape shape :
         {utf8::shape(padded.data(), text.size()),
          utf8::shape<quarvel::block16::Portable>(padded.data(), text.size())}) {
      ASSERT_EQ(shape.characters, characters.size());
      ASSERT_EQ(shape.max_character, width);
    }
    if (width <= 0xFF) expect_decoded<std::uint8_t>(text, characters);
    if (width <= 0xFFFF) expect_decoded<std::uint16_t>(text, characters);
    expect_decoded<std::uint32_t>(text, characters);
  }
}

}  // namespace
