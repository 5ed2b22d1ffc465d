// What the tests of the recall index through the built runner share.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/base/files.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::e2e {

// Waits up to two minutes (a start under the sanitizers on a loaded machine
// is slow) until the index in `dir` is written and its chunks hold `word`.
inline bool IndexHolds(const std::string& dir, std::string_view word) {
  return testutil::Eventually(
      [&] {
        auto chunks = base::ReadFile(dir + "/chunks.jsonl");
        return base::Exists(dir + "/manifest.json") && chunks && chunks->find(word) != std::string::npos;
      },
      std::chrono::seconds(120));
}

}  // namespace qvl::e2e
