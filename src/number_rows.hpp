// Rows of numbers as text: the innermost rows of numpy arrays of 64- and 32-bit floats and 64-bit
// integers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "number_text.hpp"

namespace quarvel::number_rows {

// Bytes a row writer may overwrite past the end it returns: the room of the per-value writers, or
// a whole text block stored after a value's comma and sign.
inline constexpr std::size_t ROW_WRITE_ROOM =
    number_text::FLOAT_WRITE_ROOM > 34 ? number_text::FLOAT_WRITE_ROOM : 34;

// Writes the count values at values (aligned for their type), separated by commas, each as
// number_text writes it: floats in their shortest text, or "null" when not finite, integers in
// decimal. Needs count * (the type's longest text + 1) + ROW_WRITE_ROOM writable bytes at dst;
// returns the end of the text.
template <class T>
using Row = char* (*)(char* dst, const T* values, std::size_t count) noexcept;

struct Variant {
  const char* name;     // "avx512" or "portable"
  bool (*supported)();  // whether this processor can run it
  bool batches;         // whether it writes several values at once, not one after another
  Row<double> doubles;
  Row<float> floats;
  Row<std::int64_t> int64s;
  Row<std::uint64_t> uint64s;
};

// Every variant, in order of preference; the last one is portable and always supported.
const Variant* variants(std::size_t& count) noexcept;

// The preferred supported variant, chosen once per process.
const Variant& best() noexcept;

}  // namespace quarvel::number_rows
