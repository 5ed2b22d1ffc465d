// The test every fuzz target's package keeps beside it: the target's corpus
// folder (its seeds and every input that ever crashed it) replayed through
// the target's own entry point in the ordinary build, so nothing the fuzzer
// found comes back unseen.
//
//   extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
//
//   TEST(Json, FuzzCorpusReplays) { qvl::testutil::ExpectCorpusReplays("/fuzz/corpus/json", LLVMFuzzerTestOneInput); }
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "platform/base/fuzz_corpus.hpp"
#include "platform/base/test_paths.hpp"

namespace qvl::testutil {

// Replays the folder `corpus` (a path below the test's package folder,
// starting with "/") through `entry`; fails the test when the folder cannot
// be read, an input is refused, or fewer than `at_least` inputs were there.
inline void ExpectCorpusReplays(std::string_view corpus, base::FuzzEntry entry, int at_least = 1) {
  auto n = base::ReplayCorpus(base::BuiltPath("QVL_SOURCE_DIR") + std::string(corpus), entry);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_GE(*n, at_least) << corpus;
}

}  // namespace qvl::testutil
