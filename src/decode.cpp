// loads: input kinds, per-thread scratch buffers, the object-building walk, keys and errors.
#include <Python.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dict_entries.hpp"
#include "mapped_block.hpp"
#include "module.hpp"
#include "parse_error.hpp"
#include "ref.hpp"
#include "string_scan.hpp"
#include "structural.hpp"
#include "swar.hpp"
#include "tape.hpp"
#include "utf8_decode.hpp"
#include "validate.hpp"

namespace quarvel {
namespace {

using structural::PADDING;

// Scratch buffers larger than this are released when the call that grew them returns, so that one
// large document does not leave several times its size with the thread; smaller ones are kept and
// reused, so that a stream of ordinary documents allocates nothing input-sized. The bound adapts
// to a stream of large documents: a large call that follows another keeps its buffers for the
// next one (see Scratch::finish_call).
constexpr std::size_t SCRATCH_BOUND = std::size_t{16} << 20;

// The walk over a large document returns the pages of its tape and text that it has passed, in
// steps of this many bytes of tape.
constexpr std::size_t RELEASE_STEP = std::size_t{4} << 20;

// Gives the whole pages inside [begin, end) back to the system; their contents are dropped (they
// read as zeros if touched again). The block they belong to stays allocated: only the memory
// behind the pages is returned. Only large buffers, mappings of their own (map_block), are
// released so.
void release_pages(const void* begin, const void* end) noexcept {
  static const std::uintptr_t PAGE = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const std::uintptr_t first = (reinterpret_cast<std::uintptr_t>(begin) + PAGE - 1) & ~(PAGE - 1);
  const std::uintptr_t last = reinterpret_cast<std::uintptr_t>(end) & ~(PAGE - 1);
  if (first < last) madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

// A block aligned to 32 bytes for the vectorised scanners; a large one is mapped (map_block).
class AlignedBlock {
 public:
  AlignedBlock() = default;
  AlignedBlock(const AlignedBlock&) = delete;
  AlignedBlock& operator=(const AlignedBlock&) = delete;
  ~AlignedBlock() { release(); }

  // Makes room for n bytes; the old contents are not kept.
  [[nodiscard]] bool reserve_discard(std::size_t n) noexcept {
    if (n <= capacity_) return true;
    void* block = nullptr;
    if (n >= MAPPED_BLOCK_MIN) {
      block = map_block(n);
      if (block == nullptr) return false;
    } else if (posix_memalign(&block, 32, n) != 0) {
      return false;
    }
    release();
    data_ = static_cast<std::uint8_t*>(block);
    capacity_ = n;
    return true;
  }
  void release() noexcept {
    if (capacity_ >= MAPPED_BLOCK_MIN) {
      unmap_block(data_, capacity_);
    } else {
      std::free(data_);
    }
    data_ = nullptr;
    capacity_ = 0;
  }
  std::uint8_t* data() noexcept { return data_; }
  std::size_t capacity() const noexcept { return capacity_; }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t capacity_ = 0;
};

// Room for the tape's nodes, grown without initialising them (the validation pass writes every
// node it uses).
class TapeBuffer {
 public:
  [[nodiscard]] bool reserve(std::size_t count) noexcept {
    if (!block_.reserve_discard(count * sizeof(TapeNode))) return false;
    // The nodes' lifetimes begin; they are trivial, so no byte is written.
    std::uninitialized_default_construct_n(data(), count);
    return true;
  }
  void release() noexcept { block_.release(); }
  TapeNode* data() noexcept { return reinterpret_cast<TapeNode*>(block_.data()); }
  std::size_t bytes() const noexcept { return block_.capacity(); }

 private:
  AlignedBlock block_;
};

// A container being filled by the object-building walk.
struct Open {
  PyObject* container;
  std::size_t index;
  std::size_t len;
  PyObject* key;
  bool is_list;
};

// Buffers reused by every loads call on one thread, up to SCRATCH_BOUND each.
struct Scratch {
  structural::Positions positions;
  // The input followed by PADDING spaces, in which the validation pass unescapes the texts of
  // strings.
  AlignedBlock padded;
  TapeBuffer tape;
  std::vector<ScopeEntry> scopes;
  // The open containers of the object-building walk, with room for the nesting limit.
  std::vector<Open> open;
  std::size_t max_depth = 1024;
  bool busy = false;
  // Whether the current call's buffers outgrow the bound, and whether the previous call's did.
  bool call_large = false;
  bool last_call_large = false;

  static bool large(std::size_t bytes) noexcept { return bytes > SCRATCH_BOUND; }
  // Whether this call keeps its buffers for the next: the second and later of consecutive large
  // calls. Memory given back to the system comes back as fresh pages, a page fault for every
  // 4 KiB touched, which for a stream of 20 MB documents took longer than the parsing itself; a
  // single large call still leaves nothing behind, and the first call that is not large releases
  // what a stream kept.
  bool keeps_buffers() const noexcept { return call_large && last_call_large; }
  void release_positions_if_large() noexcept {
    if (large(positions.capacity() * sizeof(std::uint32_t)))
      structural::Positions().swap(positions);
  }
  void release_large() noexcept {
    release_positions_if_large();
    if (large(padded.capacity())) padded.release();
    if (large(tape.bytes())) tape.release();
  }
  // Called at the end of every call.
  void finish_call() noexcept {
    if (!keeps_buffers()) release_large();
    last_call_large = call_large;
    call_large = false;
  }
};

thread_local std::unique_ptr<Scratch> SCRATCH;

// The text of one loads call. Passed by reference: a copy passed by value goes through the stack
// as words that the callee reads back as a wider unit, which stalls every call.
struct InputView {
  const char* data;
  std::size_t length;
  // A str's UTF-8 text, valid by construction: loads does not check it again.
  bool known_utf8 = false;
};

void raise_decode_error(PyObject* module, std::string_view message, const InputView& input,
                        PyObject* doc, std::size_t offset) {
  ModuleState* state = get_state(module);
  if (state == nullptr || state->decode_error == nullptr) {
    // The module was cleared (interpreter shutdown): JSONDecodeError is gone, and ValueError,
    // its base, is what callers catch.
    PyErr_SetString(PyExc_ValueError, std::string(message).c_str());
    return;
  }
  std::size_t n = std::min(offset, input.length);
  std::size_t position = 0;
  for (std::size_t i = 0; i < n; ++i) {
    position += (static_cast<unsigned char>(input.data[i]) & 0xC0) != 0x80;
  }
  Ref document = doc != nullptr
                     ? Ref::borrow(doc)
                     : Ref::steal(PyUnicode_DecodeUTF8(
                           input.data, static_cast<Py_ssize_t>(input.length), "replace"));
  if (!document) return;
  Ref msg = Ref::steal(
      PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
  Ref pos = Ref::steal(PyLong_FromSize_t(position));
  if (!msg || !pos) return;
  PyObject* args[] = {msg.get(), document.get(), pos.get()};
  Ref exception = Ref::steal(PyObject_Vectorcall(state->decode_error, args, 3, nullptr));
  if (exception) PyErr_SetObject(state->decode_error, exception.get());
}

// The n < 8 bytes at p, zero-extended. Every string text lies inside the padded input, which
// stays readable for 64 bytes past the input's end, so the eight-byte read cannot leave it.
inline std::uint64_t load_tail(const char* p, std::size_t n) noexcept {
  return swar::load_le64(p) & ((std::uint64_t{1} << (8 * n)) - 1);
}

// Strings: ASCII text becomes a str of the narrowest kind by a plain copy.
PyObject* new_ascii_str(const char* text, std::size_t length) noexcept {
  PyObject* str = PyUnicode_New(static_cast<Py_ssize_t>(length), 127);
  if (str != nullptr) std::memcpy(PyUnicode_DATA(str), text, length);
  return str;
}

// Other text is valid UTF-8 (the input was checked, and escapes write only valid characters):
// its length in characters and its widest character are read first, so that the str is made at
// its final width and filled once, with no check of the bytes and no widening part way through.
PyObject* new_str(const char* text, std::size_t length) noexcept {
  const utf8::Shape shape = utf8::shape(text, length);
  PyObject* str = PyUnicode_New(static_cast<Py_ssize_t>(shape.characters),
                                static_cast<Py_UCS4>(shape.max_character));
  if (str == nullptr) return nullptr;
  // Compared with the count in debug builds only: the text was checked, so they always agree.
  [[maybe_unused]] std::size_t written;
  switch (PyUnicode_KIND(str)) {
    case PyUnicode_1BYTE_KIND:
      written = utf8::decode(text, length, PyUnicode_1BYTE_DATA(str));
      break;
    case PyUnicode_2BYTE_KIND:
      written = utf8::decode(text, length, PyUnicode_2BYTE_DATA(str));
      break;
    default:
      written = utf8::decode(text, length, PyUnicode_4BYTE_DATA(str));
      break;
  }
  assert(written == shape.characters);
  return str;
}

// The str of a String node's content, whose ASCII flag the string scanner set.
PyObject* value_str(const char* text, std::size_t length, bool ascii) noexcept {
  if (!ascii) return new_str(text, length);
  // A one-character string is the interpreter's shared instance, as Python's own str functions
  // give it: codes and flags ("I", "Y", "M") cost no allocation.
  if (length == 1) return PyUnicode_FromOrdinal(static_cast<unsigned char>(*text));
  return new_ascii_str(text, length);
}

constexpr std::size_t MAX_CACHED_KEY = 64;

std::uint64_t key_hash(const char* text, std::size_t length) noexcept {
  constexpr std::uint64_t MULTIPLIER = 0x517CC1B727220A95ULL;
  std::uint64_t h = length;
  std::size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    h = (std::rotl(h, 5) ^ swar::load_le64(text + i)) * MULTIPLIER;
  }
  return (std::rotl(h, 5) ^ load_tail(text + i, length - i)) * MULTIPLIER;
}

// Keys repeat across objects and documents: short ASCII keys share one cached str whose hash
// is already computed, so dict insertion does not hash them again.
PyObject* key_str(KeyCache* cache, const char* text, std::size_t length, bool ascii) noexcept {
  if (cache == nullptr || length > MAX_CACHED_KEY || !ascii) return value_str(text, length, ascii);
  std::uint64_t h = key_hash(text, length);
  // The high bits of the hash choose the slot (slot_count is a power of two). The low bits of a
  // product depend only on the low bits of its factors, so below eight bytes they would see only
  // the first byte and a half of the key: "red0" to "red9", "val1", "val2" would all share a slot
  // and evict each other on every object.
  static_assert(std::has_single_bit(KeyCache::SLOTS));
  constexpr int SLOT_SHIFT = 64 - std::countr_zero(KeyCache::SLOTS);
  KeyCacheEntry& slot = cache->entries[h >> SLOT_SHIFT];
  PyObject* cached = slot.key;
  if (slot.hash == h && cached != nullptr &&
      PyUnicode_GET_LENGTH(cached) == static_cast<Py_ssize_t>(length) &&
      swar::same_bytes(static_cast<const char*>(PyUnicode_DATA(cached)), text, length)) {
    return Py_NewRef(cached);
  }
  PyObject* str = new_ascii_str(text, length);
  if (str == nullptr) return nullptr;
  if (PyObject_Hash(str) == -1) {
    Py_DECREF(str);
    return nullptr;
  }
  Py_XSETREF(slot.key, Py_NewRef(str));
  slot.hash = h;
  return str;
}

// Owns every reference of the open containers until they are stored in their parents. It works
// in storage of the thread's scratch, whose room is taken once for the nesting limit that the
// validation pass enforces, so that neither a call nor a push allocates.
class OpenStack {
 public:
  // Takes the storage for its lifetime (a move: no copy, and the walk reads its own member).
  explicit OpenStack(std::vector<Open>& storage) : storage_(storage), entries_(std::move(storage)) {
    entries_.clear();
  }
  OpenStack(const OpenStack&) = delete;
  OpenStack& operator=(const OpenStack&) = delete;
  ~OpenStack() {
    for (Open& entry : entries_) {
      Py_XDECREF(entry.key);
      Py_DECREF(entry.container);
    }
    entries_.clear();
    storage_ = std::move(entries_);
  }
  bool empty() const noexcept { return entries_.empty(); }
  Open& top() noexcept { return entries_.back(); }
  void push(const Open& entry) noexcept {
    assert(entries_.size() < entries_.capacity());
    entries_.push_back(entry);
  }
  // The container of the top entry, handed to the caller.
  PyObject* pop() noexcept {
    PyObject* container = entries_.back().container;
    entries_.pop_back();
    return container;
  }

 private:
  std::vector<Open>& storage_;
  std::vector<Open> entries_;
};

// Pauses the cyclic collector for its lifetime and restores the state it found.
class CollectorPause {
 public:
  CollectorPause() noexcept : was_enabled_(PyGC_Disable() != 0) {}
  CollectorPause(const CollectorPause&) = delete;
  CollectorPause& operator=(const CollectorPause&) = delete;
  ~CollectorPause() {
    if (was_enabled_) PyGC_Enable();
  }

 private:
  bool was_enabled_;
};

// Where the object-building walk may return the pages it has passed: the tape and the padded
// text of a document whose buffers are released at the end of the call anyway. They are read in
// increasing order, so a large document's scratch shrinks while its objects grow.
struct ReleaseBehind {
  const TapeNode* tape;       // null: the tape is kept
  const std::uint8_t* text;   // null: the padded text is kept
  const TapeNode* end;        // one past the last node
  const TapeNode* next_step;  // the walk releases again when it reaches this node
  const TapeNode* scanned;    // the nodes before this have had their texts noted
  const char* text_read;      // no padded text before this is read again

  static constexpr std::size_t STEP_NODES = RELEASE_STEP / sizeof(TapeNode);

  // Called when the walk reaches node: the texts of the strings before it have been read. They are
  // found in the nodes walked since the last step, so that the walk itself notes nothing.
  void passed(const TapeNode* node) noexcept {
    if (text != nullptr) {
      for (; scanned < node; ++scanned) {
        if (scanned->kind == NodeKind::String) text_read = scanned->text;
      }
      release_pages(text, text_read);
    }
    if (tape != nullptr) release_pages(tape, node);
    next_step = node + std::min<std::size_t>(STEP_NODES, static_cast<std::size_t>(end - node));
  }
};

// Kinds of nodes that are no container.
inline bool is_scalar(NodeKind kind) noexcept {
  return kind != NodeKind::Object && kind != NodeKind::Array;
}

// The object of a scalar node; null with an exception set on failure.
inline PyObject* scalar_object(const TapeNode* node) noexcept {
  switch (node->kind) {
    case NodeKind::String:
      return value_str(node->text, node->length, node->ascii);
    case NodeKind::Int64:
      return PyLong_FromLongLong(node->i64);
    case NodeKind::UInt64:
      return PyLong_FromUnsignedLongLong(node->u64);
    case NodeKind::Float64:
      return PyFloat_FromDouble(node->f64);
    default:
      // One case for true, false and null, chosen by selects: documents mix them unpredictably.
      return Py_NewRef(node->kind == NodeKind::True    ? Py_True
                       : node->kind == NodeKind::False ? Py_False
                                                       : Py_None);
  }
}

PyObject* build(const TapeNode* tape, KeyCache* cache, OpenStack& stack,
                ReleaseBehind release) noexcept {
  const TapeNode* node = tape;
  for (;;) {
    if (node >= release.next_step) release.passed(node);
    PyObject* value = nullptr;
    if (!stack.empty()) {
      Open& top = stack.top();
      if (top.is_list) {
        // The scalars that follow in a list, the bulk of numeric arrays, are made and stored in
        // a loop of their own, which keeps the list's index at hand.
        std::size_t index = top.index;
        while (is_scalar(node->kind)) {
          PyObject* element = scalar_object(node);
          if (element == nullptr) {
            top.index = index;
            return nullptr;
          }
          PyList_SET_ITEM(top.container, static_cast<Py_ssize_t>(index), element);
          ++node;
          if (++index == top.len) break;
          if (node >= release.next_step) release.passed(node);
        }
        top.index = index;
        if (index == top.len) {
          value = stack.pop();
          goto store;
        }
      } else if (top.key == nullptr) {
        PyObject* key = key_str(cache, node->text, node->length, node->ascii);
        if (key == nullptr) return nullptr;
        top.key = key;
        ++node;
      }
    }
    switch (node->kind) {
      case NodeKind::Object:
        // The member count is known from the tape: the table is made at its final size.
        value = node->count == 0 ? PyDict_New() : dict_with_room(node->count);
        if (value != nullptr && node->count != 0) {
          stack.push({value, 0, node->count, nullptr, false});
          ++node;
          continue;
        }
        break;
      case NodeKind::Array:
        value = PyList_New(static_cast<Py_ssize_t>(node->count));
        if (value != nullptr && node->count != 0) {
          stack.push({value, 0, node->count, nullptr, true});
          ++node;
          continue;
        }
        break;
      default:
        value = scalar_object(node);
        break;
    }
    ++node;
    if (value == nullptr) return nullptr;
  store:
    // Store the complete value, and every container it completes.
    for (;;) {
      if (stack.empty()) return value;
      Open& top = stack.top();
      if (top.is_list) {
        PyList_SET_ITEM(top.container, static_cast<Py_ssize_t>(top.index), value);
      } else {
        const int status = dict_store_member(top.container, std::exchange(top.key, nullptr), value);
        if (status < 0) return nullptr;
      }
      if (++top.index < top.len) break;
      value = stack.pop();
    }
  }
}

bool is_whitespace(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

PyObject* parse(PyObject* module, Scratch& scratch, const InputView& input, PyObject* doc) {
  auto fail = [&](ParseError error) -> PyObject* {
    raise_decode_error(module, parse_error_message(error.kind), input, doc, error.offset);
    return nullptr;
  };
  const std::size_t length = input.length;
  if (length >= (std::size_t{1} << 32)) return fail({ParseErrorKind::TooLarge, 0});
  scratch.call_large = Scratch::large(length + PADDING);
  if (!scratch.padded.reserve_discard(length + PADDING)) {
    PyErr_NoMemory();
    return nullptr;
  }
  std::uint8_t* padded = scratch.padded.data();
  if (auto kind = structural::best()(reinterpret_cast<const std::uint8_t*>(input.data), length,
                                     padded, scratch.positions)) {
    return fail({*kind, 0});
  }
  if (!input.known_utf8 && !structural::valid_utf8(padded, length)) {
    return fail({ParseErrorKind::BadUtf8, 0});
  }
  const std::size_t count = scratch.positions.size();
  scratch.positions.push_back(
      static_cast<std::uint32_t>(length));  // the validation pass's end mark
  // The tape is the largest buffer: four times the positions' size.
  scratch.call_large = scratch.call_large || Scratch::large(count * sizeof(TapeNode));
  if (!scratch.tape.reserve(count)) {
    PyErr_NoMemory();
    return nullptr;
  }
  TapeNode* const tape = scratch.tape.data();
  ValidateInput validate_input{padded, scratch.positions.data(), count, scratch.max_depth,
                               decimal_batch_converter()};
  ParseError error{};
  if (validate(validate_input, scratch.scopes, tape, error) == 0) return fail(error);
  // The positions are not read again: a large document's go before its objects are made, unless
  // the call keeps its buffers for the next.
  const bool keep = scratch.keeps_buffers();
  if (!keep) scratch.release_positions_if_large();
  const bool release_tape = !keep && Scratch::large(scratch.tape.bytes());
  const bool release_text = !keep && Scratch::large(scratch.padded.capacity());
  ReleaseBehind release_behind{release_tape ? tape : nullptr,
                               release_text ? padded : nullptr,
                               tape + count,
                               tape + count,
                               tape,
                               reinterpret_cast<const char*>(padded)};
  if (release_tape || release_text) release_behind.passed(tape);
  // Containers are created before their contents, so a collection started part way through
  // would traverse the whole document built so far, and again at every later collection.
  // Collections wait until the document is complete, then see it once.
  if (scratch.open.capacity() < scratch.max_depth) scratch.open.reserve(scratch.max_depth);
  OpenStack stack(scratch.open);
  CollectorPause pause;
  return build(tape, get_state(module)->key_cache, stack, release_behind);
}

// Clears the busy flag of the thread's scratch and releases its large buffers on every exit.
struct BusyGuard {
  Scratch* scratch;
  ~BusyGuard() {
    scratch->finish_call();
    scratch->busy = false;
  }
};

PyObject* run(PyObject* module, const InputView& input, PyObject* doc) {
  std::size_t start = 0;
  while (start < input.length && is_whitespace(input.data[start])) ++start;
  if (start == input.length) {
    raise_decode_error(module, "Input is a zero-length, empty document", input, doc, 0);
    return nullptr;
  }
  try {
    if (!SCRATCH) SCRATCH = std::make_unique<Scratch>();
    if (SCRATCH->busy) {
      // A finalizer run during object creation called loads again on this thread: the outer
      // call still reads the thread's buffers, so this one works on private ones.
      Scratch private_scratch;
      return parse(module, private_scratch, input, doc);
    }
    SCRATCH->busy = true;
    BusyGuard guard{SCRATCH.get()};
    return parse(module, *SCRATCH, input, doc);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return nullptr;
  }
}

}  // namespace

PyObject* loads(PyObject* module, PyObject* obj) {
  PyTypeObject* type = Py_TYPE(obj);
  if (PyType_HasFeature(type, Py_TPFLAGS_BYTES_SUBCLASS)) {
    return run(module, {PyBytes_AS_STRING(obj), static_cast<std::size_t>(PyBytes_GET_SIZE(obj))},
               nullptr);
  }
  if (PyType_HasFeature(type, Py_TPFLAGS_UNICODE_SUBCLASS)) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
    if (data == nullptr) {
      PyErr_Clear();
      raise_decode_error(module, "str is not valid UTF-8: surrogates not allowed", {"", 0}, obj, 0);
      return nullptr;
    }
    return run(module, {data, static_cast<std::size_t>(size), true}, obj);
  }
  if (PyByteArray_Check(obj)) {
    return run(module,
               {PyByteArray_AS_STRING(obj), static_cast<std::size_t>(PyByteArray_GET_SIZE(obj))},
               nullptr);
  }
  if (type == &PyMemoryView_Type) {
    Py_buffer view;
    if (PyObject_GetBuffer(obj, &view, PyBUF_C_CONTIGUOUS) < 0) return nullptr;
    PyObject* result = run(
        module, {static_cast<const char*>(view.buf), static_cast<std::size_t>(view.len)}, nullptr);
    PyBuffer_Release(&view);
    return result;
  }
  Ref empty = Ref::steal(PyUnicode_FromStringAndSize("", 0));
  if (!empty) return nullptr;
  raise_decode_error(module, "Input must be bytes, bytearray, memoryview, or str", {"", 0},
                     empty.get(), 0);
  return nullptr;
}

}  // namespace quarvel
