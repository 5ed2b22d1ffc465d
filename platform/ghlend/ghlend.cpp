/*
 * Borrows GitHub tokens from the control plane and turns each outcome into a Status with its
 * sentence. Borrow and Status check the policy and the cache first, then go through ask, which
 * calls attempt up to twice; attempt sends the request and maps the reply to a state. mu_ guards
 * the token map, the cached status, quiet_ and off_, and is released before ask, because ask and
 * attempt lock it themselves. A 404 sets off_ and a question that stays unavailable sets quiet_;
 * Borrow and Lends look at both before they ask.
 */
#include "platform/ghlend/ghlend.hpp"

#include <algorithm>
#include <array>

#include "platform/base/text.hpp"

namespace qvl::ghlend {

namespace {

using base::Json;
using namespace std::chrono_literals;

// A cached token is used while more than this is left of it.
constexpr base::Duration kExpiryMargin = 30s;
// How long a status answer is reused.
constexpr base::Duration kStatusFor = 15s;
// After two failed attempts in a row the control plane is not asked again
// for this long.
constexpr base::Duration kQuietFor = 30s;
// After a 404 (the control plane has no lending) lending is off this long.
constexpr base::Duration kOffFor = std::chrono::minutes(10);
// The pause between the two attempts of one question.
constexpr base::Duration kRetryPause = 1s;

struct StateRow {
  std::string_view state;
  std::string_view sentence;
};
// One row for each state constant of the header. A state without a row gets an empty sentence, and
// ToJSON then leaves its message out. The views point at string literals, so what Sentence returns
// stays valid.
constexpr std::array<StateRow, 10> kStates{{
    {kLinked, ""},
    {kNotConnected,
     "No GitHub account is connected to your Quorvel account yet. Connect GitHub in Quorvel in the browser, and "
     "this machine uses it for git."},
    {kReauthNeeded,
     "GitHub no longer accepts the account linked to Quorvel. Press Reconnect to sign in to GitHub again."},
    {kUnavailable,
     "GitHub or Quorvel did not answer just now. Git keeps using this machine's own sign in, and Quorvel asks "
     "again in a minute."},
    {kSignedOut,
     "This machine is not signed in to Quorvel, so it cannot use the GitHub of your account. Use a token instead, "
     "or sign the machine in."},
    {kNotYours, "The remote names a GitHub user that is not linked to your Quorvel account."},
    {kNoAccess, "None of the GitHub accounts linked to your Quorvel account can see this repository."},
    {kClosed,
     "This working copy is in a zone that keeps repository names on the machine, so Quorvel does not ask the "
     "cloud for it."},
    {kAppNotInstalled,
     "The Quorvel GitHub App is not installed for this repository. Install it on that account or organisation on "
     "GitHub, or use a token."},
    {kOff, ""},
}};

// The refusal words the control plane may answer with, each its own state.
bool refusalWord(std::string_view w) {
  // Any other word, even a state such as "closed", is not taken from a reply: attempt reports
  // unavailable instead, and ask tries again.
  return w == kNotConnected || w == kReauthNeeded || w == kNotYours || w == kNoAccess || w == kAppNotInstalled;
}

// "Owner/Repo" and "Ann" give "owner/repo|ann"; without a login the key ends in the bar.
std::string cacheKey(std::string_view repo, std::string_view login) {
  return base::ToLower(repo) + "|" + base::ToLower(login);
}

std::string text(const Json& j, std::string_view key) {
  const Json* v = base::Field(j, key);
  return v != nullptr && v->is_string() ? v->as_string() : "";
}

void wipe(std::string& s) { std::fill(s.begin(), s.end(), '\0'); }

}  // namespace

std::string_view Sentence(std::string_view state) {
  for (const StateRow& row : kStates) {
    if (row.state == state) return row.sentence;
  }
  return "";
}

Status StatusOf(std::string_view state, std::string login) {
  return Status{.State = std::string(state), .Login = std::move(login), .Message = std::string(Sentence(state))};
}

Json ToJSON(const Status& s) {
  Json j = Json::object();
  j["state"] = s.State;
  if (!s.Login.empty()) j["login"] = s.Login;
  if (!s.Message.empty()) j["message"] = s.Message;
  return j;
}

std::string Token::String() const { return "GitHub token of " + (Login.empty() ? std::string("(no login)") : Login); }

Answer ReadAnswer(std::string_view body) {
  Answer a;
  auto j = base::Unmarshal(body);
  if (!j || !j->is_object()) return a;
  a.token = text(*j, "token");
  a.login = text(*j, "login");
  a.username = text(*j, "username");
  a.accountId = text(*j, "accountId");
  a.error = text(*j, "error");
  // Without an integer here expiresAt stays 0, the start of 1970, so Borrow returns such a token
  // once and drops it from the cache the next time.
  if (const Json* e = base::Field(*j, "expiresAt"); e != nullptr && e->is_integer()) a.expiresAt = e->as_int();
  return a;
}

Lender::Lender(std::shared_ptr<runnerkit::Cloud> cloud, Policy may_leave)
    : cloud_(std::move(cloud)), may_leave_(std::move(may_leave)) {}

// The setters do not take mu_, so call them before the lender is shared between threads.
void Lender::SetClock(Clock now) { now_ = std::move(now); }
void Lender::SetSleep(Sleep sleep) { sleep_ = std::move(sleep); }

base::Time Lender::now() const { return now_ ? now_() : base::Time::Now(); }

// Calling an empty std::function throws, so a missing policy is tested first and counts as a
// refusal.
bool Lender::allowed(std::string_view folder) const { return may_leave_ && may_leave_(kRepoNames, folder); }

Status Lender::attempt(const Context& ctx, const Json& body, bool status_query, Token* token) {
  auto reply = cloud_->Do(ctx, "POST", kTokenPath, runnerkit::CloudBody::JSON(body), nullptr);
  if (!reply) return StatusOf(kUnavailable);
  Answer a = ReadAnswer(reply->body);
  wipe(reply->body);
  // A borrow needs both login and token, a status query only the login. A 200 that lacks them
  // falls through to the checks below, so a refusal word sent with a 200 still counts.
  if (reply->status == 200 && !a.login.empty() && (status_query || !a.token.empty())) {
    if (token != nullptr) {
      *token = Token{.Login = a.login,
                     .Username = std::move(a.username),
                     .AccountID = std::move(a.accountId),
                     .Value = std::move(a.token),
                     .ExpiresAt = base::Time::FromUnixMilli(a.expiresAt)};
    }
    wipe(a.token);
    return StatusOf(kLinked, a.login);
  }
  wipe(a.token);
  // Decided before the error word is looked at, so a 404 means off whatever its body says.
  if (reply->status == 404) {
    std::lock_guard lock(mu_);
    off_ = now().Add(kOffFor);
    return StatusOf(kOff);
  }
  if (reply->status == 401) return StatusOf(kSignedOut);
  if (refusalWord(a.error)) return StatusOf(a.error);
  return StatusOf(kUnavailable);
}

Status Lender::ask(const Context& ctx, const Json& body, bool status_query, Token* token) {
  if (!cloud_ || !cloud_->Linked()) return StatusOf(kSignedOut);
  for (int i = 0; i < 2; ++i) {
    if (i > 0) {
      if (sleep_) {
        sleep_(ctx, kRetryPause);
      } else {
        (void)ctx.WaitFor(kRetryPause);
      }
      // The context may have ended during the pause. Leaving the loop here still starts the quiet
      // period below.
      if (ctx.Done()) break;
    }
    // Inside the class the plain name Status means the method, so the type needs its namespace.
    ghlend::Status st = attempt(ctx, body, status_query, token);
    if (st.State != kUnavailable) return st;
  }
  std::lock_guard lock(mu_);
  quiet_ = now().Add(kQuietFor);
  return StatusOf(kUnavailable);
}

std::pair<Token, Status> Lender::Borrow(const Context& ctx, std::string_view folder, std::string_view repo,
                                        std::string_view login) {
  if (!allowed(folder)) return {Token{}, StatusOf(kClosed)};
  const std::string key = cacheKey(repo, login);
  {
    std::lock_guard lock(mu_);
    const base::Time t = now();
    if (auto it = tokens_.find(key); it != tokens_.end()) {
      // Strictly more than the margin: 31 s left is served, 30 s is not. The cache comes before
      // off_ and quiet_, so a token already held is lent even while the control plane is not being
      // asked.
      if (it->second.ExpiresAt.Sub(t) > kExpiryMargin) return {it->second, StatusOf(kLinked, it->second.Login)};
      wipe(it->second.Value);
      tokens_.erase(it);
    }
    if (off_.After(t)) return {Token{}, StatusOf(kOff)};
    if (quiet_.After(t)) return {Token{}, StatusOf(kUnavailable)};
  }
  Json body = Json::object();
  body["host"] = std::string(kGitHubHost);
  body["repo"] = std::string(repo);
  if (!login.empty()) body["login"] = std::string(login);
  Token token;
  ghlend::Status st = ask(ctx, body, false, &token);
  if (st.State != kLinked) return {Token{}, st};
  std::lock_guard lock(mu_);
  // Stored under the login that was asked for, not the one in the answer: a borrow for "Ann"
  // answered by "ann-gh" is found again under "ann". The copy must come before the move in the
  // return.
  tokens_[key] = token;
  return {std::move(token), st};
}

void Lender::Forget(std::string_view repo, std::string_view login) {
  std::lock_guard lock(mu_);
  if (auto it = tokens_.find(cacheKey(repo, login)); it != tokens_.end()) {
    wipe(it->second.Value);
    tokens_.erase(it);
  }
  status_at_ = base::Time();
}

Status Lender::Status(const Context& ctx) {
  if (!allowed("")) return StatusOf(kClosed);
  {
    std::lock_guard lock(mu_);
    const base::Time t = now();
    if (off_.After(t)) return StatusOf(kOff);
    // A zero time means nothing is cached, as at the start and after Forget. Refusals and failures
    // are reused like a linked answer.
    if (!status_at_.IsZero() && t.Sub(status_at_) < kStatusFor) return status_;
  }
  Json body = Json::object();
  body["host"] = std::string(kGitHubHost);
  body["status"] = true;
  ghlend::Status st = ask(ctx, body, true, nullptr);
  std::lock_guard lock(mu_);
  status_ = st;
  status_at_ = now();
  return st;
}

bool Lender::Lends(const Context& ctx, std::string_view folder) {
  // The policy is asked for this folder here and again by Status for the empty folder; both must
  // agree.
  if (!allowed(folder) || !cloud_ || !cloud_->Linked()) return false;
  {
    std::lock_guard lock(mu_);
    const base::Time t = now();
    // Status does not look at quiet_, so it is checked here. The block ends the lock before Status
    // takes the same mutex, which is not recursive.
    if (off_.After(t) || quiet_.After(t)) return false;
  }
  return Status(ctx).State == kLinked;
}

std::shared_ptr<Lender> New(std::shared_ptr<runnerkit::Cloud> cloud, Policy may_leave) {
  return std::make_shared<Lender>(std::move(cloud), std::move(may_leave));
}

bool Lends(Lender* lender, const Context& ctx, std::string_view folder) {
  return lender != nullptr && lender->Lends(ctx, folder);
}

}  // namespace qvl::ghlend
