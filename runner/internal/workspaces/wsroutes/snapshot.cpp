#include "runner/internal/workspaces/wsroutes/snapshot.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/base/beneath.hpp"
#include "platform/base/fd.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/git/gitops/history.hpp"
#include "runner/internal/git/gitrepo/status.hpp"
#include "runner/internal/workspaces/wsroutes/projectroutes.hpp"

namespace qvl::wsroutes {

namespace {

using base::Json;

constexpr std::array<std::string_view, 23> kSkip = {
    ".git",          "node_modules", "dist",        ".turbo",       ".next",      ".nuxt",
    ".svelte-kit",   ".parcel-cache", ".cache",     ".wrangler",    ".gradle",    ".terraform",
    ".venv",         "venv",         "__pycache__", ".pytest_cache", ".ruff_cache", ".mypy_cache",
    ".tox",          ".idea",        ".DS_Store",   "coverage",     ".nyc_output"};

// Reads at most `max` bytes of the regular file `name` in `dir`, never
// through a link and never blocking.
std::optional<std::string> readSmall(int dir, const std::string& name, size_t max) {
  base::Fd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > max) {
    return std::nullopt;
  }
  std::string buf(static_cast<size_t>(st.st_size), '\0');
  size_t have = 0;
  while (have < buf.size()) {
    const ssize_t n = ::read(fd.get(), buf.data() + have, buf.size() - have);
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  buf.resize(have);
  return buf;
}

bool nestedWorktree(int dir) {
  struct stat st {};
  if (::fstatat(dir, ".git", &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return false;
  auto text = readSmall(dir, ".git", kMaxWorktreePointer);
  if (!text) return false;
  const std::string t = base::TrimSpace(*text);
  return t.starts_with("gitdir:") && t.find("/.git/worktrees/") != std::string::npos;
}

struct Walk {
  Collected out;
  size_t budget = kMaxSnapshotText;

  void folder(int dir, const std::string& prefix) {
    for (const auto& name : base::NamesAt(dir).value_or(std::vector<std::string>{})) {
      if (snapshotSkipped(name)) continue;
      struct stat st {};
      if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      const std::string rel = prefix.empty() ? name : prefix + "/" + name;
      if (S_ISDIR(st.st_mode)) {
        base::Fd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (sub.get() < 0) continue;
        if (nestedWorktree(sub.get())) continue;
        out.folders.push_back(rel);
        folder(sub.get(), rel);
        continue;
      }
      if (!S_ISREG(st.st_mode)) continue;
      out.files.push_back(rel);
      const auto size = static_cast<size_t>(st.st_size);
      if (size > kMaxSnapshotFile || size > budget) continue;
      auto text = readSmall(dir, name, kMaxSnapshotFile);
      if (!text || isBinary(*text)) continue;
      budget -= std::min(budget, text->size());
      out.texts[rel] = std::move(*text);
    }
  }
};

// Keys compared lower-cased, ties broken by the raw strings in byte order.
bool alphaLess(std::string_view a_key, std::string_view b_key, std::string_view a_raw, std::string_view b_raw) {
  const std::string la = base::ToLower(a_key), lb = base::ToLower(b_key);
  if (la != lb) return la < lb;
  return a_raw < b_raw;
}

struct Node {
  std::map<std::string, std::unique_ptr<Node>> folders;
  std::vector<std::string> files;
  Node& child(const std::string& name) {
    auto& slot = folders[name];
    if (!slot) slot = std::make_unique<Node>();
    return *slot;
  }
};

std::string leafName(std::string_view p) {
  const auto slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

std::vector<std::string> splitPath(std::string_view p) {
  std::vector<std::string> out;
  for (auto& s : base::Split(p, "/")) {
    if (!s.empty()) out.push_back(s);
  }
  return out;
}

Json emitTree(const Node& n, int depth, int limit, const std::string& path) {
  std::vector<std::string> names;
  for (const auto& [name, child] : n.folders) names.push_back(name);
  std::sort(names.begin(), names.end(),
            [](const std::string& a, const std::string& b) { return alphaLess(a, b, a, b); });
  std::vector<std::string> files = n.files;
  std::sort(files.begin(), files.end(), [](const std::string& a, const std::string& b) {
    return alphaLess(leafName(a), leafName(b), a, b);
  });
  Json out = Json::array();
  for (const auto& name : names) {
    const std::string p = path.empty() ? name : path + "/" + name;
    Json f = Json::object();
    f["type"] = "folder";
    f["name"] = name;
    if (limit <= 0 || depth + 1 < limit) {
      f["open"] = depth == 0;
      f["path"] = p;
      f["children"] = emitTree(*n.folders.at(name), depth + 1, limit, p);
    } else {
      f["open"] = false;
      f["path"] = p;
      f["truncated"] = true;
      f["children"] = Json::array();
    }
    out.push_back(std::move(f));
  }
  for (const auto& file : files) out.push_back(Json{{"type", "file"}, {"path", file}});
  return out;
}

struct Flight {
  bool done = false;
  Result<Json> result = Fail(Error("not built"));
};
std::mutex g_flight_mu;
std::condition_variable g_flight_cv;
std::map<std::string, std::shared_ptr<Flight>> g_flights;
std::atomic<int64_t> g_builds{0};

Result<Json> buildProject(const Context& ctx, std::string_view name, std::string_view folder, int depth) {
  ++g_builds;
  auto collected = collectFiles(folder);
  if (!collected) return Fail(collected.error());
  auto status = gitrepo::statusOf(ctx, folder);
  if (!status) return Fail(status.error());
  auto commits = gitops::logQuery(ctx, folder, {.n = 30});
  if (!commits) return Fail(commits.error());
  const projectname::Name pname = projectNameOf(ctx, std::string(folder));
  Json files = Json::object();
  // The paths are unique already: members are appended, not looked up.
  files.items().reserve(collected->texts.size());
  for (auto& [path, text] : collected->texts) files.items().emplace_back(path, Json(std::move(text)));
  Json changes = Json::array();
  for (const auto& c : status->Changes) changes.push_back(gitrepo::ToJSON(c));
  Json log = Json::array();
  for (const auto& c : *commits) log.push_back(gitops::ToJSON(c));
  Json git = Json::object();
  git["branch"] = status->Branch;
  git["upstream"] = status->Upstream;
  git["ahead"] = status->Ahead;
  git["behind"] = status->Behind;
  git["changes"] = std::move(changes);
  git["commits"] = std::move(log);
  Json p = Json::object();
  p["name"] = pname.name.empty() ? std::string(name) : pname.name;
  p["files"] = std::move(files);
  p["tree"] = buildTree(collected->files, collected->folders, depth);
  p["problems"] = Json::array();
  p["git"] = std::move(git);
  return p;
}

}  // namespace

int64_t projectBuildCount() { return g_builds.load(); }

bool snapshotSkipped(std::string_view name) { return std::find(kSkip.begin(), kSkip.end(), name) != kSkip.end(); }

bool isBinary(std::string_view bytes) {
  return bytes.substr(0, kBinaryProbe).find('\0') != std::string_view::npos;
}

Result<Collected> collectFiles(std::string_view folder) {
  auto top = base::OpenBeneath(folder, "", O_RDONLY | O_DIRECTORY);
  if (!top) return Fail(top.error());
  Walk w;
  w.folder(top->get(), "");
  return std::move(w.out);
}

Json buildTree(const std::vector<std::string>& files, const std::vector<std::string>& folders, int depth) {
  Node root;
  for (const auto& f : folders) {
    Node* n = &root;
    for (const auto& seg : splitPath(f)) n = &n->child(seg);
  }
  for (const auto& f : files) {
    auto segs = splitPath(f);
    if (segs.empty()) continue;
    Node* n = &root;
    for (size_t i = 0; i + 1 < segs.size(); ++i) n = &n->child(segs[i]);
    n->files.push_back(f);
  }
  return emitTree(root, 0, depth, "");
}

Result<Json> buildSubtree(std::string_view folder, std::string_view path, int depth) {
  auto dir = base::OpenBeneath(folder, path, O_RDONLY | O_DIRECTORY);
  if (!dir) return Fail(dir.error());
  std::vector<std::string> files, folders;
  for (const auto& name : base::NamesAt(dir->get()).value_or(std::vector<std::string>{})) {
    if (snapshotSkipped(name)) continue;
    struct stat st {};
    if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const std::string rel = path.empty() ? name : std::string(path) + "/" + name;
    if (S_ISDIR(st.st_mode)) folders.push_back(rel);
    else if (S_ISREG(st.st_mode)) files.push_back(rel);
  }
  const auto segs = splitPath(path);
  const int limit = depth > 0 ? depth + static_cast<int>(segs.size()) : 0;
  Json level = buildTree(files, folders, limit);
  for (const auto& seg : segs) {
    Json next = Json::array();
    for (const auto& node : level.as_array()) {
      if (node.value("type", std::string()) == "folder" && node.value("name", std::string()) == seg) {
        next = node["children"];
        break;
      }
    }
    level = std::move(next);
  }
  return level;
}

Result<Json> projectSnapshot(const Context& ctx, std::string_view name, std::string_view folder, int depth) {
  const std::string key = std::string(folder) + '\0' + std::to_string(depth);
  std::shared_ptr<Flight> flight;
  {
    std::unique_lock lock(g_flight_mu);
    if (auto it = g_flights.find(key); it != g_flights.end()) {
      flight = it->second;
      // Wait for the build in progress, giving up when the caller leaves.
      while (!flight->done) {
        if (ctx.Err()) return Fail(*ctx.Err());
        g_flight_cv.wait_for(lock, std::chrono::milliseconds(50));
      }
      return flight->result;
    }
    flight = std::make_shared<Flight>();
    g_flights[key] = flight;
  }
  // The build keeps the caller's values but not its cancellation, so a
  // caller that leaves does not spoil it for those waiting on it.
  Result<Json> result = buildProject(WithoutCancel(ctx), name, folder, depth);
  {
    std::lock_guard lock(g_flight_mu);
    flight->result = result;
    flight->done = true;
    g_flights.erase(key);
  }
  g_flight_cv.notify_all();
  return result;
}

}  // namespace qvl::wsroutes
