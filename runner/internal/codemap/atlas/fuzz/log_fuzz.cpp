// Feeds arbitrary bytes to the readers of what git and other door processes
// wrote: the log of the history (as the git past parses it) and the notes file. Whatever they hold, a
// commit names each file once and the walks over them stay in bounds.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "runner/internal/codemap/atlas/atlas.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qvl::atlas;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto commits = qvl::gitpast::parse(bytes).commits;
  for (const Commit& c : commits) {
    for (size_t i = 0; i < c.Files.size(); ++i)
      if (std::count(c.Files.begin(), c.Files.end(), c.Files[i]) != 1) std::abort();
  }
  const auto now = qvl::base::Time::FromUnix(1700000000);
  for (const Commit& c : commits) {
    if (c.Files.empty()) continue;
    (void)Render(readHistory(c.Files[0], true, commits, now));
    break;
  }
  (void)RenderOverview(overviewOf(commits, now, 12));
  (void)parseNotes(bytes);
  (void)noteKey(clean(bytes));
  return 0;
}
