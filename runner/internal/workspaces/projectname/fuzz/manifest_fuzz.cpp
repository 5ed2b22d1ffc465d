// Feeds arbitrary bytes to the name finder as each of a project's manifests
// and its readme: whatever the files hold, the name found is a clean name
// (no blank runs, at most 80 characters, never an id) or none.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/base/files.hpp"
#include "runner/internal/workspaces/projectname/projectname.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const struct Scratch {
    std::string dir;
    Scratch() {
      // A folder named like an id, so the folder's own name is passed over.
      auto d = qvl::base::MakeTempDir("qvl-fuzz-name-");
      if (d) {
        dir = *d + "/0123456789abcdef0123";
        if (!qvl::base::MkdirAll(dir)) dir.clear();
      }
    }
    ~Scratch() {
      if (!dir.empty()) (void)qvl::base::RemoveAll(qvl::base::Dir(dir));
    }
  } scratch;
  if (scratch.dir.empty()) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The first byte picks the file the rest becomes.
  static constexpr const char* kFiles[] = {"package.json", "Cargo.toml", "go.mod", "pyproject.toml", "README.md"};
  const std::string file = size == 0 ? "README.md" : kFiles[static_cast<unsigned char>(text[0]) % 5];
  for (const char* f : kFiles) (void)qvl::base::Remove(scratch.dir + "/" + f);
  if (!qvl::base::WriteFileAtomic(scratch.dir + "/" + file, size == 0 ? text : text.substr(1), 0600)) return 0;
  const auto name = qvl::projectname::Of("", scratch.dir, "");
  if (name.name.empty() != name.source.empty()) std::abort();
  if (!name.name.empty() && (qvl::projectname::LooksLikeID(name.name) || qvl::projectname::Clean(name.name) != name.name)) {
    std::abort();
  }
  (void)qvl::projectname::Clean(text);
  return 0;
}
