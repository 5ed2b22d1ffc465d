// Scans arbitrary bytes as the one Go file of a package. Nothing may
// crash, and every draft names a function of that file with a status the
// drafts know.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/base/files.hpp"
#include "runner/internal/blocks/blockdraft/blockdraft.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string root = [] {
    auto d = qvl::base::MakeTempDir("fuzz-godraft-");
    if (!d) std::abort();
    return *d;
  }();
  if (!qvl::base::WriteFileAtomic(root + "/x.go", std::string(reinterpret_cast<const char*>(data), size))) std::abort();
  auto [drafts, issues] = qvl::blockdraft::scanGoPackage(root, ".", {"x.go"});
  for (const auto& d : drafts) {
    if (d.source.path != "x.go" || (d.status != "pure" && d.status != "effect" && d.status != "unmapped")) std::abort();
  }
  return 0;
}
