// Feeds arbitrary bytes, line by line, to both transcript line readers and
// both call extractors, and each extracted call to the classifier: the
// transcripts are other programs' files, so no line may end the process,
// and every effect the rules give has a known kind and a bounded text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <unordered_set>

#include "platform/base/text.hpp"
#include "runner/internal/usage/agentlog/audit.hpp"
#include "runner/internal/usage/agentlog/effects.hpp"

namespace {

void check(const std::vector<qvl::agentlog::Effect>& effects) {
  static const std::unordered_set<std::string_view> kSure = {"push", "deploy", "publish", "remote-write", "message", "machine", "database"};
  static const std::unordered_set<std::string_view> kUnsure = {"delegated", "tool", "shell"};
  size_t unsure_shell = 0;
  for (const auto& e : effects) {
    if (e.Sure ? !kSure.contains(e.Kind) : !kUnsure.contains(e.Kind)) std::abort();
    if (e.Kind == "shell") ++unsure_shell;
  }
  if (unsure_shell > 1) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qvl::agentlog;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t pos = 0;
  while (pos < in.size()) {
    size_t nl = in.find('\n', pos);
    size_t end = nl == std::string_view::npos ? in.size() : nl;
    std::string_view line = in.substr(pos, end - pos);
    pos = end + 1;
    for (auto reader : {&ReadClaude, &ReadCodex}) {
      if (auto t = reader(line); t && t->Role.empty() && !t->Text.empty()) std::abort();
    }
    for (auto extract : {&ClaudeCalls, &CodexCalls}) {
      for (const auto& c : extract(line)) check(Classify(c.Tool, c.Command, c.Input));
    }
  }
  // The whole input as one shell command.
  auto effects = ShellEffects("Bash", in);
  check(effects);
  for (const auto& e : effects) {
    if (qvl::base::RuneCount(e.What) > 161) std::abort();
  }
  (void)Say(in);
  (void)ServiceText(in);
  return 0;
}
