// Browser sign-in to the public GitHub host through GitHub's OAuth device
// flow, and the one way a token becomes a stored account
// (`storeAccountToken`). A start answers a handle and the user code; each
// poll answers at once, and GitHub is asked for the token only when the
// flow's interval has passed and no other poll of that sign-in is asking.
//
//   qvl::forge::DeviceFlow flow(store);               // store may be null
//   auto start = flow.DeviceStart(ctx, githubHost()); // {handle, userCode, ...}
//   auto poll = flow.DevicePoll(ctx, handle);         // {state: "pending"} ... {state: "done"}
//
// Without QUORVEL_GITHUB_OAUTH_CLIENT_ID the flow is not set up (503
// "device_flow_unconfigured"). The token lives in the session only until
// the account is stored (it is kept so that a failed store is retried
// without a new token); it is never part of an answer.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/time.hpp"
#include "platform/runnerkit/reply.hpp"
#include "runner/internal/forge/forge/accounts.hpp"

namespace qvl::forge {

// A failure of the account store or the token vault (local), as opposed
// to one of the forge.
inline constexpr Sentinel ErrStoreFailed{"the account store failed"};

// The repo-scope warning of a sign-in.
inline constexpr std::string_view kRepoScopeWarning =
    "This token has no `repo` scope \u2014 private repositories will stay invisible to it.";
// The warning for an account's scopes: empty when they are empty or hold "repo".
[[nodiscard]] std::string scopeWarning(const GitHubAccount& a);

// Asks the forge of `host` who the token is and stores the account and its
// token. The forge's refusals come back unchanged (ErrTokenRejected, the
// single-sign-on error); a store or vault failure has kind ErrStoreFailed.
[[nodiscard]] Result<GitHubAccount> storeAccountToken(const Context& ctx, AccountStore& store, std::string_view host,
                                                      std::string_view token);

// QUORVEL_GITHUB_OAUTH_CLIENT_ID trimmed; empty when unset.
[[nodiscard]] std::string deviceClientID();
// "dev_" and 36 hex digits from the cryptographic random source.
[[nodiscard]] std::string newDeviceHandle();
// Whether a verification address may be handed to clients as a link.
[[nodiscard]] bool safeVerificationURI(std::string_view text);

// An answer, or a door error to write as its status.
using DeviceAnswer = std::expected<base::Json, runnerkit::DoorError>;

// The device sign-ins of one runner.
class DeviceFlow {
 public:
  using Clock = std::function<base::Time()>;
  explicit DeviceFlow(std::shared_ptr<AccountStore> store);

  // Replaces the clock that all device timing reads (tests).
  void setClock(Clock clock);
  [[nodiscard]] bool AccountsReady() const { return store_ != nullptr; }
  [[nodiscard]] DeviceAnswer DeviceStart(const Context& ctx, std::string_view host);
  [[nodiscard]] DeviceAnswer DevicePoll(const Context& ctx, std::string_view handle);

 private:
  struct deviceSession {
    std::string host;
    std::string deviceCode;
    base::Duration interval{};
    base::Time expiresAt;
    base::Time nextPoll;
    bool busy = false;
    std::string token;
    bool hasResult = false;
    base::Json result;
    base::Time dropAt;
  };
  [[nodiscard]] base::Time now();
  void dropOld(base::Time now);
  // A final answer, or null while pending.
  [[nodiscard]] base::Json advanceDevice(const Context& ctx, const std::string& handle, const std::string& host,
                                         const std::string& device_code, std::string token);

  std::shared_ptr<AccountStore> store_;
  std::mutex mu_;
  Clock clock_;
  std::map<std::string, deviceSession, std::less<>> table_;
};

}  // namespace qvl::forge
