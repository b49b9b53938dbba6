// Dicts made with a table of their final size, and the compile-time check of the dict table
// layout that dict_entries.hpp reads and writes and of the store it declares, against the
// interpreter's internal definitions: a CPython whose layout or signature differs fails to build
// this file instead of misreading dicts at run time.
#include "dict_entries.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>

#define Py_BUILD_CORE 1
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include <internal/pycore_dict.h>
#pragma GCC diagnostic pop

namespace quarvel::dict_layout {

static_assert(offsetof(Keys, refcnt) == offsetof(PyDictKeysObject, dk_refcnt));
static_assert(offsetof(Keys, log2_size) == offsetof(PyDictKeysObject, dk_log2_size));
static_assert(offsetof(Keys, log2_index_bytes) == offsetof(PyDictKeysObject, dk_log2_index_bytes));
static_assert(offsetof(Keys, kind) == offsetof(PyDictKeysObject, dk_kind));
static_assert(offsetof(Keys, version) == offsetof(PyDictKeysObject, dk_version));
static_assert(offsetof(Keys, usable) == offsetof(PyDictKeysObject, dk_usable));
static_assert(offsetof(Keys, nentries) == offsetof(PyDictKeysObject, dk_nentries));
static_assert(sizeof(Keys) == offsetof(PyDictKeysObject, dk_indices));
static_assert(UNICODE_KIND == DICT_KEYS_UNICODE);
static_assert(sizeof(UnicodeEntry) == sizeof(PyDictUnicodeEntry));
static_assert(offsetof(UnicodeEntry, key) == offsetof(PyDictUnicodeEntry, me_key));
static_assert(offsetof(UnicodeEntry, value) == offsetof(PyDictUnicodeEntry, me_value));
static_assert(EMPTY_SLOT == DKIX_EMPTY);
static_assert(sizeof(Keys::version) == sizeof(PyDictKeysObject::dk_version));

}  // namespace quarvel::dict_layout

namespace quarvel {

namespace {

// The smallest table CPython makes has 2^3 slots.
constexpr std::uint8_t SMALLEST_LOG2_SIZE = 3;

struct TableSize {
  std::uint8_t log2_size;
  std::uint8_t log2_index_bytes;
  Py_ssize_t usable;

  std::size_t index_bytes() const noexcept { return std::size_t{1} << log2_index_bytes; }
  std::size_t entry_bytes() const noexcept {
    return sizeof(PyDictUnicodeEntry) * static_cast<std::size_t>(usable);
  }
};

// As CPython lays out a table of 2^log2_size slots: two thirds of the slots can hold entries, and
// the index takes 1, 2, 4 or 8 bytes a slot as the table grows past 2^8, 2^16 and 2^32 slots.
constexpr TableSize table_size(std::uint8_t log2_size) noexcept {
  const std::uint8_t log2_index_bytes = log2_size < 8    ? log2_size
                                        : log2_size < 16 ? log2_size + 1
                                        : log2_size < 32 ? log2_size + 2
                                                         : log2_size + 3;
  return {log2_size, log2_index_bytes, static_cast<Py_ssize_t>((std::size_t{2} << log2_size) / 3)};
}

// Sets up a new empty table as the interpreter does: every slot free, the entries zeroed.
inline void start_table(PyDictKeysObject* keys, const TableSize& size) noexcept {
  keys->dk_refcnt = 1;
  keys->dk_log2_size = size.log2_size;
  keys->dk_log2_index_bytes = size.log2_index_bytes;
  keys->dk_kind = DICT_KEYS_UNICODE;
  keys->dk_version = 0;
  keys->dk_usable = size.usable;
  keys->dk_nentries = 0;
  std::memset(keys->dk_indices, 0xff, size.index_bytes());
  std::memset(keys->dk_indices + size.index_bytes(), 0, size.entry_bytes());
}

}  // namespace

PyObject* dict_with_room(std::size_t members) noexcept {
  // As CPython sizes a dict for a known count: the smallest power of two, from the smallest
  // table, with at least half again as many slots as members.
  constexpr std::size_t SMALLEST_SLOTS = std::size_t{1} << SMALLEST_LOG2_SIZE;
  const std::size_t wanted = std::max((members * 3 + 1) / 2, SMALLEST_SLOTS);
  const TableSize size = table_size(static_cast<std::uint8_t>(std::bit_width(wanted - 1)));

  PyObject* const dict = PyDict_New();
  if (dict == nullptr) return nullptr;
  // The table is freed by the dict with PyMem_Free, as tables the interpreter makes are.
  auto* const keys = static_cast<PyDictKeysObject*>(
      PyMem_Malloc(sizeof(PyDictKeysObject) + size.index_bytes() + size.entry_bytes()));
  if (keys == nullptr) {
    Py_DECREF(dict);
    PyErr_NoMemory();
    return nullptr;
  }
#ifdef Py_REF_DEBUG
  // A debug interpreter counts the table's own reference among its total.
  _Py_IncRefTotal(PyThreadState_Get());
#endif
  // Most of a document's dicts take the smallest table: with its sizes known when compiling,
  // clearing it takes a few stores instead of two calls.
  constexpr TableSize SMALLEST = table_size(SMALLEST_LOG2_SIZE);
  if (size.log2_size == SMALLEST_LOG2_SIZE) {
    start_table(keys, SMALLEST);
  } else {
    start_table(keys, size);
  }
  // A new empty dict shares the interpreter's immortal empty table, which needs no release.
  reinterpret_cast<PyDictObject*>(dict)->ma_keys = keys;
  return dict;
}

}  // namespace quarvel
