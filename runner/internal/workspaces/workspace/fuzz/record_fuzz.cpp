// Feeds arbitrary bytes to the readers of what reaches the fleet from
// outside: a history checkpoint or a POST /runs body, and git's worktree
// list. A record that reads must write the same bytes after one more read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/base/json.hpp"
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
  auto v = qvl::base::Unmarshal(text);
  if (!v) return 0;
  roundTrip<qvl::workspace::Run>(*v);
  roundTrip<qvl::workspace::RunRequest>(*v);
  return 0;
}
