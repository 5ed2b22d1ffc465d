// The history files of archived runs under `.fleet-runs`.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>

#include "platform/base/crypto.hpp"
#include "platform/base/fd.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/json_map.hpp"
#include "platform/base/text.hpp"
#include "platform/base/writeall.hpp"
#include "runner/internal/workspaces/workspace/registry.hpp"

namespace qvl::workspace {

using base::Json;

namespace {

// Joins two failures of one step (a write and the close after it).
std::optional<Error> both(std::optional<Error> a, std::optional<Error> b) {
  // With both present, the two messages go on separate lines, so a failed close doesn't hide the
  // write error before it.
  if (!a) return b;
  if (!b) return a;
  return Errorf("{}\n{}", a->Message(), b->Message());
}

// Ownership is released before the close, so the Fd's destructor can't close the same number again
// after it may have been reused. An already empty Fd counts as success.
std::optional<Error> closeFd(base::Fd& fd, const std::string& path) {
  const int raw = fd.release();
  if (raw >= 0 && ::close(raw) != 0) return ErrnoError("close", path, errno);
  return std::nullopt;
}

// Turns the Result into an optional error so that it can be passed to both() with the close error.
std::optional<Error> writeAll(int fd, std::string_view data, const std::string& path) {
  if (auto r = base::WriteAll(fd, data, path); !r) return r.error();
  return std::nullopt;
}

// The random part of a temporary checkpoint's name.
std::string tempName(std::string_view id) { return "." + std::string(id) + "." + base::RandomHex(6) + ".tmp"; }

}  // namespace

// The group is set on top of what ToJSON gives, and a run without one gets no key from this step.
std::string encodeCheckpoint(const Run& run) {
  Json o = ToJSON(run);
  if (run.AgentGroup) o["agentGroup"] = AgentGroupJSON(*run.AgentGroup);
  return base::Marshal(o);
}

// The separate chmod also brings a folder that was already there to owner-only mode.
Result<> historyDir(const std::string& folder) {
  if (auto r = base::MkdirAll(folder, 0700); !r) return r;
  return base::Chmod(folder, 0700);
}

// A missing file passes, so this can run before a file is first created, and callers deal with
// absence themselves. Lstat looks at the name itself, so a symlink is refused even when it points
// to a regular file.
Result<> regularHistoryFile(const std::string& path) {
  auto info = base::Lstat(path);
  if (!info) {
    if (Is(info.error(), ErrNotExist)) return Ok();
    return Fail(info.error());
  }
  if (!info->is_regular) return Failf("not a regular history file");
  return Ok();
}

// Replaces the checkpoint by writing a temporary file, syncing it, renaming it and syncing the
// folder, so a crash leaves either the old or the new content under the final name. If only the
// folder sync at the end fails, an error is returned although the new checkpoint is already in
// place.
Result<> saveRunHistory(const std::string& folder, const Run& run) {
  if (auto r = historyDir(folder); !r) return Fail(Wrap(r.error(), "create fleet history"));
  // Event lines appended before this save reach the disk before the
  // checkpoint that follows them does.
  const std::string events = base::Join(folder, run.ID + ".jsonl");
  if (auto r = regularHistoryFile(events); !r) return r;
  if (base::Exists(events)) {
    base::Fd fd(::open(events.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return Fail(ErrnoError("open", events, errno));
    std::optional<Error> sync_err;
    // fsync covers the file's data whichever descriptor wrote it, so appendRunEvent can leave
    // syncing to this point.
    if (::fsync(fd.get()) != 0) sync_err = ErrnoError("sync", events, errno);
    if (auto e = both(sync_err, closeFd(fd, events))) return Fail(*e);
  }
  const std::string checkpoint = base::Join(folder, run.ID + ".json");
  if (auto r = regularHistoryFile(checkpoint); !r) return r;
  const std::string body = encodeCheckpoint(run);

  // The temporary sits in the same folder because rename is atomic only within one filesystem.
  const std::string temp = base::Join(folder, tempName(run.ID));
  base::Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return Fail(ErrnoError("open", temp, errno));
  // Removes the temporary on each early return until it is disarmed. It holds a reference to temp,
  // so it must be declared after it.
  struct RemoveTemp {
    const std::string& path;
    bool armed = true;
    ~RemoveTemp() {
      if (armed) ::unlink(path.c_str());
    }
  } cleanup{temp};
  std::optional<Error> write_err = writeAll(fd.get(), body, temp);
  // The sync has to precede the rename, or a crash could leave the final name on empty or partial
  // content.
  if (!write_err && ::fsync(fd.get()) != 0) write_err = ErrnoError("sync", temp, errno);
  if (auto e = both(write_err, closeFd(fd, temp))) return Fail(*e);
  if (auto r = base::Rename(temp, checkpoint); !r) return r;
  cleanup.armed = false;

  // The rename is a change to the folder, so the folder needs its own fsync to make it durable.
  base::Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return Fail(ErrnoError("open", folder, errno));
  std::optional<Error> sync_err;
  if (::fsync(dir.get()) != 0) sync_err = ErrnoError("sync", folder, errno);
  if (auto e = both(sync_err, closeFd(dir, folder))) return Fail(*e);
  return Ok();
}

// The line is stored as a JSON string plus a newline. Newlines inside it are escaped, so each
// event stays on one physical line, which is what Feed splits on. The folder must already exist.
Result<> appendRunEvent(const std::string& folder, std::string_view id, std::string_view line) {
  const std::string path = base::Join(folder, std::string(id) + ".jsonl");
  if (auto r = regularHistoryFile(path); !r) return r;
  base::Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return Fail(ErrnoError("open", path, errno));
  std::string encoded;
  base::AppendJSONString(encoded, line, true);
  encoded.push_back('\n');
  std::optional<Error> write_err = writeAll(fd.get(), encoded, path);
  if (auto e = both(write_err, closeFd(fd, path))) return Fail(*e);
  return Ok();
}

// Decodes one line of the file. Blank lines succeed and add nothing; on false, out_.err is set and
// the caller must mark the decoder failed.
bool EventTailDecoder::take(std::string_view encoded) {
  std::string_view t = encoded;
  while (!t.empty() && (t.back() == '\r' || t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  if (t.empty()) return true;
  auto v = base::Unmarshal(t);
  if (!v) {
    out_.err = v.error();
    return false;
  }
  if (!v->is_string()) {
    out_.err = base::WrongTypeError(*v, {}, "string");
    return false;
  }
  std::string line = v->as_string();
  // Each kept line costs its length plus 32. With a budget of 256, two 100-byte lines cost 264, so
  // the older one goes: kept_bytes_ falls to 132, dropped is 1 and dropped_bytes is 100.
  kept_bytes_ += line.size() + 32;
  kept_.push_back(std::move(line));
  // The newest line stays even if it alone exceeds the budget.
  while (kept_bytes_ > budget_ && kept_.size() > 1) {
    kept_bytes_ -= kept_.front().size() + 32;
    out_.dropped += 1;
    out_.dropped_bytes += kept_.front().size();
    kept_.pop_front();
  }
  return true;
}

// Chunks may be cut anywhere, since pending_ carries an unfinished line to the next call. After a
// failure, further calls return false and ignore their input.
bool EventTailDecoder::Feed(std::string_view chunk) {
  if (failed_) return false;
  while (true) {
    const size_t nl = chunk.find('\n');
    if (nl == std::string_view::npos) {
      pending_.append(chunk);
      // Stops input without newlines from growing pending_ endlessly.
      if (pending_.size() > kMaxEncodedLine) {
        out_.err = Errorf("saved run output line too long");
        failed_ = true;
      }
      return !failed_;
    }
    bool ok = true;
    if (pending_.empty()) {
      ok = take(chunk.substr(0, nl));
    } else {
      pending_.append(chunk.substr(0, nl));
      ok = take(pending_);
      pending_.clear();
    }
    if (!ok) {
      failed_ = true;
      return false;
    }
    chunk.remove_prefix(nl + 1);
  }
}

// Decodes a last line that has no newline. If it was cut off mid-write, err is set but the earlier
// lines are still returned. The results are moved out, so the decoder is spent afterwards.
RunEventsTail EventTailDecoder::Finish() && {
  if (!failed_ && !pending_.empty()) (void)take(pending_);
  out_.lines.assign(std::make_move_iterator(kept_.begin()), std::make_move_iterator(kept_.end()));
  return std::move(out_);
}

// A missing file gives an empty tail without an error. On a later failure, the lines kept so far
// come back together with err.
RunEventsTail readRunEventsTail(const std::string& folder, std::string_view id, size_t budget) {
  const std::string path = base::Join(folder, std::string(id) + ".jsonl");
  RunEventsTail failed;
  if (auto r = regularHistoryFile(path); !r) {
    failed.err = r.error();
    return failed;
  }
  // O_NONBLOCK keeps the open from hanging if the name has become a FIFO since the check; it
  // doesn't affect regular files.
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) {
    if (errno == ENOENT) return {};
    failed.err = ErrnoError("open", path, errno);
    return failed;
  }
  // The file is read in pieces and only the newest lines within the
  // budget are kept, however long it has grown.
  EventTailDecoder decoder(budget);
  std::string buf(size_t{1} << 20, '\0');
  std::optional<Error> read_err;
  while (true) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      read_err = ErrnoError("read", path, errno);
      break;
    }
    if (n == 0 || !decoder.Feed(std::string_view(buf.data(), static_cast<size_t>(n)))) break;
  }
  RunEventsTail out = std::move(decoder).Finish();
  // There is room for one error, and a decoding error takes precedence over the read error.
  if (read_err && !out.err) out.err = read_err;
  return out;
}

// Loads the whole file and returns every line, with no budget. On a bad entry, the lines before it
// are returned with the error.
std::pair<std::vector<std::string>, std::optional<Error>> readRunEvents(const std::string& folder,
                                                                       std::string_view id) {
  std::vector<std::string> lines;
  const std::string path = base::Join(folder, std::string(id) + ".jsonl");
  if (auto r = regularHistoryFile(path); !r) return {lines, r.error()};
  auto data = base::ReadFile(path);
  if (!data) {
    if (Is(data.error(), ErrNotExist)) return {lines, std::nullopt};
    return {lines, data.error()};
  }
  // One JSON string after another; white space between them is allowed.
  std::string_view rest = *data;
  while (true) {
    size_t skip = 0;
    while (skip < rest.size() && (rest[skip] == '\n' || rest[skip] == ' ' || rest[skip] == '\t' ||
                                  rest[skip] == '\r')) {
      ++skip;
    }
    rest.remove_prefix(skip);
    if (rest.empty()) break;
    size_t end = 0;
    // end receives how much of rest the value took up, which is where the next search starts.
    auto v = base::DecodeFirst(rest, rest.size(), &end);
    if (!v) return {lines, v.error()};
    if (!v->is_string()) return {lines, base::WrongTypeError(*v, {}, "string")};
    lines.push_back(v->as_string());
    rest.remove_prefix(end);
  }
  return {lines, std::nullopt};
}

}  // namespace qvl::workspace
