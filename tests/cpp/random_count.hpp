// The size of the seeded random tests, which a short run (under emulation) divides.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <string>

namespace quarvel_test {

// full, divided by QUARVEL_RANDOM_DIVISOR when it is set (./dev test sets it for the aarch64 unit
// tests it runs under emulation); never below 1.
template <class Count>
Count random_count(Count full) {
  const char* env = std::getenv("QUARVEL_RANDOM_DIVISOR");
  const unsigned long divisor = env != nullptr && *env != '\0' ? std::stoul(env) : 1;
  const Count count = static_cast<Count>(full / static_cast<Count>(divisor == 0 ? 1 : divisor));
  return count > 0 ? count : Count{1};
}

}  // namespace quarvel_test
