/*
 * Finds command-line tools, looking on PATH first and then in a ranked list of install folders.
 * Finder reaches the machine only through the functions in its System, so another set of answers
 * can stand in for the real ones. Git has its own search, because on macOS a git on PATH may be
 * just the system's stub, and its result is remembered under a lock. The free functions share one
 * Finder for the process, while GitFailureReason and WithDirsOf work on text alone.
 */
#include "platform/sys/toolpath.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <set>

#include "platform/base/context.hpp"
#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/proc/proc.hpp"

namespace qvl::sys::toolpath {
namespace {

constexpr std::string_view kShimGit = "/usr/bin/git";
constexpr std::string_view kCommandLineTools = "/Library/Developer/CommandLineTools";

// stat follows links, so a dangling link does not count; anything but a folder does, and the
// execute bit is not looked at.
bool isFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// A failed start, a non-zero exit and a timeout all become empty text, which callers skip as "no
// developer folder".
std::string xcodeSelect() {
  proc::Command cmd;
  cmd.argv = {"/usr/bin/xcode-select", "-p"};
  cmd.timeout = std::chrono::seconds(10);
  auto out = proc::Run(Context::Background(), cmd);
  if (!out || out->exit_code != 0 || out->timed_out) return "";
  return base::TrimSpace(out->out);
}

// Install folders where the candidate is listed whether it exists or not.
constexpr std::string_view kFixedHomeFirst[] = {".local/bin", ".grok/bin", ".claude/local", ".bun/bin", ".cargo/bin"};
constexpr std::string_view kFixedSystem[] = {"/opt/homebrew/bin", "/usr/local/bin"};
constexpr std::string_view kFixedHomeLater[] = {".local/share/mise/shims"};

}  // namespace

System DefaultSystem() {
  System s;
#if defined(__APPLE__)
  s.darwin = true;
#endif
  s.home = [] {
    auto h = base::UserHomeDir();
    return h ? *h : std::string();
  };
  s.look_path = [](std::string_view name) { return proc::LookPath(name); };
  s.is_file = isFile;
  s.glob = [](const std::string& pattern) {
    auto g = base::Glob(pattern);
    return g ? *g : std::vector<std::string>();
  };
  s.getenv = [](std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    return v ? std::string(v) : std::string();
  };
  s.xcode_select = xcodeSelect;
  return s;
}

Finder::Finder(System sys) : sys_(std::move(sys)) {}

// The order is the ranking: Find and resolveGit take the first entry that is a file. Only the
// globbed entries are known to exist.
std::vector<std::string> Finder::Candidates(std::string_view name) const {
  // Without a home folder the "~" rows start from the empty text.
  std::string home = sys_.home();
  std::vector<std::string> c;
  for (auto rel : kFixedHomeFirst) c.push_back(base::Join(home, rel, name));
  for (auto dir : kFixedSystem) c.push_back(base::Join(dir, name));
  for (auto rel : kFixedHomeLater) c.push_back(base::Join(home, rel, name));
  c.push_back(base::Join("/usr/local/go/bin", name));
  c.push_back(base::Join(home, "sdk/go/bin", name));
  c.push_back(base::Join(home, ".local/share/fnm/aliases/default/bin", name));
  for (std::string_view rel :
       {".local/share/fnm/node-versions/*/installation/bin", ".nvm/versions/node/*/bin", "Library/pnpm"}) {
    std::vector<std::string> hits = sys_.glob(base::Join(home, rel, name));
    // Descending byte order: the comparison is of the text, not of versions.
    std::sort(hits.begin(), hits.end(), std::greater<>());
    // Under one pattern v9.1.0 comes ahead of v20.1.0, as '9' sorts above '2'. Sorting each
    // pattern separately keeps the fnm hits before the nvm ones.
    c.insert(c.end(), hits.begin(), hits.end());
  }
  return c;
}

// PATH is tried for every name before any install folder, so with {"a", "b"} a "b" on PATH beats
// an "a" in ~/.local/bin.
std::string Finder::Find(const std::vector<std::string>& names) const {
  for (const auto& n : names) {
    if (auto p = sys_.look_path(n)) return *p;
  }
  for (const auto& n : names) {
    for (const auto& c : Candidates(n)) {
      if (sys_.is_file(c)) return c;
    }
  }
  return "";
}

std::string Finder::developerDir() const {
  std::string d = base::TrimSpace(sys_.getenv("DEVELOPER_DIR"));
  if (!d.empty()) return d;
  return base::TrimSpace(sys_.xcode_select());
}

Result<std::string> Finder::resolveGit() const {
  if (!sys_.darwin) {
    if (auto p = sys_.look_path("git")) return *p;
    for (const auto& c : Candidates("git")) {
      if (sys_.is_file(c)) return c;
    }
    return Fail(Error(ErrNoGit));
  }
  auto on_path = sys_.look_path("git");
  // The stub exists even without the developer tools, so finding it proves nothing; the search
  // goes on for a real git.
  if (on_path && *on_path != kShimGit) return *on_path;
  for (std::string_view dir : {"/opt/homebrew/bin", "/usr/local/bin"}) {
    std::string c = std::string(dir) + "/git";
    if (sys_.is_file(c)) return c;
  }
  // The list is built before the loop starts, so xcode-select may run here for up to 10 s; that is
  // why the cheaper checks come first.
  for (const std::string& dev : {developerDir(), std::string(kCommandLineTools)}) {
    if (dev.empty()) continue;
    std::string c = base::Join(dev, "usr/bin/git");
    if (sys_.is_file(c)) return c;
  }
  // Nothing usable was found: with the stub present the developer tools are what is lacking,
  // without it there is no git at all.
  if (!on_path && !sys_.is_file(std::string(kShimGit))) return Fail(Error(ErrNoGit));
  return Fail(Error(ErrNoCommandLineTools));
}

// The lock is held through the search, so concurrent callers wait for one result. A remembered
// path is checked again on each call, and failures are not remembered, so a git installed later is
// found.
Result<std::string> Finder::Git() {
  std::lock_guard lock(mu_);
  if (!git_.empty() && sys_.is_file(git_)) return git_;
  auto r = resolveGit();
  if (!r) {
    git_.clear();
    return r;
  }
  git_ = *r;
  return r;
}

// Looks only in the developer folders: Git may succeed with a Homebrew git while this answers
// false.
bool Finder::CommandLineToolsInstalled() const {
  if (!sys_.darwin) return true;
  for (const std::string& dev : {developerDir(), std::string(kCommandLineTools)}) {
    if (dev.empty()) continue;
    if (sys_.is_file(base::Join(dev, "usr/bin/git"))) return true;
  }
  return false;
}

namespace {
Finder& processFinder() {
  static Finder f(DefaultSystem());
  return f;
}
}  // namespace

std::string Find(const std::vector<std::string>& names) { return processFinder().Find(names); }
Result<std::string> Git() { return processFinder().Git(); }
bool CommandLineToolsInstalled() { return processFinder().CommandLineToolsInstalled(); }

std::optional<Error> GitFailureReason(std::string_view output) {
  std::string low = base::ToLower(output);
  for (std::string_view needle :
       {"xcrun: error: invalid active developer path", "no developer tools were found", "xcode-select: note:"}) {
    if (low.find(needle) != std::string::npos) return Error(ErrNoCommandLineTools);
  }
  return std::nullopt;
}

// New folders go at the end, so existing entries keep precedence: "/usr/bin:/bin" with
// {"/opt/x/git", "/bin/ls", "node"} gives "/usr/bin:/bin:/opt/x".
std::string WithDirsOf(std::string_view path_value, const std::vector<std::string>& tools) {
  std::string out(path_value);
  std::set<std::string> seen;
  if (!path_value.empty()) {
    for (const auto& e : base::Split(path_value, ":")) seen.insert(base::Clean(e));
  }
  for (const auto& t : tools) {
    if (t.empty() || t[0] != '/') continue;
    std::string dir = base::Dir(t);
    if (!seen.insert(dir).second) continue;
    // An empty PATH entry means the current folder, so no colon may lead the text.
    if (!out.empty()) out += ":";
    out += dir;
  }
  return out;
}

}  // namespace qvl::sys::toolpath
