/*
 * Answers the runner's HTTP routes for agent sign-ins, saved provider accounts and bought model
 * access. The handlers keep no state of their own: each works through Services, whose parts may be
 * absent, and on the account file, which is loaded anew when needed. Reads join that file with
 * probe results and cached quota readings. Writes change the store first and, once that has
 * succeeded, make the probe or quota caches forget what they held, so the next read does not show
 * the old sign-in. An activated Claude account and bought access exclude each other, so taking up
 * one releases the other.
 */
#include "runner/internal/capacity/accountroutes/accountroutes.hpp"

#include <cmath>
#include <optional>

#include "platform/base/json.hpp"
#include "platform/base/json_fields.hpp"
#include "platform/base/json_map.hpp"
#include "platform/net/http.hpp"
#include "platform/proc/proc.hpp"
#include "platform/runnerkit/reply.hpp"
#include "runner/internal/capacity/accounts/env.hpp"
#include "runner/internal/models/bought/bought.hpp"

namespace qvl::accountroutes {

namespace {

using accounts::ProviderAccount;
using base::Json;
using namespace std::chrono_literals;

// The longest the account list asks the probes to settle for; past it the list is answered without
// their results.
constexpr base::Duration kSettleWait = 1500ms;
// Bounds how long deleting an account can wait for the provider's program to sign out.
constexpr base::Duration kLogoutLimit = 15s;
// The most quota windows shown for one account; further pools are left out in the order the cache
// gives them.
constexpr size_t kMaxWindows = 4;

using runnerkit::Refuse;

void writeJSON(net::ResponseWriter& w, int status, const Json& v) { (void)runnerkit::WriteJSONValue(w, status, v); }

// Loads the account file on each call, so the answer is a copy from that moment, and a change made
// afterwards is not seen in it. None when no entry has the id.
std::optional<ProviderAccount> findAccount(std::string_view id) {
  for (auto& a : accounts::loadAccountFile().Accounts) {
    if (a.ID == id) return std::move(a);
  }
  return std::nullopt;
}

void forgetProbes(const Services& s) {
  if (s.probes) s.probes->forgetAccountProbes();
}

// Reads only quota pools already cached, so listing accounts asks no provider. The result is an
// empty array for providers other than codex and claude, or without a quota service, and the
// caller then leaves the field out.
Json accountWindows(const Services& s, const ProviderAccount& a) {
  Json list = Json::array();
  if (!s.quotas || (a.Provider != "codex" && a.Provider != "claude")) return list;
  const std::string program = a.Provider == "codex" ? s.bins.Codex : s.bins.Claude;
  for (const auto& p : s.quotas->cachedProviderPools(a.Provider, program, a.Home)) {
    if (list.size() == kMaxWindows) break;
    Json w = Json::object();
    w["id"] = p.ID;
    if (!p.Label.empty()) w["label"] = p.Label;
    // The percentage needs a limit above zero, which also keeps the division sound; otherwise the
    // window goes out without `leftPct`. It is cut, not rounded: 100 left of 300 gives 33, and 299
    // of 300 gives 99, so 100 is not shown for a window already drawn on. A remainder above the
    // limit is held to 100, a negative one to 0.
    if (p.Limit && *p.Limit > 0 && p.Remaining) {
      const double pct = std::trunc(*p.Remaining / *p.Limit * 100);
      w["leftPct"] = static_cast<int64_t>(std::clamp(pct, 0.0, 100.0));
    }
    if (p.ResetsAt) w["resetsAt"] = base::FormatRFC3339(*p.ResetsAt);
    w["observedAt"] = base::FormatRFC3339(p.ObservedAt);
    list.push_back(std::move(w));
  }
  return list;
}

// Builds one view per saved account from the account file, the probes and the sign-in state.
// Optional fields are left out when there is nothing to say, so a client has to read a missing
// field as unknown or not applicable.
Json accountViews(const Services& s, const Context& ctx, const agentprobe::ProbeMap& machine, bool settled) {
  const accounts::AccountFile file = accounts::loadAccountFile();
  const base::Time now = base::Time::Now();
  Json list = Json::array();
  for (const auto& a : file.Accounts) {
    // The second member says whether the capability is known. It starts as false, so without
    // probes `installed` and `authenticated` are absent rather than reported as false.
    std::pair<agentprobe::AgentCapability, bool> cap{{}, false};
    if (s.probes) cap = s.probes->accountCapability(ctx, s.bins, a, machine, settled);
    const AgentManagementStatus st = s.signIn.state ? s.signIn.state(a.ID) : AgentManagementStatus{};
    Json v = Json::object();
    v["id"] = a.ID;
    v["provider"] = a.Provider;
    v["label"] = a.Label;
    // An account with no home of its own is the login of the machine itself; one with a home is a
    // separate profile.
    v["machine"] = a.Home.empty();
    if (cap.second) {
      v["installed"] = cap.first.Installed;
      v["authenticated"] = cap.first.Authenticated;
    }
    if (!cap.first.AuthMethod.empty()) v["authMethod"] = cap.first.AuthMethod;
    if (!cap.first.Note.empty()) v["note"] = cap.first.Note;
    if (st.LoginInProgress) v["loginInProgress"] = true;
    if (!st.LastError.empty()) v["lastError"] = st.LastError;
    // `Active` holds at most one account id per provider, so a provider missing there has no
    // account marked active.
    if (auto it = file.Active.find(a.Provider); it != file.Active.end() && it->second == a.ID) v["active"] = true;
    // A limit whose end has passed stays in the file but is not shown, and its reason goes with
    // it. One clock reading serves the whole list.
    if (a.Until && a.Until->After(now)) {
      v["limitedUntil"] = base::FormatRFC3339(*a.Until);
      if (!a.Reason.empty()) v["limitReason"] = a.Reason;
    }
    if (const std::string c = a.ConnectionID(); !c.empty()) v["connectionId"] = c;
    if (a.Egress) v["egress"] = accounts::ToJSON(accounts::ViewOf(*a.Egress));
    if (Json w = accountWindows(s, a); !w.empty()) v["windows"] = std::move(w);
    list.push_back(std::move(v));
  }
  return list;
}

// Offers the machine logins that are signed in but not yet saved as accounts. Until the probes
// have settled it offers none, since a missing result would say nothing about the login.
Json accountSuggestions(const agentprobe::ProbeMap& machine, bool settled) {
  Json list = Json::array();
  if (!settled) return list;
  std::vector<std::string> saved;
  for (const auto& a : accounts::loadAccountFile().Accounts) {
    // Only accounts without a home count as saved here: a separate claude profile does not hide
    // the suggestion to save the machine's own claude login.
    if (a.Home.empty()) saved.push_back(a.Provider);
  }
  for (std::string_view p : {"claude", "codex", "gemini", "grok"}) {
    auto it = machine.find(p);
    if (it == machine.end() || !it->second.Authenticated) continue;
    if (std::find(saved.begin(), saved.end(), p) != saved.end()) continue;
    Json sug = Json::object({{"provider", p}});
    if (!it->second.Note.empty()) sug["note"] = it->second.Note;
    list.push_back(std::move(sug));
  }
  return list;
}

struct AddBody {
  std::string provider, label, mode;
};

constexpr auto kAddBodyFields = base::JsonFields(
    base::Key("provider", &AddBody::provider), base::Key("label", &AddBody::label), base::Key("mode", &AddBody::mode));
Result<> FromJSON(const Json& v, AddBody& b) { return base::DecodeFields(v, b, "accountsPostRequest", kAddBodyFields); }

// `password` and `secret` are fields only so that the handler can recognise a body that carries
// them and refuse it with a message of its own.
struct EgressBody {
  accounts::Setting setting;
  std::string password, secret;
  bool inherit = false;
};

Result<> FromJSON(const Json& v, EgressBody& b) {
  base::ObjectMapper m(v, "accountEgressRequest");
  m.Map("password", b.password).Map("secret", b.secret).Map("inherit", b.inherit);
  if (auto r = m.Done(); !r) return r;
  Json rest = Json::object();
  // The egress setting lies flat beside the three keys taken above, so they are removed before its
  // own parser sees the object. The setting is parsed even when `inherit` is true, so an
  // ill-formed one still fails the body.
  for (const auto& [k, val] : v.items()) {
    if (k != "password" && k != "secret" && k != "inherit") rest[k] = val;
  }
  return accounts::FromJSON(rest, b.setting);
}

// The body as `T`; an answered refusal is none.
template <class T>
std::optional<T> decodeBody(net::ResponseWriter& w, net::Request& r) {
  T body;
  if (!runnerkit::DecodeIntoWithReason(w, r, body)) return std::nullopt;
  return body;
}

}  // namespace

// Checks whether the account may sign in at all before whether this runner can start a sign-in, so
// the more specific refusal is the one reported. `refused` carries an error when it tests false.
Result<> StartAccountLogin(const Context& ctx, const SignIn& sign_in, const ProviderAccount& acct) {
  if (auto refused = agentlogin::accountLoginRefusal(acct); !refused) return refused;
  if (!sign_in.start) return Fail(Error("account sign-in is not available on this runner"));
  return sign_in.start(ctx, acct);
}

// Signs a profile account out through the provider's own program. It returns without doing
// anything for the machine's own login, which must survive the removal of its entry, for other
// providers, and when no program is found.
void logoutProfile(const Context& ctx, const agentprobe::AgentBinaries& bins, const ProviderAccount& acct) {
  if (acct.Home.empty()) return;
  std::vector<std::string> args;
  std::string bin;
  if (acct.Provider == "codex") {
    bin = agentprobe::resolveBin(bins.Codex.empty() ? "codex" : bins.Codex);
    args = {"logout"};
  } else if (acct.Provider == "claude") {
    bin = agentprobe::resolveBin(bins.Claude.empty() ? "claude" : bins.Claude);
    args = {"auth", "logout"};
  } else {
    return;
  }
  if (bin.empty()) return;
  proc::Command cmd;
  cmd.argv = {bin};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  // The account's variables are laid over the child's environment, so that the program signs out
  // this profile and not the login it would find by default.
  cmd.env = accounts::overlayEnv(proc::ChildEnv(), acct.Env());
  // Time and output (64 << 10 is 65536 bytes) are both bounded, and the outcome is ignored: a
  // program that hangs or fails does not keep the account from being removed.
  cmd.timeout = kLogoutLimit;
  cmd.max_output = 64 << 10;
  (void)proc::Run(ctx, cmd);
}

void handleCompanionStatus(const Services& s, net::ResponseWriter& w, net::Request& r) {
  // Clients poll this route: the probe view is read from the cache, never
  // waiting unless the request asks for fresh answers.
  std::pair<agentprobe::ProbeMap, int64_t> view{{}, -1};
  // Without a probe service the view stays an empty map with age -1, which tells it from a reading
  // just taken. Only the exact value "1" asks for fresh answers.
  if (s.agents) view = agentprobe::agentsView(*s.agents, s.bins, r.Context(), r.Query("fresh") == "1");
  Json out = Json::object({{"ok", true}});
  if (s.manager) {
    out["management"] = s.manager->Status();
  } else {
    // Keeps the shape of the reply the same without a manager: each of the four providers gets a
    // default status, so a client need not handle a missing entry.
    Json none = Json::object();
    for (const char* k : {"claude", "codex", "gemini", "grok"}) none[k] = agentlogin::ToJSON(AgentManagementStatus{});
    out["management"] = std::move(none);
  }
  out["agents"] = agentprobe::ToJSON(view.first);
  out["agentsAgeMs"] = view.second;
  out["localAgent"] = s.localAgent ? s.localAgent(r.Context()) : false;
  writeJSON(w, 200, out);
}

// Starts the sign-in of the machine's own login for a provider. The answer 202 means begun, not
// finished; the progress is read from the status route.
void handleProviderLogin(const Services& s, net::ResponseWriter& w, net::Request& r) {
  if (!s.manager) return Refuse(w, 503, "login_unavailable", "agent sign-in is not available on this runner");
  const std::string provider = r.PathValue("provider");
  agentprobe::ProbeMap machine;
  // Probes anew instead of using the cache: an old reading could answer "already authenticated"
  // after a sign-out, or start a login that is not needed.
  if (s.agents) machine = s.agents->agentsFresh(r.Context(), s.bins);
  if (auto it = machine.find(provider); it != machine.end() && it->second.Authenticated) {
    return writeJSON(w, 200, Json::object({{"status", "already_authenticated"}}));
  }
  if (auto started = s.manager->StartLogin(provider); !started) {
    return Refuse(w, 409, "provider_login_failed", started.error().Message());
  }
  // Reached only when the login has started. Quotas and probes read under the earlier sign-in are
  // dropped, so later reads look again.
  if (s.quotas) s.quotas->forgetProviderQuotas();
  if (s.agents) s.agents->forgetAgents();
  writeJSON(w, 202, Json::object({{"status", "login_started"}}));
}

void handleProviderLogout(const Services& s, net::ResponseWriter& w, net::Request& r) {
  if (!s.manager) return Refuse(w, 503, "login_unavailable", "agent sign-in is not available on this runner");
  if (auto done = s.manager->Logout(r.Context(), r.PathValue("provider")); !done) {
    return Refuse(w, 409, "provider_logout_failed", done.error().Message());
  }
  // A failed logout has returned above with the caches untouched, as the sign-in they describe may
  // still stand.
  if (s.quotas) s.quotas->forgetProviderQuotas();
  if (s.agents) s.agents->forgetAgents();
  writeJSON(w, 200, Json::object({{"status", "signed_out"}}));
}

// Takes Claude's active mark out of the account file and leaves the accounts themselves. The lock
// spans load, change and save; without it a concurrent change made between the load and the save
// would be overwritten.
Result<> releaseClaudeAccount() {
  std::lock_guard lock(accounts::accountsLock());
  accounts::AccountFile file = accounts::loadAccountFile();
  // Nothing was active, so the file is not rewritten.
  if (file.Active.erase("claude") == 0) return Ok();
  return accounts::saveAccountFile(file.Accounts, file.Active);
}

void handleBoughtPut(const Services& s, net::ResponseWriter& w, net::Request& r) {
  auto v = runnerkit::DecodeJSONValue(r);
  // A body over the size limit has been answered by this call, so the handler must not write a
  // second reply.
  if (runnerkit::WriteTooLarge(w, v)) return;
  bought::Draft d;
  if (!v || !bought::FromJSON(*v, d)) {
    return Refuse(w, 400, "bad_request", "body must be JSON with id, baseUrl and key");
  }
  auto chosen = bought::Choose(r.Context(), d);
  if (!chosen) {
    // A failure of the store is the runner's and gives 500; the others are put down to the request
    // and give 400, with a code of its own for an unsupported format.
    if (Is(chosen.error(), bought::ErrStore)) return Refuse(w, 500, "store_failed", chosen.error().Message());
    const bool format = Is(chosen.error(), bought::ErrFormatUnsupported);
    return Refuse(w, 400, format ? "format_unsupported" : "bad_request", chosen.error().Message());
  }
  // Comes after Choose has succeeded, so a refused draft leaves the active Claude account in
  // place.
  if (auto released = releaseClaudeAccount(); !released) {
    return Refuse(w, 500, "store_failed", released.error().Message());
  }
  forgetProbes(s);
  writeJSON(w, 200, Json::object({{"status", "active"}, {"id", chosen->ID}, {"host", chosen->Host()}}));
}

void handleBoughtRelease(const Services& s, net::ResponseWriter& w, net::Request& r) {
  const std::string forget = r.Query("forget");
  // Without `forget`, bought access is only released; with an id there, that entry is forgotten.
  // Both report the same status.
  auto done = forget.empty() ? bought::Release() : bought::Forget(r.Context(), forget);
  if (!done) return Refuse(w, 500, "store_failed", done.error().Message());
  forgetProbes(s);
  writeJSON(w, 200, Json::object({{"status", "released"}}));
}

void handleAccountsGet(const Services& s, net::ResponseWriter& w, net::Request& r) {
  std::optional<agentprobe::ProbeMap> map;
  // No map means the probes did not settle in time or there is no probe service. The accounts are
  // listed all the same, and `settled` tells the two builders not to take the empty map for
  // "nobody is signed in".
  if (s.agents) map = s.agents->agentsSettled(r.Context(), s.bins, kSettleWait);
  const bool settled = map.has_value();
  const agentprobe::ProbeMap machine = map.value_or(agentprobe::ProbeMap{});
  Json out = Json::object();
  out["accounts"] = accountViews(s, r.Context(), machine, settled);
  out["suggestions"] = accountSuggestions(machine, settled);
  out["bought"] = bought::Views();
  writeJSON(w, 200, out);
}

// Saves an account in one of two ways: "new" makes a profile and starts its sign-in (202, still to
// be finished), while "machine" records a login that already exists (201, done).
void handleAccountsPost(const Services& s, net::ResponseWriter& w, net::Request& r) {
  auto body = decodeBody<AddBody>(w, r);
  if (!body) return;
  if (body->mode == "new") {
    auto acct = accounts::addProfileAccount(body->provider, body->label);
    if (!acct) return Refuse(w, 409, "account_failed", acct.error().Message());
    // The sign-in needs the stored account, so that is made first and taken back if the start
    // fails; otherwise each failed try would leave an account nobody signed in to.
    if (auto started = StartAccountLogin(r.Context(), s.signIn, *acct); !started) {
      (void)accounts::removeAccount(acct->ID);
      return Refuse(w, 409, "account_login_failed", started.error().Message());
    }
    return writeJSON(w, 202, Json::object({{"id", acct->ID}, {"status", "login_started"}}));
  }
  if (body->mode == "machine") {
    agentprobe::ProbeMap machine;
    // Asks for a fresh reading, because a cached one could let through a login that has been
    // signed out since.
    if (s.agents) machine = s.agents->agentsFresh(r.Context(), s.bins);
    auto it = machine.find(body->provider);
    if (it == machine.end() || !it->second.Authenticated) {
      return Refuse(w, 409, "not_signed_in",
                      body->provider + " has no login on this machine to save; use mode new to sign in");
    }
    auto acct = accounts::addMachineAccount(body->provider, body->label);
    if (!acct) return Refuse(w, 409, "account_failed", acct.error().Message());
    forgetProbes(s);
    return writeJSON(w, 201, Json::object({{"id", acct->ID}, {"status", "saved"}}));
  }
  // Also reached when `mode` is empty; nothing has been stored by then.
  Refuse(w, 400, "bad_request", "mode must be \"machine\" or \"new\"");
}

// Signs in again to an account already saved. Unlike a new account, it is kept when the start
// fails.
void handleAccountLogin(const Services& s, net::ResponseWriter& w, net::Request& r) {
  auto acct = findAccount(r.PathValue("id"));
  if (!acct) return Refuse(w, 404, "no_account", "no such account");
  if (auto started = StartAccountLogin(r.Context(), s.signIn, *acct); !started) {
    return Refuse(w, 409, "account_login_failed", started.error().Message());
  }
  writeJSON(w, 202, Json::object({{"status", "login_started"}}));
}

void handleAccountDelete(const Services& s, net::ResponseWriter& w, net::Request& r) {
  auto acct = findAccount(r.PathValue("id"));
  if (!acct) return Refuse(w, 404, "no_account", "no such account");
  // Has to come before the removal: it uses the copy found above, and the sign-out runs while the
  // account's entry still exists.
  logoutProfile(r.Context(), s.bins, *acct);
  if (auto removed = accounts::removeAccount(acct->ID); !removed) {
    return Refuse(w, 409, "account_failed", removed.error().Message());
  }
  // The account's program was signed out: its quota readings and probes
  // are stale.
  forgetProbes(s);
  if (s.quotas) s.quotas->forgetProviderQuotas();
  if (s.forgetAgents) s.forgetAgents();
  writeJSON(w, 200, Json::object({{"status", "removed"}}));
}

void handleAccountActivate(const Services& s, net::ResponseWriter& w, net::Request& r) {
  const std::string id = r.PathValue("id");
  if (auto done = accounts::activateAccount(id); !done) {
    // Only an id no account has is "not found": an account file that
    // cannot be read or written is a failure of the store.
    if (Is(done.error(), accounts::ErrNoAccount)) return Refuse(w, 404, "no_account", done.error().Message());
    return Refuse(w, 500, "store_failed", done.error().Message());
  }
  // Loads the account after activating it to learn its provider, as the route carries only the id.
  // For other providers bought access is left alone.
  if (auto acct = findAccount(id); acct && acct->Provider == "claude") {
    // Claude Code runs on the activated account again, not on bought access.
    if (auto released = bought::Release(); !released) {
      return Refuse(w, 500, "store_failed", released.error().Message());
    }
  }
  forgetProbes(s);
  writeJSON(w, 200, Json::object({{"status", "active"}}));
}

void handleAccountEgress(const Services& s, net::ResponseWriter& w, net::Request& r) {
  // The relay carries requests from other machines of the person's fleet;
  // where this machine's agents send their traffic is decided here only.
  if (runnerkit::Relayed(r)) {
    return Refuse(w, 403, "egress_refused", "an account's egress cannot be changed through the relay");
  }
  auto body = decodeBody<EgressBody>(w, r);
  if (!body) return;
  // Refused before anything is stored, whichever of the two is filled in. Empty strings pass, as
  // they carry no value.
  if (!body->password.empty() || !body->secret.empty()) {
    return Refuse(w, 400, "secret_refused", "send the NAME of the Doppler secret in credentialRef, never its value");
  }
  const std::string id = r.PathValue("id");
  std::optional<accounts::Setting> setting;
  // With `inherit` true the setting stays none, which clears the account's own egress; a setting
  // sent in the same body is ignored.
  if (!body->inherit) setting = body->setting;
  // Looked up before the change, because a refused setting may be reported without saying whether
  // the id exists.
  const bool known = findAccount(id).has_value();
  auto stored = accounts::setAccountEgress(id, setting);
  if (!stored) {
    // "Not found" only for an id no account has (or a refused setting for
    // one): an account file that cannot be read hides no account.
    const bool invalid = setting && !accounts::Validate(*setting);
    // An unknown id with an invalid setting gives 404, and a known id with the same setting gives
    // 400. If the file cannot be read and the setting is valid, `known` is false but `invalid` is
    // too, so the answer is 400 and does not claim that the account is missing.
    const bool unknown = Is(stored.error(), accounts::ErrNoAccount) || (invalid && !known);
    return Refuse(w, unknown ? 404 : 400, "egress_refused", stored.error().Message());
  }
  forgetProbes(s);
  Json out = Json::object({{"id", id}});
  // Echoes what was stored, not what was sent; null tells the client that the account has no
  // egress of its own.
  out["egress"] = stored->Egress ? accounts::ToJSON(accounts::ViewOf(*stored->Egress)) : Json();
  writeJSON(w, 200, out);
}

}  // namespace qvl::accountroutes
