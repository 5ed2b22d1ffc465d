// What the runner hands the debugger and connect tools, as text for an
// agent: one fuzz entry, run by the fuzz target and replayed by the tests.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qvl::mcptools {

// Formats the JSON in `data` every way the tools format a runner's reply.
int fuzzReplies(const uint8_t* data, size_t size);

}  // namespace qvl::mcptools
