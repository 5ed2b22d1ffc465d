/*
 * Builds an inventory of a repository folder from two generated JSON documents and from the
 * SKILL.md files found by walking the folder. LoadWith does the skills first and fails if the
 * request ends meanwhile; a document that is missing or malformed only gets a state in its source
 * entry, and the rest still loads. Requests for the same resolved root share one background walk
 * through a Flight in a global table. g_mu guards that table and the mutex in a Flight guards its
 * result and waiter count; where both are held, g_mu is taken first. ToJSON turns the finished
 * inventory into one object.
 */
#include "runner/internal/features/inventory/inventory.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>

#include "platform/base/beneath.hpp"
#include "platform/base/crypto.hpp"
#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/yaml/yaml.hpp"
#include "platform/safego/safego.hpp"

namespace qvl::inventory {

namespace {

using base::Json;

constexpr std::string_view kLogicPath = "src/apps/api/edge/admin/src/data/atlas.snapshot.json";
// Only reported next to the path and state in the source entry; nothing here runs it.
constexpr std::string_view kLogicCommand = "node scripts/repo/product-atlas.mjs";
// In bytes: 2 << 20 is 2 MiB. A larger document is reported as unreadable, not cut short.
constexpr size_t kLogicLimit = size_t{2} << 20;
constexpr std::string_view kMapPath = "docs/map/graph.json";
constexpr std::string_view kMapCommand = "pnpm map";
constexpr size_t kMapLimit = size_t{8} << 20;
constexpr std::string_view kMapDoc = "docs/map/MAP.md";
constexpr size_t kSkillLimit = size_t{1} << 20;

// Folders the walk never enters, by name, at any depth below the root.
constexpr std::array<std::string_view, 32> kSkipped = {
    "node_modules", ".git",   "vendor",     ".worktrees",    "worktrees", "Pods",        "DerivedData", "dist",
    "build",        "out",    "target",     "coverage",      "__pycache__", "venv",      ".venv",       ".cache",
    ".next",        ".nuxt",  ".turbo",     ".wrangler",     ".gradle",   ".pnpm-store", ".npm",        ".yarn",
    ".nx",          ".parcel-cache", ".svelte-kit", ".expo", ".terraform", ".tox",       ".mypy_cache", ".pytest_cache"};

// The match is exact and minds case: "build" is skipped, "Build" is entered.
bool skipped(std::string_view name) { return std::find(kSkipped.begin(), kSkipped.end(), name) != kSkipped.end(); }

// ---- documents ----

// Reads `rel` beneath `root` when it is a regular file (a link is not) of at
// most `limit` bytes; the state it gives.
std::pair<std::string, std::string> readSource(const std::string& root, std::string_view rel, size_t limit) {
  // rel must hold a slash, as the constants passed in do. For "docs/map/graph.json" this gives
  // "docs/map" and "graph.json"; without a slash, both parts would be the whole of rel.
  const std::string_view dir = rel.substr(0, rel.rfind('/'));
  const std::string name(rel.substr(rel.rfind('/') + 1));
  auto d = base::OpenBeneath(root, dir, O_RDONLY | O_DIRECTORY);
  if (!d) return {Is(d.error(), ErrNotExist) ? "missing" : "unreadable", ""};
  struct stat st {};
  // Looks at the entry itself, so a link shows up as a link and fails the regular file test below.
  if (::fstatat(d->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return {errno == ENOENT ? "missing" : "unreadable", ""};
  }
  if (!S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > limit) return {"unreadable", ""};
  // The limit is given again and a missing file is checked for again, because the file may grow or
  // vanish after the look above.
  auto text = base::ReadFileBeneath(root, rel, limit);
  if (!text) return {Is(text.error(), ErrNotExist) ? "missing" : "unreadable", ""};
  return {"ok", std::move(*text)};
}

// The check of readSource without the read and the size limit; a failure at any step counts as no.
bool regularNoFollow(const std::string& root, std::string_view rel) {
  const std::string_view dir = rel.substr(0, rel.rfind('/'));
  const std::string name(rel.substr(rel.rfind('/') + 1));
  auto d = base::OpenBeneath(root, dir, O_RDONLY | O_DIRECTORY);
  if (!d) return false;
  struct stat st {};
  return ::fstatat(d->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

Json sourceJSON(std::string_view path, std::string_view state, std::string_view command) {
  return Json::object({{"path", path}, {"state", state}, {"command", command}});
}

// Objects of `list` mapped to records of string keys; `ok` goes false when
// the document is not of the expected shape.
struct Shape {
  // Only ever cleared, so one wrong value anywhere marks the whole document, and readSnapshot
  // needs to look just once, after the fill.
  bool ok = true;
  // A missing key and a null both give "" and leave ok alone; a value of another type clears it,
  // and readSnapshot then drops all that was built.
  std::string text(const Json& o, std::string_view key) {
    const Json* v = o.find(key);
    if (!v || v->is_null()) return "";
    if (!v->is_string()) ok = false;
    return v->as_string();
  }
  // The list at `key`: none when it is missing or null, none and not ok
  // when it is something else.
  const Json* listAt(const Json& o, std::string_view key) {
    const Json* v = o.find(key);
    if (!v || v->is_null()) return nullptr;
    if (!v->is_array()) {
      ok = false;
      return nullptr;
    }
    return v;
  }
  Json strings(const Json& o, std::string_view key) {
    Json out = Json::array();
    const Json* v = listAt(o, key);
    if (!v) return out;
    for (const Json& e : v->as_array()) {
      // A null in the list is not a string either and spoils the document, unlike in list() below,
      // where a null stands for an empty object.
      if (!e.is_string()) ok = false;
      out.push_back(e.as_string());
    }
    return out;
  }
  // Maps the elements in order through `each`. For a null, `each` gets an empty object and so
  // gives a record of empty values; an element of another type is left out and clears ok.
  template <class F>
  Json list(const Json& doc, std::string_view key, F each) {
    Json out = Json::array();
    const Json* v = listAt(doc, key);
    if (!v) return out;
    for (const Json& e : v->as_array()) {
      if (!e.is_object() && !e.is_null()) {
        ok = false;
        continue;
      }
      out.push_back(each(e.is_null() ? Json::object() : e));
    }
    return out;
  }
};

// A generated file of the repository as the inventory reads it: its state
// (that of readSource, or "unreadable" when it is not the document it should
// be), the object under the summary key when it has one, and the lists that
// the filler took from it, each empty when the file does not read.
struct Snapshot {
  std::string state;
  std::optional<Json> summary;
  std::map<std::string, Json, std::less<>> lists;
};

// `fill(shape, doc, lists)` sets the lists named in `keys` from the document.
template <class Fill>
Snapshot readSnapshot(const std::string& root, std::string_view rel, size_t limit, std::string_view summary_key,
                      std::initializer_list<std::string_view> keys, const Fill& fill) {
  auto [state, text] = readSource(root, rel, limit);
  Snapshot out{.state = std::move(state), .summary = std::nullopt, .lists = {}};
  const auto empty = [&] {
    for (auto k : keys) out.lists[std::string(k)] = Json::array();
  };
  // Done before the first return, so callers can move a list out by its name and get an array
  // whatever happened. Otherwise operator[] would hand them a default Json.
  empty();
  if (out.state != "ok") return out;
  auto doc = base::Unmarshal(text);
  Shape s;
  if (doc && doc->is_object()) {
    // The summary is passed on as it stands; its type is not checked and does not affect the
    // state.
    if (const Json* t = doc->find(summary_key); t && !t->is_null()) out.summary = *t;
    fill(s, *doc, out.lists);
  }
  // A document that is just null is accepted, with empty lists. The fill may have set some lists
  // before a misfit was noticed, so all are emptied again: a document is used whole or not at all.
  if (!doc || !(doc->is_object() || doc->is_null()) || !s.ok) {
    out.state = "unreadable";
    out.summary.reset();
    empty();
  }
  return out;
}

// Keeps just the keys named here from each record. "joints" has two shapes: at the top a list of
// records, inside a feature an object of booleans.
Json loadLogic(const std::string& root) {
  auto snap = readSnapshot(
      root, kLogicPath, kLogicLimit, "totals", {"joints", "domains", "features", "gaps"},
      [](Shape& s, const Json& doc, auto& lists) {
        lists["joints"] = s.list(doc, "joints", [&](const Json& o) {
          return Json::object({{"id", s.text(o, "id")}, {"title", s.text(o, "title")}, {"what", s.text(o, "what")}});
        });
        lists["domains"] = s.list(doc, "domains", [&](const Json& o) {
          return Json::object(
              {{"id", s.text(o, "id")}, {"title", s.text(o, "title")}, {"summary", s.text(o, "summary")}});
        });
        lists["features"] = s.list(doc, "features", [&](const Json& o) {
          Json f = Json::object({{"name", s.text(o, "name")},
                                 {"title", s.text(o, "title")},
                                 {"summary", s.text(o, "summary")},
                                 {"domain", s.text(o, "domain")},
                                 {"status", s.text(o, "status")}});
          // part and layer are left out when empty, so the output does not tell an empty one from
          // a missing one.
          if (auto part = s.text(o, "part"); !part.empty()) f["part"] = part;
          if (auto layer = s.text(o, "layer"); !layer.empty()) f["layer"] = layer;
          Json js = Json::object();
          if (const Json* j = o.find("joints"); j && !j->is_null()) {
            if (!j->is_object()) s.ok = false;
            if (j->is_object()) {
              for (const auto& [k, v] : j->as_object()) {
                if (!v.is_bool()) s.ok = false;
                js[k] = v.as_bool();
              }
            }
          }
          // Sorted, so that the order of the keys in the document does not show in the output.
          f["joints"] = base::SortKeys(std::move(js));
          f["hosts"] = s.strings(o, "hosts");
          return f;
        });
        lists["gaps"] = s.list(doc, "gaps", [&](const Json& o) {
          return Json::object({{"rule", s.text(o, "rule")}, {"features", s.strings(o, "features")}});
        });
      });
  Json out = Json::object({{"source", sourceJSON(kLogicPath, snap.state, kLogicCommand)}});
  // Left out, not written as null, when the document has no totals or does not read.
  if (snap.summary) out["totals"] = std::move(*snap.summary);
  out["joints"] = std::move(snap.lists["joints"]);
  out["domains"] = std::move(snap.lists["domains"]);
  out["features"] = std::move(snap.lists["features"]);
  out["gaps"] = std::move(snap.lists["gaps"]);
  return out;
}

// Takes the same way as loadLogic, with counts as the summary. The ends of an edge are passed on
// as text; whether a node with that id exists is not checked.
Json loadMap(const std::string& root) {
  auto snap = readSnapshot(
      root, kMapPath, kMapLimit, "counts", {"nodes", "edges"}, [](Shape& s, const Json& doc, auto& lists) {
        lists["nodes"] = s.list(doc, "nodes", [&](const Json& o) {
          Json n = Json::object({{"id", s.text(o, "id")}, {"kind", s.text(o, "kind")}, {"name", s.text(o, "name")}});
          if (auto t = s.text(o, "title"); !t.empty()) n["title"] = t;
          if (auto src = s.text(o, "source"); !src.empty()) n["source"] = src;
          return n;
        });
        lists["edges"] = s.list(doc, "edges", [&](const Json& o) {
          Json e = Json::object({{"from", s.text(o, "from")}, {"to", s.text(o, "to")}, {"kind", s.text(o, "kind")}});
          if (auto r = s.text(o, "rule"); !r.empty()) e["rule"] = r;
          return e;
        });
      });
  Json out = Json::object({{"source", sourceJSON(kMapPath, snap.state, kMapCommand)}});
  // Looked up apart from the graph, so doc can be present even when the graph is missing or
  // unreadable.
  if (regularNoFollow(root, kMapDoc)) out["doc"] = std::string(kMapDoc);
  if (snap.summary) out["counts"] = std::move(*snap.summary);
  out["nodes"] = std::move(snap.lists["nodes"]);
  out["edges"] = std::move(snap.lists["edges"]);
  return out;
}

// ---- the walk ----

struct WalkResult {
  std::vector<std::string> files;
  std::vector<std::pair<std::string, std::string>> links;  // link path -> target, both relative
  // Set when a limit or a cancellation stopped the walk; what was found until then is kept.
  bool truncated = false;
};

// Good for one Run, which moves the result out. The context is held by reference and must outlive
// the walker; in sharedWalk both live within the same task.
class Walker {
 public:
  Walker(const Context& ctx, std::string root, const Limits& limits, base::Time deadline)
      : ctx_(ctx), root_(std::move(root)), limits_(limits), deadline_(deadline) {}

  WalkResult Run() {
    auto fd = base::OpenBeneath(root_, "", O_RDONLY | O_DIRECTORY);
    // The root counts as an entry too. A root that cannot be opened gives an empty result, not an
    // error.
    if (!count()) return std::move(out_);
    if (fd) folder(fd->get());
    // Takes the listing order of the file system out of the result, which matters when loadSkills
    // cuts the list to its limit.
    std::sort(out_.files.begin(), out_.files.end());
    return std::move(out_);
  }

 private:
  // Counts one entry; false once the walk must stop.
  bool count() {
    if (stopped_) return false;
    ++seen_;
    // seen_ & 127 is 0 at 128, 256 and so on, so the clock and the context are asked once in 128
    // entries. The entry limit is tested each time: with a limit of 1000, the 1001st entry stops
    // the walk.
    if (seen_ > limits_.Entries || ((seen_ & 127) == 0 && (base::Time::Now().After(deadline_) || ctx_.Done()))) {
      out_.truncated = true;
      stopped_ = true;
      return false;
    }
    return true;
  }

  // The folders below `root`, depth first, each folder's entries in the
  // order they are listed, a sub-folder entered where it is met. The way
  // down is kept on the heap, not the stack: a working copy may nest
  // folders far deeper than a thread's stack could follow, and the entry
  // limit bounds the walk whatever its shape.
  void folder(int root) {
    struct Level {
      base::Fd hold;  // none for the root, which the caller holds
      int dir = -1;
      std::string rel;
      std::vector<base::TypedEntry> entries;
      size_t next = 0;
    };
    std::vector<Level> down;
    auto enter = [&down](int dir, base::Fd hold, std::string rel) {
      auto entries = base::EntriesAt(dir);
      // A folder that cannot be listed is passed over, and the walk goes on with its siblings.
      if (!entries) return;
      down.push_back(Level{.hold = std::move(hold), .dir = dir, .rel = std::move(rel), .entries = std::move(*entries)});
    };
    enter(root, base::Fd(), "");
    while (!down.empty()) {
      // enter may make the vector move its levels, which would leave this reference, and e with
      // it, dangling.
      Level& at = down.back();
      if (at.next == at.entries.size()) {
        // Drops the level along with its hold on the folder, so at most one descriptor per level
        // of depth is kept.
        down.pop_back();
        continue;
      }
      const base::TypedEntry& e = at.entries[at.next++];
      if (!count()) return;
      const int dir = at.dir;
      std::string path = at.rel.empty() ? e.name : at.rel + "/" + e.name;
      unsigned char type = e.type;
      // Some file systems give no type in a listing, so the entry is asked directly. Sockets,
      // pipes and devices stay DT_UNKNOWN and match no branch below.
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(dir, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
      }
      if (type == DT_DIR) {
        // The skipped folder itself has been counted by now, but nothing in it will be.
        if (skipped(e.name)) continue;
        // O_NOFOLLOW makes the open fail if a link has taken the folder's place since the listing.
        // A failed open costs just this folder.
        const int sub = ::openat(dir, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (sub < 0) continue;
        enter(sub, base::Fd(sub), std::move(path));  // `at` and `e` are not used past this
      } else if (type == DT_LNK) {
        // Links are recorded but not entered, so a link back to a parent cannot send the walk
        // round in circles.
        link(path);
      } else if (type == DT_REG && e.name == "SKILL.md" && std::count(path.begin(), path.end(), '/') >= 2) {
        // Two slashes mean a folder within a folder: "skills/a/SKILL.md" counts, "a/SKILL.md" does
        // not. loadSkills relies on this when it takes the folder two levels up as the home.
        out_.files.push_back(std::move(path));
      }
    }
  }

  // A link to a folder inside the root (not the root itself) is recorded.
  void link(const std::string& rel) {
    auto real = base::EvalSymlinks(base::Join(root_, rel));
    if (!real) return;
    // The closing slash keeps "/work/app2" from passing as inside "/work/app", and rules out the
    // root itself.
    const std::string prefix = root_ + "/";
    if (!real->starts_with(prefix)) return;
    struct stat st {};
    if (::stat(real->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    out_.links.emplace_back(rel, real->substr(prefix.size()));
  }

  const Context& ctx_;
  std::string root_;
  Limits limits_;
  base::Time deadline_;
  int64_t seen_ = 0;
  bool stopped_ = false;
  WalkResult out_;
};

// A walk in flight, shared by every request for its root.
struct Flight {
  std::mutex mu;
  std::condition_variable cv;
  // Set together with result under mu; result may be read only once this is true.
  bool done = false;
  WalkResult result;
  // Requests still waiting. When the last one gives up before the end, the walk is cancelled.
  int waiting = 0;
  // Set before the flight enters the table and not changed after that.
  std::function<void()> cancel;
};

std::mutex g_mu;
// Never torn down: a walk runs on past the request that started it and
// takes itself out of this table as it ends, which may be while the
// process exits.
std::map<std::string, std::shared_ptr<Flight>>& flights() {
  static auto& m = *new std::map<std::string, std::shared_ptr<Flight>>;
  return m;
}
// Counts walks, not requests: three requests that share a walk add 1.
std::atomic<int64_t> g_started{0};
std::function<void()> g_hook;  // under g_mu

// Joins the walk in flight for this root or starts one, then waits until the walk or ctx ends. The
// limits count only for the request that starts the walk; one that joins gets what that walk
// finds. Finished results are not kept for later requests.
Result<WalkResult> sharedWalk(const Context& ctx, const std::string& root, const Limits& limits) {
  std::shared_ptr<Flight> f;
  {
    std::lock_guard lock(g_mu);
    auto& table = flights();
    auto it = table.find(root);
    if (it == table.end()) {
      f = std::make_shared<Flight>();
      // The walk's own time limit, from now, independent of the caller.
      auto [wctx, cancel] = WithTimeout(Context::Background(), limits.Time);
      f->cancel = cancel;
      table[root] = f;
      ++g_started;
      const base::Time deadline = base::Time::Now().Add(limits.Time);
      // Captured by value, because the request may return long before the walk ends. The hook is
      // copied here while g_mu is held.
      safego::Go(wctx, "inventory/walk", [f, root, limits, deadline, cancel, hook = g_hook](const Context& c) -> Result<> {
        if (hook) hook();
        WalkResult r = Walker(c, root, limits, deadline).Run();
        cancel();
        {
          // Leaves the table before done is set, so a request that comes later starts a fresh walk
          // and does not get an old result. The pointer is compared because, after this walk was
          // given up, a newer flight may stand under the same root and must stay.
          std::lock_guard table_lock(g_mu);
          auto& t = flights();
          if (auto at = t.find(root); at != t.end() && at->second == f) t.erase(at);
        }
        {
          std::lock_guard fl(f->mu);
          f->result = std::move(r);
          f->done = true;
        }
        f->cv.notify_all();
        return Ok();
      });
    } else {
      f = it->second;
    }
    // Still under g_mu, so that no other request can bring the count to 0 and cancel the walk
    // between finding the flight and joining it.
    std::lock_guard fl(f->mu);
    ++f->waiting;
  }
  // Taking and dropping mu before the notify closes a gap: without it, the notify could fall
  // between a waiter's test of the condition and its sleep, and be lost.
  auto reg = ctx.OnDone([f] {
    { std::lock_guard fl(f->mu); }
    f->cv.notify_all();
  });
  std::unique_lock fl(f->mu);
  f->cv.wait(fl, [&] { return f->done || ctx.Done(); });
  // A finished walk wins over a cancellation that comes at the same moment. The result is copied,
  // since other waiters may still have to read it.
  if (f->done) {
    --f->waiting;
    return f->result;
  }
  // mu has to be free before g_mu is taken: a joining request holds g_mu while it wants mu, and
  // the reverse order here could deadlock with it.
  fl.unlock();
  (void)reg.Cancel();
  {
    std::lock_guard lock(g_mu);
    std::lock_guard fl2(f->mu);
    // No lock was held for a moment, so done is tested again. With two waiting, the first to give
    // up leaves 1 and the walk goes on; the second reaches 0, cancels it and removes the flight,
    // so that no new request joins a cancelled walk.
    if (--f->waiting == 0 && !f->done) {
      f->cancel();
      auto& t = flights();
      if (auto at = t.find(root); at != t.end() && at->second == f) t.erase(at);
    }
  }
  return Fail(ctx.Err().value_or(Error(ErrCanceled)));
}

// ---- skills ----

std::string oneLine(std::string_view s) {
  // A run of white space becomes one space, held back until the next visible character, so none is
  // left at the ends: "a\n\n  b" gives "a b".
  std::string out;
  bool blank = false;
  for (char c : base::TrimSpace(s)) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

// readable says that the bytes were read, not that a header was found; without a header the name
// and description stay empty.
struct ReadSkill {
  std::string name, description, digest;
  bool readable = false;
};

ReadSkill readSkill(const std::string& root, const std::string& rel) {
  ReadSkill s;
  auto text = base::ReadFileBeneath(root, rel, kSkillLimit);
  if (!text) {
    // A filler as long as a SHA-256 in hex. loadSkills tests readable before it compares digests,
    // so unreadable files are not merged with one another.
    s.digest = std::string(64, '0');
    return s;
  }
  s.readable = true;
  // Taken from the bytes as stored, before the clean-up below, so copies that differ only in their
  // line ends count as different.
  s.digest = base::Sha256Hex(*text);
  std::string t = *text;
  // A UTF-8 byte order mark would hide the opening dashes from the test below.
  if (t.starts_with("\xef\xbb\xbf")) t.erase(0, 3);
  std::string norm;
  norm.reserve(t.size());
  for (size_t i = 0; i < t.size(); ++i) {
    // Drops a CR only in front of an LF; a lone CR stays.
    if (t[i] == '\r' && i + 1 < t.size() && t[i + 1] == '\n') continue;
    norm += t[i];
  }
  if (!norm.starts_with("---\n")) return s;
  // The search starts just past the opening line. In "---\nname: a\n---" it finds 11, and the 11 -
  // 4 = 7 characters from 4 on are "name: a".
  const size_t end = norm.find("\n---", 4);
  if (end == std::string::npos) return s;
  auto doc = yaml::Parse(std::string_view(norm).substr(4, end - 4));
  if (!doc) return s;
  if (const yaml::Node* n = doc->Find("name"); n && n->IsScalar()) s.name = oneLine(n->text);
  if (const yaml::Node* d = doc->Find("description"); d && d->IsScalar()) s.description = oneLine(d->text);
  return s;
}

// Fails only when ctx ends; a folder that cannot be resolved gives an empty result.
Result<Skills> loadSkills(const Context& ctx, const std::string& folder, const Limits& limits) {
  Skills out;
  // With links resolved first, two names of one folder share a walk, and Walker::link has a real
  // path to compare with.
  auto root = base::EvalSymlinks(folder);
  if (!root) return out;
  auto walked = sharedWalk(ctx, *root, limits);
  if (!walked) return Fail(walked.error());
  std::vector<std::string> files = std::move(walked->files);
  out.truncated = walked->truncated;
  // The files are sorted, so for the same set of files the cut keeps the same ones.
  if (static_cast<int64_t>(files.size()) > limits.Skills) {
    files.resize(static_cast<size_t>(limits.Skills));
    out.truncated = true;
  }
  // Both maps hold positions, not pointers, because the vectors they point into grow during the
  // loop.
  std::map<std::string, size_t> home_at;
  std::map<std::pair<std::string, std::string>, size_t> merge;  // (name, digest) -> skill
  for (const auto& file : files) {
    if (ctx.Done()) return Fail(ctx.Err().value_or(Error(ErrCanceled)));
    // For "tools/skills/a/SKILL.md" the home is "tools/skills", and "a" is the name when the
    // header gives none.
    const std::string dir = base::Dir(file);
    const std::string home = base::Dir(dir);
    ReadSkill rs = readSkill(*root, file);
    std::string name = rs.name.empty() ? base::Base(dir) : rs.name;
    auto [h, fresh] = home_at.try_emplace(home, out.homes.size());
    if (fresh) out.homes.push_back(Home{.path = home, .aliases = {}, .sync = "", .count = 0});
    // Counts files, including copies merged below, so the counts may add up to more than the
    // number of skills.
    ++out.homes[h->second].count;
    if (rs.readable) {
      if (auto m = merge.find({name, rs.digest}); m != merge.end()) {
        // Same name and same bytes: one skill that lists both files. The home is added once, even
        // if it holds both copies.
        Skill& sk = out.skills[m->second];
        sk.files.push_back(file);
        if (std::find(sk.homes.begin(), sk.homes.end(), home) == sk.homes.end()) sk.homes.push_back(home);
        continue;
      }
      merge[{name, rs.digest}] = out.skills.size();
    }
    // Unreadable files end up here too, under the name of their folder, and so stay visible in the
    // list.
    out.skills.push_back(Skill{.name = name, .description = rs.description, .homes = {home}, .files = {file}});
  }
  for (Home& h : out.homes) {
    for (const auto& [link, target] : walked->links) {
      // A link to the home itself is an alias as it is. A link to a folder above it gets the rest
      // of the path: with "t" pointing to "tools", the home "tools/skills" gains "t/skills".
      if (target == h.path) {
        h.aliases.push_back(link);
      } else if (h.path.starts_with(target + "/")) {
        h.aliases.push_back(link + h.path.substr(target.size()));
      }
    }
    std::sort(h.aliases.begin(), h.aliases.end());
    struct stat st {};
    const std::string sync = h.path + "/sync.mjs";
    if (::stat(base::Join(*root, sync).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      // Followed links must still end inside the copy.
      if (auto real = base::EvalSymlinks(base::Join(*root, sync)); real && real->starts_with(*root + "/")) h.sync = sync;
    }
  }
  // Sorting has to wait until here, since it makes the positions in home_at and merge wrong.
  std::sort(out.homes.begin(), out.homes.end(), [](const Home& a, const Home& b) { return a.path < b.path; });
  // Stable, so skills with the same home and name but different content keep the order of their
  // files. homes[0] exists, as a skill is created with one home.
  std::stable_sort(out.skills.begin(), out.skills.end(), [](const Skill& a, const Skill& b) {
    if (a.homes[0] != b.homes[0]) return a.homes[0] < b.homes[0];
    return a.name < b.name;
  });
  return out;
}

}  // namespace

// sync is left out when empty, while aliases are written even as an empty list. logic and map are
// JSON already and go in unchanged.
Json ToJSON(const Inventory& inv) {
  Json homes = Json::array();
  for (const auto& h : inv.skills.homes) {
    Json j = Json::object({{"path", h.path}, {"aliases", Json(h.aliases)}});
    if (!h.sync.empty()) j["sync"] = h.sync;
    j["count"] = h.count;
    homes.push_back(std::move(j));
  }
  Json skills = Json::array();
  for (const auto& s : inv.skills.skills) {
    skills.push_back(Json::object({{"name", s.name},
                                   {"description", s.description},
                                   {"homes", Json(s.homes)},
                                   {"files", Json(s.files)}}));
  }
  return Json::object({{"logic", inv.logic},
                       {"skills", Json::object({{"homes", std::move(homes)},
                                                {"skills", std::move(skills)},
                                                {"truncated", inv.skills.truncated}})},
                       {"map", inv.map}});
}

Result<Inventory> LoadWith(const Context& ctx, const std::string& folder, const Limits& limits) {
  auto skills = loadSkills(ctx, folder, limits);
  if (!skills) return Fail(skills.error());
  auto root = base::EvalSymlinks(folder);
  // If the folder no longer resolves, it is used as given, so both documents still get a state.
  const std::string dir = root ? *root : folder;
  return Inventory{.logic = loadLogic(dir), .skills = std::move(*skills), .map = loadMap(dir)};
}

// root must be the resolved path, as that is the key of the table. No walk in flight gives 0.
int WaitingFor(const std::string& root) {
  std::lock_guard lock(g_mu);
  auto it = flights().find(root);
  if (it == flights().end()) return 0;
  std::lock_guard fl(it->second->mu);
  return it->second->waiting;
}

// Affects walks started from now on; one already running keeps the copy it took at its start.
void SetWalkHookForTest(std::function<void()> hook) {
  std::lock_guard lock(g_mu);
  g_hook = std::move(hook);
}

int64_t WalksStarted() { return g_started.load(); }

}  // namespace qvl::inventory
