#include "runner/internal/terminals/terminal/transcript.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>

#include "platform/base/beneath.hpp"
#include "platform/base/crypto.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json_fields.hpp"
#include "platform/base/text.hpp"
#include "platform/safego/safego.hpp"
#include "runner/internal/terminals/terminal/preview.hpp"
#include "runner/internal/terminals/terminal/threads.hpp"

namespace qvl::terminal {

namespace {

using namespace std::chrono_literals;

constexpr int64_t kPreviewWindow = 262144;

std::string joinPath(const std::string& dir, std::string_view name) { return dir + "/" + std::string(name); }

// The last `n` bytes of a file; "" on any failure.
std::string tailFile(const std::string& path, int64_t n) {
  if (n <= 0) return "";
  // Never blocking on a pipe in the log's place, nor reading a device.
  struct stat st {};
  auto opened = base::OpenRead(path, &st);
  if (!opened) return "";
  const int fd = opened->get();
  const int64_t size = st.st_size;
  const int64_t want = std::min(n, size);
  std::string out(static_cast<size_t>(want), '\0');
  int64_t got = 0;
  while (got < want) {
    ssize_t r = ::pread(fd, out.data() + got, static_cast<size_t>(want - got), size - want + got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += r;
  }
  out.resize(static_cast<size_t>(got));
  return out;
}

int64_t fileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

int openLog(const std::string& path, bool truncate) {
  int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : 0);
  int fd = ::open(path.c_str(), flags, 0600);
  if (fd >= 0) ::fchmod(fd, 0600);
  return fd;
}

base::Time sortTime(const Record& r) {
  if (!r.Ended.IsZero() && r.Ended.After(r.Started)) return r.Ended;
  return r.Started;
}

// Whether the runner that wrote a record is gone: no process of that id,
// or one that started after the record did (the id was reused).
bool runnerGone(int pid, base::Time started) {
  if (::kill(pid, 0) != 0 && errno != EPERM) return true;
  if (started.IsZero()) return false;
  auto at = processStartedAt(pid);
  return at && at->After(started);
}

}  // namespace

// ---- records ----

namespace {

// The members before and after "ended", which is left out while the
// session runs.
constexpr auto kRecordHead =
    base::JsonFields(base::Key("sid", &Record::SID), base::Key("scope", &Record::Scope),
                     base::Key("cmd", &Record::Cmd), base::OmitEmpty("cwd", &Record::Cwd),
                     base::OmitEmpty("thread", &Record::Thread), base::OmitEmpty("agent", &Record::Agent),
                     base::Key("started", &Record::Started));
constexpr auto kRecordTail = base::JsonFields(
    base::Key("bytes", &Record::Bytes), base::OmitEmpty("reason", &Record::Reason),
    base::OmitEmpty("code", &Record::Code), base::OmitEmpty("preview", &Record::Preview),
    base::OmitEmpty("runnerPid", &Record::RunnerPid), base::OmitEmpty("build", &Record::Build),
    base::OmitEmpty("cols", &Record::Cols), base::OmitEmpty("rows", &Record::Rows));

}  // namespace

base::Json ToJSON(const Record& r) {
  base::Json o = base::EncodeFields(r, kRecordHead);
  if (!r.Ended.IsZero()) o["ended"] = base::FormatRFC3339Nano(r.Ended);
  base::AppendFields(o, r, kRecordTail);
  return o;
}

Result<Record> RecordFromJSON(std::string_view text) {
  auto v = base::Unmarshal(text);
  if (!v) return Fail(v.error());
  if (!v->is_object()) return Fail(Error("transcript record: not an object"));
  Record r;
  auto str = [&](const char* key, std::string& out) -> Result<> {
    if (const auto* f = v->find(key); f && !f->is_null()) {
      if (!f->is_string()) return Failf("transcript record: {} is not a string", key);
      out = f->as_string();
    }
    return Ok();
  };
  auto time = [&](const char* key, base::Time& out) -> Result<> {
    std::string s;
    if (auto e = str(key, s); !e) return e;
    if (s.empty()) return Ok();
    auto t = base::ParseRFC3339(s);
    if (!t) return Fail(t.error());
    out = *t;
    return Ok();
  };
  auto num = [&](const char* key, int64_t lo, int64_t hi) -> Result<std::optional<int64_t>> {
    const auto* f = v->find(key);
    if (f == nullptr || f->is_null()) return std::optional<int64_t>();
    if (!f->is_integer() || (f->is_unsigned() && f->as_uint() > static_cast<uint64_t>(hi)) || f->as_int() < lo ||
        f->as_int() > hi) {
      return Failf("transcript record: {} is not a number in range", key);
    }
    return std::optional<int64_t>(f->as_int());
  };
  for (auto [k, out] : {std::pair{"sid", &r.SID}, {"scope", &r.Scope}, {"cmd", &r.Cmd}, {"cwd", &r.Cwd},
                        {"thread", &r.Thread}, {"agent", &r.Agent}, {"reason", &r.Reason}, {"preview", &r.Preview},
                        {"build", &r.Build}}) {
    if (auto e = str(k, *out); !e) return Fail(e.error());
  }
  if (auto e = time("started", r.Started); !e) return Fail(e.error());
  if (auto e = time("ended", r.Ended); !e) return Fail(e.error());
  auto bytes = num("bytes", 0, INT64_MAX);
  auto code = num("code", INT32_MIN, INT32_MAX);
  auto pid = num("runnerPid", 0, INT32_MAX);
  auto cols = num("cols", 0, 65535);
  auto rows = num("rows", 0, 65535);
  for (auto* n : {&bytes, &code, &pid, &cols, &rows}) {
    if (!*n) return Fail(n->error());
  }
  r.Bytes = bytes->value_or(0);
  if (*code) r.Code = static_cast<int>(**code);
  r.RunnerPid = static_cast<int>(pid->value_or(0));
  r.Cols = static_cast<uint16_t>(cols->value_or(0));
  r.Rows = static_cast<uint16_t>(rows->value_or(0));
  return r;
}

GoneRecord GoneOf(const Record& r) {
  return GoneRecord{.Cmd = r.Cmd,
                    .Reason = r.Reason,
                    .Code = r.Code,
                    .Ended = r.Ended,
                    .Bytes = r.Bytes,
                    .Cwd = r.Cwd,
                    .Preview = r.Preview,
                    .Thread = r.Thread,
                    .Agent = r.Agent};
}

bool usableSID(std::string_view sid) {
  if (sid.empty() || sid == "." || sid == "..") return false;
  return sid.find('/') == std::string_view::npos && sid.find('\\') == std::string_view::npos;
}

std::string gapMarker(int64_t n) {
  return fmt::format("\r\n{} {} bytes dropped, the disk fell behind…]\r\n", "[…transcript gap:", n);
}

std::string restartGapMarker() {
  return fmt::format("\r\n{} output lost while the runner restarted…]\r\n", "[…transcript gap:");
}

std::string catchUpFrom(std::string_view log_tail, std::string_view delivered) {
  if (delivered.empty()) return "";
  if (log_tail.empty()) return std::string(delivered);
  // The log's end, as long as both allow. The last place it appears:
  // output that repeats itself is written once rather than twice.
  const size_t longest = std::min({log_tail.size(), delivered.size(), kLineUpWindow});
  if (size_t at = delivered.rfind(log_tail.substr(log_tail.size() - longest)); at != std::string_view::npos) {
    return std::string(delivered.substr(at + longest));
  }
  // A log whose very end is text the runner wrote itself (a notice), which
  // the holder never saw: what comes just before it lines it up.
  constexpr size_t kAnchor = 64;
  for (size_t skip = 1; skip <= kSkipNotice && skip + kAnchor <= log_tail.size(); ++skip) {
    const std::string_view needle = log_tail.substr(log_tail.size() - skip - kAnchor, kAnchor);
    if (size_t at = delivered.rfind(needle); at != std::string_view::npos) {
      return std::string(delivered.substr(at + kAnchor));
    }
  }
  return restartGapMarker() + std::string(delivered);
}

// ---- store ----

Result<std::shared_ptr<Store>> NewStore(std::string_view dir) {
  std::string d = base::TrimSpace(dir);
  if (d.empty()) return std::shared_ptr<Store>();
  if (auto r = base::MkdirAll(d, 0700); !r) return Fail(Wrap(r.error(), "transcript dir"));
  if (::chmod(d.c_str(), 0700) != 0) return Fail(Wrap(ErrnoError("chmod", d, errno), "transcript dir mode"));
  auto s = std::make_shared<Store>(d);
  if (auto home = base::UserHomeDir()) s->WithHome(*home);
  return s;
}


Store& Store::WithHome(std::string home) {
  std::lock_guard lock(mu);
  home_ = std::move(home);
  return *this;
}

Store& Store::WithBuild(std::string_view label) {
  std::lock_guard lock(mu);
  build_ = base::TrimSpace(label);
  return *this;
}

Result<> Store::writeRecord(const Record& rec) {
  const std::string data = base::Marshal(ToJSON(rec));
  const std::string tmp = joinPath(dir_, rec.SID + "." + base::RandomHex(6) + ".tmp");
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(ErrnoError("open", tmp, errno));
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return Fail(ErrnoError("write", tmp, e));
    }
    done += static_cast<size_t>(n);
  }
  ::fchmod(fd, 0600);
  if (::close(fd) != 0 || ::rename(tmp.c_str(), joinPath(dir_, rec.SID + ".json").c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Fail(ErrnoError("rename", tmp, e));
  }
  return Ok();
}

std::optional<Record> Store::readRecord(std::string_view sid) {
  if (!usableSID(sid)) return std::nullopt;
  auto data = base::ReadFileLimit(joinPath(dir_, std::string(sid) + ".json"), 1 << 20);
  if (!data) return std::nullopt;
  auto rec = RecordFromJSON(*data);
  if (!rec) return std::nullopt;
  return *rec;
}

int64_t Store::bytesOf(std::string_view sid) {
  const std::string base = joinPath(dir_, std::string(sid) + ".log");
  return fileSize(base) + fileSize(base + ".1");
}

std::string Store::tailOf(std::string_view sid, int64_t n) {
  const std::string base = joinPath(dir_, std::string(sid) + ".log");
  std::string t = tailFile(base, n);
  if (static_cast<int64_t>(t.size()) < n) t = tailFile(base + ".1", n - static_cast<int64_t>(t.size())) + t;
  return t;
}

std::string Store::fill(Record& rec) {
  rec.Bytes = bytesOf(rec.SID);
  const std::string base = joinPath(dir_, rec.SID + ".log");
  std::string tail = tailFile(base, kPreviewWindow);
  if (tail.empty()) tail = tailFile(base + ".1", kPreviewWindow);
  rec.Preview = Preview(tail);
  return tail;
}

bool Store::linkFromTail(Record& rec, std::string_view tail) {
  auto [thread, agent] = ThreadFromTail(tail);
  if (thread.empty()) {
    thread = ThreadByStart(home_, rec.Cmd, rec.Cwd, rec.Started);
    agent = rec.Cmd;
  }
  if (!thread.empty() && !rec.Cmd.empty() && rec.Cmd != "shell") agent = rec.Cmd;
  if (thread.empty() || agent.empty()) return false;
  rec.Thread = std::move(thread);
  rec.Agent = std::move(agent);
  return true;
}

bool Store::linkDeep(Record& rec) {
  if (home_.empty() || rec.Cwd.empty() || rec.Started.IsZero()) return false;
  if (!(rec.Cmd.empty() || rec.Cmd == "shell" || rec.Cmd == "claude")) return false;
  const std::string folder = base::Join(home_, ".claude", "projects", claudeProjectSlug(rec.Cwd));
  const std::string base = joinPath(dir_, rec.SID + ".log");
  const std::string whole = tailFile(base + ".1", kLogLimit) + tailFile(base, kLogLimit);
  const base::Time from = rec.Started.Add(-std::chrono::seconds(5));
  const base::Time to = (rec.Ended.IsZero() ? base::Time::Now() : rec.Ended).Add(std::chrono::seconds(45));
  std::string found;
  for (const auto& id : ThreadsNamedIn(whole)) {
    // Ids come from the output; one can only name a plain file of the
    // folder, and a link there is not followed.
    auto st = base::Lstat(base::Join(folder, id + ".jsonl"));
    if (!st || !st->is_regular || st->mtime.Before(from) || st->mtime.After(to)) continue;
    if (!found.empty() && found != id) return false;
    found = id;
  }
  if (found.empty()) return false;
  rec.Thread = std::move(found);
  rec.Agent = "claude";
  return true;
}

std::string Store::Home() {
  std::lock_guard lock(mu);
  return home_;
}

std::shared_ptr<Transcript> Store::Open(const TranscriptStart& start) { return OpenFile(start); }

std::shared_ptr<FileTranscript> Store::OpenFile(const TranscriptStart& start) {
  if (!usableSID(start.SID)) return nullptr;
  int fd = openLog(joinPath(dir_, start.SID + ".log"), false);
  if (fd < 0) return nullptr;
  Record rec{.SID = start.SID,
             .Scope = start.Scope,
             .Cmd = start.Cmd,
             .Cwd = start.Cwd,
             .Thread = start.Thread,
             .Started = start.Started,
             .RunnerPid = static_cast<int>(::getpid())};
  {
    std::lock_guard lock(mu);
    rec.Build = build_;
  }
  if (auto old = readRecord(start.SID)) {
    if (rec.Thread.empty()) {
      rec.Thread = old->Thread;
      rec.Agent = old->Agent;
    }
    rec.Cols = old->Cols;
    rec.Rows = old->Rows;
  }
  if (!writeRecord(rec)) {
    ::close(fd);
    return nullptr;
  }
  if (start.Delivered) {
    // What the previous runner received but did not keep comes first, so
    // that the log reads on without a hole, or shows the hole.
    const std::string base = joinPath(dir_, start.SID + ".log");
    std::string tail = tailFile(base, static_cast<int64_t>(kLineUpWindow));
    if (tail.empty()) tail = tailFile(base + ".1", static_cast<int64_t>(kLineUpWindow));
    const std::string missing = catchUpFrom(tail, *start.Delivered);
    for (size_t done = 0; done < missing.size();) {
      ssize_t n = ::write(fd, missing.data() + done, missing.size() - done);
      if (n <= 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
  }
  struct stat st {};
  int64_t size = ::fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
  return std::make_shared<FileTranscript>(shared_from_this(), std::move(rec), fd, size);
}

bool Store::Closed(std::string_view sid) {
  if (!usableSID(sid)) return false;
  auto rec = readRecord(sid);
  return rec && !rec->Ended.IsZero() && rec->Reason != kRunnerLost;
}

std::vector<Record> Store::recordsLocked(std::string_view scope) {
  std::vector<Record> out;
  auto entries = base::ReadDir(dir_);
  if (!entries) return out;
  for (const auto& e : *entries) {
    if (e.name.size() < 5 || !base::HasSuffix(e.name, ".json")) continue;
    auto info = base::Stat(joinPath(dir_, e.name));
    if (!info || !info->is_regular) continue;
    auto rec = readRecord(e.name.substr(0, e.name.size() - 5));
    if (!rec) continue;
    if (!scope.empty() && rec->Scope != scope) continue;
    std::string tail = fill(*rec);
    if (rec->Thread.empty() && linkFromTail(*rec, tail)) (void)writeRecord(*rec);
    out.push_back(std::move(*rec));
  }
  std::stable_sort(out.begin(), out.end(), [](const Record& a, const Record& b) { return sortTime(a) > sortTime(b); });
  return out;
}

std::vector<Record> Store::Records(std::string_view scope) {
  std::lock_guard lock(mu);
  return recordsLocked(scope);
}

std::optional<Record> Store::Get(std::string_view sid, std::string_view scope) {
  if (sid.empty()) return std::nullopt;
  std::lock_guard lock(mu);
  auto rec = readRecord(sid);
  if (!rec || (!scope.empty() && rec->Scope != scope)) return std::nullopt;
  std::string tail = fill(*rec);
  if (rec->Thread.empty() && (linkFromTail(*rec, tail) || linkDeep(*rec))) (void)writeRecord(*rec);
  return rec;
}

std::string Store::PreviewOf(std::string_view sid, std::string_view scope) {
  auto rec = Get(sid, scope);
  return rec ? rec->Preview : std::string();
}

Result<std::string> Store::Tail(std::string_view sid, std::string_view scope, int64_t n) {
  std::lock_guard lock(mu);
  auto rec = readRecord(sid);
  if (!rec || (!scope.empty() && rec->Scope != scope)) return Fail(Error(std::string(kNoTranscript)));
  if (n <= 0) return std::string();
  return tailOf(sid, n);
}

int Store::SealOrphansExcept(base::Time now, const std::set<std::string>& keep) {
  std::lock_guard lock(mu);
  int sealed = 0;
  auto entries = base::ReadDir(dir_);
  if (!entries) return 0;
  const int self = static_cast<int>(::getpid());
  for (const auto& e : *entries) {
    if (e.name.size() < 5 || !base::HasSuffix(e.name, ".json")) continue;
    const std::string path = joinPath(dir_, e.name);
    auto info = base::Stat(path);
    if (!info || !info->is_regular) continue;
    auto data = base::ReadFileLimit(path, 1 << 20);
    auto rec = data ? RecordFromJSON(*data) : Result<Record>(Fail(data.error()));
    if (!rec) {
      if (info->size == 0 && now.Sub(info->mtime) >= 1h) ::unlink(path.c_str());
      continue;
    }
    if (rec->SID.empty() || !rec->Ended.IsZero() || keep.contains(rec->SID)) continue;
    if (rec->RunnerPid == 0 || rec->RunnerPid == self || !runnerGone(rec->RunnerPid, rec->Started)) continue;
    rec->Ended = now;
    rec->Reason = std::string(kRunnerLost);
    rec->Bytes = bytesOf(rec->SID);
    if (writeRecord(*rec)) ++sealed;
  }
  return sealed;
}

void Store::drop(const std::string& sid) {
  const std::string base = joinPath(dir_, sid);
  ::unlink((base + ".log").c_str());
  ::unlink((base + ".log.1").c_str());
  ::unlink((base + ".json").c_str());
}

void Store::Prune(base::Time now) {
  std::lock_guard lock(mu);
  auto recs = recordsLocked("");
  // A session that is still running keeps its transcript whatever its age:
  // only ended records are dropped.
  std::vector<Record> kept;
  for (auto& r : recs) {
    if (!r.Ended.IsZero() && now.Sub(sortTime(r)) > kKeepFor) {
      drop(r.SID);
    } else {
      kept.push_back(std::move(r));
    }
  }
  int64_t sum = 0;
  for (const auto& r : kept) sum += r.Bytes;
  for (auto it = kept.rbegin(); it != kept.rend() && sum > kKeepBytes; ++it) {
    if (it->Ended.IsZero()) continue;
    drop(it->SID);
    sum -= it->Bytes;
  }
}

// ---- one transcript ----

namespace {

// How long the writer waits for more output before it ends.
constexpr auto kWriterLinger = std::chrono::seconds(2);

}  // namespace

// The writer of the store's transcripts: one task for every open
// transcript, started when output comes and ended after a while without
// any, so that neither an idle terminal nor a new one costs a thread (a
// thread that starts and ends leaves its allocator's pages behind).
// Transcripts with output wait in `ready_` in the order their output came;
// the writer takes one at a time, with all it holds.
//
// Lock order: a transcript's lock before the writer's.
class DiskWriter {
 public:
  DiskWriter() = default;
  ~DiskWriter() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    (void)task_.Wait();
  }
  DiskWriter(const DiskWriter&) = delete;
  DiskWriter& operator=(const DiskWriter&) = delete;

  // Puts `t`, which has output now, in line (its lock held by the caller).
  void Enqueue(FileTranscript* t) {
    bool start = false;
    {
      std::lock_guard lock(mu_);
      ready_.push_back(t);
      if (!running_ && !stopping_) {
        running_ = true;
        start = true;
      }
    }
    if (!start) {
      cv_.notify_one();
      return;
    }
    try {
      task_.Go(Context::Background(), "terminal/transcript", [this](const Context&) -> Result<> {
        run();
        return Ok();
      });
    } catch (const std::exception&) {
      // No thread now: the output waits in line for the next write to
      // start the writer.
      std::lock_guard lock(mu_);
      running_ = false;
    }
  }

  // Takes `t` out of line and waits until the writer is not writing it:
  // from then on only the caller writes it.
  void Forget(FileTranscript* t) {
    std::unique_lock lock(mu_);
    std::erase(ready_, t);
    done_.wait(lock, [&] { return current_ != t; });
  }

 private:
  void run() {
    for (;;) {
      FileTranscript* t = nullptr;
      {
        std::unique_lock lock(mu_);
        // Terminals that print in bursts keep the writer between them.
        cv_.wait_for(lock, kWriterLinger, [&] { return !ready_.empty() || stopping_; });
        if (ready_.empty()) {
          running_ = false;
          return;
        }
        t = ready_.front();
        ready_.pop_front();
        current_ = t;
      }
      drain(*t);
      {
        std::lock_guard lock(mu_);
        current_ = nullptr;
      }
      done_.notify_all();
    }
  }

 public:
  // Writes what `t` holds, until it holds nothing more; called by the
  // writer, or by the transcript itself once it is out of line.
  static void drain(FileTranscript& t) {
    for (;;) {
      std::vector<FileTranscript::Pending> chunks;
      int64_t dropped = 0;
      {
        std::lock_guard lock(t.mu_);
        chunks.swap(t.queue_);
        dropped = t.dropped_;
        t.dropped_ = 0;
        if (chunks.empty() && dropped == 0) {
          t.queued_ = false;
          return;
        }
      }
      // The mark of what was lost goes where the loss was. Output is
      // dropped only while the queue is full, so everything queued came
      // before it: the mark follows these chunks, before what is queued
      // after them.
      for (const auto& c : chunks) t.append(c.bytes());
      if (dropped > 0) t.append(gapMarker(dropped));
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable done_;
  std::deque<FileTranscript*> ready_;
  FileTranscript* current_ = nullptr;
  bool running_ = false;
  bool stopping_ = false;
  safego::Group task_;
};

Store::Store(std::string dir) : dir_(std::move(dir)), writer_(std::make_unique<DiskWriter>()) {}

Store::~Store() = default;

FileTranscript::FileTranscript(std::shared_ptr<Store> store, Record rec, int fd, int64_t size)
    : store_(std::move(store)), rec_(std::move(rec)), fd_(fd), size_(size) {}

FileTranscript::~FileTranscript() {
  finish();
  if (fd_ >= 0) ::close(fd_);
}

void FileTranscript::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  queueLocked(data, nullptr);
}

void FileTranscript::WriteShared(const std::shared_ptr<const std::string>& chunk) {
  if (!chunk) return;
  std::lock_guard lock(mu_);
  queueLocked(*chunk, &chunk);
}

void FileTranscript::queueLocked(std::string_view data, const std::shared_ptr<const std::string>* shared) {
  if (closed_) return;
  // A large delivered chunk waits as it is: output in bulk is not copied
  // once more on its way to the disk.
  const bool keep = shared != nullptr && data.size() >= kDiskKeepShared;
  // Smaller output joins the newest chunk of its own while that stays
  // small, so that output in bulk costs the writer one write a large
  // chunk; not after a loss, whose mark goes between what came before it
  // and what came after.
  if (!keep && !queue_.empty() && dropped_ == 0 && !queue_.back().shared &&
      queue_.back().own.size() + data.size() <= kDiskChunk) {
    queue_.back().own.append(data);
    return;
  }
  if (queue_.size() >= kDiskQueue) {
    dropped_ += static_cast<int64_t>(data.size());
    return;
  }
  if (keep) {
    queue_.push_back(Pending{.shared = *shared});
  } else {
    queue_.push_back(Pending{.own = std::string(data)});
  }
  if (!queued_) {
    queued_ = true;
    store_->writer_->Enqueue(this);
  }
}

void FileTranscript::rotate() {
  const std::string base = store_->dir() + "/" + rec_.SID + ".log";
  if (fd_ >= 0) ::close(fd_);
  // The old generation goes first, so that the rename lands on a free
  // name: a rename that replaces a file makes the file system flush the
  // renamed file's data to disk before it returns, which costs the writer
  // a wait on every rotation. The current log keeps its name throughout.
  (void)::unlink((base + ".1").c_str());
  (void)::rename(base.c_str(), (base + ".1").c_str());
  fd_ = openLog(base, true);
  size_ = 0;
}

void FileTranscript::append(std::string_view chunk) {
  if (size_ > 0 && size_ + static_cast<int64_t>(chunk.size()) > kLogLimit) rotate();
  if (fd_ < 0) {
    // The new log could not be made: what comes is lost until the next
    // rotation tries again.
    size_ += static_cast<int64_t>(chunk.size());
    return;
  }
  size_t done = 0;
  while (done < chunk.size()) {
    ssize_t n = ::write(fd_, chunk.data() + done, chunk.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::lock_guard lock(mu_);
      dropped_ = 0;
      break;
    }
    done += static_cast<size_t>(n);
  }
  size_ += static_cast<int64_t>(done);
}

void FileTranscript::finish() {
  {
    std::lock_guard lock(mu_);
    if (closed_ && !queued_ && queue_.empty() && dropped_ == 0) return;
    closed_ = true;
  }
  // Out of the writer's line, what is left is written here: the end of
  // the output is on disk before the record says the session ended.
  store_->writer_->Forget(this);
  DiskWriter::drain(*this);
}

void FileTranscript::NoteSize(uint16_t rows, uint16_t cols) {
  Record copy;
  {
    std::lock_guard lock(mu_);
    if (rows == 0 || cols == 0 || closed_ || (rec_.Rows == rows && rec_.Cols == cols)) return;
    rec_.Rows = rows;
    rec_.Cols = cols;
    copy = rec_;
  }
  std::lock_guard lock(store_->mu);
  (void)store_->writeRecord(copy);
}

void FileTranscript::NoteThread(std::string_view thread, std::string_view agent) {
  Record copy;
  {
    std::lock_guard lock(mu_);
    if (thread.empty() || closed_ || rec_.Thread == thread) return;
    rec_.Thread = std::string(thread);
    rec_.Agent = std::string(agent);
    copy = rec_;
  }
  std::lock_guard lock(store_->mu);
  (void)store_->writeRecord(copy);
}

void FileTranscript::Close(base::Time at, std::string_view reason, std::optional<int> code) {
  std::call_once(once_, [&] {
    finish();
    Record copy;
    {
      std::lock_guard lock(mu_);
      rec_.Ended = at;
      rec_.Reason = std::string(reason);
      rec_.Code = code;
      copy = rec_;
    }
    {
      std::lock_guard lock(store_->mu);
      (void)store_->writeRecord(copy);
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  });
}

void FileTranscript::Release() {
  std::call_once(once_, [&] {
    finish();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  });
}

}  // namespace qvl::terminal
