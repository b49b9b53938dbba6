// numpy arrays and scalars, read straight from their memory through the array interface.
#include <bit>
#include <cmath>
#include <cstring>
#include <string>

#include "datetime.hpp"
#include "encode.hpp"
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

enum class ElementKind : std::uint8_t {
  Bool,
  Float16,
  Float32,
  Float64,
  Int8,
  Int16,
  Int32,
  Int64,
  UInt8,
  UInt16,
  UInt32,
  UInt64,
  Datetime64,
};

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

// Integer text without a room check; needs 21 free bytes.
template <typename T>
char* put_integer(char* dst, T value) noexcept {
  using Unsigned = std::make_unsigned_t<T>;
  Unsigned magnitude = static_cast<Unsigned>(value);
  if constexpr (std::is_signed_v<T>) {
    if (value < 0) {
      *dst++ = '-';
      magnitude = static_cast<Unsigned>(Unsigned{0} - magnitude);
    }
  }
  char digits[20];
  std::size_t start = number_text::format_u64(magnitude, digits);
  std::memcpy(dst, digits + start, 20 - start);
  return dst + (20 - start);
}

template <typename T>
bool write_integer(Out& out, T value) noexcept {
  if (!out.reserve(21)) return false;
  char* end = put_integer(out.cursor(), value);
  out.advance(static_cast<std::uint64_t>(end - out.cursor()));
  return true;
}

bool write_float64(Out& out, double value) noexcept {
  if (!std::isfinite(value)) return out.write("null", 4);
  if (!out.reserve(24)) return false;
  char* end = number_text::write_double(out.cursor(), value);
  out.advance(static_cast<std::uint64_t>(end - out.cursor()));
  return true;
}

bool write_float32(Out& out, float value) noexcept {
  if (!std::isfinite(value)) return out.write("null", 4);
  if (!out.reserve(24)) return false;
  char* end = number_text::write_float(out.cursor(), value);
  out.advance(static_cast<std::uint64_t>(end - out.cursor()));
  return true;
}

bool write_bool(Out& out, std::uint8_t value) noexcept {
  return value != 0 ? out.write("true", 4) : out.write("false", 5);
}

// Writes one value of a non-datetime kind at p.
bool write_element(Out& out, ElementKind kind, const char* p) noexcept {
  switch (kind) {
    case ElementKind::Bool: return write_bool(out, load<std::uint8_t>(p));
    case ElementKind::Float16: return write_float32(out, widen_half(load<std::uint16_t>(p)));
    case ElementKind::Float32: return write_float32(out, load<float>(p));
    case ElementKind::Float64: return write_float64(out, load<double>(p));
    case ElementKind::Int8: return write_integer(out, load<std::int8_t>(p));
    case ElementKind::Int16: return write_integer(out, load<std::int16_t>(p));
    case ElementKind::Int32: return write_integer(out, load<std::int32_t>(p));
    case ElementKind::Int64: return write_integer(out, load<std::int64_t>(p));
    case ElementKind::UInt8: return write_integer(out, load<std::uint8_t>(p));
    case ElementKind::UInt16: return write_integer(out, load<std::uint16_t>(p));
    case ElementKind::UInt32: return write_integer(out, load<std::uint32_t>(p));
    case ElementKind::UInt64: return write_integer(out, load<std::uint64_t>(p));
    case ElementKind::Datetime64: break;
  }
  return false;
}

// The element kind of an array, or nothing when its kind and size are not supported.
std::optional<ElementKind> element_kind(char typekind, int itemsize) noexcept {
  switch (typekind) {
    case 'b':
      if (itemsize == 1) return ElementKind::Bool;
      break;
    case 'f':
      if (itemsize == 2) return ElementKind::Float16;
      if (itemsize == 4) return ElementKind::Float32;
      if (itemsize == 8) return ElementKind::Float64;
      break;
    case 'i':
    case 'u':
      if (itemsize == 1 || itemsize == 2 || itemsize == 4 || itemsize == 8) {
        int code = (typekind == 'i' ? 4 : 8) + std::countr_zero(static_cast<unsigned>(itemsize));
        return static_cast<ElementKind>(code);
      }
      break;
    case 'M':
      if (itemsize == 8) return ElementKind::Datetime64;
      break;
    default:
      break;
  }
  return std::nullopt;
}

// Bytes an element of a kind takes at most, with its comma.
constexpr std::uint64_t element_width(ElementKind kind) noexcept {
  switch (kind) {
    case ElementKind::Bool: return 6;
    case ElementKind::Float16:
    case ElementKind::Float32: return 17;
    case ElementKind::Float64: return 25;
    case ElementKind::Datetime64: return 35;
    default: return 21;
  }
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
  DatetimeParts parts{static_cast<std::uint16_t>(civil->year), civil->month, civil->day,
                      civil->hour, civil->minute, civil->second, civil->microsecond};
  bool naive_utc = (encoder.options & opt::NAIVE_UTC) != 0;
  return write_datetime(encoder.out, parts, naive_utc, 0, encoder.options) ? Claim::Written
                                                                           : Claim::Failed;
}

bool ArrayWalk::dt64(const char* p) {
  Claim claim = write_dt64(encoder, load<std::int64_t>(p), unit, reason);
  declined = claim == Claim::Declined;
  return claim == Claim::Written;
}

// Innermost dimension without indentation: room is made for many elements at a time.
bool ArrayWalk::innermost_flat(std::int64_t n, std::int64_t stride, const char* p) {
  Out& out = encoder.out;
  const bool integer = kind >= ElementKind::Int8 && kind <= ElementKind::UInt64;
  if (integer) {
    if (!out.reserve(static_cast<std::uint64_t>(n) * 21 + 2)) return false;
    char* dst = out.cursor();
    *dst++ = '[';
    for (std::int64_t i = 0; i < n; ++i) {
      if (i > 0) *dst++ = ',';
      const char* e = p + i * stride;
      switch (kind) {
        case ElementKind::Int8: dst = put_integer(dst, load<std::int8_t>(e)); break;
        case ElementKind::Int16: dst = put_integer(dst, load<std::int16_t>(e)); break;
        case ElementKind::Int32: dst = put_integer(dst, load<std::int32_t>(e)); break;
        case ElementKind::Int64: dst = put_integer(dst, load<std::int64_t>(e)); break;
        case ElementKind::UInt8: dst = put_integer(dst, load<std::uint8_t>(e)); break;
        case ElementKind::UInt16: dst = put_integer(dst, load<std::uint16_t>(e)); break;
        case ElementKind::UInt32: dst = put_integer(dst, load<std::uint32_t>(e)); break;
        default: dst = put_integer(dst, load<std::uint64_t>(e)); break;
      }
    }
    *dst++ = ']';
    out.advance(static_cast<std::uint64_t>(dst - out.cursor()));
    return true;
  }
  if (!out.write("[", 1)) return false;
  const std::uint64_t width = element_width(kind);
  for (std::int64_t i = 0; i < n; ++i) {
    if (i % 1024 == 0 && !out.reserve(static_cast<std::uint64_t>(std::min<std::int64_t>(n - i, 1024)) * width + 1)) {
      return false;
    }
    if (i > 0) out.put(',');
    const char* e = p + i * stride;
    bool ok = kind == ElementKind::Datetime64 ? dt64(e) : write_element(out, kind, e);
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
  const std::uint64_t level = encoder.depth + static_cast<std::uint64_t>(d);
  if (!out.write("[", 1)) return false;
  for (std::int64_t i = 0; i < n; ++i) {
    if (i > 0 && !out.write(",", 1)) return false;
    if (indent) {
      if (!out.reserve(1 + 2 * (level + 1))) return false;
      out.put('\n');
      std::memset(out.cursor(), ' ', 2 * (level + 1));
      out.advance(2 * (level + 1));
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
  if (indent) {
    if (!out.reserve(1 + 2 * level)) return false;
    out.put('\n');
    std::memset(out.cursor(), ' ', 2 * level);
    out.advance(2 * level);
  }
  return out.write("]", 1);
}

// The text of obj.dtype.str; false with an exception set when it cannot be had.
bool dtype_str(Encoder& encoder, PyObject* obj, std::string& text) {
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

Claim serialize_scalar(Encoder& encoder, PyObject* obj, PyTypeObject* type,
                              Reason& reason) {
  const NumpyTypes& numpy = encoder.types->numpy_types;
  auto* t = reinterpret_cast<PyObject*>(type);
  // A numpy scalar keeps its value right after the object header.
  const char* value = reinterpret_cast<const char*>(obj) + sizeof(PyObject);
  ElementKind kind;
  if (t == numpy.float64) kind = ElementKind::Float64;
  else if (t == numpy.float32) kind = ElementKind::Float32;
  else if (t == numpy.float16) kind = ElementKind::Float16;
  else if (t == numpy.int64) kind = ElementKind::Int64;
  else if (t == numpy.int32) kind = ElementKind::Int32;
  else if (t == numpy.int16) kind = ElementKind::Int16;
  else if (t == numpy.int8) kind = ElementKind::Int8;
  else if (t == numpy.uint64) kind = ElementKind::UInt64;
  else if (t == numpy.uint32) kind = ElementKind::UInt32;
  else if (t == numpy.uint16) kind = ElementKind::UInt16;
  else if (t == numpy.uint8) kind = ElementKind::UInt8;
  else if (t == numpy.bool_) kind = ElementKind::Bool;
  else if (t == numpy.datetime64) kind = ElementKind::Datetime64;
  else return Claim::NotMine;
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
  if (reinterpret_cast<PyObject*>(type) == types->numpy_types.ndarray) {
    return serialize_array(*this, obj, reason);
  }
  return serialize_scalar(*this, obj, type, reason);
}

}  // namespace quarvel
