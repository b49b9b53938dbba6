// Rows of 64- and 32-bit floats as text: the innermost rows of numpy arrays.
#pragma once

#include <cstddef>

#include "number_text.hpp"

namespace quarvel::float_rows {

// Bytes a row writer may overwrite past the end it returns: the room of the per-value writers, or
// a whole text block stored after a value's comma and sign.
inline constexpr std::size_t ROW_WRITE_ROOM =
    number_text::FLOAT_WRITE_ROOM > 34 ? number_text::FLOAT_WRITE_ROOM : 34;

// Writes the count values at values, separated by commas: each as number_text writes it, and
// "null" when it is not finite. Needs count * (MAX_DOUBLE_TEXT or MAX_FLOAT_TEXT + 1) +
// ROW_WRITE_ROOM writable bytes at dst; returns the end of the text.
using DoubleRow = char* (*)(char* dst, const double* values, std::size_t count) noexcept;
using FloatRow = char* (*)(char* dst, const float* values, std::size_t count) noexcept;

struct Variant {
  const char* name;     // "avx512" or "portable"
  bool (*supported)();  // whether this processor can run it
  DoubleRow doubles;
  FloatRow floats;
};

// Every variant, in order of preference; the last one is portable and always supported.
const Variant* variants(std::size_t& count) noexcept;

// The preferred supported variant, chosen once per process.
const Variant& best() noexcept;

}  // namespace quarvel::float_rows
