#include "runner/internal/capacity/accounts/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <mutex>

#include "platform/base/beneath.hpp"
#include "platform/base/fd.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json_fields.hpp"
#include "platform/base/json_map.hpp"
#include "platform/base/regex.hpp"
#include "platform/base/text.hpp"
#include "platform/homedir/homedir.hpp"
#include "platform/proc/proc.hpp"
#include "runner/internal/capacity/accounts/env.hpp"
#include "runner/internal/capacity/broker/capacity.hpp"

namespace qvl::accounts {

namespace {

using base::Json;

// The account file is small; anything bigger is not ours.
constexpr size_t kMaxAccountFile = size_t{4} << 20;

}  // namespace

std::mutex& accountsLock() {
  static std::mutex mu;
  return mu;
}

namespace {

std::mutex& payingMu() {
  static std::mutex mu;
  return mu;
}
std::map<std::string, std::string, std::less<>>& paying() {
  static std::map<std::string, std::string, std::less<>> m;
  return m;
}

base::Time nowUTC() { return base::Time::Now().UTC(); }

// The file for a change: a missing file is empty; a file that exists but
// cannot be read or parsed refuses the change, so that writing the change
// does not throw away every account it holds.
Result<AccountFile> loadForChange() {
  auto path = accountsPath();
  if (!path) return Fail(path.error());
  if (!base::Exists(*path)) return AccountFile{};
  auto data = base::ReadFileLimit(*path, kMaxAccountFile);
  if (!data) return Fail(Wrap(data.error(), "provider accounts"));
  auto parsed = parseAccountFile(*data);
  if (!parsed) return Fail(Wrap(parsed.error(), "provider accounts: " + *path + " cannot be read"));
  return parsed;
}

// Removes the home of a profile account, and only that: the folder must be
// exactly <accountsRoot>/<provider>/<folder of its id> once cleaned, and
// none of the three folders may be a link. Each is opened without following
// a link and the home removed inside its parent's descriptor, so a link put
// anywhere on the way cannot send the removal elsewhere. Every
// failure leaves things as they are.
void removeProfileHome(const ProviderAccount& acct) {
  if (acct.Home.empty() || !base::HasPrefix(acct.ID, acct.Provider + "-")) return;
  auto root = accountsRoot();
  if (!root) return;
  const std::string folder = acct.ID.substr(acct.Provider.size() + 1);
  if (folder.empty() || folder == "." || folder == ".." || folder.find('/') != std::string::npos ||
      acct.Provider.empty() || acct.Provider.find('/') != std::string::npos || acct.Provider == "." ||
      acct.Provider == "..") {
    return;
  }
  if (base::Clean(acct.Home) != base::Join(base::Clean(*root), acct.Provider, folder)) return;
  const base::Fd root_fd(::open(root->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (root_fd.get() < 0) return;
  const base::Fd provider_fd(
      ::openat(root_fd.get(), acct.Provider.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (provider_fd.get() < 0) return;
  struct stat st {};
  if (::fstatat(provider_fd.get(), folder.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) return;
  (void)base::RemoveAllAt(provider_fd.get(), folder);
}

ProviderAccount* findByID(std::vector<ProviderAccount>& list, std::string_view id) {
  for (auto& a : list) {
    if (a.ID == id) return &a;
  }
  return nullptr;
}

// Changes the stored account `id` by `change` and saves the file, all under
// the accounts lock: an unknown id, a file that cannot be read or a change
// that fails leaves the file as it was.
template <class Change>
Result<> changeAccount(std::string_view id, Change&& change) {
  std::lock_guard lock(accountsLock());
  auto file = loadForChange();
  if (!file) return Fail(file.error());
  ProviderAccount* a = findByID(file->Accounts, id);
  if (a == nullptr) return Fail(Error("no account " + base::Quote(id), ErrNoAccount));
  if (auto r = change(*file, *a); !r) return r;
  return saveAccountFile(file->Accounts, file->Active);
}

// What the accounts know of each provider by name.
struct ProviderNames {
  std::string_view provider;
  std::string_view vendor;
  std::string_view connection;  // the machine connection
  std::string_view home_var;    // "" where it has none
};
constexpr ProviderNames kProviders[] = {
    {"claude", "anthropic", "claude-cli", "CLAUDE_CONFIG_DIR"},
    {"codex", "openai", "codex-cli", "CODEX_HOME"},
    {"gemini", "google", "google-cli", ""},
    {"grok", "xai", "grok-cli", ""},
};

// The names of `provider`, all "" for a provider the accounts do not know.
const ProviderNames& namesOf(std::string_view provider) {
  static constexpr ProviderNames kUnknown{};
  for (const ProviderNames& n : kProviders) {
    if (n.provider == provider) return n;
  }
  return kUnknown;
}

}  // namespace

// ---- the record ----

std::string_view vendorOf(std::string_view provider) { return namesOf(provider).vendor; }

std::string_view machineConnection(std::string_view provider) { return namesOf(provider).connection; }

std::string_view profileHomeVar(std::string_view provider) { return namesOf(provider).home_var; }

std::string ProviderAccount::ConnectionID() const {
  const std::string_view conn = machineConnection(Provider);
  if (conn.empty()) return "";
  if (Home.empty()) return std::string(conn);
  return std::string(conn) + ":" + ID;
}

Result<> ProviderAccount::EgressProblem() const {
  if (!Egress) return Ok();
  auto url = URL(*Egress);
  if (!url) return Fail(url.error());
  return Ok();
}

std::vector<std::string> ProviderAccount::Env() const {
  std::vector<std::string> out;
  if (const std::string_view var = profileHomeVar(Provider); !Home.empty() && !var.empty()) {
    out.push_back(std::string(var) + "=" + Home);
  }
  if (Egress) {
    for (auto& line : SettingEnv(*Egress)) out.push_back(std::move(line));
  }
  return out;
}

// The file keeps its times in UTC, whatever offset they were taken in.
constexpr auto kProviderAccountFields = base::JsonFields(
    base::Key("id", &ProviderAccount::ID), base::Key("provider", &ProviderAccount::Provider),
    base::Key("label", &ProviderAccount::Label), base::OmitEmpty("home", &ProviderAccount::Home),
    base::Key("addedAt", &ProviderAccount::AddedAt).InUTC(), base::OmitEmpty("until", &ProviderAccount::Until).InUTC(),
    base::OmitEmpty("reason", &ProviderAccount::Reason), base::OmitEmpty("egress", &ProviderAccount::Egress));

Json ToJSON(const ProviderAccount& a) { return base::EncodeFields(a, kProviderAccountFields); }
Result<> FromJSON(const Json& v, ProviderAccount& a) {
  return base::DecodeFields(v, a, "ProviderAccount", kProviderAccountFields);
}

// ---- the file ----

Result<std::string> accountsPath() {
  auto home = base::UserHomeDir();
  if (!home) return Fail(home.error());
  return base::Join(homedir::ProductHome(*home), "provider-accounts.json");
}

Result<std::string> accountsRoot() {
  auto home = base::UserHomeDir();
  if (!home) return Fail(home.error());
  return base::Join(homedir::ProductHome(*home), "accounts");
}

Json ToJSON(const AccountFile& f) {
  Json o = Json::object();
  Json list = Json::array();
  for (const auto& a : f.Accounts) list.push_back(ToJSON(a));
  o["accounts"] = std::move(list);
  if (!f.Active.empty()) o["active"] = Json(f.Active);
  return o;
}

Result<AccountFile> parseAccountFile(std::string_view text) {
  auto v = base::Unmarshal(text);
  if (!v) return Fail(v.error());
  AccountFile f;
  base::ObjectMapper m(*v, "accountFile");
  m.Map("accounts", f.Accounts).Map("active", f.Active);
  if (auto r = m.Done(); !r) return Fail(r.error());
  return f;
}

AccountFile loadAccountFile() {
  auto path = accountsPath();
  if (!path) return {};
  auto data = base::ReadFileLimit(*path, kMaxAccountFile);
  if (!data) return {};
  auto parsed = parseAccountFile(*data);
  if (!parsed) return {};
  return std::move(*parsed);
}

Result<> saveAccountFile(const std::vector<ProviderAccount>& accounts,
                         const std::map<std::string, std::string, std::less<>>& active) {
  auto path = accountsPath();
  if (!path) return Fail(path.error());
  if (auto r = base::MkdirAll(base::Dir(*path), 0700); !r) return r;
  const std::string text = base::MarshalIndent(ToJSON(AccountFile{.Accounts = accounts, .Active = active})) + "\n";
  // Written through a temporary file and a rename, so a crash mid-write
  // leaves the previous accounts whole; the new file is 0600 whatever mode
  // the old one had.
  if (auto r = base::WriteFileAtomic(*path, text, 0600); !r) return r;
  return base::Chmod(*path, 0600);
}

namespace {

// Writes `accounts` with the active map read afresh from the file.
Result<> saveAccounts(const std::vector<ProviderAccount>& accounts) {
  auto current = loadForChange();
  if (!current) return Fail(current.error());
  return saveAccountFile(accounts, current->Active);
}

}  // namespace

// ---- ids and labels ----

std::string accountSlug(std::string_view label) {
  const std::string lower = base::ToLower(base::TrimSpace(label));
  std::string out;
  for (char ch : lower) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(static_cast<char>(c));
    } else if (!out.empty() && out.back() != '-') {
      out.push_back('-');
    }
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  while (!out.empty() && out.front() == '-') out.erase(out.begin());
  return out;
}

Result<> validateAccountLabel(std::string_view label) {
  static const base::Regex re = base::Regex::MustCompile(R"(^[\p{L}\p{N}][\p{L}\p{N} ._-]{0,39}$)");
  if (!re.Match(base::TrimSpace(label))) return Failf("label: 1 to 40 letters, digits, spaces, dots, dashes or underscores");
  return Ok();
}

std::string newProviderAccountID(std::string_view provider, std::string_view label,
                                 const std::vector<ProviderAccount>& current) {
  std::string slug = accountSlug(label);
  if (slug.empty()) slug = "account";
  const auto taken = [&](const std::string& id) {
    return std::any_of(current.begin(), current.end(), [&](const ProviderAccount& a) { return a.ID == id; });
  };
  const std::string first = std::string(provider) + "-" + slug;
  std::string id = first;
  for (int n = 2; taken(id); ++n) id = first + "-" + std::to_string(n);
  return id;
}

// ---- changes ----

// Names `acct` for `provider` and `label`, dates it now, and saves it as
// the last account of `file`.
Result<ProviderAccount> saveNewAccount(AccountFile& file, ProviderAccount acct, std::string_view provider,
                                       std::string_view label) {
  acct.Provider = std::string(provider);
  acct.Label = base::TrimSpace(label);
  acct.AddedAt = nowUTC();
  file.Accounts.push_back(acct);
  if (auto r = saveAccounts(file.Accounts); !r) return Fail(r.error());
  return acct;
}

Result<ProviderAccount> addMachineAccount(std::string_view provider, std::string_view label) {
  if (machineConnection(provider).empty()) return Failf("unknown provider {}", base::Quote(provider));
  if (auto r = validateAccountLabel(label); !r) return Fail(r.error());
  std::lock_guard lock(accountsLock());
  auto file = loadForChange();
  if (!file) return Fail(file.error());
  for (const auto& a : file->Accounts) {
    if (a.Provider == provider && a.Home.empty()) {
      return Failf("the {} login of this machine is already saved as {}", provider, base::Quote(a.Label));
    }
  }
  ProviderAccount acct;
  acct.ID = newProviderAccountID(provider, label, file->Accounts);
  return saveNewAccount(*file, std::move(acct), provider, label);
}

Result<ProviderAccount> addProfileAccount(std::string_view provider, std::string_view label) {
  if (profileHomeVar(provider).empty()) {
    return Failf(
        "{} has no verified per-account directory, so a second login cannot be kept apart; use its own sign-in",
        provider);
  }
  if (auto r = validateAccountLabel(label); !r) return Fail(r.error());
  auto root = accountsRoot();
  if (!root) return Fail(root.error());
  std::lock_guard lock(accountsLock());
  auto file = loadForChange();
  if (!file) return Fail(file.error());
  ProviderAccount acct;
  acct.ID = newProviderAccountID(provider, label, file->Accounts);
  const std::string folder = acct.ID.substr(provider.size() + 1);
  acct.Home = base::Join(*root, std::string(provider), folder);
  if (auto r = base::MkdirAll(acct.Home, 0700); !r) return Fail(r.error());
  return saveNewAccount(*file, std::move(acct), provider, label);
}

Result<> removeAccount(std::string_view id) {
  std::optional<ProviderAccount> removed;
  {
    std::lock_guard lock(accountsLock());
    auto file = loadForChange();
    if (!file) return Fail(file.error());
    std::vector<ProviderAccount> kept;
    for (auto& a : file->Accounts) {
      if (a.ID == id) {
        removed = a;
      } else {
        kept.push_back(std::move(a));
      }
    }
    if (!removed) return Fail(Error("no account " + base::Quote(id), ErrNoAccount));
    auto active = file->Active;
    if (auto it = active.find(removed->Provider); it != active.end() && it->second == id) active.erase(it);
    if (auto r = saveAccountFile(kept, active); !r) return r;
  }
  removeProfileHome(*removed);
  return Ok();
}

Result<> activateAccount(std::string_view id) {
  return changeAccount(id, [](AccountFile& file, ProviderAccount& a) -> Result<> {
    file.Active[a.Provider] = a.ID;
    return Ok();
  });
}

std::optional<ProviderAccount> activeAccount(std::string_view provider) {
  AccountFile file = loadAccountFile();
  auto it = file.Active.find(provider);
  if (it == file.Active.end()) return std::nullopt;
  for (auto& a : file.Accounts) {
    if (a.ID == it->second && a.Provider == provider) return std::move(a);
  }
  return std::nullopt;
}

Result<> limitAccount(std::string_view id, base::Time until, std::string_view reason) {
  return changeAccount(id, [&](AccountFile&, ProviderAccount& a) -> Result<> {
    a.Until = until.UTC();
    a.Reason = std::string(reason);
    return Ok();
  });
}

Result<> egressFits(std::string_view provider, const Setting& setting) {
  const Setting s = Normalize(setting);
  if (provider == "codex") return Ok();
  if (provider == "claude") {
    if (s.Kind == "socks5") {
      return Failf("Claude Code supports HTTP proxies only: set an HTTP proxy for this account, or direct");
    }
    return Ok();
  }
  return Failf("a proxy per account works for Claude and ChatGPT (Codex) accounts only for now");
}

Result<ProviderAccount> setAccountEgress(std::string_view id, std::optional<Setting> setting) {
  if (setting) {
    if (auto r = Validate(*setting); !r) return Fail(r.error());
    setting = Normalize(*setting);
  }
  ProviderAccount stored;
  auto changed = changeAccount(id, [&](AccountFile&, ProviderAccount& a) -> Result<> {
    if (setting) {
      if (auto r = egressFits(a.Provider, *setting); !r) return r;
    }
    a.Egress = setting;
    stored = a;
    return Ok();
  });
  if (!changed) return Fail(changed.error());
  return stored;
}

// ---- paying accounts and limits ----

void noteAccountUse(std::string_view provider, std::string_view id) {
  std::lock_guard lock(payingMu());
  paying()[std::string(provider)] = std::string(id);
}

std::string accountPaying(std::string_view provider) {
  std::lock_guard lock(payingMu());
  auto it = paying().find(provider);
  return it == paying().end() ? "" : it->second;
}

void noteAccountLimit(std::string_view provider, std::string_view text) {
  if (base::TrimSpace(text).empty() || !broker::IsQuotaSignal(text)) return;
  const std::string id = accountPaying(provider);
  if (id.empty()) return;
  const base::Time now = base::Time::Now();
  const base::Time until = parseResetAt(text, now).value_or(now.Add(std::chrono::hours(1)));
  (void)limitAccount(id, until, limitReason(text));
}

// ---- process environments ----

std::vector<std::string> accountProcessEnv(std::string_view provider) {
  auto acct = activeAccount(provider);
  if (!acct) return {};
  noteAccountUse(provider, acct->ID);
  return acct->Env();
}

std::vector<std::string> codexProcessEnv() {
  auto acct = activeAccount("codex");
  if (!acct) return {};
  noteAccountUse("codex", acct->ID);
  return withCodexAccountEnv(proc::ChildEnv(), acct->Env());
}

std::vector<std::string> codexAppServerEnv(std::string_view home) {
  std::vector<std::string> lines;
  if (!home.empty()) lines.push_back("CODEX_HOME=" + std::string(home));
  for (const auto& a : loadAccountFile().Accounts) {
    if (a.Provider == "codex" && a.Home == home && a.Egress) {
      for (auto& l : SettingEnv(*a.Egress)) lines.push_back(std::move(l));
      break;
    }
  }
  if (lines.empty()) return {};
  return overlayEnv(proc::ChildEnv(), lines);
}

}  // namespace qvl::accounts
