#include "runner/internal/memory/memledger/memledger.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/base/crypto.hpp"
#include "platform/base/fd.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json_string_member.hpp"
#include "platform/base/lines.hpp"
#include "platform/base/readat.hpp"

namespace qvl::memledger {

namespace {

using base::Json;

constexpr int kDefaultLimit = 100;

std::string newID() { return "mem-" + base::RandomHex(12); }

Error LongLine(size_t bytes) {
  return Errorf("memory ledger: a line of {} bytes is longer than {}", bytes, kMaxLine);
}

// The entry of one line when the query keeps it.
bool Kept(std::string_view line, const MemoryQuery& q, MemoryEntry& e) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty()) return false;
  if (!FromLine(line, e)) return false;
  if (!q.Kind.empty() && e.Kind != q.Kind) return false;
  if (!q.From.IsZero() && e.LearnedAt.Before(q.From)) return false;
  return true;
}

size_t LimitOf(const MemoryQuery& q) { return q.Limit > 0 ? static_cast<size_t>(q.Limit) : kDefaultLimit; }

// Reads up to `n` bytes at `off`; fewer only at the end of the file.
Result<size_t> ReadAt(int fd, const std::string& path, char* p, size_t n, int64_t off) {
  int err = 0;
  const size_t got = base::ReadAt(fd, p, n, off, &err);
  if (err != 0) return Fail(ErrnoError("read", path, err));
  return got;
}

}  // namespace

Json ToJSON(const MemoryEntry& e) {
  return Json::object({{"id", e.ID},
                       {"orgTag", e.OrgTag},
                       {"kind", e.Kind},
                       {"fact", e.Fact},
                       {"source", e.Source},
                       {"learnedAt", base::FormatRFC3339Nano(e.LearnedAt.UTC())}});
}

bool FromLine(std::string_view line, MemoryEntry& out) {
  auto j = base::Unmarshal(line);
  if (!j || !j->is_object()) return false;
  auto str = [&](std::string_view key, std::string& into) { return base::ReadStringMember(j->find(key), into); };
  MemoryEntry e;
  if (!str("id", e.ID) || !str("orgTag", e.OrgTag) || !str("kind", e.Kind) || !str("fact", e.Fact) ||
      !str("source", e.Source)) {
    return false;
  }
  if (const Json* at = j->find("learnedAt"); at && !at->is_null()) {
    if (!at->is_string()) return false;
    auto t = base::ParseRFC3339(at->as_string());
    if (!t) return false;
    e.LearnedAt = *t;
  }
  out = std::move(e);
  return true;
}

Result<std::vector<MemoryEntry>> ParseLedger(std::string_view bytes, const MemoryQuery& q) {
  // Every line's bounds first: one line past the limit fails the listing
  // whatever it holds, as a reader with a bounded line buffer would.
  const std::vector<std::string_view> lines = base::SplitLines(bytes);
  for (std::string_view line : lines) {
    if (line.size() > kMaxLine) {
      return Fail(Errorf("memory ledger: a line of {} bytes is longer than {}", line.size(), kMaxLine));
    }
  }
  const size_t limit = LimitOf(q);
  std::vector<MemoryEntry> out;
  // Newest first: only as many lines are decoded as the answer needs.
  for (auto it = lines.rbegin(); it != lines.rend() && out.size() < limit; ++it) {
    MemoryEntry e;
    if (Kept(*it, q, e)) out.push_back(std::move(e));
  }
  return out;
}

namespace {

// Whether the file still begins and, before the measured end, reads as
// `scan` saw it.
bool StillMeasured(int fd, const std::string& path, const struct stat& st, const LedgerScan& scan) {
  if (!scan.valid || scan.dev != static_cast<uint64_t>(st.st_dev) || scan.ino != static_cast<uint64_t>(st.st_ino) ||
      st.st_size < scan.end) {
    return false;
  }
  std::string now(std::max(scan.head.size(), scan.tail.size()), '\0');
  auto head = ReadAt(fd, path, now.data(), scan.head.size(), 0);
  if (!head || std::string_view(now).substr(0, *head) != scan.head) return false;
  auto tail = ReadAt(fd, path, now.data(), scan.tail.size(), scan.end - static_cast<int64_t>(scan.tail.size()));
  return tail && std::string_view(now).substr(0, *tail) == scan.tail;
}

// Records in `scan` what was measured up to `end`.
void Remember(int fd, const std::string& path, const struct stat& st, int64_t end, int64_t line_start,
              LedgerScan& scan) {
  scan.valid = false;
  const size_t head_size = static_cast<size_t>(std::min<int64_t>(end, kScanWindow));
  std::string head(head_size, '\0');
  auto h = ReadAt(fd, path, head.data(), head_size, 0);
  std::string tail(head_size, '\0');
  auto t = ReadAt(fd, path, tail.data(), head_size, end - static_cast<int64_t>(head_size));
  if (!h || !t || *h != head_size || *t != head_size) return;
  scan.dev = static_cast<uint64_t>(st.st_dev);
  scan.ino = static_cast<uint64_t>(st.st_ino);
  scan.end = end;
  scan.lineStart = line_start;
  scan.head = std::move(head);
  scan.tail = std::move(tail);
  scan.valid = true;
}

}  // namespace

Result<std::vector<MemoryEntry>> ListFile(const std::string& path, const MemoryQuery& q, size_t chunk,
                                          LedgerScan* scan) {
  chunk = std::max<size_t>(chunk, 1);
  // Without blocking: a ledger swapped for a pipe answers as a missing one.
  int raw = -1;
  do {
    raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (raw < 0 && errno == EINTR);
  base::Fd fd(raw);
  if (fd.get() < 0) {
    Error err = ErrnoError("open", path, errno);
    if (Is(err, ErrNotExist)) return std::vector<MemoryEntry>{};
    return Fail(std::move(err));
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return Fail(ErrnoError("stat", path, errno));
  if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISSOCK(st.st_mode)) {
    return std::vector<MemoryEntry>{};
  }

  // Every line's length first, in pieces: one line past the limit fails the
  // listing wherever it is, as a reader with a bounded line buffer would.
  std::vector<char> buf(chunk);
  int64_t end = 0;         // bytes read
  int64_t line_start = 0;  // where the current line began
  if (scan != nullptr && StillMeasured(fd.get(), path, st, *scan)) {
    end = scan->end;
    line_start = scan->lineStart;
  }
  if (scan != nullptr) {
    scan->valid = false;  // until this measuring is done
    scan->from = end;
  }
  for (;;) {
    ssize_t n = ::pread(fd.get(), buf.data(), buf.size(), static_cast<off_t>(end));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(ErrnoError("read", path, errno));
    if (n == 0) break;
    const char* p = buf.data();
    const char* stop = p + n;
    while (const void* nl = std::memchr(p, '\n', static_cast<size_t>(stop - p))) {
      const int64_t at = end + (static_cast<const char*>(nl) - buf.data());
      if (static_cast<size_t>(at - line_start) > kMaxLine) return Fail(LongLine(static_cast<size_t>(at - line_start)));
      line_start = at + 1;
      p = static_cast<const char*>(nl) + 1;
    }
    end += n;
  }
  if (static_cast<size_t>(end - line_start) > kMaxLine) return Fail(LongLine(static_cast<size_t>(end - line_start)));
  if (scan != nullptr) Remember(fd.get(), path, st, end, line_start, *scan);

  // Then the newest lines, read back from the end until the answer is full.
  const size_t limit = LimitOf(q);
  std::vector<MemoryEntry> out;
  std::string data;   // a piece and, after it, the part of a line the later piece began with
  std::string carry;  // that part
  int64_t hi = end;
  while (hi > 0 && out.size() < limit) {
    // A piece at least as long as the part of a line carried: a long line
    // is read in a few pieces, not one small piece at a time.
    const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(std::max(chunk, carry.size())), hi));
    const int64_t lo = hi - static_cast<int64_t>(want);
    data.resize(want);
    auto got = ReadAt(fd.get(), path, data.data(), want, lo);
    if (!got) return Fail(got.error());
    if (*got < want) return Fail(Errorf("read {}: the file shrank while it was read", path));
    data += carry;
    size_t e = data.size();
    // The carried part holds no line feed: the search starts in the piece.
    size_t from = want;
    while (out.size() < limit) {
      const size_t nl = from == 0 ? std::string::npos : data.rfind('\n', from - 1);
      if (nl == std::string::npos) break;
      MemoryEntry entry;
      if (Kept(std::string_view(data).substr(nl + 1, e - nl - 1), q, entry)) out.push_back(std::move(entry));
      e = nl;
      from = nl;
    }
    carry.assign(data, 0, e);
    // Lines were measured above; a longer one now means the file changed
    // under the listing.
    if (carry.size() > kMaxLine) return Fail(LongLine(carry.size()));
    hi = lo;
  }
  if (hi == 0 && out.size() < limit) {
    MemoryEntry entry;
    if (Kept(carry, q, entry)) out.push_back(std::move(entry));
  }
  return out;
}

Result<MemoryEntry> FileMemory::Append(MemoryEntry e) {
  e.ID = newID();
  e.LearnedAt = base::Time::Now().UTC();
  std::string line = base::Marshal(ToJSON(e));
  // A line no listing could read would make every later listing fail.
  if (line.size() + 1 > kMaxLine) {
    return Fail(Errorf("memory: the entry is {} bytes, more than a line may hold ({})", line.size() + 1, kMaxLine));
  }
  std::lock_guard lock(mu_);
  if (auto r = base::AppendLine(path_, line, 0600, true); !r) return Fail(r.error());
  return e;
}

Result<std::vector<MemoryEntry>> FileMemory::List(const MemoryQuery& q) {
  std::lock_guard lock(mu_);
  return ListFile(path_, q, kListChunk, &scan_);
}

Result<std::string> DefaultMemoryPath() {
  auto home = base::UserHomeDir();
  if (!home) return Fail(home.error());
  return base::Join(*home, ".quorvel", "memory.jsonl");
}

Result<std::shared_ptr<FileMemory>> OpenFileMemory(const std::string& path) {
  const std::string dir = base::Dir(path);
  if (auto r = base::MkdirAll(dir, 0700); !r) return Fail(Wrap(r.error(), "memory store dir"));
  return std::make_shared<FileMemory>(path);
}

}  // namespace qvl::memledger
