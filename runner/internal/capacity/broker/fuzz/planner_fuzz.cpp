// Feeds arbitrary bytes to the readers of the planning bodies and of quota
// conditions: an accepted condition must encode to a text that reads back
// the same, an accepted scenario must estimate without overflow, and no
// input may end the process.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/base/json.hpp"
#include "runner/internal/capacity/broker/planner.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto v = qvl::base::Unmarshal(in);
  if (!v) return 0;
  if (auto plan = qvl::broker::PlanRequestFrom(*v)) {
    (void)qvl::broker::EstimateTokens(plan->Scenario);
  }
  if (auto req = qvl::broker::ReservationRequestFrom(*v)) {
    (void)qvl::broker::EstimateTokens(req->Scenario);
  }
  (void)qvl::broker::FinishRequestFrom(*v);
  if (auto body = qvl::broker::ConditionRequestFrom(*v)) {
    if (qvl::broker::ValidateCondition(body->Condition)) {
      const std::string text = qvl::base::Marshal(qvl::broker::ToJSON(body->Condition));
      auto back = qvl::base::Unmarshal(text);
      if (!back) std::abort();
      auto again = qvl::broker::QuotaConditionFrom(*back);
      if (!again || qvl::base::Marshal(qvl::broker::ToJSON(*again)) != text) std::abort();
    }
  }
  return 0;
}
