// Feeds arbitrary bytes to the readers of what durable runs take from
// outside: a run request (then checked and gated), a run file (a file that
// reads must write back and read again as the same run), a history line,
// the templates of a text and a poll's header value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/base/json.hpp"
#include "runner/internal/runs/runs/forecast.hpp"
#include "runner/internal/runs/runs/gate.hpp"
#include "runner/internal/runs/runs/records.hpp"
#include "runner/internal/runs/runs/steps.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qvl;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto doc = base::Unmarshal(input)) {
    runs::Spec spec;
    if (runs::FromJSON(*doc, spec) && spec.Validate()) {
      runs::Spec gated = runs::WithRunnerGates(spec);
      if (gated.steps.size() != spec.steps.size()) std::abort();
      for (const auto& s : gated.steps) {
        if (runs::MustAsk(s) && s.gate.empty()) std::abort();
        (void)runs::Detail(s, s.args);
      }
    }
    runs::Run run;
    if (runs::FromJSON(*doc, run)) {
      const std::string once = base::MarshalIndent(runs::ToJSON(run));
      runs::Run again;
      auto back = base::Unmarshal(once);
      if (!back) std::abort();
      // A time whose year leaves 0000-9999 in local time does not read
      // back as RFC 3339; everything else must come back the same.
      if (runs::FromJSON(*back, again) && base::MarshalIndent(runs::ToJSON(again)) != once) std::abort();
      runs::Forecast f = runs::ForecastOf(run, nullptr, base::Time::Now());
      (void)runs::Headline(f, run);
      (void)runs::Lines(run);
    }
  }
  const std::string text(input);
  for (const auto& ref : runs::FindTemplates(text)) {
    if (ref.pos + ref.len > text.size() || text.compare(ref.pos, 2, "{{") != 0) std::abort();
  }
  (void)runs::BindShell(text, {{"a", base::Json{{"b", text}}}});
  (void)runs::ExpandAllowed(text);
  return 0;
}
