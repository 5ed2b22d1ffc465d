// Feeds arbitrary bytes to the reader of shell definitions as the file of a
// repository's shell: it either loads, and then writes JSON that reads, or
// says in a sentence what is wrong.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/base/files.hpp"
#include "platform/base/fuzz_corpus.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/workspaces/shelldef/shelldef.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One scratch folder for the run, removed at its end.
  const std::string& dir = qvl::base::FuzzScratchDir("qvl-fuzz-shelf");
  if (dir.empty()) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!qvl::base::WriteFileAtomic(dir + "/s.yaml", text, 0600)) return 0;
  auto def = qvl::shelldef::Load(dir, "s");
  if (def) {
    if (def->id != "s" || !qvl::base::Unmarshal(qvl::base::Marshal(qvl::shelldef::ToJSON(*def)))) std::abort();
  } else if (!qvl::base::HasPrefix(def.error().Message(), "shell \"s\" ")) {
    std::abort();
  }
  return 0;
}
