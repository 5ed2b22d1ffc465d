// A summarizer for tests and fuzz targets of what reads a model's answer:
// it answers the same text to every prompt and counts the prompts.
//
//   qvl::digest::testing::CannedSummarizer model("not json");
//   auto doc = Build(ctx, service, root, "pkg", 1, limit, &model);
//   EXPECT_EQ(model.calls, 1);
#pragma once

#include <string>
#include <utility>

#include "runner/internal/repomap/digest/digest.hpp"

namespace qvl::digest::testing {

class CannedSummarizer : public Summarizer {
 public:
  explicit CannedSummarizer(std::string text = "") : answer(std::move(text)) {}
  Result<std::string> Summarize(const Context&, const std::string&) override {
    ++calls;
    return answer;
  }
  std::string answer;
  int calls = 0;
};

}  // namespace qvl::digest::testing
