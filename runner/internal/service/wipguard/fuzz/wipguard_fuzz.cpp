// Feeds arbitrary bytes to the guard's readers of text other programs
// write: the policy file, a transcript line's working folder, a gitleaks
// report, git's status and worktree listings, and a remote address. The
// first byte picks the reader; every result keeps its reader's promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "runner/internal/service/wipguard/wipguard.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  namespace w = qvl::wipguard;
  switch (data[0] % 6) {
    case 0: {
      std::string problem;
      w::Config c = w::ParseConfig(text, &problem);
      if (c.SessionDays < 1) std::abort();
      break;
    }
    case 1:
      if (w::cwdOfLine(text).size() > text.size()) std::abort();
      break;
    case 2:
      (void)w::gitleaksFiles(text, "/tmp/qvl-wipguard-scan-1/src");
      break;
    case 3:
      for (const auto& p : w::porcelainPaths(text)) {
        if (p.empty() || p.find('\0') != std::string::npos) std::abort();
      }
      break;
    case 4:
      for (const auto& p : w::worktreePaths(text)) {
        if (p.empty() || p.find('\0') != std::string::npos) std::abort();
      }
      break;
    default:
      // Lower-casing turns each byte that is not UTF-8 into U+FFFD.
      if (w::NormRemote(text).size() > 3 * text.size()) std::abort();
      break;
  }
  return 0;
}
