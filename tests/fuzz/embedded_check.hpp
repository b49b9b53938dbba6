// The Python-level harnesses: embedded_check.cpp holds libFuzzer's entry points, which start an
// interpreter, define check from this source and call check(data) with every input as bytes.
// Whatever check raises is a finding.
#pragma once

namespace embedded_check {

// Python source defining check(data), one per harness.
extern const char* const SOURCE;

}  // namespace embedded_check
