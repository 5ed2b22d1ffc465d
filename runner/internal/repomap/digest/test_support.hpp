// A summarizer for tests and fuzz targets of what reads a model's answer:
// it answers the same text to every prompt, counts the prompts and keeps
// the last one; and a map of bare packages to ask it about.
//
//   qvl::digest::testing::CannedSummarizer model("not json");
//   auto doc = Build(ctx, service, root, "pkg", 1, limit, &model);
//   EXPECT_EQ(model.calls, 1);
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "runner/internal/repomap/digest/digest.hpp"

namespace qvl::digest::testing {

class CannedSummarizer : public Summarizer {
 public:
  explicit CannedSummarizer(std::string text = "") : answer(std::move(text)) {}
  Result<std::string> Summarize(const Context&, const std::string& asked) override {
    ++calls;
    prompt = asked;
    return answer;
  }
  std::string answer;
  int calls = 0;
  std::string prompt;  // the last prompt
};

// A map of the packages at `paths`, each with the ID `id_prefix` + path and
// nothing else known of it.
inline importer::Map Packages(std::string_view id_prefix, std::initializer_list<const char*> paths) {
  importer::Map map;
  for (const char* p : paths) {
    importer::Node n;
    n.ID = std::string(id_prefix) + p;
    n.Level = "pkg";
    n.Path = p;
    map.Nodes.push_back(n);
  }
  return map;
}

}  // namespace qvl::digest::testing
