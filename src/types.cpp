// Loading and clearing of the cached datetime and numpy type objects.
#include "types.hpp"

#include <datetime.h>

#include "ref.hpp"

namespace quarvel {

// Fills and empties the type groups of a TypeCache and tests a type against the numpy slots. The
// datetime load passes from sys.modules to the module's dict to its C API capsule, and writes to
// the cache only after the last step that can fail, so an early return leaves the group as it was.
DatetimeTypes::State load_datetime(TypeCache& types) noexcept {
  if (types.name_datetime_module == nullptr) return DatetimeTypes::NotLoaded;
  PyObject* entry = nullptr;
  int found = PyDict_GetItemRef(PyImport_GetModuleDict(), types.name_datetime_module, &entry);
  if (found < 0) return DatetimeTypes::Error;
  if (found == 0) return DatetimeTypes::NotLoaded;
  Ref module = Ref::steal(entry);
  // sys.modules can hold any object under a name, and PyModule_GetDict needs a real module.
  if (!PyModule_Check(module.get())) return DatetimeTypes::NotLoaded;
  PyObject* capsule_raw = nullptr;
  found = PyDict_GetItemRef(PyModule_GetDict(module.get()), types.name_datetime_capi, &capsule_raw);
  if (found < 0) return DatetimeTypes::Error;
  if (found == 0) return DatetimeTypes::NotLoaded;
  Ref capsule = Ref::steal(capsule_raw);
  auto* capi =
      static_cast<PyDateTime_CAPI*>(PyCapsule_GetPointer(capsule.get(), PyDateTime_CAPSULE_NAME));
  if (capi == nullptr) {
    // PyCapsule_GetPointer set an exception, which must not stay pending when the result is
    // NotLoaded.
    PyErr_Clear();
    return DatetimeTypes::NotLoaded;
  }
  types.datetime_type = Py_NewRef(reinterpret_cast<PyObject*>(capi->DateTimeType));
  types.date_type = Py_NewRef(reinterpret_cast<PyObject*>(capi->DateType));
  types.time_type = Py_NewRef(reinterpret_cast<PyObject*>(capi->TimeType));
  types.timedelta_type = Py_NewRef(reinterpret_cast<PyObject*>(capi->DeltaType));
  types.utc_timezone = Py_NewRef(capi->TimeZone_UTC);
  // Hands the capsule's reference to the cache; cached_datetime takes a non-null datetime_capi as
  // the sign that the group is loaded.
  types.datetime_capi = capsule.release();
  return DatetimeTypes::Loaded;
}

void clear_numpy(TypeCache& types) noexcept {
  Py_CLEAR(types.numpy_module);
  // Bound by reference so that Py_CLEAR nulls the slot itself, not a copy.
  for (PyObject*& slot : types.numpy_types.slots) Py_CLEAR(slot);
}

bool contains(const NumpyTypes& numpy, PyObject* type) noexcept {
  // Emptied slots are null, so they match no real type.
  for (const PyObject* slot : numpy.slots) {
    if (slot == type) return true;
  }
  return false;
}

}  // namespace quarvel
