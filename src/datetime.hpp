// numpy datetime64 units and the conversion of a count of units to calendar date and time.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "decline.hpp"

namespace quarvel {

struct Dt64Unit {
  std::int64_t multiplier;
  DatetimeUnit unit;
};

// Parses a datetime64 dtype.str ("<M8[10s]", "<M8"); nothing for any other form.
std::optional<Dt64Unit> parse_dt64_unit(std::string_view dtype) noexcept;

struct CivilTime {
  std::int32_t year;
  std::uint8_t month, day, hour, minute, second;
  std::uint32_t microsecond;
};

// The calendar date and time of value × multiplier units since 1970-01-01, when it lies within
// years 0 to 9999. The unit must not be generic and the value must not be NaT.
std::optional<CivilTime> dt64_civil(std::int64_t value, std::int64_t multiplier,
                                    DatetimeUnit unit) noexcept;

}  // namespace quarvel
