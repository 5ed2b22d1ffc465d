// One input of the feedback fuzz target, shared with the package's tests,
// which replay the corpus through it: arbitrary bytes as the recorded
// steps of a feedback note (and as the page and fix texts beside them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/qa/qarun/qarun.hpp"

namespace qvl::qarun {

inline void FuzzFeedbackInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto j = base::Unmarshal(in);
  if (!j) return;
  const base::Json* steps_json = j->is_object() ? j->find("steps") : &*j;
  if (steps_json == nullptr) return;
  auto steps = FeedbackStepsFromJSON(*steps_json);
  if (!steps) return;
  std::string page;
  if (j->is_object()) {
    if (const base::Json* p = j->find("page"); p != nullptr && p->is_string()) page = p->as_string();
  }
  FeedbackBuild b = FeedbackScenario(" Fuzzed note ", page, *steps);
  if (b.Err) {
    if (!b.Built.Steps.empty()) std::abort();
    return;
  }
  const Scenario& s = b.Built;
  // The replay starts on a page of the site, and every address it opens
  // or checks is a path of the site.
  if (s.Steps.empty() || s.Steps.front().Goto.empty() || s.Title != "Fuzzed note" || !s.Mutates) std::abort();
  for (const Step& st : s.Steps) {
    if (!st.Goto.empty() && SitePath(st.Goto) != st.Goto) std::abort();
    if (!st.URL.empty() && SitePath(st.URL) != st.URL) std::abort();
    if (st.Click && !st.Click->Selector()) std::abort();
    if (st.Goto.empty() && st.URL.empty() && !st.Click) std::abort();
  }
  const std::string once = base::Marshal(ToJSON(s));
  auto back = ScenarioFromJSON(*base::Unmarshal(once));
  if (!back || base::Marshal(ToJSON(*back)) != once) std::abort();
  const Scenario fixed = WithFixCheck(s, in, in);
  if (fixed.Steps.size() < s.Steps.size() || fixed.Steps.size() > s.Steps.size() + 2) std::abort();
  for (size_t i = s.Steps.size(); i < fixed.Steps.size(); ++i) {
    if (!fixed.Steps[i].IsCheck() || base::RuneCount(fixed.Steps[i].Label()) > 220) std::abort();
  }
}

}  // namespace qvl::qarun
