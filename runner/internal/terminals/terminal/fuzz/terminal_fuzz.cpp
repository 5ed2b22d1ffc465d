// Feeds arbitrary bytes to the terminals' readers of outside input: a
// transcript record (the folder is shared with the command-line program),
// a viewer's control message, terminal output as the previews, tails and
// the waiting detection and the conversation links read it, and `ps`
// output. A record that reads must write the same bytes after one more
// read; every conversation id found must be one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/base/json.hpp"
#include "runner/internal/terminals/terminal/preview.hpp"
#include "runner/internal/terminals/terminal/session.hpp"
#include "runner/internal/terminals/terminal/threads.hpp"
#include "runner/internal/terminals/terminal/transcript.hpp"
#include "runner/internal/terminals/terminal/viewer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto rec = qvl::terminal::RecordFromJSON(text)) {
    const std::string once = qvl::base::Marshal(qvl::terminal::ToJSON(*rec));
    auto again = qvl::terminal::RecordFromJSON(once);
    if (!again || qvl::base::Marshal(qvl::terminal::ToJSON(*again)) != once) std::abort();
  }
  (void)qvl::terminal::parseControl(text);
  (void)qvl::terminal::CleanTail(text, 40);
  // Undoing the editor's wraps only takes bytes out.
  if (qvl::terminal::UnwrapEdges(text).size() > text.size()) std::abort();
  (void)qvl::terminal::Preview(text);
  (void)qvl::terminal::waitingIn(text);
  (void)qvl::terminal::stripANSI(text);
  (void)qvl::terminal::occupiedFrom(text, {1, 2, 3});
  (void)qvl::terminal::parseLstart(text);
  auto [thread, agent] = qvl::terminal::ThreadFromTail(text);
  if (!thread.empty() && !qvl::terminal::threadID(thread)) std::abort();
  auto named = qvl::terminal::ThreadsNamedIn(text);
  if (named.size() > qvl::terminal::kMaxNamedThreads + 1) std::abort();
  for (const auto& id : named) {
    if (id.size() != 36 || !qvl::terminal::threadID(id)) std::abort();
  }
  (void)qvl::terminal::parseParents(text);
  return 0;
}
