#include "runner/internal/memory/journal/store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <unordered_map>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/homedir/homedir.hpp"

namespace qvl::journal {

// ---------------------------------------------------------------------------
// Signal

struct Signal::State {
  mutable std::mutex mu;
  std::condition_variable cv;
  bool fired = false;
};

Signal::Signal() : state_(std::make_shared<State>()) {}

bool Signal::Fired() const {
  std::lock_guard lock(state_->mu);
  return state_->fired;
}

bool Signal::Wait(const Context& ctx) const {
  auto state = state_;
  // The callback only touches the shared state, which it keeps alive; the
  // registration is dropped outside the state's lock.
  Registration reg = ctx.OnDone([state] {
    std::lock_guard lock(state->mu);
    state->cv.notify_all();
  });
  bool fired = false;
  {
    std::unique_lock lock(state->mu);
    state->cv.wait(lock, [&] { return state->fired || ctx.Done(); });
    fired = state->fired;
  }
  reg.Cancel();
  return fired;
}

void Signal::Fire() const {
  std::lock_guard lock(state_->mu);
  state_->fired = true;
  state_->cv.notify_all();
}

// ---------------------------------------------------------------------------
// Store

struct Store::Impl {
  std::string path;
  std::mutex mu;       // appends and whole-file reads of this process
  std::mutex wake_mu;  // the wake-up signal
  std::optional<Signal> wake;
};

namespace {

// Closes a descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

int EffectiveLimit(int limit) { return limit <= 0 ? kDefaultLimit : limit; }

// Reads a file line by line through one buffer. A line longer than kMaxLine
// is read to its end and reported as too long, without keeping it.
class LineReader {
 public:
  enum class Kind { kEOF, kLine, kTooLong };
  struct Item {
    Kind kind = Kind::kEOF;
    std::string_view text;    // the line without its line feed (kLine only)
    bool terminated = false;  // the line ended with a line feed
    size_t bytes = 0;         // bytes consumed, line feed included
  };

  LineReader(int fd, const std::string& path) : fd_(fd), path_(path) { buf_.reserve(kChunk * 2); }

  // The next line; the view stays valid until the next call.
  Result<Item> Next() {
    size_t discarded = 0;  // bytes of an over-long line already dropped
    for (;;) {
      size_t nl = buf_.find('\n', pos_);
      if (nl != std::string::npos) {
        size_t len = nl - pos_;
        Item item;
        item.terminated = true;
        item.bytes = discarded + len + 1;
        if (discarded > 0 || len > kMaxLine) {
          item.kind = Kind::kTooLong;
        } else {
          item.kind = Kind::kLine;
          item.text = std::string_view(buf_).substr(pos_, len);
        }
        pos_ = nl + 1;
        return item;
      }
      size_t pending = buf_.size() - pos_;
      if (discarded > 0 || pending > kMaxLine) {
        // Too long to keep: drop what we have and read on to its end.
        discarded += pending;
        buf_.clear();
        pos_ = 0;
      } else if (pos_ > 0) {
        buf_.erase(0, pos_);
        pos_ = 0;
      }
      size_t old = buf_.size();
      buf_.resize(old + kChunk);
      ssize_t n;
      do {
        n = ::read(fd_, buf_.data() + old, kChunk);
      } while (n < 0 && errno == EINTR);
      if (n < 0) {
        int err = errno;
        buf_.resize(old);
        return Fail(ErrnoError("read", path_, err));
      }
      buf_.resize(old + static_cast<size_t>(n));
      if (n == 0) {
        size_t rest = buf_.size() - pos_;
        if (rest == 0 && discarded == 0) return Item{};
        Item item;
        item.terminated = false;
        item.bytes = discarded + rest;
        if (discarded > 0) {
          item.kind = Kind::kTooLong;
        } else {
          item.kind = Kind::kLine;
          item.text = std::string_view(buf_).substr(pos_, rest);
        }
        pos_ = buf_.size();
        return item;
      }
    }
  }

 private:
  static constexpr size_t kChunk = size_t{256} << 10;
  int fd_;
  const std::string& path_;
  std::string buf_;
  size_t pos_ = 0;
};

// Opens the journal for reading; an absent file gives -1 and no error.
Result<int> OpenForRead(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT) return -1;
    return Fail(ErrnoError("open", path, err));
  }
  return fd;
}

// The whole-file read: every line that decodes, in file order, handed to
// `keep`. A last line without its line feed counts when it decodes.
template <class Fn>
Result<> ReadAll(const std::string& path, Fn&& keep) {
  auto opened = OpenForRead(path);
  if (!opened) return Fail(opened.error());
  if (*opened < 0) return Ok();
  Fd fd(*opened);
  LineReader reader(fd.fd, path);
  for (;;) {
    auto item = reader.Next();
    if (!item) return Fail(item.error());
    if (item->kind == LineReader::Kind::kEOF) return Ok();
    if (item->kind != LineReader::Kind::kLine || item->text.empty()) continue;
    auto ev = DecodeLine(item->text);
    if (!ev) continue;
    keep(std::move(*ev));
  }
}

template <class T>
std::vector<T> LastN(std::vector<T> v, int limit) {
  size_t n = static_cast<size_t>(EffectiveLimit(limit));
  if (v.size() > n) v.erase(v.begin(), v.end() - static_cast<std::ptrdiff_t>(n));
  return v;
}

Result<> WriteAll(int fd, const std::string& path, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("write", path, errno));
    }
    if (n == 0) return Fail(Errorf("write {}: short write", path));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

// True when the file is not empty and its last byte is not a line feed:
// a writer died in the middle of a line.
Result<bool> EndsTorn(int fd, const std::string& path) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return Fail(ErrnoError("stat", path, errno));
  if (st.st_size == 0) return false;
  char last = '\n';
  ssize_t n;
  do {
    n = ::pread(fd, &last, 1, st.st_size - 1);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    // A descriptor opened for writing only cannot be read; treat as whole.
    if (errno == EBADF) return false;
    return Fail(ErrnoError("read", path, errno));
  }
  return n == 1 && last != '\n';
}

}  // namespace

bool Query::Matches(const Event& ev) const {
  if (!Project.empty() && ev.Project != Project && ev.ProjectPath != Project) return false;
  if (!Source.empty() && ev.Source != Source) return false;
  if (!Kind.empty() && ev.Kind != Kind) return false;
  if (!Status.empty() && ev.Status != Status) return false;
  if (!Surface.empty() && ev.Surface != Surface) return false;
  return true;
}

Result<> Store::Append(const Event& ev) const {
  if (auto ok = ev.Validate(); !ok) return ok;
  std::string line = EncodeLine(ev);

  std::lock_guard lock(impl_->mu);
  const std::string& path = impl_->path;
  int raw;
  do {
    // Read access too, so the last byte can be checked before writing.
    raw = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0 && (errno == EACCES || errno == EPERM)) {
    raw = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  }
  if (raw < 0) return Fail(ErrnoError("open", path, errno));
  Fd fd(raw);

  {
    // Writers of every process take this lock for the check and the write,
    // so a line is never written behind another writer's unfinished one.
    int rc;
    do {
      rc = ::flock(fd.fd, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return Fail(ErrnoError("flock", path, errno));
    auto torn = EndsTorn(fd.fd, path);
    Result<> wrote = Ok();
    if (!torn) {
      wrote = Fail(torn.error());
    } else {
      // After a torn line, begin on a new line so that only the torn line is
      // lost. The line feed and the line go out in the one write.
      if (*torn) line.insert(line.begin(), '\n');
      wrote = WriteAll(fd.fd, path, line);
    }
    (void)::flock(fd.fd, LOCK_UN);
    if (!wrote) return wrote;
  }
  if (::fsync(fd.fd) != 0) return Fail(ErrnoError("sync", path, errno));

  {
    std::lock_guard wake(impl_->wake_mu);
    if (impl_->wake) {
      impl_->wake->Fire();
      impl_->wake.reset();
    }
  }
  return Ok();
}

Result<std::vector<Event>> Store::List(const Query& q) const {
  std::lock_guard lock(impl_->mu);
  std::vector<Event> out;
  auto ok = ReadAll(impl_->path, [&](Event&& ev) {
    if (q.Matches(ev)) out.push_back(std::move(ev));
  });
  if (!ok) return Fail(ok.error());
  return LastN(std::move(out), q.Limit);
}

Result<std::optional<Event>> Store::ByID(std::string_view id) const {
  if (base::TrimSpace(id).empty()) return std::optional<Event>();
  std::lock_guard lock(impl_->mu);
  // The last line with the id wins; keeping only that one is the same as
  // searching the whole list backwards.
  std::optional<Event> found;
  auto ok = ReadAll(impl_->path, [&](Event&& ev) {
    if (ev.ID == id) found = std::move(ev);
  });
  if (!ok) return Fail(ok.error());
  return found;
}

Result<std::vector<Event>> Store::Fold(const Query& q) const {
  std::lock_guard lock(impl_->mu);
  std::vector<Event> folded;
  std::unordered_map<std::string, size_t> place;
  auto ok = ReadAll(impl_->path, [&](Event&& ev) {
    auto [it, fresh] = place.try_emplace(ev.ID, folded.size());
    if (fresh) {
      folded.push_back(std::move(ev));
    } else {
      folded[it->second] = std::move(ev);
    }
  });
  if (!ok) return Fail(ok.error());
  std::vector<Event> out;
  for (auto& ev : folded) {
    if (q.Matches(ev)) out.push_back(std::move(ev));
  }
  return LastN(std::move(out), q.Limit);
}

Result<Page> Store::After(int64_t offset, const Query& q) const {
  const std::string& path = impl_->path;
  auto opened = OpenForRead(path);
  if (!opened) return Fail(opened.error());
  if (*opened < 0) return Page{};
  Fd fd(*opened);

  struct stat st{};
  if (::fstat(fd.fd, &st) != 0) return Fail(ErrnoError("stat", path, errno));
  const int64_t size = st.st_size;
  int64_t start = offset;
  if (offset < 0) start = size > static_cast<int64_t>(kMaxLine) ? size - static_cast<int64_t>(kMaxLine) : 0;
  if (start > size) start = 0;  // the file was replaced or cut
  if (offset >= 0 && start == size) return Page{{}, start};

  int64_t pos = start;
  if (::lseek(fd.fd, start > 0 ? start - 1 : 0, SEEK_SET) < 0) return Fail(ErrnoError("seek", path, errno));
  LineReader reader(fd.fd, path);
  if (start > 0) {
    // Discard up to and including the next line feed: a start just after a
    // line feed loses nothing, one inside a line skips the rest of it.
    auto item = reader.Next();
    if (!item) return Fail(item.error());
    if (item->kind == LineReader::Kind::kEOF || !item->terminated) return Page{{}, start};
    pos = start - 1 + static_cast<int64_t>(item->bytes);
  }

  Page page;
  const size_t limit = static_cast<size_t>(EffectiveLimit(q.Limit));
  while (page.Events.size() < limit) {
    auto item = reader.Next();
    if (!item) return Fail(item.error());
    if (item->kind == LineReader::Kind::kEOF || !item->terminated) break;  // leave a torn line for later
    pos += static_cast<int64_t>(item->bytes);
    if (offset < 0 || item->kind != LineReader::Kind::kLine) continue;
    auto ev = DecodeLine(item->text);
    if (!ev || !q.Matches(*ev)) continue;
    page.Events.push_back(Placed{std::move(*ev), pos});
  }
  page.End = pos;
  return page;
}

Result<int64_t> Store::End() const {
  auto page = After(-1, Query{});
  if (!page) return Fail(page.error());
  return page->End;
}

Signal Store::Changed() const {
  std::lock_guard lock(impl_->wake_mu);
  if (!impl_->wake) impl_->wake = Signal();
  return *impl_->wake;
}

const std::string& Store::Path() const { return impl_->path; }

Result<std::string> DefaultPath() {
  auto home = base::UserHomeDir();
  if (!home) return Fail(home.error());
  return base::Join(homedir::ProductHome(*home), "journal.jsonl");
}

Result<Store> Open(const std::string& path) {
  if (auto ok = base::MkdirAll(base::Dir(path), 0700); !ok) return Fail(Wrap(ok.error(), "journal dir"));
  auto impl = std::make_shared<Store::Impl>();
  impl->path = path;
  return Store(std::move(impl));
}

}  // namespace qvl::journal
