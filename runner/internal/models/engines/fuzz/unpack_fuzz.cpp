// Feeds arbitrary bytes to the archive unpacker, as a gzip tar and as a
// zip: it unpacks or refuses, and nothing ever appears outside its folder.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <string_view>

#include "platform/base/files.hpp"
#include "runner/internal/models/engines/engines.hpp"

namespace {

// One private folder per process: <tmp>/in (the archive), <tmp>/out (the
// unpack) and <tmp>/canary, a neighbour nothing may write beside.
const std::string& Scratch() {
  static const std::string dir = [] {
    auto d = qvl::base::MakeTempDir("unpack-fuzz-");
    if (!d) std::abort();
    return *d;
  }();
  return dir;
}

// The input as the archive file, written plainly: a synced atomic write
// per run would make the disk, not the unpacker, what the fuzzer measures.
void WriteInput(const std::string& path, std::string_view in) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) std::abort();
  while (!in.empty()) {
    const ssize_t n = ::write(fd, in.data(), in.size());
    if (n <= 0) std::abort();
    in.remove_prefix(static_cast<size_t>(n));
  }
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string& root = Scratch();
  // Both archive kinds, and the tar again under the strict, private rules
  // of the managed model server install (with a small byte budget).
  const std::pair<const char*, qvl::engines::UnpackRules> cases[] = {
      {"a.tar.gz", {}}, {"a.zip", {}}, {"a.tar.gz", {.Strict = true, .MaxBytes = 1 << 20, .Private = true}}};
  for (const auto& [name, rules] : cases) {
    const std::string archive = qvl::base::Join(root, name);
    const std::string out = qvl::base::Join(root, "out");
    (void)qvl::base::RemoveAll(out);
    WriteInput(archive, in);
    (void)qvl::engines::Unpack(archive, out, rules);
    auto entries = qvl::base::ReadDir(root);
    if (!entries) std::abort();
    for (const auto& e : *entries) {
      if (e.name != "out" && e.name != "a.tar.gz" && e.name != "a.zip") std::abort();
    }
    (void)qvl::base::RemoveAll(out);
  }
  return 0;
}
