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
bool scan_escaped(std::uint8_t* padded, std::uint32_t p, block16::PlainText head,
                  ScannedString& out, ParseError& error) noexcept;
}  // namespace avx512
namespace avx2 {
bool scan_escaped(std::uint8_t* padded, std::uint32_t p, block16::PlainText head,
                  ScannedString& out, ParseError& error) noexcept;
}  // namespace avx2
#endif

namespace {

// The string from its first escape on, an escape at a time, with the plain text between escapes
// moved a run of blocks at a time.
bool scan_escaped_portable(std::uint8_t* padded, std::uint32_t p, block16::PlainText head,
                           ScannedString& out, ParseError& error) noexcept {
  using block16::Native;
  // The plain text before the first escape stays where it is.
  char* const text = reinterpret_cast<char*>(padded + p + 1);
  std::uint8_t* src = padded + p + 1 + head.length;
  char* write = text + head.length;
  bool ascii = head.ascii;
  for (;;) {
    // At a backslash. An escape writes fewer bytes than it reads, and reads them all first.
    const std::uint32_t read = string_escapes::decode_escape(src, padded, write, ascii, error);
    if (read == 0) return false;
    src += read;
    // The plain text up to the next quote or backslash, a run of blocks at a time. Escapes often
    // come in runs (text written with every non-ASCII character escaped): the next one is then at
    // the run's first byte.
    for (;;) {
      block16::Run<> run;
      for (std::size_t k = 0; k < block16::RUN_BLOCKS; ++k) {
        run[k] = Native::load(src + k * block16::SIZE);
      }
      const std::uint64_t stops = block16::quote_or_backslash_bits(run);
      const std::uint64_t high = block16::non_ascii_bits(run);
      if (stops == 0) {
        // The run's store covers at most the bytes of the run, which write never passes.
        for (std::size_t k = 0; k < block16::RUN_BLOCKS; ++k) {
          Native::store(write + k * block16::SIZE, run[k]);
        }
        ascii &= high == 0;
        src += block16::RUN_SIZE;
        write += block16::RUN_SIZE;
        continue;
      }
      // Only the blocks that hold text before the stop are stored. While the unescaped text is
      // less than a block behind, the last of them may reach past the stop, over bytes still to
      // be read: the block there is held in a register across the stores and put back.
      const auto length = static_cast<std::uint32_t>(std::countr_zero(stops));
      auto store_text = [&] {
        for (std::uint32_t k = 0; k * block16::SIZE < length; ++k) {
          Native::store(write + k * block16::SIZE, run[k]);
        }
      };
      if (reinterpret_cast<char*>(src) - write < static_cast<std::ptrdiff_t>(block16::SIZE)) {
        const Native::Block rest = Native::load(src + length);
        store_text();
        Native::store(src + length, rest);
      } else {
        store_text();
      }
      ascii &= (high & ((std::uint64_t{1} << length) - 1)) == 0;
      src += length;
      write += length;
      break;
    }
    if (*src == '"') {
      out = {text, static_cast<std::uint32_t>(write - text), ascii};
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

bool scan_escaped_string(std::uint8_t* padded, std::uint32_t p, block16::PlainText head,
                         ScannedString& out, ParseError& error) noexcept {
  return PREFERRED(padded, p, head, out, error);
}

}  // namespace quarvel::string_scan_detail
