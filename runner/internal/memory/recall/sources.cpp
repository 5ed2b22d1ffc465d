#include "runner/internal/memory/recall/sources.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <chrono>

#include <fmt/format.h>

#include "platform/base/beneath.hpp"
#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/codemap/importer/importer.hpp"
#include "runner/internal/codemap/langs/langs.hpp"
#include "runner/internal/memory/recall/text.hpp"
#include "runner/internal/memory/recall/workers.hpp"
#include "runner/internal/memory/tcc/tcc.hpp"

namespace qvl::recall {
namespace {

constexpr int64_t kMaxFile = 1 << 20;
constexpr size_t kMaxDocs = 10000;
constexpr int64_t kMaxBytes = 33554432;

// Built on first use: nothing is built while the program starts. Never
// torn down: an index job on a thread of its own may still walk a tree
// while the process exits, after the last answer was given.
const std::set<std::string, std::less<>>& SkipDirs() {
  static const auto& k = *new std::set<std::string, std::less<>>{
      ".git",   ".hg",      ".svn",         ".pnpm-store", "node_modules", ".venv",  "venv",   "target",
      "target.noindex", ".turbo", ".next", "Pods", "Carthage", "DerivedData", ".build", ".gradle",
      ".cache", "__pycache__", "dist", "build", "coverage", "app-ui"};
  return k;
}
const std::set<std::string, std::less<>>& DocExts() {
  static const auto& k = *new std::set<std::string, std::less<>>{".md", ".mdx", ".txt", ".rst", ".adoc"};
  return k;
}
const std::set<std::string, std::less<>>& RankZero() {
  static const auto& k = *new std::set<std::string, std::less<>>{
      ".md", ".mdx", ".txt", ".rst", ".go", ".rs", ".py", ".swift", ".kt", ".java", ".ts",
      ".tsx", ".js", ".jsx", ".mjs", ".cjs", ".c", ".h", ".cc", ".cpp", ".hpp", ".cs",
      ".rb", ".php", ".sql", ".sh", ".css", ".html", ".vue", ".svelte", ".proto", ".graphql"};
  return k;
}
const std::set<std::string, std::less<>>& DataExts() {
  static const auto& k = *new std::set<std::string, std::less<>>{".json", ".jsonl", ".ndjson", ".csv", ".tsv",
                                                                  ".xml",  ".svg",   ".yaml",   ".yml", ".toml"};
  return k;
}
const std::set<std::string, std::less<>>& LockFiles() {
  static const auto& k = *new std::set<std::string, std::less<>>{
      "pnpm-lock.yaml", "package-lock.json", "yarn.lock", "bun.lockb",    "Cargo.lock",   "uv.lock",
      "poetry.lock",    "go.sum",            "Podfile.lock", "composer.lock", "Gemfile.lock"};
  return k;
}
constexpr std::string_view kSecretPatterns[] = {".env",     ".env.*",        "*.pem",      "*.key",     "*.p12",
                                                "*.pfx",    "id_rsa*",       "id_ed25519*", "*.keystore", ".npmrc",
                                                ".netrc",   "credentials",   "credentials.*", "*.credentials"};

std::string Ext(std::string_view name) {
  const size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? "" : base::ToLower(name.substr(dot));
}

// Shell-style matching where "*" stands for any run of characters.
bool Glob(std::string_view pat, std::string_view s) {
  size_t p = 0, i = 0, star = std::string_view::npos, mark = 0;
  while (i < s.size()) {
    if (p < pat.size() && pat[p] == '*') {
      star = p++;
      mark = i;
    } else if (p < pat.size() && pat[p] == s[i]) {
      ++p;
      ++i;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      i = ++mark;
    } else {
      return false;
    }
  }
  while (p < pat.size() && pat[p] == '*') ++p;
  return p == pat.size();
}

int64_t SecondsNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

struct Cand {
  std::string path, rel, name;
  int64_t size = 0, at = 0;
  int rank = 1;
  std::string stamp;
};

enum class Walker { Files, Code };

// Walks the folders below `root` depth first, the names of each in lexical
// order: `visit(rel_dir, entries, sub)` sees every folder that can be read,
// by its path relative to `root` ("" for the root itself), with its entries
// sorted by name, and puts the subfolders to enter into `sub`, in order.
template <class Visit>
Result<> walkSorted(const Context& ctx, const std::string& root, Visit visit) {
  std::vector<std::string> stack{""};
  while (!stack.empty()) {
    if (ctx.Done()) return Fail(*ctx.Err());
    std::string rel_dir = std::move(stack.back());
    stack.pop_back();
    auto entries = base::ReadDir(rel_dir.empty() ? root : base::Join(root, rel_dir));
    if (!entries) continue;
    std::sort(entries->begin(), entries->end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    std::vector<std::string> sub;
    visit(rel_dir, *entries, sub);
    for (auto it = sub.rbegin(); it != sub.rend(); ++it) stack.push_back(std::move(*it));
  }
  return Ok();
}

// A depth-first walk of one root in lexical order of names.
Result<> Walk(const Context& ctx, const std::string& root, Walker kind, const Gitignore& ignore,
              std::vector<Cand>& out, StatMemo* memo = nullptr) {
  std::vector<Cand> named;  // the files the walk offers, before their look
  // The names read are plain, so a file's path is the clean root and its
  // relative path put together (as joining them would give).
  const std::string clean_root = base::Clean(root);
  const std::string prefix = clean_root == "." ? "" : clean_root == "/" ? "/" : clean_root + "/";
  auto walked = walkSorted(ctx, root, [&](const std::string& rel_dir, const auto& entries,
                                          std::vector<std::string>& sub) {
    // A folder below the root that is another worktree's copy is left out:
    // it is told by a .git file among its entries, so a folder without one
    // costs no look of its own.
    if (!rel_dir.empty() &&
        std::any_of(entries.begin(), entries.end(), [](const auto& e) { return e.name == ".git" && !e.is_dir; }) &&
        IsWorktreeCopy(base::Join(root, rel_dir)))
      return;
    for (const auto& e : entries) {
      std::string rel = rel_dir.empty() ? e.name : rel_dir + "/" + e.name;
      std::string path;
      path.reserve(prefix.size() + rel.size());
      path.append(prefix).append(rel);
      if (e.is_dir) {
        if (SkipDirs().count(e.name) || base::HasSuffix(e.name, ".noindex") || ignore.Match(rel, true)) continue;
        if (kind == Walker::Files && tcc::SkipInWalk(root, path)) continue;
        if (kind == Walker::Code && importer::IsDependencyPath(rel)) continue;
        sub.push_back(std::move(rel));
        continue;
      }
      if (e.is_symlink) continue;
      if (kind == Walker::Files ? base::HasPrefix(e.name, ".") : !InCorpus(rel, e.name)) continue;
      if (IsSecret(e.name) || ignore.Match(rel, false)) continue;
      Cand c;
      c.path = std::move(path);
      c.rel = std::move(rel);
      c.name = e.name;
      named.push_back(std::move(c));
    }
  });
  if (!walked) return walked;
  // The files named are looked at by a few threads, and the ones taken
  // kept in the order of the walk.
  std::vector<char> taken(named.size(), 0);
  std::atomic<size_t> next{0};
  OnWorkers(Workers(0, named.size(), 64), [&](size_t) {
    for (size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < named.size();) {
      Cand& c = named[i];
      std::optional<StatMemo::Stat> st = memo ? memo->Find(c.path) : std::nullopt;
      if (!st) {
        auto got = base::Lstat(c.path);
        if (!got) continue;
        st = StatMemo::Stat{got->is_regular, got->size, got->mtime_unix_nano};
        if (memo) memo->Put(c.path, *st);
      }
      if (!st->regular || st->size < 1 || st->size > kMaxFile) continue;
      const Rank r = RankOf(c.name, st->size);
      if (!r.taken) continue;
      c.size = st->size;
      c.at = st->mtime_ns / 1000000000;
      c.rank = r.rank;
      c.stamp = fmt::format("{}:{}", st->size, st->mtime_ns);
      taken[i] = 1;
    }
  });
  for (size_t i = 0; i < named.size(); ++i)
    if (taken[i]) out.push_back(std::move(named[i]));
  return Ok();
}

// The candidates from `from` on, past the budget, as the documents a
// query reads again.
void LeaveOut(const std::string& source, const std::vector<Cand>& cands, size_t from, SourceDocs& out) {
  out.left.reserve(cands.size() - from);
  for (size_t i = from; i < cands.size(); ++i) {
    const Cand& c = cands[i];
    out.left.push_back({.Source = source,
                        .Path = c.path,
                        .RelAt = static_cast<uint32_t>(c.path.size() - c.rel.size()),
                        .At = c.at,
                        .Kept = nullptr});
  }
}

// Reads the ranked candidates within the budget. `id_of` names a
// candidate's document; a file whose stamp is still the one saved is
// counted unchanged without being read.
Result<SourceDocs> Gather(const Context& ctx, const std::string& source, const std::vector<Cand>& cands,
                          const std::map<std::string, std::string>& known,
                          const std::map<std::string, std::string>& stamps, size_t max_docs, int64_t max_bytes,
                          bool files) {
  SourceDocs out;
  int64_t total = 0;
  // A file changed within this long of now may change again within the
  // same clock tick: it is read whatever its stamp says.
  const int64_t settled = SecondsNow() - 2;
  auto key_of = [&](const Cand& c) { return source + ":" + (files ? c.path : c.rel); };
  auto still = [&](const Cand& c, const std::string& key) {
    auto s = stamps.find(key);
    return s != stamps.end() && s->second == c.stamp && c.at < settled && known.count(key);
  };
  // The files are read a window at a time by a few threads (a window holds
  // at most kAheadFiles files and kAheadBytes bytes by their sizes), then
  // taken in order as one reader would take them. The bytes bound what is
  // held; the files bound is loose, as every window waits for its slowest
  // reader.
  constexpr size_t kAheadFiles = 1024;
  constexpr int64_t kAheadBytes = 8 << 20;
  struct Read {
    Result<std::string> text = Fail(Error(ErrInvalid));
    std::string hash;  // of the text, when a hash is known to compare it with
  };
  if (ctx.Done()) return Fail(*ctx.Err());
  // Nothing changed, the common answer, is told without building the
  // stamps again: every candidate within the budget is as its saved stamp
  // says, and there are as many as saved (the names of one walk are
  // distinct), so the stamps are those given. Each is looked up among the
  // stamps alone; that every stamped document is known is then one pass
  // over both, in order.
  if (!files) {
    std::string key;
    size_t n = 0, stop = cands.size();
    int64_t bytes = 0;
    bool all = true;
    for (size_t i = 0; i < cands.size() && all; ++i) {
      const Cand& c = cands[i];
      if (n >= max_docs || bytes + c.size > max_bytes) {
        stop = i;
        break;
      }
      key.assign(source).append(":").append(c.rel);
      auto st = stamps.find(key);
      all = st != stamps.end() && st->second == c.stamp && c.at < settled;
      ++n;
      bytes += c.size;
    }
    if (all && n == stamps.size()) {
      auto k = known.begin();
      for (const auto& [name, _] : stamps) {
        while (k != known.end() && k->first < name) ++k;
        if (k == known.end() || k->first != name) {
          all = false;
          break;
        }
      }
    }
    if (all && n == stamps.size()) {
      out.unchanged.reserve(stop);
      for (size_t i = 0; i < stop; ++i) out.unchanged.push_back(cands[i].rel);
      out.limit = stop < cands.size();
      out.left_out = cands.size() - stop;
      LeaveOut(source, cands, stop, out);
      out.stamps_as_given = true;
      return out;
    }
  }
  std::vector<Read> ahead;
  size_t ahead_at = 0, ahead_end = 0;
  for (size_t i = 0; i < cands.size(); ++i) {
    const Cand& c = cands[i];
    if (ctx.Done()) return Fail(*ctx.Err());
    if (out.docs.size() + out.unchanged.size() >= max_docs || total + c.size > max_bytes) {
      out.limit = true;
      out.left_out = cands.size() - i;
      LeaveOut(source, cands, i, out);
      break;
    }
    const std::string id = files ? c.path : c.rel;
    const std::string key = source + ":" + id;
    if (still(c, key)) {
      total += c.size;
      out.unchanged.push_back(id);
      out.stamps[key] = c.stamp;
      continue;
    }
    if (i >= ahead_end) {
      ahead_at = i;
      int64_t bytes = 0;
      for (ahead_end = i; ahead_end < cands.size() && ahead_end - i < kAheadFiles; ++ahead_end) {
        if (ahead_end > i && bytes + cands[ahead_end].size > kAheadBytes) break;
        bytes += cands[ahead_end].size;
      }
      ahead.assign(ahead_end - ahead_at, Read{});
      std::atomic<size_t> next{ahead_at};
      OnWorkers(Workers(0, ahead_end - ahead_at, 16), [&](size_t) {
        for (size_t j; (j = next.fetch_add(1)) < ahead_end;) {
          const Cand& a = cands[j];
          const std::string k = key_of(a);
          if (still(a, k)) continue;
          Read& r = ahead[j - ahead_at];
          r.text = ReadBoundedFile(a.path);
          if (r.text && known.count(k)) r.hash = Hash(*r.text);
        }
      });
    }
    Read& r = ahead[i - ahead_at];
    auto& text = r.text;
    if (!text || IsBinary(*text)) continue;
    total += static_cast<int64_t>(text->size());
    out.stamps[key] = c.stamp;
    if (auto it = known.find(key); it != known.end() && it->second == r.hash) {
      out.unchanged.push_back(id);
      continue;
    }
    out.docs.push_back({source, id, files ? c.name : c.rel, c.rel, std::move(*text), c.at, c.path});
  }
  return out;
}

void SortRanked(std::vector<Cand>& cands, bool by_path) {
  std::stable_sort(cands.begin(), cands.end(), [by_path](const Cand& a, const Cand& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    if (a.at != b.at) return a.at > b.at;
    return by_path ? a.path < b.path : a.rel < b.rel;
  });
}

class Files : public Source {
 public:
  explicit Files(std::function<std::vector<std::string>()> roots) : roots_(std::move(roots)) {}
  std::string ID() const override { return "files"; }
  Result<SourceDocs> Docs(const Context& ctx, const std::map<std::string, std::string>& known) override {
    return Docs(ctx, known, {});
  }
  Result<SourceDocs> Docs(const Context& ctx, const std::map<std::string, std::string>& known,
                          const std::map<std::string, std::string>& stamps) override {
    std::vector<Cand> cands;
    std::set<std::string> walked, paths;
    for (const auto& r : roots_ ? roots_() : std::vector<std::string>{}) {
      auto st = base::Stat(r);
      if (!st || !st->is_dir) continue;
      auto resolved = base::EvalSymlinks(r);
      const std::string root = resolved ? *resolved : r;
      if (!walked.insert(root).second) continue;
      std::vector<Cand> here;
      if (auto w = Walk(ctx, root, Walker::Files, ReadGitignore(root), here); !w) return Fail(w.error());
      // Overlapping roots offer a path once.
      for (auto& c : here)
        if (paths.insert(c.path).second) cands.push_back(std::move(c));
    }
    SortRanked(cands, true);
    return Gather(ctx, "files", cands, known, stamps, kMaxDocs, kMaxBytes, true);
  }

 private:
  std::function<std::vector<std::string>()> roots_;
};

class Code : public Source {
 public:
  explicit Code(std::string root) : root_(std::move(root)) {}
  std::string ID() const override { return "code"; }
  Result<SourceDocs> Docs(const Context& ctx, const std::map<std::string, std::string>& known) override {
    return Docs(ctx, known, {});
  }
  Result<SourceDocs> Docs(const Context& ctx, const std::map<std::string, std::string>& known,
                          const std::map<std::string, std::string>& stamps) override {
    if (root_.empty()) return SourceDocs{};
    std::vector<Cand> cands;
    bool taken = false;
    {
      // A look taken moments ago stands for one taken now; it is used once.
      std::lock_guard lock(mu_);
      if (looked_ && std::chrono::steady_clock::now() - looked_at_ < kLookFresh) {
        cands = std::move(*looked_);
        taken = true;
      }
      looked_.reset();
    }
    if (!taken) {
      auto got = Look(ctx);
      if (!got) return Fail(got.error());
      cands = std::move(*got);
    }
    return Gather(ctx, "code", cands, known, stamps, kMaxDocs, kMaxBytes, false);
  }
  void Prefetch(const Context& ctx) override { Prefetch(ctx, nullptr); }
  void Prefetch(const Context& ctx, const std::shared_ptr<StatMemo>& memo) override {
    auto got = Look(ctx, memo.get());
    if (!got) return;
    std::lock_guard lock(mu_);
    looked_ = std::move(*got);
    looked_at_ = std::chrono::steady_clock::now();
  }

 private:
  static constexpr auto kLookFresh = std::chrono::seconds(2);
  // The ranked candidates of the tree as it is now.
  Result<std::vector<Cand>> Look(const Context& ctx, StatMemo* memo = nullptr) const {
    std::vector<Cand> cands;
    auto abs = base::Abs(root_);
    if (!abs) return Fail(abs.error());
    auto st = base::Stat(*abs);
    if (!st || !st->is_dir) return cands;
    if (auto w = Walk(ctx, *abs, Walker::Code, ReadGitignore(*abs), cands, memo); !w) return Fail(w.error());
    SortRanked(cands, false);
    return cands;
  }
  std::string root_;
  std::mutex mu_;
  std::optional<std::vector<Cand>> looked_;
  std::chrono::steady_clock::time_point looked_at_{};
};

class DocsSource : public Source {
 public:
  explicit DocsSource(std::string root) : root_(std::move(root)) {}
  std::string ID() const override { return "docs"; }
  Result<SourceDocs> Docs(const Context& ctx, const std::map<std::string, std::string>& known) override {
    SourceDocs out;
    auto st = base::Stat(root_);
    if (!st || !st->is_dir) return out;
    auto walked = walkSorted(ctx, root_, [&](const std::string& rel_dir, const auto& entries,
                                             std::vector<std::string>& sub) {
      for (const auto& e : entries) {
        std::string rel = rel_dir.empty() ? e.name : rel_dir + "/" + e.name;
        if (e.is_dir) {
          if (e.name != ".git") sub.push_back(std::move(rel));
          continue;
        }
        if (e.is_symlink || Ext(e.name) != ".md") continue;
        const std::string path = base::Join(root_, rel);
        auto fi = base::Lstat(path);
        if (!fi || !fi->is_regular || fi->size < 1 || fi->size > kMaxFile) continue;
        auto text = ReadBoundedFile(path);
        if (!text) continue;
        if (auto k = known.find("docs:" + rel); k != known.end() && k->second == Hash(*text)) {
          out.unchanged.push_back(rel);
          continue;
        }
        out.docs.push_back({"docs", rel, e.name, rel, std::move(*text), fi->mtime_unix_nano / 1000000000});
      }
    });
    if (!walked) return Fail(walked.error());
    return out;
  }

 private:
  std::string root_;
};

}  // namespace

Rank RankOf(std::string_view name, int64_t size) {
  if (LockFiles().count(name)) return {};
  const std::string ext = Ext(name);
  if (ext == ".log" || ext == ".map" || ext == ".snap" || ext == ".lock") return {};
  if (base::HasSuffix(name, ".min.js") || base::HasSuffix(name, ".min.css")) return {};
  if (DataExts().count(ext) && size > 65536) return {};
  return {true, RankZero().count(ext) ? 0 : 1};
}

bool InCorpus(std::string_view rel, std::string_view name) {
  if (base::HasPrefix(name, ".")) return false;
  if (!langs::ForPath(rel).empty()) return true;
  return DocExts().count(Ext(name)) > 0;
}

bool IsSecret(std::string_view name) {
  // Asked of every name a walk finds: lowered into one string a thread
  // keeps, not a new one each.
  thread_local std::string n;
  base::ToLowerInto(name, n);
  for (auto p : kSecretPatterns)
    if (Glob(p, n)) return true;
  return false;
}

bool IsBinary(std::string_view content) { return content.substr(0, 8192).find('\0') != std::string_view::npos; }

Result<std::string> ReadBoundedFile(const std::string& path) {
  std::string out;
  if (auto r = ReadBoundedFileInto(path, out); !r) return Fail(r.error());
  return out;
}

Result<> ReadBoundedFileInto(const std::string& path, std::string& out) {
  out.clear();
  if (path.find('\0') != std::string::npos) return Fail(Error(ErrInvalid));
  // A name ending in a slash is a folder's.
  if (path.empty() || path.back() == '/')
    return Fail(Error(fmt::format("read {}: not a regular file", path), base::ErrNotRegular));
  // The file's own name is opened beneath its folder by the shared path
  // layer, never blocking and never through a link, not even one that
  // stays in the folder.
  auto fd = base::OpenBeneath(base::Dir(path), base::Base(path), O_RDONLY | O_NOFOLLOW);
  if (!fd) return Fail(fd.error());
  struct stat st{};
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode))
    return Fail(Error(fmt::format("read {}: not a regular file", path), base::ErrNotRegular));
  constexpr size_t kCap = static_cast<size_t>(kMaxFile) + 1;
  // Read straight into the text, one byte past the size the file says it
  // has, so that a file that grew shows as too large rather than cut.
  const size_t room = std::min(kCap, static_cast<size_t>(std::max<off_t>(st.st_size, 0)) + 1);
  size_t got = 0;
  out.resize(room);
  while (got < kCap) {
    if (got == out.size()) out.resize(std::min(kCap, out.size() * 2));
    const ssize_t n = ::read(fd->get(), out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.clear();
      return Fail(Error(fmt::format("read {}: {}", path, std::strerror(errno))));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  if (got >= kCap) {
    out.clear();
    return Fail(Error(ErrIndexLimit));
  }
  return Ok();
}

bool IsWorktreeCopy(const std::string& dir) {
  const std::string git = base::Join(dir, ".git");
  auto st = base::Lstat(git);
  if (!st || !st->is_regular || st->size > 4096) return false;
  auto text = ReadBoundedFile(git);
  if (!text) return false;
  const std::string t = base::TrimSpace(*text);
  return base::HasPrefix(t, "gitdir:") && base::Contains(t, "/.git/worktrees/");
}

Gitignore ReadGitignore(const std::string& root) {
  Gitignore g;
  auto st = base::Lstat(base::Join(root, ".gitignore"));
  if (!st || !st->is_regular) return g;
  auto text = ReadBoundedFile(base::Join(root, ".gitignore"));
  if (!text) return g;
  for (auto raw : base::Split(*text, "\n")) {
    std::string line = base::TrimSpace(raw);
    if (line.empty() || line[0] == '#' || line[0] == '!') continue;
    if (line[0] == '/') line.erase(0, 1);
    if (base::HasSuffix(line, "/")) {
      line.pop_back();
      g.dirs.insert(line);
    } else if (line.size() < 2) {
      g.names.insert(line);
    } else if (base::HasPrefix(line, "*.")) {
      g.endings.push_back(line.substr(1));
    } else {
      g.names.insert(line);
    }
  }
  return g;
}

bool Gitignore::Match(std::string_view rel, bool is_dir) const {
  const size_t slash = rel.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
  if (is_dir && (dirs.count(base) || dirs.count(rel))) return true;
  if (names.count(base) || names.count(rel)) return true;
  for (const auto& e : endings)
    if (base::HasSuffix(base, e)) return true;
  return false;
}

std::shared_ptr<Source> NewFiles(std::function<std::vector<std::string>()> roots) {
  return std::make_shared<Files>(std::move(roots));
}
std::shared_ptr<Source> NewCode(std::string root) { return std::make_shared<Code>(std::move(root)); }
std::shared_ptr<Source> NewDocs(std::string root) { return std::make_shared<DocsSource>(std::move(root)); }

}  // namespace qvl::recall
