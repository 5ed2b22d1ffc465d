// Feeds arbitrary bytes to the readers of thought-shelf cards and plans,
// both directly and as files on a shelf: a card or plan that reads writes
// bytes that read back to the same record, and a shelf lists, judges,
// confirms and recalls whatever lies on it without failing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/base/crypto.hpp"
#include "platform/base/files.hpp"
#include "platform/base/fuzz_corpus.hpp"
#include "runner/internal/blocks/thoughts/thoughts.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One scratch working copy for the run, removed at its end.
  const std::string& root = qvl::base::FuzzScratchDir("qvl-fuzz-thoughts");
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto card = qvl::thoughts::DecodeCard(text)) {
    const std::string once = qvl::thoughts::EncodeCard(*card);
    auto again = qvl::thoughts::DecodeCard(once);
    if (!again || qvl::thoughts::EncodeCard(*again) != once) std::abort();
  }
  if (auto plan = qvl::thoughts::DecodePlan(text)) {
    const std::string once = qvl::thoughts::EncodePlan(*plan);
    auto again = qvl::thoughts::DecodePlan(once);
    if (!again || qvl::thoughts::EncodePlan(*again) != once) std::abort();
  }

  if (root.empty()) return 0;
  const std::string dir = qvl::base::Join(root, ".quorvel", "thoughts");
  auto shelf = qvl::thoughts::Open(dir, root);
  if (!shelf) return 0;
  if (!qvl::base::WriteFileAtomic(qvl::base::Join(dir, "th_fuzz.json"), text, 0600)) return 0;
  auto verdicts = shelf->Sweep();
  if (!verdicts) std::abort();
  for (const auto& v : *verdicts) {
    if (!v.Card || v.Card->ID.empty()) std::abort();
    if (v.State != "fresh" && v.State != "stale" && v.State != "unknown") std::abort();
  }
  (void)shelf->Confirm("th_fuzz", "fuzzer");
  // The same bytes as the plan of task "t", which is read by its name.
  static const std::string plan_file = "pl_" + qvl::base::Sha256Hex("task:t\n").substr(0, 12) + ".json";
  if (!qvl::base::WriteFileAtomic(qvl::base::Join(dir, plan_file), text, 0600)) return 0;
  auto v = shelf->RecallPlan("t");
  if (v.State != "fresh" && v.State != "stale" && v.State != "unknown") std::abort();
  if (v.Plan && (v.Plan->Card.Question != "t" || v.Steps.size() != v.Plan->Steps.size())) std::abort();
  return 0;
}
