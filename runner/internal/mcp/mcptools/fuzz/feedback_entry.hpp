// A feedback note as the runner hands it on, made into the note's
// scenario: one fuzz entry, run by the fuzz target and replayed by the
// tests.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qvl::mcptools {

// Builds the scenario of the note whose runner answer is the JSON in
// `data`, and checks what the agent will read of it.
int fuzzFeedbackNote(const uint8_t* data, size_t size);

}  // namespace qvl::mcptools
