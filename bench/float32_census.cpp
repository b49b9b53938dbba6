// Writes every finite binary32 value and checks it: the shortest digits against the standard
// library's, the text read back bit for bit, and the longest text against MAX_FLOAT_TEXT.
// Prints the longest text found. A few minutes at -O2; run once after changing the writer.
#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>

#include "number_text.hpp"

namespace {

namespace nt = quarvel::number_text;

// The significant digits and the decimal exponent E of d1.d2...dn x 10^E of a number text, in
// either of the writer's layouts or the standard library's scientific one.
struct Decimal {
  std::string digits;
  int exponent = 0;
  bool operator==(const Decimal&) const = default;
};

Decimal decompose(std::string_view text) {
  if (!text.empty() && text[0] == '-') text.remove_prefix(1);
  Decimal d;
  int written = 0;
  if (const std::size_t e = text.find('e'); e != std::string_view::npos) {
    const std::size_t sign = text[e + 1] == '+' ? 1 : 0;
    std::from_chars(text.data() + e + 1 + sign, text.data() + text.size(), written);
    text = text.substr(0, e);
  }
  const std::size_t point = std::min(text.find('.'), text.size());
  std::string all;
  for (char c : text) {
    if (c != '.') all += c;
  }
  const std::size_t first = all.find_first_not_of('0');
  if (first == std::string::npos) return {"0", 0};
  d.digits = all.substr(first, all.find_last_not_of('0') - first + 1);
  d.exponent = written + static_cast<int>(point) - 1 - static_cast<int>(first);
  return d;
}

}  // namespace

int main() {
  std::size_t longest = 0;
  float longest_value = 0;
  std::uint64_t failures = 0;
  for (std::uint64_t bits = 0; bits <= 0xFFFF'FFFF; ++bits) {
    const auto value = std::bit_cast<float>(static_cast<std::uint32_t>(bits));
    if (!std::isfinite(value)) continue;
    char text[nt::FLOAT_WRITE_ROOM];
    const char* end = nt::write_float(text, value);
    const auto length = static_cast<std::size_t>(end - text);
    if (length > longest) {
      longest = length;
      longest_value = value;
    }
    float back = 0;
    const auto parsed = std::from_chars(text, end, back);
    bool ok =
        parsed.ec == std::errc{} && parsed.ptr == end && std::bit_cast<std::uint32_t>(back) == bits;
    char shortest[64];
    const char* shortest_end =
        std::to_chars(shortest, shortest + sizeof shortest, value, std::chars_format::scientific)
            .ptr;
    ok = ok && decompose({text, length}) == decompose({shortest, shortest_end});
    if (!ok && failures++ < 10) {
      std::printf("wrong: %a written as %.*s\n", static_cast<double>(value),
                  static_cast<int>(length), text);
    }
  }
  char text[nt::FLOAT_WRITE_ROOM];
  const char* end = nt::write_float(text, longest_value);
  std::printf("%llu failures; longest text %zu bytes: %.*s (MAX_FLOAT_TEXT %zu)\n",
              static_cast<unsigned long long>(failures), longest, static_cast<int>(end - text),
              text, nt::MAX_FLOAT_TEXT);
  return failures == 0 && longest == nt::MAX_FLOAT_TEXT ? 0 : 1;
}
