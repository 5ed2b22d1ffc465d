// The provider account store: the person's logins with the providers whose
// agent programs the runner drives, in `provider-accounts.json` of the
// product home, with the account active for each provider.
//
// A machine account records that the program's own login on this machine
// is one of the person's accounts (no home folder; at most one per
// provider). A profile account has a home folder of its own under
// `~/.quorvel/accounts/<provider>/`, into which the program is signed in
// separately; only Claude Code (`CLAUDE_CONFIG_DIR`) and Codex
// (`CODEX_HOME`) can be kept apart that way.
//
//   auto acct = accounts::addProfileAccount("claude", "Work");   // claude-work
//   (void)accounts::activateAccount(acct->ID);
//   auto env = accounts::accountProcessEnv("claude");            // CLAUDE_CONFIG_DIR=...
//   accounts::noteAccountLimit("claude", "429: usage limit, resets 3pm");
//
// Every change holds one process-wide lock while it reads, changes and
// writes the file; plain readers read without it. The file is indented
// JSON with a final line feed, mode 0600, in a folder of mode 0700.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/time.hpp"
#include "runner/internal/capacity/accounts/egress_setting.hpp"

namespace qvl::accounts {

// One stored provider account.
struct ProviderAccount {
  std::string ID;
  std::string Provider;  // "claude", "codex", "gemini" or "grok"
  std::string Label;
  std::string Home;      // the profile home; empty for a machine account
  base::Time AddedAt;
  std::optional<base::Time> Until;  // limited until then
  std::string Reason;               // why it is limited
  std::optional<Setting> Egress;    // absent: the runner's own network path

  // The connection the account's runs count against: the provider's
  // machine connection, followed by ":" and the id for a profile account;
  // "" for a provider without one.
  [[nodiscard]] std::string ConnectionID() const;
  // Why the egress setting cannot be used now, or nothing.
  [[nodiscard]] Result<> EgressProblem() const;
  // The account's NAME=value lines: the home variable for a profile
  // account, then the egress setting's proxy lines.
  [[nodiscard]] std::vector<std::string> Env() const;
};

[[nodiscard]] base::Json ToJSON(const ProviderAccount& a);
[[nodiscard]] Result<> FromJSON(const base::Json& v, ProviderAccount& a);

// The vendor of a provider ("anthropic", "openai", "google", "xai"), or "".
[[nodiscard]] std::string_view vendorOf(std::string_view provider);
// The provider's machine connection ("claude-cli", "codex-cli",
// "google-cli", "grok-cli"), or "".
[[nodiscard]] std::string_view machineConnection(std::string_view provider);
// The provider's home variable ("CLAUDE_CONFIG_DIR", "CODEX_HOME"), or "".
[[nodiscard]] std::string_view profileHomeVar(std::string_view provider);

// `provider-accounts.json` in the product home.
[[nodiscard]] Result<std::string> accountsPath();
// The folder `accounts` in the product home.
[[nodiscard]] Result<std::string> accountsRoot();

// A change that names an id no stored account has; its message is
// "no account" and the quoted id.
inline constexpr Sentinel ErrNoAccount{"no such account"};

// The file's content: the accounts in file order and the active map.
struct AccountFile {
  std::vector<ProviderAccount> Accounts;
  std::map<std::string, std::string, std::less<>> Active;
};
[[nodiscard]] base::Json ToJSON(const AccountFile& f);
// Reads the file's text; an error for anything that is not the file's shape.
[[nodiscard]] Result<AccountFile> parseAccountFile(std::string_view text);

// The one process-wide lock every change of the file holds while it reads,
// changes and writes it.
[[nodiscard]] std::mutex& accountsLock();

// The file as stored; missing, unreadable or unparsable reads as empty.
[[nodiscard]] AccountFile loadAccountFile();
// Writes the file (folder 0700, file 0600, indented JSON and a line feed).
// Callers hold the accounts lock.
[[nodiscard]] Result<> saveAccountFile(const std::vector<ProviderAccount>& accounts,
                                       const std::map<std::string, std::string, std::less<>>& active);

// The label's slug: a to z and 0 to 9 kept, runs of anything else one "-",
// no "-" at either end.
[[nodiscard]] std::string accountSlug(std::string_view label);
// Nothing, or "label: 1 to 40 letters, digits, spaces, dots, dashes or
// underscores".
[[nodiscard]] Result<> validateAccountLabel(std::string_view label);
// A free id: provider "-" slug ("account" for an empty slug), then "-2",
// "-3" ... while taken by any account.
[[nodiscard]] std::string newProviderAccountID(std::string_view provider, std::string_view label,
                                               const std::vector<ProviderAccount>& current);

// Adds the machine's own login of `provider` as an account.
[[nodiscard]] Result<ProviderAccount> addMachineAccount(std::string_view provider, std::string_view label);
// Adds an account with its own home folder (made 0700).
[[nodiscard]] Result<ProviderAccount> addProfileAccount(std::string_view provider, std::string_view label);
// Removes the account (and a home folder inside the accounts root).
[[nodiscard]] Result<> removeAccount(std::string_view id);
// Makes the account the active one of its provider.
[[nodiscard]] Result<> activateAccount(std::string_view id);
// The provider's active account.
[[nodiscard]] std::optional<ProviderAccount> activeAccount(std::string_view provider);
// Marks the account limited until `until` (UTC) for `reason`.
[[nodiscard]] Result<> limitAccount(std::string_view id, base::Time until, std::string_view reason);
// Stores (or, with none, removes) the account's egress setting.
[[nodiscard]] Result<ProviderAccount> setAccountEgress(std::string_view id, std::optional<Setting> setting);
// Nothing, or why the provider's agent program cannot take `setting`.
[[nodiscard]] Result<> egressFits(std::string_view provider, const Setting& setting);

// Records which account's environment was last handed to a process of the
// provider (in memory only).
void noteAccountUse(std::string_view provider, std::string_view id);
// That account's id, or "".
[[nodiscard]] std::string accountPaying(std::string_view provider);
// For a quota signal, marks the account paying for the provider limited
// until the reset the text names, else for one hour.
void noteAccountLimit(std::string_view provider, std::string_view text);

// The active account's lines for the provider (noting its use), or none.
[[nodiscard]] std::vector<std::string> accountProcessEnv(std::string_view provider);
// The whole environment of a Codex process of the active Codex account
// (noting its use); empty means: leave the process environment alone.
[[nodiscard]] std::vector<std::string> codexProcessEnv();
// The whole environment of a `codex app-server` for the login kept in
// `home` ("" for the machine's); empty when nothing needs changing.
[[nodiscard]] std::vector<std::string> codexAppServerEnv(std::string_view home);

}  // namespace qvl::accounts
