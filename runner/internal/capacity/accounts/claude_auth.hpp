// How Claude Code authenticates on this machine, and the one-time erase of
// the Claude subscription tokens an older version stored.
//
//   accounts::ClaudeAuthStatus st = accounts::probeClaudeAuth(ctx, proc::WholeEnvironment());
//   // {"mode": "account", "account": "Work", "managed": {"present": false}}
//   int erased = accounts::EraseClaudeTokenLabels();   // once, at start-up
//
// The report never fails: what cannot be read only lowers what it says.
// Keychain items are reached through the keychain program of the bought
// access (bought::KeychainProgram); without one they are passed over.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/net/fwd.hpp"
#include "runner/internal/capacity/accounts/env.hpp"
#include "runner/internal/capacity/accounts/store.hpp"

namespace qvl::accounts {

// Claude Code's organisation policy: whether its file was read, and the
// two keys it may force.
struct ManagedClaudePolicy {
  bool present = false;
  std::string forceLoginMethod{};
  std::string forceLoginOrgUUID{};
};

// How Claude Code would authenticate: "none", "account", "api-key" or
// "keychain-login"; the stored account's label for "account"; the policy;
// the host of the active bought access.
struct ClaudeAuthStatus {
  std::string Mode = "none";
  std::string Account{};
  ManagedClaudePolicy Managed{};
  std::string Bought{};
};

[[nodiscard]] base::Json ToJSON(const ManagedClaudePolicy& p);
[[nodiscard]] base::Json ToJSON(const ClaudeAuthStatus& s);

// The policy in the text of a managed-settings file: present, with the two
// strings when they are strings of an object, else without them.
[[nodiscard]] ManagedClaudePolicy parseManagedPolicy(std::string_view text);
// Where Claude Code's organisation policy file is read: on macOS its file
// under /Library/Application Support/ClaudeCode; on other systems none, so
// the policy is absent there.
[[nodiscard]] std::string managedPolicyPath();
// Replaces that path ("" for none; tests).
void setManagedPolicyPath(std::string path);
// The policy in the file at managedPolicyPath(), read up to 64 KiB without
// blocking on what is not a regular file; absent without a path or when
// the file cannot be read.
[[nodiscard]] ManagedClaudePolicy readManagedPolicy();
// The first stored Claude account with a home of its own.
[[nodiscard]] std::optional<ProviderAccount> claudeProfileAccount();
// Whether Claude Code's own login is on this machine: its keychain item,
// else ~/.claude/.credentials.json.
[[nodiscard]] bool hasClaudeKeychainLogin(const Context& ctx);
// The report for a process with environment `env`.
[[nodiscard]] ClaudeAuthStatus probeClaudeAuth(const Context& ctx, const EnvList& env);

// Deletes the person's login-keychain item of `service`; nothing without
// the keychain program, and an item that is not there is no error.
[[nodiscard]] Result<> deleteKeychainItem(std::string_view service);
// Erases the subscription tokens an older version kept in ~/.quorvel (and
// their keychain items) and writes the marker claude-subscriptions.erased
// when all went; the number of tokens found. 0 without a home, with the
// marker, or with nothing to erase.
[[nodiscard]] int EraseClaudeTokenLabels();

// GET /machine/claude-auth: the report for the runner's own environment.
void handleClaudeAuthGet(net::ResponseWriter& w, net::Request& r);
// The retired subscription-token routes: 410 "removed".
void handleClaudeAuthGone(net::ResponseWriter& w, net::Request& r);

// Terminal tabs and the agent programs that name no run account:
// "codex" gets the active Codex account's lines, "claude" claudeEnv, any
// other agent `env` unchanged.
[[nodiscard]] Result<EnvList> claudeEnvFor(const Context& ctx, std::string_view agent, const EnvList& env);
// A tab that asked for stored account `id` of `agent` ("claude" or
// "codex") gets that account's environment, ahead of any bought access or
// active account; an id that is not that agent's account fails with "that
// account is not on this machine for this provider". Otherwise
// claudeEnvFor.
[[nodiscard]] Result<EnvList> claudeEnvForAccount(const Context& ctx, std::string_view agent, std::string_view id,
                                                  const EnvList& env);

}  // namespace qvl::accounts
