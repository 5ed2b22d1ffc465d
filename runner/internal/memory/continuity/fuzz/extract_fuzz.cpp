// Feeds arbitrary bytes to the checkpoint reader as an archive, into a fresh
// folder each time: it must refuse or unpack, never write outside that
// folder, and the logs of what it unpacked must read or be refused.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/base/files.hpp"
#include "runner/internal/memory/continuity/continuity.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto dir = qvl::base::MakeTempDir("checkpoint-fuzz-");
  if (!dir) return 0;
  const std::string archive = qvl::base::Join(*dir, "in.tar");
  const std::string dest = qvl::base::Join(*dir, "out");
  if (!qvl::base::WriteFileAtomic(archive, std::string_view(reinterpret_cast<const char*>(data), size), 0600)) {
    (void)qvl::base::RemoveAll(*dir);
    return 0;
  }
  auto m = qvl::continuity::Extract(qvl::Context::Background(), archive, dest);
  if (m) {
    (void)qvl::continuity::NativeLogs(dest, "/srv/new", qvl::base::Join(*dir, "claude"),
                                      qvl::base::Join(*dir, "codex"), *m);
  }
  // Only the archive and the unpack folder may be beside each other.
  auto entries = qvl::base::ReadDir(*dir);
  if (!entries) std::abort();
  for (const auto& e : *entries) {
    if (e.name != "in.tar" && e.name != "out") std::abort();
  }
  (void)qvl::base::RemoveAll(*dir);
  return 0;
}
