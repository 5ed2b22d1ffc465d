// The readers of what other programs hand the knowledge tools: the lane
// queue's status JSON and the runner's recall reply, as the tools format
// them. One entry for the fuzz target and for the corpus replay of the tests.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qvl::mcptools {

int fuzzKnowledge(const uint8_t* data, size_t size);

}  // namespace qvl::mcptools
