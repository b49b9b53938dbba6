// Decoding of valid UTF-8 into code units of one width: the narrowest that holds every character,
// found before decoding, so that a string is made once at its final width.
#pragma once

#include <simdutf.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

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
inline Shape shape(const char* text, std::size_t length) noexcept {
  // Plain loops that the compiler turns into vector code, in byte lanes: a maximum, and below
  // VECTOR_DECODE_MIN a count that fits a byte. Longer text is counted by simdutf.
  unsigned char max_byte = 0;
  for (std::size_t i = 0; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    max_byte = byte > max_byte ? byte : max_byte;
  }
  std::size_t characters;
  if (length >= VECTOR_DECODE_MIN) {
    characters = simdutf::count_utf8(text, length);
  } else {
    static_assert(VECTOR_DECODE_MIN <= 256);
    unsigned char continuations = 0;
    for (std::size_t i = 0; i < length; ++i) {
      continuations += (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
    }
    characters = length - continuations;
  }
  const std::uint32_t max_character = max_byte < 0x80   ? 0x7F
                                      : max_byte < 0xC4 ? 0xFF
                                      : max_byte < 0xF0 ? 0xFFFF
                                                        : 0x10FFFF;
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
