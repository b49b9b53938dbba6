// The JSON string scanner's part after a string's first escape: the portable variant, the table of
// variants and the run-time choice among them.
#include "string_scan.hpp"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <iterator>

#include "block16.hpp"
#include "string_escapes.hpp"

namespace quarvel::string_scan_detail {

#if defined(__x86_64__)
// Defined in string_scan_avx512.cpp and string_scan_avx2.cpp, inside their target regions.
namespace avx512 {
bool scan_escaped(StringBuffers& buffers, std::uint32_t p, block16::PlainText head,
                  ScannedString& out, ParseError& error) noexcept;
}  // namespace avx512
namespace avx2 {
bool scan_escaped(StringBuffers& buffers, std::uint32_t p, block16::PlainText head,
                  ScannedString& out, ParseError& error) noexcept;
}  // namespace avx2
#endif

namespace {

// The string from its first escape on, an escape at a time, with the plain text between escapes
// copied a run of blocks at a time.
bool scan_escaped_portable(StringBuffers& buffers, std::uint32_t p, block16::PlainText head,
                           ScannedString& out, ParseError& error) noexcept {
  using block16::Native;
  const std::uint8_t* src = buffers.padded + p + 1;
  char* const destination = buffers.unescaped;
  // Text is copied a block or a run at a time and tested after it is stored: the bytes copied
  // past the text's end are overwritten by what follows it, or lie in the slack (see
  // UNESCAPED_SLACK).
  for (std::uint32_t i = 0; i < head.length; i += block16::SIZE) {
    Native::store(destination + i, Native::load(src + i));
  }
  src += head.length;
  char* write = destination + head.length;
  bool ascii = head.ascii;
  for (;;) {
    // At a backslash.
    const std::uint32_t read =
        string_escapes::decode_escape(src, buffers.padded, write, ascii, error);
    if (read == 0) return false;
    src += read;
    // The plain text up to the next quote or backslash, a run of blocks at a time: each run is
    // stored whole, then the stop is found in it. Escapes often come in runs (text written with
    // every non-ASCII character escaped): the next one is then at the run's first byte.
    std::uint64_t stops;
    for (;;) {
      block16::Run<> run;
      for (std::size_t k = 0; k < block16::RUN_BLOCKS; ++k) {
        run[k] = Native::load(src + k * block16::SIZE);
        Native::store(write + k * block16::SIZE, run[k]);
      }
      stops = block16::quote_or_backslash_bits(run);
      const std::uint64_t high = block16::non_ascii_bits(run);
      if (stops != 0) {
        const int length = std::countr_zero(stops);
        ascii &= (high & ((std::uint64_t{1} << length) - 1)) == 0;
        src += length;
        write += length;
        break;
      }
      ascii &= high == 0;
      src += block16::RUN_SIZE;
      write += block16::RUN_SIZE;
    }
    if (*src == '"') {
      out = {destination, static_cast<std::uint32_t>(write - destination), ascii};
      buffers.unescaped = write;
      return true;
    }
  }
}

bool always_supported() { return true; }

#if defined(__x86_64__)
// __builtin_cpu_supports also checks that the operating system saves the AVX-512 registers.
bool avx512_supported() {
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512vbmi2") &&
         __builtin_cpu_supports("bmi") && __builtin_cpu_supports("popcnt");
}

bool avx2_supported() {
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
         __builtin_cpu_supports("popcnt");
}

constexpr Variant VARIANTS[] = {
    {"avx512", avx512_supported, avx512::scan_escaped},
    {"avx2", avx2_supported, avx2::scan_escaped},
    {"portable", always_supported, scan_escaped_portable},
};
#else
constexpr Variant VARIANTS[] = {
    {"portable", always_supported, scan_escaped_portable},
};
#endif

ScanEscaped preferred() noexcept {
#if defined(__x86_64__)
  // This runs among the library's constructors, which may come before the one that reads the
  // processor's features.
  __builtin_cpu_init();
#endif
  for (const Variant& variant : VARIANTS) {
    if (variant.supported()) return variant.scan_escaped;
  }
  return scan_escaped_portable;
}

// Chosen when the library is loaded, so that a call reads it with no check.
const ScanEscaped PREFERRED = preferred();

}  // namespace

const Variant* variants(std::size_t& count) noexcept {
  count = std::size(VARIANTS);
  return VARIANTS;
}

bool scan_escaped_string(StringBuffers& buffers, std::uint32_t p, block16::PlainText head,
                         ScannedString& out, ParseError& error) noexcept {
  return PREFERRED(buffers, p, head, out, error);
}

}  // namespace quarvel::string_scan_detail
