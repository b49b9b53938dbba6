// A replacement operator new that fails one chosen allocation, preloaded into python3 by the
// tests to show that every allocation the module makes with the standard library turns into
// MemoryError, with nothing left behind.
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

// Allocations still to succeed before the one that fails; negative: none fails.
long countdown = -1;

void* allocate(std::size_t size) {
  if (countdown == 0) {
    countdown = -1;
    throw std::bad_alloc();
  }
  if (countdown > 0) --countdown;
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}

void* allocate_nothrow(std::size_t size) noexcept {
  try {
    return allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

// Called through ctypes: the allocation after n successful ones fails; -1 disarms.
extern "C" [[gnu::visibility("default")]] void quarvel_fail_new_after(long n) { countdown = n; }

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return allocate_nothrow(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return allocate_nothrow(size);
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
