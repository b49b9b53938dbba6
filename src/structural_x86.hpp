// Primitives of the structural indexer shared by the x86-64 layers (SSE4.2, AVX2 and AVX-512), all
// of which have carry-less multiplication and POPCNT.
//
// Included like structural_generic.hpp: inside each file's unnamed namespace and target region,
// after <immintrin.h> and structural_generic.hpp. It opens no namespace and includes nothing, so
// that its functions take the target options of the file that includes them.
#pragma once

// Carry-less multiplication by all ones: bit i of the product is the XOR of bits 0 to i.
std::uint64_t prefix_xor(std::uint64_t bits) {
  const __m128i product =
      _mm_clmulepi64_si128(_mm_cvtsi64_si128(static_cast<long long>(bits)), _mm_set1_epi8(-1), 0);
  return static_cast<std::uint64_t>(_mm_cvtsi128_si64(product));
}

std::uint32_t count_bits(std::uint64_t bits) {
  return static_cast<std::uint32_t>(_mm_popcnt_u64(bits));
}
