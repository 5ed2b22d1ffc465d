// Feeds arbitrary bytes, line by line, to the four journal parsers and their
// dedup keys, and whole to the index file's reader: the journals are other
// programs' files and the index lives in the home folder, so no input may
// end the process, an event read from a line never has a negative count,
// and the index's scanner reads every text as the JSON decoder alone does.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/base/json.hpp"
#include "runner/internal/usage/tokens/index.hpp"
#include "runner/internal/usage/tokens/sources.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qvl::tokens;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  static const ClaudeCode claude("/nonexistent-home");
  static const Codex codex("/nonexistent-home");
  static const Lanes lanes("/nonexistent-home");
  static const Local local("/nonexistent-home");
  const Source* sources[] = {&claude, &codex, &lanes, &local};
  for (const Source* src : sources) {
    FileContext ctx;
    size_t pos = 0;
    while (pos < in.size()) {
      size_t nl = in.find('\n', pos);
      size_t end = nl == std::string_view::npos ? in.size() : nl + 1;
      std::string_view line = in.substr(pos, end - pos);
      pos = end;
      if (const auto* d = dynamic_cast<const deduper*>(src)) (void)d->dedupKey(line);
      if (auto ev = src->Parse("/nonexistent-home/x.jsonl", line, ctx)) {
        if (ev->Agent != src->Name()) std::abort();
        if (ev->Agent == "codex" && ev->Input < 0) std::abort();
        (void)qvl::base::Marshal(ToJSON(*ev));
        (void)eventKey(*ev);
      }
    }
  }
  if (auto v = qvl::base::Unmarshal(in)) {
    indexState st;
    if (FromJSON(*v, st)) (void)qvl::base::Marshal(ToJSON(st));
  }
  // The index as a refresh loads it: the files first, the keys on demand.
  // Its scanner must read every text as the JSON decoder alone does.
  auto got = parseIndex(in);
  auto decoded = parseIndexValues(in);
  if (got.has_value() != decoded.has_value()) std::abort();
  if (got) {
    if (got->state.version != decoded->state.version || got->idsText != decoded->idsText ||
        qvl::base::Marshal(ToJSON(got->state)) != qvl::base::Marshal(ToJSON(decoded->state))) {
      std::abort();
    }
    if (!got->idsText.empty()) (void)claimsOf(got->idsText, got->state);
    (void)qvl::base::Marshal(ToJSON(got->state));
  }
  return 0;
}
