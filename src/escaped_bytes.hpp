// The bytes of a 64-byte block that backslashes escape, found by carry propagation over the runs
// of backslashes (Langdale and Lemire, "Parsing Gigabytes of JSON per Second", 2019): for the
// structural indexer and the string scanner.
//
// Like structural_generic.hpp, which includes it, this header opens no namespace and includes
// nothing: a file includes it inside its own unnamed namespace and target region, after the
// standard headers, so that its functions take that file's target options.
#pragma once

// Bytes at even and odd offsets of a block.
inline constexpr std::uint64_t EVEN_BITS = 0x5555555555555555ULL;
inline constexpr std::uint64_t ODD_BITS = ~EVEN_BITS;

// The bytes of a block escaped by its runs of backslashes, when no backslash of the previous block
// escapes its first byte. Sets carry to 1 when its last run escapes the next block's first byte.
//
// Every run in escapers then starts with an escaping backslash, and the escaped bytes are those
// after a backslash (follows) whose offset has the other parity than their run's start. Adding the
// starts at odd offsets to the runs clears those runs and leaves the runs that start at even
// offsets; shifted by one, the sum covers the bytes after each even-start run, where the escaped
// bytes are the odd ones, and nothing of the odd-start runs, where they are the even ones. A run
// from an odd offset that reaches bit 63 has odd length and carries out of the sum, which is the
// carry into the next block.
inline std::uint64_t escaped_by_runs(std::uint64_t escapers, std::uint64_t& carry) {
  const std::uint64_t follows = escapers << 1;
  const std::uint64_t odd_starts = escapers & ~follows & ODD_BITS;
  std::uint64_t runs_from_even_starts;
  carry = __builtin_add_overflow(odd_starts, escapers, &runs_from_even_starts);
  return (EVEN_BITS ^ (runs_from_even_starts << 1)) & follows;
}

// The bytes of a block that follow an odd run of backslashes. carry is 1 when byte 0 is escaped
// by a run that ended the previous block (byte 0 then escapes nothing itself), and is set likewise
// for the next block.
//
// Both outcomes are computed apart from the carry and one is chosen by it, so that the chain from
// one block's carry to the next is a selection long: blocks are scanned one after another, and a
// chain through the whole computation would bound the rate at which they go.
inline std::uint64_t escaped_bytes(std::uint64_t backslash, std::uint64_t& carry) {
  std::uint64_t carry_if_clear;
  std::uint64_t carry_if_set;
  const std::uint64_t if_clear = escaped_by_runs(backslash, carry_if_clear);
  const std::uint64_t if_set = escaped_by_runs(backslash & ~std::uint64_t{1}, carry_if_set) | 1;
  const bool carried = carry != 0;
  carry = carried ? carry_if_set : carry_if_clear;
  return carried ? if_set : if_clear;
}
