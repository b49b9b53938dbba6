// Digit values of decimal numbers spread one to a byte, the first digit in the lowest byte, so
// that adding '0' to every byte and storing the word little-endian writes the digits in reading
// order. Shared by the number writers and the 16-byte block layers, which spread two numbers at
// once in vector lanes.
#pragma once

#include <array>
#include <bit>
#include <cstdint>

namespace quarvel::digits {

static_assert(std::endian::native == std::endian::little,
              "digit words are built with the first character in the lowest byte");

constexpr std::uint64_t TEN_4 = 10000;
constexpr std::uint64_t TEN_8 = TEN_4 * TEN_4;

// 10^0 to 10^19, every power of ten below 2^64.
inline constexpr std::array<std::uint64_t, 20> POWERS_OF_TEN_U64 = [] {
  std::array<std::uint64_t, 20> powers{};
  std::uint64_t power = 1;
  for (std::uint64_t& entry : powers) {
    entry = power;
    power *= 10;
  }
  return powers;
}();

// Multiply-shift reciprocals, each exact over the range it is used on:
//   x / 10^4 == (x * TEN_4_MULTIPLIER) >> TEN_4_SHIFT  for x < 10^8,
//   x / 100  == (x * HUNDRED_MULTIPLIER) >> HUNDRED_SHIFT  for x < 10^4,
//   x / 10   == (x * TEN_MULTIPLIER) >> TEN_SHIFT  for x < 100.
// The products stay below 2^64, 2^27 and 2^14: within a 64-, 32- and 16-bit lane.
constexpr std::uint64_t TEN_4_MULTIPLIER = 109951163;  // ceil(2^40 / 10^4)
constexpr int TEN_4_SHIFT = 40;
constexpr std::uint32_t HUNDRED_MULTIPLIER = 10486;  // ceil(2^20 / 100)
constexpr int HUNDRED_SHIFT = 20;
constexpr std::uint32_t TEN_MULTIPLIER = 103;  // ceil(2^10 / 10)
constexpr int TEN_SHIFT = 10;

// Spreads the lanes of x, each 32 bits holding a value below 10^4, into four bytes per lane that
// each hold one digit value (0..9), the most significant in the lowest byte. Every step splits
// all lanes in two at once, quotient low and remainder high; no product leaves its lane, and the
// masks drop the bits the shift pulls down from the lane above.
template <class Word>
inline Word spread_lanes(Word x) {
  constexpr auto HUNDREDS = static_cast<Word>(0x0000007F0000007FULL);
  constexpr auto TENS = static_cast<Word>(0x000F000F000F000FULL);
  Word q = ((x * HUNDRED_MULTIPLIER) >> HUNDRED_SHIFT) & HUNDREDS;
  x = q | ((x - q * 100) << 16);
  q = ((x * TEN_MULTIPLIER) >> TEN_SHIFT) & TENS;
  return q | ((x - q * 10) << 8);
}

// The digit values of v < 10^8 in eight bytes.
inline std::uint64_t spread8(std::uint32_t v) {
  return spread_lanes<std::uint64_t>((v / TEN_4) | (std::uint64_t{v % TEN_4} << 32));
}

// The digit values of two numbers below 10^8, eight bytes each.
struct Words {
  std::uint64_t first;
  std::uint64_t second;
};

}  // namespace quarvel::digits
