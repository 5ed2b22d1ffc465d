/*
 * Builds a scenario from an arbitrary JSON note and aborts when the text an agent would read
 * breaks a rule, so that the fuzzer reports the input. Input that is not JSON, or a note refused
 * with the expected message, ends with 0.
 */
#include "runner/internal/mcp/mcptools/fuzz/feedback_entry.hpp"

#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/mcp/mcptools/qa_tools.hpp"

namespace qvl::mcptools {

namespace {

// What reaches the agent holds no frame marker and no control byte other
// than line breaks and tabs.
bool shownSafely(std::string_view s) {
  if (base::Contains(s, "<<<") || base::Contains(s, ">>>")) return false;
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t' && c != '\n' && c != '\r') || u == 0x7f) return false;
  }
  return true;
}

}  // namespace

int fuzzFeedbackNote(const uint8_t* data, size_t size) {
  auto j = base::Unmarshal(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!j) return 0;
  constexpr std::string_view id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  auto read = feedbackFromNote(id, *j);
  if (!read) {
    if (!base::HasPrefix(read.error().Message(), "feedback note 0f8fad5b-d9cb-469f-a165-70867728950e")) std::abort();
    return 0;
  }
  const qarun::Scenario& s = read->Built;
  if (!base::HasPrefix(s.Title, "Feedback 0f8fad5b:") || !shownSafely(s.Title)) std::abort();
  // The empty check comes first because front() on an empty vector is undefined.
  if (s.Steps.empty() || s.Steps.front().Goto.empty()) std::abort();
  for (const qarun::Step& st : s.Steps) {
    if (!shownSafely(st.Label())) std::abort();
  }
  for (const std::string& n : read->Notes) {
    // The limit counts characters, not bytes, so 304 two-byte letters pass.
    if (!shownSafely(n) || base::RuneCount(n) > 300 + 4) std::abort();
  }
  const base::Json notes = notesJSON(read->Notes);
  // Null must go with an empty list, and a value with a filled one.
  if (read->Notes.empty() != notes.is_null()) std::abort();
  return 0;
}

}  // namespace qvl::mcptools
