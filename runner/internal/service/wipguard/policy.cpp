// The guard policy, the hold rules and the folders of recent agent
// sessions.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/lines.hpp"
#include "platform/base/regex.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/service/wipguard/wipguard.hpp"

namespace qvl::wipguard {

namespace {

// What the guard reads of a policy file.
constexpr size_t kMaxPolicy = size_t{1} << 20;
// What it reads of a transcript to find its working folder.
constexpr size_t kCwdScan = 262144;
// How deep it walks the session folders.
constexpr int kSessionDepth = 8;

std::vector<std::string> stringList(const base::Json& v) {
  std::vector<std::string> out;
  if (!v.is_array()) return out;
  for (const auto& e : v.as_array()) {
    if (e.is_string()) out.push_back(e.as_string());
  }
  return out;
}

}  // namespace

bool Config::MirrorTranscripts() const { return Backup && !Backup->Host.empty() && Transcripts; }

Config ParseConfig(std::string_view text, std::string* problem) {
  Config c;
  auto v = base::Unmarshal(text);
  if (!v) {
    if (problem != nullptr) *problem = v.error().Message();
    return c;
  }
  if (!v->is_object()) {
    if (problem != nullptr) *problem = "the policy is not a JSON object";
    return c;
  }
  if (const base::Json* f = v->find("roots")) c.Roots = stringList(*f);
  if (const base::Json* f = v->find("pushRemotes")) c.PushRemotes = stringList(*f);
  if (const base::Json* f = v->find("holdRemotes")) c.HoldRemotes = stringList(*f);
  if (const base::Json* f = v->find("sessionDays"); f != nullptr && f->is_number()) {
    const double d = f->as_double();
    if (d >= 1 && d <= 36500) c.SessionDays = static_cast<int>(d);
  }
  if (const base::Json* f = v->find("backup"); f != nullptr && f->is_object()) {
    wipguard::Backup b;
    if (const base::Json* h = f->find("host"); h != nullptr && h->is_string()) b.Host = base::TrimSpace(h->as_string());
    if (const base::Json* d = f->find("dir"); d != nullptr && d->is_string()) b.Dir = d->as_string();
    c.Backup = std::move(b);
  }
  if (const base::Json* f = v->find("transcripts"); f != nullptr && f->is_bool()) c.Transcripts = f->as_bool();
  return c;
}

Config LoadConfig(const std::string& path, std::string* problem) {
  if (path.empty()) return {};
  auto text = base::ReadFileLimit(path, kMaxPolicy);
  if (!text) {
    if (!Is(text.error(), ErrNotExist) && problem != nullptr) *problem = text.error().Message();
    return {};
  }
  return ParseConfig(*text, problem);
}

std::string DefaultConfigPath(std::string_view home) {
  return home.empty() ? "" : base::Join(home, ".quorvel", "guard.json");
}

std::string DefaultStatePath(std::string_view home) {
  return home.empty() ? "" : base::Join(home, ".qvl", "unpushed.json");
}

std::string NormRemote(std::string_view address) {
  static const base::Regex scp = base::Regex::MustCompile(R"(^[^/@]+@([^:/]+):(.+)$)");
  static const base::Regex scheme = base::Regex::MustCompile(R"(^[a-z+]+://)");
  std::string s = base::ToLower(base::TrimSpace(address));
  if (!scheme.Match(s)) {
    if (auto m = scp.FindSubmatch(s); m && m->size() == 3) s = (*m)[1] + "/" + (*m)[2];
  }
  s = scheme.ReplaceAllLiteral(s, "");
  const size_t at = s.find('@');
  const size_t slash = s.find('/');
  if (at != std::string::npos && (slash == std::string::npos || at < slash)) s = s.substr(at + 1);
  if (s.ends_with("/")) s.pop_back();
  if (s.ends_with(".git")) s.resize(s.size() - 4);
  return s;
}

bool matchRemote(std::string_view address, const std::vector<std::string>& patterns) {
  const std::string a = NormRemote(address);
  return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& p) {
    const std::string n = NormRemote(p);
    return !n.empty() && a.starts_with(n);
  });
}

std::string remoteURL(const Context& ctx, const std::string& folder) {
  GitRun sym = git(ctx, folder, {}, {"symbolic-ref", "--quiet", "--short", "HEAD"});
  const std::string branch = sym.ok() ? base::TrimSpace(sym.out) : "";
  std::string remote;
  if (!branch.empty()) {
    GitRun r = git(ctx, folder, {}, {"config", "--get", "branch." + branch + ".remote"});
    const std::string name = base::TrimSpace(r.out);
    if (r.ok() && !name.empty() && name != "." && !name.starts_with("-")) remote = name;
  }
  if (remote.empty()) {
    GitRun r = git(ctx, folder, {}, {"remote"});
    if (r.ok()) {
      for (const auto& n : base::Fields(r.out)) {
        if (n.starts_with("-")) continue;
        if (remote.empty() || n == "origin") remote = n;
        if (n == "origin") break;
      }
    }
  }
  if (remote.empty()) return "";
  GitRun u = git(ctx, folder, {}, {"remote", "get-url", remote});
  return u.ok() ? base::TrimSpace(u.out) : "";
}

std::string Config::HoldReason(const Context& ctx, const std::string& folder, bool from_sessions) const {
  const std::string address = remoteURL(ctx, folder);
  if (!address.empty() && Backup && !Backup->Host.empty() && Backup->owns(address)) return "";
  if (address.empty() && from_sessions) return "no remote: this work lives only on this machine";
  if (!address.empty() && matchRemote(address, HoldRemotes)) {
    return "remote " + NormRemote(address) + " is in holdRemotes of ~/.quorvel/guard.json: kept on this machine";
  }
  if (address.empty() || !from_sessions || matchRemote(address, PushRemotes)) return "";
  return "remote " + NormRemote(address) + " is not in pushRemotes of ~/.quorvel/guard.json: not pushed";
}

// ---- session folders ----

std::string cwdOfLine(std::string_view line) {
  static const base::Regex re = base::Regex::MustCompile(R"re("cwd"\s*:\s*"((?:[^"\\]|\\.)*)")re");
  auto m = re.FindSubmatch(line);
  if (!m || m->size() != 2) return "";
  auto v = base::Unmarshal("\"" + (*m)[1] + "\"");
  if (!v || !v->is_string()) return "";
  return v->as_string();
}

namespace {

struct CwdEntry {
  int64_t mod = 0;
  int64_t size = 0;
  std::string cwd;
};

struct CwdCache {
  std::mutex mu;
  std::map<std::string, CwdEntry> files;
};
CwdCache& cwdCache() {
  static CwdCache c;
  return c;
}

// The first 256 KiB of a regular file, opened without following a link or
// blocking on a pipe; "" when it cannot be read.
std::string head(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return "";
  struct stat st {};
  std::string out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    out.resize(kCwdScan);
    size_t have = 0;
    while (have < kCwdScan) {
      const ssize_t n = ::read(fd, out.data() + have, kCwdScan - have);
      if (n <= 0) break;
      have += static_cast<size_t>(n);
    }
    out.resize(have);
  }
  ::close(fd);
  return out;
}

std::string fileCwd(const std::string& path, int64_t mod, int64_t size) {
  CwdCache& cache = cwdCache();
  {
    std::lock_guard lock(cache.mu);
    auto it = cache.files.find(path);
    if (it != cache.files.end() && it->second.mod == mod && it->second.size == size) return it->second.cwd;
  }
  std::string cwd;
  const std::string text = head(path);
  for (std::string_view line : base::SplitLines(text)) {
    if (line.find("\"cwd\"") == std::string_view::npos) continue;
    static const base::Regex key = base::Regex::MustCompile(R"re("cwd"\s*:\s*"((?:[^"\\]|\\.)*)")re");
    if (!key.Match(line)) continue;
    cwd = cwdOfLine(line);
    break;
  }
  std::lock_guard lock(cache.mu);
  cache.files[path] = CwdEntry{.mod = mod, .size = size, .cwd = cwd};
  return cwd;
}

void walk(const std::string& dir, int depth, base::Time cutoff, std::set<std::string>& seen,
          std::vector<std::string>& out) {
  if (depth > kSessionDepth) return;
  auto entries = base::ReadDir(dir);
  if (!entries) return;
  for (const auto& e : *entries) {
    const std::string path = base::Join(dir, e.name);
    if (e.is_symlink) continue;
    if (e.is_dir) {
      walk(path, depth + 1, cutoff, seen, out);
      continue;
    }
    if (!e.name.ends_with(".jsonl")) continue;
    auto st = base::Lstat(path);
    if (!st || !st->is_regular || st->mtime.Before(cutoff)) continue;
    std::string cwd = fileCwd(path, st->mtime_unix_nano, st->size);
    if (cwd.empty() || seen.contains(cwd)) continue;
    auto folder = base::Stat(cwd);
    if (!folder || !folder->is_dir) continue;
    seen.insert(cwd);
    out.push_back(std::move(cwd));
  }
}

}  // namespace

std::vector<std::string> SessionDirs(const std::string& home, int days, base::Time now) {
  if (days <= 0) days = 30;
  const base::Time cutoff = now.Add(-std::chrono::hours(24) * days);
  std::set<std::string> seen;
  std::vector<std::string> out;
  if (home.empty()) return out;
  walk(base::Join(home, ".claude", "projects"), 0, cutoff, seen, out);
  walk(base::Join(home, ".codex", "sessions"), 0, cutoff, seen, out);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace qvl::wipguard
