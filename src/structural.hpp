// The structural indexer: the byte positions the validation pass must visit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "mapped_block.hpp"
#include "parse_error.hpp"

namespace quarvel::structural {

// Leaves elements uninitialised when the vector grows without a value, so that making room
// for the positions does not zero memory the indexer overwrites anyway.
template <class T>
struct UninitializedAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitializedAllocator<U>;
  };
  // Large blocks are mapped (map_block): the indexer fills them from fresh memory.
  T* allocate(std::size_t n) {
    if (n * sizeof(T) < MAPPED_BLOCK_MIN) return std::allocator<T>::allocate(n);
    void* block = map_block(n * sizeof(T));
    if (block == nullptr) throw std::bad_alloc();
    return static_cast<T*>(block);
  }
  void deallocate(T* block, std::size_t n) noexcept {
    if (n * sizeof(T) < MAPPED_BLOCK_MIN) {
      std::allocator<T>::deallocate(block, n);
    } else {
      unmap_block(block, n * sizeof(T));
    }
  }
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

using Positions = std::vector<std::uint32_t, UninitializedAllocator<std::uint32_t>>;

// The spaces that follow the text in the buffer that the passes after the indexer read, so that
// they may read a block or a word past any byte of the text without a bounds check.
inline constexpr std::size_t PADDING = 64;

// Copies source[0, length) to data followed by PADDING spaces, and fills positions (cleared first)
// with the structural positions of the text, in increasing order, or returns Malformed (reported
// at offset 0) for an unclosed string or a byte below 0x20 inside a string. The copy is made block
// by block as the blocks are classified, so that the input is read once. No byte of source past
// length is read. The text's UTF-8 is checked apart, with valid_utf8, after it. data has room for
// length + PADDING bytes and does not overlap source; length < 2^32. positions may throw
// std::bad_alloc when it grows.
using IndexFn = std::optional<ParseErrorKind> (*)(const std::uint8_t* source, std::size_t length,
                                                  std::uint8_t* data, Positions& positions);

struct Variant {
  const char* name;     // "avx512", "avx2", "sse42" or "neon", and "portable"
  bool (*supported)();  // whether this processor can run it
  IndexFn index;
};

// Every variant, in order of preference; the last one is portable and always supported.
const Variant* variants(std::size_t& count) noexcept;

// The preferred supported variant, chosen once per process.
IndexFn best() noexcept;

// Whether data[0, length) is valid UTF-8. data must be followed by at least 8 bytes below 0x80,
// as the indexer's padding is.
bool valid_utf8(const std::uint8_t* data, std::size_t length) noexcept;

}  // namespace quarvel::structural
