// Content types of bytes by the WHATWG MIME sniffing rules for pictures:
// the image type pattern table, then text or binary by the binary-byte
// rule over the first 512 bytes. A small table of our own, since other
// sniffers (libmagic among them) follow rules of their own.
//
//   std::string_view type = qvl::sniff::ContentType(bytes);  // "image/png"
#pragma once

#include <string_view>

namespace qvl::sniff {

// "image/png", "image/jpeg", "image/gif", "image/webp", "image/bmp",
// "image/x-icon"; otherwise "text/plain; charset=utf-8" when the first
// 512 bytes hold no binary byte, else "application/octet-stream".
[[nodiscard]] std::string_view ContentType(std::string_view data);

}  // namespace qvl::sniff
