// Scans arbitrary bytes as the one Go file of a package. Nothing may
// crash, and every draft names a function of that file with a status the
// drafts know.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>

#include "platform/base/files.hpp"
#include "platform/base/scoped_temp_dir.hpp"
#include "runner/internal/blocks/blockdraft/blockdraft.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One folder per process, removed when it exits.
  static const qvl::base::ScopedTempDir dir = [] {
    auto d = qvl::base::ScopedTempDir::Make("fuzz-godraft-");
    if (!d) std::abort();
    return std::move(*d);
  }();
  const std::string& root = dir.path();
  if (!qvl::base::WriteFileAtomic(root + "/x.go", std::string(reinterpret_cast<const char*>(data), size))) std::abort();
  auto [drafts, issues] = qvl::blockdraft::scanGoPackage(root, ".", {"x.go"});
  for (const auto& d : drafts) {
    if (d.source.path != "x.go" || (d.status != "pure" && d.status != "effect" && d.status != "unmapped")) std::abort();
  }
  return 0;
}
