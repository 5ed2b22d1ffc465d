// Feeds arbitrary bytes to the readers of what a phone sends and of the
// allowed-phones file: a job body, the devices file, a repository address
// and a phone name; and the readers of what the phone's copy gives back: the
// dev server's output, the type checker's, the request's address and git's
// list of touched paths. The first byte picks the reader; every result
// keeps its reader's promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/workspaces/pocketrun/execute.hpp"
#include "runner/internal/workspaces/pocketrun/patch.hpp"
#include "runner/internal/workspaces/pocketrun/pocketrun.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  namespace p = qvl::pocketrun;
  if (data[0] >= 0xF0) {
    switch (data[0] - 0xF0) {
      case 0: {
        std::vector<p::LogEntry> logs;
        for (const std::string& line : qvl::base::Split(text, "\n")) logs.push_back({p::LevelOf(line), 0, line});
        if (auto e = p::ExceptionFrom(logs, "/c", 500)) {
          // A folder may be named "..n"; only ".." itself climbs out.
          const std::string& file = e->At ? e->At->File : std::string();
          if (e->At && (file == ".." || file.starts_with("../") || file.starts_with("/") ||
                        file.find("node_modules") != std::string::npos)) {
            std::abort();
          }
        }
        break;
      }
      case 1:
        if (p::TypeErrors(text, "/c").size() > 20) std::abort();
        break;
      case 2:
        if (auto t = p::RequestTarget(text, 1); t && !t->starts_with("http://127.0.0.1:1/")) std::abort();
        break;
      case 3:
        if (p::StartFailure(text).Stack != text) std::abort();
        break;
      default:
        for (const std::string& path : p::NumstatPaths(text)) {
          if (path.empty()) std::abort();
        }
        break;
    }
    return 0;
  }
  switch (data[0] % 4) {
    case 0: {
      auto v = qvl::base::Unmarshal(text);
      if (!v) break;
      // The decoder writes each byte that is not UTF-8 as U+FFFD (3 bytes).
      auto job = p::JobFromJSON(*v);
      if (job && job->Patch.size() > 3 * text.size()) std::abort();
      break;
    }
    case 1:
      for (const auto& d : p::ParseDevices(text)) {
        if (d.ID.size() > 3 * text.size()) std::abort();
      }
      break;
    case 2: {
      const std::string key = p::RepoKey(text);
      if (!key.empty() && key.find('/') == std::string::npos) std::abort();
      break;
    }
    default: {
      const std::string name = p::PhoneName(text);
      // At most 40 bytes kept, and the last character adds at most 4.
      if (name.empty() || name.size() > 44) std::abort();
      break;
    }
  }
  return 0;
}
