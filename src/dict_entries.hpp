// Direct work with dict tables: the members read from the entry table (dumps), and dicts made
// with a table of their final size whose members are written into it directly (loads).
#pragma once

#include <Python.h>

#include <cstddef>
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
// A slot of the hash index holds an entry's number, or this when it is free. The index is an
// array of 1, 2, 4 or 8-byte integers, 2^(log2_index_bytes - log2_size) bytes each.
inline constexpr int EMPTY_SLOT = -1;
// The probe sequence of a hash: slot = (5 * slot + perturb + 1) & mask after perturb >>= this.
// Lookups follow the same sequence, so a member must be stored on it.
inline constexpr int PERTURB_SHIFT = 5;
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

// A new dict whose table for str keys has room for `members` members, of the size CPython gives
// a dict made for a known count; loads writes the members of an object into it with
// dict_store_member, with no resize and no lookup beyond the one probe sequence. Returns null
// with an exception set on failure.
PyObject* dict_with_room(std::size_t members) noexcept;

namespace dict_layout {
template <class Slot>
int store_member(PyDictObject* dict, Keys* keys, PyObject* key, Py_hash_t hash,
                 PyObject* value) noexcept {
  const std::size_t mask = (std::size_t{1} << keys->log2_size) - 1;
  Slot* const index = reinterpret_cast<Slot*>(keys + 1);
  auto* const entries = reinterpret_cast<UnicodeEntry*>(index + mask + 1);
  const Py_ssize_t number = keys->nentries;
  std::size_t perturb = static_cast<std::size_t>(hash);
  std::size_t slot = perturb & mask;
  for (Slot at; (at = index[slot]) != EMPTY_SLOT;) {
    // A key seen before keeps its place and takes the new value, as in any dict store.
    UnicodeEntry& entry = entries[at];
    if (entry.key == key || (reinterpret_cast<PyASCIIObject*>(entry.key)->hash == hash &&
                             PyUnicode_Equal(entry.key, key) == 1)) {
      PyObject* const old = entry.value;
      entry.value = value;
      Py_DECREF(key);
      Py_DECREF(old);
      return 0;
    }
    perturb >>= PERTURB_SHIFT;
    slot = (slot * 5 + perturb + 1) & mask;
  }
  // The counts are written before the index: a store through a one-byte slot may alias anything.
  keys->nentries = number + 1;
  --keys->usable;
  ++dict->ma_used;
  entries[number] = {key, value};
  index[slot] = static_cast<Slot>(number);
  return 0;
}
}  // namespace dict_layout

// Stores value under key, an exact str, in a dict from dict_with_room that holds only members
// stored this way, taking over both references. A dict whose table is full (more members than
// it was made for) takes the member through the interpreter's store, which resizes it.
inline int dict_store_member(PyObject* dict, PyObject* key, PyObject* value) noexcept {
  auto* const object = reinterpret_cast<PyDictObject*>(dict);
  auto* const keys = reinterpret_cast<dict_layout::Keys*>(object->ma_keys);
  if (keys->usable <= 0) [[unlikely]]
    return dict_set_taking(dict, key, value);
  Py_hash_t hash = reinterpret_cast<PyASCIIObject*>(key)->hash;
  if (hash == -1) hash = PyObject_Hash(key);  // computed once and kept by the str; cannot fail
  // The index of a table up to 128 slots, most of a document's dicts, has one-byte slots.
  const int slot_width = keys->log2_index_bytes - keys->log2_size;
  if (slot_width == 0) [[likely]] {
    return dict_layout::store_member<std::int8_t>(object, keys, key, hash, value);
  }
  switch (slot_width) {
    case 1:
      return dict_layout::store_member<std::int16_t>(object, keys, key, hash, value);
    case 2:
      return dict_layout::store_member<std::int32_t>(object, keys, key, hash, value);
    default:
      return dict_layout::store_member<std::int64_t>(object, keys, key, hash, value);
  }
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
