// Direct reading of a str's UTF-8 bytes from the object, enabled only when a probe confirms the
// layout.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstddef>

namespace quarvel::strfast {

// True when the running interpreter's str objects have the layout read below. Shared by every
// interpreter of the process; written by each module execution.
extern std::atomic<bool> ENABLED;

struct Utf8View {
  const char* data;
  Py_ssize_t size;
};

// The UTF-8 bytes held directly by a str: its ASCII characters, or its cached UTF-8 copy.
// data is null when the object has neither.
inline Utf8View direct_utf8(PyObject* str) noexcept {
  auto* ascii = reinterpret_cast<PyASCIIObject*>(str);
  if (ascii->state.compact) {
    if (ascii->state.ascii) {
      return {reinterpret_cast<const char*>(ascii + 1), ascii->length};
    }
    auto* compact = reinterpret_cast<PyCompactUnicodeObject*>(str);
    if (compact->utf8 != nullptr) return {compact->utf8, compact->utf8_length};
  }
  return {nullptr, 0};
}

// UTF-8 bytes of a str (or subclass): directly when enabled and present, else through the
// C API, which caches the copy in the object. Returns data null with the C-API error pending
// when the string has no UTF-8 form.
inline Utf8View utf8_of(PyObject* str) noexcept {
  if (ENABLED.load(std::memory_order_relaxed)) {
    Utf8View view = direct_utf8(str);
    if (view.data != nullptr) return view;
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(str, &size);
  return {data, size};
}

// Compares direct reading with the C API on probe texts; true when they agree on all of them.
// Never leaves an exception set when it returns normally; -1 means a probe string could not be
// created (exception set).
int probe_layout() noexcept;

}  // namespace quarvel::strfast
