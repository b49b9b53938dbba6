// The table of structural indexer variants and the run-time choice among them.
#include "structural.hpp"

#include <simdutf.h>

#include <iterator>

#include "swar.hpp"

namespace quarvel::structural {

// Defined in structural_<name>.cpp, each inside its own target region where it needs one; the
// build compiles the files of its own architecture only.
#if defined(__x86_64__)
namespace avx512 {
std::optional<ParseErrorKind> index_positions(const std::uint8_t* source, std::size_t length,
                                              std::uint8_t* data, Positions& positions);
}
namespace avx2 {
std::optional<ParseErrorKind> index_positions(const std::uint8_t* source, std::size_t length,
                                              std::uint8_t* data, Positions& positions);
}
namespace sse42 {
std::optional<ParseErrorKind> index_positions(const std::uint8_t* source, std::size_t length,
                                              std::uint8_t* data, Positions& positions);
}
#elif defined(__aarch64__)
namespace neon {
std::optional<ParseErrorKind> index_positions(const std::uint8_t* source, std::size_t length,
                                              std::uint8_t* data, Positions& positions);
}
#endif
namespace portable {
std::optional<ParseErrorKind> index_positions(const std::uint8_t* source, std::size_t length,
                                              std::uint8_t* data, Positions& positions);
}

namespace {

bool always_supported() { return true; }

#if defined(__x86_64__)
// __builtin_cpu_supports also checks that the operating system saves the AVX registers.
bool avx512_supported() {
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("avx512vbmi2") && __builtin_cpu_supports("bmi") &&
         __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("pclmul") &&
         __builtin_cpu_supports("popcnt");
}

bool avx2_supported() {
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
         __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("pclmul") &&
         __builtin_cpu_supports("popcnt");
}

bool sse42_supported() {
  return __builtin_cpu_supports("sse4.2") && __builtin_cpu_supports("pclmul") &&
         __builtin_cpu_supports("popcnt");
}

constexpr Variant VARIANTS[] = {
    {"avx512", avx512_supported, avx512::index_positions},
    {"avx2", avx2_supported, avx2::index_positions},
    {"sse42", sse42_supported, sse42::index_positions},
    {"portable", always_supported, portable::index_positions},
};
#elif defined(__aarch64__)
// NEON is part of the aarch64 baseline.
constexpr Variant VARIANTS[] = {
    {"neon", always_supported, neon::index_positions},
    {"portable", always_supported, portable::index_positions},
};
#else
constexpr Variant VARIANTS[] = {
    {"portable", always_supported, portable::index_positions},
};
#endif

}  // namespace

const Variant* variants(std::size_t& count) noexcept {
  count = std::size(VARIANTS);
  return VARIANTS;
}

IndexFn best() noexcept {
  static const IndexFn BEST = []() -> IndexFn {
    for (const Variant& variant : VARIANTS) {
      if (variant.supported()) return variant.index;
    }
    return portable::index_positions;
  }();
  return BEST;
}

bool valid_utf8(const std::uint8_t* data, std::size_t length) noexcept {
  // A short text of ASCII, the common small document, is settled a word at a time, for less
  // than the library's call costs; the words past its end read the padding.
  constexpr std::size_t SHORT_TEXT = 256;
  if (length <= SHORT_TEXT) {
    std::uint64_t any = 0;
    for (std::size_t i = 0; i < length; i += 8) any |= swar::load_le64(data + i);
    if ((any & swar::HIGH_BITS) == 0) return true;
  }
  return simdutf::validate_utf8(reinterpret_cast<const char*>(data), length);
}

}  // namespace quarvel::structural
