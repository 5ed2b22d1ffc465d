// Feeds arbitrary bytes to the approvals book file reader, and to a book
// opened on them that lists its asks and grants: the book file lives in
// the home folder, so none of its values, times included, may end the
// process.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/base/fuzz_corpus.hpp"
#include "runner/internal/flows/effects/effects.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto s = qvl::effects::ParseState(text);
  if (!s) return 0;
  (void)qvl::effects::ToJSON(*s);
  auto book = qvl::effects::Book::Open(qvl::base::FuzzInputFile("effects-fuzz", "book.json", text));
  if (!book) return 0;
  (*book)->SetClock([] { return qvl::effects::Millis{1'800'000'000'000}; });
  (void)(*book)->Asks();
  (void)(*book)->Grants();
  return 0;
}
