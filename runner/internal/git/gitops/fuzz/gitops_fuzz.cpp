// Feeds arbitrary bytes to the readers of git's history output (log lines,
// ref decorations, blame porcelain) and of git's checkout messages. None may
// crash, and their results must hold together.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "runner/internal/git/gitops/blocked.hpp"
#include "runner/internal/git/gitops/history.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  for (const auto& c : qvl::gitops::parseLog(in)) {
    if (c.Hash.size() > size || c.Msg.size() > size) std::abort();
  }
  (void)qvl::gitops::splitRefs(in);
  if (qvl::gitops::parseBlamePorcelain(in).size() > size) std::abort();
  (void)qvl::gitops::firstLineOfText(in);
  (void)qvl::gitops::indentedFiles(in);
  if (qvl::gitops::lastQuoted(in).size() > size) std::abort();
  return 0;
}
