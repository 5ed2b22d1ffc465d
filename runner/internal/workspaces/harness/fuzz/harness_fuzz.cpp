// Feeds arbitrary bytes to the reader of harness profiles as the file of a
// repository's profile: it either loads a profile that passes its own rules,
// or says in a sentence what is wrong.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/base/files.hpp"
#include "platform/base/fuzz_corpus.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/workspaces/harness/harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One scratch folder for the run, removed at its end.
  const std::string& dir = qvl::base::FuzzScratchDir("qvl-fuzz-harness");
  if (dir.empty()) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!qvl::base::WriteFileAtomic(dir + "/p.yaml", text, 0600)) return 0;
  // A profile that extends itself or a missing one must fail, never loop.
  auto doc = qvl::harness::LoadFrom(dir, "p");
  if (doc) {
    if (doc->Name != "p" || !doc->Validate()) std::abort();
    (void)doc->Argument("q");
    (void)doc->Answer(text);
  } else if (doc.error().Message().empty()) {
    std::abort();
  }
  return 0;
}
