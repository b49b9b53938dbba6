// Module definition, execution, and the garbage-collector hooks of the per-module state.
#include "module.hpp"

#include <cstdlib>

#include "ref.hpp"
#include "strfast.hpp"

namespace quarvel {
namespace {

// Sets up the module and its per-module state, and gives the garbage collector access to the
// objects held there. PyInit_quarvel only returns the definition; module_exec then fills the state
// step by step and stops at the first failure with an exception set. Finished steps are not
// undone, since module_free releases whatever the state holds by then. The key cache is C memory
// holding Python keys, so the keys are dropped in module_clear and the memory in module_free.
int create_key_cache(ModuleState* state) {
  auto* entries = static_cast<KeyCacheEntry*>(std::calloc(KeyCache::SLOTS, sizeof(KeyCacheEntry)));
  if (entries == nullptr) {
    PyErr_NoMemory();
    return -1;
  }
  auto* cache = static_cast<KeyCache*>(std::malloc(sizeof(KeyCache)));
  if (cache == nullptr) {
    std::free(entries);
    PyErr_NoMemory();
    return -1;
  }
  *cache = {entries, KeyCache::SLOTS};
  state->key_cache = cache;
  return 0;
}

// Interned names let attribute and dict lookups usually match by pointer. If one fails, those
// already stored stay in the state for module_clear to release.
int create_names(TypeCache& types) {
  struct Name {
    PyObject** field;
    const char* text;
  };
  const Name names[] = {
      {&types.name_datetime_module, "_datetime"},
      {&types.name_numpy, "numpy"},
      {&types.name_datetime_capi, "datetime_CAPI"},
      {&types.name_utcoffset, "utcoffset"},
      {&types.name_array_struct, "__array_struct__"},
      {&types.name_dtype, "dtype"},
      {&types.name_str, "str"},
  };
  for (const Name& name : names) {
    *name.field = PyUnicode_InternFromString(name.text);
    if (*name.field == nullptr) return -1;
  }
  return 0;
}

// The exception derives from json.JSONDecodeError, so code that catches the standard library's
// error catches this one too.
int create_decode_error(ModuleState* state) {
  Ref base;
  {
    Ref json = Ref::steal(PyImport_ImportModule("json"));
    if (!json) return -1;
    base = Ref::steal(PyObject_GetAttrString(json.get(), "JSONDecodeError"));
  }
  if (!base) return -1;
  state->decode_error = PyErr_NewException("quarvel.JSONDecodeError", base.get(), nullptr);
  return state->decode_error == nullptr ? -1 : 0;
}

int add_attributes(PyObject* module, ModuleState* state) {
  if (PyModule_AddObjectRef(module, "JSONDecodeError", state->decode_error) < 0) return -1;
  // This is TypeError itself under a second name, not a subclass.
  if (PyModule_AddObjectRef(module, "JSONEncodeError", PyExc_TypeError) < 0) return -1;
  struct Constant {
    const char* name;
    long value;
  };
  // The nonzero values are distinct powers of two, so they combine with |: OPT_INDENT_2 |
  // OPT_SORT_KEYS is 1 + 32 = 33. The zero ones add nothing to a combination. The bits must agree
  // with the opt constants that the encoder tests.
  static constexpr Constant OPTIONS[] = {
      {"OPT_APPEND_NEWLINE", 1024},
      {"OPT_INDENT_2", 1},
      {"OPT_NAIVE_UTC", 2},
      {"OPT_NON_STR_KEYS", 4},
      {"OPT_OMIT_MICROSECONDS", 8},
      {"OPT_PASSTHROUGH_DATACLASS", 2048},
      {"OPT_PASSTHROUGH_DATETIME", 512},
      {"OPT_PASSTHROUGH_SUBCLASS", 256},
      {"OPT_SERIALIZE_DATACLASS", 0},
      {"OPT_SERIALIZE_NUMPY", 16},
      {"OPT_SERIALIZE_UUID", 0},
      {"OPT_SORT_KEYS", 32},
      {"OPT_STRICT_INTEGER", 64},
      {"OPT_UTC_Z", 128},
  };
  for (const Constant& option : OPTIONS) {
    if (PyModule_AddIntConstant(module, option.name, option.value) < 0) return -1;
  }
  return 0;
}

int module_exec(PyObject* module) {
  ModuleState* state = get_state(module);
  state->decode_error = nullptr;
  if (create_key_cache(state) < 0) return -1;
  if (create_names(state->types) < 0) return -1;
  if (create_decode_error(state) < 0) return -1;
  if (add_attributes(module, state) < 0) return -1;
  // A negative result is an error with an exception set; 1 turns the fast path on and 0 leaves it
  // off without failing the import.
  int probe = strfast::probe_layout();
  if (probe < 0) return -1;
  // The flag lies outside the module state, and interpreters with their own GIL may store it at
  // the same time, hence the atomic. Relaxed order is enough because no other data is published
  // through it.
  strfast::ENABLED.store(probe == 1, std::memory_order_relaxed);
  if (PyModule_AddObjectRef(module, "_str_fastpath", probe == 1 ? Py_True : Py_False) < 0) {
    return -1;
  }
  return PyModule_AddStringConstant(module, "__version__", "0.2.0") < 0 ? -1 : 0;
}

// Py_VISIT returns from this function as soon as visit gives a nonzero result. A new object field
// in the state needs a line here and one in module_clear.
int module_traverse(PyObject* module, visitproc visit, void* arg) {
  ModuleState* state = get_state(module);
  if (state == nullptr) return 0;
  Py_VISIT(state->decode_error);
  TypeCache& types = state->types;
  for (PyObject* slot : types.numpy_types.slots) Py_VISIT(slot);
  Py_VISIT(types.numpy_module);
  Py_VISIT(types.datetime_capi);
  Py_VISIT(types.datetime_type);
  Py_VISIT(types.date_type);
  Py_VISIT(types.time_type);
  Py_VISIT(types.timedelta_type);
  Py_VISIT(types.utc_timezone);
  Py_VISIT(types.name_datetime_module);
  Py_VISIT(types.name_numpy);
  Py_VISIT(types.name_datetime_capi);
  Py_VISIT(types.name_utcoffset);
  Py_VISIT(types.name_array_struct);
  Py_VISIT(types.name_dtype);
  Py_VISIT(types.name_str);
  return 0;
}

// May run twice, from the collector and again from module_free: Py_CLEAR nulls each field before
// dropping its reference, so the second pass finds nothing to release.
int module_clear(PyObject* module) {
  ModuleState* state = get_state(module);
  if (state == nullptr) return 0;
  Py_CLEAR(state->decode_error);
  if (state->key_cache != nullptr) {
    KeyCache& cache = *state->key_cache;
    for (std::uint64_t i = 0; i < cache.slot_count; ++i) Py_CLEAR(cache.entries[i].key);
  }
  TypeCache& types = state->types;
  Py_CLEAR(types.datetime_capi);
  Py_CLEAR(types.datetime_type);
  Py_CLEAR(types.date_type);
  Py_CLEAR(types.time_type);
  Py_CLEAR(types.timedelta_type);
  Py_CLEAR(types.utc_timezone);
  clear_numpy(types);
  Py_CLEAR(types.name_datetime_module);
  Py_CLEAR(types.name_numpy);
  Py_CLEAR(types.name_datetime_capi);
  Py_CLEAR(types.name_utcoffset);
  Py_CLEAR(types.name_array_struct);
  Py_CLEAR(types.name_dtype);
  Py_CLEAR(types.name_str);
  return 0;
}

void module_free(void* module_ptr) {
  auto* module = static_cast<PyObject*>(module_ptr);
  // Must come before the frees below, because it walks the cache entries to release their keys.
  module_clear(module);
  ModuleState* state = get_state(module);
  if (state == nullptr || state->key_cache == nullptr) return;
  if (state->key_cache->slot_count != 0) std::free(state->key_cache->entries);
  std::free(state->key_cache);
  state->key_cache = nullptr;
}

// dumps has the signature that METH_FASTCALL | METH_KEYWORDS calls for, not that of PyCFunction,
// hence the cast; flags and signature have to change together.
PyMethodDef METHODS[] = {
    {"dumps", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(dumps)),
     METH_FASTCALL | METH_KEYWORDS,
     // The interpreter reads a text signature only when ")\n--\n\n" ends it, so the return
     // annotation is left out to keep inspect.signature working.
     "dumps(obj, /, default=None, option=None)\n--\n\nSerialize obj to JSON bytes."},
    {"loads", loads, METH_O,
     "loads(obj, /)\n--\n\nDeserialize JSON from bytes, bytearray, memoryview, or str."},
    {nullptr, nullptr, 0, nullptr},
};

// Each interpreter runs module_exec for its own module and state, which the per-interpreter GIL
// setting relies on. On a free-threaded build, Py_MOD_GIL_USED makes the import turn the GIL on,
// so the state is not guarded by locks of its own.
PyModuleDef_Slot SLOTS[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_USED},
    {0, nullptr},
};

PyModuleDef MODULE_DEF = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "quarvel.quarvel",
    .m_doc = "Fast JSON that is safe in per-interpreter-GIL sub-interpreters.",
    .m_size = sizeof(ModuleState),
    .m_methods = METHODS,
    .m_slots = SLOTS,
    .m_traverse = module_traverse,
    .m_clear = module_clear,
    .m_free = module_free,
};

}  // namespace
}  // namespace quarvel

// The name after PyInit_ must match the last part of the module's import name. The import system
// creates the module from the returned definition and then runs its exec slot.
PyMODINIT_FUNC PyInit_quarvel() { return PyModuleDef_Init(&quarvel::MODULE_DEF); }
