/*
 * Answers the power and wake requests: each handler collects its values, builds a JSON object and
 * writes it with status 200, while the sleep and wake handlers answer with an error and return
 * early on failure. The sleep plan is chosen at compile time and feeds both the power report and
 * the sleep reply. A wake body passes through decodeWakeBody before Send sees it.
 */
#include "runner/internal/service/wake/routes.hpp"

#include "platform/base/json_fields.hpp"

#include "platform/runnerkit/reply.hpp"
#include "platform/sys/power.hpp"
#include "runner/internal/service/wake/keeper.hpp"
#include "runner/internal/service/wake/lan.hpp"

namespace qvl::wake {

SleepPlan SystemSleepPlan() {
#if defined(__APPLE__)
  return {.Supported = true,
          .Command = "pmset sleepnow",
          .Note = "Open shells keep running: the runner is adopted back when the Mac wakes."};
#else
  return {};
#endif
}

constexpr auto kSleepPlanFields =
    base::JsonFields(base::Key("supported", &SleepPlan::Supported), base::OmitEmpty("command", &SleepPlan::Command),
                     base::OmitEmpty("note", &SleepPlan::Note));
base::Json ToJSON(const SleepPlan& p) { return base::EncodeFields(p, kSleepPlanFields); }

std::optional<WakeBody> decodeWakeBody(const base::Json& j) {
  if (j.is_null()) return WakeBody{};
  if (!j.is_object()) return std::nullopt;
  runnerkit::Fields f{j};
  WakeBody b{.MAC = f.str("mac"), .Bcast = f.str("bcast")};
  // Checked after both reads, because a field of the wrong type shows up here and not in what
  // `str` returns.
  if (!f.ok) return std::nullopt;
  return b;
}

void HandlePower(net::ResponseWriter& w, net::Request& /*r*/, Keeper* keeper) {
  const std::optional<int> battery = BatteryPercent();
  const bool ac = OnACPower();
  base::Json j = base::Json::object();
  j["sleep"] = ToJSON(SystemSleepPlan());
  j["onAC"] = ac;
  if (keeper != nullptr) j["stayAwake"] = ToJSON(keeper->Status());
  // Without a reading the key is left out, so a client can tell "no battery" from 0 percent.
  if (battery) j["battery"] = *battery;
  (void)runnerkit::WriteJSONValue(w, 200, j);
}

void HandlePowerSleep(net::ResponseWriter& w, net::Request& /*r*/) {
  if (auto r = sys::power::SleepNow(); !r) {
    (void)runnerkit::WriteErr(w, 500, "sleep_failed", r.error().Message());
    return;
  }
  const SleepPlan plan = SystemSleepPlan();
  base::Json j = base::Json::object();
  j["sleeping"] = true;
  j["command"] = plan.Command;
  j["note"] = plan.Note;
  (void)runnerkit::WriteJSONValue(w, 200, j);
}

void HandleWake(net::ResponseWriter& w, net::Request& r) {
  auto body = runnerkit::DecodeJSONValue(r);
  // A true result means the reply has been written, so the handler must stop; other decoding
  // errors go on to the 400 below.
  if (!body && runnerkit::WriteTooLarge(w, body.error())) return;
  std::optional<WakeBody> b = body ? decodeWakeBody(*body) : std::nullopt;
  if (!b) {
    (void)runnerkit::WriteErr(w, 400, "bad_request", "invalid JSON body");
    return;
  }
  // A body of {} gets this far with an empty MAC and fails in ParseMAC, so it is answered with
  // "wake_failed", not "bad_request".
  if (auto sent = Send(b->MAC, b->Bcast); !sent) {
    (void)runnerkit::WriteErr(w, 400, "wake_failed", sent.error().Message());
    return;
  }
  base::Json j = base::Json::object();
  j["sent"] = true;
  (void)runnerkit::WriteJSONValue(w, 200, j);
}

}  // namespace qvl::wake
