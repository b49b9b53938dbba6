// Values outside the core JSON types: subclasses, date and time, numpy, default, and the errors.
#include <cstring>
#include <string>

#include "encode.hpp"
#include "module.hpp"

namespace quarvel {

// Tries handlers in turn for one value and builds the errors for values that none can write.
// serialize_other asks for date and time types, then subclasses of built-in types, then numpy
// scalars and arrays, then the caller's default, whose result goes back through serialize one
// level deeper. A handler that claims the value ends the search, whether it wrote or failed.
// raise_type_error_caused_by takes over the reference to the cause on every path, and add_note
// extends the exception that is already pending.
void raise_type_error_caused_by(const char* message, std::size_t length, PyObject* cause) noexcept {
  raise_type_error(message, length);
  if (cause == nullptr) return;
  PyObject* raised = PyErr_GetRaisedException();
  if (raised == nullptr) {
    Py_DECREF(cause);
    return;
  }
  PyException_SetCause(raised, cause);
  PyErr_SetRaisedException(raised);
}

// Best effort: the pending exception is set aside during the call and restored afterwards, so a
// failure here loses only the note.
void add_note(const char* note, std::size_t length) noexcept {
  PyObject* raised = PyErr_GetRaisedException();
  if (raised == nullptr) return;
  {
    // These references live in an inner scope so that they are released before the exception is
    // pending again.
    Ref name = Ref::steal(PyUnicode_FromString("add_note"));
    Ref text = Ref::steal(PyUnicode_FromStringAndSize(note, static_cast<Py_ssize_t>(length)));
    if (name && text) {
      PyObject* args[] = {raised, text.get()};
      Ref result = Ref::steal(
          PyObject_VectorcallMethod(name.get(), args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    }
    PyErr_Clear();
  }
  PyErr_SetRaisedException(raised);
}

// Returns a new reference, or null with an exception set. The name is decoded first, with bad
// bytes replaced, so that %U receives a valid str; a set gives "Type is not JSON serializable:
// set".
PyObject* not_serializable_message(PyTypeObject* type) noexcept {
  Ref name = Ref::steal(PyUnicode_DecodeUTF8(
      type->tp_name, static_cast<Py_ssize_t>(std::strlen(type->tp_name)), "replace"));
  if (!name) return nullptr;
  return PyUnicode_FromFormat("Type is not JSON serializable: %U", name.get());
}

namespace {

// Raises TypeError from a str message, with an optional cause (consumed).
void raise_type_error_object(PyObject* message, PyObject* cause) noexcept {
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(message, &size);
  // The encoding error stays pending in place of the TypeError, and the cause still has to be
  // released.
  if (text == nullptr) {
    Py_XDECREF(cause);
    return;
  }
  raise_type_error_caused_by(text, static_cast<std::size_t>(size), cause);
}

}  // namespace

DefaultOutcome Encoder::invoke_default(PyObject* obj) {
  // The depth counts nested results of default rather than calls, so a long list of values that
  // each need default does not reach the limit.
  if (default_depth >= MAX_DEFAULT_DEPTH) {
    static constexpr char MESSAGE[] = "default serializer exceeds recursion limit";
    raise_type_error(MESSAGE, sizeof MESSAGE - 1);
    return {};
  }
  hold_open();
  Ref value = Ref::steal(PyObject_CallOneArg(default_fn, obj));
  if (value) return {std::move(value), false};
  // The exception from default is taken out before the message is built, and becomes the cause of
  // the TypeError.
  PyObject* raised = PyErr_GetRaisedException();
  Ref message = Ref::steal(not_serializable_message(Py_TYPE(obj)));
  if (!message) {
    Py_XDECREF(raised);
    return {Ref(), true};
  }
  raise_type_error_object(message.get(), raised);
  return {Ref(), true};
}

bool Encoder::serialize_default_result(DefaultOutcome outcome) {
  ++default_depth;
  bool ok = serialize(outcome.value.get());
  --default_depth;
  return ok;
}

// For values of a recognized numpy type that could not be written. default gets its chance first;
// the reason becomes the message without a default, and only a note when default itself fails.
bool Encoder::decline(PyObject* obj, const Reason& reason) {
  if (default_fn != nullptr) {
    DefaultOutcome outcome = invoke_default(obj);
    if (outcome.value) return serialize_default_result(std::move(outcome));
    if (outcome.raised_by_default) {
      std::string note = reason_note(reason);
      add_note(note.data(), note.size());
    }
    return false;
  }
  std::string message = reason_message(reason);
  raise_type_error(message.data(), message.size());
  std::string note = reason_note(reason);
  add_note(note.data(), note.size());
  return false;
}

// Returns 1 if type is one of the cached numpy types, 0 if not, -1 with an exception set. It looks
// in sys.modules and never imports numpy.
int Encoder::numpy_refresh(PyTypeObject* type) {
  auto* type_obj = reinterpret_cast<PyObject*>(type);
  if (types->numpy_module != nullptr && contains(types->numpy_types, type_obj)) return 1;
  if (numpy_probed) return 0;
  numpy_probed = true;
  if (types->name_numpy == nullptr) return 0;
  PyObject* entry_raw = nullptr;
  int found = PyDict_GetItemRef(PyImport_GetModuleDict(), types->name_numpy, &entry_raw);
  if (found <= 0) return found;
  Ref entry = Ref::steal(entry_raw);
  // The cached types of this same module were already searched above, so this is a miss.
  if (entry.get() == types->numpy_module) return 0;
  clear_numpy(*types);
  if (!PyModule_Check(entry.get())) return 0;
  PyObject* dict = PyModule_GetDict(entry.get());
  // Collected locally first: an early return releases them and leaves the cache empty rather than
  // half filled.
  Ref found_types[NumpyTypes::COUNT];
  for (std::size_t i = 0; i < NumpyTypes::COUNT; ++i) {
    Ref name = Ref::steal(PyUnicode_InternFromString(NumpyTypes::name(i)));
    if (!name) return -1;
    PyObject* value = nullptr;
    found = PyDict_GetItemRef(dict, name.get(), &value);
    if (found <= 0) return found;
    found_types[i] = Ref::steal(value);
    // Something other than numpy registered under its name could offer objects too small for
    // the scalar writer's reads: such a module counts as incomplete.
    if (!PyType_Check(value) ||
        static_cast<std::size_t>(reinterpret_cast<PyTypeObject*>(value)->tp_basicsize) <
            sizeof(PyObject) + NumpyTypes::value_bytes(i)) {
      return 0;
    }
  }
  for (std::size_t i = 0; i < NumpyTypes::COUNT; ++i) {
    types->numpy_types.slots[i] = found_types[i].release();
  }
  types->numpy_module = entry.release();
  return contains(types->numpy_types, type_obj) ? 1 : 0;
}

bool Encoder::serialize_other(PyObject* obj, PyTypeObject* type) {
  if (datetime.state == DatetimeTypes::Loaded) {
    Claim claim = datetime_like(obj, type);
    if (claim != Claim::NotMine) return claim == Claim::Written;
  }
  if ((options & opt::PASSTHROUGH_SUBCLASS) == 0) {
    // The flags also cover indirect subclasses, so an IntEnum member is written as an int.
    unsigned long flags = PyType_GetFlags(type);
    if (flags & Py_TPFLAGS_UNICODE_SUBCLASS) return str(obj);
    if (flags & Py_TPFLAGS_LONG_SUBCLASS) return int_(obj);
    if (flags & Py_TPFLAGS_DICT_SUBCLASS) return dict(obj);
    if (flags & Py_TPFLAGS_LIST_SUBCLASS) return list(obj);
  }
  if ((options & opt::PASSTHROUGH_DATETIME) == 0 && datetime.state != DatetimeTypes::Loaded &&
      code_may_run) {
    if (types->datetime_capi == nullptr && load_datetime(*types) == DatetimeTypes::Error) {
      return false;
    }
    // Copies the types into this encoder, so later values take the branch at the top.
    datetime = cached_datetime(*types);
    if (datetime.state == DatetimeTypes::Loaded) {
      Claim claim = datetime_like(obj, type);
      if (claim != Claim::NotMine) return claim == Claim::Written;
    }
  }
  if ((options & opt::SERIALIZE_NUMPY) != 0) {
    int matched = numpy_refresh(type);
    if (matched < 0) return false;
    if (matched == 1) {
      Reason reason;
      // NotMine falls through to default, while Declined carries a reason and goes through
      // decline.
      Claim claim = numpy_value(obj, type, reason);
      if (claim == Claim::Declined) return decline(obj, reason);
      if (claim != Claim::NotMine) return claim == Claim::Written;
    }
  }
  if (default_fn != nullptr) {
    DefaultOutcome outcome = invoke_default(obj);
    if (!outcome.value) return false;
    return serialize_default_result(std::move(outcome));
  }
  Ref message = Ref::steal(not_serializable_message(type));
  // A null message means that building it failed and its exception is already set.
  if (message) raise_type_error_object(message.get(), nullptr);
  return false;
}

}  // namespace quarvel
