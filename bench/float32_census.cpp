// Writes every finite binary32 value and checks it: the shortest digits against the standard
// library's, the text read back bit for bit, and the longest text against MAX_FLOAT_TEXT.
// Prints the longest text found. A few minutes at -O2; run once after changing the writer.
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <system_error>

#include "number_text.hpp"
#include "shortest_digits.hpp"

namespace {

namespace nt = quarvel::number_text;

// The decimal digits of a significand, most significant first.
std::string_view digits_of(std::uint64_t n, char (&buffer)[24]) {
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, n).ptr;
  return {buffer, static_cast<std::size_t>(end - buffer)};
}

// The standard library's shortest scientific text "d.ddde[+-]XX" taken apart.
bool same_as_standard(float value, const nt::detail::ShortestDecimal& ours) {
  char text[64];
  const auto end = std::to_chars(text, text + sizeof text, value, std::chars_format::scientific).ptr;
  const std::string_view scientific(text, static_cast<std::size_t>(end - text));
  const std::size_t e = scientific.find('e');
  char digits[24];
  std::size_t count = 0;
  for (char c : scientific.substr(0, e)) {
    if (c >= '0' && c <= '9') digits[count++] = c;
  }
  while (count > 1 && digits[count - 1] == '0') --count;
  int exponent = 0;
  const char* start = scientific.data() + e + 1 + (scientific[e + 1] == '+');
  std::from_chars(start, scientific.data() + scientific.size(), exponent);
  char buffer[24];
  const std::string_view ours_digits = digits_of(ours.significand, buffer);
  return ours_digits == std::string_view(digits, count) &&
         ours.exponent + static_cast<int>(ours_digits.size()) - 1 == exponent;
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
    bool ok = parsed.ec == std::errc{} && parsed.ptr == end &&
              std::bit_cast<std::uint32_t>(back) == bits;
    if (value != 0) ok = ok && same_as_standard(value, nt::detail::shortest_decimal(value));
    if (!ok && failures++ < 10) {
      std::printf("wrong: %a written as %.*s\n", static_cast<double>(value), static_cast<int>(length),
                  text);
    }
  }
  char text[nt::FLOAT_WRITE_ROOM];
  const char* end = nt::write_float(text, longest_value);
  std::printf("%llu failures; longest text %zu bytes: %.*s (MAX_FLOAT_TEXT %zu)\n",
              static_cast<unsigned long long>(failures), longest,
              static_cast<int>(end - text), text, nt::MAX_FLOAT_TEXT);
  return failures == 0 && longest == nt::MAX_FLOAT_TEXT ? 0 : 1;
}
