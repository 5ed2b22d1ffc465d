#include "runner/internal/forge/forge/accounts.hpp"

#include <algorithm>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/forge/forge/access.hpp"
#include "runner/internal/forge/forge/client.hpp"
#include "runner/internal/forge/forge/pulls.hpp"

namespace qvl::forge {

using base::Json;

namespace {

std::vector<std::string> stringsOf(const Json* v) {
  std::vector<std::string> out;
  if (v == nullptr || !v->is_array()) return out;
  for (size_t i = 0; i < v->size(); ++i) {
    if ((*v)[i].is_string()) out.push_back((*v)[i].as_string());
  }
  return out;
}

constexpr base::Duration kProbeFor = std::chrono::minutes(30);

// The members of an account that `ToJSON` and `accountFromJSON` speak for.
bool knownAccountMember(std::string_view key) {
  static constexpr std::string_view kKnown[] = {"id",     "host",    "login",   "name",    "avatarUrl",
                                                "orgs",   "scopes",  "default", "addedAt", "gitName",
                                                "gitEmail", "needsSignIn"};
  // Read as the decoder reads them, letter case aside.
  return std::any_of(std::begin(kKnown), std::end(kKnown),
                     [&](std::string_view k) { return base::EqualFoldASCII(k, key); });
}

}  // namespace

Json ToJSON(const GitHubAccount& a) {
  Json j = Json::object();
  j["id"] = a.id;
  j["host"] = a.host;
  j["login"] = a.login;
  if (!a.name.empty()) j["name"] = a.name;
  if (!a.avatarUrl.empty()) j["avatarUrl"] = a.avatarUrl;
  j["orgs"] = Json(a.orgs);
  j["scopes"] = Json(a.scopes);
  j["default"] = a.isDefault;
  j["addedAt"] = a.addedAt;
  if (!a.gitName.empty()) j["gitName"] = a.gitName;
  if (!a.gitEmail.empty()) j["gitEmail"] = a.gitEmail;
  if (a.needsSignIn) j["needsSignIn"] = true;
  return j;
}

GitHubAccount accountFromJSON(const Json& j) {
  GitHubAccount a;
  a.id = j.value("id", std::string());
  a.host = j.value("host", std::string());
  a.login = j.value("login", std::string());
  a.name = j.value("name", std::string());
  a.avatarUrl = j.value("avatarUrl", std::string());
  a.orgs = stringsOf(base::Field(j, "orgs"));
  a.scopes = stringsOf(base::Field(j, "scopes"));
  a.isDefault = j.value("default", false);
  a.addedAt = j.value("addedAt", std::string());
  a.gitName = j.value("gitName", std::string());
  a.gitEmail = j.value("gitEmail", std::string());
  a.needsSignIn = j.value("needsSignIn", false);
  return a;
}

AccountStore::AccountStore(std::string dir, std::shared_ptr<tokenVault> vault)
    : dir_(std::move(dir)), path_(base::Join(dir_, "github-accounts.json")), vault_(std::move(vault)) {}

Result<AccountStore::File> AccountStore::read() const {
  File f;
  auto read = readStoreObject(path_);
  if (!read) return Fail(read.error());
  if (!*read) return f;
  const Json& j = **read;
  // A shape this store cannot hold is refused, not read around: what it
  // skipped would be gone at the next write.
  auto refuse = [&](std::string_view why) { return Fail(Errorf("read {}: {}", path_, why)); };
  for (const auto& [key, value] : j.as_object()) {
    if (base::EqualFoldASCII(key, "accounts")) {
      if (value.is_null()) continue;
      if (!value.is_array()) return refuse("accounts is not a list");
      for (size_t i = 0; i < value.size(); ++i) {
        const Json& item = value[i];
        if (!item.is_object()) return refuse(fmt::format("account {} is not an object", i));
        GitHubAccount a = accountFromJSON(item);
        Json::Object rest;
        for (const auto& [k, v] : item.as_object()) {
          if (!knownAccountMember(k)) rest.emplace_back(k, v);
        }
        if (!rest.empty()) f.accountOthers[a.id] = std::move(rest);
        f.accounts.push_back(std::move(a));
      }
    } else if (base::EqualFoldASCII(key, "bindings")) {
      if (value.is_null()) continue;
      if (!value.is_object()) return refuse("bindings is not an object");
      for (const auto& [k, v] : value.as_object()) {
        if (!v.is_string()) return refuse(fmt::format("the binding {} is not a string", base::Quote(k)));
        f.bindings[k] = v.as_string();
      }
    } else {
      f.others.emplace_back(key, value);
    }
  }
  return f;
}

Result<> AccountStore::write(const File& f) const {
  if (auto r = base::MkdirAll(dir_, 0700); !r) return r;
  Json j = Json::object();
  Json acc = Json::array();
  for (const auto& a : f.accounts) {
    Json one = ToJSON(a);
    if (auto rest = f.accountOthers.find(a.id); rest != f.accountOthers.end()) {
      for (const auto& [k, v] : rest->second) one.as_object().emplace_back(k, v);
    }
    acc.push_back(std::move(one));
  }
  j["accounts"] = std::move(acc);
  Json b = Json::object();
  for (const auto& [k, v] : f.bindings) b[k] = v;
  j["bindings"] = std::move(b);
  for (const auto& [k, v] : f.others) j.as_object().emplace_back(k, v);
  return base::WriteFileAtomic(path_, base::MarshalIndent(j) + "\n", 0600);
}

Result<std::vector<GitHubAccount>> AccountStore::List() {
  std::lock_guard lock(mu_);
  auto f = read();
  if (!f) return Fail(f.error());
  std::stable_sort(f->accounts.begin(), f->accounts.end(),
                   [](const GitHubAccount& a, const GitHubAccount& b) { return a.login < b.login; });
  return std::move(f->accounts);
}

Result<GitHubAccount> AccountStore::Add(const Context& ctx, std::string_view token, GitHubAccount account) {
  std::lock_guard lock(mu_);
  auto f = read();
  if (!f) return Fail(f.error());
  account.addedAt = base::FormatRFC3339(base::Time::Now());
  account.needsSignIn = false;
  auto same = std::find_if(f->accounts.begin(), f->accounts.end(), [&](const GitHubAccount& a) {
    return a.host == account.host && base::EqualFold(a.login, account.login);
  });
  if (same != f->accounts.end()) {
    account.id = same->id;
    account.isDefault = same->isDefault;
    *same = account;
  } else {
    account.id = base::ToLower(account.host + ":" + account.login);
    if (f->accounts.empty()) account.isDefault = true;
    f->accounts.push_back(account);
  }
  if (auto r = vault_->Set(ctx, account.host, account.login, token); !r) return Fail(r.error());
  if (auto r = write(*f); !r) return Fail(r.error());
  access_.clear();
  return account;
}

Result<> AccountStore::Remove(const Context& ctx, std::string_view id) {
  std::lock_guard lock(mu_);
  auto f = read();
  if (!f) return Fail(f.error());
  auto it = std::find_if(f->accounts.begin(), f->accounts.end(), [&](const GitHubAccount& a) { return a.id == id; });
  if (it == f->accounts.end()) return Fail(Error(ErrAccountNotFound));
  const GitHubAccount removed = *it;
  f->accounts.erase(it);
  std::erase_if(f->bindings, [&](const auto& kv) { return kv.second == id; });
  if (removed.isDefault && !f->accounts.empty()) f->accounts.front().isDefault = true;
  (void)vault_->Delete(ctx, removed.host, removed.login);
  access_.clear();
  return write(*f);
}

Result<> AccountStore::SetDefault(std::string_view id) {
  std::lock_guard lock(mu_);
  auto f = read();
  if (!f) return Fail(f.error());
  bool found = false;
  for (auto& a : f->accounts) {
    a.isDefault = a.id == id;
    found = found || a.isDefault;
  }
  if (!found) return Fail(Error(ErrAccountNotFound));
  return write(*f);
}

Result<> AccountStore::Bind(std::string_view key, std::string_view id) {
  std::lock_guard lock(mu_);
  auto f = read();
  if (!f) return Fail(f.error());
  if (id.empty()) {
    f->bindings.erase(std::string(key));
  } else {
    if (std::none_of(f->accounts.begin(), f->accounts.end(), [&](const GitHubAccount& a) { return a.id == id; })) {
      return Fail(Error(ErrAccountNotFound));
    }
    f->bindings[std::string(key)] = std::string(id);
  }
  return write(*f);
}

void AccountStore::markNeedsSignIn(std::string_view id, bool flag) {
  std::lock_guard lock(mu_);
  auto f = read();
  if (!f) return;
  for (auto& a : f->accounts) {
    if (a.id == id && a.needsSignIn != flag) {
      a.needsSignIn = flag;
      (void)write(*f);
      return;
    }
  }
}

bool AccountStore::seesRepo(const Context& ctx, std::string_view owner, std::string_view repo,
                            const GitHubAccount& account) {
  auto token = vault_->Get(ctx, account.host, account.login);
  if (!token) return false;
  auto r = repoAccess(ctx, *token, owner, repo);
  std::fill(token->begin(), token->end(), '\0');
  if (!r && Is(r.error(), ErrTokenRejected)) markNeedsSignIn(account.id, true);
  return r.has_value();
}

AccessProbe AccountStore::probe() {
  return [this](const Context& ctx, std::string_view owner, std::string_view repo, const GitHubAccount& a) {
    return seesRepo(ctx, owner, repo, a);
  };
}

std::optional<AccountChoice> AccountStore::accountFor(const Context& ctx, const AccessProbe& sees,
                                                      const RemoteInfo& info) {
  if (info.Host.empty() || info.Path.empty() || info.Protocol != "https") return std::nullopt;
  const std::string key = info.Host + "/" + info.Path;
  File f;
  {
    std::lock_guard lock(mu_);
    auto r = read();
    if (!r || r->accounts.empty()) return std::nullopt;
    f = std::move(*r);
  }
  auto byID = [&](std::string_view id) -> const GitHubAccount* {
    for (const auto& a : f.accounts) {
      if (a.id == id) return &a;
    }
    return nullptr;
  };
  // A binding names an account by id alone; one of another host would hand
  // that host's token to this remote, so it is passed over.
  if (auto b = f.bindings.find(key); b != f.bindings.end()) {
    if (const GitHubAccount* a = byID(b->second); a != nullptr && base::EqualFold(a->host, info.Host)) {
      return AccountChoice{*a, "pinned"};
    }
  }
  std::vector<GitHubAccount> candidates;
  for (const auto& a : f.accounts) {
    if (a.host == info.Host && !a.needsSignIn) candidates.push_back(a);
  }
  if (candidates.size() == 1) return AccountChoice{candidates.front(), "only"};
  if (candidates.empty()) return std::nullopt;
  if (auto owner_repo = ownerRepoOf(info.Path); owner_repo && sees) {
    {
      std::lock_guard lock(mu_);
      if (auto it = access_.find(key);
          it != access_.end() && base::Time::Now().Sub(it->second.at) < kProbeFor) {
        if (const GitHubAccount* a = byID(it->second.accountID)) return AccountChoice{*a, "probe"};
      }
    }
    // The probe runs without the lock: it may mark an account itself.
    const Context host_ctx = WithValue(ctx, std::string(kForgeHostKey), info.Host);
    for (const auto& c : candidates) {
      if (sees(host_ctx, owner_repo->first, owner_repo->second, c)) {
        std::lock_guard lock(mu_);
        access_[key] = Probe{.accountID = c.id, .at = base::Time::Now()};
        return AccountChoice{c, "probe"};
      }
    }
  }
  for (const auto& c : candidates) {
    if (c.isDefault) return AccountChoice{c, "default"};
  }
  return std::nullopt;
}

Result<std::shared_ptr<AccountStore>> NewAccountStore(std::string product_home) {
  if (product_home.empty()) return Fail(Error("the home folder is unknown"));
  auto vault = newTokenVault(product_home);
  return std::make_shared<AccountStore>(std::move(product_home), std::move(vault));
}

MachineToken machineToken(const Context& ctx, AccountStore* store) {
  if (store != nullptr) {
    if (auto list = store->List()) {
      std::stable_partition(list->begin(), list->end(), [](const GitHubAccount& a) { return a.isDefault; });
      for (const auto& a : *list) {
        if (!base::EqualFold(a.host, githubHost()) || a.needsSignIn) continue;
        auto token = store->vault().Get(ctx, a.host, a.login);
        if (token && !token->empty()) return MachineToken{*token, a.login, "profile", a.id};
      }
    }
  }
  const AmbientTokenLookup outside = ambientTokenLookup();
  if (!outside) return {};
  auto home = base::UserHomeDir();
  auto [token, source] = outside(ctx, home ? *home : std::string(), githubHost());
  if (token.empty()) return {};
  return MachineToken{.token = std::move(token), .login = "", .source = std::move(source), .accountID = ""};
}

std::optional<std::pair<std::string, std::string>> ownerRepoOf(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const auto parts = base::Split(path, "/");
  if (parts.size() != 2 || parts[0].empty() || parts[1].empty()) return std::nullopt;
  return std::pair{parts[0], parts[1]};
}

}  // namespace qvl::forge
