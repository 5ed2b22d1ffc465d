// The permission hook's body as the tool gate reads it: an agent sends it,
// so no body may end the process.
#include <cstddef>
#include <cstdint>

#include "runner/internal/foundation/decide/fuzz/toolgate_entry.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return qvl::decide::fuzzToolGate(data, size); }
