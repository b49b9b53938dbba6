// Messages and notes of the reasons for declining a numpy value.
#include "decline.hpp"

#include <cstdio>

namespace quarvel {
namespace {

// Indexed by the enumerator's value: a unit added to DatetimeUnit needs its name at the same
// position here.
constexpr const char* UNIT_NAMES[] = {
    "years",       "months",       "weeks",        "days",         "hours",
    "minutes",     "seconds",      "milliseconds", "microseconds", "nanoseconds",
    "picoseconds", "femtoseconds", "attoseconds",  "generic",
};

std::string dtype_detail(const std::string& dtype) { return "dtype.str='" + dtype + "'"; }

// The cast matches what %x expects and shows a negative value as its 32-bit pattern, so -1 gives
// "0xffffffff". The longest result takes 11 characters with its terminator.
std::string hex_flags(std::int32_t flags) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", static_cast<std::uint32_t>(flags));
  return text;
}

// Joins several lambdas into one visitor by inheriting their call operators. With no catch-all
// handler in the visits below, a new alternative in Reason doesn't compile until both have a case
// for it.
template <typename... Handlers>
struct Overloaded : Handlers... {
  using Handlers::operator()...;
};

}  // namespace

const char* unit_name(DatetimeUnit unit) noexcept { return UNIT_NAMES[static_cast<int>(unit)]; }

std::string shape_text(const std::vector<std::int64_t>& shape) {
  if (shape.empty()) return "()";
  std::string text = "(";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(shape[i]);
  }
  // One extent needs the trailing comma, as in a Python tuple: {5} gives "(5,)" and {2, 3} gives
  // "(2, 3)".
  return text + (shape.size() == 1 ? ",)" : ")");
}

// std::visit needs one return type from all handlers, so each names std::string; the bare literals
// would otherwise deduce const char*.
std::string reason_message(const Reason& reason) {
  return std::visit(Overloaded{
                        [](const reason::NotCContiguous&) -> std::string {
                          return "numpy array is not C contiguous; use ndarray.tolist() in default";
                        },
                        [](const reason::NotNativeEndian&) -> std::string {
                          return "numpy array is not native-endianness";
                        },
                        [](const reason::ZeroDimensional&) -> std::string {
                          // Same text as for UnsupportedDtype; only the note tells the two apart,
                          // by its "0-d array" prefix.
                          return "unsupported datatype in numpy array";
                        },
                        [](const reason::UnsupportedDtype&) -> std::string {
                          return "unsupported datatype in numpy array";
                        },
                        [](const reason::GenericUnit&) -> std::string {
                          return "unsupported numpy.datetime64 unit: generic";
                        },
                        [](const reason::UnsupportedDatetimeDtype& r) -> std::string {
                          return "unsupported numpy.datetime64 dtype: " + r.dtype;
                        },
                        [](const reason::UnrepresentableDatetime& r) -> std::string {
                          std::string text =
                              "unrepresentable numpy.datetime64: " + std::to_string(r.value) + " " +
                              unit_name(r.unit);
                          // A multiplier of 1 is left out. Value 5 with multiplier 10 in seconds
                          // reads "5 seconds × 10".
                          if (r.multiplier != 1)
                            text += " \xC3\x97 " + std::to_string(r.multiplier);
                          return text;
                        },
                    },
                    reason);
}

// The note repeats the whole message and adds the particulars in brackets, so a change to a
// message also changes its note.
std::string reason_note(const Reason& reason) {
  std::string detail = std::visit(
      Overloaded{
          [](const reason::NotCContiguous& r) {
            return "flags=" + hex_flags(r.flags) + ", shape=" + shape_text(r.shape);
          },
          [](const reason::NotNativeEndian& r) { return dtype_detail(r.dtype); },
          [](const reason::ZeroDimensional& r) { return "0-d array, " + dtype_detail(r.dtype); },
          [](const reason::UnsupportedDtype& r) { return dtype_detail(r.dtype); },
          [](const reason::GenericUnit& r) {
            return "value=" + std::to_string(r.value) +
                   "; a generic-unit datetime64 has no unit, so its value has no meaning";
          },
          [](const reason::UnsupportedDatetimeDtype&) { return std::string(); },
          [](const reason::UnrepresentableDatetime&) {
            // These limits are fixed text and must agree with the range dt64_civil accepts.
            return std::string(
                "outside 0000-01-01T00:00:00 \xE2\x80\xA6 9999-12-31T23:59:59.999999");
          },
      },
      reason);
  std::string note = "quarvel can't write this numpy object natively: " + reason_message(reason);
  if (!detail.empty()) note += " (" + detail + ")";
  return note;
}

}  // namespace quarvel
