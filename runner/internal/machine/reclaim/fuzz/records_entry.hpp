// One fuzz entry over the reclaim library's readers of outside text.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qvl::reclaim {

// Reads `data` as a manifest, a receipt line, a model name and an
// OLLAMA_HOST value; traps on a broken invariant.
int fuzzRecords(const uint8_t* data, size_t size);

}  // namespace qvl::reclaim
