// Feeds arbitrary bytes to the readers of a repository's decision records
// (anyone who commits to the folder writes them): as a decision file, as
// the index, and as a title for the file-name slug. A decision that reads
// keeps its front matter when it is written back and read again, and a
// slug holds only what a file name may.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/base/fuzz_corpus.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/foundation/decisions/records.hpp"

namespace {

void RequireRecord(bool ok) {
  if (!ok) std::abort();
}

bool AllValidUTF8(const qvl::decisions::Decision& d) {
  for (const std::string* s : {&d.ID, &d.JournalID, &d.At, &d.Title, &d.Commit, &d.Task, &d.Role}) {
    if (!qvl::base::ValidUTF8(*s)) return false;
  }
  for (const auto& p : d.Paths) {
    if (!qvl::base::ValidUTF8(p)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qvl::decisions;
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  const std::string slug = Slug(in);
  RequireRecord(!slug.empty() && slug.size() <= 56);
  RequireRecord(slug.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") == std::string::npos);

  if (auto entries = internal::ParseIndexLines(in)) {
    for (const auto& e : *entries) (void)PathMatches(e.Paths, "src/a");
  }
  (void)internal::NamedSection(in, kRejectedHeading);

  auto read = ReadFile(qvl::base::FuzzInputFile("decisions-fuzz", "0001-x.md", in));
  if (!read || !AllValidUTF8(*read)) return 0;
  // The front matter alone is compared: the body's sections are found by
  // their headings, which a section's own text may also hold.
  Decision front = *read;
  front.Why = "why";
  front.Alternatives = "rejected";
  front.Risks.clear();
  static const std::string& dir = qvl::base::FuzzScratchDir("decisions-fuzz-out");
  RequireRecord(!dir.empty());
  const std::string out = dir + "/0002-y.md";
  RequireRecord(static_cast<bool>(WriteFile(out, front)));
  auto again = ReadFile(out);
  RequireRecord(again && *again == front);
  return 0;
}
