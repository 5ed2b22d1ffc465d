#include "runner/internal/foundation/journal/store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>

#include "platform/base/beneath.hpp"
#include "platform/base/fd.hpp"
#include "platform/base/files.hpp"
#include "platform/base/readat.hpp"
#include "platform/base/text.hpp"
#include "platform/homedir/homedir.hpp"
#include "platform/base/writeall.hpp"

namespace qvl::journal {

// ---------------------------------------------------------------------------
// Store

struct Store::Impl {
  std::string path;
  std::mutex mu;       // appends and whole-file reads of this process
  std::mutex wake_mu;  // the wake-up signal
  std::optional<Signal> wake;
};

namespace {

using base::Fd;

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

// Opens the journal for reading; an absent file gives -1 and no error. A
// FIFO or device in its place is absent too: a blocking open of a pipe
// would hold the journal's lock, and every writer with it, for ever.
Result<int> OpenForRead(const std::string& path) {
  auto fd = base::OpenRead(path);
  if (!fd) {
    if (Is(fd.error(), ErrNotExist)) return -1;
    return Fail(fd.error());
  }
  return fd->release();
}

// The whole-file read of the open journal `fd`: the text of every line in
// file order and the offset where it starts, handed to `keep`, which decides
// what to read of it. Empty lines and lines longer than kMaxLine are passed
// over; a last line without its line feed counts.
template <class Fn>
Result<> ReadLinesOf(int fd, const std::string& path, Fn&& keep) {
  LineReader reader(fd, path);
  int64_t offset = 0;
  for (;;) {
    auto item = reader.Next();
    if (!item) return Fail(item.error());
    if (item->kind == LineReader::Kind::kEOF) return Ok();
    const int64_t start = offset;
    offset += static_cast<int64_t>(item->bytes);
    if (item->kind != LineReader::Kind::kLine || item->text.empty()) continue;
    keep(item->text, start);
  }
}

// The same for the journal at `path`; an absent file has no lines.
template <class Fn>
Result<> ReadLines(const std::string& path, Fn&& keep) {
  auto opened = OpenForRead(path);
  if (!opened) return Fail(opened.error());
  if (*opened < 0) return Ok();
  Fd fd(*opened);
  return ReadLinesOf(fd.get(), path, [&](std::string_view text, int64_t) { keep(text); });
}

// Reads `n` bytes at `offset` of `fd` into `out`; false when the file ends
// before them.
Result<bool> ReadAt(int fd, const std::string& path, int64_t offset, size_t n, std::string& out) {
  out.resize(n);
  int err = 0;
  const size_t got = base::ReadAt(fd, out.data(), n, offset, &err);
  if (err != 0) return Fail(ErrnoError("read", path, err));
  return got == n;
}

// The entries of a fold by id: open addressing over small slots, so that a
// lookup touches one slot and, when the hashes agree, one entry.
class IDIndex {
 public:
  // The entry of `id`, or none, in which case `fresh` becomes id's entry.
  // `ids(i)` gives the id of entry i.
  template <class Ids>
  std::optional<size_t> FindOrAdd(std::string_view id, size_t fresh, Ids&& ids) {
    const size_t h = Hash(id);
    const auto tag = static_cast<uint32_t>(h >> 32);
    for (size_t i = h & Mask();; i = (i + 1) & Mask()) {
      const Slot s = slots_[i];
      if (s.entry == 0) break;
      if (s.tag == tag && ids(s.entry - 1) == id) return s.entry - 1;
    }
    if ((used_ + 1) * 2 > slots_.size()) Grow(ids);
    Put(Slot{tag, static_cast<uint32_t>(fresh + 1)}, h);
    ++used_;
    return std::nullopt;
  }

 private:
  struct Slot {
    uint32_t tag = 0;    // the high half of the id's hash
    uint32_t entry = 0;  // entry + 1; 0 marks an empty slot
  };

  static size_t Hash(std::string_view id) { return std::hash<std::string_view>{}(id); }
  size_t Mask() const { return slots_.size() - 1; }
  void Put(Slot s, size_t h) {
    size_t i = h & Mask();
    while (slots_[i].entry != 0) i = (i + 1) & Mask();
    slots_[i] = s;
  }
  template <class Ids>
  void Grow(Ids&& ids) {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    for (const Slot& s : old) {
      if (s.entry != 0) Put(s, Hash(ids(s.entry - 1)));
    }
  }

  std::vector<Slot> slots_ = std::vector<Slot>(1024);
  size_t used_ = 0;
};

template <class T>
std::vector<T> LastN(std::vector<T> v, int limit) {
  size_t n = static_cast<size_t>(EffectiveLimit(limit));
  if (v.size() > n) v.erase(v.begin(), v.end() - static_cast<std::ptrdiff_t>(n));
  return v;
}

// True when the file is not empty and its last byte is not a line feed:
// a writer died in the middle of a line.
Result<bool> EndsTorn(int fd, const std::string& path) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return Fail(ErrnoError("stat", path, errno));
  if (st.st_size == 0) return false;
  char last = '\n';
  int err = 0;
  const size_t n = base::ReadAt(fd, &last, 1, st.st_size - 1, &err);
  // A descriptor opened for writing only cannot be read; treat as whole.
  if (err == EBADF) return false;
  if (err != 0) return Fail(ErrnoError("read", path, err));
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

namespace {

// Empties the id and every field Query::Matches reads: what Fold looks at on
// the event it reuses for every line. Kept beside Matches, so that the two
// lists stay the same.
void ClearQueried(Event& ev) {
  ev.ID.clear();
  ev.Project.clear();
  ev.ProjectPath.clear();
  ev.Source.clear();
  ev.Kind.clear();
  ev.Status.clear();
  ev.Surface.clear();
}

}  // namespace

Result<> Store::Append(const Event& ev) const {
  if (auto ok = ev.Validate(); !ok) return ok;
  std::string line = EncodeLine(ev);
  // Every read passes over a line longer than kMaxLine: such an event would
  // be stored and never found again, so it is refused before it is written.
  if (line.size() - 1 > kMaxLine) {
    return Fail(Wrap(Error(ErrInvalid), "the event is " + std::to_string(line.size() - 1) +
                                            " bytes as a journal line, more than the " + std::to_string(kMaxLine) +
                                            " a read takes"));
  }

  std::lock_guard lock(impl_->mu);
  const std::string& path = impl_->path;
  // Read access too, so the last byte can be checked before writing. Only
  // a regular file is the journal: lines written into a pipe someone holds
  // open would fill it and then block under the lock.
  auto opened = base::OpenWrite(path, O_RDWR | O_APPEND | O_CREAT, 0600);
  if (!opened && Is(opened.error(), ErrPermission)) opened = base::OpenWrite(path, O_WRONLY | O_APPEND | O_CREAT, 0600);
  if (!opened) return Fail(opened.error());
  Fd fd = std::move(*opened);

  {
    // Writers of every process take this lock for the check and the write,
    // so a line is never written behind another writer's unfinished one.
    int rc;
    do {
      rc = ::flock(fd.get(), LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return Fail(ErrnoError("flock", path, errno));
    auto torn = EndsTorn(fd.get(), path);
    Result<> wrote = Ok();
    if (!torn) {
      wrote = Fail(torn.error());
    } else {
      // After a torn line, begin on a new line so that only the torn line is
      // lost. The line feed and the line go out in the one write.
      if (*torn) line.insert(line.begin(), '\n');
      wrote = base::WriteAll(fd.get(), line, path);
    }
    (void)::flock(fd.get(), LOCK_UN);
    if (!wrote) return wrote;
  }
  if (::fsync(fd.get()) != 0) return Fail(ErrnoError("sync", path, errno));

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
  auto ok = ReadLines(impl_->path, [&](std::string_view text) {
    auto ev = DecodeLine(text);
    if (ev && q.Matches(*ev)) out.push_back(std::move(*ev));
  });
  if (!ok) return Fail(ok.error());
  return LastN(std::move(out), q.Limit);
}

Result<std::optional<Event>> Store::ByID(std::string_view id) const {
  if (base::TrimSpace(id).empty()) return std::optional<Event>();
  std::lock_guard lock(impl_->mu);
  // The decoder keeps the bytes of a string as they stand unless they hold
  // an escape (a backslash) or bytes that are not UTF-8 (which become
  // U+FFFD). So a line without a backslash that does not hold the id's
  // bytes cannot have it, when the id holds no U+FFFD, and is skipped
  // without decoding.
  const bool bytes_decide = id.find("\xEF\xBF\xBD") == std::string_view::npos;
  // The last line with the id wins; keeping only that one is the same as
  // searching the whole list backwards. A line with another id is dropped
  // whether or not the rest of it decodes, so only its id is read.
  std::optional<Event> found;
  std::string line_id;
  auto ok = ReadLines(impl_->path, [&](std::string_view text) {
    if (bytes_decide && std::memchr(text.data(), '\\', text.size()) == nullptr &&
        ::memmem(text.data(), text.size(), id.data(), id.size()) == nullptr) {
      return;
    }
    auto line = base::Unmarshal(text);
    if (!line || !IDFromJSON(*line, line_id) || line_id != id) return;
    Event ev;
    if (FromJSON(*line, ev)) found = std::move(ev);
  });
  if (!ok) return Fail(ok.error());
  return found;
}

Result<std::vector<Event>> Store::Fold(const Query& q) const {
  std::lock_guard lock(impl_->mu);
  auto opened = OpenForRead(impl_->path);
  if (!opened) return Fail(opened.error());
  if (*opened < 0) return std::vector<Event>();
  Fd fd(*opened);
  // An entry keeps where the text of its last version lies rather than the
  // event: every line is read to learn whether it decodes, its id and
  // whether it matches, and only the versions returned are read into events
  // again, from the same bytes of the same file, at the end.
  struct Entry {
    std::string id;
    int64_t offset = 0;  // of the last version that decodes
    size_t size = 0;
    bool matches = false;
  };
  std::vector<Entry> folded;  // in order of first appearance
  IDIndex index;
  // One event reused for every line. Only its id and the fields the query
  // reads are looked at, so only those are cleared between lines; the rest
  // may hold an earlier line's values, and keep their buffers for the next.
  Event ev;
  auto ok = ReadLinesOf(fd.get(), impl_->path, [&](std::string_view text, int64_t offset) {
    auto line = base::Unmarshal(text);
    if (!line) return;
    ClearQueried(ev);
    if (!FromJSON(*line, ev)) return;
    const bool matches = q.Matches(ev);
    auto at = index.FindOrAdd(ev.ID, folded.size(), [&](size_t i) -> std::string_view { return folded[i].id; });
    if (at) {
      Entry& e = folded[*at];
      e.offset = offset;
      e.size = text.size();
      e.matches = matches;
    } else {
      folded.push_back(Entry{ev.ID, offset, text.size(), matches});
    }
  });
  if (!ok) return Fail(ok.error());
  // The last q.Limit of the matching entries, found from the end.
  const size_t limit = static_cast<size_t>(EffectiveLimit(q.Limit));
  std::vector<const Entry*> picked;
  for (size_t i = folded.size(); i > 0 && picked.size() < limit; --i) {
    if (folded[i - 1].matches) picked.push_back(&folded[i - 1]);
  }
  std::vector<Event> out;
  out.reserve(picked.size());
  std::string text;
  for (auto it = picked.rbegin(); it != picked.rend(); ++it) {
    auto read = ReadAt(fd.get(), impl_->path, (*it)->offset, (*it)->size, text);
    if (!read) return Fail(read.error());
    // The journal is only ever appended to, so these bytes decoded before;
    // a file cut meanwhile loses its lines as a torn line would.
    if (!*read) continue;
    auto line = base::Unmarshal(text);
    Event& back = out.emplace_back();
    if (!line || !FromJSON(*line, back)) out.pop_back();
  }
  return out;
}

Result<Page> Store::After(int64_t offset, const Query& q) const {
  const std::string& path = impl_->path;
  auto opened = OpenForRead(path);
  if (!opened) return Fail(opened.error());
  if (*opened < 0) return Page{};
  Fd fd(*opened);

  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return Fail(ErrnoError("stat", path, errno));
  const int64_t size = st.st_size;
  int64_t start = offset;
  if (offset < 0) start = size > static_cast<int64_t>(kMaxLine) ? size - static_cast<int64_t>(kMaxLine) : 0;
  if (start > size) start = 0;  // the file was replaced or cut
  if (offset >= 0 && start == size) return Page{{}, start};

  int64_t pos = start;
  if (::lseek(fd.get(), start > 0 ? start - 1 : 0, SEEK_SET) < 0) return Fail(ErrnoError("seek", path, errno));
  LineReader reader(fd.get(), path);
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
