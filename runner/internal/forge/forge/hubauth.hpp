// Who is signed in for a working copy's forge. When no stored account
// covers a repository the hub borrows what the machine already holds for
// the host: the token of the GitHub command line (`gh auth token`), else
// the password git's credential helpers give. A ten-minute memory of the
// login a token belongs to spares the identity request; it is keyed by a
// digest of the token, never by the token.
//
//   auto view = qvl::forge::authViewOf(ctx, store.get(), dir);   // never fails
//   auto login = qvl::forge::loginForToken(ctx, pc.api, pc.kind, pc.token);
//
// The tokens found here are never logged, stored or answered.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"

namespace qvl::forge {

class AccountStore;

// The token of `gh auth token --hostname host` (30 s limit), or empty when
// `gh` is not on the search path, is signed out, fails or hangs.
[[nodiscard]] std::string ghAuthToken(const Context& ctx, std::string_view host);
// The password `git credential fill` gives in `dir` for https://host (30 s
// limit, no prompt), or empty.
[[nodiscard]] std::string gitCredentialToken(const Context& ctx, std::string_view dir, std::string_view host);
// (token, "gh"), else (token, "git"), else both empty. The default ambient
// token lookup of `prContextSourceOf` and `machineToken`.
[[nodiscard]] std::pair<std::string, std::string> ambientTokenOf(const Context& ctx, std::string_view dir,
                                                                 std::string_view host);
// The first 8 bytes of the token's SHA-256 as 16 lower-case hex digits.
[[nodiscard]] std::string tokenDigest(std::string_view token);

// The login the forge at `api` of `kind` gives for the token, remembered
// for 10 minutes per kind, API base and token digest; failures are passed
// on unchanged and not remembered.
[[nodiscard]] Result<std::string> loginForToken(const Context& ctx, std::string_view api, std::string_view kind,
                                                std::string_view token);
// Replaces the clock of the login memory (none: the system clock); tests.
using LoginClock = std::function<std::chrono::system_clock::time_point()>;
void setLoginClock(LoginClock clock);

// The sign-in view of a working copy.
struct GitHubAuthView {
  bool LoggedIn = false;
  std::string Login;          // left out when empty
  std::string Source = "none";  // "profile", "gh", "git" or "none"
  std::string Host;           // left out when empty
  std::string Repo;           // owner/repo, left out when empty
  std::string Reason;         // "no_remote", "no_forge", "no_token", "bad_token"; left out when empty
};
[[nodiscard]] base::Json ToJSON(const GitHubAuthView& v);
// The view of `dir`'s default remote with `store` (may be null); the first
// failing step names the reason and the fields filled before it stay.
[[nodiscard]] GitHubAuthView authViewOf(const Context& ctx, AccountStore* store, std::string_view dir);

}  // namespace qvl::forge
