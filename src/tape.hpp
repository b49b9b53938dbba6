// The flat node list the validation pass writes and the object-building walk reads.
#pragma once

#include <cstdint>

namespace quarvel {

enum class NodeKind : std::uint8_t {
  String,   // text, length: unescaped UTF-8 content, in the padded input
  Object,   // count: number of members
  Array,    // count: number of elements
  Int64,    // i64
  UInt64,   // u64
  Float64,  // f64
  True,
  False,
  Null,
};

// One value or key, in document order (a container precedes its contents; each object member
// contributes its key's String node followed by its value's nodes).
struct TapeNode {
  NodeKind kind;
  bool ascii;            // whether a String's content is all ASCII
  std::uint32_t length;  // byte length of a String's content
  union {
    const char* text;
    std::uint64_t count;
    std::int64_t i64;
    std::uint64_t u64;
    double f64;
  };
};
static_assert(sizeof(TapeNode) == 16);

}  // namespace quarvel
