// Feeds arbitrary bytes to the readers of files that other programs write
// and the tabs serve: a coding-agent transcript read page by page, and the
// first bytes of a picture. Every record must be an object, a page can
// never hold more than its limit or count fewer lines than it kept, and a
// page that starts where the whole file ended is empty.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/base/files.hpp"
#include "runner/internal/server/termdoor/door.hpp"

namespace {

// The records of `path` after `after`, at most `limit`.
qvl::Result<qvl::termdoor::RecordsPage> page(const std::string& path, int64_t after, int limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) std::abort();
  auto p = qvl::termdoor::readQvlcodeRecords(fd, after, limit);
  ::close(fd);
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)qvl::termdoor::sniffImage(text);
  // One scratch file for the run, removed at its end.
  static const struct Scratch {
    std::string path;
    Scratch() {
      auto f = qvl::base::MakeTempFile("qvl-fuzz-records-*.jsonl");
      if (f) path = *f;
    }
    ~Scratch() {
      if (!path.empty()) (void)qvl::base::Remove(path);
    }
  } scratch;
  if (scratch.path.empty() || !qvl::base::WriteFileAtomic(scratch.path, text, 0600)) return 0;
  auto all = page(scratch.path, 0, 2000);
  if (!all) std::abort();
  for (const auto& rec : all->records) {
    if (!rec.is_object()) std::abort();
  }
  if (all->next < static_cast<int64_t>(all->records.size())) std::abort();
  auto one = page(scratch.path, 0, 1);
  if (!one || one->records.size() > 1 || one->next > all->next) std::abort();
  if (all->records.size() < 2000) {
    auto rest = page(scratch.path, all->next, 2000);
    if (!rest || !rest->records.empty() || rest->next != all->next) std::abort();
  }
  return 0;
}
