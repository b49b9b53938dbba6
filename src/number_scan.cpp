// The JSON number scanner: syntax checks, integer classification and float conversion.
#include "number_scan.hpp"

#include <array>
#include <bit>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <system_error>

#include "digits.hpp"
#include "powers_of_five.hpp"
#include "swar.hpp"

namespace quarvel {
namespace {

using digits::POWERS_OF_TEN_U64;
using number_scan_detail::digit_word;
using number_scan_detail::DigitWord;
using number_scan_detail::eight_digit_value;
using number_scan_detail::leading_value;
using number_scan_detail::with_sign;

// Every power of ten that a double holds exactly (5^22 < 2^53 is the largest power of five that
// fits the 53-bit significand).
constexpr double EXACT_POWERS_OF_TEN[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                          1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                          1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Once the written exponent passes this value, the next exponent digit is rejected. The check
// keeps the accumulated exponent far below the range of 64-bit integers.
constexpr std::uint64_t EXPONENT_LIMIT = std::uint64_t{1} << 32;

// Written exponents up to this magnitude are handed to std::from_chars with the text as it is;
// larger ones (which can still denote ordinary values when many digits compensate) are first
// rewritten into a short normalised text, so that no exponent arithmetic of the library can wrap.
constexpr std::uint64_t DIRECT_EXPONENT_LIMIT = 100000;

// Significant digits kept when rewriting. A value exactly halfway between two doubles has at
// most 767 significant digits, so 800 digits plus a sticky nonzero digit round like the full text.
constexpr std::size_t KEPT_DIGITS = 800;

inline bool is_digit(std::uint8_t c) noexcept { return static_cast<unsigned>(c - '0') < 10; }

// Reads the digits from q onward into significand (modulo 2^64), eight bytes at a time, and
// returns the first byte that is not a digit. padded keeps eight-byte reads inside the buffer.
inline const std::uint8_t* read_digits(const std::uint8_t* q, std::uint64_t& significand) noexcept {
  for (;;) {
    const DigitWord digits = digit_word(swar::load_le64(q));
    if (digits.count == 0) return q;
    significand =
        significand * POWERS_OF_TEN_U64[digits.count] + leading_value(digits.values, digits.count);
    q += digits.count;
    if (digits.count < 8) return q;
  }
}

__extension__ using U128 = unsigned __int128;

// The correctly rounded double of significand * 10^exponent10 for an exact nonzero significand,
// by the method of Eisel and Lemire (Lemire, "Number Parsing at a Gigabyte per Second", 2021):
// one 64 x 128-bit product with a table approximation of the power of five. Returns false when
// the product lies too close to a halfway point to decide from it, or when the result would be
// subnormal or infinite; the caller then converts exactly.
[[gnu::always_inline]] inline bool multiply_by_power_of_ten(std::uint64_t significand,
                                                            std::int64_t exponent10, bool negative,
                                                            double& value) noexcept {
  if (significand == 0 || exponent10 < POWERS_OF_FIVE_FIRST || exponent10 > POWERS_OF_FIVE_LAST) {
    return false;
  }
  const int q = static_cast<int>(exponent10);
  const int leading_zeros = std::countl_zero(significand);
  const std::uint64_t w = significand << leading_zeros;
  const std::uint64_t* power = POWERS_OF_FIVE[q - POWERS_OF_FIVE_FIRST];
  // The top 128 bits of the 192-bit product; high cannot overflow from the added carry.
  const U128 top = U128{w} * power[0] + ((U128{w} * power[1]) >> 64);
  const std::uint64_t p2 = static_cast<std::uint64_t>(top >> 64);
  const std::uint64_t p1 = static_cast<std::uint64_t>(top);
  const int upper = static_cast<int>(p2 >> 63);
  const int shift = upper + 9;  // leaves 54 bits: the 53 of the double and a rounding bit
  // The table entry is within 1 of the exact scaled power, so the exact product lies within a
  // couple of units of p1 of the computed one: near a halfway point it could round either way.
  // Those are the products from half - 3 to half + 2 units of p1: the ones that, with 3 added,
  // have the high word of the halfway point (its rounding bit alone) and a low word of at most 5.
  const std::uint64_t below = p2 & ((std::uint64_t{1} << (shift + 1)) - 1);
  const std::uint64_t low_plus_3 = p1 + 3;
  const std::uint64_t high_plus_carry = below + (low_plus_3 < 3);
  if (high_plus_carry == (std::uint64_t{1} << shift) && low_plus_3 <= 5) return false;
  // floor(q * log2(10)) + 63 locates the product's top bit; the table generator checks the formula.
  int biased = ((q * (152170 + 65536)) >> 16) + 63 + upper - leading_zeros + 1023;
  std::uint64_t mantissa = ((p2 >> shift) + 1) >> 1;
  if ((mantissa >> 53) != 0) {
    mantissa >>= 1;
    ++biased;
  }
  if (biased <= 0 || biased >= 2047) return false;
  const std::uint64_t bits = (std::uint64_t{negative} << 63) |
                             (static_cast<std::uint64_t>(biased) << 52) |
                             (mantissa & ((std::uint64_t{1} << 52) - 1));
  value = std::bit_cast<double>(bits);
  return true;
}

// The parts of a syntactically valid number, as offsets into its text.
struct NumberParts {
  const std::uint8_t* text;  // the first byte, '-' for a negative number
  const std::uint8_t* end;   // one past the last byte
  const std::uint8_t* integer;
  std::size_t integer_digits;
  const std::uint8_t* fraction;  // first fraction digit, or null
  std::size_t fraction_digits;
  std::int64_t exponent;  // written exponent with its sign
  bool negative;
};

// Rounds the text correctly (ties to even) into value. Returns false when it rounds to infinity.
bool convert_slow(const NumberParts& parts, double& value) noexcept {
  // Locate the first significant digit and write the value as 0.d1d2d3... x 10^scientific.
  std::int64_t scientific = 0;
  const std::uint8_t* first = nullptr;
  for (std::size_t i = 0; i < parts.integer_digits; ++i) {
    if (parts.integer[i] != '0') {
      first = parts.integer + i;
      scientific = static_cast<std::int64_t>(parts.integer_digits - i);
      break;
    }
  }
  if (first == nullptr) {
    for (std::size_t i = 0; i < parts.fraction_digits; ++i) {
      if (parts.fraction[i] != '0') {
        first = parts.fraction + i;
        scientific = -static_cast<std::int64_t>(i);
        break;
      }
    }
  }
  const double zero = parts.negative ? -0.0 : 0.0;
  if (first == nullptr) {
    value = zero;
    return true;
  }
  scientific += parts.exponent;
  // 0.1 x 10^310 exceeds the largest double (about 1.8 x 10^308); 10^-330 lies below half the
  // smallest subnormal (about 2.5 x 10^-324), so it rounds to zero.
  if (scientific > 310) return false;
  if (scientific < -330) {
    value = zero;
    return true;
  }

  const char* begin = reinterpret_cast<const char*>(parts.text);
  const char* end = reinterpret_cast<const char*>(parts.end);
  char normalised[KEPT_DIGITS + 32];
  const std::uint64_t written_exponent = parts.exponent < 0
                                             ? -static_cast<std::uint64_t>(parts.exponent)
                                             : static_cast<std::uint64_t>(parts.exponent);
  if (written_exponent > DIRECT_EXPONENT_LIMIT) {
    // The text has a huge exponent and a huge number of digits that compensate it. Keep the
    // leading significant digits, a sticky 1 when any dropped digit is nonzero, and an exponent
    // in the ordinary range.
    char* out = normalised;
    if (parts.negative) *out++ = '-';
    std::size_t kept = 0;
    bool dropped_nonzero = false;
    auto take = [&](const std::uint8_t* digits, std::size_t count) {
      for (std::size_t i = 0; i < count && !dropped_nonzero; ++i) {
        if (kept < KEPT_DIGITS) {
          *out++ = static_cast<char>(digits[i]);
          ++kept;
        } else if (digits[i] != '0') {
          dropped_nonzero = true;
        }
      }
    };
    const std::uint8_t* integer_end = parts.integer + parts.integer_digits;
    if (first < integer_end) {
      take(first, static_cast<std::size_t>(integer_end - first));
      take(parts.fraction, parts.fraction_digits);
    } else {
      take(first, static_cast<std::size_t>(parts.fraction + parts.fraction_digits - first));
    }
    if (dropped_nonzero) {
      *out++ = '1';
      ++kept;
    }
    *out++ = 'e';
    const std::int64_t exponent = scientific - static_cast<std::int64_t>(kept);
    out = std::to_chars(out, normalised + sizeof normalised, exponent).ptr;
    begin = normalised;
    end = out;
  }

  double result = 0.0;
  const std::from_chars_result r = std::from_chars(begin, end, result);
  if (r.ec == std::errc::result_out_of_range) {
    // Only values beyond the double range on either side get here; which side is told by the
    // decimal exponent.
    if (scientific > 0) return false;
    value = zero;
    return true;
  }
  value = result;
  return true;
}

// The rest of a number after its integer part [integer, q), whose digits are in significand
// (modulo 2^64): a fraction, an exponent, a long or large integer, and every error after the
// integer part. Kept out of line, so that the common integer keeps a short path.
[[gnu::noinline]] bool scan_number_rest(const std::uint8_t* padded, const std::uint8_t* text,
                                        const std::uint8_t* integer, const std::uint8_t* q,
                                        std::uint64_t significand, bool negative, TapeNode& node,
                                        ParseError& error) noexcept {
  auto fail = [&](const std::uint8_t* at) {
    error = {ParseErrorKind::BadNumber, static_cast<std::uint32_t>(at - padded)};
    return false;
  };
  const std::size_t integer_digits = static_cast<std::size_t>(q - integer);

  const std::uint8_t* fraction = nullptr;
  std::size_t fraction_digits = 0;
  if (*q == '.') {
    ++q;
    if (!is_digit(*q)) return fail(q);
    fraction = q;
    q = read_digits(q, significand);
    fraction_digits = static_cast<std::size_t>(q - fraction);
  }

  bool has_exponent = false;
  std::int64_t exponent = 0;
  if ((*q | 0x20) == 'e') {
    has_exponent = true;
    ++q;
    bool exponent_negative = false;
    if (*q == '+' || *q == '-') {
      exponent_negative = *q == '-';
      ++q;
    }
    if (!is_digit(*q)) return fail(q);
    std::uint64_t magnitude = 0;
    do {
      if (magnitude > EXPONENT_LIMIT) return fail(q);
      magnitude = magnitude * 10 + (*q - '0');
      ++q;
    } while (is_digit(*q));
    exponent = exponent_negative ? -static_cast<std::int64_t>(magnitude)
                                 : static_cast<std::int64_t>(magnitude);
  }

  if (!TERMINATOR[*q]) return fail(q);

  if (fraction == nullptr && !has_exponent) {
    // Up to 19 digits always fit. A 20-digit integer below 2^64 (about 1.8 x 10^19) starts with
    // a 1, and its significand, accumulated modulo 2^64, is then the value itself, at least 10^19;
    // one from 2^64 to 2 x 10^19 wraps once, to less than 2 x 10^19 - 2^64 < 10^19.
    constexpr std::uint64_t TEN_19 = POWERS_OF_TEN_U64[19];
    const bool fits =
        integer_digits <= 19 || (integer_digits == 20 && *integer == '1' && significand >= TEN_19);
    if (fits) {
      if (!negative) {
        node.kind = NodeKind::UInt64;
        node.u64 = significand;
        return true;
      }
      if (significand <= (std::uint64_t{1} << 63)) {
        node.kind = NodeKind::Int64;
        node.i64 = static_cast<std::int64_t>(0 - significand);
        return true;
      }
    }
  }

  // Exact fast path (Clinger, 1990): when the significand and 10^|e| are both exact doubles, one
  // correctly rounded multiplication or division gives the correctly rounded result. Otherwise a
  // significand of at most 19 digits goes through the 128-bit product, and the rest through the
  // exact conversion. Leading zeros do not count towards the 19 digits of a wrap-free significand.
  std::size_t digits = integer_digits + fraction_digits;
  if (digits > 19 && integer_digits == 1 && *integer == '0') {
    std::size_t zeros = 0;
    while (zeros < fraction_digits && fraction[zeros] == '0') ++zeros;
    digits -= zeros + 1;
  }
  const std::int64_t exponent10 = exponent - static_cast<std::int64_t>(fraction_digits);
  double value;
  if (digits <= 19 && significand <= (std::uint64_t{1} << 53) && exponent10 >= -22 &&
      exponent10 <= 22) {
    value = static_cast<double>(significand);
    value = with_sign(exponent10 < 0 ? value / EXACT_POWERS_OF_TEN[-exponent10]
                                     : value * EXACT_POWERS_OF_TEN[exponent10],
                      negative);
  } else if (digits > 19 || !multiply_by_power_of_ten(significand, exponent10, negative, value)) {
    const NumberParts parts{text,     q,       integer, integer_digits, fraction, fraction_digits,
                            exponent, negative};
    if (!convert_slow(parts, value)) return fail(text);
  }
  node.kind = NodeKind::Float64;
  node.f64 = value;
  return true;
}

// The value of significand * 10^exponent10 times the exponent that follows at end, when it has
// one to three digits, as the shortest texts of doubles have ("6.02e+23", "1.5e-08"), and is
// followed by a terminator. Returns false for anything else, a longer exponent or an error, which
// the general path reads, and where multiply_by_power_of_ten does. Out of line: inlined, it
// lengthened the plain decimal's path and cost 17-digit decimals without an exponent 1-2 %.
[[gnu::noinline]] bool with_short_exponent(const std::uint8_t* end, std::uint64_t significand,
                                           int exponent10, bool negative, double& value) noexcept {
  if ((*end | 0x20) != 'e') return false;
  const bool exponent_negative = end[1] == '-';
  const std::uint8_t* const digits = end + 1 + (end[1] == '-' || end[1] == '+');
  const DigitWord exponent = digit_word(swar::load_le64(digits));
  if (exponent.count == 0 || exponent.count > 3 || !TERMINATOR[digits[exponent.count]]) {
    return false;
  }
  const auto magnitude = static_cast<int>(leading_value(exponent.values, exponent.count));
  exponent10 += exponent_negative ? -magnitude : magnitude;
  if (significand <= (std::uint64_t{1} << 53) && exponent10 >= -22 && exponent10 <= 22) {
    // Exact significand and exact power of ten (Clinger): one correctly rounded operation.
    value = static_cast<double>(significand);
    value = with_sign(exponent10 < 0 ? value / EXACT_POWERS_OF_TEN[-exponent10]
                                     : value * EXACT_POWERS_OF_TEN[exponent10],
                      negative);
    return true;
  }
  return multiply_by_power_of_ten(significand, exponent10, negative, value);
}

// The most common number with a fraction: an integer part of up to eight digits (read already
// from the first word), a point, up to 19 fraction digits and an optional exponent of up to three
// digits ("12.5", "-65.613616999999977", "0.8444218515250481", "6.02214076e+23"). The digits are
// read from at most four words with no loop, and a significand of up to 19 digits is converted by
// the exact multiplication or division or the 128-bit product. Returns false, with nothing
// written, for anything else (a longer exponent, more digits, a leading zero, a syntax error, a
// product too close to a halfway point, a subnormal or infinite result), which the general path
// reads.
[[gnu::always_inline]] inline bool scan_plain_decimal(const std::uint8_t* integer,
                                                      std::uint64_t integer_values,
                                                      int integer_digits, bool negative,
                                                      TapeNode& node) noexcept {
  if (*integer == '0' && integer_digits > 1) return false;
  const std::uint8_t* const fraction = integer + integer_digits + 1;
  const DigitWord first = digit_word(swar::load_le64(fraction));
  if (first.count == 0) return false;
  std::uint64_t significand;
  int fraction_digits = first.count;
  if (integer_digits + first.count < 8) {
    // The integer and fraction digits fit one word together: one conversion reads both.
    const std::uint64_t integer_mask = (std::uint64_t{1} << (8 * integer_digits)) - 1;
    significand =
        leading_value((integer_values & integer_mask) | (first.values << (8 * integer_digits)),
                      integer_digits + first.count);
  } else {
    std::uint64_t fraction_value;
    if (first.count < 8) {
      fraction_value = leading_value(first.values, first.count);
    } else {
      fraction_value = eight_digit_value(first.values);
      const DigitWord second = digit_word(swar::load_le64(fraction + 8));
      if (second.count != 0) {
        fraction_value = fraction_value * POWERS_OF_TEN_U64[second.count] +
                         leading_value(second.values, second.count);
        fraction_digits += second.count;
      }
      if (second.count == 8) {
        // At most three more: 19 fraction digits stay below 2^64.
        const DigitWord third = digit_word(swar::load_le64(fraction + 16));
        if (third.count > 3) return false;
        if (third.count != 0) {
          fraction_value = fraction_value * POWERS_OF_TEN_U64[third.count] +
                           leading_value(third.values, third.count);
          fraction_digits += third.count;
        }
      }
    }
    const std::uint64_t integer_value = leading_value(integer_values, integer_digits);
    // Up to 19 significant digits cannot wrap; a zero integer part adds none.
    if (integer_value != 0 && integer_digits + fraction_digits > 19) return false;
    significand = integer_value * POWERS_OF_TEN_U64[fraction_digits] + fraction_value;
  }
  const std::uint8_t* const end = fraction + fraction_digits;
  double value;
  if (TERMINATOR[*end]) {
    if (significand <= (std::uint64_t{1} << 53)) {
      // Exact significand and exact power of ten (Clinger): one correctly rounded division.
      value = with_sign(static_cast<double>(significand) / EXACT_POWERS_OF_TEN[fraction_digits],
                        negative);
    } else if (!multiply_by_power_of_ten(significand, -fraction_digits, negative, value)) {
      return false;
    }
  } else if (!with_short_exponent(end, significand, -fraction_digits, negative, value)) {
    return false;
  }
  node.kind = NodeKind::Float64;
  node.f64 = value;
  return true;
}

}  // namespace

#if defined(__x86_64__)
// Defined in number_scan_avx512.cpp, inside its target region.
namespace number_scan_avx512 {
bool supported() noexcept;
void convert_plain_decimals(const DecimalQueue& queue) noexcept;
void convert_scientific_decimals(const DecimalQueue& queue) noexcept;
}  // namespace number_scan_avx512
#endif

const DecimalBatchConverter* decimal_batch_converter() noexcept {
#if defined(__x86_64__)
  static constexpr DecimalBatchConverter AVX512{&number_scan_avx512::convert_plain_decimals,
                                                &number_scan_avx512::convert_scientific_decimals};
  static const DecimalBatchConverter* const chosen =
      number_scan_avx512::supported() ? &AVX512 : nullptr;
  return chosen;
#else
  return nullptr;
#endif
}

void convert_queued_one_by_one(const DecimalQueue& queue, int k) noexcept {
  const std::uint8_t* const integer = queue.integer[k];
  const bool negative = ((queue.negative >> k) & 1) != 0;
  const DigitWord first = digit_word(swar::load_le64(integer));
  // The text starts at its sign; a queued number has been checked, so no error is written.
  ParseError unused;
  scan_number_from(integer - negative, 0, negative, first.values, first.count, *queue.node[k],
                   unused);
}

void DecimalBatch::flush(DecimalQueue& queue, void (*converter)(const DecimalQueue&) noexcept,
                         int one_by_one) noexcept {
  if (queue.count <= one_by_one) {
    for (int k = 0; k < queue.count; ++k) convert_queued_one_by_one(queue, k);
  } else {
    queue.fill();
    converter(queue);
  }
  queue.count = 0;
  queue.negative = 0;
}

namespace {

// Converts a full queue and empties it; out of line, so that the queueing path saves no registers
// for the call.
[[gnu::noinline]] bool convert_full_queue(DecimalQueue& queue,
                                          void (*convert)(const DecimalQueue&) noexcept) noexcept {
  convert(queue);
  queue.count = 0;
  queue.negative = 0;
  return true;
}

// Appends a number whose syntax has been checked to the queue; true when the queue is full.
[[gnu::always_inline]] inline bool enqueue(DecimalQueue& queue, const std::uint8_t* integer,
                                           int integer_digits, int fraction_digits, bool negative,
                                           TapeNode& node) noexcept {
  node.kind = NodeKind::Float64;
  const int k = queue.count;
  queue.integer[k] = integer;
  queue.node[k] = &node;
  queue.integer_digits[k] = static_cast<std::uint8_t>(integer_digits);
  queue.fraction_digits[k] = static_cast<std::uint8_t>(fraction_digits);
  queue.digit_count[k] = static_cast<std::uint8_t>(integer_digits + fraction_digits);
  queue.negative = static_cast<std::uint8_t>(queue.negative | (negative << k));
  queue.count = k + 1;
  return k + 1 == DecimalQueue::SIZE;
}

// The fraction digits of a queued decimal, whose first nine are digits: up to 8 + 8 + 8.
[[gnu::always_inline]] inline int long_fraction_digits(const std::uint8_t* fraction) noexcept {
  const int second = digit_word(swar::load_le64(fraction + 8)).count;
  int digits = 8 + second;
  if (second == 8) digits += digit_word(swar::load_le64(fraction + 16)).count;
  return digits;
}

// Queues a decimal of up to nineteen significant digits, whose digits (of which its integer
// part has no leading zero, or is "0") the caller has checked, in the queue of those with an
// exponent, when end (the byte after its digits) is a terminator, or starts an exponent of one to
// three digits followed by a terminator with which the value cannot pass the largest double; else
// returns false with nothing queued.
[[gnu::always_inline]] inline bool queue_scientific(DecimalBatch& batch,
                                                    const std::uint8_t* integer,
                                                    const std::uint8_t* end, int integer_digits,
                                                    int fraction_digits, bool negative,
                                                    TapeNode& node) noexcept {
  int exponent = 0;
  if (!TERMINATOR[*end]) {
    if ((*end | 0x20) != 'e') return false;
    const std::uint8_t* const digits = end + 1 + (end[1] == '-' || end[1] == '+');
    const DigitWord written = digit_word(swar::load_le64(digits));
    if (written.count == 0 || written.count > 3 || !TERMINATOR[digits[written.count]]) return false;
    const auto magnitude = static_cast<int>(leading_value(written.values, written.count));
    exponent = end[1] == '-' ? -magnitude : magnitude;
    // The value lies below 10^19 * 10^(exponent - fraction digits): finite up to 10^289 there;
    // the powers of five reach down to the smallest exponent.
    const int exponent10 = exponent - fraction_digits;
    if (exponent10 > 289 || exponent10 < POWERS_OF_FIVE_FIRST) return false;
  }
  DecimalQueue& queue = batch.scientific;
  queue.exponent[queue.count] = static_cast<std::int16_t>(exponent);
  return enqueue(queue, integer, integer_digits, fraction_digits, negative, node)
             ? convert_full_queue(queue, batch.convert->scientific)
             : true;
}

// scan_number_queueing for a decimal of sixteen digits and more with an integer part of up to
// eight digits, whose digits it has checked, and which goes on after them: queued with an exponent
// of one to three digits, else read by scan_number_from. Out of line, with the arguments of
// scan_number_queueing, which jumps to it, so that the plain decimals' path keeps its short frame.
[[gnu::noinline]] bool queue_with_exponent(const std::uint8_t* padded, std::uint32_t p,
                                           bool negative, std::uint64_t first_values,
                                           int first_count, TapeNode& node, ParseError& error,
                                           DecimalBatch& batch) noexcept {
  const std::uint8_t* const integer = padded + p + negative;
  const std::uint8_t* const fraction = integer + first_count + 1;
  const int fraction_digits = long_fraction_digits(fraction);
  if (queue_scientific(batch, integer, fraction + fraction_digits, first_count, fraction_digits,
                       negative, node)) {
    return true;
  }
  return scan_number_from(padded, p, negative, first_values, first_count, node, error);
}

}  // namespace

bool scan_number_queueing(const std::uint8_t* padded, std::uint32_t p, bool negative,
                          std::uint64_t first_values, int first_count, TapeNode& node,
                          ParseError& error, DecimalBatch& batch) noexcept {
  const std::uint8_t* const integer = padded + p + negative;
  if (first_count != 0) {
    const std::uint8_t* const fraction = integer + first_count + 1;
    // Sixteen digits and more, where the significand may need the 128-bit product, are queued;
    // shorter ones are cheaper read one by one.
    if (digit_word(swar::load_le64(fraction)).count == 8 && is_digit(fraction[8])) {
      const int fraction_digits = long_fraction_digits(fraction);
      const int digit_count = first_count + fraction_digits;
      // No leading zero; a zero integer part is no significant digit.
      const bool zero = integer[0] == '0';
      if (digit_count >= 16 && (!zero || first_count == 1) &&
          digit_count <= DecimalQueue::MAX_DIGITS - !zero) {
        const std::uint8_t* const end = fraction + fraction_digits;
        if (TERMINATOR[*end]) {
          return enqueue(batch.plain, integer, first_count, fraction_digits, negative, node)
                     ? convert_full_queue(batch.plain, batch.convert->plain)
                     : true;
        }
        return queue_with_exponent(padded, p, negative, first_values, first_count, node, error,
                                   batch);
      }
    }
    if (scan_plain_decimal(integer, first_values, first_count, negative, node)) return true;
  }
  return scan_number_from(padded, p, negative, first_values, first_count, node, error);
}

namespace {

// scan_long_number_queueing for a number whose integer part of nine to fifteen digits (no leading
// zero) is followed by a point: a decimal of up to nineteen digits (times in seconds since
// 1970 to the microsecond or beyond, "1723604808.9737434", and other values from 10^8 up, as
// computed doubles print) is queued, any other number read by scan_number_from.
[[gnu::noinline]] bool queue_long_decimal(const std::uint8_t* padded, std::uint32_t p,
                                          bool negative, std::uint64_t first_values,
                                          int integer_digits, TapeNode& node, ParseError& error,
                                          DecimalBatch& batch) noexcept {
  const std::uint8_t* const integer = padded + p + negative;
  const std::uint8_t* const fraction = integer + integer_digits + 1;
  const DigitWord first = digit_word(swar::load_le64(fraction));
  int fraction_digits = first.count;
  if (first.count == 8) fraction_digits += digit_word(swar::load_le64(fraction + 8)).count;
  const int digit_count = integer_digits + fraction_digits;
  if (fraction_digits != 0 && digit_count <= 19 &&
      queue_scientific(batch, integer, fraction + fraction_digits, integer_digits, fraction_digits,
                       negative, node)) {
    return true;
  }
  return scan_number_from(padded, p, negative, first_values, 8, node, error);
}

}  // namespace

bool scan_long_number_queueing(const std::uint8_t* padded, std::uint32_t p, bool negative,
                               std::uint64_t first_values, int first_count, TapeNode& node,
                               ParseError& error, DecimalBatch& batch) noexcept {
  const std::uint8_t* const integer = padded + p + negative;
  const DigitWord rest = digit_word(swar::load_le64(integer + 8));
  const std::uint8_t* const end = integer + 8 + rest.count;
  if (integer[0] != '0' && rest.count < 8) {
    // An integer of nine to fifteen digits (ids, times in milliseconds), read here rather than
    // handed on, as the queue check has read its digits already.
    if (TERMINATOR[*end]) {
      const std::uint64_t tail = rest.count == 0 ? 0 : leading_value(rest.values, rest.count);
      number_scan_detail::set_integer(
          node, eight_digit_value(first_values) * POWERS_OF_TEN_U64[rest.count] + tail, negative);
      return true;
    }
    if (*end == '.') {
      return queue_long_decimal(padded, p, negative, first_values, 8 + rest.count, node, error,
                                batch);
    }
  } else if (integer[0] != '0') {
    // Sixteen to nineteen digits (random 64-bit ids, times in nanoseconds): below 10^19, within
    // 64 bits; a negative one down to -2^63.
    const DigitWord last = digit_word(swar::load_le64(integer + 16));
    if (last.count <= 3 && TERMINATOR[integer[16 + last.count]]) {
      const std::uint64_t head =
          eight_digit_value(first_values) * POWERS_OF_TEN_U64[8] + eight_digit_value(rest.values);
      const std::uint64_t tail = last.count == 0 ? 0 : leading_value(last.values, last.count);
      const std::uint64_t magnitude = head * POWERS_OF_TEN_U64[last.count] + tail;
      if (!negative || magnitude <= (std::uint64_t{1} << 63)) {
        number_scan_detail::set_integer(node, magnitude, negative);
        return true;
      }
    }
  }
  return scan_number_from(padded, p, negative, first_values, first_count, node, error);
}

// Out of line also where scan_number_queueing hands a number on to it, so that the queueing path
// keeps a short frame.
[[gnu::noinline]] bool scan_number_from(const std::uint8_t* padded, std::uint32_t p, bool negative,
                                        std::uint64_t first_values, int first_count, TapeNode& node,
                                        ParseError& error) noexcept {
  const DigitWord first{first_values, first_count};
  const std::uint8_t* const text = padded + p;
  // Integer part: "0" alone, or a nonzero digit and any digits. The significand accumulates
  // modulo 2^64; it is used only when the digit count shows that it did not wrap.
  const std::uint8_t* const integer = text + (negative ? 1 : 0);
  if (first.count == 0) {
    error = {ParseErrorKind::BadNumber, static_cast<std::uint32_t>(integer - padded)};
    return false;
  }
  if (integer[first.count] == '.' &&
      scan_plain_decimal(integer, first.values, first.count, negative, node)) {
    return true;
  }
  // The digits of the first word are read already; longer integer parts go on from there.
  std::uint64_t significand = 0;
  const std::uint8_t* q = integer + 1;
  if (*integer != '0') {
    significand = leading_value(first.values, first.count);
    q = integer + first.count;
    if (first.count == 8) q = read_digits(q, significand);
  }
  // An integer of up to 19 digits always fits, a negative one down to -2^63.
  if (TERMINATOR[*q] && q - integer <= 19) {
    if (!negative) {
      node.kind = NodeKind::UInt64;
      node.u64 = significand;
      return true;
    }
    if (significand <= (std::uint64_t{1} << 63)) {
      node.kind = NodeKind::Int64;
      node.i64 = static_cast<std::int64_t>(0 - significand);
      return true;
    }
  }
  return scan_number_rest(padded, text, integer, q, significand, negative, node, error);
}

}  // namespace quarvel
