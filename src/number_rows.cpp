// The portable row writers, the table of variants and the run-time choice among them.
#include "number_rows.hpp"

#include <cmath>
#include <cstring>
#include <iterator>
#include <type_traits>

namespace quarvel::number_rows {

#if defined(__x86_64__)
// Defined in number_rows_avx512.cpp, inside its target region.
namespace avx512 {
// These declarations stay outside the unnamed namespace below: inside it they would get internal
// linkage and no longer name the functions defined in the other source file.
char* write_doubles(char* dst, const double* values, std::size_t count) noexcept;
char* write_floats(char* dst, const float* values, std::size_t count) noexcept;
char* write_int64s(char* dst, const std::int64_t* values, std::size_t count) noexcept;
char* write_uint64s(char* dst, const std::uint64_t* values, std::size_t count) noexcept;
}  // namespace avx512
#endif

namespace {

// One value after another with the per-value writers.
template <class T>
char* write_row(char* dst, const T* values, std::size_t count) noexcept {
  for (std::size_t i = 0; i < count; ++i) {
    *dst = ',';
    // The comma is stored for every value but kept only from the second on; the first value's text
    // overwrites it. With count 0 nothing is written and dst comes back unchanged.
    dst += i > 0;
    const T value = values[i];
    if constexpr (std::is_integral_v<T>) {
      std::make_unsigned_t<T> magnitude = static_cast<std::make_unsigned_t<T>>(value);
      *dst = '-';
      // The '-' already stored stays only when dst moves past it; otherwise the digits overwrite
      // it. Negating in unsigned arithmetic is defined for the lowest value too: -5 converts to
      // 2^64 - 5, and 0 minus that is 5, while -2^63 gives 2^63.
      if constexpr (std::is_signed_v<T>) {
        dst += value < 0;
        if (value < 0) magnitude = 0 - magnitude;
      }
      dst = number_text::write_u64(dst, magnitude);
    } else if (!std::isfinite(value)) {
      std::memcpy(dst, "null", 4);
      dst += 4;
    } else if constexpr (sizeof(T) == sizeof(double)) {
      // A float takes the other branch, as widened to double 0.1f would print as
      // 0.10000000149011612.
      dst = number_text::write_double(dst, value);
    } else {
      dst = number_text::write_float(dst, value);
    }
  }
  return dst;
}

bool always_supported() { return true; }

#if defined(__x86_64__)
// __builtin_cpu_supports also checks that the operating system saves the AVX-512 registers.
bool avx512_supported() {
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
         __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl") &&
         __builtin_cpu_supports("avx512cd") && __builtin_cpu_supports("avx512ifma") &&
         __builtin_cpu_supports("avx512vbmi");
}

// best() takes the first supported entry, so one placed after the portable entry would never be
// chosen.
constexpr Variant VARIANTS[] = {
    {"avx512", avx512_supported, true, avx512::write_doubles, avx512::write_floats,
     avx512::write_int64s, avx512::write_uint64s},
    {"portable", always_supported, false, write_row<double>, write_row<float>,
     write_row<std::int64_t>, write_row<std::uint64_t>},
};
#else
constexpr Variant VARIANTS[] = {
    {"portable", always_supported, false, write_row<double>, write_row<float>,
     write_row<std::int64_t>, write_row<std::uint64_t>},
};
#endif

}  // namespace

const Variant* variants(std::size_t& count) noexcept {
  count = std::size(VARIANTS);
  return VARIANTS;
}

const Variant& best() noexcept {
  // The initializer runs on the first call, and concurrent first callers wait for it. The
  // reference stays valid because VARIANTS has static storage.
  static const Variant& BEST = []() -> const Variant& {
    for (const Variant& variant : VARIANTS) {
      if (variant.supported()) return variant;
    }
    return VARIANTS[std::size(VARIANTS) - 1];
  }();
  return BEST;
}

}  // namespace quarvel::number_rows
