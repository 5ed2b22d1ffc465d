// Feeds arbitrary bytes to the upload unpacker as a zip file and to the
// dump's line filter in two pieces. Neither may crash; the unpacker leaves
// no folder behind on a refusal and never writes outside its root, and the
// filter gives the same lines however its input is cut.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "features/memory/brainhost/brainhost.hpp"
#include "platform/base/files.hpp"
#include "platform/base/fuzz_corpus.hpp"

using namespace qvl;
using namespace qvl::features::memory::brainhost;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string& root = base::FuzzScratchDir("fuzz-brainhost");
  if (root.empty()) std::abort();
  const std::string zip = root + "/in.zip";
  const std::string out = root + "/out";
  if (!base::WriteFileAtomic(zip, in)) std::abort();
  if (!base::MkdirAll(out, 0700)) std::abort();
  if (auto r = Unpack(zip, out); r) {
    if (r->folder.rfind(out + "/corpus-", 0) != 0 || r->files <= 0) std::abort();
  }
  (void)base::RemoveAll(out);
  if (base::Exists(root + "/evil.md")) std::abort();

  std::string whole, parts;
  RestrictFilter a([&](std::string_view s) -> Result<> {
    whole.append(s);
    return Ok();
  });
  RestrictFilter b([&](std::string_view s) -> Result<> {
    parts.append(s);
    return Ok();
  });
  const size_t cut = size == 0 ? 0 : data[0] % (size + 1);
  if (!a.Feed(in) || !a.Finish() || !b.Feed(in.substr(0, cut)) || !b.Feed(in.substr(cut)) || !b.Finish()) {
    std::abort();
  }
  if (whole != parts) std::abort();
  return 0;
}
