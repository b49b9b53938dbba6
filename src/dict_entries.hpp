// Direct work with dict tables: the members read from the entry table (dumps) and the store that
// takes over the caller's references (loads).
#pragma once

#include <Python.h>

#include <cstdint>

namespace quarvel {

// The storage of a dict's keys as CPython 3.14 lays it out (the default build); the extension is
// built for that version only, and dict_entries.cpp checks every field used here against the
// interpreter's own definition at compile time.
namespace dict_layout {
struct Keys {
  Py_ssize_t refcnt;
  std::uint8_t log2_size;
  std::uint8_t log2_index_bytes;  // the hash index before the entries takes 2^this bytes
  std::uint8_t kind;
  std::uint32_t version;
  Py_ssize_t usable;
  Py_ssize_t nentries;  // entries in use or deleted; the index starts at sizeof(Keys)
};
// The kind whose entries are UnicodeEntry: every key an exact str (a dict built by loads or by a
// literal with str keys). The other kinds, general and split, take the generic path.
inline constexpr std::uint8_t UNICODE_KIND = 1;
struct UnicodeEntry {
  PyObject* key;
  PyObject* value;  // null for a deleted member
};
}  // namespace dict_layout

// The interpreter's store into a dict that takes over the references to key and value, also when
// it fails; PyDict_SetItem is the same store with a reference taken to each first, which the
// caller then gives back. dict_entries.cpp also sees the interpreter's own declaration, so a
// signature that differs fails to build.
extern "C" int _PyDict_SetItem_Take2(PyDictObject* dict, PyObject* key, PyObject* value);

// Stores value under key in an exact dict, taking over both references, also on failure.
inline int dict_set_taking(PyObject* dict, PyObject* key, PyObject* value) noexcept {
  return _PyDict_SetItem_Take2(reinterpret_cast<PyDictObject*>(dict), key, value);
}

// A dict's members in insertion order, as PyDict_Next gives them: the position counts entries,
// deleted ones included, so that a walk resumed after the dict changed goes on where
// PyDict_Next would. For the common table it reads the entries directly, which saves the
// function's call and checks per member; a table of another kind goes through PyDict_Next.
class DictEntries {
 public:
  explicit DictEntries(PyObject* dict) noexcept : dict_(dict) { refresh(); }

  // Reads the table again. Code run since the last read (default, utcoffset) may have resized
  // the dict, cleared it or changed its kind; then the old table may be freed.
  void refresh() noexcept {
    const auto* keys =
        reinterpret_cast<const dict_layout::Keys*>(reinterpret_cast<PyDictObject*>(dict_)->ma_keys);
    if (reinterpret_cast<PyDictObject*>(dict_)->ma_values != nullptr ||
        keys->kind != dict_layout::UNICODE_KIND) {
      entries_ = nullptr;
      return;
    }
    const char* const index = reinterpret_cast<const char*>(keys + 1);
    entries_ = reinterpret_cast<const dict_layout::UnicodeEntry*>(
        index + (std::size_t{1} << keys->log2_index_bytes));
    count_ = keys->nentries;
  }

  // The next member as borrowed references; false after the last.
  bool next(PyObject*& key, PyObject*& value) noexcept {
    if (entries_ == nullptr) return PyDict_Next(dict_, &position_, &key, &value) != 0;
    while (position_ < count_) {
      const dict_layout::UnicodeEntry& entry = entries_[position_++];
      if (entry.value != nullptr) {
        key = entry.key;
        value = entry.value;
        return true;
      }
    }
    return false;
  }

 private:
  PyObject* dict_;
  const dict_layout::UnicodeEntry* entries_ = nullptr;
  Py_ssize_t count_ = 0;
  Py_ssize_t position_ = 0;
};

}  // namespace quarvel
