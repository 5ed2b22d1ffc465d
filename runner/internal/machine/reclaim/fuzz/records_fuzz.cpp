// The manifest, receipt, model-name and OLLAMA_HOST readers under libFuzzer.
#include <cstddef>
#include <cstdint>

#include "runner/internal/machine/reclaim/fuzz/records_entry.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return qvl::reclaim::fuzzRecords(data, size); }
