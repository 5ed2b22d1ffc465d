/*
 * Hands each fuzzer input unchanged to fuzzKnowledge and returns its result.
 */
#include <cstddef>
#include <cstdint>

#include "runner/internal/mcp/mcptools/fuzz/knowledge_entry.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return qvl::mcptools::fuzzKnowledge(data, size);
}
