// Replays a fuzz target's corpus in an ordinary test: every file of the
// corpus folder (the hand-written seeds and every input that ever crashed
// the target) goes through the target's own entry point, so the normal
// build keeps what the fuzzer found from coming back.
//
//   extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
//
//   TEST(Json, FuzzCorpusReplays) {
//     auto n = qvl::base::ReplayCorpus(qvl::base::BuiltPath("QVL_SOURCE_DIR") + "/fuzz/corpus/json",
//                                      LLVMFuzzerTestOneInput);
//     ASSERT_TRUE(n) << n.error().Message();
//     EXPECT_GT(*n, 0);
//   }
//
// The entry point aborts on a broken invariant, which ends the test
// program; the name of the input it was given is on standard error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/base/error.hpp"
#include "platform/base/files.hpp"

namespace qvl::base {

// What a libFuzzer entry point looks like.
using FuzzEntry = int (*)(const uint8_t* data, size_t size);

// Calls `entry` once with the bytes of each regular file in `dir`, in name
// order, and returns how many it replayed. Fails when the folder or a file
// in it cannot be read, or when the entry returns anything but 0.
[[nodiscard]] inline Result<int> ReplayCorpus(const std::string& dir, FuzzEntry entry) {
  auto entries = ReadDir(dir);
  if (!entries) return Fail(entries.error());
  int replayed = 0;
  for (const auto& e : *entries) {
    if (e.is_dir || e.is_symlink) continue;
    auto data = ReadFile(Join(dir, e.name));
    if (!data) return Fail(data.error());
    std::fprintf(stderr, "corpus: %s\n", e.name.c_str());
    if (int rc = entry(reinterpret_cast<const uint8_t*>(data->data()), data->size()); rc != 0) {
      return Failf("corpus: {}: the entry point returned {}", e.name, rc);
    }
    ++replayed;
  }
  return replayed;
}

}  // namespace qvl::base
