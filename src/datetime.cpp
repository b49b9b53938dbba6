// datetime64 unit parsing and exact conversion to proleptic Gregorian date and time.
#include "datetime.hpp"

#include <limits>

namespace quarvel {
namespace {

using Int128 = __int128;

// Day counts of the first and last dates accepted below, both inclusive, counted from 1970-01-01.
// dt64_civil checks against them before it narrows a day count to 64 bits.
constexpr std::int64_t MICROS_PER_DAY = 86'400'000'000;
constexpr std::int64_t MIN_DAY = -719'528;   // 0000-01-01
constexpr std::int64_t MAX_DAY = 2'932'896;  // 9999-12-31

// Division rounding towards negative infinity, for values before 1970. C++ division truncates
// towards zero, so -1 / 12 is 0 with remainder -1; the signs differ, and the result becomes -1. b
// must not be zero.
template <typename T>
T floor_div(T a, T b) noexcept {
  T q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

bool year_in_range(Int128 year) noexcept { return year >= 0 && year <= 9999; }

// Days since 1970-01-01 to a civil date (the days-from-civil inverse of H. Hinnant's
// "chrono-compatible low-level date algorithms").
void civil_from_days(std::int64_t days, CivilTime& out) noexcept {
  // The shift moves day 0 to 0000-03-01, so a leap day falls at the end of a counted year. Day 0
  // of 1970 gives z = 719468, era 4, doe 135080, yoe 369, doy 306 and mp 10, which is 1970-01-01.
  std::int64_t z = days + 719468;
  std::int64_t era = floor_div<std::int64_t>(z, 146097);
  std::int64_t doe = z - era * 146097;
  // Takes out the leap days before dividing by 365. The last term is 1 only on the final day of
  // the 400-year era, where yoe would otherwise be 400 instead of 399.
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::int64_t mp = (5 * doy + 2) / 153;
  std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February close a year counted from March, so they belong to the next calendar
  // year.
  std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  out.year = static_cast<std::int32_t>(year);
  out.month = static_cast<std::uint8_t>(month);
  out.day = static_cast<std::uint8_t>(day);
}

}  // namespace

std::optional<Dt64Unit> parse_dt64_unit(std::string_view text) noexcept {
  if (text.size() < 3 || text[1] != 'M' || text[2] != '8') return std::nullopt;
  // Every byte-order mark is accepted and none is reported, so a caller that cares about byte
  // order must look at the text itself.
  if (text[0] != '<' && text[0] != '=' && text[0] != '>' && text[0] != '|') return std::nullopt;
  if (text.size() == 3) return Dt64Unit{1, DatetimeUnit::Generic};
  if (text.size() < 6 || text[3] != '[' || text.back() != ']') return std::nullopt;
  std::string_view inside = text.substr(4, text.size() - 5);
  std::size_t digits = 0;
  std::int64_t multiplier = 0;
  while (digits < inside.size() && inside[digits] >= '0' && inside[digits] <= '9') {
    int digit = inside[digits] - '0';
    // Tested before multiplying, so the signed arithmetic can't overflow; the largest 64-bit value
    // itself still passes.
    if (multiplier > (std::numeric_limits<std::int64_t>::max() - digit) / 10) return std::nullopt;
    multiplier = multiplier * 10 + digit;
    ++digits;
  }
  // "[s]" means a multiplier of 1, while an explicit zero such as "[0s]" is refused.
  if (digits == 0) {
    multiplier = 1;
  } else if (multiplier == 0) {
    return std::nullopt;
  }
  std::string_view letters = inside.substr(digits);
  // Case matters: 'M' is months and 'm' is minutes.
  if (letters.size() == 1) {
    switch (letters[0]) {
      case 'Y':
        return Dt64Unit{multiplier, DatetimeUnit::Years};
      case 'M':
        return Dt64Unit{multiplier, DatetimeUnit::Months};
      case 'W':
        return Dt64Unit{multiplier, DatetimeUnit::Weeks};
      case 'D':
        return Dt64Unit{multiplier, DatetimeUnit::Days};
      case 'h':
        return Dt64Unit{multiplier, DatetimeUnit::Hours};
      case 'm':
        return Dt64Unit{multiplier, DatetimeUnit::Minutes};
      case 's':
        return Dt64Unit{multiplier, DatetimeUnit::Seconds};
      default:
        return std::nullopt;
    }
  }
  if (letters.size() == 2 && letters[1] == 's') {
    switch (letters[0]) {
      case 'm':
        return Dt64Unit{multiplier, DatetimeUnit::Milliseconds};
      case 'u':
        return Dt64Unit{multiplier, DatetimeUnit::Microseconds};
      case 'n':
        return Dt64Unit{multiplier, DatetimeUnit::Nanoseconds};
      case 'p':
        return Dt64Unit{multiplier, DatetimeUnit::Picoseconds};
      case 'f':
        return Dt64Unit{multiplier, DatetimeUnit::Femtoseconds};
      case 'a':
        return Dt64Unit{multiplier, DatetimeUnit::Attoseconds};
      default:
        return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<CivilTime> dt64_civil(std::int64_t value, std::int64_t multiplier,
                                    DatetimeUnit unit) noexcept {
  // |value × multiplier| < 2^126, so the product is exact in 128 bits.
  Int128 p = static_cast<Int128>(value) * multiplier;
  CivilTime civil{};
  // Years and months have no fixed length in days, so they are counted on the calendar; the time
  // fields stay zero.
  if (unit == DatetimeUnit::Years || unit == DatetimeUnit::Months) {
    Int128 year;
    int month = 1;
    if (unit == DatetimeUnit::Years) {
      year = p + 1970;
    } else {
      // For p = -1, q is -1, which gives month 12 of 1969.
      Int128 q = floor_div<Int128>(p, 12);
      month = static_cast<int>(p - q * 12) + 1;
      year = q + 1970;
    }
    if (!year_in_range(year)) return std::nullopt;
    civil.year = static_cast<std::int32_t>(year);
    civil.month = static_cast<std::uint8_t>(month);
    civil.day = 1;
    return civil;
  }
  // Indexed by the enumerator's value, so the order must follow DatetimeUnit. The two zeros stand
  // for years and months, which have already returned.
  static constexpr std::int64_t FACTORS[] = {
      0, 0, 604'800'000'000, 86'400'000'000, 3'600'000'000, 60'000'000, 1'000'000, 1'000, 1};
  // Starts at nanoseconds and ends at attoseconds; Generic has no entry, hence the precondition on
  // the unit.
  static constexpr std::int64_t DIVISORS[] = {1'000, 1'000'000, 1'000'000'000, 1'000'000'000'000};
  Int128 micros;
  auto code = static_cast<int>(unit);
  if (unit <= DatetimeUnit::Microseconds) {
    // A product too large for 128 bits is far outside the accepted years, so overflow gives the
    // same answer as the range check.
    if (__builtin_mul_overflow(p, static_cast<Int128>(FACTORS[code]), &micros)) {
      return std::nullopt;
    }
  } else {
    // Finer units lose their fraction of a microsecond downwards: -1 nanosecond becomes -1
    // microsecond, shown as 23:59:59.999999 on 1969-12-31.
    micros = floor_div<Int128>(p, DIVISORS[code - static_cast<int>(DatetimeUnit::Nanoseconds)]);
  }
  Int128 days = floor_div<Int128>(micros, MICROS_PER_DAY);
  if (days < MIN_DAY || days > MAX_DAY) return std::nullopt;
  // Flooring keeps w between 0 and MICROS_PER_DAY - 1 even for negative counts, so the hour below
  // needs no modulo.
  auto w = static_cast<std::int64_t>(micros - days * MICROS_PER_DAY);
  civil_from_days(static_cast<std::int64_t>(days), civil);
  civil.hour = static_cast<std::uint8_t>(w / 3'600'000'000);
  civil.minute = static_cast<std::uint8_t>(w / 60'000'000 % 60);
  civil.second = static_cast<std::uint8_t>(w / 1'000'000 % 60);
  civil.microsecond = static_cast<std::uint32_t>(w % 1'000'000);
  return civil;
}

}  // namespace quarvel
