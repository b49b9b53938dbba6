// Large buffers as mappings of their own, and the request for huge pages behind a buffer.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

namespace quarvel {

// Buffers from this size on are mapped.
inline constexpr std::size_t MAPPED_BLOCK_MIN = std::size_t{2} << 20;

// The size of a huge page on x86-64 and on aarch64 with 4 KiB pages.
inline constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;

// Asks the system to back the whole huge pages inside [data, data + size) with huge pages, as
// Linux's transparent huge pages allow in their "madvise" mode: memory written from fresh pages
// then takes one page fault for every 2 MiB instead of one for every 4 KiB. Only a hint: where
// the system gives no huge pages, nothing changes. It pays where the same memory is written from
// fresh pages call after call, as the blocks freed by one call come back to the next: a 100 MB
// result written again and again took 9 ms a call with them against 37 ms without. The first
// touch of a huge page can cost more than it saves: on a virtual machine whose host backs memory
// only when the guest first writes it, a huge page mostly comes from memory never touched before
// and took about 4 ms, against 0.7 ms for the 512 small pages, which the system takes from those
// freed most recently.
inline void advise_huge_pages(void* data, std::size_t size) noexcept {
#if defined(MADV_HUGEPAGE)
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (start + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
  const std::uintptr_t last = (start + size) & ~(HUGE_PAGE - 1);
  if (first < last) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)data;
  (void)size;
#endif
}

// Maps bytes (at least MAPPED_BLOCK_MIN) of zeroed memory, aligned to a page; null on failure.
// A mapping of its own, rather than a block of the C heap, goes back to the system when it is
// unmapped, and its pages can be given back one by one while it is in use.
inline void* map_block(std::size_t bytes) noexcept {
  void* block = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return block == MAP_FAILED ? nullptr : block;
}

// Unmaps a block from map_block, of the same size.
inline void unmap_block(void* block, std::size_t bytes) noexcept {
  if (block != nullptr) munmap(block, bytes);
}

}  // namespace quarvel
