// Feeds arbitrary bytes to the readers of what an app's scripts and its
// person leave in the app's folder: the .env settings file and the tail of
// a phase log. None may crash, and what they give back holds together.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "features/from-github/runner/apps.hpp"
#include "platform/base/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace fg = qvl::features::from_github;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const fg::EnvFile env = fg::readEnvText(text);
  if (env.names.size() != env.values.size()) std::abort();
  std::vector<std::string> hide;
  for (const auto& name : env.names) {
    const std::string raw = env.values.at(name);
    // A value written quoted reads back as itself.
    if (fg::unquote(qvl::base::ShellQuote(raw)) != raw) std::abort();
    hide.push_back(fg::unquote(raw));
  }
  const std::string last = fg::lastLine(text);
  if (last.size() > 202) std::abort();
  const auto lines = fg::tailLines(text, hide);
  if (lines.size() > 40) std::abort();
  for (const auto& l : lines) {
    if (l.empty() || l.find('\n') != std::string::npos) std::abort();
  }
  return 0;
}
