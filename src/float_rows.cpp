// The portable row writers, the table of variants and the run-time choice among them.
#include "float_rows.hpp"

#include <cmath>
#include <cstring>
#include <iterator>

namespace quarvel::float_rows {

#if defined(__x86_64__)
// Defined in float_rows_avx512.cpp, inside its target region.
namespace avx512 {
char* write_doubles(char* dst, const double* values, std::size_t count) noexcept;
char* write_floats(char* dst, const float* values, std::size_t count) noexcept;
}  // namespace avx512
#endif

namespace {

// One value after another with the per-value writers.
template <class Float>
char* write_row(char* dst, const Float* values, std::size_t count) noexcept {
  for (std::size_t i = 0; i < count; ++i) {
    *dst = ',';
    dst += i > 0;
    const Float value = values[i];
    if (!std::isfinite(value)) {
      std::memcpy(dst, "null", 4);
      dst += 4;
    } else if constexpr (sizeof(Float) == sizeof(double)) {
      dst = number_text::write_double(dst, value);
    } else {
      dst = number_text::write_float(dst, value);
    }
  }
  return dst;
}

char* portable_doubles(char* dst, const double* values, std::size_t count) noexcept {
  return write_row(dst, values, count);
}

char* portable_floats(char* dst, const float* values, std::size_t count) noexcept {
  return write_row(dst, values, count);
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

constexpr Variant VARIANTS[] = {
    {"avx512", avx512_supported, avx512::write_doubles, avx512::write_floats},
    {"portable", always_supported, portable_doubles, portable_floats},
};
#else
constexpr Variant VARIANTS[] = {
    {"portable", always_supported, portable_doubles, portable_floats},
};
#endif

}  // namespace

const Variant* variants(std::size_t& count) noexcept {
  count = std::size(VARIANTS);
  return VARIANTS;
}

const Variant& best() noexcept {
  static const Variant& BEST = []() -> const Variant& {
    for (const Variant& variant : VARIANTS) {
      if (variant.supported()) return variant;
    }
    return VARIANTS[std::size(VARIANTS) - 1];
  }();
  return BEST;
}

}  // namespace quarvel::float_rows
