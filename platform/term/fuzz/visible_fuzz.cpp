// Feeds arbitrary bytes to what makes outside text safe to print and cuts
// it for one line, and to the branch reader as a repository's HEAD file.
// What Visible gives holds no control (but line feed and tab) and no
// reordering character, and is its own Visible; a cut line holds at most
// its length and the ellipsis, and Squeeze gives one line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/base/files.hpp"
#include "platform/base/fuzz_corpus.hpp"
#include "platform/base/text.hpp"
#include "platform/term/term.hpp"
#include "platform/term/words.hpp"

namespace {

void RequireShown(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qvl;
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  const std::string shown = term::Visible(in);
  for (size_t i = 0; i < shown.size();) {
    auto [r, n] = base::DecodeRune(std::string_view(shown).substr(i));
    RequireShown(!(term::Unprintable(r) && r != '\n' && r != '\t') && !term::Reorders(r));
    i += n;
  }
  RequireShown(term::Visible(shown) == shown);

  for (size_t n : {size_t{0}, size_t{1}, size_t{12}}) {
    RequireShown(base::RuneCount(term::Clip(in, n)) <= n + 1);
    const std::string line = term::Squeeze(in, n);
    RequireShown(base::RuneCount(line) <= n + 1 && line.find('\n') == std::string::npos);
  }
  (void)term::ShortModel(in);

  // The input as the HEAD of a repository whose ".git" is a file naming
  // the folder that holds it, as a linked worktree's is.
  const std::string& head = base::FuzzInputFile("term-fuzz-head", "HEAD", in);
  static const std::string& root = base::FuzzScratchDir("term-fuzz-root");
  RequireShown(!root.empty());
  static const bool linked =
      static_cast<bool>(base::WriteFileAtomic(root + "/.git", "gitdir: " + base::Dir(head) + "\n", 0600));
  RequireShown(linked);
  (void)term::BranchOf(root);
  return 0;
}
