/*
 * Fetches a URL into a ".part" working file and moves it to its final name once the size and
 * SHA-256 known beforehand agree. The header callback picks the mode and opens the part, the body
 * callback counts and buffers bytes, and the code after `client.Do` reads the locals both have
 * set, with the most specific errors tested first. Hashing reads the part back from disk, so bytes
 * kept from an earlier run are checked along with the new ones. Two downloads to one `dest` share
 * the same part and must not run together.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <vector>

#include "platform/base/crypto.hpp"
#include "platform/base/fd.hpp"
#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/base/writeall.hpp"
#include "platform/net/client.hpp"
#include "runner/internal/models/modelstore/modelstore.hpp"

namespace qvl::modelstore {

namespace {

constexpr size_t kCopyBuffer = size_t{1} << 20;
constexpr auto kProgressEvery = std::chrono::milliseconds(250);

// Opens `path` with `flags`, and `mode` for a file it makes; only a regular
// file is accepted.
Result<base::Fd> OpenRegular(const std::string& path, int flags, mode_t mode = 0) {
  base::Fd fd(::open(path.c_str(), flags, mode));
  if (!fd) return Fail(ErrnoError("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(ErrnoError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Failf("open {}: not a regular file", path);
  return fd;
}

// Opens the working file for writing without following a link in its
// place and without blocking on a FIFO.
Result<base::Fd> OpenPart(const std::string& path, bool truncate) {
  return OpenRegular(path, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (truncate ? O_TRUNC : O_APPEND),
                     0644);
}

// The first byte a Content-Range of bytes names ("bytes 100-199/200"); none
// when the field is absent or not of that form.
std::optional<int64_t> RangeStart(std::string_view field) {
  field = base::TrimSpaceView(field);
  if (!base::HasPrefix(base::ToLower(field.substr(0, 6)), "bytes ")) return std::nullopt;
  field = base::TrimSpaceView(field.substr(6));
  auto n = base::ParseInt(field.substr(0, field.find('-')), 10);
  if (!n || *n < 0 || field.find('-') == std::string_view::npos) return std::nullopt;
  return *n;
}

}  // namespace

Result<std::pair<std::string, int64_t>> HashFile(const std::string& path) {
  // O_NONBLOCK lets the open of a FIFO return at once, so the regular-file check can refuse it
  // instead of waiting for a writer.
  auto fd = OpenRegular(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (!fd) return Fail(fd.error());
  auto sum = base::Sha256ReadToEnd(fd->get(), path);
  if (!sum) return Fail(sum.error());
  return std::make_pair(std::move(sum->sha256), sum->size);
}

Result<std::string> Download(const Context& ctx, const net::Client& client, std::string_view url,
                             const std::string& dest, std::string_view sha256, int64_t size,
                             const Progress& progress) {
  if (auto r = base::MkdirAll(base::Dir(dest), 0755); !r) return Fail(r.error());
  const std::string part = dest + ".part";
  int64_t have = 0;
  if (auto st = base::Lstat(part); st) {
    // Only a regular file of ours is resumed; anything else in its place
    // is set aside (a folder there fails the open below).
    if (st->is_regular) {
      have = st->size;
    } else if (st->is_symlink) {
      if (auto r = base::Remove(part); !r) return Fail(r.error());
    }
  }
  // A part longer than the known size cannot be the beginning of the file, so it starts over. One
  // of exactly that size is kept, skips the request below and goes straight to the checks.
  if (size > 0 && size < have) {
    if (auto r = base::Remove(part); !r) return Fail(r.error());
    have = 0;
  }
  bool resumed = have > 0;
  const auto report = [&](int64_t so_far, int64_t total) {
    if (progress) progress(so_far, total, resumed);
  };
  report(have, size);

  int64_t total = size;
  std::atomic<int64_t> counter{have};
  if (size == 0 || have < size) {
    net::ClientRequest req;
    req.url = std::string(url);
    if (have > 0) req.header.Set("Range", "bytes=" + std::to_string(have) + "-");
    enum class Mode { kNone, kAppend, kFresh, kComplete, kBad };
    Mode mode = Mode::kNone;
    std::string bad_status;
    std::optional<int64_t> misplaced;  // where a 206 that starts elsewhere starts
    base::Fd out;
    // The callbacks can only answer true or false, so the reason for a stop is kept here and in
    // the flags around it.
    std::optional<Error> write_err;
    std::string buf;
    buf.reserve(kCopyBuffer);
    auto last = std::chrono::steady_clock::now();
    const auto flush = [&]() -> bool {
      if (buf.empty() || write_err) return !write_err;
      if (auto r = base::WriteAll(out.get(), buf, part); !r) {
        write_err = r.error();
        return false;
      }
      buf.clear();
      return true;
    };
    req.on_response = [&](int status, const net::Header& header) {
      int64_t length = -1;
      if (auto n = base::ParseInt(base::TrimSpace(header.Get("Content-Length")), 10); n && *n >= 0) length = *n;
      if (status == 206 && have > 0) {
        // The bytes go after the part: a range that starts elsewhere would
        // land in the wrong place.
        if (auto start = RangeStart(header.Get("Content-Range")); start && *start != have) {
          misplaced = *start;
          return false;
        }
        mode = Mode::kAppend;
        // Content-Length covers just the remainder: 1000000 bytes held and 2145728 to come make
        // 3145728.
        if (size == 0 && length >= 0) total = have + length;
      } else if (status == 200) {
        // The whole file is coming despite any range asked for, so the count restarts and
        // `OpenPart` truncates the old bytes.
        mode = Mode::kFresh;
        have = 0;
        counter = 0;
        resumed = false;
        total = length > 0 ? length : size;
      } else if (status == 416) {
        // The server has nothing past the part's end, so the part is taken as whole; the size and
        // digest checks below still apply when those are known.
        mode = Mode::kComplete;
        return false;
      } else {
        mode = Mode::kBad;
        return false;
      }
      auto fd = OpenPart(part, mode == Mode::kFresh);
      if (!fd) {
        write_err = fd.error();
        return false;
      }
      out = std::move(*fd);
      last = std::chrono::steady_clock::now();
      return true;
    };
    // Bytes past the size the publisher gave are wrong whatever follows:
    // the transfer stops there instead of filling the disk with them.
    bool overlong = false;
    req.on_body = [&](std::string_view chunk) {
      counter += static_cast<int64_t>(chunk.size());
      if (size > 0 && counter.load() > size) {
        overlong = true;
        return false;
      }
      // A chunk may straddle the buffer's end: with 1000000 bytes held, 48576 of a 100000-byte
      // chunk fill it to 1048576, it is flushed, and the other 51424 begin the next round.
      while (!chunk.empty()) {
        const size_t take = std::min(chunk.size(), kCopyBuffer - buf.size());
        buf.append(chunk.substr(0, take));
        chunk.remove_prefix(take);
        if (buf.size() == kCopyBuffer && !flush()) return false;
      }
      if (const auto now = std::chrono::steady_clock::now(); now - last > kProgressEvery) {
        last = now;
        report(counter.load(), total);
      }
      return true;
    };
    auto resp = client.Do(ctx, req);
    // Tested ahead of `resp`, since `mode` is still kNone here and the stop could otherwise read
    // as a plain download failure.
    if (misplaced) {
      (void)base::Remove(part);
      return Failf("the hub resumed at byte {}, not at byte {} where the partial download ends; the partial download "
                   "was discarded, run the install again",
                   *misplaced, have);
    }
    if (mode == Mode::kNone && !resp) return Fail(Wrap(resp.error(), "download failed"));
    if (mode == Mode::kBad) {
      return Failf("the hub answered {} for {}", resp ? resp->status_text : std::string("a bad status"), url);
    }
    if (overlong) {
      out.Reset();
      (void)base::Remove(part);
      return Failf("the hub sent more than {} bytes the publisher says; the partial download was discarded, run "
                   "the install again",
                   size);
    }
    // Also runs when the transfer broke off: the buffered tail goes to disk first, so the next run
    // can resume after the last byte counted.
    if (mode == Mode::kAppend || mode == Mode::kFresh) {
      (void)flush();
      if (write_err) return Fail(*write_err);
      if (!resp) {
        out.Reset();
        if (auto err = ctx.Err()) return Fail(*err);
        return Fail(Wrapf(resp.error(), "the connection dropped after {} bytes; run the install again to resume",
                          counter.load()));
      }
      // `release` gives up ownership so the descriptor is closed once, and an error that close
      // itself reports still fails the download before the rename.
      if (::close(out.release()) != 0) return Fail(ErrnoError("close", part, errno));
    }
    if (write_err) return Fail(*write_err);
  }
  report(counter.load(), total);

  auto hashed = HashFile(part);
  if (!hashed) return Fail(hashed.error());
  const auto& [sum, n] = *hashed;
  if (size > 0 && n != size) {
    (void)base::Remove(part);
    return Failf("the file is {} bytes, the publisher says {}; the partial download was discarded, run the install again",
                 n, size);
  }
  if (!sha256.empty() && !base::EqualFoldASCII(sum, sha256)) {
    (void)base::Remove(part);
    return Failf("sha256 mismatch: got {}, expected {}; the file was discarded", sum, sha256);
  }
  // Comes last so that new bytes reach `dest` only after the checks; a failed rename leaves the
  // part for another run.
  if (auto r = base::Rename(part, dest); !r) return Fail(r.error());
  return sum;
}

}  // namespace qvl::modelstore
