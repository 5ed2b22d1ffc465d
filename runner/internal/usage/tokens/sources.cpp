#include "runner/internal/usage/tokens/sources.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/base/fd.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json_fields.hpp"
#include "platform/base/json_map.hpp"
#include "platform/base/text.hpp"

namespace qvl::tokens {
namespace {

// Go's encoding/json reading into the journal records: keys fold case,
// unknown keys are ignored, a member of the wrong type fails the line.
constexpr base::MapRules kRules{};

struct ClaudeUsage {
  int64_t input_tokens = 0;
  int64_t cache_creation_input_tokens = 0;
  int64_t cache_read_input_tokens = 0;
  int64_t output_tokens = 0;
};
constexpr auto kClaudeUsageFields =
    base::JsonFields(base::Key("input_tokens", &ClaudeUsage::input_tokens),
                     base::Key("cache_creation_input_tokens", &ClaudeUsage::cache_creation_input_tokens),
                     base::Key("cache_read_input_tokens", &ClaudeUsage::cache_read_input_tokens),
                     base::Key("output_tokens", &ClaudeUsage::output_tokens));
Result<> FromJSON(const base::Json& v, ClaudeUsage& u) {
  return base::DecodeFields(v, u, "claudeUsage", kClaudeUsageFields, kRules);
}
struct ClaudeMessage {
  std::string id;
  std::string model;
  ClaudeUsage usage;
};
constexpr auto kClaudeMessageFields =
    base::JsonFields(base::Key("id", &ClaudeMessage::id), base::Key("model", &ClaudeMessage::model),
                     base::Key("usage", &ClaudeMessage::usage));
Result<> FromJSON(const base::Json& v, ClaudeMessage& msg) {
  return base::DecodeFields(v, msg, "claudeMessage", kClaudeMessageFields, kRules);
}
struct ClaudeLine {
  std::string timestamp;
  std::string sessionId;
  std::string cwd;
  std::string uuid;
  ClaudeMessage message;
};
constexpr auto kClaudeLineFields =
    base::JsonFields(base::Key("timestamp", &ClaudeLine::timestamp), base::Key("sessionId", &ClaudeLine::sessionId),
                     base::Key("cwd", &ClaudeLine::cwd), base::Key("uuid", &ClaudeLine::uuid),
                     base::Key("message", &ClaudeLine::message));
Result<> FromJSON(const base::Json& v, ClaudeLine& l) {
  return base::DecodeFields(v, l, "claudeLine", kClaudeLineFields, kRules);
}

struct CodexUsage {
  int64_t input_tokens = 0;
  int64_t cached_input_tokens = 0;
  int64_t cache_write_input_tokens = 0;
  int64_t output_tokens = 0;
};
constexpr auto kCodexUsageFields =
    base::JsonFields(base::Key("input_tokens", &CodexUsage::input_tokens),
                     base::Key("cached_input_tokens", &CodexUsage::cached_input_tokens),
                     base::Key("cache_write_input_tokens", &CodexUsage::cache_write_input_tokens),
                     base::Key("output_tokens", &CodexUsage::output_tokens));
Result<> FromJSON(const base::Json& v, CodexUsage& u) {
  return base::DecodeFields(v, u, "codexUsage", kCodexUsageFields, kRules);
}
struct CodexPayload {
  std::string session_id;
  std::string cwd;
  std::string model;
  std::string response_id;
  CodexUsage usage;
};
constexpr auto kCodexPayloadFields =
    base::JsonFields(base::Key("session_id", &CodexPayload::session_id), base::Key("cwd", &CodexPayload::cwd),
                     base::Key("model", &CodexPayload::model), base::Key("response_id", &CodexPayload::response_id),
                     base::Key("usage", &CodexPayload::usage));
Result<> FromJSON(const base::Json& v, CodexPayload& p) {
  return base::DecodeFields(v, p, "codexPayload", kCodexPayloadFields, kRules);
}
struct CodexLine {
  std::string timestamp;
  std::string type;
  CodexPayload payload;
};
constexpr auto kCodexLineFields =
    base::JsonFields(base::Key("timestamp", &CodexLine::timestamp), base::Key("type", &CodexLine::type),
                     base::Key("payload", &CodexLine::payload));
Result<> FromJSON(const base::Json& v, CodexLine& l) {
  return base::DecodeFields(v, l, "codexLine", kCodexLineFields, kRules);
}

struct LaneLine {
  std::string id;
  std::string connectionId;
  std::string provider;
  std::string model;
  std::string repoId;
  std::string finishedAt;
  int64_t inputTokens = 0;
  int64_t outputTokens = 0;
  int64_t cachedInputTokens = 0;
  std::string costBasis;
  std::string promptHash;
};
constexpr auto kLaneLineFields = base::JsonFields(
    base::Key("id", &LaneLine::id), base::Key("connectionId", &LaneLine::connectionId),
    base::Key("provider", &LaneLine::provider), base::Key("model", &LaneLine::model),
    base::Key("repoId", &LaneLine::repoId), base::Key("finishedAt", &LaneLine::finishedAt),
    base::Key("inputTokens", &LaneLine::inputTokens), base::Key("outputTokens", &LaneLine::outputTokens),
    base::Key("cachedInputTokens", &LaneLine::cachedInputTokens), base::Key("costBasis", &LaneLine::costBasis),
    base::Key("promptHash", &LaneLine::promptHash));
Result<> FromJSON(const base::Json& v, LaneLine& l) {
  return base::DecodeFields(v, l, "laneLine", kLaneLineFields, kRules);
}

struct LocalLine {
  std::string ts;
  std::string op;
  std::string model;
  std::string perimeter;
  int64_t inputTokens = 0;
  int64_t outputTokens = 0;
};
constexpr auto kLocalLineFields = base::JsonFields(
    base::Key("ts", &LocalLine::ts), base::Key("op", &LocalLine::op), base::Key("model", &LocalLine::model),
    base::Key("perimeter", &LocalLine::perimeter), base::Key("inputTokens", &LocalLine::inputTokens),
    base::Key("outputTokens", &LocalLine::outputTokens));
Result<> FromJSON(const base::Json& v, LocalLine& l) {
  return base::DecodeFields(v, l, "localLine", kLocalLineFields, kRules);
}

// Decodes one journal line into its record; false when it does not decode.
template <class R>
bool Decode(std::string_view line, R& out) {
  auto v = base::Unmarshal(line);
  if (!v) return false;
  return FromJSON(*v, out).has_value();
}

std::optional<base::Time> When(std::string_view text) {
  auto t = base::ParseRFC3339(text);
  if (!t) return std::nullopt;
  return *t;
}

std::string First8(std::string_view s) { return std::string(s.substr(0, std::min<size_t>(s.size(), 8))); }

constexpr std::string_view kClaudeMarker = "\"usage\"";
constexpr std::string_view kCodexMarkers[] = {"\"session_meta\"", "\"token_usage_record\"", "\"turn_context\""};

bool CodexMarked(std::string_view line) {
  for (auto m : kCodexMarkers) {
    if (line.find(m) != std::string_view::npos) return true;
  }
  return false;
}

// One of the single-file sources: the file when it exists.
Listing OneFile(const std::string& path) {
  Listing out;
  if (base::Stat(path)) out.Paths.push_back(path);
  return out;
}

constexpr int64_t kCoarseTimeNs = int64_t{2'000'000'000};

void Walk(const std::string& dir, int level, int limit, Listing& out) {
  auto entries = base::ReadDir(dir);
  if (!entries) {
    if (!out.Err) out.Err = entries.error();
    return;
  }
  for (const auto& e : *entries) {
    // A link is neither entered nor collected: what it points at may be
    // anywhere on the machine.
    if (e.is_symlink) continue;
    std::string path = base::Join(dir, e.name);
    if (e.is_dir) {
      if (level + 1 <= limit) Walk(path, level + 1, limit, out);
      continue;
    }
    if (base::HasSuffix(e.name, ".jsonl")) out.Paths.push_back(std::move(path));
  }
}

std::atomic<int64_t> g_opens{0};


int64_t Nanos(const struct timespec& t) { return base::Time::FromUnix(t.tv_sec, t.tv_nsec).UnixNano(); }

// The names in the open folder `fd`, as `Walk` sorts them out; false on a
// read error.
bool ListFolder(int fd, folderState& out) {
  const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return false;
  DIR* d = ::fdopendir(dup);
  if (d == nullptr) {
    ::close(dup);
    return false;
  }
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") {
      errno = 0;
      continue;
    }
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st{};
      if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
      }
    }
    if (type == DT_DIR) {
      out.dirs.emplace_back(n);
    } else if (type != DT_LNK && base::HasSuffix(n, ".jsonl")) {
      out.files.emplace_back(n);
    }
    errno = 0;
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) {
    errno = err;
    return false;
  }
  std::sort(out.dirs.begin(), out.dirs.end());
  std::sort(out.files.begin(), out.files.end());
  return true;
}

// Whether `name`, kept in the index as one of a folder's names, is a
// plain name in that folder: a damaged index must not lead the walk out
// of its folder, nor to a name that `readdir` would not have given.
bool PlainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}
bool KeptNamesArePlain(const folderState& f) {
  return std::all_of(f.dirs.begin(), f.dirs.end(), PlainName) &&
         std::all_of(f.files.begin(), f.files.end(), [](const std::string& n) {
           return PlainName(n) && base::HasSuffix(n, ".jsonl");
         });
}

// The stats of the listed journals, taken through their folders'
// descriptors in batches: a year of journals is some thousands of stats,
// which a few threads take in a fraction of the time one does.
class StatBatch {
 public:
  explicit StatBatch(std::vector<std::optional<fileStamp>>& stamps) : stamps_(stamps) {}
  ~StatBatch() { flush(); }
  StatBatch(const StatBatch&) = delete;
  StatBatch& operator=(const StatBatch&) = delete;

  // Files named in `names`, which must stay as they are until the batch
  // is taken, wait in the open folder `dir` for their stat; a slot of
  // `stamps` each, from the one at `slot` on.
  void add(int dir, const std::vector<std::string>& names, size_t slot) {
    for (size_t i = 0; i < names.size(); ++i) jobs_.push_back(Job{dir, names[i].c_str(), slot + i});
  }
  // Counts each flush, so that a folder can tell whether its files were
  // stat'ed while it walked its sub-folders.
  [[nodiscard]] uint64_t generation() const { return generation_; }
  // Keeps the folder open until its files are stat'ed.
  void hold(base::Fd dir) {
    held_.push_back(std::move(dir));
    // Folders are not held open by the thousand.
    if (held_.size() >= kMaxHeld) flush();
  }
  // Names of a folder that the cache does not keep, alive until the flush.
  folderState& scratch() { return scratch_.emplace_back(); }
  // Stats every waiting file, then closes the held folders. The scratch
  // names stay: a walk above may still be going through them.
  void flush() {
    StatAll();
    jobs_.clear();
    held_.clear();
    ++generation_;
  }

 private:
  static constexpr size_t kMaxHeld = 256;
  // Stats below this many are not worth a thread.
  static constexpr size_t kPerThread = 256;
  static constexpr size_t kMaxThreads = 4;

  struct Job {
    int dir;
    const char* name;
    size_t slot;
  };

  void Run(size_t from, size_t to) noexcept {
    for (size_t i = from; i < to; ++i) {
      const Job& j = jobs_[i];
      struct stat fs{};
      if (::fstatat(j.dir, j.name, &fs, AT_SYMLINK_NOFOLLOW) == 0) {
        stamps_[j.slot] = fileStamp{static_cast<int64_t>(fs.st_size), Nanos(fs.st_mtim)};
      }
    }
  }

  void StatAll() {
    const size_t n = jobs_.size();
    const size_t cores = std::max<size_t>(1, std::thread::hardware_concurrency());
    const size_t threads = std::min({kMaxThreads, cores, std::max<size_t>(1, n / kPerThread)});
    const size_t chunk = (n + threads - 1) / std::max<size_t>(1, threads);
    {
      // Each thread fills its own slots of `stamps_`; all are joined
      // before the batch goes on.
      std::vector<std::jthread> helpers;
      size_t from = chunk;
      for (size_t t = 1; t < threads && from < n; ++t, from += chunk) {
        const size_t to = std::min(n, from + chunk);
        try {
          helpers.emplace_back([this, from, to] { Run(from, to); });
        } catch (const std::system_error&) {
          Run(from, to);  // no thread to be had: this one takes the share
        }
      }
      Run(0, std::min(n, chunk));
    }
  }

  std::vector<std::optional<fileStamp>>& stamps_;
  std::vector<Job> jobs_;
  std::vector<base::Fd> held_;
  std::deque<folderState> scratch_;
  uint64_t generation_ = 0;
};

// `Walk` over open descriptors: the folder `name` of the open folder
// `parent` (a path when `parent` is AT_FDCWD), never through a link. The
// files' stats are left to `batch`, one slot of `stamps` each.
void WalkCached(int parent, const std::string& name, const std::string& dir, int level, int limit,
                folderCache& cache, Listing& out, std::vector<std::optional<fileStamp>>& stamps,
                StatBatch& batch) {
  base::Fd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    if (!out.Err) out.Err = ErrnoError("open", dir, errno);
    return;
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) {
    if (!out.Err) out.Err = ErrnoError("stat", dir, errno);
    return;
  }
  const int64_t mod = Nanos(st.st_mtim);
  const int64_t change = Nanos(st.st_ctim);
  cache.seen.insert(dir);
  auto it = cache.folders.find(dir);
  const folderState* names = nullptr;
  if (it != cache.folders.end() && it->second.modNs == mod && it->second.changeNs == change &&
      KeptNamesArePlain(it->second)) {
    names = &it->second;
  } else {
    folderState fresh;
    if (!ListFolder(fd.get(), fresh)) {
      if (!out.Err) out.Err = ErrnoError("readdirent", dir, errno);
      if (it != cache.folders.end()) {
        cache.folders.erase(it);
        cache.changed = true;
      }
      return;
    }
    fresh.modNs = mod;
    fresh.changeNs = change;
    // Listed too soon after its last change to trust its time: listed
    // again next time.
    if (mod < cache.nowNs - kCoarseTimeNs) {
      names = &(cache.folders.insert_or_assign(dir, std::move(fresh)).first->second);
      cache.changed = true;
    } else {
      if (it != cache.folders.end()) {
        cache.folders.erase(it);
        cache.changed = true;
      }
      folderState& kept = batch.scratch();
      kept = std::move(fresh);
      names = &kept;
    }
  }
  // Below the root, `dir` is clean and each name a plain one: the path is
  // the two joined by a slash, as `base::Join` would give it.
  const std::string prefix = level == 0 ? std::string() : dir + "/";
  for (const auto& f : names->files) out.Paths.push_back(level == 0 ? base::Join(dir, f) : prefix + f);
  batch.add(fd.get(), names->files, stamps.size());
  stamps.resize(stamps.size() + names->files.size());
  const uint64_t generation = batch.generation();
  // `names` stays valid: a deeper walk adds or drops only other folders'
  // entries, and the batch keeps its scratch names until it has run.
  if (level + 1 <= limit) {
    for (const auto& sub : names->dirs) {
      WalkCached(fd.get(), sub, level == 0 ? base::Join(dir, sub) : prefix + sub, level + 1, limit, cache, out,
                 stamps, batch);
    }
  }
  // The folder stays open while its files wait for their stat.
  if (!names->files.empty() && batch.generation() == generation) batch.hold(std::move(fd));
}

}  // namespace

base::Json ToJSON(const Event& e) {
  static constexpr auto kFields = base::JsonFields(
      base::Key("at", &Event::At), base::Key("agent", &Event::Agent), base::Key("payer", &Event::Payer),
      base::Key("model", &Event::Model), base::Key("project", &Event::Project), base::Key("session", &Event::Session),
      base::Key("input", &Event::Input), base::Key("cacheWrite", &Event::CacheWrite),
      base::Key("cacheRead", &Event::CacheRead), base::Key("output", &Event::Output),
      base::OmitEmpty("calls", &Event::Calls), base::OmitEmpty("prompt", &Event::Prompt));
  return base::EncodeFields(e, kFields);
}

Listing globJSONL(const std::string& root, int depth) {
  Listing out;
  auto info = base::Lstat(root);
  if (!info || info->is_symlink || !info->is_dir) return out;
  Walk(root, 0, depth, out);
  std::sort(out.Paths.begin(), out.Paths.end());
  return out;
}

Listing globJSONLCached(const std::string& root, int depth, folderCache& cache) {
  Listing walked;
  auto info = base::Lstat(root);
  if (!info || info->is_symlink || !info->is_dir) return walked;
  std::vector<std::optional<fileStamp>> stamps;
  {
    StatBatch batch(stamps);
    WalkCached(AT_FDCWD, root, root, 0, depth, cache, walked, stamps, batch);
  }
  // By bytes of the whole path, as `globJSONL` gives them; sorted names
  // walked in order mostly give them so already.
  const bool sorted = std::is_sorted(walked.Paths.begin(), walked.Paths.end());
  if (sorted) {
    walked.Stamps = std::move(stamps);
    return walked;
  }
  std::vector<size_t> order(walked.Paths.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return walked.Paths[a] < walked.Paths[b]; });
  Listing out;
  out.Err = std::move(walked.Err);
  out.Paths.reserve(order.size());
  out.Stamps.reserve(order.size());
  for (size_t i : order) {
    out.Paths.push_back(std::move(walked.Paths[i]));
    out.Stamps.push_back(stamps[i]);
  }
  return out;
}

std::pair<int64_t, std::optional<Error>> readLines(const std::string& path, int64_t start,
                                                   const std::function<void(std::string_view)>& fn) {
  // Without blocking: a journal swapped for a pipe must not hang the reader.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {start, ErrnoError("open", path, errno)};
  g_opens.fetch_add(1, std::memory_order_relaxed);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st{};
  if (::fstat(fd, &st) != 0) return {start, ErrnoError("stat", path, errno)};
  if (!S_ISREG(st.st_mode)) return {start, Errorf("read {}: not a regular file", path)};
  if (start > 0 && ::lseek(fd, static_cast<off_t>(start), SEEK_SET) < 0) {
    return {start, ErrnoError("seek", path, errno)};
  }

  constexpr size_t kBuffer = size_t{256} << 10;
  std::vector<char> buf(kBuffer);
  std::string pending;     // the start of a line that a read cut
  bool overlong = false;   // the current line is past kMaxLine and is passed over
  int64_t skipped = 0;     // bytes of that line so far
  int64_t offset = start;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const char* data = buf.data();
    size_t pos = 0;
    const auto got = static_cast<size_t>(n);
    while (pos < got) {
      const void* nl = std::memchr(data + pos, '\n', got - pos);
      if (nl == nullptr) {
        const size_t rest = got - pos;
        if (overlong) {
          skipped += static_cast<int64_t>(rest);
        } else if (pending.size() + rest > kMaxLine) {
          overlong = true;
          skipped = static_cast<int64_t>(pending.size() + rest);
          std::string().swap(pending);
        } else {
          pending.append(data + pos, rest);
        }
        break;
      }
      const size_t end = static_cast<size_t>(static_cast<const char*>(nl) - data) + 1;
      const size_t len = end - pos;
      if (overlong) {
        offset += skipped + static_cast<int64_t>(len);
        overlong = false;
        skipped = 0;
      } else if (pending.empty()) {
        fn(std::string_view(data + pos, len));
        offset += static_cast<int64_t>(len);
      } else if (pending.size() + len > kMaxLine) {
        offset += static_cast<int64_t>(pending.size() + len);
        std::string().swap(pending);
      } else {
        pending.append(data + pos, len);
        fn(pending);
        offset += static_cast<int64_t>(pending.size());
        pending.clear();
      }
      pos = end;
    }
  }
  return {offset, std::nullopt};
}

int64_t JournalOpens() { return g_opens.load(std::memory_order_relaxed); }

std::string ProjectNames::Lookup(std::string_view raw) {
  std::string path = base::TrimSpace(raw);
  while (!path.empty() && path.back() == '/') path.pop_back();
  if (path.empty()) return "(unknown)";
  {
    std::lock_guard lock(mu_);
    if (auto it = known_.find(path); it != known_.end()) return it->second;
  }
  // Computed outside the lock: two lookups racing on a new path reach the
  // same answer, and the probes may be slow.
  std::string answer;
  std::string folder = path;
  for (;;) {
    if (!tcc::Guarded(sys_, folder).empty()) break;
    if (base::Lstat(base::Join(folder, ".git"))) {
      answer = base::Base(folder);
      break;
    }
    std::string parent = base::Dir(folder);
    if (parent == "/" || parent == folder) break;
    folder = std::move(parent);
  }
  if (answer.empty()) answer = base::Base(path);
  std::lock_guard lock(mu_);
  return known_.try_emplace(path, answer).first->second;
}

std::string projectFromPath(std::string_view path) {
  static ProjectNames names(tcc::Host());
  return names.Lookup(path);
}

// ---- Claude Code ----

std::string ClaudeCode::Root() const {
  return Dir.empty() ? base::Join(Home, ".claude", "projects") : base::Join(Dir, "projects");
}

Listing ClaudeCode::Files() const { return globJSONL(Root(), 2); }
Listing ClaudeCode::filesCached(folderCache& cache) const { return globJSONLCached(Root(), 2, cache); }

std::optional<Event> ClaudeCode::Parse(std::string_view path, std::string_view line, FileContext& ctx) const {
  if (line.find(kClaudeMarker) == std::string_view::npos) return std::nullopt;
  ClaudeLine l;
  if (!Decode(line, l)) return std::nullopt;
  const auto& u = l.message.usage;
  if (u.input_tokens == 0 && u.cache_creation_input_tokens == 0 && u.cache_read_input_tokens == 0 &&
      u.output_tokens == 0) {
    return std::nullopt;
  }
  auto at = When(l.timestamp);
  if (!at) return std::nullopt;
  std::string cwd = l.cwd;
  if (!cwd.empty()) {
    ctx.Project = cwd;
  } else {
    cwd = ctx.Project;
  }
  std::string session = l.sessionId;
  if (session.empty()) {
    session = base::Base(path);
    if (base::HasSuffix(session, ".jsonl")) session.resize(session.size() - 6);
  }
  Event e;
  e.At = *at;
  e.Agent = "claude-code";
  e.Payer = "subscription";
  e.Model = l.message.model;
  e.Project = projectFromPath(cwd);
  e.Session = First8(session);
  e.Input = u.input_tokens;
  e.CacheWrite = u.cache_creation_input_tokens;
  e.CacheRead = u.cache_read_input_tokens;
  e.Output = u.output_tokens;
  return e;
}

std::string ClaudeCode::dedupKey(std::string_view line) const {
  // A line without usage records no call, so it claims nothing: the keys
  // kept in the index stay those of model calls.
  if (line.find(kClaudeMarker) == std::string_view::npos) return "";
  ClaudeLine l;
  if (!Decode(line, l)) return "";
  return l.message.id.empty() ? l.uuid : l.message.id;
}

// ---- Codex ----

std::string Codex::Root() const { return base::Join(Home, ".codex", "sessions"); }

Listing Codex::Files() const { return globJSONL(Root(), 4); }
Listing Codex::filesCached(folderCache& cache) const { return globJSONLCached(Root(), 4, cache); }

std::optional<Event> Codex::Parse(std::string_view, std::string_view line, FileContext& ctx) const {
  if (!CodexMarked(line)) return std::nullopt;
  CodexLine l;
  if (!Decode(line, l)) return std::nullopt;
  if (l.type == "session_meta" || l.type == "turn_context") {
    if (!l.payload.cwd.empty()) ctx.Project = l.payload.cwd;
    if (!l.payload.model.empty()) ctx.Model = l.payload.model;
    if (!l.payload.session_id.empty()) ctx.Session = l.payload.session_id;
    return std::nullopt;
  }
  if (l.type != "token_usage_record") return std::nullopt;
  const auto& u = l.payload.usage;
  // Cached tokens are part of the input count; what is left is fresh. A
  // writer that counts them apart must not make fresh input negative.
  int64_t fresh = 0;
  if (__builtin_sub_overflow(u.input_tokens, u.cached_input_tokens, &fresh) || fresh < 0) fresh = 0;
  if (fresh == 0 && u.cached_input_tokens == 0 && u.output_tokens == 0 && u.cache_write_input_tokens == 0) {
    return std::nullopt;
  }
  auto at = When(l.timestamp);
  if (!at) return std::nullopt;
  Event e;
  e.At = *at;
  e.Agent = "codex";
  e.Payer = "subscription";
  e.Model = ctx.Model;
  e.Project = projectFromPath(ctx.Project);
  e.Session = First8(l.payload.session_id.empty() ? ctx.Session : l.payload.session_id);
  e.Input = fresh;
  e.CacheWrite = u.cache_write_input_tokens;
  e.CacheRead = u.cached_input_tokens;
  e.Output = u.output_tokens;
  return e;
}

std::string Codex::dedupKey(std::string_view line) const {
  if (!CodexMarked(line)) return "";
  CodexLine l;
  if (!Decode(line, l)) return "";
  return l.payload.response_id;
}

// ---- Lanes ----

std::string Lanes::Root() const { return base::Join(Home, ".quorvel", "usage.jsonl"); }

Listing Lanes::Files() const { return OneFile(Root()); }

std::optional<Event> Lanes::Parse(std::string_view, std::string_view line, FileContext&) const {
  LaneLine l;
  if (!Decode(line, l)) return std::nullopt;
  if (l.inputTokens == 0 && l.outputTokens == 0 && l.cachedInputTokens == 0) return std::nullopt;
  auto at = When(l.finishedAt);
  if (!at) return std::nullopt;
  Event e;
  e.At = *at;
  e.Agent = "lane";
  if (l.provider == "local") {
    e.Payer = "nobody";
  } else if (l.costBasis == "cli_reported") {
    e.Payer = "subscription";
  } else {
    e.Payer = "api_key";
  }
  e.Model = l.model;
  e.Project = l.repoId;
  e.Session = l.connectionId;
  e.Input = l.inputTokens;
  e.CacheRead = l.cachedInputTokens;
  e.Output = l.outputTokens;
  e.Prompt = l.promptHash;
  return e;
}

std::string Lanes::dedupKey(std::string_view line) const {
  LaneLine l;
  if (!Decode(line, l)) return "";
  return l.id;
}

// ---- Local ----

std::string Local::Root() const { return base::Join(Home, ".quorvel", "harness", "ledger.jsonl"); }

Listing Local::Files() const { return OneFile(Root()); }

std::optional<Event> Local::Parse(std::string_view, std::string_view line, FileContext&) const {
  LocalLine l;
  if (!Decode(line, l)) return std::nullopt;
  if (l.inputTokens == 0 && l.outputTokens == 0) return std::nullopt;
  auto at = When(l.ts);
  if (!at) return std::nullopt;
  Event e;
  e.At = *at;
  e.Agent = "local";
  e.Payer = l.perimeter == "local" ? "nobody" : "api_key";
  e.Model = l.model;
  e.Project = "(this machine)";
  e.Session = l.op;
  e.Input = l.inputTokens;
  e.Output = l.outputTokens;
  return e;
}

}  // namespace qvl::tokens
