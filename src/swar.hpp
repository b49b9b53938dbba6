// Word-at-a-time test for bytes that need escaping in a JSON string.
#pragma once

#include <cstdint>
#include <cstring>

namespace quarvel::swar {

inline std::uint64_t load_le64(const char* p) noexcept {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;  // x86-64 is little-endian
}

// True when one of the eight bytes of w is below 0x20, a quote or a backslash.
// A byte b of t keeps its high bit clear exactly for such bytes: 0x01 - (b ^ 0x22) borrows into
// bit 7 only when b == 0x22 (likewise for 0x5C), 0x20 - b only when b < 0x20 (the low byte uses
// 0x1F so that the subtraction chain starts without a borrow-in), and OR-ing w back in keeps
// bytes >= 0x80 from matching. Borrows can only spread out of a byte that already matches, so
// the answer "some byte matches" is exact even though the matching lane itself may be blurred.
inline bool needs_escape(std::uint64_t w) noexcept {
  std::uint64_t t = ((0x0101010101010100ULL - (w ^ 0x2222222222222222ULL)) &
                     (0x202020202020201FULL - w) &
                     (0x0101010101010100ULL - (w ^ 0x5C5C5C5C5C5C5C5CULL))) |
                    w;
  return (~t & 0x8080808080808080ULL) != 0;
}

}  // namespace quarvel::swar
