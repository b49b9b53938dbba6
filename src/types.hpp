// Cached datetime and numpy type objects and the interned attribute names the serializer uses.
#pragma once

#include <Python.h>

namespace quarvel {

// The fourteen numpy types, in the order their attributes are looked up.
struct NumpyTypes {
  PyObject* ndarray;
  PyObject* float64;
  PyObject* float32;
  PyObject* float16;
  PyObject* int8;
  PyObject* int16;
  PyObject* int32;
  PyObject* int64;
  PyObject* uint8;
  PyObject* uint16;
  PyObject* uint32;
  PyObject* uint64;
  PyObject* bool_;
  PyObject* datetime64;

  static constexpr int COUNT = 14;
  static const char* const NAMES[COUNT];
  // Bytes of the value that a scalar of each type holds right after its object header (0 for
  // ndarray). The scalar writer reads them there, so a type found under these names is taken
  // only when its instances are at least that large.
  static const std::size_t VALUE_BYTES[COUNT];
  PyObject** slots() noexcept { return &ndarray; }
};
static_assert(sizeof(NumpyTypes) == NumpyTypes::COUNT * sizeof(PyObject*));

// Every field is an owned reference or null. Each group is either empty or fully loaded.
struct TypeCache {
  PyObject* datetime_capi;
  PyObject* datetime_type;
  PyObject* date_type;
  PyObject* time_type;
  PyObject* timedelta_type;
  PyObject* numpy_module;
  NumpyTypes numpy_types;
  PyObject* name_datetime_module;
  PyObject* name_numpy;
  PyObject* name_datetime_capi;
  PyObject* name_utcoffset;
  PyObject* name_array_struct;
  PyObject* name_dtype;
  PyObject* name_str;
};
static_assert(sizeof(TypeCache) == 27 * sizeof(PyObject*));

// What load_datetime found; the type references are borrowed from the TypeCache.
struct DatetimeTypes {
  enum State : unsigned long long { NotLoaded = 0, Loaded = 1, Error = 2 };
  State state = NotLoaded;
  PyObject* datetime_type = nullptr;
  PyObject* date_type = nullptr;
  PyObject* time_type = nullptr;
  PyObject* timedelta_type = nullptr;
};

// The cached group as DatetimeTypes (NotLoaded while the capsule is absent).
DatetimeTypes cached_datetime(const TypeCache& types) noexcept;

// Reads the datetime types from an already imported _datetime module; never imports.
// Call only while datetime_capi is null.
DatetimeTypes load_datetime(TypeCache& types) noexcept;

// Empties the numpy group.
void clear_numpy(TypeCache& types) noexcept;

// True when type is one of the fourteen cached numpy types (identity, never subclasses).
bool contains(const NumpyTypes& numpy, PyObject* type) noexcept;

}  // namespace quarvel
