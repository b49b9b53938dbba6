// The numpy value kinds the serializer writes from memory, with every fact about each kind.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "number_text.hpp"

namespace quarvel {

// In the order numpy's scalar types are looked up, after ndarray (see NumpyTypes).
enum class ElementKind : std::uint8_t {
  Float64,
  Float32,
  Float16,
  Int8,
  Int16,
  Int32,
  Int64,
  UInt8,
  UInt16,
  UInt32,
  UInt64,
  Bool,
  Datetime64,
};

struct ElementKindFacts {
  ElementKind kind;
  const char* type_name;  // the numpy scalar type: numpy.float64, ...
  char typekind;          // the array interface's letter for the kind
  std::uint8_t itemsize;  // bytes of one value, in arrays and after a scalar's object header
  std::uint8_t max_text;  // the longest text of one value
};

// The quoted RFC 3339 text of a datetime64 with microseconds and an offset:
// "\"9999-12-31T23:59:59.999999+00:00\"".
inline constexpr std::size_t MAX_DATETIME_TEXT = 34;

inline constexpr std::array<ElementKindFacts, 13> ELEMENT_KINDS = {{
    {ElementKind::Float64, "float64", 'f', 8, number_text::MAX_DOUBLE_TEXT},
    {ElementKind::Float32, "float32", 'f', 4, number_text::MAX_FLOAT_TEXT},
    // Widened exactly to binary32 and written as such.
    {ElementKind::Float16, "float16", 'f', 2, number_text::MAX_FLOAT_TEXT},
    {ElementKind::Int8, "int8", 'i', 1, 4},  // "-128"
    {ElementKind::Int16, "int16", 'i', 2, 6},
    {ElementKind::Int32, "int32", 'i', 4, 11},
    {ElementKind::Int64, "int64", 'i', 8, number_text::MAX_INTEGER_TEXT},
    {ElementKind::UInt8, "uint8", 'u', 1, 3},  // "255"
    {ElementKind::UInt16, "uint16", 'u', 2, 5},
    {ElementKind::UInt32, "uint32", 'u', 4, 10},
    {ElementKind::UInt64, "uint64", 'u', 8, number_text::MAX_INTEGER_TEXT},
    {ElementKind::Bool, "bool_", 'b', 1, 5},  // "false"
    {ElementKind::Datetime64, "datetime64", 'M', 8, MAX_DATETIME_TEXT},
}};

constexpr const ElementKindFacts& facts_of(ElementKind kind) noexcept {
  return ELEMENT_KINDS[static_cast<std::size_t>(kind)];
}

// The kind of an array's elements from the array interface's letter and item size; nothing for
// combinations that are not written natively (complex, timedelta, objects, text, other sizes).
constexpr std::optional<ElementKind> element_kind(char typekind, int itemsize) noexcept {
  for (const ElementKindFacts& facts : ELEMENT_KINDS) {
    if (facts.typekind == typekind && facts.itemsize == itemsize) return facts.kind;
  }
  return std::nullopt;
}

static_assert(
    [] {
      for (std::size_t i = 0; i < ELEMENT_KINDS.size(); ++i) {
        if (static_cast<std::size_t>(ELEMENT_KINDS[i].kind) != i) return false;
      }
      return true;
    }(),
    "ELEMENT_KINDS is indexed by ElementKind");

}  // namespace quarvel
