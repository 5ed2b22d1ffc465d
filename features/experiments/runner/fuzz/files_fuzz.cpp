// Feeds arbitrary bytes to the readers of an experiment's outside files:
// as a package.json to the parser and the run planner, and as a Bun
// archive to the unpacker. Each reads or refuses; the plan's entry stays
// inside the folder and the unpacked program is the one file written.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "features/experiments/runner/experiments.hpp"
#include "platform/base/files.hpp"
#include "platform/base/text.hpp"

namespace {

// The process's scratch folder, kept by a pointer that nothing destroys so
// that it can still be removed when the process exits (the corpus replays
// in the package's tests on every run).
const std::string* g_scratch = nullptr;

const std::string& Scratch() {
  if (g_scratch == nullptr) {
    auto d = qvl::base::MakeTempDir("experiments-fuzz-");
    if (!d) std::abort();
    if (!qvl::base::MkdirAll(*d + "/exp/src")) std::abort();
    g_scratch = new std::string(*d);
    std::atexit([] { (void)qvl::base::RemoveAll(*g_scratch); });
  }
  return *g_scratch;
}

void WriteInput(const std::string& path, std::string_view in) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) std::abort();
  while (!in.empty()) {
    const ssize_t n = ::write(fd, in.data(), in.size());
    if (n <= 0) std::abort();
    in.remove_prefix(static_cast<size_t>(n));
  }
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace x = qvl::features::experiments;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string& root = Scratch();

  (void)x::parsePackage(in);
  const std::string exp = root + "/exp";
  WriteInput(exp + "/package.json", in);
  WriteInput(exp + "/src/index.ts", "");
  if (auto plan = x::PlanRun(exp); plan) {
    if (plan->Entry.empty() || plan->Entry[0] == '/' || qvl::base::Contains(plan->Entry, "..")) std::abort();
    if (!plan->Hash.empty() && plan->Hash.size() != 64) std::abort();
  }

  const std::string archive = root + "/bun.zip";
  const std::string out = root + "/bun";
  (void)qvl::base::Remove(out);
  WriteInput(archive, in);
  (void)x::unpackBun(archive, out);
  auto entries = qvl::base::ReadDir(root);
  if (!entries) std::abort();
  for (const auto& e : *entries) {
    if (e.name != "exp" && e.name != "bun.zip" && e.name != "bun") std::abort();
  }
  return 0;
}
