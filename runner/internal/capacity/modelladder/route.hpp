// The route /machine/model-ladder: the facts of this machine gathered at
// each request, the ladder's decision over them, and the person's order
// and off switches saved by PUT.
//
//   modelladder::Facts facts = modelladder::MachineFacts();
//   facts.claudePools = [q, bin] { return q->cachedProviderPools("claude", bin, ""); };
//   facts.localSituation = [rt](const Context& c) { return rt->Status(c).situation; };
//   server->ServeRoute("registerMachine", "/machine/model-ladder", modelladder::Routes(facts));
//
// GET answers {step, reason, steps, order, work, left}; PUT takes
// {"order": [...], "off": {...}}, saves it and answers as GET does.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/json.hpp"
#include "platform/base/time.hpp"
#include "platform/runnerkit/feature.hpp"
#include "runner/internal/capacity/accounts/claude_auth.hpp"
#include "runner/internal/capacity/broker/capacity.hpp"
#include "runner/internal/capacity/modelladder/modelladder.hpp"

namespace qvl::modelladder {

// Where the ladder's facts come from. An absent function reads as "nothing
// known": no login, no pools, no local model service, a personal machine.
struct Facts {
  // Claude Code's sign-in view for an environment list.
  std::function<accounts::ClaudeAuthStatus(const Context&, const accounts::EnvList&)> probe;
  // Whether Claude Code's own login is stored on this machine.
  std::function<bool(const Context&)> storedLogin;
  // Whether a Claude provider account with its own home exists.
  std::function<bool()> personalAccount;
  // The cached quota pools of the machine's Claude Code login (only read).
  std::function<std::vector<broker::QuotaPool>()> claudePools;
  // The local model runtime's situation word; absent without a runtime.
  std::function<std::string(const Context&)> localSituation;
  // Whether the machine profile reads "work".
  std::function<bool()> work;
  // The settings file; "" when the home is unknown.
  std::function<std::string()> settingsPath;
  std::function<base::Time()> now;
};

// The facts of this machine: the Claude sign-in probe, the stored-login
// check, the profile accounts, the machine profile, the settings file in
// the product home and the system clock. Pools and the local situation are
// the runner's to give.
[[nodiscard]] Facts MachineFacts();

// The percent left of one pool: nothing without a remaining figure or once
// its reset time is not after `now`; the figure itself for unit "percent";
// else remaining over a positive limit, times 100.
[[nodiscard]] std::optional<double> poolLeftPct(const broker::QuotaPool& p, base::Time now);
// The smallest figure among the pools, or nothing.
[[nodiscard]] std::optional<double> claudeLeftPct(const std::vector<broker::QuotaPool>& pools, base::Time now);

// The inputs of a decision for environment list `env` (the route passes an
// empty one).
[[nodiscard]] Inputs ladderInputs(const Context& ctx, const accounts::EnvList& env, const Facts& facts);
// The view of a decision.
[[nodiscard]] base::Json View(const Decision& d, bool work, const Inputs& in);

// GET and PUT of the route.
[[nodiscard]] runnerkit::Methods Routes(Facts facts);

}  // namespace qvl::modelladder
