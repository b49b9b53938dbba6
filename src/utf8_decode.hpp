// Decoding of valid UTF-8 into code units of one width: the narrowest that holds every character,
// found before decoding, so that a string is made once at its final width.
#pragma once

#include <simdutf.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "block16.hpp"
#include "swar.hpp"

namespace quarvel::utf8 {

// Text from this many bytes on goes to simdutf's vector converters, whose setup a short string
// does not repay. Measured on mixed-script text with emoji (ns per byte, own loop against
// simdutf): 2.4 against 2.8 at 32 bytes, 2.1 against 1.7 at 64, 1.9 against 0.28 for strings of
// kilobytes, where the loop's branch on each character's width mispredicts.
inline constexpr std::size_t VECTOR_DECODE_MIN = 64;

// What a string object needs before its characters are written: how many there are and the
// widest of them.
struct Shape {
  std::size_t characters;
  // 0x7F, 0xFF, 0xFFFF or 0x10FFFF: the largest character of the narrowest width that holds them
  // all.
  std::uint32_t max_character;
};

// The shape of valid UTF-8 text. Every byte from 0x80 to 0xBF continues a character, so the
// characters are the bytes less those. The largest byte tells the width: lead bytes 0xC2 and
// 0xC3 begin U+0080 to U+00FF, 0xC4 to 0xDF begin U+0100 to U+07FF, 0xE0 to 0xEF U+0800 to
// U+FFFF, and 0xF0 to 0xF4 the characters above; continuation bytes are all below 0xC2.
//
// Text shorter than VECTOR_DECODE_MIN is read in 16-byte blocks, whose lanes past the text are
// left out of the counts: the 15 bytes after the text must be readable, as they are for every
// string of the padded input. Byte loops, which the compiler vectorises for long text, took 26 ns
// for strings of 22 bytes in mixed scripts, the blocks 12 ns. Longer text is counted by simdutf.
template <class Layer = block16::Native>
inline Shape shape(const char* text, std::size_t length) noexcept {
  using Mask = typename Layer::Mask;
  constexpr Mask ALL = block16::ALL_LANES<Layer>;
  std::size_t characters = length;
  Mask non_ascii = 0;
  Mask from_c4 = 0;  // lead bytes of characters from U+0100
  Mask from_f0 = 0;  // lead bytes of characters from U+10000
  if (length < VECTOR_DECODE_MIN) {
    std::size_t continuation_bits = 0;
    for (std::size_t i = 0; i < length; i += block16::SIZE) {
      const typename Layer::Block block = Layer::load(text + i);
      const Mask lanes =
          length - i >= block16::SIZE ? ALL : block16::first_lanes<Layer>(ALL, length - i);
      const Mask high = Layer::mask(Layer::non_ascii(block)) & lanes;
      continuation_bits += swar::count_bits(high & Layer::mask(Layer::below(block, 0xC0)));
      non_ascii |= high;
      from_c4 |= ~Layer::mask(Layer::below(block, 0xC4)) & lanes;
      from_f0 |= ~Layer::mask(Layer::below(block, 0xF0)) & lanes;
    }
    characters -= continuation_bits / Layer::BITS_PER_LANE;
  } else {
    unsigned char max_byte = 0;
    for (std::size_t i = 0; i < length; ++i) {
      const auto byte = static_cast<unsigned char>(text[i]);
      max_byte = byte > max_byte ? byte : max_byte;
    }
    characters = simdutf::count_utf8(text, length);
    non_ascii = max_byte >= 0x80;
    from_c4 = max_byte >= 0xC4;
    from_f0 = max_byte >= 0xF0;
  }
  const std::uint32_t max_character = from_f0     ? 0x10FFFF
                                      : from_c4   ? 0xFFFF
                                      : non_ascii ? 0xFF
                                                  : 0x7F;
  return {characters, max_character};
}

// The vector conversions, one per code unit. Each is given valid UTF-8 whose characters all fit
// its unit, so that Latin-1 and UTF-16 (with no surrogate pair: no character is above U+FFFF)
// coincide with the 1- and 2-byte units of a string.
inline std::size_t convert(const char* text, std::size_t length, std::uint8_t* out) noexcept {
  return simdutf::convert_valid_utf8_to_latin1(text, length, reinterpret_cast<char*>(out));
}
inline std::size_t convert(const char* text, std::size_t length, std::uint16_t* out) noexcept {
  return simdutf::convert_valid_utf8_to_utf16(text, length, reinterpret_cast<char16_t*>(out));
}
inline std::size_t convert(const char* text, std::size_t length, std::uint32_t* out) noexcept {
  return simdutf::convert_valid_utf8_to_utf32(text, length, reinterpret_cast<char32_t*>(out));
}

// Writes the characters of valid UTF-8 text as code units of type Unit (std::uint8_t,
// std::uint16_t or std::uint32_t), each of which must hold every character of the text, and
// returns how many it wrote. Long text goes to the vector converters; in short text, runs of ASCII
// go eight bytes at a time.
template <class Unit>
inline std::size_t decode(const char* text, std::size_t length, Unit* out) noexcept {
  if (length >= VECTOR_DECODE_MIN) return convert(text, length, out);
  Unit* const start = out;
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  const unsigned char* const end = p + length;
  while (p < end) {
    if (end - p >= 8) {
      const std::uint64_t word = swar::load_le64(p);
      if ((word & swar::HIGH_BITS) == 0) {
        for (int i = 0; i < 8; ++i) out[i] = static_cast<Unit>(p[i]);
        p += 8;
        out += 8;
        continue;
      }
    }
    const unsigned lead = *p;
    std::uint32_t character;
    if (lead < 0x80) {
      character = lead;
      p += 1;
    } else if (lead < 0xE0) {
      character = ((lead & 0x1Fu) << 6) | (p[1] & 0x3Fu);
      p += 2;
    } else if (lead < 0xF0) {
      character = ((lead & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
      p += 3;
    } else {
      character =
          ((lead & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu);
      p += 4;
    }
    *out++ = static_cast<Unit>(character);
  }
  return static_cast<std::size_t>(out - start);
}

}  // namespace quarvel::utf8
