/*
 * Carries notes about running work from one process to a second one, which ends what is still open
 * when its input stops. On the sending side Begin, Group and End keep the open work as text lines
 * in open_ and push each change through a socket. On the other side Main reads the bytes into a
 * Book, which rebuilds the same picture, and calls EndOpen at the end. Methods ending in Locked
 * expect mu_ to be held.
 */
#include "runner/internal/core/runwatch/runwatch.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "platform/base/sendall.hpp"
#include "platform/base/text.hpp"

namespace qvl::runwatch {

namespace {

// A word of a note: bounded, without blanks or control bytes.
bool plainWord(std::string_view w, size_t max) {
  if (w.empty() || w.size() > max) return false;
  for (unsigned char c : w) {
    if (c <= ' ' || c == 0x7f) return false;
  }
  return true;
}

template <class T>
bool number(std::string_view w, T& out) {
  // Twenty bytes hold the longest 64-bit decimal, sign included. from_chars stops at the first
  // byte it cannot use, so the check of `end` below is what refuses "12x".
  if (w.empty() || w.size() > 20) return false;
  auto [end, ec] = std::from_chars(w.data(), w.data() + w.size(), out);
  return ec == std::errc() && end == w.data() + w.size();
}

}  // namespace

std::string Format(const Note& n) {
  switch (n.kind) {
    case Note::Kind::kBegin:
      return "B " + n.key + " " + n.entry + "\n";
    case Note::Kind::kGroup:
      return "G " + n.key + " " + std::to_string(n.group.pgid) + " " + std::to_string(n.group.start_ticks) + " " +
             n.group.boot_id + "\n";
    case Note::Kind::kEnd:
      return "E " + n.key + "\n";
  }
  return "";
}

Result<Note> Parse(std::string_view line) {
  if (line.size() > kMaxLine) return Fail(Error("runwatch: line too long"));
  const std::vector<std::string> words = base::Split(line, " ");
  if (words.size() < 2 || words[0].size() != 1 || !plainWord(words[1], 128)) {
    return Fail(Error("runwatch: bad line"));
  }
  Note n;
  n.key = words[1];
  switch (words[0][0]) {
    case 'B': {
      if (words.size() != 3 || !plainWord(words[2], 256)) return Fail(Error("runwatch: bad begin"));
      const size_t eq = words[2].find('=');
      if (eq == std::string::npos || eq == 0) return Fail(Error("runwatch: bad begin"));
      n.kind = Note::Kind::kBegin;
      n.entry = words[2];
      return n;
    }
    case 'G': {
      if (words.size() != 5 || !plainWord(words[4], 64)) return Fail(Error("runwatch: bad group"));
      n.kind = Note::Kind::kGroup;
      // Groups 0 and 1 and negative ones are refused: to kill(2) a target of 0 is the caller's own
      // group and -1 is every process it may signal.
      if (!number(words[2], n.group.pgid) || n.group.pgid <= 1 || !number(words[3], n.group.start_ticks)) {
        return Fail(Error("runwatch: bad group"));
      }
      n.group.boot_id = words[4];
      return n;
    }
    case 'E':
      if (words.size() != 2) return Fail(Error("runwatch: bad end"));
      n.kind = Note::Kind::kEnd;
      return n;
    default:
      return Fail(Error("runwatch: bad line"));
  }
}

// ---- the watch ----

void Book::Apply(const Note& n) {
  switch (n.kind) {
    case Note::Kind::kBegin:
      if (!open_.contains(n.key) && open_.size() < kMaxOpen) open_[n.key] = Work{.entry = n.entry, .groups = {}};
      return;
    case Note::Kind::kGroup:
      if (auto it = open_.find(n.key); it != open_.end() && it->second.groups.size() < kMaxGroups) {
        it->second.groups.push_back(n.group);
      }
      return;
    case Note::Kind::kEnd:
      if (auto it = open_.find(n.key); it != open_.end()) open_.erase(it);
      return;
  }
}

// A line may arrive in several calls: after "E ru" pending_ holds those four bytes, and a later
// "n-1\n" completes "E run-1". Bytes that no line feed follows are never applied.
void Book::Feed(std::string_view bytes) {
  while (!bytes.empty()) {
    const size_t nl = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, nl);
    if (!skipping_) {
      // A line of exactly 1024 bytes still fits; at 1025 the kept part is dropped and skipping_
      // holds, across calls too, until the next line feed.
      if (pending_.size() + piece.size() > kMaxLine) {
        pending_.clear();
        skipping_ = true;
      } else {
        pending_.append(piece);
      }
    }
    if (nl == std::string_view::npos) return;
    if (!skipping_) {
      if (auto n = Parse(pending_)) Apply(*n);
    }
    pending_.clear();
    skipping_ = false;
    bytes.remove_prefix(nl + 1);
  }
}

int Book::EndOpen() {
  int ended = 0;
  for (const auto& [key, work] : open_) {
    for (const auto& g : work.groups) ended += proc::EndRecordedGroup(g, work.entry);
    ended += proc::EndMarked(work.entry);
  }
  open_.clear();
  return ended;
}

std::vector<std::string> Book::Open() const {
  std::vector<std::string> keys;
  keys.reserve(open_.size());
  for (const auto& [key, _] : open_) keys.push_back(key);
  return keys;
}

int Main(int fd) {
  Book book;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal is not the end of input; without the retry one signal would
    // end all the open work.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    book.Feed(std::string_view(buf, static_cast<size_t>(n)));
  }
  (void)book.EndOpen();
  return 0;
}

// ---- the runner's side ----

Watch::Watch(std::string exe) : exe_(std::move(exe)) {}

Watch::~Watch() {
  std::lock_guard lock(mu_);
  stopLocked();
}

void Watch::stopLocked() {
  // Closing comes before Wait: the watch leaves only at the end of its input, so the other order
  // would hang.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  // The watch reads the end of its input, ends what is still open and
  // leaves; it is reaped here.
  if (child_) (void)child_->Wait();
  child_.reset();
}

Result<> Watch::startLocked() {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return Fail(ErrnoError("socketpair", errno));
  // Its own session: a signal to the runner's group or terminal does not
  // reach it, and it stays when the runner goes.
  proc::Command cmd{.argv = {exe_, std::string(kModeWord)}, .dir = "/", .new_session = true};
  proc::StartOptions opts;
  opts.stdin_fd = sv[1];
  // This process drops its copy of sv[1] right after the start, whether that worked or not. With
  // the copy open, sends to a dead watch would not fail and sendLocked would not replace it.
  auto child = proc::Start(Context::Background(), cmd, opts);
  ::close(sv[1]);
  if (!child) {
    ::close(sv[0]);
    return Fail(child.error());
  }
  fd_ = sv[0];
  child_.emplace(std::move(*child));
  return Ok();
}

namespace {

// `n` as a line the watch reads back as it is; empty when it would not.
std::string lineOf(const Note& n) {
  std::string line = Format(n);
  // Format writes a fixed number of blanks, so a blank inside a field changes the word count and
  // Parse refuses the line.
  if (!Parse(std::string_view(line).substr(0, line.size() - 1))) return "";
  return line;
}

}  // namespace

void Watch::sendLocked(const std::string& line) {
  if (exe_.empty()) return;
  if (fd_ >= 0 && base::SendAll(fd_, line)) return;
  // No watch yet, or the last one went away: a new one is told all that
  // is open, which holds this line unless it is an end.
  stopLocked();
  // After a failed start open_ still reflects this note, and the next one tries again with a full
  // replay.
  if (!startLocked()) return;
  std::string replay;
  // Within a key the Begin line comes first, as Book drops a group whose work it does not know.
  for (const auto& [_, lines] : open_) {
    for (const auto& l : lines) replay += l;
  }
  if (!base::SendAll(fd_, replay)) stopLocked();
}

void Watch::Begin(std::string_view key, std::string_view entry) {
  const std::string line =
      lineOf(Note{.kind = Note::Kind::kBegin, .key = std::string(key), .entry = std::string(entry), .group = {}});
  if (line.empty()) return;
  std::lock_guard lock(mu_);
  auto& lines = open_[std::string(key)];
  if (!lines.empty()) return;
  lines.push_back(line);
  sendLocked(line);
}

void Watch::Group(std::string_view key, const proc::GroupMark& group) {
  const std::string line = lineOf(Note{.kind = Note::Kind::kGroup, .key = std::string(key), .entry = {}, .group = group});
  if (line.empty()) return;
  std::lock_guard lock(mu_);
  auto it = open_.find(key);
  // The Begin line takes one place, so 65 stored lines mean 64 groups and the next is refused, the
  // limit Book applies too.
  if (it == open_.end() || it->second.size() > kMaxGroups) return;
  it->second.push_back(line);
  sendLocked(line);
}

void Watch::End(std::string_view key) {
  std::lock_guard lock(mu_);
  auto it = open_.find(key);
  if (it == open_.end()) return;
  // The key passed Parse in Begin, so this line needs no check. It is built before the erase,
  // which destroys it->first, and the erase precedes the send so that a replay leaves this work
  // out.
  const std::string line = "E " + it->first + "\n";
  open_.erase(it);
  sendLocked(line);
}

pid_t Watch::Pid() {
  std::lock_guard lock(mu_);
  return child_ ? child_->Pid() : 0;
}

}  // namespace qvl::runwatch
