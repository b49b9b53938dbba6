// The Encoder: the record of one dumps call and its writers.
#pragma once

#include <Python.h>

#include <array>
#include <cstdint>
#include <cstring>

#include "decline.hpp"
#include "out.hpp"
#include "ref.hpp"
#include "strfast.hpp"
#include "types.hpp"

namespace quarvel {

namespace opt {
constexpr std::uint32_t INDENT_2 = 1;
constexpr std::uint32_t NAIVE_UTC = 2;
constexpr std::uint32_t NON_STR_KEYS = 4;
constexpr std::uint32_t OMIT_MICROSECONDS = 8;
constexpr std::uint32_t SERIALIZE_NUMPY = 16;
constexpr std::uint32_t SORT_KEYS = 32;
constexpr std::uint32_t STRICT_INTEGER = 64;
constexpr std::uint32_t UTC_Z = 128;
constexpr std::uint32_t PASSTHROUGH_SUBCLASS = 256;
constexpr std::uint32_t PASSTHROUGH_DATETIME = 512;
constexpr std::uint32_t APPEND_NEWLINE = 1024;
constexpr std::uint32_t PASSTHROUGH_DATACLASS = 2048;
constexpr std::uint32_t LIMIT = 4096;
}  // namespace opt

// Sets TypeError with the message, or "quarvel: error" when the message holds a NUL byte.
void raise_type_error(const char* message, std::size_t length) noexcept;

// Sets TypeError with the message (NUL rule as above) and, when cause is not null, that
// exception (an owned reference, consumed) as its cause.
void raise_type_error_caused_by(const char* message, std::size_t length, PyObject* cause) noexcept;

// Attaches a note to the pending exception; a note that cannot be attached is dropped.
void add_note(const char* note, std::size_t length) noexcept;

// "Type is not JSON serializable: " and the type's name, invalid UTF-8 replaced.
PyObject* not_serializable_message(PyTypeObject* type) noexcept;

// What an extended writer did with a value.
enum class Claim { Written, Failed, NotMine, Declined };

// The result of calling default: a value, or raised (by default itself, or by the depth limit).
struct DefaultOutcome {
  Ref value;
  bool raised_by_default = false;
};

// A UTC offset in microseconds, or naive, or failed (exception set).
struct UtcOffset {
  enum State { Naive, Offset, Failed } state;
  std::int64_t micros;
};

// The fields of one date-time; callers guarantee the ranges (year 0 to 9999, ...).
struct DatetimeParts {
  std::uint16_t year;
  std::uint8_t month;
  std::uint8_t day;
  std::uint8_t hour;
  std::uint8_t minute;
  std::uint8_t second;
  std::uint32_t microsecond;
};

// Appends the quoted date-time text, with the offset suffix when has_offset is true.
[[nodiscard]] bool write_datetime(Out& out, const DatetimeParts& parts, bool has_offset,
                                  std::int64_t offset, std::uint32_t options) noexcept;

struct Encoder {
  DatetimeTypes datetime;
  Out out;
  PyObject* default_fn = nullptr;
  TypeCache* types = nullptr;
  std::uint32_t options = 0;
  std::uint32_t depth = 0;
  std::uint32_t default_depth = 0;
  bool code_may_run = false;
  bool numpy_probed = false;

  static constexpr std::uint32_t MAX_DEPTH = 254;
  static constexpr std::uint32_t MAX_DEFAULT_DEPTH = 255;
  // The longest sequences that small_sequence takes: pairs, points, small vectors. Its room is
  // checked once for the longest.
  static constexpr Py_ssize_t SMALL_SEQUENCE = 16;

  // The open containers, outermost first: the one at level k (depth k after it opened) is
  // open_containers[k - 1]. The encoder holds a reference to the first held_levels of them.
  std::array<PyObject*, MAX_DEPTH> open_containers;
  std::uint32_t held_levels = 0;

  // One open container: the constructor checks the nesting limit with enter(), counts the level
  // and records the container; the destructor leaves it, releasing the container if it was held,
  // so that every exit of a container writer closes its level.
  class Level {
   public:
    Level(Encoder& encoder, PyObject* container)
        : encoder_(encoder), entered_(encoder.enter(container)) {}
    Level(const Level&) = delete;
    Level& operator=(const Level&) = delete;
    ~Level() {
      if (entered_) encoder_.leave();
    }
    bool entered() const noexcept { return entered_; }

   private:
    Encoder& encoder_;
    bool entered_;
  };

  // Takes a reference to every open container not yet held. Called before anything that can run
  // Python code (default, utcoffset, attribute look-ups on numpy objects): that code can change
  // a container being written and so drop the last other reference to one. A container writer
  // reads its container again after each value, so it must stay alive until its level closes.
  // Holding only then keeps the references out of the common case, where no code runs.
  void hold_open() noexcept {
    ++code_calls;
    for (; held_levels < depth; ++held_levels) Py_INCREF(open_containers[held_levels]);
  }
  // How many times hold_open was called: while it stays the same, no code has run.
  std::uint64_t code_calls = 0;
  // Set when small_sequence writes a list or tuple of floats only, where the row writer writes
  // several values at once: the element loop then looks for a run of such groups after it
  // (coordinates, matrix rows), which float_group_run writes. Left set by a group outside a
  // sequence, it costs the next element loop one look at its next element.
  bool wrote_float_group = false;

  [[nodiscard]] bool serialize(PyObject* obj);
  template <bool INDENT_LOOP>
  [[nodiscard]] bool dispatch(PyObject* obj);
  // Every type but the JSON types and the exact containers.
  [[nodiscard]] bool serialize_other(PyObject* obj, PyTypeObject* type);
  // Kept out of line, so that the dispatch in serialize stays a few jumps that save no registers.
  [[nodiscard, gnu::noinline]] bool list(PyObject* lst);
  [[nodiscard, gnu::noinline]] bool tuple(PyObject* tup);
  // A list or tuple of one to SMALL_SEQUENCE elements, the first a compact int or a float:
  // written in one step when they all are and the output is compact; else by list or tuple, or
  // from the first element of another kind on by the element loop.
  template <class Items>
  [[nodiscard, gnu::noinline]] bool small_sequence(PyObject* seq);
  [[nodiscard, gnu::noinline]] bool dict(PyObject* d);
  [[nodiscard]] bool str(PyObject* s);
  [[nodiscard]] bool int_(PyObject* n);
  // An int of one digit of the representation; in sequences, compact_int_run writes them.
  [[nodiscard]] bool compact_int(PyObject* n);
  // An int beyond the compact ones, preceded by a comma when comma is set.
  [[nodiscard]] bool long_int(PyObject* n, bool comma = false);
  // long_int for ints that need large_int's range checks. Out of line, so that long_int's common
  // path makes no call across which the digit writer's vector constants would have to be saved.
  [[nodiscard, gnu::noinline]] bool checked_int(PyObject* n, bool comma);
  // WIDE for magnitudes beyond the compact ints (number_text::write_u64_wide).
  template <bool WIDE>
  [[nodiscard]] bool write_int(std::uint64_t magnitude, bool negative, bool comma = false);
  [[nodiscard]] bool large_int(PyObject* n, std::uint64_t& magnitude, bool& negative);
  [[nodiscard]] bool float_(double value);
  // True, False or None.
  [[nodiscard]] bool literal(PyObject* obj);
  [[nodiscard]] bool enter(PyObject* container);
  void leave() noexcept;
  [[nodiscard]] bool key_utf8(PyObject* key, strfast::Utf8View& key_bytes);
  template <bool INDENT>
  [[nodiscard]] bool write_key(const char* bytes, Py_ssize_t length, bool first);
  // A comma when one is due, then a line feed and two spaces per level.
  [[nodiscard]] bool newline_indent(std::uint32_t level, bool comma = false);
  [[nodiscard]] bool close_indented(char bracket);

  Claim datetime_like(PyObject* obj, PyTypeObject* type);
  UtcOffset utcoffset_of(PyObject* obj, PyObject* tzinfo, PyObject* argument, const char* kind);
  // Raises the TypeError for a failed utcoffset() call; builds its message with std::string, so
  // it may throw std::bad_alloc, which dumps turns into MemoryError.
  static void utcoffset_raised(const char* kind);
  DefaultOutcome invoke_default(PyObject* obj);
  // Numpy arrays and scalars; Declined fills reason.
  Claim numpy_value(PyObject* obj, PyTypeObject* type, Reason& reason);

 private:
  // Inlined into each of its callers: as a function of its own, every list cost one more call.
  template <class Items, bool INDENT>
  [[nodiscard]] bool sequence_items(PyObject* seq, Py_ssize_t first = 0);
  template <class Items>
  [[nodiscard]] bool sequence(PyObject* seq);
  // The compact sequence whose '[' and elements before first are the next `written` bytes in the
  // output's room, from element first on.
  template <class Items>
  [[nodiscard, gnu::noinline]] bool sequence_rest(PyObject* seq, Py_ssize_t first,
                                                  std::ptrdiff_t written);
  // The run of compact ints of a sequence from element first on; the index after it, or -1.
  template <class Items, bool INDENT>
  [[nodiscard]] Py_ssize_t compact_int_run(PyObject* seq, Py_ssize_t first);
  // The run of numbers of a kind (floats, ints in the 64-bit range) of a sequence from element
  // first on, compact output; the index after it, or -1. Out of line, as the next one: their
  // buffers would otherwise be in the frame of every level of the element loop, which calls
  // itself for nested containers.
  template <class Items, class Number>
  [[nodiscard, gnu::noinline]] Py_ssize_t number_run(PyObject* seq, Py_ssize_t first);
  // The run of small lists and tuples of floats of a sequence from element first on, compact
  // output; the index after it (first when element first is none), or -1.
  template <class Items>
  [[nodiscard, gnu::noinline]] Py_ssize_t float_group_run(PyObject* seq, Py_ssize_t first);
  [[nodiscard]] bool dict_sorted(PyObject* d, Py_ssize_t size);
  template <bool INDENT>
  [[nodiscard]] bool dict_members(PyObject* d);
  [[nodiscard]] bool serialize_default_result(DefaultOutcome outcome);
  [[nodiscard]] bool decline(PyObject* obj, const Reason& reason);
  // Finds the numpy types (at most one module look-up per call): 1 matched, 0 not, -1 error.
  int numpy_refresh(PyTypeObject* type);
};

// Writes a comma when one is due, then a line feed and two spaces per level, into room reserved
// for INDENT_ROOM(level) bytes at start; returns the end. The spaces go in whole 32-byte stores,
// which may pass the end by up to 31 bytes: the first store covers sixteen levels, so the loop
// after it runs only for deeper ones.
inline constexpr std::uint64_t INDENT_STORE = 32;
inline constexpr std::uint64_t indent_room(std::uint32_t level) {
  return 2 + 2 * static_cast<std::uint64_t>(level) + INDENT_STORE;
}
inline char* write_indent(char* start, std::uint32_t level, bool comma) {
  static constexpr char SPACES[INDENT_STORE] = {
      ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
      ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
  const std::uint64_t spaces = 2 * static_cast<std::uint64_t>(level);
  start[0] = ',';
  char* const line = start + comma;
  line[0] = '\n';
  std::memcpy(line + 1, SPACES, sizeof SPACES);
  for (std::uint64_t i = sizeof SPACES; i < spaces; i += sizeof SPACES) {
    std::memcpy(line + 1 + i, SPACES, sizeof SPACES);
  }
  return line + 1 + spaces;
}

inline bool Encoder::newline_indent(std::uint32_t level, bool comma) {
  const std::uint64_t room = indent_room(level);
  if (!out.reserve(room)) return false;
  char* const start = out.room(room);
  out.advance(static_cast<std::uint64_t>(write_indent(start, level, comma) - start));
  return true;
}

// Writes a quoted, escaped JSON string of n UTF-8 bytes; false only when the buffer cannot grow.
// On success at least 16 bytes are free after the closing quote.
[[nodiscard]] bool write_escaped(Out& out, const char* src, std::size_t n) noexcept;

}  // namespace quarvel
