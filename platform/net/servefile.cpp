/*
 * Answers a request with the contents of an open regular file: all of it, one byte range, or a 304
 * with no body. ServeFile checks the descriptor, sets the validators and settles the conditional
 * headers, then leaves the rest to SendFileRange, which resolves Range through ParseByteRange,
 * fixes status and length, and copies the bytes out. Fields have to be set before WriteHeader,
 * since ConnWriter freezes them there.
 */
#include "platform/net/servefile.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "platform/base/readat.hpp"
#include "platform/base/text.hpp"
#include "platform/base/time.hpp"
#include "platform/net/http.hpp"

namespace qvl::net {

namespace {

// The layout ends in GMT, so a time has to be turned to UTC before it is formatted with this.
constexpr std::string_view kHTTPTime = "Mon, 02 Jan 2006 15:04:05 GMT";

// A position of a Range header; one past any size is held at the largest
// value, since it still means "to the end of the file".
std::optional<int64_t> digits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const int d = c - '0';
    // The test comes before the multiplication, so v never overflows. Once held at the largest
    // value it stays there, while the loop goes on to reject a later non-digit.
    v = v > (INT64_MAX - d) / 10 ? INT64_MAX : v * 10 + d;
  }
  return v;
}

bool etagListed(std::string_view list, std::string_view etag) {
  for (const std::string& part : base::Split(list, ",")) {
    std::string_view tag = base::TrimSpaceView(part);
    if (tag == "*") return true;
    // Weak and strong forms of a tag count as equal here. The quotes stay on, so `etag` must carry
    // its own.
    tag = base::TrimPrefix(tag, "W/");
    if (tag == etag) return true;
  }
  return false;
}

}  // namespace

std::optional<std::pair<int64_t, int64_t>> ParseByteRange(std::string_view header, int64_t size) {
  std::string_view spec = base::TrimSpaceView(header);
  if (!base::HasPrefix(spec, "bytes=")) return std::nullopt;
  spec = base::TrimSpaceView(spec.substr(6));
  // An empty file has no byte to name, so any range over it is refused.
  if (spec.find(',') != std::string_view::npos || size <= 0) return std::nullopt;
  const size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view a = base::TrimSpaceView(spec.substr(0, dash));
  const std::string_view b = base::TrimSpaceView(spec.substr(dash + 1));
  if (a.empty()) {
    auto n = digits(b);
    if (!n || *n == 0) return std::nullopt;
    // With size 100, "-10" gives 90 to 99, and "-500" gives -400, raised to 0.
    return std::make_pair(std::max<int64_t>(0, size - *n), size - 1);
  }
  auto first = digits(a);
  if (!first || *first >= size) return std::nullopt;
  if (b.empty()) return std::make_pair(*first, size - 1);
  auto last = digits(b);
  if (!last || *last < *first) return std::nullopt;
  return std::make_pair(*first, std::min(*last, size - 1));
}

Result<> ServeFile(ResponseWriter& w, const Request& r, int fd, std::string_view etag) {
  struct stat st {};
  // Checked before any field is set, so on failure the caller can still send its own reply.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return Failf("serve file: not a regular file");
  const int64_t size = st.st_size;
  const base::Time modified = base::Time::FromUnix(st.st_mtim.tv_sec).UTC();
  w.Header().Set("Last-Modified", base::Format(modified, kHTTPTime));
  w.Header().Set("Accept-Ranges", "bytes");
  if (!etag.empty()) w.Header().Set("ETag", std::string(etag));
  const std::string inm = r.Header().Get("If-None-Match");
  bool not_modified = false;
  // If-None-Match, when present, settles the matter alone: with no match, or no `etag`, the date
  // is not looked at.
  if (!inm.empty()) {
    not_modified = !etag.empty() && etagListed(inm, etag);
  } else if (const std::string ims = r.Header().Get("If-Modified-Since"); !ims.empty()) {
    // A client sends back the Last-Modified it was given.
    not_modified = base::TrimSpace(ims) == base::Format(modified, kHTTPTime);
  }
  if (not_modified) {
    w.WriteHeader(304);
    return Ok();
  }
  return SendFileRange(w, r, fd, size, [](ResponseWriter& out) {
    // Replaces the type the caller set for the file, as this body is plain text.
    out.Header().Set("Content-Type", "text/plain; charset=utf-8");
    out.WriteHeader(416);
    return out.Write("the range is not in the file\n");
  });
}

Result<> SendFileRange(ResponseWriter& w, const Request& r, int fd, int64_t size,
                       const std::function<Result<>(ResponseWriter&)>& refuse) {
  int64_t first = 0, last = size - 1;
  int status = 200;
  if (const std::string want = r.Header().Get("Range"); !want.empty()) {
    auto range = ParseByteRange(want, size);
    if (!range) {
      w.Header().Set("Content-Range", "bytes */" + std::to_string(size));
      return refuse(w);
    }
    std::tie(first, last) = *range;
    status = 206;
    w.Header().Set("Content-Range",
                   "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size));
  }
  w.Header().Set("Content-Length", std::to_string(size == 0 ? 0 : last - first + 1));
  w.WriteHeader(status);
  std::string buf(64 * 1024, '\0');
  for (int64_t off = first; size > 0 && off <= last;) {
    // Both ends are inclusive, hence the + 1. A 150000-byte file goes out as 65536, 65536 and
    // 18928 bytes.
    const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), last - off + 1));
    const size_t n = base::ReadAt(fd, buf.data(), want, off);
    // The file may have shrunk since its size was taken. ConnWriter::Finish then sees fewer bytes
    // than declared and closes the connection.
    if (n == 0) break;
    if (auto wr = w.Write(std::string_view(buf.data(), n)); !wr) return wr;
    off += static_cast<int64_t>(n);
  }
  return Ok();
}

}  // namespace qvl::net
