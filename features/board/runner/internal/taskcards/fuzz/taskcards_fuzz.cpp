// A task file and git outputs of any shape: the input is split at the
// first two NUL bytes into the file, the branch list and the log.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "features/board/runner/internal/taskcards/taskcards.hpp"
#include "platform/base/fuzz_corpus.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qvl::taskcards;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto [file, rest] = qvl::base::CutAtNul(in);
  const auto [branches, log] = qvl::base::CutAtNul(rest);
  TaskCard c = ParseTaskCard(file, "ABC-1");
  if (c.Done > c.Total || c.Done < 0) std::abort();
  const GitFacts f = ParseGitFacts(branches, log, log);
  c.Stage = StageOf(c, f);
  if (StageRank(c.Stage) > 5) std::abort();
  (void)ToJSON(c);
  return 0;
}
