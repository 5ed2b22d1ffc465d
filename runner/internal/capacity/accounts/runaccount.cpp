#include "runner/internal/capacity/accounts/runaccount.hpp"

#include <memory>
#include <mutex>

#include "platform/base/crypto.hpp"
#include "platform/base/text.hpp"
#include "platform/proc/proc.hpp"
#include "runner/internal/capacity/accounts/env.hpp"
#include "runner/internal/capacity/broker/capacity.hpp"

namespace qvl::accounts {

namespace {

constexpr std::string_view kRunAccountKey = "accounts.runAccount";

bool sameAccount(const ProviderAccount& a, const ProviderAccount& b) {
  return a.ID == b.ID && a.Provider == b.Provider && a.Home == b.Home && a.AddedAt == b.AddedAt;
}

}  // namespace

MachineIDFunc newRunAccountMachineID(std::function<std::string()> device_id) {
  // The fallback is drawn at its first use, not here: the runner builds
  // this while it starts, and the first random draw of a process opens the
  // crypto library. Copies of the function share the one draw.
  struct Fallback {
    std::once_flag drawn;
    std::string id;
  };
  auto fallback = std::make_shared<Fallback>();
  return [device_id = std::move(device_id), fallback]() -> std::string {
    if (device_id) {
      std::string id = device_id();
      if (!id.empty()) return id;
    }
    std::call_once(fallback->drawn, [&f = *fallback] {
      static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
      // 26 characters of 5 bits each: 130 bits from the secure source.
      const std::string raw = base::RandomBytes(26);
      f.id = "runner:";
      for (unsigned char b : raw) f.id.push_back(kAlphabet[b & 31]);
    });
    return fallback->id;
  };
}

std::string_view runAccountProvider(std::string_view driver) {
  if (driver == "claude-p" || driver == "claude-cli" || driver == "claude-cli-ro" || driver == "claude-chat") {
    return "claude";
  }
  if (driver == "codex-cli" || driver == "codex-chat") return "codex";
  return "";
}

std::optional<ProviderAccount> readRunAccount(std::string_view id) {
  std::lock_guard lock(accountsLock());
  for (auto& a : loadAccountFile().Accounts) {
    if (a.ID == id) return std::move(a);
  }
  return std::nullopt;
}

Result<> validateRunAccount(const ProviderAccount& acct) {
  auto now = readRunAccount(acct.ID);
  if (!now || !sameAccount(*now, acct)) return Fail(Error(std::string(kAccountChanged)));
  return Ok();
}

Context withRunAccount(const Context& ctx, const std::optional<ProviderAccount>& acct) {
  return WithValue(ctx, std::string(kRunAccountKey), acct.value_or(ProviderAccount{}));
}

Result<RunAccount> runAccountFrom(const Context& ctx, std::string_view provider) {
  const auto* held = ctx.Value<ProviderAccount>(kRunAccountKey);
  if (held == nullptr || held->ID.empty()) return RunAccount{};
  if (held->Provider != provider) return Fail(Error(std::string(kProviderMismatch)));
  if (auto r = validateRunAccount(*held); !r) return Fail(r.error());
  ProviderAccount acct = *held;
  // A proxy changed after the start applies.
  if (auto now = readRunAccount(acct.ID)) acct.Egress = now->Egress;
  return RunAccount{.account = std::move(acct), .carries = true};
}

Result<std::vector<std::string>> claudeRunEnv(const Context& ctx, const std::vector<std::string>& base) {
  auto run = runAccountFrom(ctx, "claude");
  if (!run) return Fail(run.error());
  if (!run->account) return claudeEnv(ctx, base);
  if (auto r = run->account->EgressProblem(); !r) return Fail(r.error());
  return withAccountEnv(base, run->account->Env());
}

Result<std::vector<std::string>> codexRunEnv(const Context& ctx) {
  auto run = runAccountFrom(ctx, "codex");
  if (!run) return Fail(run.error());
  if (!run->account) return codexProcessEnv();
  if (auto r = run->account->EgressProblem(); !r) return Fail(r.error());
  return withCodexAccountEnv(proc::ChildEnv(), run->account->Env());
}

std::string connectionOf(std::string_view driver) {
  if (driver == "opencode-local" || driver == "opencode-local-chat") return "opencode-local";
  if (driver.size() >= 6 && driver.starts_with("claude")) return "claude-cli";
  if (driver.size() >= 5 && driver.ends_with("-chat")) return std::string(driver.substr(0, driver.size() - 5)) + "-cli";
  return std::string(driver);
}

std::string runConnection(std::string_view driver, const std::optional<ProviderAccount>& bound) {
  if (!bound) return connectionOf(driver);
  return bound->ConnectionID();
}

void noteRunAccountLimit(const ProviderAccount& acct, std::string_view text) {
  if (!broker::IsQuotaSignal(text)) return;
  const base::Time now = base::Time::Now();
  const base::Time until = parseResetAt(text, now).value_or(now.Add(std::chrono::hours(1)));
  std::lock_guard lock(accountsLock());
  auto file = loadAccountFile();
  for (auto& a : file.Accounts) {
    if (!sameAccount(a, acct)) continue;
    a.Until = until.UTC();
    a.Reason = limitReason(text);
    (void)saveAccountFile(file.Accounts, file.Active);
    return;
  }
}

}  // namespace qvl::accounts
