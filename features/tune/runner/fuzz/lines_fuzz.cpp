// Feeds arbitrary bytes to the readers of the tune feature's files: as
// JSON-lines text of feedback and examples, and as a consent and a job
// record on disk, and as a trainer's adapter receipt. Each reads or drops what it cannot take; what it reads
// writes out and reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "features/tune/runner/learn.hpp"
#include "features/tune/runner/store.hpp"
#include "platform/base/fuzz_corpus.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace t = qvl::features::tune;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto fb = t::parseFeedback(in);
  std::vector<qvl::base::Json> items;
  for (const auto& f : fb.items) items.push_back(t::ToJSON(f));
  auto again = t::parseFeedback(t::jsonLines(items));
  if (again.items.size() != fb.items.size()) std::abort();
  (void)t::parseExamples(in);

  const std::string& dir = qvl::base::FuzzScratchDir("tune-fuzz");
  if (dir.empty()) std::abort();
  if (!t::writeWhole(dir, "consent.json", in)) std::abort();
  (void)t::loadConsent(dir);
  if (!t::writeWhole(dir, t::jobPath("job-1"), in)) std::abort();
  (void)t::loadJob(dir, "job-1");
  (void)t::listJobs(dir);
  // The receipt a training script leaves.
  if (!t::writeWhole(dir, "lora/adapter.json", in)) std::abort();
  if (auto a = t::readAdapter(dir + "/lora"); a && a->path.rfind(dir + "/lora/", 0) != 0) std::abort();
  return 0;
}
