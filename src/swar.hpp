// Word-at-a-time access to byte strings: eight byte lanes in a 64-bit word.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quarvel::swar {

inline constexpr std::uint64_t ONES = 0x0101010101010101ULL;
inline constexpr std::uint64_t HIGH_BITS = 0x8080808080808080ULL;
inline constexpr std::uint64_t LOW_SEVEN_BITS = 0x7F7F7F7F7F7F7F7FULL;

// The eight bytes at p as one word with the first byte in the lowest lane, whatever p's alignment
// and the byte order (x86-64 and aarch64 are little-endian, where this is a plain load).
inline std::uint64_t load_le64(const void* p) noexcept {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
  return w;
}

// Stores w at p with its lowest lane first, the inverse of load_le64.
inline void store_le64(void* p, std::uint64_t w) noexcept {
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
  std::memcpy(p, &w, sizeof w);
}

// Bit 7 of each byte is set when the byte is not zero. The low seven bits plus 0x7F reach bit 7
// unless they are all zero, and OR-ing the word back in covers bytes whose bit 7 is already set;
// no carry crosses into the next byte, as 0x7F + 0x7F < 0x100.
constexpr std::uint64_t nonzero_bytes(std::uint64_t word) noexcept {
  return ((word & LOW_SEVEN_BITS) + LOW_SEVEN_BITS) | word;
}

// Bit 7 of each byte is set when the byte equals c.
constexpr std::uint64_t bytes_equal(std::uint64_t word, std::uint8_t c) noexcept {
  return ~nonzero_bytes(word ^ (ONES * c)) & HIGH_BITS;
}

// Bit 7 of each byte is set when the byte is below limit (1 <= limit <= 0xFF). Up to 0x80: adding
// 0x80 - limit to the low seven bits reaches bit 7 exactly when they are limit or more (without a
// carry out, 0x7F + 0x7F < 0x100), and bytes with bit 7 set are 0x80 or more. Above 0x80, every
// byte below 0x80 is below limit, and a byte from 0x80 up is when, its bit 7 cleared, it is below
// limit - 0x80; flipping bit 7 clears it there and sets it in the others, which the first rule then
// finds not below.
constexpr std::uint64_t bytes_below(std::uint64_t word, std::uint8_t limit) noexcept {
  if (limit > 0x80) {
    return (~word & HIGH_BITS) |
           bytes_below(word ^ HIGH_BITS, static_cast<std::uint8_t>(limit - 0x80));
  }
  return ~(((word & LOW_SEVEN_BITS) + ONES * (0x80 - limit)) | word) & HIGH_BITS;
}

// The number of set bits. Where the baseline instruction set has no population count (x86-64
// before its v2 level, which this build targets), std::popcount is a call into the compiler's
// library, which also makes the caller save its vector registers around it; these few word
// operations are cheaper: the bits are summed in pairs, then nibbles, then bytes, and the bytes'
// sums are added into the top byte by one multiplication.
constexpr unsigned count_bits(std::uint64_t x) noexcept {
#if defined(__POPCNT__) || defined(__aarch64__)
  return static_cast<unsigned>(std::popcount(x));
#else
  x -= (x >> 1) & 0x5555555555555555ULL;
  x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
  return static_cast<unsigned>((x * ONES) >> 56);
#endif
}

// Gathers bit 7 of each byte into bits 0 to 7, lane order kept. After the shift, byte k's bit sits
// at 8k; the multiplier's term 2^(56 - 7k) moves it to 56 + k, and all other products land on
// distinct bits below 56, so nothing carries into the top byte.
constexpr std::uint64_t gather_high_bits(std::uint64_t high_bits) noexcept {
  return ((high_bits >> 7) * 0x0102040810204080ULL) >> 56;
}

// Whether the n bytes at a and at b are equal, read with words that stay inside both: whole words
// and a last one that overlaps the one before it, or for n < 8 two overlapping halves (and for
// n < 4 the first, middle and last byte). The differences are gathered and tested once: for short
// texts that are nearly always equal (a key found by its hash), this is cheaper than a call to
// memcmp, which returns at the first difference.
inline bool same_bytes(const char* a, const char* b, std::size_t n) noexcept {
  const auto differ = [&]<class Word>(Word, std::size_t at) {
    Word x;
    Word y;
    std::memcpy(&x, a + at, sizeof x);
    std::memcpy(&y, b + at, sizeof y);
    return static_cast<std::uint64_t>(x ^ y);
  };
  std::uint64_t difference = 0;
  if (n >= 8) {
    for (std::size_t i = 0; i + 8 < n; i += 8) difference |= differ(std::uint64_t{}, i);
    difference |= differ(std::uint64_t{}, n - 8);
  } else if (n >= 4) {
    difference = differ(std::uint32_t{}, 0) | differ(std::uint32_t{}, n - 4);
  } else if (n > 0) {
    difference =
        differ(std::uint8_t{}, 0) | differ(std::uint8_t{}, n / 2) | differ(std::uint8_t{}, n - 1);
  }
  return difference == 0;
}

}  // namespace quarvel::swar
