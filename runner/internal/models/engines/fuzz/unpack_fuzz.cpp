// Feeds arbitrary bytes to the archive unpacker, as a gzip tar and as a
// zip: it unpacks or refuses, and nothing ever appears outside its folder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <string_view>

#include "platform/base/files.hpp"
#include "platform/base/fuzz_corpus.hpp"
#include "platform/base/scoped_temp_dir.hpp"
#include "runner/internal/models/engines/engines.hpp"

namespace {

// One private folder per process, removed when it exits: <tmp>/in (the
// archive), <tmp>/out (the unpack) and <tmp>/canary, a neighbour nothing
// may write beside.
const std::string& Scratch() {
  static const qvl::base::ScopedTempDir dir = [] {
    auto d = qvl::base::ScopedTempDir::Make("unpack-fuzz-");
    if (!d) std::abort();
    return std::move(*d);
  }();
  return dir.path();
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
    qvl::base::WriteFuzzInput(archive, in);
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
