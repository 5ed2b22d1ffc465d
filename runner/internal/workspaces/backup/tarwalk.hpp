// Walks a gzip-compressed tar archive entry by entry, for callers that
// unpack it by rules of their own.
//
//   auto r = backup::WalkTarGz(bytes, [&](const backup::TarEntry& e) -> Result<> {
//     if (!e.regular) return Ok();             // folders, links and the rest
//     return e.read([&](std::string_view chunk) { return write(chunk); });
//   });
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"

namespace qvl::backup {

// One entry of the archive.
struct TarEntry {
  // The name as stored.
  std::string name{};
  // A regular file (everything else: folders, links, devices, ...).
  bool regular = false;
  // Hands the file's contents to `sink` piece by piece; a sink error or a
  // damaged stream ends it.
  std::function<Result<>(const std::function<Result<>(std::string_view)>& sink)> read{};
};

// Calls `fn` for each entry of the archive in `bytes`, in order; the first
// error of `fn` or of the archive (gzip or tar damage) ends the walk.
[[nodiscard]] Result<> WalkTarGz(std::string_view bytes, const std::function<Result<>(const TarEntry&)>& fn);

}  // namespace qvl::backup
