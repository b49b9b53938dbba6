// datetime64 unit parsing and conversion against the C++ calendar library.
#include <gtest/gtest.h>

#include <chrono>
#include <random>

#include "datetime.hpp"
#include "random_count.hpp"

namespace {

using quarvel::DatetimeUnit;

// One dtype string and what the parser should make of it. In rows with accepted false, multiplier
// and unit are only fillers: the test compares them just when a result came back.
struct UnitCase {
  const char* text;
  bool accepted;
  std::int64_t multiplier;
  DatetimeUnit unit;
};

class DatetimeUnitText : public testing::TestWithParam<UnitCase> {};

// The check of has_value comes first and ends the case on a mismatch, so the field comparisons run
// only for a string that was both expected to parse and did.
TEST_P(DatetimeUnitText, Parses) {
  const UnitCase& c = GetParam();
  auto parsed = quarvel::parse_dt64_unit(c.text);
  ASSERT_EQ(parsed.has_value(), c.accepted) << c.text;
  if (parsed) {
    EXPECT_EQ(parsed->multiplier, c.multiplier) << c.text;
    EXPECT_EQ(parsed->unit, c.unit) << c.text;
  }
}

// The accepted rows cover the byte order marks '<', '>', '=' and '|', and the defaults: no bracket
// gives Generic, no count gives 1. Case matters, since [M] is months and [m] minutes. The count
// may reach INT64_MAX, 9223372036854775807; one more is refused, as is zero. The other refused
// rows break one part each: the order mark, the type letter, the digit 8, the unit or the closing
// bracket.
INSTANTIATE_TEST_SUITE_P(Datetime, DatetimeUnitText,
                         testing::Values(UnitCase{"<M8[ns]", true, 1, DatetimeUnit::Nanoseconds},
                                         UnitCase{"<M8[10s]", true, 10, DatetimeUnit::Seconds},
                                         UnitCase{"<M8", true, 1, DatetimeUnit::Generic},
                                         UnitCase{">M8[Y]", true, 1, DatetimeUnit::Years},
                                         UnitCase{"=M8[M]", true, 1, DatetimeUnit::Months},
                                         UnitCase{"|M8[W]", true, 1, DatetimeUnit::Weeks},
                                         UnitCase{"<M8[7D]", true, 7, DatetimeUnit::Days},
                                         UnitCase{"<M8[h]", true, 1, DatetimeUnit::Hours},
                                         UnitCase{"<M8[m]", true, 1, DatetimeUnit::Minutes},
                                         UnitCase{"<M8[ms]", true, 1, DatetimeUnit::Milliseconds},
                                         UnitCase{"<M8[us]", true, 1, DatetimeUnit::Microseconds},
                                         UnitCase{"<M8[ps]", true, 1, DatetimeUnit::Picoseconds},
                                         UnitCase{"<M8[fs]", true, 1, DatetimeUnit::Femtoseconds},
                                         UnitCase{"<M8[as]", true, 1, DatetimeUnit::Attoseconds},
                                         UnitCase{"<M8[9223372036854775807s]", true,
                                                  9223372036854775807, DatetimeUnit::Seconds},
                                         UnitCase{"<M8[9223372036854775808s]", false, 0,
                                                  DatetimeUnit::Generic},
                                         UnitCase{"<M8[0s]", false, 0, DatetimeUnit::Generic},
                                         UnitCase{"<M8[s2]", false, 0, DatetimeUnit::Generic},
                                         UnitCase{"<M8[sec]", false, 0, DatetimeUnit::Generic},
                                         UnitCase{"<M8[]", false, 0, DatetimeUnit::Generic},
                                         UnitCase{"<M8[xs]", false, 0, DatetimeUnit::Generic},
                                         UnitCase{"<m8[s]", false, 0, DatetimeUnit::Generic},
                                         UnitCase{"<M4[s]", false, 0, DatetimeUnit::Generic},
                                         UnitCase{"xM8[s]", false, 0, DatetimeUnit::Generic},
                                         UnitCase{"<M8[s", false, 0, DatetimeUnit::Generic},
                                         UnitCase{"<M", false, 0, DatetimeUnit::Generic}));

// A datetime64 value, counted in steps of multiplier units from 1970-01-01T00:00:00, and the
// calendar fields it should give.
struct CivilCase {
  std::int64_t value;
  std::int64_t multiplier;
  DatetimeUnit unit;
  int year, month, day, hour, minute, second, microsecond;
};

class DatetimeCivil : public testing::TestWithParam<CivilCase> {};

// The result must be asserted present before the fields are read, because dereferencing an empty
// optional is undefined.
TEST_P(DatetimeCivil, Converts) {
  const CivilCase& c = GetParam();
  auto civil = quarvel::dt64_civil(c.value, c.multiplier, c.unit);
  ASSERT_TRUE(civil.has_value());
  EXPECT_EQ(civil->year, c.year);
  EXPECT_EQ(civil->month, c.month);
  EXPECT_EQ(civil->day, c.day);
  EXPECT_EQ(civil->hour, c.hour);
  EXPECT_EQ(civil->minute, c.minute);
  EXPECT_EQ(civil->second, c.second);
  EXPECT_EQ(static_cast<int>(civil->microsecond), c.microsecond);
}

// Worked rows: 6 steps of 10 seconds are 60 s, so 00:01:00; 14 months are a year and two months,
// so 1971-03-01. Values before 1970 round down, not toward zero: -1 ns falls in the last
// microsecond of 1969. Years 0 and 9999 are the ends of the range, as 1970 - 1970 and 1970 + 8029
// show.
INSTANTIATE_TEST_SUITE_P(
    Datetime, DatetimeCivil,
    testing::Values(
        CivilCase{1, 1, DatetimeUnit::Weeks, 1970, 1, 8, 0, 0, 0, 0},
        CivilCase{6, 10, DatetimeUnit::Seconds, 1970, 1, 1, 0, 1, 0, 0},
        CivilCase{14, 1, DatetimeUnit::Months, 1971, 3, 1, 0, 0, 0, 0},
        CivilCase{-1, 1, DatetimeUnit::Months, 1969, 12, 1, 0, 0, 0, 0},
        CivilCase{-1, 1, DatetimeUnit::Nanoseconds, 1969, 12, 31, 23, 59, 59, 999999},
        CivilCase{1609504496789, 1, DatetimeUnit::Milliseconds, 2021, 1, 1, 12, 34, 56, 789000},
        CivilCase{-62167219200000000, 1, DatetimeUnit::Microseconds, 0, 1, 1, 0, 0, 0, 0},
        CivilCase{253402300799999999, 1, DatetimeUnit::Microseconds, 9999, 12, 31, 23, 59, 59,
                  999999},
        CivilCase{8029, 1, DatetimeUnit::Years, 9999, 1, 1, 0, 0, 0, 0},
        CivilCase{-1970, 1, DatetimeUnit::Years, 0, 1, 1, 0, 0, 0, 0},
        CivilCase{-1, 1, DatetimeUnit::Attoseconds, 1969, 12, 31, 23, 59, 59, 999999}));

// An input whose instant lies outside years 0 to 9999, so there are no fields to expect.
struct OutsideCase {
  std::int64_t value;
  std::int64_t multiplier;
  DatetimeUnit unit;
};

class DatetimeOutside : public testing::TestWithParam<OutsideCase> {};

TEST_P(DatetimeOutside, IsRefused) {
  const OutsideCase& c = GetParam();
  EXPECT_FALSE(quarvel::dt64_civil(c.value, c.multiplier, c.unit).has_value());
}

// The first two rows lie one microsecond beyond either end, and the two in years give 10000 and
// -1. In the rest the value is so large that scaling it to a smaller unit, or multiplying it by
// its multiplier, does not fit 64 bits; they too must give an empty result, not a wrapped date.
INSTANTIATE_TEST_SUITE_P(
    Datetime, DatetimeOutside,
    testing::Values(OutsideCase{-62167219200000001, 1, DatetimeUnit::Microseconds},
                    OutsideCase{253402300800000000, 1, DatetimeUnit::Microseconds},
                    OutsideCase{8030, 1, DatetimeUnit::Years},
                    OutsideCase{-1971, 1, DatetimeUnit::Years},
                    OutsideCase{int64_t{1} << 62, 1, DatetimeUnit::Days},
                    OutsideCase{INT64_MAX, INT64_MAX, DatetimeUnit::Weeks},
                    OutsideCase{INT64_MIN + 1, INT64_MAX, DatetimeUnit::Months},
                    OutsideCase{INT64_MAX, INT64_MAX, DatetimeUnit::Attoseconds}));

// Draws instants over the whole accepted range and compares each field with std::chrono, which
// counts from the same epoch and also ignores leap seconds.
TEST(DatetimeRandom, MatchesTheCalendarLibrary) {
  using namespace std::chrono;
  // The fixed seed lets a failure be repeated. The nanosecond check below draws from the same
  // generator, so adding or removing a draw changes every later instant.
  std::mt19937_64 rng(11);
  const std::int64_t first = -62167219200000000;  // 0000-01-01 in microseconds
  const std::int64_t last = 253402300799999999;   // 9999-12-31T23:59:59.999999
  // Both bounds are inclusive, so the first and last accepted microseconds can be drawn.
  std::uniform_int_distribution<std::int64_t> micros(first, last);
  for (int n = 0, count = quarvel_test::random_count(200000); n < count; ++n) {
    std::int64_t t = micros(rng);
    auto civil = quarvel::dt64_civil(t, 1, DatetimeUnit::Microseconds);
    ASSERT_TRUE(civil.has_value());
    sys_time<microseconds> point{microseconds{t}};
    // floor rounds toward the past, which keeps the time of day from 0 up to 24 hours. For t = -1
    // the day is 1969-12-31 and the rest 86399999999 microseconds, or 23:59:59.999999; a
    // truncating cast would give 1970-01-01 and a negative time.
    auto day_point = floor<days>(point);
    year_month_day ymd{day_point};
    hh_mm_ss<microseconds> tod{point - day_point};
    ASSERT_EQ(civil->year, static_cast<int>(ymd.year())) << t;
    ASSERT_EQ(civil->month, static_cast<unsigned>(ymd.month())) << t;
    ASSERT_EQ(civil->day, static_cast<unsigned>(ymd.day())) << t;
    ASSERT_EQ(civil->hour, tod.hours().count()) << t;
    ASSERT_EQ(civil->minute, tod.minutes().count()) << t;
    ASSERT_EQ(civil->second, tod.seconds().count()) << t;
    ASSERT_EQ(civil->microsecond, tod.subseconds().count()) << t;
    // The same instant in nanoseconds, where it fits, floors to the same microsecond.
    if (t > INT64_MIN / 1000 + 1 && t < INT64_MAX / 1000 - 1) {
      // The added 0 to 999 ns never reaches the next microsecond, also before 1970: t = -1 with
      // 999 gives -1 ns, which floors back to -1 microsecond. The condition above keeps t * 1000
      // and this addition within 64 bits, roughly the years 1677 to 2262.
      auto from_ns = quarvel::dt64_civil(t * 1000 + static_cast<std::int64_t>(rng() % 1000), 1,
                                         DatetimeUnit::Nanoseconds);
      ASSERT_TRUE(from_ns.has_value());
      ASSERT_EQ(from_ns->microsecond, civil->microsecond);
    }
  }
}

}  // namespace
