// The output buffer of one dumps call: writes straight into the result bytes object.
#pragma once

#include <Python.h>

#include <cassert>
#include <cstdint>
#include <cstring>

namespace quarvel {

// Final length of the last successful dumps result on this thread; sizes the next buffer.
extern thread_local std::uint64_t HINT;
// The next buffer holds the hint and this fraction of it more.
inline constexpr std::uint64_t HINT_EXTRA_DIVISOR = 8;

// Heap storage used only after a bytes object could not be enlarged.
struct Spill {
  std::uint64_t capacity = 0;
  char* data = nullptr;
  std::uint64_t length = 0;
};

class Out {
 public:
  Out() = default;
  Out(const Out&) = delete;
  Out& operator=(const Out&) = delete;
  ~Out();

  // Starts a buffer of at least the given capacity: up to SMALL_CAPACITY in the Out itself, and
  // the result made at the end, else inside a new bytes object; false with an exception set.
  [[nodiscard]] bool start(std::uint64_t capacity) noexcept;
  // A small result is written here and copied into a bytes object of its exact size: one
  // allocation, where a bytes object started larger than its result needs a second one to shrink
  // it (CPython's small-object allocator moves a block that changes size class).
  static constexpr std::uint64_t SMALL_CAPACITY = 256;

  // Makes sure at least n bytes are free; false with MemoryError set when even the spill fails.
  [[nodiscard]] bool reserve(std::uint64_t n) noexcept { return cap_ - len_ >= n || grow(n); }
  [[nodiscard]] bool grow(std::uint64_t n) noexcept;
  // From this capacity on (glibc's default mmap threshold, above which blocks may be mapped) a
  // bytes object grows in place with _PyBytes_Resize; below it, into a new object, and into heap
  // memory when no larger object can be made.
  static constexpr std::uint64_t RESIZE_IN_PLACE_MIN = std::uint64_t{128} << 10;
  // A buffer started at this capacity or more asks for huge pages (advise_huge_pages). glibc's
  // mapping threshold never rises above 32 MiB on 64-bit systems, so a block this large is
  // normally a mapping of its own, and the request does not outlive the result in heap memory.
  static constexpr std::uint64_t HUGE_PAGES_MIN = std::uint64_t{32} << 20;

  // Writers reserve first, then write at room(n), which checks in debug builds that the n bytes
  // they may touch were reserved, and advance by what they wrote.
  char* cursor() noexcept { return data_ + len_; }
  char* room([[maybe_unused]] std::uint64_t n) noexcept {
    assert(cap_ - len_ >= n);
    return data_ + len_;
  }
  void advance(std::uint64_t n) noexcept {
    assert(cap_ - len_ >= n);
    len_ += n;
  }
  void put(char c) noexcept {
    assert(cap_ > len_);
    data_[len_++] = c;
  }
  void put(const char* text, std::uint64_t n) noexcept {
    std::memcpy(room(n), text, n);
    len_ += n;
  }
  [[nodiscard]] bool write(const char* text, std::uint64_t n) noexcept {
    if (!reserve(n)) return false;
    put(text, n);
    return true;
  }

  std::uint64_t length() const noexcept { return len_; }
  std::uint64_t capacity() const noexcept { return cap_; }
  // Sets the length back to an earlier value, dropping what was written after it.
  void truncate(std::uint64_t length) noexcept { len_ = length; }

  // Turns the buffer into the result bytes object; null with an exception set on failure.
  //
  // A result that leaves at most the hint's extra fraction of its buffer unused keeps that room.
  // Shrunk, the freed result would be smaller than the next call's first buffer, and glibc, which
  // serves blocks above its mmap threshold with fresh pages and raises the threshold to the size of
  // such a block when it is freed, would then map that buffer afresh on every call: for a 2 MB
  // result, about 290 page faults and twice the time of the writing itself. Kept, the freed block
  // raises the threshold above the next buffer, which then comes from the heap. A result with more
  // room is shrunk in place with _PyBytes_Resize (the public API has no way to shorten a bytes
  // object, and a copy would add its own size to the peak memory).
  PyObject* finish() noexcept;

 private:
  [[nodiscard]] bool grow_from_small(std::uint64_t new_cap) noexcept;

  Spill spill_;
  char small_[SMALL_CAPACITY];
  PyObject* bytes_ = nullptr;
  char* data_ = nullptr;
  std::uint64_t len_ = 0;
  std::uint64_t cap_ = 0;
};

}  // namespace quarvel
