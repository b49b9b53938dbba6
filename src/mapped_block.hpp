// Large buffers as mappings of their own, backed by huge pages where the system allows.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

namespace quarvel {

// Buffers from this size on are mapped: the size of a huge page on x86-64 and on aarch64 with
// 4 KiB pages.
inline constexpr std::size_t MAPPED_BLOCK_MIN = std::size_t{2} << 20;

// Maps bytes (at least MAPPED_BLOCK_MIN) of zeroed memory, aligned to a page; null on failure.
// The mapping asks for huge pages, as Linux's transparent huge pages allow in their "madvise"
// mode: a buffer that a call fills from fresh memory then takes one page fault for every 2 MiB
// instead of one for every 4 KiB (on a virtual machine a fault costs microseconds, and a large
// document's first parse took more of them than its objects did). A mapping of its own, rather
// than a block of the C heap, keeps the request from reaching memory that the heap hands out
// for other uses once the buffer is gone.
inline void* map_block(std::size_t bytes) noexcept {
  void* block = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) return nullptr;
#if defined(MADV_HUGEPAGE)
  madvise(block, bytes, MADV_HUGEPAGE);
#endif
  return block;
}

// Unmaps a block from map_block, of the same size.
inline void unmap_block(void* block, std::size_t bytes) noexcept {
  if (block != nullptr) munmap(block, bytes);
}

}  // namespace quarvel
