// Decimal text of integers and of 64- and 32-bit floats, in the serializer's exact layout.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quarvel::number_text {

// Writes the decimal digits of value right-aligned into digits[0, 20) and returns the index of
// the first digit; the text is digits[start, 20). Bytes before start are left unspecified.
std::size_t format_u64(std::uint64_t value, char (&digits)[20]) noexcept;

// Writes the shortest round-trip text of a finite double at dst and returns its end: an
// optional '-', then fixed-point for decimal exponents -5..15 ("0.00001", "1234.5", "100.0")
// and exponent form otherwise ("1e+16", "2.5e-7"). Always holds a '.' or an 'e'; at most 24
// bytes. Needs 24 writable bytes at dst, and may overwrite those past the returned end.
char* write_double(char* dst, double value) noexcept;

// The same for a finite 32-bit float, with fixed-point for decimal exponents -6..12; at most 17
// bytes ("-0.0000012345679" takes 16). Needs 24 writable bytes at dst, like write_double.
char* write_float(char* dst, float value) noexcept;

}  // namespace quarvel::number_text
