// datetime, date and time values as RFC 3339 text, with offsets from their tzinfo.
#include <Python.h>
#include <datetime.h>

#include <cstring>
#include <string>

#include "encode.hpp"
#include "number_text.hpp"
#include "strfast.hpp"

namespace quarvel {
namespace {

// Turns Python datetime, date and time objects into quoted text in the encoder's output buffer.
// datetime_like branches on the exact type; for datetime and time it first gets the offset from
// utcoffset_of, which can run Python code, and only then reserves room and writes. The text
// helpers take a write position and return the one after their text, so they chain, and
// out.advance commits the finished string. Offsets travel as signed microseconds, and a failed
// utcoffset() call becomes a TypeError with the first exception as its cause.
constexpr std::int64_t MICROS_PER_SECOND = 1'000'000;
constexpr std::int64_t MICROS_PER_MINUTE = 60 * MICROS_PER_SECOND;
constexpr std::int64_t MICROS_PER_HOUR = 60 * MICROS_PER_MINUTE;

// The fields are written from the digit pair table, two characters a load and a store, rather
// than a division and a remainder for each character: a list of timestamps spent half its time
// on those.
inline char* two_digits(char* dst, unsigned value) noexcept {
  const std::uint16_t text = number_text::two_digits(value);
  std::memcpy(dst, &text, sizeof text);
  return dst + 2;
}

// Zero-padded, for values below 1,000,000, so that each pair stays below 100: 1234 splits into 0,
// 12 and 34 and gives "001234".
inline char* six_digits(char* dst, std::uint32_t value) noexcept {
  dst = two_digits(dst, value / 10000);
  dst = two_digits(dst, value / 100 % 100);
  return two_digits(dst, value % 100);
}

// The year is below 10^4 for every datetime and for the numpy values that reach here.
char* date_text(char* dst, unsigned year, unsigned month, unsigned day) noexcept {
  const std::uint32_t year_text = number_text::four_digits(year);
  std::memcpy(dst, &year_text, sizeof year_text);
  dst[4] = '-';
  // The returned positions are ignored here and below because the layout is fixed: 4 + 1 + 2 + 1 +
  // 2 = 10 characters.
  two_digits(dst + 5, month);
  dst[7] = '-';
  two_digits(dst + 8, day);
  return dst + 10;
}

// Writes 8 characters, or 15 with a fraction; the callers' reservations count on that maximum.
char* time_text(char* dst, unsigned hour, unsigned minute, unsigned second,
                std::uint32_t microsecond, std::uint32_t options) noexcept {
  dst = two_digits(dst, hour);
  *dst++ = ':';
  dst = two_digits(dst, minute);
  *dst++ = ':';
  dst = two_digits(dst, second);
  // A zero fraction is left out, while any other is written in full: 1500 microseconds become
  // ".001500".
  if (microsecond != 0 && (options & opt::OMIT_MICROSECONDS) == 0) {
    *dst++ = '.';
    dst = six_digits(dst, microsecond);
  }
  return dst;
}

// Writes the offset suffix; needs 16 bytes.
char* offset_text(char* dst, std::int64_t offset, std::uint32_t options) noexcept {
  if (offset == 0) {
    if ((options & opt::UTC_Z) != 0) {
      *dst++ = 'Z';
      return dst;
    }
    std::memcpy(dst, "+00:00", 6);
    return dst + 6;
  }
  *dst++ = offset > 0 ? '+' : '-';
  // The magnitude is taken in unsigned arithmetic, which is defined even for the smallest int64.
  // For -12,600,000,000 the sign is already written, and the divisions below give 3 hours and 30
  // minutes: "-03:30".
  std::uint64_t a =
      offset > 0 ? static_cast<std::uint64_t>(offset) : 0 - static_cast<std::uint64_t>(offset);
  auto hours = static_cast<unsigned>(a / MICROS_PER_HOUR);
  auto minutes = static_cast<unsigned>(a % MICROS_PER_HOUR / MICROS_PER_MINUTE);
  auto seconds = static_cast<unsigned>(a % MICROS_PER_MINUTE / MICROS_PER_SECOND);
  auto micro = static_cast<std::uint32_t>(a % MICROS_PER_SECOND);
  dst = two_digits(dst, hours);
  *dst++ = ':';
  dst = two_digits(dst, minutes);
  // Seconds are also written when only microseconds are set, since a fraction needs a seconds
  // field before it: one hour and 5 microseconds give "+01:00:00.000005", the full 16 bytes.
  if (seconds != 0 || micro != 0) {
    *dst++ = ':';
    dst = two_digits(dst, seconds);
  }
  if (micro != 0) {
    *dst++ = '.';
    dst = six_digits(dst, micro);
  }
  return dst;
}

// Offset in microseconds of a timedelta strictly between minus one day and one day.
bool offset_of_delta(PyObject* delta, std::int64_t& micros) noexcept {
  int days = PyDateTime_DELTA_GET_DAYS(delta);
  int seconds = PyDateTime_DELTA_GET_SECONDS(delta);
  int microseconds = PyDateTime_DELTA_GET_MICROSECONDS(delta);
  // A timedelta is normalized so that only days can be negative. Exactly minus one day is days ==
  // -1 with both other fields zero, which is out of range.
  if (days == 0 || (days == -1 && (seconds != 0 || microseconds != 0))) {
    // Minus 3:30 is stored as -1 day and 73,800 seconds: -86,400 + 73,800 = -12,600 seconds.
    micros = (static_cast<std::int64_t>(days) * 86400 + seconds) * MICROS_PER_SECOND + microseconds;
    return true;
  }
  return false;
}

// Swaps invalid bytes for the replacement character, so the result can go into a UTF-8 message. A
// failure gives an empty string and clears its error, because the caller is already reporting
// another one.
std::string replaced_utf8(const char* text, Py_ssize_t size) {
  Ref decoded = Ref::steal(PyUnicode_DecodeUTF8(text, size, "replace"));
  if (!decoded) {
    PyErr_Clear();
    return {};
  }
  strfast::Utf8View view = strfast::utf8_of(decoded.get());
  if (view.data == nullptr) {
    PyErr_Clear();
    return {};
  }
  return std::string(view.data, static_cast<std::size_t>(view.size));
}

}  // namespace

bool write_datetime(Out& out, const DatetimeParts& parts, bool has_offset, std::int64_t offset,
                    std::uint32_t options) noexcept {
  // Two quotes, 10 for the date, the 'T', 15 for the time and 16 for the offset make 44.
  constexpr std::uint64_t MAX_TEXT = 44;
  if (!out.reserve(MAX_TEXT)) return false;
  char* dst = out.room(MAX_TEXT);
  *dst++ = '"';
  dst = date_text(dst, parts.year, parts.month, parts.day);
  *dst++ = 'T';
  dst = time_text(dst, parts.hour, parts.minute, parts.second, parts.microsecond, options);
  if (has_offset) dst = offset_text(dst, offset, options);
  *dst++ = '"';
  // The cursor has not been advanced yet, so the difference is the length of the text.
  out.advance(static_cast<std::uint64_t>(dst - out.cursor()));
  return true;
}

// Needs a pending exception. It is taken out first, so that the str() call and the encoding below
// run with none set.
void Encoder::utcoffset_raised(const char* kind) {
  PyObject* raised = PyErr_GetRaisedException();
  const char* type_name = Py_TYPE(raised)->tp_name;
  std::string detail = replaced_utf8(type_name, static_cast<Py_ssize_t>(std::strlen(type_name)));
  std::string text;
  if (Ref str = Ref::steal(PyObject_Str(raised))) {
    strfast::Utf8View view = strfast::utf8_of(str.get());
    if (view.data != nullptr) {
      text = std::string(view.data, static_cast<std::size_t>(view.size));
    } else {
      PyErr_Clear();
      // A str with lone surrogates has no strict UTF-8 form; "replace" keeps the rest of the
      // message. If str() itself fails, only the type name is reported.
      Ref bytes = Ref::steal(PyUnicode_AsEncodedString(str.get(), "utf-8", "replace"));
      if (bytes) {
        text = std::string(PyBytes_AS_STRING(bytes.get()),
                           static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())));
      } else {
        PyErr_Clear();
      }
    }
  } else {
    PyErr_Clear();
  }
  if (!text.empty()) detail += ": " + text;
  std::string message = std::string(kind) + ".utcoffset() raised " + detail;
  // Hands over the reference to raised, so it is not released here. A ValueError("bad") from a
  // datetime reads "datetime.utcoffset() raised ValueError: bad".
  raise_type_error_caused_by(message.data(), message.size(), raised);
}

// The argument is what tzinfo.utcoffset() receives: the datetime itself, or None for a time. Naive
// means no offset, Failed means that an exception is set.
UtcOffset Encoder::utcoffset_of(PyObject* obj, PyObject* tzinfo, PyObject* argument,
                                const char* kind) {
  if (tzinfo == Py_None) return {UtcOffset::Naive, 0};
  // The commonest zone: its utcoffset() is zero for every value, so the call is skipped.
  if (tzinfo == types->utc_timezone) return {UtcOffset::Offset, 0};
  hold_open();
  PyObject* args[] = {tzinfo, argument};
  Ref result = Ref::steal(PyObject_VectorcallMethod(types->name_utcoffset, args,
                                                    2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
  if (!result) {
    utcoffset_raised(kind);
    return {UtcOffset::Failed, 0};
  }
  if (result.get() == Py_None) return {UtcOffset::Naive, 0};
  std::int64_t micros = 0;
  // The type check must come first, because offset_of_delta reads the fields through unchecked
  // macros.
  if (PyObject_TypeCheck(result.get(), reinterpret_cast<PyTypeObject*>(datetime.timedelta_type)) &&
      offset_of_delta(result.get(), micros)) {
    return {UtcOffset::Offset, micros};
  }
  // Let the value's own utcoffset() repeat the call and raise CPython's standard error.
  result = Ref::steal(PyObject_CallMethodNoArgs(obj, types->name_utcoffset));
  if (!result) {
    utcoffset_raised(kind);
    return {UtcOffset::Failed, 0};
  }
  if (result.get() == Py_None) return {UtcOffset::Naive, 0};
  if (!PyObject_TypeCheck(result.get(), reinterpret_cast<PyTypeObject*>(datetime.timedelta_type))) {
    // Sets the exception that utcoffset_raised takes as the cause.
    PyErr_SetString(PyExc_TypeError, "utcoffset() returned a value that is not a timedelta");
    utcoffset_raised(kind);
    return {UtcOffset::Failed, 0};
  }
  int days = PyDateTime_DELTA_GET_DAYS(result.get());
  micros = (static_cast<std::int64_t>(days) * 86400 + PyDateTime_DELTA_GET_SECONDS(result.get())) *
               MICROS_PER_SECOND +
           PyDateTime_DELTA_GET_MICROSECONDS(result.get());
  return {UtcOffset::Offset, micros};
}

// NotMine leaves the output and the error state untouched, so serialize_other can try its next
// handler. Subclasses of the three types also end there, since the types are compared by identity.
Claim Encoder::datetime_like(PyObject* obj, PyTypeObject* type) {
  if ((options & opt::PASSTHROUGH_DATETIME) != 0) return Claim::NotMine;
  auto* type_obj = reinterpret_cast<PyObject*>(type);
  if (type_obj == datetime.datetime_type) {
    UtcOffset offset = utcoffset_of(obj, PyDateTime_DATE_GET_TZINFO(obj), obj, "datetime");
    if (offset.state == UtcOffset::Failed) return Claim::Failed;
    DatetimeParts parts{
        static_cast<std::uint16_t>(PyDateTime_GET_YEAR(obj)),
        static_cast<std::uint8_t>(PyDateTime_GET_MONTH(obj)),
        static_cast<std::uint8_t>(PyDateTime_GET_DAY(obj)),
        static_cast<std::uint8_t>(PyDateTime_DATE_GET_HOUR(obj)),
        static_cast<std::uint8_t>(PyDateTime_DATE_GET_MINUTE(obj)),
        static_cast<std::uint8_t>(PyDateTime_DATE_GET_SECOND(obj)),
        static_cast<std::uint32_t>(PyDateTime_DATE_GET_MICROSECOND(obj)),
    };
    // With NAIVE_UTC a naive datetime gets a zero offset, written as "+00:00", or as "Z" if UTC_Z
    // is set too.
    bool has_offset = offset.state == UtcOffset::Offset || (options & opt::NAIVE_UTC) != 0;
    std::int64_t micros = offset.state == UtcOffset::Offset ? offset.micros : 0;
    return write_datetime(out, parts, has_offset, micros, options) ? Claim::Written : Claim::Failed;
  }
  if (type_obj == datetime.date_type) {
    if (!out.reserve(12)) return Claim::Failed;
    char* dst = out.cursor();
    *dst++ = '"';
    dst = date_text(dst, static_cast<unsigned>(PyDateTime_GET_YEAR(obj)),
                    static_cast<unsigned>(PyDateTime_GET_MONTH(obj)),
                    static_cast<unsigned>(PyDateTime_GET_DAY(obj)));
    *dst++ = '"';
    out.advance(static_cast<std::uint64_t>(dst - out.cursor()));
    return Claim::Written;
  }
  if (type_obj == datetime.time_type) {
    UtcOffset offset = utcoffset_of(obj, PyDateTime_TIME_GET_TZINFO(obj), Py_None, "time");
    if (offset.state == UtcOffset::Failed) return Claim::Failed;
    // Two quotes, 15 for the time and 16 for the offset. The space is reserved after utcoffset_of,
    // so no Python code runs between taking the pointer and advancing.
    if (!out.reserve(33)) return Claim::Failed;
    char* dst = out.cursor();
    *dst++ = '"';
    dst = time_text(dst, static_cast<unsigned>(PyDateTime_TIME_GET_HOUR(obj)),
                    static_cast<unsigned>(PyDateTime_TIME_GET_MINUTE(obj)),
                    static_cast<unsigned>(PyDateTime_TIME_GET_SECOND(obj)),
                    static_cast<std::uint32_t>(PyDateTime_TIME_GET_MICROSECOND(obj)), options);
    // UTC_Z is masked out, so a time with a zero offset ends in "+00:00" whatever the options.
    // NAIVE_UTC has no effect on a time either.
    if (offset.state == UtcOffset::Offset)
      dst = offset_text(dst, offset.micros, options & ~opt::UTC_Z);
    *dst++ = '"';
    out.advance(static_cast<std::uint64_t>(dst - out.cursor()));
    return Claim::Written;
  }
  return Claim::NotMine;
}

}  // namespace quarvel
