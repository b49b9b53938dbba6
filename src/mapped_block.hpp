// Large buffers as mappings of their own, backed by huge pages where the system allows.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

namespace quarvel {

// The size of a huge page on x86-64 and on aarch64 with 4 KiB pages; buffers from this size on
// are mapped.
inline constexpr std::size_t MAPPED_BLOCK_MIN = std::size_t{2} << 20;

// Asks the system to back the whole huge pages inside [data, data + size) with huge pages, as
// Linux's transparent huge pages allow in their "madvise" mode: memory written from fresh pages
// then takes one page fault for every 2 MiB instead of one for every 4 KiB (on a virtual machine
// a fault costs microseconds). Only a hint: where the system gives no huge pages, nothing changes.
inline void advise_huge_pages(void* data, std::size_t size) noexcept {
#if defined(MADV_HUGEPAGE)
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (start + MAPPED_BLOCK_MIN - 1) & ~(MAPPED_BLOCK_MIN - 1);
  const std::uintptr_t last = (start + size) & ~(MAPPED_BLOCK_MIN - 1);
  if (first < last) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)data;
  (void)size;
#endif
}

// Maps bytes (at least MAPPED_BLOCK_MIN) of zeroed memory, aligned to a page and asking for huge
// pages; null on failure. A large document's first parse took more page faults for its buffers
// than for its objects. A mapping of its own, rather than a block of the C heap, keeps the
// request from reaching memory that the heap hands out for other uses once the buffer is gone.
inline void* map_block(std::size_t bytes) noexcept {
  void* block = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) return nullptr;
  advise_huge_pages(block, bytes);
  return block;
}

// Unmaps a block from map_block, of the same size.
inline void unmap_block(void* block, std::size_t bytes) noexcept {
  if (block != nullptr) munmap(block, bytes);
}

}  // namespace quarvel
