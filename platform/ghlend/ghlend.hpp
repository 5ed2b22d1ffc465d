// The GitHub token lender. A machine linked to the person's account on the
// control plane can use the GitHub accounts the person connected there
// without a GitHub token of its own: when git needs credentials for a
// GitHub repository, the runner borrows a short-lived token for that
// repository. The lender does the borrowing (one call, POST
// /api/machine/github/token), keeps borrowed tokens until 30 s before they
// expire, says whether borrowing can succeed for a working copy at all, and
// reports the lending state with a sentence for the person.
//
//   auto lender = qvl::ghlend::New(cloud, [](std::string_view kind, std::string_view folder) {
//     return MayLeave(kind, folder);
//   });
//   if (lender->Lends(ctx, folder)) {
//     auto [token, status] = lender->Borrow(ctx, folder, "owner/repo", "");
//     if (!token.Value.empty()) ...;   // token.String() names the login only
//   }
//
// No operation fails: every failure is a `Status` whose `Message` is shown
// unchanged, and git goes on with the machine's own credentials. The
// lender keeps everything in memory and never logs; a token's value
// appears in nothing it prints.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "platform/base/context.hpp"
#include "platform/base/json.hpp"
#include "platform/base/time.hpp"
#include "platform/runnerkit/feature.hpp"

namespace qvl::ghlend {

// GitHub's public host, the only host tokens are lent for.
inline constexpr std::string_view kGitHubHost = "github.com";
// The data kind the data-leaving policy is asked about.
inline constexpr std::string_view kRepoNames = "repo_names";
// The control plane's one lending call.
inline constexpr std::string_view kTokenPath = "/api/machine/github/token";

// The lending states.
inline constexpr std::string_view kLinked = "linked";
inline constexpr std::string_view kNotConnected = "not_connected";
inline constexpr std::string_view kReauthNeeded = "reauth_needed";
inline constexpr std::string_view kUnavailable = "unavailable";
inline constexpr std::string_view kSignedOut = "signed_out";
inline constexpr std::string_view kNotYours = "not_yours";
inline constexpr std::string_view kNoAccess = "no_access";
inline constexpr std::string_view kClosed = "closed";
inline constexpr std::string_view kAppNotInstalled = "app_not_installed";
inline constexpr std::string_view kOff = "off";

// The sentence for the person of a state; empty for "linked", "off" and
// words that are no state.
[[nodiscard]] std::string_view Sentence(std::string_view state);

// The lending state as the person sees it.
struct Status {
  std::string State;    // JSON "state"
  std::string Login;    // JSON "login", left out when empty: the GitHub login that lends
  std::string Message;  // JSON "message", left out when empty: the state's sentence
};
[[nodiscard]] base::Json ToJSON(const Status& s);
// The status of `state` with its sentence.
[[nodiscard]] Status StatusOf(std::string_view state, std::string login = "");

// One lent token.
struct Token {
  std::string Login;      // the GitHub login of the lending account
  std::string Username;   // the user name to give git; may be empty
  std::string AccountID;  // the account's id on the control plane
  std::string Value;      // the token itself; empty: nothing was lent
  base::Time ExpiresAt;
  // The text form for logs and messages: the login only, never the value.
  [[nodiscard]] std::string String() const;
};

// The control plane's answer to the lending call, as far as it is read.
// Keys of another type than expected read as absent.
struct Answer {
  std::string token;
  std::string login;
  std::string username;
  std::string accountId;
  int64_t expiresAt = 0;  // milliseconds since the Unix epoch
  std::string error;      // a state word when the control plane refuses
};
// Reads a reply body; a body that does not parse gives the empty answer.
[[nodiscard]] Answer ReadAnswer(std::string_view body);

// Whether data of a kind may leave the machine from a folder.
using Policy = std::function<bool(std::string_view kind, std::string_view folder)>;

// The lender. Safe for any number of callers at once; its lock is never
// held during a control-plane call or a pause.
class Lender {
 public:
  // Prefer `New`. `cloud` and `may_leave` may be null (nothing is lent).
  Lender(std::shared_ptr<runnerkit::Cloud> cloud, Policy may_leave);

  // A token for the repository "owner/name" on GitHub's public host and the
  // git user name `login` (may be empty), with the status. The token is
  // empty unless the state is "linked". A cached token with more than 30 s
  // left is answered without asking.
  [[nodiscard]] std::pair<Token, ghlend::Status> Borrow(const Context& ctx, std::string_view folder,
                                                        std::string_view repo, std::string_view login);
  // Drops the cached token of the repository and login (both compared in
  // lower case) and the cached status, so that the next question asks.
  void Forget(std::string_view repo, std::string_view login);
  // Whether a borrow for a repository of `folder` can succeed now; asks the
  // control plane at most once per 15 s.
  [[nodiscard]] bool Lends(const Context& ctx, std::string_view folder);
  // The lending state of the machine as a whole (cached for 15 s).
  [[nodiscard]] ghlend::Status Status(const Context& ctx);

  // The clock and the pause between two attempts (tests replace them). The
  // pause returns early when its context ends.
  using Clock = std::function<base::Time()>;
  using Sleep = std::function<void(const Context& ctx, base::Duration d)>;
  void SetClock(Clock now);
  void SetSleep(Sleep sleep);

 private:
  // Asks the control plane with `body` (a borrow, or a status query), at
  // most twice; fills `token` on a linked borrow.
  [[nodiscard]] ghlend::Status ask(const Context& ctx, const base::Json& body, bool status_query, Token* token);
  [[nodiscard]] ghlend::Status attempt(const Context& ctx, const base::Json& body, bool status_query, Token* token);
  [[nodiscard]] bool allowed(std::string_view folder) const;
  [[nodiscard]] base::Time now() const;

  std::shared_ptr<runnerkit::Cloud> cloud_;
  Policy may_leave_;
  Clock now_;
  Sleep sleep_;
  mutable std::mutex mu_;
  std::map<std::string, Token> tokens_;
  ghlend::Status status_;
  base::Time status_at_;
  base::Time quiet_;
  base::Time off_;
};

// A lender over the control-plane client and the data-leaving policy, with
// an empty cache, the system clock and a pause on a timer.
[[nodiscard]] std::shared_ptr<Lender> New(std::shared_ptr<runnerkit::Cloud> cloud, Policy may_leave);

// `Lends` of `lender`; false without one.
[[nodiscard]] bool Lends(Lender* lender, const Context& ctx, std::string_view folder);

}  // namespace qvl::ghlend
