#include "runner/internal/workspaces/wsroutes/snapshot.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/base/beneath.hpp"
#include "platform/base/fd.hpp"
#include "platform/base/text.hpp"
#include "platform/safego/safego.hpp"
#include "runner/internal/git/gitrun/pathform.hpp"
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
  std::string buf;
  bool failed = false;
  const auto size = static_cast<size_t>(st.st_size);
  // Read straight into the string, without filling it with zeros first.
  // The length handed to the callback is not used: g++ 12 passes the grown
  // capacity there.
  buf.resize_and_overwrite(size, [&](char* data, size_t) {
    size_t have = 0;
    while (have < size) {
      const ssize_t n = ::read(fd.get(), data + have, size - have);
      if (n < 0) {
        failed = true;
        return size_t{0};
      }
      if (n == 0) break;
      have += static_cast<size_t>(n);
    }
    return have;
  });
  if (failed) return std::nullopt;
  return buf;
}

// Folders deeper than this are left out: the walk holds one descriptor per
// level and must not run out of them (or of stack) on a crafted tree.
constexpr int kMaxWalkDepth = 256;

// The entry's type, looked up only where the listing did not give one.
unsigned char typeOf(int dir, const base::TypedEntry& e) {
  if (e.type != DT_UNKNOWN) return e.type;
  struct stat st {};
  if (::fstatat(dir, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return DT_UNKNOWN;
  if (S_ISDIR(st.st_mode)) return DT_DIR;
  return S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
}

// A folder whose `.git` is a file pointing into another repository's
// worktrees: a linked worktree checked out inside the project. Its listing
// (`entries`, in byte order) says whether there is a `.git` at all.
bool nestedWorktree(int dir, const std::vector<base::TypedEntry>& entries) {
  auto it = std::lower_bound(entries.begin(), entries.end(), std::string_view(".git"),
                             [](const base::TypedEntry& e, std::string_view n) { return e.name < n; });
  if (it == entries.end() || it->name != ".git" || (it->type != DT_REG && it->type != DT_UNKNOWN)) return false;
  auto text = readSmall(dir, ".git", kMaxWorktreePointer);
  if (!text) return false;
  const std::string t = base::TrimSpace(*text);
  return t.starts_with("gitdir:") && t.find("/.git/worktrees/") != std::string::npos;
}

// The tree as the workers list it: every folder once, its entries in byte
// order of their names, each file with its size.
struct WalkDir;
struct WalkItem {
  std::string name;
  int64_t size = -1;              // a file's size; -1 when it could not be read
  std::unique_ptr<WalkDir> dir;   // set for a folder
};
struct WalkDir {
  const WalkDir* parent = nullptr;
  std::string name;               // within the parent
  int depth = 0;
  bool skipped = false;           // not opened, or a nested worktree
  std::vector<WalkItem> items;
};

// How many threads list the tree and read its texts.
constexpr size_t kWalkWorkers = 4;

// Lists the folders of a tree on a few threads. A folder is opened from its
// parent's descriptor (never through a link); a parent's descriptor stays
// open only while one of its folders waits to be opened, so the open
// descriptors stay few however wide the tree is.
class Lister {
 public:
  Lister(std::shared_ptr<base::Fd> top_fd, std::vector<base::TypedEntry> top_entries, WalkDir& top) {
    pending_.push_back(
        Task{.parent = nullptr, .own = std::move(top_fd), .entries = std::move(top_entries), .dir = &top});
  }

  Result<> run() {
    safego::Group workers;
    for (size_t i = 0; i < kWalkWorkers; ++i) {
      workers.Go(Context::Background(), "workspace/project/list", [this](const Context&) {
        work();
        return Result<>(Ok());
      });
    }
    if (auto waited = workers.Wait(); !waited) return waited;
    std::lock_guard lock(mu_);
    if (failed_) return Fail(*failed_);
    return Ok();
  }

 private:
  struct Task {
    std::shared_ptr<base::Fd> parent;
    std::shared_ptr<base::Fd> own;  // the top, opened already
    std::vector<base::TypedEntry> entries;
    WalkDir* dir = nullptr;
  };

  void work() {
    for (;;) {
      Task t;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !pending_.empty() || active_ == 0; });
        if (pending_.empty()) return;
        t = std::move(pending_.back());
        pending_.pop_back();
        ++active_;
      }
      // Counted back even when the listing throws, so that no worker waits
      // for it forever.
      struct Done {
        Lister* l;
        ~Done() {
          std::lock_guard lock(l->mu_);
          if (--l->active_ == 0 && l->pending_.empty()) l->cv_.notify_all();
        }
      } done{this};
      list(std::move(t));
    }
  }

  void list(Task t) {
    WalkDir& dir = *t.dir;
    std::shared_ptr<base::Fd> fd = std::move(t.own);
    std::vector<base::TypedEntry> entries = std::move(t.entries);
    if (!fd) {
      base::Fd sub(::openat(t.parent->get(), dir.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      const int open_err = errno;
      t.parent.reset();
      if (sub.get() < 0) {
        // A folder gone since it was listed, or one that became a link or
        // a file, is no longer part of the tree; one that could not be
        // opened otherwise (no descriptor left) fails the walk, which
        // never answers without it.
        dir.skipped = true;
        if (open_err != ENOENT && open_err != ENOTDIR && open_err != ELOOP) fail(ErrnoError("open", dir.name, open_err));
        return;
      }
      auto listed = base::EntriesAt(sub.get());
      if (!listed) {
        dir.skipped = true;
        if (!Is(listed.error(), ErrNotExist)) fail(listed.error());
        return;
      }
      entries = std::move(*listed);
      if (nestedWorktree(sub.get(), entries)) {
        dir.skipped = true;
        return;
      }
      fd = std::make_shared<base::Fd>(std::move(sub));
    }
    dir.items.reserve(entries.size());
    std::vector<Task> children;
    for (auto& e : entries) {
      if (snapshotSkipped(e.name)) continue;
      const unsigned char type = typeOf(fd->get(), e);
      if (type == DT_DIR) {
        if (dir.depth >= kMaxWalkDepth) continue;
        auto child = std::make_unique<WalkDir>();
        child->parent = &dir;
        child->name = e.name;
        child->depth = dir.depth + 1;
        children.push_back(Task{.parent = fd, .own = nullptr, .entries = {}, .dir = child.get()});
        dir.items.push_back(WalkItem{.name = std::move(e.name), .size = -1, .dir = std::move(child)});
      } else if (type == DT_REG) {
        struct stat st {};
        const bool known = ::fstatat(fd->get(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
        dir.items.push_back(
            WalkItem{.name = std::move(e.name), .size = known ? int64_t{st.st_size} : -1, .dir = nullptr});
      }
    }
    if (children.empty()) return;
    {
      std::lock_guard lock(mu_);
      // Last in, first out: the walk goes deep before wide, which keeps
      // the folders waiting (and their parents' descriptors) few.
      for (auto it = children.rbegin(); it != children.rend(); ++it) pending_.push_back(std::move(*it));
    }
    cv_.notify_all();
  }

  void fail(Error err) {
    std::lock_guard lock(mu_);
    if (!failed_) failed_ = std::move(err);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Task> pending_;
  int active_ = 0;
  std::optional<Error> failed_;
};

// Opens the folders of a walk again from the top, one descriptor per level
// of the current folder, reusing the levels shared with the last one: files
// asked for in walk order cost an open only where the folder changes.
class Opener {
 public:
  explicit Opener(int top) : top_(top) {}
  // The folder's descriptor, or -1 when it can no longer be opened.
  int fdOf(const WalkDir& d) {
    path_.clear();
    for (const WalkDir* p = &d; p->parent != nullptr; p = p->parent) path_.push_back(p);
    std::reverse(path_.begin(), path_.end());
    size_t keep = 0;
    while (keep < chain_.size() && keep < path_.size() && chain_[keep].first == path_[keep]) ++keep;
    chain_.erase(chain_.begin() + static_cast<ptrdiff_t>(keep), chain_.end());
    for (size_t i = keep; i < path_.size(); ++i) {
      const int parent = i == 0 ? top_ : chain_.back().second.get();
      base::Fd f(::openat(parent, path_[i]->name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (f.get() < 0) return -1;
      chain_.emplace_back(path_[i], std::move(f));
    }
    return chain_.empty() ? top_ : chain_.back().second.get();
  }

 private:
  int top_;
  std::vector<const WalkDir*> path_;
  std::vector<std::pair<const WalkDir*, base::Fd>> chain_;
};

// A file of the walk, in walk order.
struct WalkFile {
  const WalkDir* dir;
  const std::string* name;
  int64_t size;
};

void flatten(const WalkDir& d, const std::string& prefix, Collected& out, std::vector<WalkFile>& files,
             const workspace::ServedParts& parts) {
  for (const auto& item : d.items) {
    std::string rel = prefix.empty() ? item.name : prefix + "/" + item.name;
    const workspace::Served served = parts ? parts(rel) : workspace::Served::kAll;
    if (served == workspace::Served::kNone) continue;
    if (item.dir) {
      if (item.dir->skipped) continue;
      out.folders.push_back(rel);
      flatten(*item.dir, rel, out, files, served == workspace::Served::kAll ? workspace::ServedParts() : parts);
      continue;
    }
    out.files.push_back(std::move(rel));
    files.push_back(WalkFile{.dir = &d, .name = &item.name, .size = item.size});
  }
}

// At most `max` bytes of the file, through the folder `opener` opens.
std::optional<std::string> readWalkFile(Opener& opener, const WalkFile& f, size_t max) {
  const int dir = opener.fdOf(*f.dir);
  if (dir < 0) return std::nullopt;
  return readSmall(dir, *f.name, max);
}

// The texts, as one pass in walk order takes them: a file is taken when it
// is small, textual and within what is left of the budget. The files such
// a pass would read if every one were textual are read first on a few
// threads; the pass then only reads what that guess missed (a binary file
// frees budget for later ones).
Result<> takeTexts(int top, const std::vector<WalkFile>& files, Collected& out) {
  std::vector<size_t> guess;
  size_t left = kMaxSnapshotText;
  for (size_t i = 0; i < files.size(); ++i) {
    const size_t max = std::min(kMaxSnapshotFile, left);
    if (files[i].size < 0 || static_cast<uint64_t>(files[i].size) > max) continue;
    guess.push_back(i);
    left -= static_cast<size_t>(files[i].size);
  }
  std::vector<std::optional<std::string>> read(files.size());
  std::vector<bool> tried(files.size(), false);
  {
    safego::Group readers;
    const size_t per = (guess.size() + kWalkWorkers - 1) / kWalkWorkers;
    for (size_t from = 0; from < guess.size(); from += per) {
      const size_t to = std::min(guess.size(), from + per);
      readers.Go(Context::Background(), "workspace/project/read", [&, from, to](const Context&) {
        Opener opener(top);
        for (size_t k = from; k < to; ++k) read[guess[k]] = readWalkFile(opener, files[guess[k]], kMaxSnapshotFile);
        return Result<>(Ok());
      });
    }
    if (auto waited = readers.Wait(); !waited) return waited;
  }
  for (size_t i : guess) tried[i] = true;
  Opener opener(top);
  size_t budget = kMaxSnapshotText;
  for (size_t i = 0; i < files.size(); ++i) {
    const size_t max = std::min(kMaxSnapshotFile, budget);
    if (files[i].size < 0 || static_cast<uint64_t>(files[i].size) > max) continue;
    std::optional<std::string> text = tried[i] ? std::move(read[i]) : readWalkFile(opener, files[i], max);
    if (!text || text->size() > max || isBinary(*text)) continue;
    budget -= text->size();
    out.texts.emplace(out.files[i], std::move(*text));
  }
  return Ok();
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

// `raws` in the tree's order: by the name (the last segment when
// `by_leaf`) lower-cased, ties broken by the raw strings in byte order.
// Each key is lower-cased once, not once per comparison.
std::vector<const std::string*> alphaOrder(const std::vector<std::string>& raws, bool by_leaf) {
  std::vector<std::pair<std::string, const std::string*>> keyed;
  keyed.reserve(raws.size());
  for (const auto& raw : raws) keyed.emplace_back(base::ToLower(by_leaf ? leafName(raw) : raw), &raw);
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return *a.second < *b.second;
  });
  std::vector<const std::string*> out;
  out.reserve(keyed.size());
  for (const auto& k : keyed) out.push_back(k.second);
  return out;
}

Json emitTree(const Node& n, int depth, int limit, const std::string& path) {
  std::vector<std::string> names;
  for (const auto& [name, child] : n.folders) names.push_back(name);
  Json out = Json::array();
  for (const std::string* name_at : alphaOrder(names, false)) {
    const std::string& name = *name_at;
    const std::string p = path.empty() ? name : path + "/" + name;
    Json f = Json::object();
    f["type"] = "folder";
    gitrun::PutPath(f, "name", name);
    if (limit <= 0 || depth + 1 < limit) {
      f["open"] = depth == 0;
      gitrun::PutPath(f, "path", p);
      f["children"] = emitTree(*n.folders.at(name), depth + 1, limit, p);
    } else {
      f["open"] = false;
      gitrun::PutPath(f, "path", p);
      f["truncated"] = true;
      f["children"] = Json::array();
    }
    out.push_back(std::move(f));
  }
  for (const std::string* file : alphaOrder(n.files, true)) {
    Json f = Json{{"type", "file"}};
    gitrun::PutPath(f, "path", *file);
    out.push_back(std::move(f));
  }
  return out;
}

struct Flight {
  bool done = false;
  Result<SnapshotText> result = Fail(Error("not built"));
};
std::mutex g_flight_mu;
std::condition_variable g_flight_cv;
std::map<std::string, std::shared_ptr<Flight>> g_flights;
std::atomic<int64_t> g_builds{0};
int g_waiting = 0;  // guarded by g_flight_mu
std::function<void()> g_build_hook;  // guarded by g_flight_mu

// The record as the encoder writes it, member by member in the record's
// order (name, files, tree, problems, git), into one buffer sized up front:
// the texts, most of the record, are escaped one at a time rather than
// copied into a value first and the whole grown through a chain of copies.
std::string recordText(std::string_view name, const std::map<std::string, std::string>& texts, const Json& tree,
                       const Json& git) {
  const std::string tree_text = base::Marshal(tree);
  const std::string git_text = base::Marshal(git);
  size_t raw = 0;
  for (const auto& [path, text] : texts) raw += path.size() + text.size() + 6;
  std::string out;
  // Source text grows by some ten or twenty per cent when escaped (line
  // ends, quotes, tabs); room that is reserved but never written costs no
  // memory, a second allocation and copy of the whole would.
  out.reserve(name.size() + raw + raw / 2 + tree_text.size() + git_text.size() + 64);
  out += "{\"name\":";
  base::AppendJSONString(out, name);
  out += ",\"files\":{";
  std::string one;  // each string is escaped apart: appending to `out` directly would grow all of it
  bool first = true;
  for (const auto& [path, text] : texts) {
    one.clear();
    if (!first) one += ',';
    first = false;
    base::AppendJSONString(one, path);
    one += ':';
    base::AppendJSONString(one, text);
    out += one;
  }
  out += "},\"tree\":";
  out += tree_text;
  out += ",\"problems\":[],\"git\":";
  out += git_text;
  out += '}';
  return out;
}

Result<SnapshotText> buildProject(const Context& ctx, std::string_view name, std::string_view folder, int depth,
                                  const workspace::ServedParts& parts) {
  ++g_builds;
  // git answers while the tree is walked: the status (through the cache
  // every client of the repository shares), the history and the name.
  Result<gitrepo::Status> status = Fail(Error("status not read"));
  Result<std::vector<gitops::GitCommit>> commits = Fail(Error("history not read"));
  projectname::Name pname;
  Result<Collected> collected = Fail(Error("tree not read"));
  {
    safego::Group side;
    side.Go(ctx, "workspace/project/status", [&](const Context& c) {
      status = gitrepo::cachedStatus(c, folder);
      return Result<>(Ok());
    });
    side.Go(ctx, "workspace/project/log", [&](const Context& c) {
      commits = gitops::logQuery(c, folder, {.n = 30});
      return Result<>(Ok());
    });
    side.Go(ctx, "workspace/project/name", [&](const Context& c) {
      pname = projectNameOf(c, std::string(folder));
      return Result<>(Ok());
    });
    collected = collectFiles(folder, parts);
    if (auto waited = side.Wait(); !waited) return Fail(waited.error());
  }
  if (!collected) return Fail(collected.error());
  if (!status) return Fail(status.error());
  if (!commits) return Fail(commits.error());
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
  const Json tree = buildTree(collected->files, collected->folders, depth);
  return std::make_shared<const std::string>(
      recordText(pname.name.empty() ? name : std::string_view(pname.name), collected->texts, tree, git));
}

}  // namespace

int64_t projectBuildCount() { return g_builds.load(); }

int projectWaitingCount() {
  std::lock_guard lock(g_flight_mu);
  return g_waiting;
}

void SetProjectBuildHookForTest(std::function<void()> hook) {
  std::lock_guard lock(g_flight_mu);
  g_build_hook = std::move(hook);
}

bool snapshotSkipped(std::string_view name) { return std::find(kSkip.begin(), kSkip.end(), name) != kSkip.end(); }

bool isBinary(std::string_view bytes) {
  return bytes.substr(0, kBinaryProbe).find('\0') != std::string_view::npos;
}

Result<Collected> collectFiles(std::string_view folder, const workspace::ServedParts& parts) {
  auto opened = base::OpenBeneath(folder, "", O_RDONLY | O_DIRECTORY);
  if (!opened) return Fail(opened.error());
  auto entries = base::EntriesAt(opened->get());
  if (!entries) return Fail(entries.error());
  auto top = std::make_shared<base::Fd>(std::move(*opened));
  WalkDir root;
  if (auto listed = Lister(top, std::move(*entries), root).run(); !listed) return Fail(listed.error());
  Collected out;
  std::vector<WalkFile> files;
  flatten(root, "", out, files, parts);
  if (auto taken = takeTexts(top->get(), files, out); !taken) return Fail(taken.error());
  return out;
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

Result<Json> buildSubtree(std::string_view folder, std::string_view path, int depth,
                          const workspace::ServedParts& parts) {
  auto dir = base::OpenBeneath(folder, path, O_RDONLY | O_DIRECTORY, 0, base::PathBytes::kAnyButNul);
  if (!dir) {
    if (Is(dir.error(), ErrNotExist) || Is(dir.error(), base::ErrOutsideRoot)) return Fail(dir.error());
    // Something that is there but no folder is as missing as nothing;
    // any other failure (no descriptor left) is the listing's own.
    auto there = base::OpenBeneath(folder, path, O_PATH, 0, base::PathBytes::kAnyButNul);
    if (there) return Fail(Error(base::Quote(path) + ": not a folder", ErrNotExist));
    // A path below a file is as missing as one below nothing.
    if (Is(there.error(), ErrNotExist) || Is(there.error(), base::ErrOutsideRoot)) return Fail(there.error());
    return Fail(dir.error());
  }
  auto entries = base::EntriesAt(dir->get());
  if (!entries) return Fail(entries.error());
  std::vector<std::string> files, folders;
  for (const auto& e : *entries) {
    if (snapshotSkipped(e.name)) continue;
    const unsigned char type = typeOf(dir->get(), e);
    if (type != DT_DIR && type != DT_REG) continue;
    std::string rel = path.empty() ? e.name : std::string(path) + "/" + e.name;
    if (parts && parts(rel) == workspace::Served::kNone) continue;
    (type == DT_DIR ? folders : files).push_back(std::move(rel));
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

Result<SnapshotText> projectSnapshot(const Context& ctx, std::string_view name, std::string_view folder, int depth,
                                     const workspace::ServedParts& parts) {
  const std::string key = std::string(folder) + '\0' + std::to_string(depth);
  std::shared_ptr<Flight> flight;
  std::function<void()> hook;
  {
    std::unique_lock lock(g_flight_mu);
    if (auto it = g_flights.find(key); it != g_flights.end()) {
      flight = it->second;
      // Wait for the build in progress, giving up when the caller leaves.
      ++g_waiting;
      while (!flight->done) {
        if (ctx.Err()) {
          --g_waiting;
          return Fail(*ctx.Err());
        }
        g_flight_cv.wait_for(lock, std::chrono::milliseconds(50));
      }
      --g_waiting;
      return flight->result;
    }
    flight = std::make_shared<Flight>();
    g_flights[key] = flight;
    hook = g_build_hook;
  }
  if (hook) hook();
  // The build keeps the caller's values but not its cancellation, so a
  // caller that leaves does not spoil it for those waiting on it.
  Result<SnapshotText> result = buildProject(WithoutCancel(ctx), name, folder, depth, parts);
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
