// libFuzzer's entry points for the Python-level harnesses (embedded_check.hpp).
#include "embedded_check.hpp"

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

// Starts one interpreter per process, runs the harness source in a fresh globals dict, and keeps
// the check function it defines for each later input. Initialization must finish before the first
// input, since the per-input entry point calls through this pointer without testing it.
PyObject* check = nullptr;

[[noreturn]] void finding() {
  PyErr_Print();
  std::fflush(stderr);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  PyConfig config;
  PyConfig_InitPythonConfig(&config);
  // libFuzzer owns SIGINT and the other signals it reports on.
  config.install_signal_handlers = 0;
  PyStatus status = Py_InitializeFromConfig(&config);
  PyConfig_Clear(&config);
  if (PyStatus_Exception(status)) Py_ExitStatusException(status);
  PyObject* globals = PyDict_New();
  if (globals == nullptr) finding();
  PyObject* result = PyRun_String(embedded_check::SOURCE, Py_file_input, globals, globals);
  if (result == nullptr) finding();
  Py_DECREF(result);
  // PyDict_GetItemString returns a borrowed reference, so check needs its own before globals is
  // released; otherwise the pointer could dangle.
  check = PyDict_GetItemString(globals, "check");
  if (check == nullptr) finding();
  Py_INCREF(check);
  Py_DECREF(globals);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  PyObject* input =
      PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data), static_cast<Py_ssize_t>(size));
  if (input == nullptr) finding();
  PyObject* result = PyObject_CallOneArg(check, input);
  Py_DECREF(input);
  // A null result means check raised, a failed assert included.
  if (result == nullptr) finding();
  Py_DECREF(result);
  return 0;
}
