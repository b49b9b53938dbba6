// Messages and notes of every decline reason.
#include <gtest/gtest.h>

#include "decline.hpp"

namespace {

using quarvel::DatetimeUnit;
using quarvel::Reason;
namespace reason = quarvel::reason;

// Pairs sample decline reasons with the exact texts expected from reason_message and reason_note.
// A parameterized run receives only an index: it rebuilds the table through cases(), takes one row
// and assembles the expected note from the shared prefix, the row's message and its optional
// detail. A separate test ties the unit names to the numeric codes of DatetimeUnit.
struct Case {
  Reason reason;
  const char* message;
  const char* note_detail;  // null when the note has no parenthesis
};

const char* const PREFIX = "quarvel can't write this numpy object natively: ";

class DeclineTexts : public testing::TestWithParam<int> {};

// The rows also pin formatting edges: flags of -1 print as the unsigned 0xffffffff, a one-element
// shape keeps its comma as (5,), and a datetime multiplier of 1 is left out while 10 is shown.
std::vector<Case> cases() {
  return {
      {reason::NotCContiguous{{2, 3}, 0x702},
       "numpy array is not C contiguous; use ndarray.tolist() in default",
       "flags=0x702, shape=(2, 3)"},
      {reason::NotCContiguous{{5}, 0},
       "numpy array is not C contiguous; use ndarray.tolist() in default", "flags=0x0, shape=(5,)"},
      {reason::NotCContiguous{{}, -1},
       "numpy array is not C contiguous; use ndarray.tolist() in default",
       "flags=0xffffffff, shape=()"},
      {reason::NotNativeEndian{">f8"}, "numpy array is not native-endianness", "dtype.str='>f8'"},
      {reason::ZeroDimensional{"<f8"}, "unsupported datatype in numpy array",
       "0-d array, dtype.str='<f8'"},
      {reason::UnsupportedDtype{"<c16"}, "unsupported datatype in numpy array", "dtype.str='<c16'"},
      {reason::GenericUnit{7}, "unsupported numpy.datetime64 unit: generic",
       "value=7; a generic-unit datetime64 has no unit, so its value has no meaning"},
      {reason::GenericUnit{-7}, "unsupported numpy.datetime64 unit: generic",
       "value=-7; a generic-unit datetime64 has no unit, so its value has no meaning"},
      {reason::UnsupportedDatetimeDtype{"<m8[s]"}, "unsupported numpy.datetime64 dtype: <m8[s]",
       nullptr},
      {reason::UnrepresentableDatetime{5, 10, DatetimeUnit::Seconds},
       "unrepresentable numpy.datetime64: 5 seconds \xC3\x97 10",
       "outside 0000-01-01T00:00:00 \xE2\x80\xA6 9999-12-31T23:59:59.999999"},
      {reason::UnrepresentableDatetime{-5, 1, DatetimeUnit::Attoseconds},
       "unrepresentable numpy.datetime64: -5 attoseconds",
       "outside 0000-01-01T00:00:00 \xE2\x80\xA6 9999-12-31T23:59:59.999999"},
  };
}

TEST_P(DeclineTexts, MessageAndNote) {
  // Copied because the vector is a temporary; a reference to its element would dangle after this
  // statement.
  const Case c = cases()[static_cast<std::size_t>(GetParam())];
  EXPECT_EQ(quarvel::reason_message(c.reason), c.message);
  std::string note = std::string(PREFIX) + c.message;
  if (c.note_detail != nullptr) note += std::string(" (") + c.note_detail + ")";
  EXPECT_EQ(quarvel::reason_note(c.reason), note);
}

// The range is half-open, giving indexes 0 to 10 for the eleven rows. Change it together with the
// table: a larger bound would index past the vector, a smaller one would skip rows.
INSTANTIATE_TEST_SUITE_P(Decline, DeclineTexts, testing::Range(0, 11));

TEST(DeclineUnits, NamesInCodeOrder) {
  const char* expected[] = {"years",        "months",      "weeks",       "days",
                            "hours",        "minutes",     "seconds",     "milliseconds",
                            "microseconds", "nanoseconds", "picoseconds", "femtoseconds",
                            "attoseconds",  "generic"};
  for (int code = 0; code < 14; ++code) {
    EXPECT_STREQ(quarvel::unit_name(static_cast<DatetimeUnit>(code)), expected[code]);
  }
}

}  // namespace
