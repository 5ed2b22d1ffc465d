// Run accounts: the stored provider account that pays for one background
// run. The dispatcher binds the account when the run starts, checks it
// again when the run begins executing, carries it in the run's context,
// builds the agent's environment from it, names the connection the run
// counts against, and marks the account limited when the run fails on a
// quota.
//
//   auto machine = accounts::newRunAccountMachineID(relay::SelfDeviceID);
//   auto acct = accounts::readRunAccount(req.AccountID);        // under the accounts lock
//   Context run_ctx = accounts::withRunAccount(ctx, bound);
//   auto env = accounts::claudeRunEnv(run_ctx, base_env);       // CLAUDE_CONFIG_DIR=<home> ...
//   std::string conn = accounts::runConnection("claude-cli", bound);   // claude-cli:claude-work
//
// Only Claude Code and Codex runs can carry an account. The messages are
// the system's own sentences for people; callers show them unchanged.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "runner/internal/capacity/accounts/store.hpp"

namespace qvl::accounts {

inline constexpr std::string_view kChooseBoth = "Choose an account and its computer.";
inline constexpr std::string_view kOtherComputer =
    "The selected account belongs to another computer. Select its computer again.";
inline constexpr std::string_view kUnsupportedCLI = "Choose a supported CLI on this computer for the selected account.";
inline constexpr std::string_view kUnavailable =
    "This account is unavailable for the selected provider. Choose an account again.";
inline constexpr std::string_view kComputerChanged = "This computer connection changed. Choose its account again.";
inline constexpr std::string_view kAccountChanged =
    "The selected account changed. Choose an account again before continuing.";
inline constexpr std::string_view kProviderMismatch = "The selected account does not match this provider.";

// This computer's id for account-bound runs, asked each time.
using MachineIDFunc = std::function<std::string()>;

// A function giving the node's device id when `device_id` gives one, else
// "runner:" and 26 random base32 characters, drawn once at the first call
// that needs them and shared by every copy of the function.
[[nodiscard]] MachineIDFunc newRunAccountMachineID(std::function<std::string()> device_id = nullptr);

// The provider whose stored accounts may pay for `driver` ("claude" for
// claude-p, claude-cli, claude-cli-ro and claude-chat; "codex" for codex-cli
// and codex-chat), else "".
[[nodiscard]] std::string_view runAccountProvider(std::string_view driver);

// The stored account with `id`, read under the accounts lock.
[[nodiscard]] std::optional<ProviderAccount> readRunAccount(std::string_view id);
// Nothing when the stored account with the same id still has the same
// provider, home and creation instant; else kAccountChanged.
[[nodiscard]] Result<> validateRunAccount(const ProviderAccount& acct);

// The context carrying the run's bound account (an empty one for none).
[[nodiscard]] Context withRunAccount(const Context& ctx, const std::optional<ProviderAccount>& acct);
// What the run's context carries for a provider.
struct RunAccount {
  std::optional<ProviderAccount> account;  // with its current egress setting
  bool carries = false;                    // the run carries some account
};
// The run's account for `provider`: none when the run carries none; an
// account of another provider is kProviderMismatch; a changed one fails
// validation.
[[nodiscard]] Result<RunAccount> runAccountFrom(const Context& ctx, std::string_view provider);

// The environment of a Claude Code process of the run over `base`: the
// bound account's lines merged in, else the machine's Claude environment.
[[nodiscard]] Result<std::vector<std::string>> claudeRunEnv(const Context& ctx, const std::vector<std::string>& base);
// The environment of a Codex process of the run; empty means: leave the
// process environment alone.
[[nodiscard]] Result<std::vector<std::string>> codexRunEnv(const Context& ctx);

// The connection a driver bills without an account: "opencode-local" for
// both OpenCode drivers, "claude-cli" for every Claude driver, "<x>-cli"
// for "<x>-chat", else the driver itself.
[[nodiscard]] std::string connectionOf(std::string_view driver);
// The run's connection: the bound account's, else the driver's.
[[nodiscard]] std::string runConnection(std::string_view driver, const std::optional<ProviderAccount>& bound);

// For a quota signal, marks the stored account (same id, provider, home and
// creation instant) limited until the reset the text names, else one hour.
void noteRunAccountLimit(const ProviderAccount& acct, std::string_view text);

}  // namespace qvl::accounts
