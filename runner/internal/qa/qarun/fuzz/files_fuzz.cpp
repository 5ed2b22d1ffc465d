// Feeds arbitrary bytes, as a working copy may hold them, to the readers of
// the QA files (the configuration, a scenario, a run report) and to the
// value operations on their text. None may crash; a scenario that reads
// reads back the same after writing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/base/json.hpp"
#include "runner/internal/qa/qarun/qarun.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qvl;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto cfg = qarun::ParseConfig(in)) (void)cfg->EnvNames();
  if (auto j = base::Unmarshal(in)) {
    if (auto s = qarun::ScenarioFromJSON(*j)) {
      const std::string once = base::Marshal(qarun::ToJSON(*s));
      auto back = qarun::ScenarioFromJSON(*base::Unmarshal(once));
      if (!back || base::Marshal(qarun::ToJSON(*back)) != once) std::abort();
      for (const auto& st : s->Steps) {
        (void)st.Label();
        if (st.Click) (void)st.Click->Selector();
      }
    }
    if (auto r = qarun::ReportFromJSON(*j)) {
      (void)r->Summary();
      (void)qarun::AgentDigest("/w", *r);
    }
  }
  if (qarun::Slug(in).empty()) std::abort();
  (void)qarun::SitePath(in);
  (void)qarun::Resolve("http://127.0.0.1:3000/app/", in);
  (void)qarun::SigninTarget("http://127.0.0.1:3000/", in);
  return 0;
}
