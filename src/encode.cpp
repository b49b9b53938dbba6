// dumps: argument parsing, the value dispatch, containers, strings and numbers.
#include "encode.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <type_traits>

#include "block16.hpp"
#include "dict_entries.hpp"
#include "module.hpp"
#include "number_rows.hpp"
#include "number_text.hpp"
#include "ref.hpp"
#include "strfast.hpp"

namespace quarvel {
namespace {

// The text each byte is written as in a string: the byte itself, a backslash and one character,
// or \u00XX for the other control characters. Each text is padded to one eight-byte store.
constexpr std::size_t ESCAPE_STORE = 8;
constexpr std::size_t MAX_ESCAPE_LENGTH = 6;
struct EscapeTable {
  char text[256][ESCAPE_STORE];
  std::uint8_t length[256];
};
constexpr EscapeTable ESCAPES = [] {
  constexpr char HEX_DIGITS[] = "0123456789abcdef";
  EscapeTable table{};
  for (int b = 0; b < 256; ++b) {
    char* text = table.text[b];
    const char short_form = b == 0x08   ? 'b'
                            : b == 0x09 ? 't'
                            : b == 0x0A ? 'n'
                            : b == 0x0C ? 'f'
                            : b == 0x0D ? 'r'
                            : b == '"'  ? '"'
                            : b == '\\' ? '\\'
                                        : '\0';
    if (short_form != '\0') {
      text[0] = '\\';
      text[1] = short_form;
      table.length[b] = 2;
    } else if (b < 0x20) {
      const char long_form[] = {'\\', 'u', '0', '0', HEX_DIGITS[b >> 4], HEX_DIGITS[b & 0xF]};
      for (std::size_t i = 0; i < MAX_ESCAPE_LENGTH; ++i) text[i] = long_form[i];
      table.length[b] = MAX_ESCAPE_LENGTH;
    } else {
      text[0] = static_cast<char>(b);
      table.length[b] = 1;
    }
  }
  return table;
}();

}  // namespace

void raise_type_error(const char* message, std::size_t length) noexcept {
  if (std::memchr(message, '\0', length) != nullptr) {
    PyErr_SetString(PyExc_TypeError, "quarvel: error");
    return;
  }
  PyObject* text = PyUnicode_FromStringAndSize(message, static_cast<Py_ssize_t>(length));
  if (text == nullptr) return;
  PyErr_SetObject(PyExc_TypeError, text);
  Py_DECREF(text);
}

namespace {

void raise_type_error(std::string_view message) noexcept {
  quarvel::raise_type_error(message.data(), message.size());
}

constexpr std::string_view SURROGATES = "str is not valid UTF-8: surrogates not allowed";

}  // namespace

// Aligned to a cache line: where the function fell within one otherwise moved with every change
// elsewhere in this file, and at 48 bytes into a line dumps of twitter.json took 1.4 times as
// long (same instructions, same data; this processor's front end is sensitive to it).
[[gnu::aligned(64)]] bool write_escaped(Out& out, const char* src, std::size_t n) noexcept {
  // Room for the text, both quotes and a whole block stored past the end.
  constexpr std::uint64_t SLACK = 2 + block16::SIZE;
  constexpr std::size_t RUN = block16::RUN_SIZE;
  // What a run with escapes may write beyond its own bytes: five more for each byte, and a run
  // copied after the last escape.
  constexpr std::uint64_t RUN_GROWTH = RUN * (MAX_ESCAPE_LENGTH - 1) + RUN;
  if (!out.reserve(n + SLACK)) return false;
  char* dst = out.cursor();
  char* limit = dst + (out.capacity() - out.length());
  // Makes room for the rest of the text, of which a part just stored at dst, beyond what the
  // buffer has; false with MemoryError set.
  const auto make_room = [&](std::uint64_t room) {
    out.advance(static_cast<std::uint64_t>(dst - out.cursor()));
    if (!out.reserve(room)) return false;
    dst = out.cursor();
    limit = dst + (out.capacity() - out.length());
    return true;
  };
  *dst++ = '"';
  const char* const end = src + n;
  // Runs are stored whole before they are tested. Each escape then goes over its byte, followed
  // by a copy of the run's input after that byte, of which the next escape overwrites the part
  // beyond it. The escapes' places come from the run's bits alone, so one escape's work does
  // not wait on the one before it, as a fresh scan from each escape would. The copy reads up to
  // a run past the run, so this loop stops two runs before the end.
  while (static_cast<std::size_t>(end - src) >= 2 * RUN) {
    block16::Run<> run;
    for (std::size_t k = 0; k < block16::RUN_BLOCKS; ++k) {
      run[k] = block16::Native::load(src + k * block16::SIZE);
      block16::Native::store(dst + k * block16::SIZE, run[k]);
    }
    std::uint64_t escapes = block16::escape_bits(run);
    if (escapes == 0) {
      src += RUN;
      dst += RUN;
      continue;
    }
    const std::uint64_t room = static_cast<std::uint64_t>(end - src) + RUN_GROWTH + SLACK;
    if (static_cast<std::uint64_t>(limit - dst) < room) {
      if (!make_room(room)) return false;
      for (std::size_t k = 0; k < block16::RUN_BLOCKS; ++k) {
        block16::Native::store(dst + k * block16::SIZE, run[k]);
      }
    }
    std::size_t added = 0;
    do {
      const auto offset = static_cast<std::size_t>(std::countr_zero(escapes));
      escapes &= escapes - 1;
      const auto byte = static_cast<unsigned char>(src[offset]);
      char* const at = dst + offset + added;
      std::memcpy(at, ESCAPES.text[byte], ESCAPE_STORE);
      const std::size_t length = ESCAPES.length[byte];
      for (std::size_t k = 0; k < block16::RUN_BLOCKS; ++k) {
        block16::Native::store(at + length + k * block16::SIZE,
                               block16::Native::load(src + offset + 1 + k * block16::SIZE));
      }
      added += length - 1;
    } while (escapes != 0);
    src += RUN;
    dst += RUN + added;
  }
  // The last bytes, and all of a shorter text, a block at a time, the scan resuming after each
  // escape: in a short text, escapes are few, and a run's fixed work would cost more.
  while (src != end) {
    const std::size_t remaining = static_cast<std::size_t>(end - src);
    block16::Mask mask;
    if (remaining >= block16::SIZE) {
      const block16::Block block = block16::Native::load(src);
      block16::Native::store(dst, block);
      mask = block16::escape_mask(block);
      if (mask == 0) {
        src += block16::SIZE;
        dst += block16::SIZE;
        continue;
      }
    } else {
      const block16::Block block = block16::load_short(src, remaining);
      block16::Native::store(dst, block);
      mask = block16::first_lanes(block16::escape_mask(block), remaining);
      if (mask == 0) {
        dst += remaining;
        break;
      }
    }
    const unsigned lane = block16::first_lane(mask);
    src += lane;
    dst += lane;
    const auto byte = static_cast<unsigned char>(*src++);
    std::memcpy(dst, ESCAPES.text[byte], ESCAPE_STORE);
    dst += ESCAPES.length[byte];
    const std::uint64_t room = static_cast<std::uint64_t>(end - src) + SLACK;
    if (static_cast<std::uint64_t>(limit - dst) < room && !make_room(room)) return false;
  }
  *dst++ = '"';
  out.advance(static_cast<std::uint64_t>(dst - out.cursor()));
  return true;
}

namespace {

// write_escaped with the common case inlined: a text of 1 to 15 bytes that needs no escape.
inline bool write_string(Out& out, const char* src, std::size_t n) noexcept {
  if (n - 1 < block16::SIZE - 1 && out.capacity() - out.length() >= 2 + block16::SIZE) {
    const block16::Block block = block16::load_short(src, n);
    if (block16::first_lanes(block16::escape_mask(block), n) == 0) {
      char* dst = out.cursor();
      dst[0] = '"';
      block16::Native::store(dst + 1, block);
      dst[1 + n] = '"';
      out.advance(n + 2);
      return true;
    }
  }
  return write_escaped(out, src, n);
}

}  // namespace

bool Encoder::enter(PyObject* container) {
  if (depth >= MAX_DEPTH) {
    raise_type_error("Recursion limit reached");
    return false;
  }
  open_containers[depth++] = container;
  return true;
}

void Encoder::leave() noexcept {
  --depth;
  if (held_levels > depth) {
    // Released last: if this was the last reference, the code its values' finalizers run finds
    // the enclosing containers still held.
    held_levels = depth;
    Py_DECREF(open_containers[depth]);
  }
}

bool Encoder::str(PyObject* s) {
  strfast::Utf8View view = strfast::utf8_of(s);
  if (view.data == nullptr) {
    PyErr_Clear();
    raise_type_error(SURROGATES);
    return false;
  }
  return write_string(out, view.data, static_cast<std::size_t>(view.size));
}

// The comma and the sign are stored unconditionally and kept or overwritten, so that writing
// them costs no branch and one room check covers the whole element.
template <bool WIDE>
inline bool Encoder::write_int(std::uint64_t magnitude, bool negative, bool comma) {
  constexpr std::uint64_t ROOM = 2 + number_text::MAX_INTEGER_TEXT;
  if (!out.reserve(ROOM)) return false;
  char* const start = out.room(ROOM);
  start[0] = ',';
  char* const sign = start + comma;
  *sign = '-';
  char* end = WIDE ? number_text::write_u64_wide(sign + negative, magnitude)
                   : number_text::write_u64(sign + negative, magnitude);
  out.advance(static_cast<std::uint64_t>(end - start));
  return true;
}

// The line that closes an indented container, and its bracket, under one room check.
inline bool Encoder::close_indented(char bracket) {
  const std::uint64_t room = indent_room(depth - 1);
  if (!out.reserve(room)) return false;
  char* const start = out.room(room);
  char* const end = write_indent(start, depth - 1, false);
  *end = bracket;
  out.advance(static_cast<std::uint64_t>(end + 1 - start));
  return true;
}

// An int of one digit of the representation: far inside both the 64-bit and the strict range.
inline bool Encoder::compact_int(PyObject* n) {
  const auto v =
      static_cast<long long>(PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(n)));
  const bool negative = v < 0;
  return write_int<false>(
      negative ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v), negative);
}

namespace {

// The number of digits of an int's representation (ob_digit holds them, the lowest first).
inline std::size_t long_digit_count(const _PyLongValue& value) noexcept {
  return value.lv_tag >> _PyLong_NON_SIZE_BITS;
}

inline bool long_is_negative(const _PyLongValue& value) noexcept {
  return (value.lv_tag & _PyLong_SIGN_MASK) == 2;
}

// The sign and magnitude of an int read from its digits, as the compact value is, when the
// magnitude fits 64 bits; false for a larger one. Ids and timestamps in milliseconds take two or
// three digits, and this spares them the general conversion's call and checks.
inline bool magnitude_from_digits(PyObject* n, std::uint64_t& magnitude, bool& negative) {
  constexpr std::size_t MAX_DIGITS = (64 + PyLong_SHIFT - 1) / PyLong_SHIFT;
  const _PyLongValue& value = reinterpret_cast<PyLongObject*>(n)->long_value;
  const std::size_t count = long_digit_count(value);
  if (count > MAX_DIGITS) return false;
  std::uint64_t m = 0;
  for (std::size_t i = count; i-- > 0;) {
    if ((m >> (64 - PyLong_SHIFT)) != 0) return false;
    m = m << PyLong_SHIFT | value.ob_digit[i];
  }
  magnitude = m;
  negative = long_is_negative(value);
  return true;
}

}  // namespace

bool Encoder::int_(PyObject* n) {
  if (PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(n))) return compact_int(n);
  return long_int(n);
}

bool Encoder::long_int(PyObject* n, bool comma) {
  // Two digits of the representation (2^30 to 2^60: millisecond timestamps, most ids) are inside
  // the 64-bit range whatever they hold; only the 53-bit range of OPT_STRICT_INTEGER needs the
  // checks of large_int.
  const _PyLongValue& value = reinterpret_cast<PyLongObject*>(n)->long_value;
  if (long_digit_count(value) == 2 && (options & opt::STRICT_INTEGER) == 0) {
    const std::uint64_t magnitude = value.ob_digit[0] | std::uint64_t{value.ob_digit[1]}
                                                            << PyLong_SHIFT;
    return write_int<true>(magnitude, long_is_negative(value), comma);
  }
  return checked_int(n, comma);
}

bool Encoder::checked_int(PyObject* n, bool comma) {
  std::uint64_t magnitude;
  bool negative;
  return large_int(n, magnitude, negative) && write_int<true>(magnitude, negative, comma);
}

// The sign and magnitude of an int of more than one digit of the representation, checked
// against the 64-bit range (and the 53-bit one with OPT_STRICT_INTEGER).
bool Encoder::large_int(PyObject* n, std::uint64_t& magnitude, bool& negative) {
  const bool strict = (options & opt::STRICT_INTEGER) != 0;
  constexpr long long STRICT_MAX = 9007199254740991LL;
  // Every value from -2^63 to 2^64 - 1 read from the digits; the rest, and every error, below.
  if (magnitude_from_digits(n, magnitude, negative) &&
      (!negative || magnitude <= std::uint64_t{1} << 63)) {
    if (strict && magnitude > static_cast<std::uint64_t>(STRICT_MAX)) {
      raise_type_error("Integer exceeds 53-bit range");
      return false;
    }
    return true;
  }
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(n, &overflow);
  if (overflow != 0) {
    if (strict) {
      raise_type_error("Integer exceeds 53-bit range");
      return false;
    }
    if (overflow < 0) {
      raise_type_error("Integer exceeds 64-bit range");
      return false;
    }
    unsigned long long u = PyLong_AsUnsignedLongLong(n);
    if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
      PyErr_Clear();
      raise_type_error("Integer exceeds 64-bit range");
      return false;
    }
    magnitude = u;
    negative = false;
    return true;
  }
  if (v == -1 && PyErr_Occurred()) return false;
  if (strict && (v > STRICT_MAX || v < -STRICT_MAX)) {
    raise_type_error("Integer exceeds 53-bit range");
    return false;
  }
  negative = v < 0;
  magnitude = negative ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  return true;
}

// true, false or null, the text chosen by masks rather than branches: documents mix the three
// unpredictably. Each text is stored as one eight-byte word, of which four or five bytes count.
inline bool Encoder::literal(PyObject* obj) {
  constexpr auto word = [](std::string_view text) {
    std::uint64_t w = 0;
    for (std::size_t k = 0; k < text.size(); ++k) {
      w |= std::uint64_t{static_cast<unsigned char>(text[k])} << (8 * k);
    }
    return w;
  };
  constexpr std::uint64_t NULL_WORD = word("null");
  constexpr std::uint64_t TRUE_CHANGE = word("true") ^ NULL_WORD;
  constexpr std::uint64_t FALSE_CHANGE = word("false") ^ NULL_WORD;
  const std::uint64_t is_true = obj == Py_True;
  const std::uint64_t is_false = obj == Py_False;
  const std::uint64_t text =
      NULL_WORD ^ (TRUE_CHANGE & (0 - is_true)) ^ (FALSE_CHANGE & (0 - is_false));
  if (!out.reserve(sizeof text)) return false;
  std::memcpy(out.room(sizeof text), &text, sizeof text);
  out.advance(4 + is_false);
  return true;
}

inline bool Encoder::float_(double value) {
  if (!std::isfinite(value)) return out.write("null", 4);
  if (!out.reserve(number_text::FLOAT_WRITE_ROOM)) return false;
  char* end = number_text::write_double(out.room(number_text::FLOAT_WRITE_ROOM), value);
  out.advance(static_cast<std::uint64_t>(end - out.cursor()));
  return true;
}

namespace {

// Element access of the two sequence types. A list can change while code run during the call
// writes its elements, so its size is read again before each element; a tuple cannot change.
struct ListItems {
  static Py_ssize_t size(PyObject* seq) noexcept { return PyList_GET_SIZE(seq); }
  static PyObject* item(PyObject* seq, Py_ssize_t i) noexcept { return PyList_GET_ITEM(seq, i); }
  static PyObject* const* items(PyObject* seq) noexcept {
    return reinterpret_cast<PyListObject*>(seq)->ob_item;
  }
};
struct TupleItems {
  static Py_ssize_t size(PyObject* seq) noexcept { return PyTuple_GET_SIZE(seq); }
  static PyObject* item(PyObject* seq, Py_ssize_t i) noexcept { return PyTuple_GET_ITEM(seq, i); }
  static PyObject* const* items(PyObject* seq) noexcept {
    return reinterpret_cast<PyTupleObject*>(seq)->ob_item;
  }
};

inline bool is_compact_int(PyObject* obj) noexcept {
  return Py_TYPE(obj) == &PyLong_Type &&
         PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(obj));
}

// Writes the compact int n at sign and returns the end of its text; needs
// MAX_INTEGER_TEXT bytes of room. The sign is stored unconditionally and kept or overwritten.
inline char* put_compact_int(char* sign, PyObject* n) noexcept {
  const auto v =
      static_cast<long long>(PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(n)));
  const bool negative = v < 0;
  *sign = '-';
  return number_text::write_u64(sign + negative, negative ? 0 - static_cast<std::uint64_t>(v)
                                                          : static_cast<std::uint64_t>(v));
}

// The numbers that small_sequence writes: compact ints and floats.
inline bool is_plain_number(PyObject* obj) noexcept {
  return Py_TYPE(obj) == &PyFloat_Type || is_compact_int(obj);
}

// The fewest numbers in a row that the row writers take: they settle them a batch of several at a
// time, and for two or three floats a batch costs more than writing them one by one (measured:
// lists of two 4-5 % slower, of four to six 1-3 % faster, of eight twice as fast).
constexpr Py_ssize_t ROW_MIN = 4;

// The room that put_plain_number needs.
constexpr std::size_t PLAIN_NUMBER_ROOM =
    std::max(number_text::MAX_INTEGER_TEXT, number_text::FLOAT_WRITE_ROOM);

// Writes n at dst if it is a compact int or a float (a non-finite one as null) and returns the end
// of its text; returns null, with nothing written, for any other object.
inline char* put_plain_number(char* dst, PyObject* n) noexcept {
  if (Py_TYPE(n) == &PyFloat_Type) {
    const double value = PyFloat_AS_DOUBLE(n);
    if (!std::isfinite(value)) [[unlikely]] {
      std::memcpy(dst, "null", 4);
      return dst + 4;
    }
    return number_text::write_double(dst, value);
  }
  return is_compact_int(n) ? put_compact_int(dst, n) : nullptr;
}

}  // namespace

// The dispatch, inlined into the element and member loops so that a scalar costs no call.
// INDENT_LOOP is set in the loops of indented output, which small_sequence never writes; elsewhere
// small_sequence checks the option itself.
template <bool INDENT_LOOP>
[[gnu::always_inline]] inline bool Encoder::dispatch(PyObject* obj) {
  PyTypeObject* type = Py_TYPE(obj);
  if (type == &PyUnicode_Type) return str(obj);
  if (type == &PyLong_Type) {
    return PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(obj)) ? compact_int(obj)
                                                                           : int_(obj);
  }
  // The containers are held by their levels, and only when code runs (hold_open). They come
  // before the rarer scalars: most documents hold more containers than floats, booleans or nulls.
  // Empty lists, common in records ("tags": []), are written here with no call and no level; the
  // depth limit counts them as it counts the others.
  if (type == &PyList_Type) {
    const Py_ssize_t size = PyList_GET_SIZE(obj);
    if (size == 0 && depth < MAX_DEPTH) return out.write("[]", 2);
    return !INDENT_LOOP && size != 0 && size <= SMALL_SEQUENCE &&
                   is_plain_number(PyList_GET_ITEM(obj, 0))
               ? small_sequence<ListItems>(obj)
               : list(obj);
  }
  if (type == &PyFloat_Type) return float_(PyFloat_AS_DOUBLE(obj));
  if (type == &PyDict_Type) return dict(obj);
  if (type == &PyBool_Type || obj == Py_None) return literal(obj);
  if (type == &PyTuple_Type) {
    const Py_ssize_t size = PyTuple_GET_SIZE(obj);
    return !INDENT_LOOP && size != 0 && size <= SMALL_SEQUENCE &&
                   is_plain_number(PyTuple_GET_ITEM(obj, 0))
               ? small_sequence<TupleItems>(obj)
               : tuple(obj);
  }
  if (!code_may_run) return serialize_other(obj, type);
  // Code run while obj is written can change the container that holds it and so drop the last
  // other reference to it; the values above run no code.
  Ref hold = Ref::borrow(obj);
  return serialize_other(obj, type);
}

bool Encoder::serialize(PyObject* obj) { return dispatch<false>(obj); }

// The compact ints from element first (one) on, the bulk of numeric arrays, up to the next
// element of another kind; returns the index after them, or -1 with MemoryError set. No code
// runs while they are written, so the sequence cannot change under the run: its size and items
// are read once. The output's cursor and limit are kept in locals: every byte stored into the
// output may alias any object, so the writer's own fields would be read again after each element.
// Indented, each int starts its own line.
template <class Items, bool INDENT>
Py_ssize_t Encoder::compact_int_run(PyObject* seq, Py_ssize_t first) {
  const std::uint64_t room = (INDENT ? indent_room(depth) : 1) + 1 + number_text::MAX_INTEGER_TEXT;
  const Py_ssize_t size = Items::size(seq);
  PyObject* const* const items = Items::items(seq);
  char* cursor = out.cursor();
  char* limit = cursor + (out.capacity() - out.length());
  Py_ssize_t i = first;
  do {
    __builtin_prefetch(items[i + 1 < size ? i + 1 : i]);
    if (static_cast<std::uint64_t>(limit - cursor) < room) {
      out.advance(static_cast<std::uint64_t>(cursor - out.cursor()));
      if (!out.reserve(room)) return -1;
      cursor = out.cursor();
      limit = cursor + (out.capacity() - out.length());
    }
    // The comma is stored unconditionally and kept or overwritten.
    char* sign;
    if (INDENT) {
      sign = write_indent(cursor, depth, i > 0);
    } else {
      cursor[0] = ',';
      sign = cursor + (i > 0);
    }
    cursor = put_compact_int(sign, items[i]);
  } while (++i < size && is_compact_int(items[i]));
  out.advance(static_cast<std::uint64_t>(cursor - out.cursor()));
  return i;
}

// The floats of element, when it is a list or tuple of one to SMALL_SEQUENCE floats that fit in
// room values: appended at values, their count returned; else 0.
inline std::size_t float_group(PyObject* element, double* values, std::size_t room) noexcept {
  PyTypeObject* const type = Py_TYPE(element);
  PyObject* const* items;
  Py_ssize_t size;
  if (type == &PyList_Type) {
    items = ListItems::items(element);
    size = ListItems::size(element);
  } else if (type == &PyTuple_Type) {
    items = TupleItems::items(element);
    size = TupleItems::size(element);
  } else {
    return 0;
  }
  if (size == 0 || size > Encoder::SMALL_SEQUENCE || static_cast<std::size_t>(size) > room)
    return 0;
  for (Py_ssize_t i = 0; i < size; ++i) {
    if (Py_TYPE(items[i]) != &PyFloat_Type) return 0;
    values[i] = PyFloat_AS_DOUBLE(items[i]);
  }
  return static_cast<std::size_t>(size);
}

// The value of n when it is an exact int in the 64-bit signed range (timestamps to nanoseconds,
// ids), else false: read from its digits, as magnitude_from_digits does.
inline bool int64_value(PyObject* n, std::int64_t& v) noexcept {
  if (Py_TYPE(n) != &PyLong_Type) return false;
  const _PyLongValue& value = reinterpret_cast<PyLongObject*>(n)->long_value;
  const std::size_t count = long_digit_count(value);
  if (count > 3) return false;
  const std::uint64_t middle = count >= 2 ? value.ob_digit[1] : 0;
  const std::uint64_t top = count == 3 ? value.ob_digit[2] : 0;
  // Below 2^63: the top digit may hold no more than the bits the other two leave.
  if (top >> (63 - 2 * PyLong_SHIFT) != 0) return false;
  const std::uint64_t magnitude =
      value.ob_digit[0] | middle << PyLong_SHIFT | top << (2 * PyLong_SHIFT);
  v = long_is_negative(value) ? -static_cast<std::int64_t>(magnitude)
                              : static_cast<std::int64_t>(magnitude);
  return true;
}

// The numbers that runs take, each read into its row writer's value type, or false.
struct FloatNumber {
  using Value = double;
  static constexpr std::size_t MAX_TEXT = number_text::MAX_DOUBLE_TEXT;
  static bool read(PyObject* n, double& v) noexcept {
    if (Py_TYPE(n) != &PyFloat_Type) return false;
    v = PyFloat_AS_DOUBLE(n);
    return true;
  }
  static number_rows::Row<double> row() noexcept { return number_rows::best().doubles; }
};
struct Int64Number {
  using Value = std::int64_t;
  static constexpr std::size_t MAX_TEXT = number_text::MAX_INTEGER_TEXT;
  static bool read(PyObject* n, std::int64_t& v) noexcept { return int64_value(n, v); }
  static number_rows::Row<std::int64_t> row() noexcept { return number_rows::best().int64s; }
};

// Whether element first of seq starts a run of ROW_MIN numbers of the kind.
template <class Items, class Number>
bool starts_number_row(PyObject* seq, Py_ssize_t first, Py_ssize_t size) noexcept {
  if (first + ROW_MIN > size) return false;
  typename Number::Value v;
  for (Py_ssize_t i = first; i < first + ROW_MIN; ++i) {
    if (!Number::read(Items::item(seq, i), v)) return false;
  }
  return true;
}

// The numbers of the kind from element first (the first of ROW_MIN or more) on, up to the next
// element of another kind, for compact output; returns the index after them, or -1 with
// MemoryError set. Their values are gathered a chunk at a time and written by the row writer,
// which on some processors writes several at once: vectors, embeddings, series of measurements or
// timestamps, lists of ids. No code runs while they are written, so the sequence cannot change
// under the run.
template <class Items, class Number>
Py_ssize_t Encoder::number_run(PyObject* seq, Py_ssize_t first) {
  constexpr std::size_t CHUNK = 64;
  constexpr std::uint64_t WIDTH = Number::MAX_TEXT + 1;
  const Py_ssize_t size = Items::size(seq);
  PyObject* const* const items = Items::items(seq);
  const number_rows::Row<typename Number::Value> write_row = Number::row();
  typename Number::Value values[CHUNK];
  Py_ssize_t i = first;
  for (;;) {
    const Py_ssize_t start = i;
    std::size_t count = 0;
    while (i < size && count < CHUNK && Number::read(items[i], values[count])) {
      ++count;
      ++i;
    }
    if (count == 0) return i;
    const std::uint64_t room = 1 + count * WIDTH + number_rows::ROW_WRITE_ROOM;
    if (!out.reserve(room)) return -1;
    char* dst = out.room(room);
    *dst = ',';
    dst = write_row(dst + (start > 0), values, count);
    out.advance(static_cast<std::uint64_t>(dst - out.cursor()));
  }
}

// The elements from first on that are small lists or tuples of floats (the coordinate pairs of
// GeoJSON, the rows of a matrix), for compact output: their floats are gathered a chunk at a time
// and written as one row by the row writer, which on some processors writes several at once; the
// row's text is then copied out group by group between brackets, the commas that end each group
// found by a vector scan. Returns the index after them (first when element first is none), or -1
// with MemoryError set. No code runs meanwhile, so neither the sequence nor its elements change.
template <class Items>
Py_ssize_t Encoder::float_group_run(PyObject* seq, Py_ssize_t first) {
  using block16::Native;
  constexpr std::size_t CHUNK = 128;
  constexpr std::size_t TEXT_ROOM =
      CHUNK * (number_text::MAX_DOUBLE_TEXT + 1) + number_rows::ROW_WRITE_ROOM;
  const Py_ssize_t size = Items::size(seq);
  PyObject* const* const items = Items::items(seq);
  const number_rows::Row<double> write_row = number_rows::best().doubles;
  double values[CHUNK];
  std::uint8_t group_sizes[CHUNK];
  // Whole runs of blocks of the row's text are scanned: room for the last one past the text.
  alignas(16) char text[TEXT_ROOM + block16::RUN_SIZE];
  std::uint16_t commas[CHUNK];
  Py_ssize_t i = first;
  for (;;) {
    std::size_t count = 0;
    std::size_t groups = 0;
    const Py_ssize_t chunk_first = i;
    while (i < size) {
      const std::size_t taken = float_group(items[i], values + count, CHUNK - count);
      if (taken == 0) break;
      count += taken;
      group_sizes[groups++] = static_cast<std::uint8_t>(taken);
      ++i;
    }
    if (groups == 0) return i;
    const auto length = static_cast<std::size_t>(write_row(text, values, count) - text);
    std::memset(text + length, ' ', block16::RUN_SIZE);
    // The offset of every comma of the row, in order.
    std::size_t found = 0;
    for (std::size_t at = 0; at < length; at += block16::RUN_SIZE) {
      block16::Run<> run;
      for (std::size_t k = 0; k < block16::RUN_BLOCKS; ++k) {
        run[k] = Native::load(text + at + k * block16::SIZE);
      }
      std::uint64_t bits = Native::bits(Native::equal(run[0], ','), Native::equal(run[1], ','),
                                        Native::equal(run[2], ','), Native::equal(run[3], ','));
      for (; bits != 0; bits &= bits - 1) {
        commas[found++] = static_cast<std::uint16_t>(at + std::countr_zero(bits));
      }
    }
    // Brackets and a comma for each group, and whole blocks copied past each group's text.
    const std::uint64_t room = length + 3 * groups + block16::SIZE;
    if (!out.reserve(room)) return -1;
    char* const start = out.room(room);
    char* dst = start;
    std::size_t from = 0;  // the current group's text starts here
    std::size_t value = 0;
    for (std::size_t g = 0; g < groups; ++g) {
      value += group_sizes[g];
      const std::size_t to = value < count ? commas[value - 1] : length;
      dst[0] = ',';
      dst += chunk_first + static_cast<Py_ssize_t>(g) > 0;
      dst[0] = '[';
      ++dst;
      for (std::size_t k = from; k < to; k += block16::SIZE) {
        Native::store(dst + (k - from), Native::load(text + k));
      }
      dst += to - from;
      dst[0] = ']';
      ++dst;
      from = to + 1;
    }
    out.advance(static_cast<std::uint64_t>(dst - start));
  }
}

// The elements of a non-empty sequence after its '['; one copy per layout keeps the compact loop
// free of layout tests.
template <class Items, bool INDENT>
[[gnu::always_inline]] inline bool Encoder::sequence_items(PyObject* seq, Py_ssize_t first) {
  for (Py_ssize_t i = first; i < Items::size(seq); ++i) {
    // The next element's object is fetched into the cache while this one is written: in a
    // long-running program the objects of a document lie scattered over the heap, and each
    // first touch would otherwise wait on memory. A prefetch never faults, so an element that
    // code run meanwhile removes does no harm.
    const Py_ssize_t size = Items::size(seq);
    __builtin_prefetch(Items::item(seq, i + 1 < size ? i + 1 : i));
    PyObject* const item = Items::item(seq, i);
    // Ints, the commonest elements of numeric arrays, write their separator themselves.
    if (is_compact_int(item)) {
      const Py_ssize_t next = compact_int_run<Items, INDENT>(seq, i);
      if (next < 0) return false;
      i = next - 1;
      continue;
    }
    if (INDENT) {
      if (!newline_indent(depth, i > 0)) return false;
    } else {
      if (Py_TYPE(item) == &PyFloat_Type && starts_number_row<Items, FloatNumber>(seq, i, size)) {
        const Py_ssize_t next = number_run<Items, FloatNumber>(seq, i);
        if (next < 0) return false;
        i = next - 1;
        continue;
      }
      if (Py_TYPE(item) == &PyLong_Type) {
        if ((options & opt::STRICT_INTEGER) == 0 &&
            starts_number_row<Items, Int64Number>(seq, i, size)) {
          const Py_ssize_t next = number_run<Items, Int64Number>(seq, i);
          if (next < 0) return false;
          i = next - 1;
          continue;
        }
        if (!long_int(item, i > 0)) return false;
        continue;
      }
      if (i > 0 && !out.write(",", 1)) return false;
    }
    if (!dispatch<INDENT>(item)) return false;
    if (!INDENT && wrote_float_group) {
      // The flag may have been left by a group elsewhere, as a dict's value: the groups this
      // run writes are containers, which the nesting limit counts. Only small_sequence sets it,
      // and only where the row writer writes several values at once.
      wrote_float_group = false;
      if (i + 1 < Items::size(seq) && depth < MAX_DEPTH) {
        const Py_ssize_t next = float_group_run<Items>(seq, i + 1);
        if (next < 0) return false;
        i = next - 1;
      }
    }
  }
  return true;
}

template <class Items>
bool Encoder::sequence(PyObject* seq) {
  Level level(*this, seq);
  if (!level.entered()) return false;
  if (Items::size(seq) == 0) return out.write("[]", 2);
  if (!out.write("[", 1)) return false;
  if ((options & opt::INDENT_2) != 0) {
    return sequence_items<Items, true>(seq) && close_indented(']');
  }
  return sequence_items<Items, false>(seq) && out.write("]", 1);
}

template <class Items>
bool Encoder::sequence_rest(PyObject* seq, Py_ssize_t first, std::ptrdiff_t written) {
  assert(first > 0 && written > 1);
  out.advance(static_cast<std::uint64_t>(written));
  Level level(*this, seq);
  return level.entered() && sequence_items<Items, false>(seq, first) && out.write("]", 1);
}

bool Encoder::list(PyObject* lst) { return sequence<ListItems>(lst); }

bool Encoder::tuple(PyObject* tup) { return sequence<TupleItems>(tup); }

// The leaves of numeric documents (coordinates, pairs, small vectors) cost little more than their
// digits this way: one room check for the whole sequence, no level (no code runs while it is
// written, so nothing can change it or its elements), and no call or dispatch per element. At an
// element of another kind, the element loop takes over.
template <class Items>
bool Encoder::small_sequence(PyObject* seq) {
  const auto general = [&] {
    if constexpr (std::is_same_v<Items, ListItems>) {
      return list(seq);
    } else {
      return tuple(seq);
    }
  };
  if ((options & opt::INDENT_2) != 0 || depth >= MAX_DEPTH) return general();
  const Py_ssize_t size = Items::size(seq);
  PyObject* const* const items = Items::items(seq);
  // The brackets, a comma and a number for each element, and what the row writer may overwrite
  // past its text: no more than a small result's buffer holds for a few elements, so that a small
  // document ([1, 2, 3]) stays in it.
  const std::uint64_t room =
      2 + static_cast<std::uint64_t>(size) * (1 + PLAIN_NUMBER_ROOM) + number_rows::ROW_WRITE_ROOM;
  if (!out.reserve(room)) return false;
  char* const start = out.room(room);
  start[0] = '[';
  char* cursor = start;
  // At an element of another kind, the numbers before it are kept ("[1,2", no comma after them),
  // and the element loop goes on from it (rows of mixed values, [7, "name", 2.5]). The first
  // element is a number, so there is one.
  if (is_compact_int(items[0])) {
    // Ints apart: the float writer is a call, across which the int loop would keep nothing in
    // registers.
    for (Py_ssize_t i = 0; i < size; ++i) {
      if (!is_compact_int(items[i])) return sequence_rest<Items>(seq, i, cursor - start);
      cursor = put_compact_int(cursor + 1, items[i]);
      cursor[0] = ',';
    }
  } else {
    // Where the row writer writes several values at once: all floats, and enough of them, go to
    // it, and a group of floats only sets the flag for the element loop. Elsewhere gathering them
    // would only add work (coordinate pairs 3-4 % slower).
    const number_rows::Variant& rows = number_rows::best();
    if (rows.batches) {
      double values[SMALL_SEQUENCE];
      Py_ssize_t floats = 0;
      while (floats < size && Py_TYPE(items[floats]) == &PyFloat_Type) {
        values[floats] = PyFloat_AS_DOUBLE(items[floats]);
        ++floats;
      }
      wrote_float_group = floats == size;
      if (floats == size && size >= ROW_MIN) {
        cursor = rows.doubles(start + 1, values, static_cast<std::size_t>(size));
        cursor[0] = ']';
        out.advance(static_cast<std::uint64_t>(cursor + 1 - start));
        return true;
      }
    }
    for (Py_ssize_t i = 0; i < size; ++i) {
      char* const end = put_plain_number(cursor + 1, items[i]);
      if (end == nullptr) return sequence_rest<Items>(seq, i, cursor - start);
      cursor = end;
      cursor[0] = ',';
    }
  }
  cursor[0] = ']';
  out.advance(static_cast<std::uint64_t>(cursor + 1 - start));
  return true;
}

inline bool Encoder::key_utf8(PyObject* key, strfast::Utf8View& key_bytes) {
  if (!PyUnicode_Check(key)) {
    raise_type_error("Dict key must be str");
    return false;
  }
  key_bytes = strfast::utf8_of(key);
  if (key_bytes.data == nullptr) {
    PyErr_Clear();
    raise_type_error(SURROGATES);
    return false;
  }
  return true;
}

template <bool INDENT>
inline bool Encoder::write_key(const char* bytes, Py_ssize_t length, bool first) {
  if (INDENT) {
    if (!newline_indent(depth, !first)) return false;
  }
  // The common case in one step: a key of 1 to 15 bytes that needs no escape goes as one block
  // between its quotes, with the separator before it (compact: the '{' before the first member,
  // a comma before the others) and the colon after it.
  const auto n = static_cast<std::size_t>(length);
  constexpr char SEPARATOR[] = {':', ' '};
  constexpr std::size_t SEPARATOR_LENGTH = INDENT ? 2 : 1;
  // '{' or ',', '"', then the block, or 15 bytes of text, the closing quote and the colon.
  constexpr std::uint64_t SHORT_KEY_ROOM = 1 + 1 + block16::SIZE + SEPARATOR_LENGTH;
  if (n - 1 < block16::SIZE - 1 && out.capacity() - out.length() >= SHORT_KEY_ROOM) {
    const block16::Block block = block16::load_short(bytes, n);
    if (block16::first_lanes(block16::escape_mask(block), n) == 0) {
      char* const start = out.room(SHORT_KEY_ROOM);
      char* dst = start;
      if (!INDENT) *dst++ = first ? '{' : ',';
      dst[0] = '"';
      block16::Native::store(dst + 1, block);
      dst[1 + n] = '"';
      std::memcpy(dst + 2 + n, SEPARATOR, SEPARATOR_LENGTH);
      out.advance(static_cast<std::uint64_t>(dst + 2 + n + SEPARATOR_LENGTH - start));
      return true;
    }
  }
  if (!INDENT && !out.write(first ? "{" : ",", 1)) return false;
  if (!write_string(out, bytes, static_cast<std::size_t>(length))) return false;
  return out.write(SEPARATOR, SEPARATOR_LENGTH);
}

// The members in insertion order; one copy per layout keeps the compact loop free of layout tests.
// Inlined into dict, so that a nested dict costs one native frame, not two.
template <bool INDENT>
[[gnu::always_inline]] inline bool Encoder::dict_members(PyObject* d) {
  DictEntries members(d);
  PyObject* key;
  PyObject* value;
  bool first = true;
  // Once as many members as the dict held are written, and no code has run that could have
  // changed it, there is no other: the look for a further one is skipped.
  Py_ssize_t remaining = PyDict_GET_SIZE(d);
  const std::uint64_t calls_before = code_calls;
  while (members.next(key, value)) {
    // The value's object is fetched into the cache while the key is written.
    __builtin_prefetch(value);
    strfast::Utf8View key_bytes;
    if (!key_utf8(key, key_bytes)) return false;
    if (!write_key<INDENT>(key_bytes.data, key_bytes.size, first)) return false;
    first = false;
    if (!dispatch<INDENT>(value)) return false;
    if (code_calls != calls_before) {
      members.refresh();
    } else if (--remaining == 0) {
      break;
    }
  }
  return true;
}

bool Encoder::dict(PyObject* d) {
  Level level(*this, d);
  if (!level.entered()) return false;
  const Py_ssize_t size = PyDict_GET_SIZE(d);  // d is a dict or a subclass of it
  if (size == 0) return out.write("{}", 2);
  const bool indent = (options & opt::INDENT_2) != 0;
  // Compact, the '{' goes with the first key.
  if (indent && !out.write("{", 1)) return false;
  if ((options & opt::SORT_KEYS) != 0) {
    if (!dict_sorted(d, size)) return false;
  } else if (indent) {
    if (!dict_members<true>(d)) return false;
  } else {
    if (!dict_members<false>(d)) return false;
  }
  return indent ? close_indented('}') : out.write("}", 1);
}

namespace {

struct Pair {
  PyObject* key;
  PyObject* value;
};

struct SortEntry {
  const char* bytes;
  Py_ssize_t length;
  PyObject* value;
};

// Owns the references collected for a sorted dict and releases them, value then key, pair by pair.
struct CollectedPairs {
  std::unique_ptr<Pair[]> pairs;
  Py_ssize_t count = 0;
  ~CollectedPairs() {
    for (Py_ssize_t i = 0; i < count; ++i) {
      Py_DECREF(pairs[i].value);
      Py_DECREF(pairs[i].key);
    }
  }
};

// Unsigned byte order; a key that is a prefix of another comes first.
inline bool key_less(const SortEntry& a, const SortEntry& b) noexcept {
  int c = std::memcmp(a.bytes, b.bytes, static_cast<std::size_t>(std::min(a.length, b.length)));
  return c != 0 ? c < 0 : a.length < b.length;
}

}  // namespace

bool Encoder::dict_sorted(PyObject* d, Py_ssize_t size) {
  CollectedPairs collected;
  collected.pairs.reset(new (std::nothrow) Pair[static_cast<std::size_t>(size)]);
  std::unique_ptr<SortEntry[]> entries(new (std::nothrow)
                                           SortEntry[static_cast<std::size_t>(size)]);
  if (!collected.pairs || !entries) {
    PyErr_NoMemory();
    return false;
  }
  DictEntries members(d);
  PyObject* key;
  PyObject* value;
  while (collected.count < size && members.next(key, value)) {
    collected.pairs[collected.count++] = {Py_NewRef(key), Py_NewRef(value)};
  }
  for (Py_ssize_t i = 0; i < collected.count; ++i) {
    strfast::Utf8View key_bytes;
    if (!key_utf8(collected.pairs[i].key, key_bytes)) return false;
    entries[i] = {key_bytes.data, key_bytes.size, collected.pairs[i].value};
  }
  std::stable_sort(entries.get(), entries.get() + collected.count, key_less);
  for (Py_ssize_t i = 0; i < collected.count; ++i) {
    const bool written = (options & opt::INDENT_2) != 0
                             ? write_key<true>(entries[i].bytes, entries[i].length, i == 0)
                             : write_key<false>(entries[i].bytes, entries[i].length, i == 0);
    if (!written) return false;
    if (!dispatch<false>(entries[i].value)) return false;
  }
  return true;
}

namespace {

constexpr std::string_view UNEXPECTED_KEYWORD =
    "dumps() got an unexpected or duplicate keyword argument";

bool keyword_is(PyObject* name, const char* text) noexcept {
  return PyUnicode_CompareWithASCIIString(name, text) == 0;
}

}  // namespace

namespace {

PyObject* dumps_call(PyObject* module, PyObject* const* args, Py_ssize_t nargsf,
                     PyObject* kwnames) {
  Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  if (nargs == 0) {
    raise_type_error("dumps() missing required argument 'obj' (pos 1)");
    return nullptr;
  }
  if (nargs > 3) {
    PyErr_Format(PyExc_TypeError, "dumps() takes at most 3 positional arguments (%zd given)",
                 nargs);
    return nullptr;
  }
  PyObject* obj = args[0];
  PyObject* default_arg = nargs >= 2 ? args[1] : nullptr;
  PyObject* option_arg = nargs == 3 ? args[2] : nullptr;
  if (kwnames != nullptr) {
    Py_ssize_t count = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t i = 0; i < count; ++i) {
      PyObject* name = PyTuple_GET_ITEM(kwnames, i);
      PyObject* value = args[nargs + i];
      if (nargs == 1 && keyword_is(name, "default")) {
        default_arg = value;
      } else if (nargs <= 2 && keyword_is(name, "option")) {
        option_arg = value;
      } else {
        raise_type_error(UNEXPECTED_KEYWORD);
        return nullptr;
      }
    }
  }
  if (default_arg == Py_None) default_arg = nullptr;
  if (default_arg != nullptr && !PyCallable_Check(default_arg)) {
    raise_type_error("default must be a callable");
    return nullptr;
  }
  std::uint32_t options = 0;
  if (option_arg != nullptr && option_arg != Py_None) {
    if (!PyLong_Check(option_arg)) {
      raise_type_error("Invalid opts");
      return nullptr;
    }
    auto bits = static_cast<unsigned long long>(PyLong_AsLongLong(option_arg));
    if (bits >= opt::LIMIT) {
      PyErr_Clear();
      raise_type_error("Invalid opts");
      return nullptr;
    }
    if ((bits & opt::NON_STR_KEYS) != 0) {
      raise_type_error("quarvel does not support OPT_NON_STR_KEYS");
      return nullptr;
    }
    options = static_cast<std::uint32_t>(bits);
  }

  ModuleState* state = get_state(module);
  Encoder encoder;
  if (state->types.datetime_capi == nullptr &&
      load_datetime(state->types) == DatetimeTypes::Error) {
    return nullptr;
  }
  encoder.datetime = cached_datetime(state->types);
  std::uint64_t capacity = std::max<std::uint64_t>(64, HINT + HINT / HINT_EXTRA_DIVISOR);
  if (!encoder.out.start(capacity)) return nullptr;
  encoder.default_fn = default_arg;
  encoder.types = &state->types;
  encoder.options = options;
  encoder.code_may_run = default_arg != nullptr ||
                         encoder.datetime.state == DatetimeTypes::Loaded ||
                         (options & opt::SERIALIZE_NUMPY) != 0;
  if (!encoder.serialize(obj)) return nullptr;
  if ((options & opt::APPEND_NEWLINE) != 0 && !encoder.out.write("\n", 1)) return nullptr;
  HINT = encoder.out.length();
  return encoder.out.finish();
}

}  // namespace

// The boundary of the serializer: code under it allocates with the standard library (decline
// reasons, sort buffers, messages), and a failed allocation becomes MemoryError here.
PyObject* dumps(PyObject* module, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  try {
    return dumps_call(module, args, nargsf, kwnames);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return nullptr;
  }
}

}  // namespace quarvel
