// How the conversation readers open and walk a file: opened only as a
// regular file, never through a link in its place and without blocking;
// read line by line with a bound on a line, or through a window at the
// head or the tail.
//
//   auto r = journal::lines::eachLine(path, kMaxLine, [&](std::string_view line) {
//     keep(line);
//     return true;   // false stops the walk
//   });
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "platform/base/beneath.hpp"
#include "platform/base/error.hpp"
#include "platform/base/fd.hpp"
#include "platform/base/files.hpp"
#include "platform/base/readat.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/foundation/journal/sessions.hpp"

namespace qvl::journal::lines {

// Opens a conversation file to read: never through a link in its place,
// without blocking, and only when it is a regular file, so a FIFO named
// like a conversation cannot hang a reader.
inline Result<base::Fd> openConversation(const std::string& path) {
  auto fd = base::OpenBeneath(base::Dir(path), base::Base(path), O_RDONLY | O_NOFOLLOW);
  if (!fd) return Fail(fd.error());
  struct stat st{};
  if (::fstat(fd->get(), &st) != 0) return Fail(ErrnoError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Error(fmt::format("open {}: not a regular file", path), base::ErrNotRegular));
  return std::move(*fd);
}

// Reads up to `n` bytes at `off`; short only at the end of the file.
inline Result<std::string> readAt(int fd, int64_t off, size_t n) {
  std::string out(n, '\0');
  int err = 0;
  out.resize(base::ReadAt(fd, out.data(), n, off, &err));
  if (err != 0) return Fail(ErrnoError("read", err));
  return out;
}

// Reads a file line by line through a buffer of `buf_size` bytes; lines
// longer than `max_line` are passed over whole. The last line counts
// without its line feed. `visit` returns false to stop. The error is the
// open's or a read's; lines before a failed read were visited.
template <class Visit>
Result<> eachLine(const std::string& path, size_t max_line, Visit visit, size_t buf_size = size_t{1} << 20);

// As eachLine, over the open file `fd` (named `path` in errors) from byte
// `start`: `visit(line, end)` is also given the offset just past the line's
// line feed, or -1 for a last line without one.
template <class Visit>
Result<> eachLineFrom(int fd, const std::string& path, int64_t start, size_t max_line, Visit visit, size_t buf_size = size_t{1} << 20) {
  std::vector<char> buf(buf_size);
  std::string line;
  bool skipping = false;
  bool more = true;
  int64_t pos = start;
  for (;;) {
    ssize_t n = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(pos));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(ErrnoError("read", path, errno));
    if (n == 0) break;
    size_t at = 0;
    const size_t got = static_cast<size_t>(n);
    while (at < got && more) {
      const char* nl = static_cast<const char*>(std::memchr(buf.data() + at, '\n', got - at));
      const size_t end = nl ? static_cast<size_t>(nl - buf.data()) : got;
      // A line wholly in the buffer is visited where it lies.
      if (nl && !skipping && line.empty() && end - at <= max_line) {
        more = visit(std::string_view(buf.data() + at, end - at), pos + static_cast<int64_t>(end) + 1);
        at = end + 1;
        continue;
      }
      if (!skipping) {
        if (line.size() + (end - at) > max_line) {
          skipping = true;
          line.clear();
          line.shrink_to_fit();
        } else {
          line.append(buf.data() + at, end - at);
        }
      }
      if (!nl) {
        at = got;
        break;
      }
      if (!skipping) more = visit(std::string_view(line), pos + static_cast<int64_t>(end) + 1);
      line.clear();
      skipping = false;
      at = end + 1;
    }
    pos += static_cast<int64_t>(got);
    if (!more) break;
  }
  if (more && !skipping && !line.empty()) visit(std::string_view(line), int64_t{-1});
  return {};
}

template <class Visit>
Result<> eachLine(const std::string& path, size_t max_line, Visit visit, size_t buf_size) {
  auto fd = openConversation(path);
  if (!fd) return Fail(fd.error());
  return eachLineFrom(
      fd->get(), path, 0, max_line, [&visit](std::string_view line, int64_t) { return visit(line); }, buf_size);
}

// The lines of the first kSummaryWindow bytes (at most kSummaryHeadLines),
// in order; a line cut by the window's end is visited as it is.
template <class Visit>
void headScan(int fd, Visit visit) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return;
  const size_t size = static_cast<size_t>(std::max<off_t>(st.st_size, 0));
  auto head = readAt(fd, 0, std::min(size, kSummaryWindow));
  if (!head) return;
  std::string_view rest(*head);
  size_t lines = 0;
  while (!rest.empty() && lines < kSummaryHeadLines) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    ++lines;
    if (!visit(line)) return;
  }
}

// The non-blank lines of the last kSummaryWindow bytes, last first, until
// `visit` is satisfied (returns true).
template <class Visit>
void tailScanFd(int fd, Visit visit) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return;
  const int64_t size = st.st_size;
  const int64_t off = size > static_cast<int64_t>(kSummaryWindow) ? size - static_cast<int64_t>(kSummaryWindow) : 0;
  auto tail = readAt(fd, off, static_cast<size_t>(size - off));
  if (!tail) return;
  std::string_view rest(*tail);
  while (!rest.empty()) {
    const size_t nl = rest.rfind('\n');
    const std::string_view line = nl == std::string_view::npos ? rest : rest.substr(nl + 1);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(0, nl);
    if (base::TrimSpace(line).empty()) continue;
    if (visit(line)) return;
  }
}

}  // namespace qvl::journal::lines
