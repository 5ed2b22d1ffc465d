#include "runner/internal/context/ctxpack/index.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>

#include "platform/base/cpus.hpp"
#include "platform/base/fd.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/base/time.hpp"
#include "runner/internal/codemap/importer/importer.hpp"
#include "runner/internal/codemap/langs/langs.hpp"
#include "runner/internal/context/recallstore/recallstore.hpp"
#include "runner/internal/memory/recall/index.hpp"
#include "runner/internal/memory/recall/text.hpp"
#include "runner/internal/memory/recall/workers.hpp"

namespace qvl::ctxpack {
namespace {

using base::Json;

// A line of an index file bigger than this is not one we wrote.
constexpr size_t kMaxLine = 1 << 20;

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void Key(std::string& out, std::string_view k, bool first = false) {
  if (!first) out += ',';
  out += '"';
  out += k;
  out += "\":";
}

void Str(std::string& out, std::string_view k, std::string_view v, bool first = false) {
  Key(out, k, first);
  base::AppendJSONString(out, v);
}

void Int(std::string& out, std::string_view k, int64_t v) {
  Key(out, k);
  out += std::to_string(v);
}

bool GetString(const Json& o, std::string_view k, std::string& out, bool required = true) {
  const Json& v = o[k];
  if (v.is_null()) return !required;
  if (!v.is_string()) return false;
  out = v.as_string();
  return true;
}

template <class T>
bool GetInt(const Json& o, std::string_view k, T& out) {
  const Json& v = o[k];
  if (v.is_null()) return true;
  if (!v.is_integer()) return false;
  out = static_cast<T>(v.as_int());
  return true;
}

bool ParseLine(std::string_view line, Json& out) {
  if (line.size() > kMaxLine) return false;
  auto v = base::Unmarshal(line);
  if (!v || !v->is_object()) return false;
  out = std::move(*v);
  return true;
}

// Whether an edge end names a clean path (ids of other forms pass).
bool CleanNode(std::string_view id) {
  if (base::HasPrefix(id, "file:")) return internal::CleanRelative(id.substr(5));
  if (base::HasPrefix(id, "dir:")) return id.substr(4) == "." || internal::CleanRelative(id.substr(4));
  if (base::HasPrefix(id, "sym:")) {
    auto p = SplitSymbolID(id);
    return p.ok && internal::CleanRelative(p.path);
  }
  return true;
}

// Splits a JSON Lines text into trimmed, non-empty pieces and hands each to
// `fn`; stops after an undecodable piece that only white space follows.
template <class Fn>
void ForEachLine(std::string_view text, Fn fn) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string::npos ? text.size() : nl;
    std::string_view piece(text.data() + pos, end - pos);
    pos = end + 1;
    while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t' || piece.front() == '\r'))
      piece.remove_prefix(1);
    while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t' || piece.back() == '\r'))
      piece.remove_suffix(1);
    if (piece.empty()) continue;
    fn(piece);
  }
}

std::string EncodeManifest(const Manifest& m) {
  // Members appended directly: the map's keys are distinct and sorted, and
  // a keyed insert would search the whole object each time.
  Json files = Json::object();
  files.as_object().reserve(m.Files.size());
  for (const auto& [k, v] : m.Files) files.as_object().emplace_back(k, Json(v));
  Json o = Json::object();
  o["version"] = m.Version;
  o["root"] = m.Root;
  o["rootHash"] = m.RootHash;
  o["built"] = m.Built;
  o["files"] = std::move(files);
  if (!m.Symbols.empty()) {
    Json syms = Json::object();
    syms.as_object().reserve(m.Symbols.size());
    for (const auto& [k, v] : m.Symbols) syms.as_object().emplace_back(k, Json(v));
    o["symbols"] = std::move(syms);
  }
  return base::MarshalIndent(o) + "\n";
}

// A reader of the one form the index writes its manifest and its file lines
// in (the many lines a large index holds): literal runs, plain ASCII
// strings, integers in the JSON grammar, the keys in their order. Anything
// else is left to the general decoder.
struct WrittenForm {
  std::string_view t;
  size_t i = 0;
  bool Lit(std::string_view lit) {
    if (t.substr(i, lit.size()) != lit) return false;
    i += lit.size();
    return true;
  }
  bool Str(std::string_view& out) {
    if (i >= t.size() || t[i] != '"') return false;
    const size_t from = ++i;
    while (i < t.size()) {
      const unsigned char c = static_cast<unsigned char>(t[i]);
      if (c == '"') break;
      if (c < 0x20 || c > 0x7e || c == '\\') return false;
      ++i;
    }
    if (i >= t.size()) return false;
    out = t.substr(from, i - from);
    ++i;
    return true;
  }
  bool Str(std::string& out) {
    std::string_view v;
    if (!Str(v)) return false;
    out.assign(v);
    return true;
  }
  bool Int(int64_t& out) {
    const bool neg = i < t.size() && t[i] == '-';
    if (neg) ++i;
    const size_t from = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    const size_t n = i - from;
    if (n == 0 || n > 19 || (n > 1 && t[from] == '0')) return false;
    int64_t v = 0;
    for (size_t k = from; k < i; ++k)
      if (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, t[k] - '0', &v)) return false;
    out = neg ? -v : v;
    return true;
  }
};

// A manifest as read: its head, and its files either in `m.Files` or, when
// it was of the written form, as (path, hash) views into `text`.
struct ManifestRead {
  Manifest m;
  std::string text;
  std::vector<std::pair<std::string_view, std::string_view>> files;
  bool viewed = false;
};

// A reader of the one form EncodeManifest writes (two spaces a level, the
// keys in their order, plain ASCII strings); false for anything else,
// which the general decoder then reads.
bool FastManifest(ManifestRead& r) {
  WrittenForm in{r.text};
  // A map of the written form, each pair handed to `put`.
  auto map = [&](auto put) {
    if (in.Lit("{}")) return true;
    if (!in.Lit("{\n")) return false;
    std::string_view prev;
    bool first = true;
    while (true) {
      std::string_view k, v;
      if (!in.Lit("    ") || !in.Str(k) || !in.Lit(": ") || !in.Str(v)) return false;
      // Written sorted and once each: anything else is the general reader's.
      if (!first && !(prev < k)) return false;
      first = false;
      prev = k;
      put(k, v);
      if (in.Lit(",\n")) continue;
      return in.Lit("\n  }");
    }
  };
  std::string_view root, root_hash, built;
  if (!in.Lit("{\n  \"version\": 1,\n  \"root\": ") || !in.Str(root) || !in.Lit(",\n  \"rootHash\": ") ||
      !in.Str(root_hash) || !in.Lit(",\n  \"built\": ") || !in.Str(built) || !in.Lit(",\n  \"files\": "))
    return false;
  if (!map([&](std::string_view k, std::string_view v) { r.files.emplace_back(k, v); })) return false;
  if (in.Lit(",\n  \"symbols\": ")) {
    std::vector<std::pair<std::string_view, std::string_view>> syms;
    if (!map([&](std::string_view k, std::string_view v) { syms.emplace_back(k, v); })) return false;
    for (const auto& [k, v] : syms)
      if (internal::CleanRelative(k)) r.m.Symbols.insert_or_assign(r.m.Symbols.end(), std::string(k), std::string(v));
  }
  if (!in.Lit("\n}\n") || in.i != r.text.size()) return false;
  std::erase_if(r.files, [](const auto& kv) { return !internal::CleanRelative(kv.first); });
  r.m.Root = std::string(root);
  r.m.RootHash = std::string(root_hash);
  r.m.Built = std::string(built);
  r.viewed = true;
  return true;
}


// The general reader, into `m` (files included).
bool ReadManifestSlow(std::string_view text, Manifest& m);

bool ReadManifestText(ManifestRead& r) {
  if (FastManifest(r)) return true;
  r.files.clear();
  r.m = Manifest{};
  return ReadManifestSlow(r.text, r.m);
}

ManifestRead ReadManifest(const std::string& path) {
  ManifestRead r;
  auto text = base::ReadFileLimit(path, 256u << 20);
  if (!text) return r;
  r.text = std::move(*text);
  if (!ReadManifestText(r)) r = ManifestRead{};
  return r;
}

bool ReadManifestSlow(std::string_view text, Manifest& out) {
  out = Manifest{};
  auto v = base::Unmarshal(text);
  if (!v || !v->is_object()) return false;
  const Json& o = *v;
  if (!o["version"].is_integer() || o["version"].as_int() != 1) return false;
  Manifest m;
  (void)GetString(o, "root", m.Root, false);
  (void)GetString(o, "rootHash", m.RootHash, false);
  (void)GetString(o, "built", m.Built, false);
  // Saved in key order: each key goes in at the end (a hint, so any
  // other order still reads right, a repeated key keeping its last value).
  for (const auto& [k, val] : o["files"].as_object())
    if (val.is_string() && internal::CleanRelative(k)) m.Files.insert_or_assign(m.Files.end(), k, val.as_string());
  for (const auto& [k, val] : o["symbols"].as_object())
    if (val.is_string() && internal::CleanRelative(k))
      m.Symbols.insert_or_assign(m.Symbols.end(), k, val.as_string());
  out = std::move(m);
  return true;
}

Result<> WriteAtomic(const std::string& path, std::string_view data) {
  return base::WriteFileAtomic(path, data, 0644, base::Base(path) + ".tmp-*.tmp");
}

// ---- scanning ----

// A file as the scan found it: the record from before when the file is as
// it was (most are, and none of them is copied), else the one made now.
// Small, so that sorting a tree's worth of them moves little.
struct Scanned {
  struct Made {
    FileRec rec;
    std::string filter;  // of the text read for `rec`
  };
  const FileRec* kept = nullptr;
  std::unique_ptr<Made> made;
  [[nodiscard]] const FileRec& Rec() const { return kept ? *kept : made->rec; }
};

// The records a scan compares the files with, which may still be being
// read when the scan begins: a look waits for them only once it has asked
// the system about its file.
struct PrevRecords {
  using Map = std::unordered_map<std::string, FileRec>;
  std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<const Map> map;
  bool set = false;
  void Set(std::shared_ptr<const Map> m) {
    {
      std::lock_guard lock(mu);
      if (set) return;
      map = m ? std::move(m) : std::make_shared<const Map>();
      set = true;
    }
    cv.notify_all();
  }
  const Map& Get() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return set; });
    return *map;
  }
};

struct Scanner {
  PrevRecords* prev_wait;
  const PrevRecords::Map* prev = nullptr;  // once waited for
  int64_t now;
  std::vector<Scanned> out;
  std::string buf;
  // Shared with a walk of the same tree beside this one, which then need
  // not ask the system again (`prefix` is the root's, as it names paths).
  recall::StatMemo* memo = nullptr;
  std::string_view prefix;

  void ReadOne(int dirfd, const char* name, const std::string& rel, std::string_view lang) {
    std::optional<recall::StatMemo::Stat> seen;
    std::string path;
    if (memo) {
      path.reserve(prefix.size() + rel.size());
      path.append(prefix).append(rel);
      seen = memo->Find(path);
    }
    if (!seen) {
      struct stat st{};
      if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
      seen = recall::StatMemo::Stat{S_ISREG(st.st_mode),
                                    static_cast<int64_t>(st.st_size),
                                    base::Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec).UnixNano()};
      if (memo) memo->Put(std::move(path), *seen);
    }
    if (!seen->regular) return;
    const int64_t mod = seen->mtime_ns;
    if (!prev) prev = &prev_wait->Get();
    if (auto it = prev->find(rel); it != prev->end()) {
      const FileRec& p = it->second;
      if (p.Mod != 0 && p.Bytes == seen->size && p.Mod == mod && now - mod >= 2'000'000'000LL) {
        out.push_back({&p, nullptr});
        return;
      }
    }
    // O_NOFOLLOW: a file swapped for a link after the stat is not read through.
    int fd = ::openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return;
    struct stat fst{};
    if (::fstat(fd, &fst) != 0 || !S_ISREG(fst.st_mode)) {
      ::close(fd);
      return;
    }
    // Only the first kMaxIndexedFile bytes are read, of a file of any size
    // (a generated blob, a sparse file): the file stays listed with its
    // size, and what the index derives from its text comes from them.
    buf.resize(std::min(static_cast<size_t>(fst.st_size), kMaxIndexedFile));
    size_t got = 0;
    bool ok = true;
    while (got < kMaxIndexedFile) {
      if (got == buf.size()) buf.resize(std::min(buf.size() + 65536, kMaxIndexedFile));
      ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        ok = false;
        break;
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    ::close(fd);
    if (!ok) return;
    std::string_view content(buf.data(), got);
    FileRec r;
    r.Path = rel;
    r.Lang = std::string(lang);
    r.Hash = recall::Hash(content);
    r.Bytes = static_cast<int64_t>(got);
    if (got == kMaxIndexedFile && static_cast<uint64_t>(fst.st_size) > got) {
      // The text past the limit is not read: the record says how large the
      // file is, and its hash, which derived data is keyed by, changes
      // with the size as well as with what was read.
      r.Bytes = static_cast<int64_t>(fst.st_size);
      r.Hash = recall::Hash(r.Hash + ":" + std::to_string(fst.st_size));
    }
    r.Imports = internal::ScanImports(lang, content);
    r.Mod = base::Time::FromUnix(fst.st_mtim.tv_sec, fst.st_mtim.tv_nsec).UnixNano();
    // A filter rules a name out of the file: one made of the text read
    // alone would rule out every name past it. A file cut so has none and
    // is read through whenever a name is looked for.
    std::string filter = static_cast<uint64_t>(r.Bytes) > got ? std::string() : MakeNameFilter(content);
    out.push_back({nullptr, std::make_unique<Scanned::Made>(Scanned::Made{std::move(r), std::move(filter)})});
  }

  // The folders still to walk, shared by every scanner of one scan: each
  // takes a folder, reads its entries, looks at its files itself and
  // leaves its subfolders to whoever is free, so no one thread walks the
  // whole tree while the others wait for it.
  struct Folder {
    std::shared_ptr<base::Fd> parent;  // open while a subfolder waits to be opened
    std::string name;                  // "" for the root, whose fd is `parent`
    std::string rel;
  };
  struct Queue {
    std::mutex mu;
    std::condition_variable more;
    std::deque<Folder> folders;
    size_t busy = 0;  // folders taken and not yet done
  };
  Queue* queue = nullptr;

  // Walks folders from the queue until none is left anywhere.
  void Run() {
    while (true) {
      Folder f;
      {
        std::unique_lock lock(queue->mu);
        queue->more.wait(lock, [&] { return !queue->folders.empty() || queue->busy == 0; });
        if (queue->folders.empty()) return;
        f = std::move(queue->folders.front());
        queue->folders.pop_front();
        ++queue->busy;
      }
      WalkOne(f);
      bool last = false;
      {
        std::lock_guard lock(queue->mu);
        last = --queue->busy == 0 && queue->folders.empty();
      }
      if (last) queue->more.notify_all();
    }
  }

  void WalkOne(const Folder& f) {
    int fd = f.name.empty() ? ::fcntl(f.parent->get(), F_DUPFD_CLOEXEC, 0)
                            : ::openat(f.parent->get(), f.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    auto self = std::make_shared<base::Fd>(fd);
    auto entries = base::ReadDirAt(fd);
    if (!entries) return;
    std::vector<Folder> subs;
    for (auto& [name, type] : *entries) {
      unsigned char t = type;
      if (t == DT_UNKNOWN) {
        struct stat st{};
        if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        t = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
      }
      if (t == DT_DIR) {
        if (importer::IsDependencyName(name)) continue;
        std::string rel = f.rel.empty() ? name : f.rel + "/" + name;
        subs.push_back({self, std::move(name), std::move(rel)});
        continue;
      }
      if (t != DT_REG) continue;  // links, sockets, devices: never read through
      std::string_view lang = langs::ForPath(name);
      if (lang.empty()) continue;
      ReadOne(fd, name.c_str(), f.rel.empty() ? name : f.rel + "/" + name, lang);
    }
    if (subs.empty()) return;
    {
      std::lock_guard lock(queue->mu);
      for (auto& sub : subs) queue->folders.push_back(std::move(sub));
    }
    queue->more.notify_all();
  }
};

// The threads one scan of the tree walks with: as many as this process may
// run on, at most eight (each look is a system call, and most of the work).
size_t ScannerCount() { return std::clamp<size_t>(base::UsableCPUs(), 2, 8); }

// The records point into the map `prev` is given, which must outlive
// them; `prev` must be given one in the end.
Result<std::vector<Scanned>> ScanFiles(const std::string& root, PrevRecords& prev, recall::StatMemo* memo) {
  // The root is the caller's choice and may be reached through a link;
  // everything below it is walked without following links.
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR || errno == EACCES) return std::vector<Scanned>{};
    return Fail(ErrnoError("open", root, errno));
  }
  const std::string prefix = root.ends_with('/') ? root : root + "/";
  const int64_t now = NowNanos();
  Scanner::Queue queue;
  queue.folders.push_back({std::make_shared<base::Fd>(fd), "", ""});
  const size_t n = ScannerCount();
  std::vector<Scanner> scanners;
  scanners.reserve(n);
  for (size_t i = 0; i < n; ++i) scanners.push_back(Scanner{&prev, nullptr, now, {}, {}, memo, prefix, &queue});
  recall::OnWorkers(n, [&](size_t w) { scanners[w].Run(); });
  std::vector<Scanned> out;
  size_t total = 0;
  for (auto& sc : scanners) total += sc.out.size();
  out.reserve(total);
  for (auto& sc : scanners)
    for (auto& f : sc.out) out.push_back(std::move(f));
  return out;
}

}  // namespace

// ---- records ----

std::string SymbolRec::Path() const { return SplitSymbolID(ID).path; }

SymbolIDParts SplitSymbolID(std::string_view id) {
  if (!base::HasPrefix(id, "sym:")) return {};
  std::string_view rest = id.substr(4);
  size_t h = rest.find('#');
  if (h == std::string_view::npos || h == 0 || h + 1 >= rest.size()) return {};
  return {std::string(rest.substr(0, h)), std::string(rest.substr(h + 1)), true};
}

Error NotIndexed(std::string_view root) {
  return Error(fmt::format("{}: {}", ErrNotIndexed.message, root), ErrNotIndexed);
}

namespace internal {

bool CleanRelative(std::string_view p) {
  if (p.empty() || p.front() == '/' || p.find('\0') != std::string_view::npos ||
      p.find('\\') != std::string_view::npos)
    return false;
  while (true) {
    size_t i = p.find('/');
    std::string_view seg = p.substr(0, i);
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (i == std::string_view::npos) return true;
    p.remove_prefix(i + 1);
  }
}

std::string EncodeFile(const FileRec& f) {
  std::string out = "{";
  Str(out, "path", f.Path, true);
  Str(out, "lang", f.Lang);
  Str(out, "hash", f.Hash);
  Int(out, "bytes", f.Bytes);
  if (!f.Imports.empty()) {
    Key(out, "imports");
    out += '[';
    for (size_t i = 0; i < f.Imports.size(); ++i) {
      if (i) out += ',';
      base::AppendJSONString(out, f.Imports[i]);
    }
    out += ']';
  }
  if (f.Mod != 0) Int(out, "mod", f.Mod);
  out += '}';
  return out;
}

std::string EncodeSymbol(const SymbolRec& s) {
  std::string out = "{";
  Str(out, "id", s.ID, true);
  Str(out, "kind", s.Kind);
  Str(out, "name", s.Name);
  Str(out, "fold", s.Fold);
  Int(out, "line", s.Line);
  Int(out, "char", s.Char);
  Int(out, "endLine", s.EndLine);
  Int(out, "endChar", s.EndChar);
  if (!s.Door.empty()) Str(out, "door", s.Door);
  out += '}';
  return out;
}

std::string EncodeEdge(const EdgeRec& e) {
  std::string out = "{";
  Str(out, "from", e.From, true);
  Str(out, "to", e.To);
  Str(out, "kind", e.Kind);
  out += '}';
  return out;
}

namespace {

// 1 when the line is of the written form and was read, 0 when it is not.
int FastDecodeFile(std::string_view line, FileRec& f) {
  WrittenForm r{line};
  if (!r.Lit("{\"path\":") || !r.Str(f.Path) || !r.Lit(",\"lang\":") || !r.Str(f.Lang) || !r.Lit(",\"hash\":") ||
      !r.Str(f.Hash) || !r.Lit(",\"bytes\":") || !r.Int(f.Bytes))
    return 0;
  if (r.Lit(",\"imports\":[")) {
    if (r.Lit("]")) return 0;  // never written empty
    do {
      std::string im;
      if (!r.Str(im)) return 0;
      f.Imports.push_back(std::move(im));
    } while (r.Lit(","));
    if (!r.Lit("]")) return 0;
  }
  if (r.Lit(",\"mod\":") && !r.Int(f.Mod)) return 0;
  return r.Lit("}") && r.i == line.size() ? 1 : 0;
}

}  // namespace

bool DecodeFile(std::string_view line, FileRec& f) {
  if (line.size() <= kMaxLine) {
    FileRec fast;
    if (FastDecodeFile(line, fast) == 1) {
      f = std::move(fast);
      return true;
    }
  }
  return DecodeFileSlow(line, f);
}

bool DecodeFileSlow(std::string_view line, FileRec& f) {
  Json o;
  if (!ParseLine(line, o)) return false;
  if (!GetString(o, "path", f.Path) || !GetString(o, "lang", f.Lang, false) || !GetString(o, "hash", f.Hash, false) ||
      !GetInt(o, "bytes", f.Bytes) || !GetInt(o, "mod", f.Mod))
    return false;
  const Json& im = o["imports"];
  if (!im.is_null() && !im.is_array()) return false;
  for (const auto& v : im.as_array()) {
    if (!v.is_string()) return false;
    f.Imports.push_back(v.as_string());
  }
  return true;
}

bool DecodeSymbol(std::string_view line, SymbolRec& s) {
  Json o;
  if (!ParseLine(line, o)) return false;
  return GetString(o, "id", s.ID) && GetString(o, "kind", s.Kind, false) && GetString(o, "name", s.Name, false) &&
         GetString(o, "fold", s.Fold, false) && GetInt(o, "line", s.Line) && GetInt(o, "char", s.Char) &&
         GetInt(o, "endLine", s.EndLine) && GetInt(o, "endChar", s.EndChar) && GetString(o, "door", s.Door, false);
}

bool DecodeEdge(std::string_view line, EdgeRec& e) {
  Json o;
  if (!ParseLine(line, o)) return false;
  return GetString(o, "from", e.From, false) && GetString(o, "to", e.To, false) && GetString(o, "kind", e.Kind, false);
}

std::string FoldRoot(const std::map<std::string, std::string>& files) {
  std::string text;
  for (const auto& [p, h] : files) {
    text += p;
    text += '\0';
    text += h;
    text += '\n';
  }
  return recall::Hash(text);
}

}  // namespace internal

// ---- folder ----

Result<std::string> IndexDir(const Context& ctx, std::string_view root) {
  return recallstore::RepoStateDir(ctx, root, "context");
}

namespace {

// The index of `root` where it is kept, not read yet.
Result<std::shared_ptr<Index>> Unread(const Context& ctx, std::string_view root) {
  auto abs = base::Abs(root);
  if (!abs) return Fail(abs.error());
  auto dir = IndexDir(ctx, *abs);
  if (!dir) return Fail(dir.error());
  return std::make_shared<Index>(*abs, *dir);
}

}  // namespace

Result<std::shared_ptr<Index>> OpenIndex(const Context& ctx, std::string_view root) {
  auto idx = Unread(ctx, root);
  if (!idx) return Fail(idx.error());
  (*idx)->Load();
  return idx;
}

// ---- the index ----

Index::Index(std::string root, std::string dir) : root_(std::move(root)), dir_(std::move(dir)) {}

void Index::Load() {
  // A new process reads the index before its first answer: the manifest,
  // the files and the rest are read by threads of their own, and the
  // lines of the files by a few, each a run of them, taken in order after.
  ManifestRead mr;
  std::unordered_map<std::string, FileRec> files;
  std::unordered_map<std::string, std::vector<SymbolRec>> symbols;
  std::vector<EdgeRec> edges;
  std::string files_text;
  std::vector<std::string_view> runs;
  std::vector<std::vector<FileRec>> decoded;
  if (auto t = base::ReadFile(base::Join(dir_, "files.jsonl")); t) files_text = std::move(*t);
  const size_t parts = recall::Workers(0, files_text.size(), 64u << 10);
  for (size_t k = 0, from = 0; k < parts && from < files_text.size(); ++k) {
    size_t to = k + 1 == parts ? files_text.size() : files_text.find('\n', files_text.size() * (k + 1) / parts);
    to = to == std::string::npos ? files_text.size() : std::max(to, from);
    runs.push_back(std::string_view(files_text).substr(from, to - from));
    from = to;
  }
  decoded.resize(runs.size());
  recall::OnWorkers(runs.size() + 2, [&](size_t w) {
    if (w == 0) {
      mr = ReadManifest(base::Join(dir_, "manifest.json"));
    } else if (w == 1) {
      if (auto t = base::ReadFile(base::Join(dir_, "symbols.jsonl")); t) {
        ForEachLine(*t, [&](std::string_view l) {
          SymbolRec s;
          if (!internal::DecodeSymbol(l, s)) return;
          auto parts = SplitSymbolID(s.ID);
          if (!parts.ok || !internal::CleanRelative(parts.path)) return;
          symbols[parts.path].push_back(std::move(s));
        });
      }
      if (auto t = base::ReadFile(base::Join(dir_, "edges.jsonl")); t) {
        ForEachLine(*t, [&](std::string_view l) {
          EdgeRec e;
          if (internal::DecodeEdge(l, e) && CleanNode(e.From) && CleanNode(e.To)) edges.push_back(std::move(e));
        });
      }
    } else {
      ForEachLine(runs[w - 2], [&](std::string_view l) {
        FileRec f;
        if (internal::DecodeFile(l, f) && internal::CleanRelative(f.Path)) decoded[w - 2].push_back(std::move(f));
      });
    }
  });
  // A path met twice keeps its last line, as one reader would. The file
  // is saved in path order, which then needs no sorting again.
  size_t total = 0;
  for (const auto& run : decoded) total += run.size();
  // A manifest whose files are those of files.jsonl, path for path and
  // hash for hash, is not held apart from them.
  Manifest& m = mr.m;
  bool derived = false;
  if (mr.viewed) {
    derived = mr.files.size() == total;
    size_t j = 0;
    for (const auto& run : decoded) {
      for (const auto& f : run) {
        if (!derived) break;
        derived = mr.files[j].first == f.Path && mr.files[j].second == f.Hash;
        ++j;
      }
    }
    if (!derived)
      for (const auto& [k, v] : mr.files) m.Files.insert_or_assign(m.Files.end(), std::string(k), std::string(v));
  }
  files.reserve(total);
  std::vector<std::string> order;
  order.reserve(total);
  bool in_order = true;
  for (auto& run : decoded)
    for (auto& f : run) {
      in_order = in_order && (order.empty() || order.back() < f.Path);
      order.push_back(f.Path);
      std::string key = f.Path;
      files.insert_or_assign(std::move(key), std::move(f));
    }
  // Symbols stored with one id for several of them (as an older reader
  // stored overloads) cannot be told apart: the file is read again.
  for (auto it = symbols.begin(); it != symbols.end();) {
    std::unordered_set<std::string_view> ids;
    bool twice = false;
    for (const auto& s : it->second) twice = twice || !ids.insert(s.ID).second;
    if (twice) {
      m.Symbols.erase(it->first);
      it = symbols.erase(it);
    } else {
      ++it;
    }
  }
  // A path twice in files.jsonl is not the manifest's one path.
  derived = derived && in_order;
  if (mr.viewed && !derived && m.Files.empty())
    for (const auto& [k, v] : mr.files) m.Files.insert_or_assign(m.Files.end(), std::string(k), std::string(v));
  std::lock_guard lock(mu_);
  manifest_ = std::move(m);
  manifest_derived_ = derived;
  files_ = std::make_shared<const std::unordered_map<std::string, FileRec>>(std::move(files));
  symbols_ = std::move(symbols);
  edges_ = std::move(edges);
  RebuildOutLocked();
  if (in_order) {
    order_ = std::move(order);
    order_ptrs_.clear();
  } else {
    ReorderLocked();
  }
}

void Index::RebuildOutLocked() {
  out_.clear();
  for (size_t i = 0; i < edges_.size(); ++i) out_[edges_[i].From].push_back(i);
}

void Index::ReorderLocked() {
  order_ptrs_.clear();
  order_.clear();
  order_.reserve(files_->size());
  for (const auto& [p, _] : *files_) order_.push_back(p);
  std::sort(order_.begin(), order_.end());
}

// What a scan found, handed to the index it was compared with.
struct Index::Scan {
  std::shared_ptr<const std::unordered_map<std::string, FileRec>> prev;
  Result<std::vector<Scanned>> found = std::vector<Scanned>{};
};

Result<bool> Index::Refresh(const std::shared_ptr<recall::StatMemo>& memo) {
  Scan scan;
  {
    std::lock_guard lock(mu_);
    scan.prev = files_;
  }
  PrevRecords given;
  given.Set(scan.prev);
  scan.found = ScanFiles(root_, given, memo.get());
  return Take(scan);
}

Result<Index::Opened> Index::OpenRefreshed(const Context& ctx, std::string_view root,
                                           const std::function<void(const Index&)>& beside,
                                           const std::shared_ptr<recall::StatMemo>& memo) {
  auto unread = Unread(ctx, root);
  if (!unread) return Fail(unread.error());
  auto idx = *unread;
  // The tree is walked while the saved index is read: each file is asked
  // about first, and compared with its saved record once that is read.
  PrevRecords prev;
  Scan scan;
  recall::OnWorkers(2, [&](size_t w) {
    if (w == 1) {
      scan.found = ScanFiles(idx->Root(), prev, memo.get());
      return;
    }
    struct GivenAtLast {
      PrevRecords& p;
      ~GivenAtLast() { p.Set(nullptr); }  // never left waiting, whatever happens
    } given{prev};
    idx->Load();
    {
      std::lock_guard lock(idx->mu_);
      scan.prev = idx->files_;
    }
    prev.Set(scan.prev);
    if (beside) beside(*idx);
  });
  auto changed = idx->Take(scan);
  if (!changed) return Fail(changed.error());
  return Opened{idx, *changed};
}

Result<bool> Index::Take(Scan& scan) {
  auto& found = scan.found;
  if (!found) return Fail(found.error());
  // Found in the order the folders were walked; what compares it in order
  // with the manifest, and the rebuild, want path order (sorted once).
  bool sorted = false;
  auto sort_found = [&] {
    if (sorted) return;
    std::sort(found->begin(), found->end(),
              [](const Scanned& a, const Scanned& b) { return a.Rec().Path < b.Rec().Path; });
    sorted = true;
  };
  // The texts read have their name filters made: they are kept whatever
  // else the refresh decides.
  {
    std::vector<std::pair<std::string, std::string>> made;
    for (auto& f : *found)
      if (!f.kept && !f.made->filter.empty()) made.emplace_back(f.made->rec.Hash, std::move(f.made->filter));
    if (!made.empty()) PutNameFilters(std::move(made));
  }
  // A tree whose files all hash as the manifest holds them is the tree the
  // manifest's digest was taken of: it is not taken again.
  {
    std::lock_guard lock(mu_);
    if (!manifest_.RootHash.empty() && found->size() == files_->size()) {
      bool same = false;
      if (manifest_derived_) {
        // The manifest's files are the records: each file kept as it was,
        // or read again to the same hash, is as the manifest holds it.
        same = std::all_of(found->begin(), found->end(), [&](const Scanned& f) {
          if (f.kept) return true;
          auto it = files_->find(f.made->rec.Path);
          return it != files_->end() && it->second.Hash == f.made->rec.Hash;
        });
      } else {
        sort_found();
        same = found->size() == manifest_.Files.size() &&
               std::equal(found->begin(), found->end(), manifest_.Files.begin(), [](const Scanned& f, const auto& kv) {
                 return f.Rec().Path == kv.first && f.Rec().Hash == kv.second;
               });
      }
      if (same) return false;
    }
  }
  sort_found();
  std::vector<FileRec> scanned;
  scanned.reserve(found->size());
  for (auto& f : *found) scanned.push_back(f.kept ? *f.kept : std::move(f.made->rec));
  found->clear();
  // The scan is in path order: each path goes in at the end.
  std::map<std::string, std::string> hashes;
  for (const auto& f : scanned) hashes.insert_or_assign(hashes.end(), f.Path, f.Hash);
  const std::string root_hash = internal::FoldRoot(hashes);
  // The import edges are resolved outside the lock: they read go.mod files.
  {
    std::lock_guard lock(mu_);
    if (root_hash == manifest_.RootHash && scanned.size() == files_->size()) return false;
  }
  std::vector<EdgeRec> imports = internal::FileEdges(root_, scanned);

  std::lock_guard lock(mu_);
  auto files = std::make_shared<std::unordered_map<std::string, FileRec>>();
  files->reserve(scanned.size());
  for (auto& f : scanned) {
    std::string key = f.Path;
    files->emplace(std::move(key), std::move(f));
  }
  files_ = std::move(files);
  for (auto it = symbols_.begin(); it != symbols_.end();) {
    auto h = hashes.find(it->first);
    auto v = manifest_.Symbols.find(it->first);
    if (h == hashes.end() || v == manifest_.Symbols.end() || v->second != h->second) {
      it = symbols_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = manifest_.Symbols.begin(); it != manifest_.Symbols.end();) {
    auto h = hashes.find(it->first);
    if (h == hashes.end() || h->second != it->second) {
      it = manifest_.Symbols.erase(it);
    } else {
      ++it;
    }
  }
  manifest_.Version = 1;
  manifest_.Root = root_;
  manifest_.RootHash = root_hash;
  manifest_.Files = std::move(hashes);
  manifest_derived_ = false;
  manifest_.Built = base::FormatRFC3339(base::Time::Now().UTC());
  std::vector<EdgeRec> kept;
  for (auto& e : edges_)
    if (e.Kind != "imports") kept.push_back(std::move(e));
  for (auto& e : imports) kept.push_back(std::move(e));
  edges_ = std::move(kept);
  RebuildOutLocked();
  ReorderLocked();
  dirty_ = true;
  ++gen_;
  return true;
}

struct Index::Snapshot {
  std::vector<FileRec> files;
  std::vector<SymbolRec> symbols;
  std::vector<EdgeRec> edges;
  Manifest manifest;
};

Result<> Index::Save() {
  std::lock_guard save(save_mu_);
  Snapshot snap;
  uint64_t gen = 0;
  std::shared_ptr<const NameFilterMap> names;
  uint64_t names_gen = 0;
  {
    std::lock_guard lock(names_mu_);
    if (names_dirty_) {
      names = NameFiltersLocked();
      names_gen = names_gen_;
    }
  }
  bool index_dirty = false;
  std::unordered_set<std::string> hashes;
  {
    std::lock_guard lock(mu_);
    index_dirty = dirty_;
    if (names)
      for (const auto& [_, f] : *files_) hashes.insert(f.Hash);
  }
  if (names) {
    // Only the filters of texts some file still has are kept.
    NameFilterMap kept;
    for (const auto& [h, f] : *names)
      if (hashes.count(h)) kept.emplace(h, f);
    if (auto r = base::MkdirAll(dir_, 0755); !r) return r;
    if (auto r = WriteAtomic(base::Join(dir_, "names.bin"), EncodeNameFilters(kept)); !r) return r;
    std::lock_guard lock(names_mu_);
    if (names_gen_ == names_gen) names_dirty_ = false;
  }
  if (!index_dirty) return Ok();
  {
    std::lock_guard lock(mu_);
    if (!dirty_) return Ok();
    gen = gen_;
    snap.files.reserve(order_.size());
    for (const auto& p : order_) {
      snap.files.push_back(files_->at(p));
      if (auto it = symbols_.find(p); it != symbols_.end())
        snap.symbols.insert(snap.symbols.end(), it->second.begin(), it->second.end());
    }
    snap.edges = edges_;
    snap.manifest = ManifestLocked();
  }
  if (auto r = base::MkdirAll(dir_, 0755); !r) return r;
  std::string text;
  for (const auto& f : snap.files) text += internal::EncodeFile(f) + "\n";
  if (auto r = WriteAtomic(base::Join(dir_, "files.jsonl"), text); !r) return r;
  text.clear();
  for (const auto& s : snap.symbols) text += internal::EncodeSymbol(s) + "\n";
  if (auto r = WriteAtomic(base::Join(dir_, "symbols.jsonl"), text); !r) return r;
  text.clear();
  for (const auto& e : snap.edges) text += internal::EncodeEdge(e) + "\n";
  if (auto r = WriteAtomic(base::Join(dir_, "edges.jsonl"), text); !r) return r;
  if (auto r = WriteAtomic(base::Join(dir_, "manifest.json"), EncodeManifest(snap.manifest)); !r) return r;
  std::lock_guard lock(mu_);
  if (gen_ == gen) dirty_ = false;
  return Ok();
}

std::vector<FileRec> Index::Files() const {
  const FilesView view = FilesInOrder();
  std::vector<FileRec> out;
  out.reserve(view.files.size());
  for (const FileRec* f : view.files) out.push_back(*f);
  return out;
}

Index::FilesView Index::FilesInOrder() const {
  std::lock_guard lock(mu_);
  FilesView v{files_, {}};
  if (order_ptrs_.size() != order_.size()) {
    // Made once for each set of records, the first time it is asked for.
    order_ptrs_.clear();
    order_ptrs_.reserve(order_.size());
    for (const auto& p : order_) order_ptrs_.push_back(&files_->at(p));
  }
  v.files = order_ptrs_;
  return v;
}

bool Index::File(std::string_view path, FileRec* out) const {
  std::lock_guard lock(mu_);
  auto it = files_->find(std::string(path));
  if (it == files_->end()) return false;
  if (out) *out = it->second;
  return true;
}

bool Index::HasFile(std::string_view path) const { return File(path, nullptr); }

std::vector<SymbolRec> Index::Symbols(std::string_view path) const {
  std::lock_guard lock(mu_);
  auto it = symbols_.find(std::string(path));
  return it == symbols_.end() ? std::vector<SymbolRec>{} : it->second;
}

std::vector<SymbolRec> Index::AllSymbols() const {
  std::lock_guard lock(mu_);
  std::vector<SymbolRec> out;
  for (const auto& p : order_)
    if (auto it = symbols_.find(p); it != symbols_.end()) out.insert(out.end(), it->second.begin(), it->second.end());
  return out;
}

bool Index::AnySymbol(const std::function<bool(const SymbolRec&)>& pred) const {
  std::lock_guard lock(mu_);
  for (const auto& [path, syms] : symbols_)
    for (const auto& s : syms)
      if (pred(s)) return true;
  return false;
}

bool Index::Symbol(std::string_view id, SymbolRec* out) const {
  auto parts = SplitSymbolID(id);
  if (!parts.ok) return false;
  std::lock_guard lock(mu_);
  auto it = symbols_.find(parts.path);
  if (it == symbols_.end()) return false;
  for (const auto& s : it->second) {
    if (s.ID == id) {
      if (out) *out = s;
      return true;
    }
  }
  return false;
}

void Index::PutSymbols(const std::string& path, std::vector<SymbolRec> syms) {
  std::string hash;
  {
    std::lock_guard lock(mu_);
    auto f = files_->find(path);
    if (f != files_->end()) hash = f->second.Hash;
  }
  PutSymbols(path, std::move(syms), hash);
}

void Index::PutSymbols(const std::string& path, std::vector<SymbolRec> syms, const std::string& hash) {
  std::stable_sort(syms.begin(), syms.end(), [](const SymbolRec& a, const SymbolRec& b) {
    return a.Line != b.Line ? a.Line < b.Line : a.ID < b.ID;
  });
  std::lock_guard lock(mu_);
  manifest_.Symbols[path] = hash;
  symbols_[path] = std::move(syms);
  dirty_ = true;
  ++gen_;
}

void Index::AddEdges(const std::vector<EdgeRec>& edges) {
  std::lock_guard lock(mu_);
  std::set<std::tuple<std::string, std::string, std::string>> seen;
  for (const auto& e : edges_) seen.emplace(e.From, e.Kind, e.To);
  bool added = false;
  for (const auto& e : edges) {
    if (e.From.empty() || e.To.empty()) continue;
    if (!seen.emplace(e.From, e.Kind, e.To).second) continue;
    out_[e.From].push_back(edges_.size());
    edges_.push_back(e);
    added = true;
  }
  if (added) {
    dirty_ = true;
    ++gen_;
  }
}

std::vector<EdgeRec> Index::Out(std::string_view id) const {
  std::lock_guard lock(mu_);
  std::vector<EdgeRec> out;
  auto it = out_.find(std::string(id));
  if (it == out_.end()) return out;
  for (size_t i : it->second) out.push_back(edges_[i]);
  return out;
}

std::vector<EdgeRec> Index::Edges() const {
  std::lock_guard lock(mu_);
  return edges_;
}

std::vector<std::string> Index::StaleSymbols(const std::vector<std::string>& paths) {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& p : paths) {
    auto f = files_->find(p);
    if (f == files_->end() || busy_.count(p)) continue;
    auto v = manifest_.Symbols.find(p);
    if (v != manifest_.Symbols.end() && v->second == f->second.Hash) continue;
    busy_.insert(p);
    out.push_back(p);
  }
  return out;
}

void Index::Release(const std::vector<std::string>& paths) {
  std::lock_guard lock(mu_);
  for (const auto& p : paths) busy_.erase(p);
}

bool Index::HasSymbols(const std::vector<std::string>& paths) const {
  std::lock_guard lock(mu_);
  for (const auto& p : paths)
    if (auto it = symbols_.find(p); it != symbols_.end() && !it->second.empty()) return true;
  return false;
}

std::string Index::RootHash() const {
  std::lock_guard lock(mu_);
  return manifest_.RootHash;
}

std::string Index::Built() const {
  std::lock_guard lock(mu_);
  return manifest_.Built;
}

bool Index::Empty() const {
  std::lock_guard lock(mu_);
  return files_->empty();
}

bool Index::SymbolVersion(std::string_view path, std::string* out) const {
  std::lock_guard lock(mu_);
  auto it = manifest_.Symbols.find(std::string(path));
  if (it == manifest_.Symbols.end()) return false;
  if (out) *out = it->second;
  return true;
}

Manifest Index::ManifestCopy() const {
  std::lock_guard lock(mu_);
  return ManifestLocked();
}

Manifest Index::ManifestLocked() const {
  Manifest m = manifest_;
  if (manifest_derived_)
    for (const auto& p : order_) m.Files.insert_or_assign(m.Files.end(), p, files_->at(p).Hash);
  return m;
}

std::shared_ptr<const NameFilterMap> Index::NameFiltersLocked() const {
  if (!names_) {
    auto text = base::ReadFileLimit(base::Join(dir_, "names.bin"), size_t{512} << 20);
    auto loaded = std::make_shared<NameFilterMap>(text ? DecodeNameFilters(*text) : NameFilterMap{});
    for (auto& [h, f] : names_pending_) loaded->insert_or_assign(std::move(h), std::move(f));
    names_pending_.clear();
    names_ = std::move(loaded);
  }
  return names_;
}

std::shared_ptr<const NameFilterMap> Index::NameFilters() const {
  std::lock_guard lock(names_mu_);
  return NameFiltersLocked();
}

void Index::PutNameFilters(std::vector<std::pair<std::string, std::string>> made) {
  std::lock_guard lock(names_mu_);
  if (!names_) {
    // Not read yet: kept aside until they are, or until the next save.
    for (auto& m : made) names_pending_.push_back(std::move(m));
    names_dirty_ = names_dirty_ || !names_pending_.empty();
    ++names_gen_;
    return;
  }
  // A filter is made of one text: one already kept for its hash is the same.
  std::erase_if(made, [&](const auto& m) { return names_->count(m.first) > 0; });
  if (made.empty()) return;
  auto next = std::make_shared<NameFilterMap>(*names_);
  for (auto& [h, f] : made) next->insert_or_assign(std::move(h), std::move(f));
  names_ = std::move(next);
  names_dirty_ = true;
  ++names_gen_;
}

}  // namespace qvl::ctxpack
