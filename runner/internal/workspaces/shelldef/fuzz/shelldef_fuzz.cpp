// Feeds arbitrary bytes to the reader of shell definitions as the file of a
// repository's shell: it either loads, and then writes JSON that reads, or
// says in a sentence what is wrong.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/workspaces/shelldef/shelldef.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One scratch shelf for the run, removed at its end.
  static const struct Scratch {
    std::string dir;
    Scratch() {
      auto d = qvl::base::MakeTempDir("qvl-fuzz-shelf-");
      if (d) dir = *d;
    }
    ~Scratch() {
      if (!dir.empty()) (void)qvl::base::RemoveAll(dir);
    }
  } scratch;
  if (scratch.dir.empty()) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!qvl::base::WriteFileAtomic(scratch.dir + "/s.yaml", text, 0600)) return 0;
  auto def = qvl::shelldef::Load(scratch.dir, "s");
  if (def) {
    if (def->id != "s" || !qvl::base::Unmarshal(qvl::base::Marshal(qvl::shelldef::ToJSON(*def)))) std::abort();
  } else if (!qvl::base::HasPrefix(def.error().Message(), "shell \"s\" ")) {
    std::abort();
  }
  return 0;
}
