// Growth, spill and completion of the dumps output buffer.
#include "out.hpp"

#include <algorithm>
#include <cstdlib>

#include "mapped_block.hpp"

namespace quarvel {

thread_local std::uint64_t HINT = 0;

Out::~Out() {
  Py_XDECREF(bytes_);
  std::free(spill_.data);
}

bool Out::start(std::uint64_t capacity) noexcept {
  len_ = 0;
  if (capacity <= SMALL_CAPACITY) {
    data_ = small_;
    cap_ = SMALL_CAPACITY;
    return true;
  }
  bytes_ = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(capacity));
  if (bytes_ == nullptr) return false;
  data_ = PyBytes_AsString(bytes_);
  len_ = 0;
  cap_ = capacity;
  // A large output is written from fresh pages, a page fault for each unless they are huge ones.
  // Only a buffer started at its size asks for them: one that grows is moved to new addresses
  // (mremap), which splits huge pages again and took more faults than it saved.
  if (capacity >= HUGE_PAGES_MIN) advise_huge_pages(data_, capacity);
  return true;
}

bool Out::grow_from_small(std::uint64_t new_cap) noexcept {
  bytes_ = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(new_cap));
  if (bytes_ == nullptr) return false;
  data_ = PyBytes_AsString(bytes_);
  std::memcpy(data_, small_, len_);
  cap_ = new_cap;
  return true;
}

bool Out::grow(std::uint64_t n) noexcept {
  std::uint64_t need = len_ + n;
  std::uint64_t new_cap = std::max(2 * cap_, need);
  if (data_ == small_) return grow_from_small(new_cap);
  if (bytes_ != nullptr && cap_ >= RESIZE_IN_PLACE_MIN) {
    // Enlarged in place: glibc moves the pages of a mapped block (mremap) instead of copying
    // them into fresh ones. A failure here has released the object, and the call fails with
    // MemoryError.
    if (_PyBytes_Resize(&bytes_, static_cast<Py_ssize_t>(new_cap)) < 0) {
      data_ = nullptr;
      cap_ = len_ = 0;
      return false;
    }
    data_ = PyBytes_AsString(bytes_);
    cap_ = new_cap;
    return true;
  }
  if (bytes_ != nullptr) {
    PyObject* larger = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(new_cap));
    if (larger != nullptr) {
      std::memcpy(PyBytes_AsString(larger), data_, len_);
      Py_SETREF(bytes_, larger);
      data_ = PyBytes_AsString(bytes_);
      cap_ = new_cap;
      return true;
    }
    // The bytes object cannot grow: continue in plain heap memory.
    PyErr_Clear();
    auto* block = static_cast<char*>(std::malloc(new_cap));
    if (block == nullptr) {
      PyErr_NoMemory();
      return false;
    }
    std::memcpy(block, data_, len_);
    Py_CLEAR(bytes_);
    std::free(spill_.data);
    spill_ = {new_cap, block, len_};
    data_ = block;
    cap_ = new_cap;
    return true;
  }
  if (spill_.capacity < new_cap) {
    auto* block = static_cast<char*>(std::realloc(spill_.data, new_cap));
    if (block == nullptr) {
      PyErr_NoMemory();
      return false;
    }
    spill_.data = block;
    spill_.capacity = new_cap;
  }
  data_ = spill_.data;
  cap_ = spill_.capacity;
  return true;
}

PyObject* Out::finish() noexcept {
  if (data_ == small_) return PyBytes_FromStringAndSize(small_, static_cast<Py_ssize_t>(len_));
  if (bytes_ != nullptr) {
    PyObject* result = bytes_;
    bytes_ = nullptr;
    if (cap_ - len_ <= cap_ / HINT_EXTRA_DIVISOR) {
      // The size field and the terminator every bytes object has after its last byte.
      Py_SET_SIZE(result, static_cast<Py_ssize_t>(len_));
      data_[len_] = '\0';
      return result;
    }
    if (_PyBytes_Resize(&result, static_cast<Py_ssize_t>(len_)) < 0) return nullptr;
    return result;
  }
  return PyBytes_FromStringAndSize(spill_.data, static_cast<Py_ssize_t>(len_));
}

}  // namespace quarvel
