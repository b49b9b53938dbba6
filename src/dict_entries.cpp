// Compile-time check of the dict table layout that dict_entries.hpp reads and of the store it
// declares, against the interpreter's internal definitions: a CPython whose layout or signature
// differs fails to build this file instead of misreading dicts at run time.
#include "dict_entries.hpp"

#include <cstddef>

#define Py_BUILD_CORE 1
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include <internal/pycore_dict.h>
#pragma GCC diagnostic pop

namespace quarvel::dict_layout {

static_assert(offsetof(Keys, log2_index_bytes) == offsetof(PyDictKeysObject, dk_log2_index_bytes));
static_assert(offsetof(Keys, kind) == offsetof(PyDictKeysObject, dk_kind));
static_assert(offsetof(Keys, nentries) == offsetof(PyDictKeysObject, dk_nentries));
static_assert(sizeof(Keys) == offsetof(PyDictKeysObject, dk_indices));
static_assert(UNICODE_KIND == DICT_KEYS_UNICODE);
static_assert(sizeof(UnicodeEntry) == sizeof(PyDictUnicodeEntry));
static_assert(offsetof(UnicodeEntry, key) == offsetof(PyDictUnicodeEntry, me_key));
static_assert(offsetof(UnicodeEntry, value) == offsetof(PyDictUnicodeEntry, me_value));

}  // namespace quarvel::dict_layout
