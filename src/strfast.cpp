// The str layout probe that switches the direct UTF-8 path on or off.
#include "strfast.hpp"

#include <cstring>
#include <string_view>

#include "ref.hpp"

namespace quarvel::strfast {

std::atomic<bool> ENABLED{false};

namespace {

constexpr std::string_view PROBE_TEXTS[] = {
    "",
    "a",
    "hello, quarvel: a longer ascii probe string",
    "\xC3\xA9",
    "\xE6\x97\xA5\xE6\x9C\xAC",
    "\xF0\x9F\x94\xA5x",
    "mixed \xC3\xA9 text",
};

bool is_ascii(std::string_view text) noexcept {
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

}  // namespace

int probe_layout() noexcept {
#ifdef QUARVEL_NO_STR_FASTPATH
  // A test build that always takes the C-API path, to show both paths write the same text.
  return 0;
#endif
  bool all_pass = true;
  for (std::string_view text : PROBE_TEXTS) {
    Ref str = Ref::steal(PyUnicode_FromString(text.data()));
    if (!str) return -1;
    Py_ssize_t size = 0;
    const char* api = PyUnicode_AsUTF8AndSize(str.get(), &size);
    if (api == nullptr) {
      PyErr_Clear();
      all_pass = false;
      continue;
    }
    Utf8View direct = direct_utf8(str.get());
    auto* header = reinterpret_cast<PyASCIIObject*>(str.get());
    bool compact_ascii = header->state.compact && header->state.ascii;
    auto n = static_cast<Py_ssize_t>(text.size());
    bool pass = direct.data != nullptr && direct.size == n && direct.data == api && size == n &&
                std::memcmp(direct.data, text.data(), text.size()) == 0 &&
                compact_ascii == is_ascii(text);
    all_pass = all_pass && pass;
  }
  return all_pass ? 1 : 0;
}

}  // namespace quarvel::strfast
