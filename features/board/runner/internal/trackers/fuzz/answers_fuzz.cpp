// Tracker answers and landing-rules files of any shape: the first byte
// picks Jira, Linear or the rules reader. Whatever parses is routed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "features/board/runner/internal/trackers/trackers.hpp"

namespace {

// Hands Pull a ready list in place of a tracker's answer, so the routing runs without a network
// and Mine never fails.
class FuzzSource final : public qvl::trackers::Source {
 public:
  explicit FuzzSource(std::vector<qvl::trackers::Issue> v) : v_(std::move(v)) {}
  qvl::Result<std::vector<qvl::trackers::Issue>> Mine(const qvl::Context&) const override { return v_; }
  std::string Provider() const override { return "jira"; }

 private:
  std::vector<qvl::trackers::Issue> v_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qvl::trackers;
  // Without this return, data[0] would be read past the end and size - 1 would wrap round to a
  // huge length.
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::vector<Issue> issues;
  // Parsed issues carry the assignee "me", so this rule matches each active one, and its "secret"
  // label sends it through the held-back branch of Mirror.
  std::vector<Rule> rules = {{.When = {.Provider = "", .Team = "", .Project = "", .Assignee = "me"},
                              .Board = "b", .Labels = {"secret"}}};
  switch (data[0] % 3) {
    case 0:
      if (auto r = ParseJira(in, "https://jira")) issues = *r;
      break;
    case 1:
      if (auto r = ParseLinear(in)) issues = *r;
      break;
    default:
      if (auto r = ParseRules(in)) {
        // ParseRules validates before it returns, so a list it hands out must pass again.
        if (!Validate(r->rules)) std::abort();
        rules = r->rules;
      }
      issues = {Issue{}};
      break;
  }
  auto pulled = Pull(qvl::Context::Background(), FuzzSource(issues), rules);
  // Pull fails only when its source does.
  if (!pulled) std::abort();
  for (const Landed& l : pulled->landed) {
    if (l.Card_.TitleHeldBack && !l.Card_.Body.empty()) std::abort();
    (void)ToJSON(l);
  }
  return 0;
}
