// The agent programs' sign-in and sign-out, started on the person's
// request: the machine's own sign-in of a program, or that of one stored
// provider account (a home folder of its own for Claude Code or Codex).
//
// A sign-in command prints a web address (often with a short device code)
// and waits until the person finishes in a browser. The manager runs it,
// catches the address and the code from its output so the desktop app or
// the phone can show them, records how it ended and then makes the agent
// probes fresh.
//
//   agentlogin::AgentManager mgr(bins, {.forget = [&] { cache->forgetAgents(); }});
//   if (auto r = mgr.StartLogin("codex"); !r) ...        // 409 provider_login_failed
//   base::Json status = mgr.Status();                      // {"claude": {...}, "codex": ...}
//   auto st = mgr.AccountState("claude-work");             // an account's sign-in
//   mgr.Close();                                           // at shutdown: kills the sign-ins
//
// Sign-ins have no time limit; they end by themselves, or by Close. Every
// command gets the runner's child environment, without its credentials.
#pragma once

#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "runner/internal/capacity/accounts/store.hpp"
#include "runner/internal/capacity/agentprobe/agentprobe.hpp"

namespace qvl::safego {
class Group;
}  // namespace qvl::safego

namespace qvl::agentlogin {

// The sign-in state of a program or a stored account.
struct AgentManagementStatus {
  bool LoginInProgress = false;
  // How the last sign-in failed; empty after a success and while one runs.
  std::string LastError{};
  // The web address and the device code the running sign-in printed.
  std::string LoginURL{};
  std::string LoginCode{};

  friend bool operator==(const AgentManagementStatus&, const AgentManagementStatus&) = default;
};

// {"loginInProgress": ..., then lastError, loginUrl, loginCode, each left
// out when empty}.
[[nodiscard]] base::Json ToJSON(const AgentManagementStatus& s);

// How much of a failed sign-in's output its last error keeps.
inline constexpr size_t kLastErrorBytes = 1200;

// The output catcher of one sign-in process. It keeps a bounded head of the
// output, in which it looks for the first web address and device code, and
// a bounded tail, from which a failure's text is taken; the rest is dropped.
// An address or a code counts once the byte after it has arrived, so output
// that comes a byte at a time is never caught half-way.
class loginTap {
 public:
  // Told of the address and the code whenever either is first found, once
  // an address is known (the code may still be empty).
  using Callback = std::function<void(const std::string& url, const std::string& code)>;
  // The head searched for the address and the code.
  static constexpr size_t kHead = size_t{16} << 10;
  // The tail kept for the failure text.
  static constexpr size_t kTail = size_t{16} << 10;

  explicit loginTap(Callback cb) : cb_(std::move(cb)) {}
  // Takes in a chunk of output; never fails.
  size_t Write(std::string_view chunk);
  // The kept tail trimmed of white space, its secrets masked and its
  // controls made visible, cut to its last 1200 bytes.
  [[nodiscard]] std::string failureText() const;
  [[nodiscard]] std::string url() const;
  [[nodiscard]] std::string code() const;

 private:
  mutable std::mutex mu_;
  Callback cb_;
  std::string head_;
  std::string tail_;
  std::string url_;
  std::string code_;
};

// Why a stored account cannot sign in by itself, or nothing: a machine
// account's login is the program's own, and only Claude Code and Codex
// keep a profile's login apart.
[[nodiscard]] Result<> accountLoginRefusal(const accounts::ProviderAccount& acct);

// What the manager is given besides the binaries.
struct Options {
  // Called after every sign-in ends: the per-account probes, the provider
  // quota readings and the agent probes are forgotten here.
  std::function<void()> forget{};
  // Called after a stored Claude account's sign-in succeeded: forgets the
  // provider quota readings.
  std::function<void()> forgetQuotas{};
  // The program that opens a terminal window for the Google sign-in, run
  // as `<terminal> -e <Antigravity binary>` under a display.
  std::string terminal = "x-terminal-emulator";
};

class AgentManager {
 public:
  AgentManager(agentprobe::AgentBinaries bins, Options opts = {});
  // Kills the running sign-ins and waits for their watchers.
  ~AgentManager();
  AgentManager(const AgentManager&) = delete;
  AgentManager& operator=(const AgentManager&) = delete;

  // The four programs' sign-in states: exactly "claude", "codex", "gemini"
  // and "grok" (account sign-ins are not included).
  [[nodiscard]] base::Json Status();
  // Starts the machine's own sign-in of `program`. A sign-in in progress
  // for it goes on and this succeeds without starting another.
  [[nodiscard]] Result<> StartLogin(std::string_view program);
  // Starts the sign-in of a stored account in its own home folder.
  [[nodiscard]] Result<> StartAccountLogin(const accounts::ProviderAccount& acct);
  // The state under a sign-in key (a program name or an account id).
  [[nodiscard]] AgentManagementStatus AccountState(std::string_view key);
  // Signs `program` out (15 s, under `ctx`); the states stay as they are.
  [[nodiscard]] Result<> Logout(const Context& ctx, std::string_view program);
  // Kills every running sign-in and waits until each has ended with its
  // failure recorded. Nothing starts after it.
  void Close();

 private:
  struct Running;

  [[nodiscard]] Result<> startManaged(const std::string& key, std::string_view program, std::string_view configured,
                                      std::vector<std::string> args, const std::vector<std::string>& extra_env,
                                      std::function<void()> on_success);
  [[nodiscard]] Result<> startGoogle();
  void watch(const std::string& key, std::shared_ptr<Running> run, std::function<void()> on_success);
  // Copies the child's output into its tap on a task of its own: a sign-in
  // that ends while a descendant still writes is seen ending (its group goes
  // with it). Ready when the output has ended.
  std::shared_future<void> drain(std::string task, std::shared_ptr<Running> run);

  const agentprobe::AgentBinaries bins_;
  const Options opts_;
  std::mutex mu_;
  bool closed_ = false;
  std::map<std::string, std::shared_ptr<Running>, std::less<>> processes_;
  std::map<std::string, AgentManagementStatus, std::less<>> states_;
  // The terminal windows of Google sign-ins still open.
  std::vector<std::shared_ptr<Running>> windows_;
  Context life_;
  std::function<void()> end_;
  std::unique_ptr<safego::Group> tasks_;
};

}  // namespace qvl::agentlogin
