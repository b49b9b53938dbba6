// A growable heap buffer of trivially copyable elements that never initialises or shrinks.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <utility>

namespace quarvel {

template <typename T>
class Buffer {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  Buffer() = default;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer() { std::free(data_); }

  // Makes the capacity at least n elements, keeping nothing of the old contents;
  // false when memory is short (the buffer is unchanged).
  [[nodiscard]] bool reserve_discard(std::size_t n) noexcept {
    if (n <= capacity_) return true;
    T* block = static_cast<T*>(std::malloc(n * sizeof(T)));
    if (block == nullptr) return false;
    std::free(std::exchange(data_, block));
    capacity_ = n;
    return true;
  }

  T* data() noexcept { return data_; }
  std::size_t capacity() const noexcept { return capacity_; }
  std::size_t size() const noexcept { return size_; }
  void set_size(std::size_t n) noexcept { size_ = n; }

 private:
  T* data_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
};

}  // namespace quarvel
