// The per-module state record and the storage of the decoder's key cache.
#pragma once

#include <Python.h>

#include <cstdint>

#include "types.hpp"

namespace quarvel {

struct KeyCacheEntry {
  std::uint64_t hash;
  PyObject* key;  // owned str, or null for an empty slot
};
static_assert(sizeof(KeyCacheEntry) == 16);

struct KeyCache {
  static constexpr std::uint64_t SLOTS = 2048;
  KeyCacheEntry* entries;
  std::uint64_t slot_count;
};

struct ModuleState {
  PyObject* decode_error;
  KeyCache* key_cache;
  TypeCache types;
};
static_assert(sizeof(ModuleState) == 240);

inline ModuleState* get_state(PyObject* module) noexcept {
  return static_cast<ModuleState*>(PyModule_GetState(module));
}

// Module functions, defined by the serializer and the deserializer.
PyObject* dumps(PyObject* module, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames);
PyObject* loads(PyObject* module, PyObject* obj);

}  // namespace quarvel
