// The provider accounts routes of the companion: the person's provider
// accounts with their sign-in state, quota windows and proxy, and the
// changes to them. The ai feature's port calls the handlers.
//
//   accountroutes::Services svc{.agents = cache, .bins = bins, .probes = probes, .quotas = quotas};
//   accountroutes::handleAccountsGet(svc, w, r);        // GET /companion/accounts
//
// Every change goes through the account store, which holds the account-file
// lock and refuses every change while the file cannot be read. Secrets are
// never accepted: an egress setting names the runner's variable that holds
// the proxy login, and an egress change through the node relay is refused.
#pragma once

#include <functional>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/net/fwd.hpp"
#include "runner/internal/capacity/accounts/quota_cache.hpp"
#include "runner/internal/capacity/accounts/snapshots.hpp"
#include "runner/internal/capacity/accounts/store.hpp"
#include "runner/internal/capacity/agentlogin/agentlogin.hpp"
#include "runner/internal/capacity/agentprobe/agentprobe.hpp"

namespace qvl::accountroutes {

// The state of an account's managed sign-in process.
using AgentManagementStatus = agentlogin::AgentManagementStatus;

// The managed sign-in processes of profile accounts (the runner's
// AgentManager).
struct SignIn {
  // Starts the account's sign-in; its error is answered as it stands.
  std::function<Result<>(const Context&, const accounts::ProviderAccount&)> start;
  // The account's sign-in state; a zero state when none.
  std::function<AgentManagementStatus(std::string_view id)> state;
};

// What the handlers read.
struct Services {
  std::shared_ptr<agentprobe::Cache> agents;
  agentprobe::AgentBinaries bins;
  std::shared_ptr<accounts::AccountProbes> probes;
  std::shared_ptr<accounts::QuotaCache> quotas;
  SignIn signIn{};
  // Forgets the agent probes after an account's program was signed out.
  std::function<void()> forgetAgents{};
  // The sign-ins of the machine's programs; the provider sign-in routes
  // answer 503 without one.
  std::shared_ptr<agentlogin::AgentManager> manager{};
  // Whether the local model runtime answers (false without one).
  std::function<bool(const Context&)> localAgent{};
  // How long a Codex limit reset may take, app-server start to answer.
  base::Duration codexResetLimit = std::chrono::seconds(20);
};

// The checks of a sign-in start (agentlogin::accountLoginRefusal), then
// `sign_in.start`, or "account sign-in is not available on this runner"
// without one.
[[nodiscard]] Result<> StartAccountLogin(const Context& ctx, const SignIn& sign_in,
                                         const accounts::ProviderAccount& acct);

// Signs a profile account's agent program out, best effort (15 s).
void logoutProfile(const Context& ctx, const agentprobe::AgentBinaries& bins, const accounts::ProviderAccount& acct);

// GET /companion/status: `ok`, the sign-in states under `management`, the
// probe view (`agents`, `agentsAgeMs`; `fresh=1` waits for a sweep) and
// `localAgent`.
void handleCompanionStatus(const Services& s, net::ResponseWriter& w, net::Request& r);
// POST /companion/providers/{provider}/login: 200 "already_authenticated"
// when the fresh probe says so, else the sign-in starts (202
// "login_started") or 409 "provider_login_failed".
void handleProviderLogin(const Services& s, net::ResponseWriter& w, net::Request& r);
// POST /companion/providers/{provider}/logout: 200 "signed_out" or 409
// "provider_logout_failed".
void handleProviderLogout(const Services& s, net::ResponseWriter& w, net::Request& r);

// POST /companion/accounts/bought: chooses a bought access (200 "active"
// with `id` and `host`); a refused draft answers 400 ("format_unsupported"
// for another format), a failing key store or records file 500
// "store_failed". Claude's stored account stops being the active one.
void handleBoughtPut(const Services& s, net::ResponseWriter& w, net::Request& r);
// DELETE /companion/accounts/bought/active[?forget=id]: releases the
// active access, or forgets one; 200 "released" or 500 "store_failed".
void handleBoughtRelease(const Services& s, net::ResponseWriter& w, net::Request& r);
// Takes the stored account active for "claude" out of the active map.
[[nodiscard]] Result<> releaseClaudeAccount();

void handleAccountsGet(const Services& s, net::ResponseWriter& w, net::Request& r);
void handleAccountsPost(const Services& s, net::ResponseWriter& w, net::Request& r);
void handleAccountDelete(const Services& s, net::ResponseWriter& w, net::Request& r);
void handleAccountLogin(const Services& s, net::ResponseWriter& w, net::Request& r);
void handleAccountActivate(const Services& s, net::ResponseWriter& w, net::Request& r);
void handleAccountEgress(const Services& s, net::ResponseWriter& w, net::Request& r);

// POST /companion/quota/codex/reset: spends one Codex rate-limit reset
// credit through `codex app-server` for the connection named in the body
// ("codex-cli" or "codex-cli:<stored account id>"), once the person
// confirmed it; each press carries its own idempotency key, which Codex uses
// to spend at most one credit per press. 200 with `outcome`; 400 for a
// refused body, 502 "codex_error" when Codex is missing, refuses, is silent
// or slow. After a spent credit the connection's next quota read is fresh.
void handleCodexReset(const Services& s, net::ResponseWriter& w, net::Request& r);

// Provider key discovery. The three routes run one at a time under one
// lock. GET /companion/discover: the machine, the two answers and the keys
// found (masked; never a value). POST /companion/discover/consent
// {scope, answer}: stores an answer ("shell" only after "keys" was "look").
// POST /companion/discover/use {provider, origin, off}: chooses a found
// key (granting it to the runner's credential resolution) or drops it.
// A discover.json that is there but does not read counts as empty, and is
// kept as discover.json.broken before an answer or a choice replaces it.
void handleDiscoverGet(const Services& s, net::ResponseWriter& w, net::Request& r);
void handleDiscoverConsent(const Services& s, net::ResponseWriter& w, net::Request& r);
void handleDiscoverUse(const Services& s, net::ResponseWriter& w, net::Request& r);
// Grants the chosen keys again from discover.json (at start-up, beside the
// server). A shell key needs the shell answer still "look".
void RestoreDiscoveredKeys(const Context& ctx);
// The variables a login shell's `env` printed: each line with an "=" is
// one, a later line replacing an earlier one of the same name.
[[nodiscard]] std::map<std::string, std::string, std::less<>> parseShellEnv(std::string_view output);
// discover.json as it is written back after reading `data`: unknown keys
// and answers dropped, a malformed file read as empty.
[[nodiscard]] std::string normalizeDiscoverFile(std::string_view data);
// Forgets the login shell's kept reading (kept 5 minutes otherwise).
void forgetShellScan();

// The home folder of a Codex connection id: "" for "codex-cli" (or
// "codex-cli:"), the stored Codex account's home for "codex-cli:<id>";
// nullopt for any other connection or an unknown account.
[[nodiscard]] std::optional<std::string> codexHomeFor(std::string_view connection_id);

// Spends a reset credit (`credit_id` when not empty) under the idempotency
// key as given; the outcome Codex reported, or an error.
[[nodiscard]] Result<std::string> consumeCodexReset(const Context& ctx, std::string_view program,
                                                    std::string_view home, std::string_view key,
                                                    std::string_view credit_id);

// One whole `codex app-server` exchange for one call of `method`: starts
// the program (`codex` when `program` is empty) for `home`, initialises,
// calls and gives the call's raw `result`. Lines that are no reply to the
// two requests are skipped; the child is ended on every way out.
[[nodiscard]] Result<base::Json> codexAppServerCall(const Context& ctx, std::string_view program,
                                                    std::string_view home, std::string_view method,
                                                    const base::Json& params);

}  // namespace qvl::accountroutes
