// Handing a token to git without writing it anywhere. For each network git
// command (push, pull, fetch, clone, ls-remote) the git runner asks for a
// credential session: an HTTP server on 127.0.0.1 that lives for that one
// command, knows one login and one token for one host, and answers only a
// caller that shows its random nonce. Git is told to use the runner's own
// executable as its askpass program; started with QUORVEL_ASKPASS=1 that
// executable becomes `RunAskpass`, asks the session for what git's prompt
// wants, prints it and exits. The token never appears in an argument
// vector, a configuration file, a remote URL or a log line.
//
//   qvl::forge::installCredentialStep();                  // once, at start
//   qvl::forge::setGitCredentialResolver(resolverFor(store));
//   ...
//   int main(int argc, char** argv) {
//     if (getenv("QUORVEL_ASKPASS") == "1") return qvl::forge::RunAskpass(argv[1], stdout);
#pragma once

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "runner/internal/forge/forge/remote.hpp"
#include "runner/internal/git/gitrun/gitrun.hpp"

namespace qvl::forge {

// The runner's own executable cannot be found any more (an update replaced it).
inline constexpr Sentinel ErrRunnerBinaryGone{"the Quorvel runner cannot find its own binary"};

// One credential session.
class credentialSession {
 public:
  ~credentialSession();
  credentialSession(const credentialSession&) = delete;
  credentialSession& operator=(const credentialSession&) = delete;

  // The four environment entries git gets (GIT_ASKPASS, QUORVEL_ASKPASS,
  // QUORVEL_ASKPASS_ADDR, QUORVEL_ASKPASS_NONCE).
  [[nodiscard]] std::vector<std::string> env(std::string_view executable) const;
  // Stops serving and wipes the token. Idempotent.
  void Close();
  // Whether the password was handed out at least once.
  [[nodiscard]] bool served() const { return served_.load(); }
  // Whether a git prompt is one this session answers: an https URL of its
  // host between single quotes, without a password in it.
  [[nodiscard]] bool answersPrompt(std::string_view prompt) const;
  [[nodiscard]] const std::string& host() const { return host_; }
  [[nodiscard]] std::string login() const;
  [[nodiscard]] std::string address() const { return addr_; }
  [[nodiscard]] std::string nonce() const { return nonce_; }

  // Run once after the command with (succeeded, git's stderr); may be empty.
  std::function<void(bool ok, std::string_view stderr_text)> outcome;

  // The credential of the session, fetching a lazy one first (once).
  [[nodiscard]] std::pair<std::string, std::string> credential(const Context& ctx);
  // Whether the session fetches its credential on first use.
  [[nodiscard]] bool lazy() const { return static_cast<bool>(lazy_); }

  struct Impl;
  // Fetches a lazy credential: (login, token), or none.
  using LazyFetch = std::function<std::optional<std::pair<std::string, std::string>>(const Context& ctx)>;

 private:
  friend Result<std::shared_ptr<credentialSession>> startCredentialSession(std::string host, std::string login,
                                                                           std::string token);
  friend Result<std::shared_ptr<credentialSession>> startLazySession(std::string host, LazyFetch fetch);
  friend Result<std::shared_ptr<credentialSession>> listenCredential(std::shared_ptr<credentialSession> s);
  credentialSession(std::string host, std::string login, std::string token);

  LazyFetch lazy_;
  std::once_flag lazy_once_;

  std::string host_;
  mutable std::mutex mu_;
  std::string login_;
  std::string token_;
  std::string nonce_;
  std::string addr_;
  std::atomic<bool> served_{false};
  std::unique_ptr<Impl> impl_;
};

// A listening session for one host, login and token.
[[nodiscard]] Result<std::shared_ptr<credentialSession>> startCredentialSession(std::string host, std::string login,
                                                                                std::string token);

// A listening session that fetches its login and token when git first asks
// (at most once, within 8 s).
[[nodiscard]] Result<std::shared_ptr<credentialSession>> startLazySession(std::string host,
                                                                          credentialSession::LazyFetch fetch);

// Starts a prepared session listening on 127.0.0.1 with a fresh nonce.
[[nodiscard]] Result<std::shared_ptr<credentialSession>> listenCredential(std::shared_ptr<credentialSession> s);

// The resolver that picks a session for a network command, or none.
using CredentialResolver = std::function<std::shared_ptr<credentialSession>(
    const Context& ctx, std::string_view folder, const std::vector<std::string>& args)>;
void setGitCredentialResolver(CredentialResolver resolver);

// The git runner's credential step over the installed resolver.
[[nodiscard]] Result<gitrun::Credentials> credentialsForCommandOutcome(const Context& ctx, std::string_view folder,
                                                                       const std::vector<std::string>& args);
// Installs `credentialsForCommandOutcome` as the git runner's credential step.
void installCredentialStep();

// A context that carries a token for the clones run under it (only clones
// of an https address on that host, without a login in it). An empty token
// or host leaves `ctx` as it is; an empty login becomes "x-access-token".
[[nodiscard]] Context withCloneCredential(const Context& ctx, std::string_view host, std::string_view login,
                                          std::string_view token);

// The remote a git command talks to: the address of a clone, else the
// repository's default remote.
[[nodiscard]] RemoteInfo remoteForCommand(const Context& ctx, std::string_view folder,
                                          const std::vector<std::string>& args);

// The askpass answerer: asks the session named by QUORVEL_ASKPASS_ADDR and
// QUORVEL_ASKPASS_NONCE for what `prompt` wants and prints it with a line
// feed. 0 on success, 1 otherwise; nothing is written to standard error.
[[nodiscard]] int RunAskpass(std::string_view prompt, std::FILE* out);

// The runner's own executable, for git's askpass program. Replaceable (tests).
using ExecutableFinder = std::function<Result<std::string>()>;
void setExecutableFinder(ExecutableFinder finder);
[[nodiscard]] Result<std::string> runnerExecutable();

}  // namespace qvl::forge
