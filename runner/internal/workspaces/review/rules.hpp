// What a review reads of a diff and says to the reviewer: the added lines,
// the repository's rules over them, the prompt, and the test that an
// answer is a review at all.
//
//   auto added = review::addedLines(diff);
//   auto found = review::checkArchitecture(added);
//   std::string prompt = review::reviewPrompt("working", diff, outcomes, found);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/json.hpp"

namespace qvl::review {

// One line the diff adds: the file on the new side, its line number there
// and the text after the "+".
struct AddedLine {
  std::string File{};
  int64_t Line = 0;
  std::string Text{};
};

// One rule the added lines break.
struct ArchViolation {
  std::string Rule{};
  std::string Severity{};  // "error" or "warn"
  std::string File{};
  int64_t Line = 0;
  std::string Evidence{};
  std::string Why{};
};
[[nodiscard]] base::Json ToJSON(const ArchViolation& v);

// One check as run (or taken from the cache).
struct HarnessOutcome {
  std::string Name{};
  std::string Cmd{};
  std::string Cwd{};
  bool OK = false;
  bool Cached = false;
  std::string Tail{};
  int ExitCode = -1;
};
[[nodiscard]] base::Json ToJSON(const HarnessOutcome& o);

// The import paths a core file may take from outside the standard library:
// any path that begins with one of `prefixes` (the YAML library), and the
// repository's own core `modules`, each alone or followed by "/".
struct CoreRule {
  std::vector<std::string> prefixes{"gopkg.in/yaml.v3"};
  std::vector<std::string> modules{};
};

// True when `word` stands in `s` with a word boundary on both sides.
[[nodiscard]] bool hasWord(std::string_view s, std::string_view word);

// The added lines of a unified diff, in diff order.
[[nodiscard]] std::vector<AddedLine> addedLines(std::string_view diff);
// The distinct files of `lines`, in order of first appearance.
[[nodiscard]] std::vector<std::string> filesOf(const std::vector<AddedLine>& lines);
// The rules broken by `lines`, in diff order and then rule order.
[[nodiscard]] std::vector<ArchViolation> checkArchitecture(const std::vector<AddedLine>& lines,
                                                           const CoreRule& core = {});
// The reviewer's question.
[[nodiscard]] std::string reviewPrompt(std::string_view scope, std::string_view diff,
                                       const std::vector<HarnessOutcome>& outcomes,
                                       const std::vector<ArchViolation>& violations);
// True when the text holds one JSON object between its first "{" and last
// "}" whose `summary`, when present, is text.
[[nodiscard]] bool looksLikeReview(std::string_view text);

}  // namespace qvl::review
