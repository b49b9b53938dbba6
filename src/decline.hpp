// Why a numpy value was declined, with the message and the note text of each reason.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace quarvel {

enum class DatetimeUnit : std::uint8_t {
  Years,
  Months,
  Weeks,
  Days,
  Hours,
  Minutes,
  Seconds,
  Milliseconds,
  Microseconds,
  Nanoseconds,
  Picoseconds,
  Femtoseconds,
  Attoseconds,
  Generic,
};

// The unit's plural English name ("seconds").
const char* unit_name(DatetimeUnit unit) noexcept;

namespace reason {
struct NotCContiguous {
  std::vector<std::int64_t> shape;
  std::int32_t flags;
};
struct NotNativeEndian {
  std::string dtype;
};
struct ZeroDimensional {
  std::string dtype;
};
struct UnsupportedDtype {
  std::string dtype;
};
struct GenericUnit {
  std::int64_t value;
};
struct UnsupportedDatetimeDtype {
  std::string dtype;
};
struct UnrepresentableDatetime {
  std::int64_t value;
  std::int64_t multiplier;
  DatetimeUnit unit;
};
}  // namespace reason

using Reason = std::variant<reason::NotCContiguous, reason::NotNativeEndian,
                            reason::ZeroDimensional, reason::UnsupportedDtype, reason::GenericUnit,
                            reason::UnsupportedDatetimeDtype, reason::UnrepresentableDatetime>;

// A Python-tuple-like text of the extents: "()", "(5,)", "(2, 3)".
std::string shape_text(const std::vector<std::int64_t>& shape);

std::string reason_message(const Reason& reason);
std::string reason_note(const Reason& reason);

}  // namespace quarvel
