// Cached datetime and numpy type objects and the interned attribute names the serializer uses.
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>

#include "element_kind.hpp"

namespace quarvel {

// The fourteen numpy types: ndarray, then the scalar type of each ElementKind, in the order their
// attributes are looked up. Each slot is an owned reference or null.
struct NumpyTypes {
  static constexpr std::size_t COUNT = 1 + ELEMENT_KINDS.size();
  static constexpr std::size_t NDARRAY = 0;
  static constexpr std::size_t slot_of(ElementKind kind) noexcept {
    return 1 + static_cast<std::size_t>(kind);
  }
  // The attribute name of slot i in the numpy module.
  static constexpr const char* name(std::size_t i) noexcept {
    return i == NDARRAY ? "ndarray" : ELEMENT_KINDS[i - 1].type_name;
  }
  // Bytes of the value a scalar of slot i holds right after its object header (0 for ndarray).
  // The scalar writer reads them there, so a type found under these names is taken only when its
  // instances are at least that large.
  static constexpr std::size_t value_bytes(std::size_t i) noexcept {
    return i == NDARRAY ? 0 : ELEMENT_KINDS[i - 1].itemsize;
  }

  std::array<PyObject*, COUNT> slots;

  PyObject* ndarray() const noexcept { return slots[NDARRAY]; }
  PyObject* scalar(ElementKind kind) const noexcept { return slots[slot_of(kind)]; }
};
static_assert(sizeof(NumpyTypes) == NumpyTypes::COUNT * sizeof(PyObject*));

// Every field is an owned reference or null. Each group is either empty or fully loaded.
struct TypeCache {
  PyObject* datetime_capi;
  PyObject* datetime_type;
  PyObject* date_type;
  PyObject* time_type;
  PyObject* timedelta_type;
  PyObject* utc_timezone;  // datetime.timezone.utc, whose offset is known without a call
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
static_assert(sizeof(TypeCache) == 28 * sizeof(PyObject*));

// What load_datetime found; the type references are borrowed from the TypeCache.
struct DatetimeTypes {
  enum State : unsigned long long { NotLoaded = 0, Loaded = 1, Error = 2 };
  State state = NotLoaded;
  PyObject* datetime_type = nullptr;
  PyObject* date_type = nullptr;
  PyObject* time_type = nullptr;
  PyObject* timedelta_type = nullptr;
};

// The cached group as DatetimeTypes (NotLoaded while the capsule is absent). Inline: every dumps
// call reads it, and a struct returned from another unit comes back through memory.
inline DatetimeTypes cached_datetime(const TypeCache& types) noexcept {
  if (types.datetime_capi == nullptr) return {};
  return {DatetimeTypes::Loaded, types.datetime_type, types.date_type, types.time_type,
          types.timedelta_type};
}

// Reads the datetime types from an already imported _datetime module into the cache (then
// Loaded); never imports. NotLoaded when the module or its capsule is absent, Error with an
// exception set. Call only while datetime_capi is null.
DatetimeTypes::State load_datetime(TypeCache& types) noexcept;

// Empties the numpy group.
void clear_numpy(TypeCache& types) noexcept;

// True when type is one of the fourteen cached numpy types (identity, never subclasses).
bool contains(const NumpyTypes& numpy, PyObject* type) noexcept;

}  // namespace quarvel
