// numpy arrays and scalars, read straight from their memory through the array interface.
#include <bit>
#include <cmath>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>

#include "datetime.hpp"
#include "element_kind.hpp"
#include "encode.hpp"
#include "number_rows.hpp"
#include "number_text.hpp"

namespace quarvel {
namespace {

// numpy's published array interface record, as returned inside the __array_struct__ capsule.
struct PyArrayInterface {
  int two;
  int nd;
  char typekind;
  int itemsize;
  int flags;
  Py_intptr_t* shape;
  Py_intptr_t* strides;
  void* data;
  PyObject* descr;
};

constexpr int ARRAY_CONTIGUOUS = 0x1;
constexpr int ARRAY_NOTSWAPPED = 0x200;

template <typename T>
T load(const char* p) noexcept {
  T value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

// Exact widening of IEEE binary16 to binary32.
float widen_half(std::uint16_t half) noexcept {
  std::uint32_t sign = static_cast<std::uint32_t>(half & 0x8000) << 16;
  std::uint32_t exponent = (half >> 10) & 0x1F;
  std::uint32_t fraction = half & 0x3FF;
  std::uint32_t bits;
  if (exponent == 0 && fraction == 0) {
    bits = sign;
  } else if (exponent == 31) {
    bits = sign | 0x7F800000 | (fraction != 0 ? 0x400000 | (fraction << 13) : 0);
  } else if (exponent != 0) {
    bits = sign | ((exponent + 112) << 23) | (fraction << 13);
  } else {
    int highest = 31 - std::countl_zero(fraction);  // 0 to 9
    bits = sign | (static_cast<std::uint32_t>(highest + 103) << 23) |
           ((fraction << (23 - highest)) & 0x7FFFFF);
  }
  return std::bit_cast<float>(bits);
}

// Bytes an element writer may overwrite at its destination, past the end it returns: the float
// texts' room, which also covers a sign and the digits of any integer.
constexpr std::uint64_t ELEMENT_WRITE_ROOM = number_text::FLOAT_WRITE_ROOM;
static_assert(1 + number_text::MAX_INTEGER_TEXT <= ELEMENT_WRITE_ROOM);

// Element writers without a room check: each needs ELEMENT_WRITE_ROOM free bytes at dst and
// returns the end of its text.
template <typename T>
char* put_integer(char* dst, T value) noexcept {
  using Unsigned = std::make_unsigned_t<T>;
  Unsigned magnitude = static_cast<Unsigned>(value);
  *dst = '-';
  if constexpr (std::is_signed_v<T>) {
    dst += value < 0;
    if (value < 0) magnitude = static_cast<Unsigned>(Unsigned{0} - magnitude);
  }
  return number_text::write_u64(dst, magnitude);
}

template <typename Float>
char* put_float(char* dst, Float value) noexcept {
  if (!std::isfinite(value)) {
    std::memcpy(dst, "null", 4);
    return dst + 4;
  }
  if constexpr (std::is_same_v<Float, double>) {
    return number_text::write_double(dst, value);
  } else {
    return number_text::write_float(dst, value);
  }
}

// Without a branch: random masks would mispredict one in two elements.
char* put_bool(char* dst, std::uint8_t value) noexcept {
  static constexpr char TEXTS[2][8] = {"false", "true"};
  const bool set = value != 0;
  std::memcpy(dst, TEXTS[set], 8);
  return dst + 5 - set;
}

template <std::size_t SIZE>
using UnsignedOfSize = std::conditional_t<
    SIZE == 1, std::uint8_t,
    std::conditional_t<SIZE == 2, std::uint16_t,
                       std::conditional_t<SIZE == 4, std::uint32_t, std::uint64_t>>>;

// How a value of kind K is loaded and written, derived from its facts: the array interface's
// letter and item size name the C type. datetime64 values have a writer of their own: they need
// the unit and can be declined.
template <ElementKind K>
struct Element {
  static constexpr ElementKindFacts FACTS = facts_of(K);
  using Bits = UnsignedOfSize<FACTS.itemsize>;
  using Value = std::conditional_t<
      FACTS.typekind == 'i', std::make_signed_t<Bits>,
      std::conditional_t<
          FACTS.typekind == 'f' && FACTS.itemsize == 8, double,
          std::conditional_t<FACTS.typekind == 'f' && FACTS.itemsize == 4, float, Bits>>>;

  static char* put(char* dst, const char* p) noexcept {
    Value value;
    std::memcpy(&value, p, sizeof value);
    if constexpr (FACTS.typekind == 'b') {
      return put_bool(dst, value);
    } else if constexpr (FACTS.typekind == 'f' && FACTS.itemsize == 2) {
      return put_float(dst, widen_half(value));
    } else if constexpr (FACTS.typekind == 'f') {
      return put_float(dst, value);
    } else {
      return put_integer(dst, value);
    }
  }
};

// Calls visit(Element<K>{}) with the kind's compile-time writer, for every kind but datetime64.
template <typename Visit, std::size_t... I>
bool visit_element_kind(ElementKind kind, Visit visit, std::index_sequence<I...>) {
  bool result = false;
  // The fold stops at the matching kind; its own value says only whether one matched.
  static_cast<void>(((kind == static_cast<ElementKind>(I) &&
                      (result = visit(Element<static_cast<ElementKind>(I)>{}), true)) ||
                     ...));
  return result;
}
template <typename Visit>
bool visit_element_kind(ElementKind kind, Visit visit) {
  static_assert(ELEMENT_KINDS.back().kind == ElementKind::Datetime64);
  return visit_element_kind(kind, visit, std::make_index_sequence<ELEMENT_KINDS.size() - 1>{});
}

// Writes one value of a non-datetime kind at p.
bool write_element(Out& out, ElementKind kind, const char* p) noexcept {
  if (!out.reserve(ELEMENT_WRITE_ROOM)) return false;
  return visit_element_kind(kind, [&](auto element) {
    char* end = element.put(out.room(ELEMENT_WRITE_ROOM), p);
    out.advance(static_cast<std::uint64_t>(end - out.cursor()));
    return true;
  });
}

// Bytes an element of a kind takes at most with its comma.
constexpr std::uint64_t element_width(ElementKind kind) noexcept {
  return facts_of(kind).max_text + 1;
}

constexpr std::int64_t NAT = std::numeric_limits<std::int64_t>::min();

// One walk over an array: its interface record, the element kind and, for datetime64, the unit.
struct ArrayWalk {
  Encoder& encoder;
  const PyArrayInterface& array;
  ElementKind kind;
  Dt64Unit unit;
  Reason& reason;
  bool declined = false;

  bool dt64(const char* p);
  bool dimension(int d, const char* p);
  bool innermost_flat(std::int64_t n, std::int64_t stride, const char* p);
};

// Writes a datetime64 count, or declines (nothing written) with reason.
Claim write_dt64(Encoder& encoder, std::int64_t value, Dt64Unit unit, Reason& reason) {
  if (value == NAT) return encoder.out.write("null", 4) ? Claim::Written : Claim::Failed;
  if (unit.unit == DatetimeUnit::Generic) {
    reason = reason::GenericUnit{value};
    return Claim::Declined;
  }
  std::optional<CivilTime> civil = dt64_civil(value, unit.multiplier, unit.unit);
  if (!civil) {
    reason = reason::UnrepresentableDatetime{value, unit.multiplier, unit.unit};
    return Claim::Declined;
  }
  DatetimeParts parts{static_cast<std::uint16_t>(civil->year),
                      civil->month,
                      civil->day,
                      civil->hour,
                      civil->minute,
                      civil->second,
                      civil->microsecond};
  bool naive_utc = (encoder.options & opt::NAIVE_UTC) != 0;
  return write_datetime(encoder.out, parts, naive_utc, 0, encoder.options) ? Claim::Written
                                                                           : Claim::Failed;
}

bool ArrayWalk::dt64(const char* p) {
  Claim claim = write_dt64(encoder, load<std::int64_t>(p), unit, reason);
  declined = claim == Claim::Declined;
  return claim == Claim::Written;
}

// The row writer of a value type, when there is one.
template <class Value>
constexpr bool HAS_ROW_WRITER =
    std::is_same_v<Value, double> || std::is_same_v<Value, float> ||
    std::is_same_v<Value, std::int64_t> || std::is_same_v<Value, std::uint64_t>;

template <class Value>
char* write_row(char* dst, const Value* values, std::size_t count) noexcept {
  const number_rows::Variant& rows = number_rows::best();
  if constexpr (std::is_same_v<Value, double>) {
    return rows.doubles(dst, values, count);
  } else if constexpr (std::is_same_v<Value, float>) {
    return rows.floats(dst, values, count);
  } else if constexpr (std::is_same_v<Value, std::int64_t>) {
    return rows.int64s(dst, values, count);
  } else {
    return rows.uint64s(dst, values, count);
  }
}

// Writes the elements of one row, room being made for up to 1024 of them at a time. A contiguous,
// aligned row of 64- or 32-bit floats or 64-bit integers goes to the row writers, which write
// several values at once.
template <class ElementType>
bool put_row(Out& out, const char* p, std::int64_t n, std::int64_t stride) {
  constexpr std::int64_t CHUNK = 1024;
  constexpr std::uint64_t WIDTH = ElementType::FACTS.max_text + 1;
  using Value = typename ElementType::Value;
  constexpr bool ROW_WRITER = HAS_ROW_WRITER<Value>;
  constexpr std::uint64_t WRITE_ROOM =
      ROW_WRITER ? std::max<std::uint64_t>(ELEMENT_WRITE_ROOM, number_rows::ROW_WRITE_ROOM)
                 : ELEMENT_WRITE_ROOM;
  const bool whole_values = stride == static_cast<std::int64_t>(sizeof(Value)) &&
                            reinterpret_cast<std::uintptr_t>(p) % alignof(Value) == 0;
  for (std::int64_t start = 0; start < n; start += CHUNK) {
    const std::int64_t end = std::min(n, start + CHUNK);
    const std::uint64_t room = static_cast<std::uint64_t>(end - start) * WIDTH + WRITE_ROOM;
    if (!out.reserve(room)) return false;
    char* dst = out.room(room);
    if constexpr (ROW_WRITER) {
      if (whole_values) {
        *dst = ',';
        dst += start > 0;
        dst = write_row(dst, reinterpret_cast<const Value*>(p) + start,
                        static_cast<std::size_t>(end - start));
        out.advance(static_cast<std::uint64_t>(dst - out.cursor()));
        continue;
      }
    }
    for (std::int64_t i = start; i < end; ++i) {
      *dst = ',';
      dst += i > 0;
      dst = ElementType::put(dst, p + i * stride);
    }
    out.advance(static_cast<std::uint64_t>(dst - out.cursor()));
  }
  return true;
}

// Innermost dimension without indentation.
bool ArrayWalk::innermost_flat(std::int64_t n, std::int64_t stride, const char* p) {
  Out& out = encoder.out;
  if (!out.write("[", 1)) return false;
  const std::uint64_t width = element_width(kind);
  if (kind == ElementKind::Datetime64) {
    for (std::int64_t i = 0; i < n; ++i) {
      if (i % 1024 == 0 &&
          !out.reserve(static_cast<std::uint64_t>(std::min<std::int64_t>(n - i, 1024)) * width +
                       1)) {
        return false;
      }
      if (i > 0) out.put(',');
      if (!dt64(p + i * stride)) return false;
    }
  } else {
    bool ok = visit_element_kind(
        kind, [&](auto element) { return put_row<decltype(element)>(out, p, n, stride); });
    if (!ok) return false;
  }
  return out.write("]", 1);
}

bool ArrayWalk::dimension(int d, const char* p) {
  Out& out = encoder.out;
  const std::int64_t n = array.shape[d];
  const std::int64_t stride = array.strides[d];
  if (n == 0) return out.write("[]", 2);
  const bool innermost = d + 1 == array.nd;
  const bool indent = (encoder.options & opt::INDENT_2) != 0;
  if (innermost && !indent) return innermost_flat(n, stride, p);
  const std::uint32_t level = encoder.depth + static_cast<std::uint32_t>(d);
  if (!out.write("[", 1)) return false;
  for (std::int64_t i = 0; i < n; ++i) {
    if (indent) {
      if (!encoder.newline_indent(level + 1, i > 0)) return false;
    } else if (i > 0 && !out.write(",", 1)) {
      return false;
    }
    const char* e = p + i * stride;
    bool ok;
    if (!innermost) {
      ok = dimension(d + 1, e);
    } else if (kind == ElementKind::Datetime64) {
      ok = dt64(e);
    } else {
      ok = write_element(out, kind, e);
    }
    if (!ok) return false;
  }
  if (indent && !encoder.newline_indent(level)) return false;
  return out.write("]", 1);
}

// The text of obj.dtype.str; false with an exception set when it cannot be had.
bool dtype_str(Encoder& encoder, PyObject* obj, std::string& text) {
  encoder.hold_open();
  Ref dtype = Ref::steal(PyObject_GetAttr(obj, encoder.types->name_dtype));
  if (!dtype) return false;
  Ref str = Ref::steal(PyObject_GetAttr(dtype.get(), encoder.types->name_str));
  if (!str) return false;
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(str.get(), &size);
  if (data == nullptr) return false;
  text.assign(data, static_cast<std::size_t>(size));
  return true;
}

// The datetime64 unit of obj: Written when found, Declined with reason, Failed.
Claim dt64_unit(Encoder& encoder, PyObject* obj, Dt64Unit& unit, Reason& reason) {
  std::string text;
  if (!dtype_str(encoder, obj, text)) return Claim::Failed;
  std::optional<Dt64Unit> parsed = parse_dt64_unit(text);
  if (!parsed) {
    reason = reason::UnsupportedDatetimeDtype{std::move(text)};
    return Claim::Declined;
  }
  unit = *parsed;
  return Claim::Written;
}

// A decline of the array's whole dtype, carrying its dtype.str.
template <typename R>
Claim decline_dtype(Encoder& encoder, PyObject* obj, Reason& reason) {
  std::string text;
  if (!dtype_str(encoder, obj, text)) return Claim::Failed;
  reason = R{std::move(text)};
  return Claim::Declined;
}

Claim serialize_array(Encoder& encoder, PyObject* obj, Reason& reason) {
  encoder.hold_open();
  Ref capsule = Ref::steal(PyObject_GetAttr(obj, encoder.types->name_array_struct));
  if (!capsule) return Claim::Failed;
  auto* array = static_cast<PyArrayInterface*>(PyCapsule_GetPointer(capsule.get(), nullptr));
  if (array == nullptr || array->two != 2) {
    static constexpr char MESSAGE[] = "numpy array is malformed";
    raise_type_error_caused_by(MESSAGE, sizeof MESSAGE - 1, PyErr_GetRaisedException());
    return Claim::Failed;
  }
  if ((array->flags & ARRAY_CONTIGUOUS) == 0) {
    std::vector<std::int64_t> shape(array->shape, array->shape + std::max(array->nd, 0));
    reason = reason::NotCContiguous{std::move(shape), array->flags};
    return Claim::Declined;
  }
  if ((array->flags & ARRAY_NOTSWAPPED) == 0) {
    return decline_dtype<reason::NotNativeEndian>(encoder, obj, reason);
  }
  if (array->nd < 1) return decline_dtype<reason::ZeroDimensional>(encoder, obj, reason);
  std::optional<ElementKind> kind = element_kind(array->typekind, array->itemsize);
  if (!kind) return decline_dtype<reason::UnsupportedDtype>(encoder, obj, reason);
  const std::uint64_t start = encoder.out.length();
  Dt64Unit unit{1, DatetimeUnit::Generic};
  if (*kind == ElementKind::Datetime64) {
    bool empty = false;
    for (int d = 0; d < array->nd; ++d) empty = empty || array->shape[d] == 0;
    if (!empty) {
      Claim claim = dt64_unit(encoder, obj, unit, reason);
      if (claim != Claim::Written) return claim;
    }
  }
  ArrayWalk walk{encoder, *array, *kind, unit, reason};
  if (walk.dimension(0, static_cast<const char*>(array->data))) return Claim::Written;
  if (!walk.declined) return Claim::Failed;
  encoder.out.truncate(start);
  return Claim::Declined;
}

Claim serialize_scalar(Encoder& encoder, PyObject* obj, PyTypeObject* type, Reason& reason) {
  const NumpyTypes& numpy = encoder.types->numpy_types;
  auto* t = reinterpret_cast<PyObject*>(type);
  // A numpy scalar keeps its value right after the object header.
  const char* value = reinterpret_cast<const char*>(obj) + sizeof(PyObject);
  std::optional<ElementKind> found;
  for (const ElementKindFacts& facts : ELEMENT_KINDS) {
    if (t == numpy.scalar(facts.kind)) found = facts.kind;
  }
  if (!found) return Claim::NotMine;
  const ElementKind kind = *found;
  if (kind != ElementKind::Datetime64) {
    return write_element(encoder.out, kind, value) ? Claim::Written : Claim::Failed;
  }
  Dt64Unit unit;
  Claim claim = dt64_unit(encoder, obj, unit, reason);
  if (claim != Claim::Written) return claim;
  return write_dt64(encoder, load<std::int64_t>(value), unit, reason);
}

}  // namespace

Claim Encoder::numpy_value(PyObject* obj, PyTypeObject* type, Reason& reason) {
  if (reinterpret_cast<PyObject*>(type) == types->numpy_types.ndarray()) {
    return serialize_array(*this, obj, reason);
  }
  return serialize_scalar(*this, obj, type, reason);
}

}  // namespace quarvel
