// Bodies and outputs of any shape for every lane-source reader: the first
// byte picks the reader, the rest is what the control plane, the build
// server, a proof file or git gave. Whatever parses is then folded into a
// report, which must keep six stages per lane.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "runner/internal/delivery/delivery/sources.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qvl::delivery;
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  LaneInput li;
  li.Now = qvl::base::Time::FromUnix(1'800'000'000);
  switch (data[0] % 8) {
    case 0:
      if (auto c = ParseCards(in)) li.Cards = *c;
      break;
    case 1:
      if (auto f = ParseFeed(in)) {
        li.Runs = f->first;
        li.Deploys = f->second;
        for (auto& d : li.Deploys) d.Keys = {"ABC-1"};
      }
      break;
    case 2:
      if (auto r = ParseForgejoBoard(in)) li.Runs = MergeRuns(*r, *r);
      break;
    case 3:
      li.Proofs = ParseProof(in);
      break;
    case 4:
      li.Branches = ParseRefs(in);
      break;
    case 5:
      li.PRs = ParseMerges(in, "dev");
      break;
    case 6:
      for (const auto& k : CarriedKeys(in)) {
        if (NormalizeKey(k) != k) std::abort();
      }
      break;
    default:
      (void)FirstErrorLine(in);
      (void)IsEnvironmentGap(in);
      (void)feedTime(in);
      if (CleanSHAs({std::string(in)}).size() > 4) std::abort();
      break;
  }
  li.Cards.push_back({.Key = "ABC-1", .Title = "t", .Column = "doing", .CreatedAt = {}});
  const LaneReport r = Lanes(li);
  for (const Lane& l : r.Lanes) {
    if (l.Stages.size() != 6) std::abort();
  }
  (void)ToJSON(FilterLanes(r, "abc-1"));
  return 0;
}
