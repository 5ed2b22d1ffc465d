// Serving one open regular file as the reply, the way a browser expects of
// a static file: Content-Length, Last-Modified and Accept-Ranges, a single
// byte range ("bytes=a-b", "bytes=a-", "bytes=-n") answered 206 with
// Content-Range (416 when it lies outside the file), and the conditional
// requests If-None-Match (with the caller's ETag) and If-Modified-Since
// answered 304. The caller sets the content type and caching fields first.
//
//   auto fd = base::OpenBeneath(root, name, O_RDONLY);
//   w.Header().Set("Content-Type", "image/png");
//   (void)net::ServeFile(w, r, fd->get(), "\"" + digest + "\"");
//
// The body goes out in 64 KiB pieces read at their offsets, so memory stays
// bounded whatever the file's size.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/base/error.hpp"
#include "platform/net/fwd.hpp"

namespace qvl::net {

// The one range of a Range header over a file of `size` bytes, as the
// first and last byte offsets; nullopt for a header that is not one
// satisfiable byte range (several ranges are not served).
[[nodiscard]] std::optional<std::pair<int64_t, int64_t>> ParseByteRange(std::string_view header, int64_t size);

// Sends the bytes of the regular file open as `fd` (`size` bytes, not
// closed here) with the headers the caller set: 206 with Content-Range for
// the one satisfiable range the request's Range header asks for, else 200
// with the whole file, Content-Length either way. A Range header that is
// not one satisfiable range sets Content-Range "bytes */<size>" and leaves
// the answer to `refuse`, whose result is returned. Fails when the client
// went away.
[[nodiscard]] Result<> SendFileRange(ResponseWriter& w, const Request& r, int fd, int64_t size,
                                     const std::function<Result<>(ResponseWriter&)>& refuse);

// Serves the regular file open as `fd` (not closed here). `etag`, when not
// empty, is sent as ETag and compared with If-None-Match. Fails only when
// `fd` is not a regular file (nothing written) or the client went away.
[[nodiscard]] Result<> ServeFile(ResponseWriter& w, const Request& r, int fd, std::string_view etag = "");

}  // namespace qvl::net
