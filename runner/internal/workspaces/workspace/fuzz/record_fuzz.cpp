// Feeds arbitrary bytes to the readers of what reaches the fleet from
// outside: a history checkpoint or a POST /runs body, a saved events file,
// and git's worktree list. A record that reads must write the same bytes after one more read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/base/json.hpp"
#include "runner/internal/workspaces/workspace/registry.hpp"
#include "runner/internal/workspaces/workspace/run.hpp"
#include "runner/internal/workspaces/workspace/worktree.hpp"

namespace {

template <class T>
void roundTrip(const qvl::base::Json& v) {
  T first;
  if (!FromJSON(v, first)) return;
  const std::string once = qvl::base::Marshal(ToJSON(first));
  auto back = qvl::base::Unmarshal(once);
  if (!back) std::abort();
  T second;
  if (!FromJSON(*back, second)) std::abort();
  if (qvl::base::Marshal(ToJSON(second)) != once) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)qvl::workspace::parseWorktreeList(text);
  // A saved events file, fed whole and in two pieces, with a small budget:
  // both reads agree, and what is kept stays within the budget.
  {
    constexpr size_t kBudget = 256;
    qvl::workspace::EventTailDecoder whole(kBudget);
    (void)whole.Feed(text);
    qvl::workspace::RunEventsTail a = std::move(whole).Finish();
    qvl::workspace::EventTailDecoder split(kBudget);
    if (split.Feed(text.substr(0, text.size() / 2))) (void)split.Feed(text.substr(text.size() / 2));
    qvl::workspace::RunEventsTail b = std::move(split).Finish();
    if (a.lines != b.lines || a.dropped != b.dropped || a.err.has_value() != b.err.has_value()) std::abort();
    size_t kept = 0;
    for (const auto& l : a.lines) kept += l.size() + 32;
    if (a.lines.size() > 1 && kept > kBudget) std::abort();
  }
  auto v = qvl::base::Unmarshal(text);
  if (!v) return 0;
  roundTrip<qvl::workspace::Run>(*v);
  roundTrip<qvl::workspace::RunRequest>(*v);
  return 0;
}
