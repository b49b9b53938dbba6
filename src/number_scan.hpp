// The JSON number scanner: exact syntax, classification and correctly rounded conversion.
#pragma once

#include <array>
#include <bit>
#include <cstdint>

#include "parse_error.hpp"
#include "swar.hpp"
#include "tape.hpp"

namespace quarvel {

// Bytes that may follow a number or a literal: JSON whitespace and the structural characters.
inline constexpr std::array<bool, 256> TERMINATOR = [] {
  std::array<bool, 256> table{};
  for (unsigned char c : {'\t', '\n', '\r', ' ', ',', ':', '[', ']', '{', '}'}) table[c] = true;
  return table;
}();

namespace number_scan_detail {

// The value of eight digit values (0 to 9, the first in the lowest byte) in one word. The first
// step leaves in every even lane the pair it starts, 10 * high + low (at most 99). The pairs of
// lanes 0 and 4 and of lanes 2 and 6 are then weighted by two products whose high halves add up
// to p0 * 10^6 + p1 * 10^4 + p2 * 10^2 + p3; the low halves stay below 2^32, so nothing carries.
inline std::uint64_t eight_digit_value(std::uint64_t digits) noexcept {
  constexpr std::uint64_t EVEN_PAIRS = 0x000000FF000000FFULL;
  constexpr std::uint64_t FIRST_AND_THIRD = 100 + (std::uint64_t{1000000} << 32);
  constexpr std::uint64_t SECOND_AND_FOURTH = 1 + (std::uint64_t{10000} << 32);
  digits = digits * 10 + (digits >> 8);
  return ((digits & EVEN_PAIRS) * FIRST_AND_THIRD +
          ((digits >> 16) & EVEN_PAIRS) * SECOND_AND_FOURTH) >>
         32;
}

// The digit values of the eight bytes at q, one a lane, and the number of digits before the first
// byte that is not one (8 when all are). A digit's lane holds 0 to 9 and stays below 0x80 when
// 0x76 is added; every other byte sets bit 7 of its lane in values or in values + 0x76. Borrows
// and carries between lanes start only at a lane that is no digit, so the lowest flagged lane is
// the first byte that is none; the lanes above it are not digit values.
struct DigitWord {
  std::uint64_t values;
  int count;
};
inline DigitWord digit_word(std::uint64_t word) noexcept {
  const std::uint64_t values = word - 0x3030303030303030ULL;
  const std::uint64_t flags = (values | (values + 0x7676767676767676ULL)) & swar::HIGH_BITS;
  return {values, std::countr_zero(flags) >> 3};
}

// The value of the first count (1 to 8) digit values of a word: they move to the top lanes, the
// lanes shifted in being leading zero digits and the lanes after the digits shifted out.
inline std::uint64_t leading_value(std::uint64_t values, int count) noexcept {
  return eight_digit_value(values << (64 - 8 * count));
}

// Writes the integer of the given magnitude (at most 2^63 when negative) as an Int64 node when
// negative, else a UInt64 node, with no branch on the sign: the signs of a document's numbers
// are often unpredictable, and a mispredicted branch costs more than these few instructions.
static_assert(static_cast<int>(NodeKind::Int64) + 1 == static_cast<int>(NodeKind::UInt64));
inline void set_integer(TapeNode& node, std::uint64_t magnitude, bool negative) noexcept {
  const std::uint64_t sign = 0 - static_cast<std::uint64_t>(negative);
  node.kind = static_cast<NodeKind>(static_cast<int>(NodeKind::UInt64) - negative);
  node.u64 = (magnitude ^ sign) - sign;
}

// magnitude (not negative, possibly zero) with the sign bit set when negative: -magnitude, with
// no branch on the sign.
inline double with_sign(double magnitude, bool negative) noexcept {
  return std::bit_cast<double>(std::bit_cast<std::uint64_t>(magnitude) |
                               (static_cast<std::uint64_t>(negative) << 63));
}

}  // namespace number_scan_detail

// Long decimals, as computed doubles print: plain ones of sixteen to nineteen significant digits
// with an integer part of one to eight digits ("-65.613616999999977", "0.8444218515250481"), ones
// as long with an exponent of one to three digits ("2.0945638249511787e-07"), and ones of up to
// nineteen digits with an integer part of nine to fifteen ("1723604808.9737434"). Read one by one,
// most of them take the 128-bit product, and the lengths and exponents of scientific data make the
// reader's branches unpredictable. The validation pass checks such a number's syntax and writes its
// node but for the value, and queues it, the first kind and the others apart; a converter then
// writes the values of SIZE queued numbers of a queue at once, with vector instructions. A queued
// number cannot fail: one of the first kind lies from 10^-19 to below 10^8, any other below 10^308.
struct DecimalQueue {
  static constexpr int SIZE = 8;
  // At most this many digits (integer and fraction) are queued: a leading "0." and nineteen
  // significant digits.
  static constexpr int MAX_DIGITS = 20;
  const std::uint8_t* integer[SIZE];  // the first digit
  TapeNode* node[SIZE];
  std::uint8_t integer_digits[SIZE];
  std::uint8_t fraction_digits[SIZE];
  std::uint8_t digit_count[SIZE];    // integer_digits + fraction_digits
  std::int16_t exponent[SIZE] = {};  // the written exponent, or 0
  std::uint8_t negative;             // bit k: number k is negative
  int count;

  // Fills the lanes from count up by repeating number 0, as a converter takes SIZE numbers.
  void fill() noexcept {
    for (int k = count; k < SIZE; ++k) {
      integer[k] = integer[0];
      node[k] = node[0];
      integer_digits[k] = integer_digits[0];
      fraction_digits[k] = fraction_digits[0];
      digit_count[k] = digit_count[0];
      exponent[k] = exponent[0];
    }
    negative = static_cast<std::uint8_t>(negative | ((negative & 1) != 0 ? 0xFF << count : 0));
  }
};

// Writes the value of each of a queue's SIZE numbers into its node; one for each queue.
struct DecimalBatchConverter {
  void (*plain)(const DecimalQueue& queue) noexcept;
  void (*scientific)(const DecimalQueue& queue) noexcept;
};

// The two queues of a validation pass.
struct DecimalBatch {
  DecimalQueue plain;
  DecimalQueue scientific;
  const DecimalBatchConverter* convert;

  // Converts the numbers queued so far, if any, with the converters.
  void flush() noexcept {
    if (plain.count != 0) flush(plain, convert->plain, 0);
    if (scientific.count != 0) flush(scientific, convert->scientific, 0);
  }
  // Converts the numbers queued at the end of a document. A converter's run costs about as much
  // for one number as for SIZE: a queue of at most FEW_ONE_BY_ONE numbers, as in a message that
  // holds only a few, is converted one by one.
  void finish() noexcept {
    if (plain.count != 0) flush(plain, convert->plain, FEW_ONE_BY_ONE);
    if (scientific.count != 0) flush(scientific, convert->scientific, FEW_ONE_BY_ONE);
  }

  static constexpr int FEW_ONE_BY_ONE = 2;

 private:
  // Converts a queue that holds numbers, one by one when there are at most one_by_one of them,
  // and empties it.
  static void flush(DecimalQueue& queue, void (*converter)(const DecimalQueue&) noexcept,
                    int one_by_one) noexcept;
};

// The converters of this processor, or null where numbers are converted as they are read.
const DecimalBatchConverter* decimal_batch_converter() noexcept;

// Writes the value of number k of a queue into its node as scan_number_from does: for the numbers
// a converter leaves to the exact path (a product too close to a halfway point, a subnormal
// result).
void convert_queued_one_by_one(const DecimalQueue& queue, int k) noexcept;

// scan_number_from for a number whose integer part, the digits of first (at least one), is
// followed by a point, except that a decimal of sixteen digits and more is queued in batch (and
// converted with the other numbers of its queue).
bool scan_number_queueing(const std::uint8_t* padded, std::uint32_t p, bool negative,
                          std::uint64_t first_values, int first_count, TapeNode& node,
                          ParseError& error, DecimalBatch& batch) noexcept;

// scan_number_from for a number whose first word holds eight digits (first_count), except that a
// decimal of up to nineteen digits with an integer part of nine to fifteen is queued in batch.
bool scan_long_number_queueing(const std::uint8_t* padded, std::uint32_t p, bool negative,
                               std::uint64_t first_values, int first_count, TapeNode& node,
                               ParseError& error, DecimalBatch& batch) noexcept;

// The number starting at padded[p] (a '-' when negative, else a digit), read on from the first
// word of its digits (first, the eight bytes after the '-' of a negative number). padded holds the
// input followed by at least 64 bytes of 0x20. On success writes an Int64, UInt64 or Float64 node
// into node and returns true; on failure writes a BadNumber error and returns false.
// first comes as its two fields, which a call passes in two registers.
bool scan_number_from(const std::uint8_t* padded, std::uint32_t p, bool negative,
                      std::uint64_t first_values, int first_count, TapeNode& node,
                      ParseError& error) noexcept;

// The commonest number, settled inline: an integer of one to seven digits ("0", "-7", "1234567")
// followed by a terminator, all in the first word of its digits. Writes its node and returns true;
// returns false, with nothing written, for every other text, which scan_number_from then reads
// (and rejects, where it is no number).
inline bool scan_short_integer(const std::uint8_t* digits, number_scan_detail::DigitWord first,
                               bool negative, TapeNode& node) noexcept {
  // No digit, eight of them (there may be more), a leading zero or no terminator after them.
  if (first.count == 0 || first.count == 8 || (digits[0] == '0' && first.count > 1) ||
      !TERMINATOR[digits[first.count]]) {
    return false;
  }
  number_scan_detail::set_integer(
      node, number_scan_detail::leading_value(first.values, first.count), negative);
  return true;
}

// Reads the number starting at padded[p], as scan_number_from does; with a batch, a long decimal is
// queued in it, as scan_number_queueing and scan_long_number_queueing do.
inline bool scan_number(const std::uint8_t* padded, std::uint32_t p, bool negative, TapeNode& node,
                        ParseError& error, DecimalBatch* batch = nullptr) noexcept {
  const std::uint8_t* const digits = padded + p + negative;
  const number_scan_detail::DigitWord first =
      number_scan_detail::digit_word(swar::load_le64(digits));
  if (scan_short_integer(digits, first, negative, node)) return true;
  // Only a number with a point after its first word's digits, or with more digits than one word,
  // can be queued. The two queueing readers share one call: with a call of its own for each, the
  // validation pass around this kept fewer of its values in registers, and documents of coordinates
  // read a fifth slower.
  if (batch != nullptr && (digits[first.count] == '.' || first.count == 8)) {
    const auto queueing =
        digits[first.count] == '.' ? &scan_number_queueing : &scan_long_number_queueing;
    return queueing(padded, p, negative, first.values, first.count, node, error, *batch);
  }
  return scan_number_from(padded, p, negative, first.values, first.count, node, error);
}

}  // namespace quarvel
