// The tool gate's reading of a permission hook's body, under libFuzzer and
// in the package's tests.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qvl::decide {

int fuzzToolGate(const uint8_t* data, size_t size);

}  // namespace qvl::decide
