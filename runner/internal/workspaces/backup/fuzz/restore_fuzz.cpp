// Feeds arbitrary bytes to the restore reader as an archive, into a fresh
// folder each time: it must refuse or unpack, and never write outside it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/base/files.hpp"
#include "runner/internal/workspaces/backup/backup.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto dir = qvl::base::MakeTempDir("restore-fuzz-");
  if (!dir) return 0;
  const std::string dest = qvl::base::Join(*dir, "out");
  size_t at = 0;
  qvl::backup::Source src = [&](char* buf, size_t n) -> qvl::Result<size_t> {
    const size_t take = std::min(n, size - at);
    std::copy(data + at, data + at + take, buf);
    at += take;
    return take;
  };
  (void)qvl::backup::RestoreBackup(src, dest, 1 << 20);
  // Only the restore folder may have appeared beside it.
  auto entries = qvl::base::ReadDir(*dir);
  if (entries && (entries->size() > 1 || (entries->size() == 1 && (*entries)[0].name != "out"))) std::abort();
  (void)qvl::base::RemoveAll(*dir);
  return 0;
}
