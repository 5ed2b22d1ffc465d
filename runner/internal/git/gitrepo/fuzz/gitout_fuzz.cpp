// Feeds arbitrary bytes to the readers of git's output: the porcelain v2
// status, the numstat diff and git's quoted paths. None may crash, and what
// they return must hold together.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "runner/internal/git/gitrepo/status.hpp"
#include "runner/internal/git/gitrun/gitrun.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  qvl::gitrepo::StatusV2 st = qvl::gitrepo::parseStatusV2(in);
  for (const auto& e : st.Entries) {
    if (e.Path.size() > size) std::abort();
  }
  auto changes = qvl::gitrepo::changesFromV2("/nonexistent", st.Entries, qvl::gitrun::parseNumstat(in));
  if (changes.size() != st.Entries.size()) std::abort();
  (void)qvl::gitrun::numstatPath(in);
  if (qvl::gitrun::unquotePath(in).size() > size) std::abort();
  return 0;
}
