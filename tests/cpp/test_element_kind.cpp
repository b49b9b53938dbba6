// The table of numpy value kinds: lookups by the array interface's letter and size, the longest
// texts that the writers' reservations are derived from, and the numpy type slots.
#include <gtest/gtest.h>

#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "element_kind.hpp"
#include "types.hpp"

namespace {

using quarvel::ElementKind;

// Measures integer texts by formatting the extremes of each type and holds the table's max_text to
// the result. The other tests check the lookup from letter and item size, misses included, and
// then the slot order of NumpyTypes, ending with a cross-check that slots and the kind table agree
// on names.
template <class Int>
std::size_t text_length(Int value) {
  // The longest 64-bit texts, such as -9223372036854775808, take 20 characters, so the conversion
  // always fits. No terminator is written; the length comes from the returned end pointer.
  char text[32];
  return static_cast<std::size_t>(std::to_chars(text, text + sizeof text, value).ptr - text);
}

template <class Int>
std::size_t longest_text() {
  // Both ends are needed: for int8 the minimum -128 is longer (4 against 3), for uint8 the maximum
  // 255 is (3 against 1).
  return std::max(text_length(std::numeric_limits<Int>::min()),
                  text_length(std::numeric_limits<Int>::max()));
}

TEST(ElementKind, IntegerWidthsAreTheLongestTexts) {
  struct Case {
    ElementKind kind;
    std::size_t longest;
  };
  const Case cases[] = {
      {ElementKind::Int8, longest_text<std::int8_t>()},
      {ElementKind::Int16, longest_text<std::int16_t>()},
      {ElementKind::Int32, longest_text<std::int32_t>()},
      {ElementKind::Int64, longest_text<std::int64_t>()},
      {ElementKind::UInt8, longest_text<std::uint8_t>()},
      {ElementKind::UInt16, longest_text<std::uint16_t>()},
      {ElementKind::UInt32, longest_text<std::uint32_t>()},
      {ElementKind::UInt64, longest_text<std::uint64_t>()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quarvel::facts_of(c.kind).max_text, c.longest) << quarvel::facts_of(c.kind).type_name;
  }
}

TEST(ElementKind, LookupByLetterAndSize) {
  struct Case {
    char typekind;
    int itemsize;
    std::optional<ElementKind> kind;
  };
  // The empty results cover known letters with a size that has no kind, such as 'f' with 16, and
  // letters that have none here, such as 'c'.
  const Case cases[] = {
      {'b', 1, ElementKind::Bool},
      {'f', 2, ElementKind::Float16},
      {'f', 4, ElementKind::Float32},
      {'f', 8, ElementKind::Float64},
      {'i', 1, ElementKind::Int8},
      {'i', 8, ElementKind::Int64},
      {'u', 2, ElementKind::UInt16},
      {'u', 8, ElementKind::UInt64},
      {'M', 8, ElementKind::Datetime64},
      {'f', 16, std::nullopt},
      {'i', 16, std::nullopt},
      {'b', 2, std::nullopt},
      {'M', 4, std::nullopt},
      {'c', 8, std::nullopt},
      {'m', 8, std::nullopt},
      {'O', 8, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quarvel::element_kind(c.typekind, c.itemsize), c.kind) << c.typekind << c.itemsize;
  }
}

TEST(ElementKind, NumpyTypeSlotsInLookupOrder) {
  const std::vector<std::string> names = {"ndarray", "float64", "float32", "float16",   "int8",
                                          "int16",   "int32",   "int64",   "uint8",     "uint16",
                                          "uint32",  "uint64",  "bool_",   "datetime64"};
  // Parallel to names; the ndarray slot has 0 bytes.
  const std::vector<std::size_t> value_bytes = {0, 8, 4, 2, 1, 2, 4, 8, 1, 2, 4, 8, 1, 8};
  // Fatal on a mismatch, since the loop below uses COUNT to index both lists.
  ASSERT_EQ(quarvel::NumpyTypes::COUNT, names.size());
  for (std::size_t i = 0; i < quarvel::NumpyTypes::COUNT; ++i) {
    EXPECT_EQ(quarvel::NumpyTypes::name(i), names[i]);
    EXPECT_EQ(quarvel::NumpyTypes::value_bytes(i), value_bytes[i]) << names[i];
  }
  // Goes through slot_of, so a kind mapped to a neighbouring slot fails even when the slot list
  // itself is right.
  for (const quarvel::ElementKindFacts& facts : quarvel::ELEMENT_KINDS) {
    EXPECT_EQ(quarvel::NumpyTypes::name(quarvel::NumpyTypes::slot_of(facts.kind)),
              std::string(facts.type_name));
  }
}

}  // namespace
