// libFuzzer harness over the interpreter-free decoder core: every structural indexer variant and
// every string scanner variant (each set must agree), the validation pass with its string and
// number scanners, and a round trip of each accepted document through text written from its tape.
#include <simdutf.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "number_text.hpp"
#include "parse_error.hpp"
#include "string_scan.hpp"
#include "structural.hpp"
#include "tape.hpp"
#include "validate.hpp"

namespace {

using quarvel::NodeKind;
using quarvel::ParseError;
using quarvel::ParseErrorKind;
using quarvel::TapeNode;

using quarvel::structural::PADDING;
// Feeds each input through the decoder core twice: the raw bytes first, then the compact JSON
// written from the tape they produced. Parsing cross-checks the structural indexers and the UTF-8
// check before validation builds a tape, and a rejected first input simply ends the run. An
// accepted one is written out by walking the tape, parsed again into a second buffer, and compared
// node by node with the first tape. Any broken expectation prints a message and aborts, which
// libFuzzer records as a crash.
constexpr std::size_t MAX_DEPTH = 1024;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fuzz-core: %s\n", what);
  std::abort();
}

void require(bool condition, const char* what) {
  if (!condition) fail(what);
}

// Memory from posix_memalign has to go back through free; the default deleter's delete would be
// undefined behaviour.
struct FreeDeleter {
  void operator()(std::uint8_t* block) const noexcept { std::free(block); }
};

// The padded text loads parses a document in: 32-byte aligned, with room for the document and
// exactly the padding, so that the sanitizer reports any access past it. The indexer fills it;
// the validation pass unescapes strings in it.
class ParseBuffers {
 public:
  explicit ParseBuffers(std::size_t length) : size_(length + PADDING) {
    void* block = nullptr;
    if (posix_memalign(&block, 32, size_) != 0) fail("out of memory");
    block_.reset(static_cast<std::uint8_t*>(block));
  }
  std::uint8_t* data() const noexcept { return block_.get(); }
  std::size_t size() const noexcept { return size_; }

 private:
  std::size_t size_;
  std::unique_ptr<std::uint8_t, FreeDeleter> block_;
};

bool is_whitespace(std::uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Scans the string at each opening quote among the positions, in order as the validation pass
// does, with every supported string scanner variant, each in a copy of the padded text of its
// own, and requires the same outcome of all: the texts, their ASCII flags, or the errors. Every
// structural position keeps its byte: the scanners unescape only inside strings.
void compare_string_scanners(const std::uint8_t* padded, std::size_t length,
                             const quarvel::structural::Positions& positions) {
  namespace detail = quarvel::string_scan_detail;
  std::size_t variant_count = 0;
  const detail::Variant* variants = detail::variants(variant_count);
  struct Outcome {
    bool ok;
    std::string text;
    bool ascii;
    ParseError error;
    bool operator==(const Outcome& other) const {
      return ok == other.ok && text == other.text && ascii == other.ascii &&
             error.kind == other.error.kind && error.offset == other.error.offset;
    }
  };
  std::optional<std::vector<Outcome>> first;
  for (std::size_t v = 0; v < variant_count; ++v) {
    if (!variants[v].supported()) continue;
    const ParseBuffers copy(length);
    std::memcpy(copy.data(), padded, copy.size());
    std::vector<Outcome> outcomes;
    for (const std::uint32_t p : positions) {
      if (padded[p] != '"') continue;
      quarvel::ScannedString scanned{};
      ParseError error{};
      const bool ok =
          quarvel::scan_string_with(variants[v].scan_escaped, copy.data(), p, scanned, error);
      require(!ok || scanned.text == reinterpret_cast<const char*>(copy.data()) + p + 1,
              "string text not where the string stands");
      outcomes.push_back({ok, ok ? std::string(scanned.text, scanned.length) : std::string(),
                          ok && scanned.ascii, ok ? ParseError{} : error});
    }
    for (const std::uint32_t p : positions) {
      require(copy.data()[p] == padded[p], "string scanner changed a structural byte");
    }
    require(std::all_of(copy.data() + length, copy.data() + copy.size(),
                        [](std::uint8_t byte) { return byte == ' '; }),
            "string scanner changed the padding");
    if (!first) {
      first = std::move(outcomes);
    } else {
      require(outcomes == *first, "string scanner variants disagree");
    }
  }
}

// Indexes the document with every supported variant, requiring identical results, then runs the
// validation pass as loads does. Returns the tape, or nothing when the document is rejected.
std::optional<std::vector<TapeNode>> parse(const std::uint8_t* data, std::size_t length,
                                           const ParseBuffers& copy) {
  if (std::all_of(data, data + length, is_whitespace)) return std::nullopt;
  std::size_t variant_count = 0;
  const quarvel::structural::Variant* variants = quarvel::structural::variants(variant_count);
  quarvel::structural::Positions positions;
  std::optional<ParseErrorKind> failure;
  bool first = true;
  for (std::size_t v = 0; v < variant_count; ++v) {
    if (!variants[v].supported()) continue;
    quarvel::structural::Positions found;
    std::memset(copy.data(), 0, copy.size());
    std::optional<ParseErrorKind> kind = variants[v].index(data, length, copy.data(), found);
    require(length == 0 || std::memcmp(copy.data(), data, length) == 0,
            "indexer's copy differs from the input");
    require(std::all_of(copy.data() + length, copy.data() + copy.size(),
                        [](std::uint8_t byte) { return byte == ' '; }),
            "indexer's copy is not followed by the padding");
    if (first) {
      positions = std::move(found);
      failure = kind;
      first = false;
    } else {
      require(kind == failure, "structural variants disagree on failure");
      require(kind.has_value() || found == positions, "structural variants disagree on positions");
    }
  }
  require(!first, "no structural variant is supported");
  if (failure) return std::nullopt;
  const bool valid = quarvel::structural::valid_utf8(copy.data(), length);
  require(valid == simdutf::validate_utf8(reinterpret_cast<const char*>(data), length),
          "UTF-8 check disagrees with the library");
  if (!valid) return std::nullopt;
  for (std::size_t k = 0; k < positions.size(); ++k) {
    require(positions[k] < length, "structural position beyond the input");
    require(k == 0 || positions[k - 1] < positions[k], "structural positions out of order");
  }
  compare_string_scanners(copy.data(), length, positions);

  std::vector<quarvel::ScopeEntry> scopes;
  const std::size_t count = positions.size();
  positions.push_back(static_cast<std::uint32_t>(length));  // the end mark
  // The pass unescapes strings in the padded text: the batched pass below reads a copy of it.
  const ParseBuffers batched_copy(length);
  std::memcpy(batched_copy.data(), copy.data(), copy.size());
  quarvel::ValidateInput input{copy.data(), positions.data(), count, MAX_DEPTH};
  std::vector<TapeNode> tape(count);
  ParseError error{};
  std::size_t nodes = quarvel::validate(input, scopes, tape.data(), error);
  // Plain decimals converted a batch at a time give the same tape, and the same error.
  if (const auto converter = quarvel::decimal_batch_converter()) {
    quarvel::ValidateInput batched = input;
    batched.padded = batched_copy.data();
    batched.decimal_batch = converter;
    std::vector<TapeNode> batched_tape(count);
    ParseError batched_error{};
    const std::size_t batched_nodes =
        quarvel::validate(batched, scopes, batched_tape.data(), batched_error);
    require(batched_nodes == nodes, "batched decimals change the node count");
    require(
        nodes != 0 || (batched_error.kind == error.kind && batched_error.offset == error.offset),
        "batched decimals change the error");
    for (std::size_t k = 0; k < nodes; ++k) {
      const TapeNode& a = tape[k];
      const TapeNode& b = batched_tape[k];
      require(a.kind == b.kind &&
                  (a.kind != NodeKind::String ? a.u64 == b.u64
                                              : a.length == b.length && a.ascii == b.ascii &&
                                                    std::memcmp(a.text, b.text, a.length) == 0),
              "batched decimals change a node");
    }
  }
  if (nodes == 0) {
    require(error.offset <= length, "error offset beyond the input");
    return std::nullopt;
  }
  require(nodes <= count, "more nodes than structural positions");
  tape.resize(nodes);
  return tape;
}

// Writes a string node as JSON, escaping '/' too so that the round trip meets escapes.
void write_string(const TapeNode& node, std::string& text) {
  require(simdutf::validate_utf8(node.text, node.length), "string node is not valid UTF-8");
  static constexpr char HEX[] = "0123456789abcdef";
  text += '"';
  for (std::uint32_t k = 0; k < node.length; ++k) {
    const auto c = static_cast<unsigned char>(node.text[k]);
    if (c == '"' || c == '\\' || c == '/') {
      text += '\\';
      text += static_cast<char>(c);
    } else if (c < 0x20) {
      text += "\\u00";
      text += HEX[c >> 4];
      text += HEX[c & 15];
    } else {
      text += static_cast<char>(c);
    }
  }
  text += '"';
}

void write_scalar(const TapeNode& node, std::string& text) {
  switch (node.kind) {
    case NodeKind::String:
      write_string(node, text);
      break;
    case NodeKind::Int64:
      text += std::to_string(node.i64);
      break;
    case NodeKind::UInt64:
      text += std::to_string(node.u64);
      break;
    case NodeKind::Float64: {
      require(std::isfinite(node.f64), "float node is not finite");
      char digits[24];
      // write_double fills digits and returns the length before append runs, so no terminator is
      // needed.
      text.append(digits, quarvel::number_text::write_double(digits, node.f64));
      break;
    }
    case NodeKind::True:
      text += "true";
      break;
    case NodeKind::False:
      text += "false";
      break;
    case NodeKind::Null:
      text += "null";
      break;
    default:
      fail("container where a scalar was expected");
  }
}

// Walks the tape as one value, checking its shape, and writes it as compact JSON.
std::string write_tape(const std::vector<TapeNode>& tape) {
  // left counts the elements or members still to be finished. A key does not count by itself: an
  // object with one member has count 1 but takes two further nodes when its value is a scalar.
  struct Frame {
    bool object;
    std::uint64_t left;
  };
  std::vector<Frame> stack;
  std::string text;
  std::size_t k = 0;
  do {
    if (!stack.empty() && stack.back().object) {
      require(k < tape.size() && tape[k].kind == NodeKind::String, "object member without key");
      write_string(tape[k++], text);
      text += ':';
    }
    require(k < tape.size(), "tape ends inside a container");
    const TapeNode& node = tape[k++];
    if (node.kind == NodeKind::Object || node.kind == NodeKind::Array) {
      const bool object = node.kind == NodeKind::Object;
      text += object ? '{' : '[';
      // Empty containers are closed at once and never pushed; a frame with left at 0 would wrap
      // around when decremented below.
      if (node.count != 0) {
        require(node.count <= tape.size(), "container count beyond the tape");
        stack.push_back({object, node.count});
        require(stack.size() <= MAX_DEPTH, "nesting beyond the limit");
        // In a do-while, continue jumps to the condition, which holds because a frame was just
        // pushed. The next pass writes the container's first child.
        continue;
      }
      text += object ? '}' : ']';
    } else {
      write_scalar(node, text);
    }
    // A finished value may finish its parents too. For [[1]], writing 1 takes the inner frame from
    // 1 to 0, which closes and pops it, and then the outer frame likewise. For [1,2], the first
    // element leaves 1, so a comma is written and the loop stops.
    while (!stack.empty()) {
      if (--stack.back().left != 0) {
        text += ',';
        break;
      }
      text += stack.back().object ? '}' : ']';
      stack.pop_back();
    }
  } while (!stack.empty());
  require(k == tape.size(), "tape holds more than one root value");
  return text;
}

bool is_integer(const TapeNode& node) {
  return node.kind == NodeKind::Int64 || node.kind == NodeKind::UInt64;
}

// The integer's sign and magnitude: 0 may be written as either kind ("-0" and "0").
std::pair<bool, std::uint64_t> integer_value(const TapeNode& node) {
  if (node.kind == NodeKind::UInt64 || node.i64 >= 0) {
    return {false, node.kind == NodeKind::UInt64 ? node.u64 : static_cast<std::uint64_t>(node.i64)};
  }
  // Negating after the conversion to unsigned avoids signed overflow for the smallest value: -2^63
  // gives the magnitude 2^63, and -5 gives 5.
  return {true, 0 - static_cast<std::uint64_t>(node.i64)};
}

bool same_node(const TapeNode& a, const TapeNode& b) {
  if (is_integer(a) && is_integer(b)) return integer_value(a) == integer_value(b);
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case NodeKind::String:
      return a.length == b.length && std::memcmp(a.text, b.text, a.length) == 0;
    case NodeKind::Object:
    case NodeKind::Array:
      // Comparing counts is enough here, because the children are later nodes of the tape and
      // std::equal reaches them in turn.
      return a.count == b.count;
    case NodeKind::Float64:
      // Comparing bits rather than values tells -0.0 from 0.0, so a lost sign is caught.
      return std::bit_cast<std::uint64_t>(a.f64) == std::bit_cast<std::uint64_t>(b.f64);
    default:
      return true;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ParseBuffers copy(size);
  std::optional<std::vector<TapeNode>> tape = parse(data, size, copy);
  if (!tape) return 0;
  const std::string text = write_tape(*tape);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const ParseBuffers again_copy(text.size());
  std::optional<std::vector<TapeNode>> again = parse(bytes, text.size(), again_copy);
  if (!again || again->size() != tape->size() ||
      !std::equal(tape->begin(), tape->end(), again->begin(), same_node)) {
    std::fprintf(stderr, "fuzz-core: written as %s\n", text.c_str());
    fail(again ? "the text written from an accepted tape reads back differently"
               : "the text written from an accepted tape is rejected");
  }
  return 0;
}
