// Word-at-a-time access to byte strings.
#pragma once

#include <cstdint>
#include <cstring>

namespace quarvel::swar {

// The eight bytes at p as one little-endian word (x86-64 is little-endian), the first byte in
// the lowest lane, whatever p's alignment.
inline std::uint64_t load_le64(const char* p) noexcept {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

}  // namespace quarvel::swar
