// The power and wake routes: GET /power (the sleep plan, mains, battery and
// the keeper's report), POST /power/sleep and POST /wake (a Wake-on-LAN
// packet to another machine). The program registers them behind the
// runner's route guard.
//
//   srv.ServeRoute("registerMachine", "/power", {{"GET", [k](auto& w, auto& r) { wake::HandlePower(w, r, k.get()); }}});
#pragma once

#include <optional>
#include <string>

#include "platform/base/json.hpp"
#include "platform/net/http.hpp"

namespace qvl::wake {

class Keeper;

// The sleep entry of GET /power.
struct SleepPlan {
  bool Supported = false;
  std::string Command{};  // left out when empty
  std::string Note{};     // left out when empty
};
// This system's plan: on a system without a sleep command, not supported
// and nothing more.
[[nodiscard]] SleepPlan SystemSleepPlan();
[[nodiscard]] base::Json ToJSON(const SleepPlan& p);

// The body of POST /wake.
struct WakeBody {
  std::string MAC{};
  std::string Bcast{};
};
// The body from its decoded JSON: an object (or null) whose `mac` and
// `bcast` are strings when present; none for anything else.
[[nodiscard]] std::optional<WakeBody> decodeWakeBody(const base::Json& j);

// GET /power; `keeper` may be null (no `stayAwake` then).
void HandlePower(net::ResponseWriter& w, net::Request& r, Keeper* keeper);
// POST /power/sleep.
void HandlePowerSleep(net::ResponseWriter& w, net::Request& r);
// POST /wake.
void HandleWake(net::ResponseWriter& w, net::Request& r);

}  // namespace qvl::wake
