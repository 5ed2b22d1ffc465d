// Feeds arbitrary bytes to the readers of an experiment's outside files:
// as a package.json to the parser and the run planner, and as a Bun
// archive to the unpacker. Each reads or refuses; the plan's entry stays
// inside the folder and the unpacked program is the one file written.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "features/experiments/runner/experiments.hpp"
#include "platform/base/files.hpp"
#include "platform/base/fuzz_corpus.hpp"
#include "platform/base/text.hpp"

namespace {

// The process's scratch folder (removed when the process ends) with the
// experiment's folder in it.
const std::string& Scratch() {
  static const std::string& dir = []() -> const std::string& {
    const std::string& d = qvl::base::FuzzScratchDir("experiments-fuzz");
    if (d.empty() || !qvl::base::MkdirAll(d + "/exp/src")) std::abort();
    return d;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace x = qvl::features::experiments;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string& root = Scratch();

  (void)x::parsePackage(in);
  const std::string exp = root + "/exp";
  qvl::base::WriteFuzzInput(exp + "/package.json", in);
  qvl::base::WriteFuzzInput(exp + "/src/index.ts", "");
  if (auto plan = x::PlanRun(exp); plan) {
    if (plan->Entry.empty() || plan->Entry[0] == '/' || qvl::base::Contains(plan->Entry, "..")) std::abort();
    if (!plan->Hash.empty() && plan->Hash.size() != 64) std::abort();
  }

  const std::string archive = root + "/bun.zip";
  const std::string out = root + "/bun";
  (void)qvl::base::Remove(out);
  qvl::base::WriteFuzzInput(archive, in);
  (void)x::unpackBun(archive, out);
  auto entries = qvl::base::ReadDir(root);
  if (!entries) std::abort();
  for (const auto& e : *entries) {
    if (e.name != "exp" && e.name != "bun.zip" && e.name != "bun") std::abort();
  }
  return 0;
}
