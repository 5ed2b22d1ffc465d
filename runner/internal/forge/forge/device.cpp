#include "runner/internal/forge/forge/device.hpp"

#include <algorithm>

#include "platform/base/crypto.hpp"
#include "platform/base/text.hpp"
#include "platform/net/http.hpp"
#include "platform/proc/proc.hpp"
#include "runner/internal/forge/forge/access.hpp"
#include "runner/internal/forge/forge/call.hpp"
#include "runner/internal/forge/forge/client.hpp"
#include "runner/internal/forge/forge/detect.hpp"

namespace qvl::forge {

namespace {

using base::Json;
using namespace std::chrono_literals;

constexpr base::Duration kMinInterval = 5s;
constexpr base::Duration kMaxInterval = 60s;
constexpr base::Duration kKeepFinal = 120s;
constexpr int64_t kLongestLife = 900;
constexpr size_t kLoginReply = 64 * 1024;

constexpr std::string_view kUnconfigured =
    "Sign-in through the browser is not set up on this runner yet. Use a token for now.";
constexpr std::string_view kExpired = "The sign-in code expired. Start again.";


base::Duration clampInterval(int64_t secs) {
  return std::clamp<base::Duration>(std::chrono::seconds(std::clamp<int64_t>(secs, 0, 3600)), kMinInterval,
                                    kMaxInterval);
}

Json state(std::string_view s, std::string_view message = {}) {
  Json j = Json::object();
  j["state"] = s;
  if (!message.empty()) j["message"] = message;
  return j;
}

runnerkit::DoorError door(int status, std::string_view code, std::string_view message) {
  return runnerkit::DoorError{.status = status, .code = std::string(code), .message = std::string(message)};
}

// One form POST to GitHub's sign-in endpoints; the reply decoded into
// `target` whatever its status.
Result<int> githubLoginPost(const Context& ctx, std::string_view path,
                            const std::vector<std::pair<std::string, std::string>>& form, Json& target) {
  net::ClientRequest req;
  req.method = "POST";
  req.url = githubWeb() + std::string(path);
  for (const auto& [k, v] : form) {
    if (!req.body.empty()) req.body += '&';
    req.body += net::QueryEscape(k) + "=" + net::QueryEscape(v);
  }
  req.header.Set("Accept", "application/json");
  req.header.Set("Content-Type", "application/x-www-form-urlencoded");
  req.max_body = kLoginReply;
  auto resp = forgeHTTP(ctx, std::move(req));
  if (!resp) return Fail(resp.error());
  auto j = base::Unmarshal(resp->body);
  if (!j || !j->is_object()) {
    return Failf("github answered {} with an unreadable body", resp->status_text);
  }
  target = std::move(*j);
  return resp->status;
}

}  // namespace

std::string scopeWarning(const GitHubAccount& a) {
  if (a.scopes.empty()) return "";
  if (std::find(a.scopes.begin(), a.scopes.end(), "repo") != a.scopes.end()) return "";
  return std::string(kRepoScopeWarning);
}

Result<GitHubAccount> storeAccountToken(const Context& ctx, AccountStore& store, std::string_view host,
                                        std::string_view token) {
  auto f = forgeFor(ctx, host);
  if (!f) return Fail(f.error());
  auto id = identityOn(ctx, f->api, f->kind, token);
  if (!id) return Fail(id.error());
  GitHubAccount a;
  a.host = std::string(host);
  a.login = id->login;
  a.name = id->name;
  a.avatarUrl = id->avatarUrl;
  a.orgs = id->orgs;
  a.scopes = id->scopes;
  a.gitName = id->name.empty() ? id->login : id->name;
  a.gitEmail = id->email;
  auto stored = store.Add(ctx, token, std::move(a));
  if (!stored) return Fail(Error(stored.error().Message(), ErrStoreFailed));
  return stored;
}

std::string deviceClientID() { return base::TrimSpace(proc::Getenv("QUORVEL_GITHUB_OAUTH_CLIENT_ID")); }

std::string newDeviceHandle() { return "dev_" + base::RandomHex(18); }

bool safeVerificationURI(std::string_view text) {
  const URLHost u = urlHost(base::TrimSpace(text));
  // The public host setting may carry a port; the link's host is compared
  // without one.
  const std::string pub = urlHost("https://" + githubHost()).host;
  return u.scheme == "https" && (u.host == pub || u.host == "www." + pub);
}

DeviceFlow::DeviceFlow(std::shared_ptr<AccountStore> store) : store_(std::move(store)) {}

void DeviceFlow::setClock(Clock clock) {
  std::lock_guard lock(mu_);
  clock_ = std::move(clock);
}

base::Time DeviceFlow::now() {
  Clock c;
  {
    std::lock_guard lock(mu_);
    c = clock_;
  }
  return c ? c() : base::Time::Now();
}

void DeviceFlow::dropOld(base::Time at) {
  std::erase_if(table_, [&](const auto& kv) { return kv.second.dropAt.Before(at); });
}

DeviceAnswer DeviceFlow::DeviceStart(const Context& ctx, std::string_view host) {
  const std::string client_id = deviceClientID();
  if (client_id.empty()) return std::unexpected(door(503, "device_flow_unconfigured", kUnconfigured));
  Json got = Json::object();
  auto status = githubLoginPost(ctx, "/login/device/code",
                                {{"client_id", client_id}, {"scope", "repo read:org user:email"}}, got);
  if (!status) return std::unexpected(door(502, "github_unreachable", status.error().Message()));
  const std::string err = got.value("error", "");
  if (err == "unauthorized_client" || err == "device_flow_disabled" || err == "incorrect_client_credentials") {
    return std::unexpected(door(503, "device_flow_unconfigured", kUnconfigured));
  }
  const std::string device_code = got.value("device_code", "");
  const std::string user_code = got.value("user_code", "");
  if (!err.empty() || device_code.empty() || user_code.empty()) {
    std::string msg = got.value("error_description", "");
    if (msg.empty()) msg = "GitHub did not start the sign-in (" + std::string(net::StatusText(*status)) + ").";
    return std::unexpected(door(502, "device_flow_failed", msg));
  }
  const base::Time at = now();
  const base::Duration interval = clampInterval(memberInt(got, "interval"));
  int64_t life = memberInt(got, "expires_in");
  if (life <= 0 || life > kLongestLife) life = kLongestLife;
  const std::string handle = newDeviceHandle();
  deviceSession s;
  s.host = std::string(host);
  s.deviceCode = device_code;
  s.interval = interval;
  s.expiresAt = at.Add(std::chrono::seconds(life));
  s.nextPoll = at.Add(interval);
  s.dropAt = s.expiresAt.Add(kKeepFinal);
  {
    std::lock_guard lock(mu_);
    dropOld(at);
    table_.insert_or_assign(handle, std::move(s));
  }
  const std::string uri = got.value("verification_uri", "");
  Json out = Json::object();
  out["handle"] = handle;
  out["userCode"] = user_code;
  out["expiresAt"] = base::FormatRFC3339(at.Add(std::chrono::seconds(life)));
  out["interval"] = static_cast<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(interval).count());
  if (safeVerificationURI(uri)) {
    out["verificationUri"] = base::TrimSpace(uri);
  } else {
    out["verificationText"] = uri;
  }
  return out;
}

DeviceAnswer DeviceFlow::DevicePoll(const Context& ctx, std::string_view handle) {
  if (!store_) {
    return std::unexpected(
        door(503, "accounts_unavailable", "account profiles are not available on this runner"));
  }
  const base::Time at = now();
  std::string host, device_code, token;
  {
    std::lock_guard lock(mu_);
    dropOld(at);
    auto it = table_.find(handle);
    if (it == table_.end()) return std::unexpected(door(404, "not_found", "no such sign-in"));
    deviceSession& s = it->second;
    if (s.hasResult) return s.result;
    if (at.After(s.expiresAt)) {
      s.result = s.token.empty() ? state("expired", kExpired)
                                 : state("failed", "GitHub could not be reached to finish the sign-in. Start again.");
      s.hasResult = true;
      s.token.clear();
      s.dropAt = at.Add(kKeepFinal);
      return s.result;
    }
    if (s.busy || at.Before(s.nextPoll)) return state("pending");
    s.busy = true;
    s.nextPoll = at.Add(s.interval);
    host = s.host;
    device_code = s.deviceCode;
    token = s.token;
  }
  Json final = advanceDevice(ctx, std::string(handle), host, device_code, std::move(token));
  std::lock_guard lock(mu_);
  auto it = table_.find(handle);
  if (it == table_.end()) return final.is_null() ? state("pending") : final;
  it->second.busy = false;
  if (final.is_null()) return state("pending");
  it->second.result = final;
  it->second.hasResult = true;
  it->second.token.clear();
  it->second.dropAt = (clock_ ? clock_() : base::Time::Now()).Add(kKeepFinal);
  return final;
}

Json DeviceFlow::advanceDevice(const Context& ctx, const std::string& handle, const std::string& host,
                               const std::string& device_code, std::string token) {
  if (token.empty()) {
    Json got = Json::object();
    auto status = githubLoginPost(ctx, "/login/oauth/access_token",
                                  {{"client_id", deviceClientID()},
                                   {"device_code", device_code},
                                   {"grant_type", "urn:ietf:params:oauth:grant-type:device_code"}},
                                  got);
    if (!status) return Json();
    const std::string err = got.value("error", "");
    if (err.empty()) {
      token = base::TrimSpace(got.value("access_token", ""));
      if (token.empty()) return state("failed", "GitHub finished the sign-in without a token.");
      std::lock_guard lock(mu_);
      if (auto it = table_.find(handle); it != table_.end()) it->second.token = token;
    } else if (err == "authorization_pending") {
      return Json();
    } else if (err == "slow_down") {
      const base::Time at = now();
      std::lock_guard lock(mu_);
      if (auto it = table_.find(handle); it != table_.end()) {
        const int64_t asked = memberInt(got, "interval");
        const base::Duration next = asked >= 1 ? clampInterval(asked)
                                               : std::min(it->second.interval + kMinInterval, kMaxInterval);
        it->second.interval = next;
        it->second.nextPoll = at.Add(next);
      }
      return Json();
    } else if (err == "access_denied") {
      return state("denied", "The sign-in was cancelled on GitHub.");
    } else if (err == "expired_token") {
      return state("expired", kExpired);
    } else {
      std::string msg = got.value("error_description", "");
      if (msg.empty()) msg = "GitHub refused the sign-in (" + err + ").";
      return state("failed", msg);
    }
  }
  auto account = storeAccountToken(ctx, *store_, host, token);
  if (!account) {
    if (Is(account.error(), ErrTokenRejected)) {
      return state("failed", "GitHub did not accept the token it has just issued. Start again.");
    }
    if (Is(account.error(), ErrStoreFailed)) return state("failed", account.error().Message());
    return Json();
  }
  Json done = state("done");
  done["account"] = ToJSON(*account);
  done["vault"] = store_->vault().Kind();
  done["warning"] = scopeWarning(*account);
  return done;
}

}  // namespace qvl::forge
