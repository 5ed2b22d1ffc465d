#include "runner/internal/capacity/accounts/claude_auth.hpp"

#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/base/json_fields.hpp"
#include "platform/base/json_map.hpp"
#include "platform/base/text.hpp"
#include "platform/base/time.hpp"
#include "platform/proc/proc.hpp"
#include "platform/runnerkit/reply.hpp"
#include "runner/internal/models/bought/bought.hpp"

namespace qvl::accounts {

namespace {

using namespace std::chrono_literals;

constexpr base::Duration kKeychainLimit = 10s;
constexpr size_t kMaxPolicy = size_t{64} << 10;
constexpr size_t kMaxOldIndex = size_t{1} << 20;
constexpr std::string_view kOldService = "quorvel-claude-subscription";
constexpr std::string_view kGoneMessage =
    "Quorvel no longer stores Claude subscription tokens. Add your Claude account in QOR: Brain, Your AI, + Claude "
    "subscription";

struct oldItem {
  std::string label;
};

constexpr auto kOldItemFields = base::JsonFields(base::Key("label", &oldItem::label));
Result<> FromJSON(const base::Json& v, oldItem& i) { return base::DecodeFields(v, i, "subscription", kOldItemFields); }

struct oldIndex {
  std::vector<oldItem> items;
};

constexpr auto kOldIndexFields = base::JsonFields(base::Key("items", &oldIndex::items));
Result<> FromJSON(const base::Json& v, oldIndex& x) {
  return base::DecodeFields(v, x, "subscriptions", kOldIndexFields);
}

// Removes `path`; a file already gone is no failure.
bool removed(const std::string& path) {
  auto r = base::Remove(path);
  return r || Is(r.error(), ErrNotExist);
}

}  // namespace

constexpr auto kManagedClaudePolicyFields =
    base::JsonFields(base::Key("present", &ManagedClaudePolicy::present),
                     base::OmitEmpty("forceLoginMethod", &ManagedClaudePolicy::forceLoginMethod),
                     base::OmitEmpty("forceLoginOrgUUID", &ManagedClaudePolicy::forceLoginOrgUUID));
base::Json ToJSON(const ManagedClaudePolicy& p) { return base::EncodeFields(p, kManagedClaudePolicyFields); }

constexpr auto kClaudeAuthStatusFields = base::JsonFields(
    base::Key("mode", &ClaudeAuthStatus::Mode), base::OmitEmpty("account", &ClaudeAuthStatus::Account),
    base::Key("managed", &ClaudeAuthStatus::Managed), base::OmitEmpty("bought", &ClaudeAuthStatus::Bought));
base::Json ToJSON(const ClaudeAuthStatus& s) { return base::EncodeFields(s, kClaudeAuthStatusFields); }

ManagedClaudePolicy parseManagedPolicy(std::string_view text) {
  ManagedClaudePolicy p{.present = true};
  auto v = base::Unmarshal(text);
  if (!v || !v->is_object()) return p;
  const base::Json* method = v->find("forceLoginMethod");
  const base::Json* org = v->find("forceLoginOrgUUID");
  if ((method != nullptr && !method->is_string()) || (org != nullptr && !org->is_string())) return p;
  if (method != nullptr) p.forceLoginMethod = method->as_string();
  if (org != nullptr) p.forceLoginOrgUUID = org->as_string();
  return p;
}

namespace {

std::string defaultPolicyPath() {
#ifdef __APPLE__
  return "/Library/Application Support/ClaudeCode/managed-settings.json";
#else
  return "";
#endif
}

std::mutex g_policy_mu;
std::optional<std::string> g_policy_path;

}  // namespace

std::string managedPolicyPath() {
  std::lock_guard lock(g_policy_mu);
  return g_policy_path ? *g_policy_path : defaultPolicyPath();
}

void setManagedPolicyPath(std::string path) {
  std::lock_guard lock(g_policy_mu);
  g_policy_path = std::move(path);
}

ManagedClaudePolicy readManagedPolicy() {
  const std::string path = managedPolicyPath();
  if (path.empty()) return {};
  auto data = base::ReadFileLimit(path, kMaxPolicy);
  if (!data) return {};
  return parseManagedPolicy(*data);
}

std::optional<ProviderAccount> claudeProfileAccount() {
  for (auto& a : loadAccountFile().Accounts) {
    if (a.Provider == "claude" && !a.Home.empty()) return std::move(a);
  }
  return std::nullopt;
}

bool hasClaudeKeychainLogin(const Context& ctx) {
  if (const std::string program = bought::KeychainProgram(); !program.empty()) {
    proc::Command cmd;
    cmd.argv = {program, "find-generic-password", "-s", "Claude Code-credentials"};
    cmd.timeout = kKeychainLimit;
    cmd.max_output = 64 << 10;
    if (auto out = proc::Run(ctx, cmd); out && out->exit_code == 0 && !out->timed_out) return true;
  }
  auto home = base::UserHomeDir();
  return home && base::Exists(base::Join(*home, ".claude/.credentials.json"));
}

ClaudeAuthStatus probeClaudeAuth(const Context& ctx, const EnvList& env) {
  ClaudeAuthStatus s;
  s.Managed = readManagedPolicy();
  if (auto access = bought::Active()) s.Bought = access->Host();
  if (auto acct = activeAccount("claude"); acct && !acct->Home.empty()) {
    s.Mode = "account";
    s.Account = acct->Label;
  } else if (envHasValue(env, "ANTHROPIC_API_KEY") || envHasValue(env, "ANTHROPIC_AUTH_TOKEN")) {
    s.Mode = "api-key";
  } else if (hasClaudeKeychainLogin(ctx)) {
    s.Mode = "keychain-login";
  }
  return s;
}

Result<> deleteKeychainItem(std::string_view service) {
  const std::string program = bought::KeychainProgram();
  if (program.empty()) return Ok();
  proc::Command cmd;
  cmd.argv = {program, "delete-generic-password", "-s", std::string(service), "-a", bought::KeychainAccount()};
  cmd.timeout = kKeychainLimit;
  cmd.max_output = 64 << 10;
  auto out = proc::Run(Context::Background(), cmd);
  if (!out) return Fail(out.error());
  if (out->exit_code == 0 && !out->timed_out) return Ok();
  if (!out->timed_out && bought::KeychainItemMissing(out->exit_code, out->err)) return Ok();
  return Fail(Error(base::TrimSpace(out->err)));
}

int EraseClaudeTokenLabels() {
  auto home = base::UserHomeDir();
  if (!home) return 0;
  const std::string dir = base::Join(*home, ".quorvel");
  const std::string marker = base::Join(dir, "claude-subscriptions.erased");
  if (base::Exists(marker)) return 0;
  const std::string index = base::Join(dir, "claude-subscriptions.json");
  const std::string keychain_mark = base::Join(dir, "claude-subscription.keychain");

  std::set<std::string> labels;
  if (auto data = base::ReadFileLimit(index, kMaxOldIndex)) {
    oldIndex x;
    if (auto v = base::Unmarshal(*data); v && FromJSON(*v, x)) {
      for (const auto& item : x.items) {
        // Each label names a file of its own in the folder: nothing that
        // could reach another one.
        if (item.label.empty() || item.label.find_first_of(std::string_view("/\\ \0", 4)) != std::string::npos) {
          continue;
        }
        labels.insert(item.label);
      }
    }
  }
  if (auto entries = base::ReadDir(dir)) {
    for (const auto& e : *entries) {
      if (e.is_dir || e.is_symlink) continue;
      if (e.name == "claude-subscription") {
        labels.insert("default");
      } else if (e.name.starts_with("claude-subscription.") && e.name != "claude-subscription.keychain" &&
                 e.name.size() > 20) {
        labels.insert(e.name.substr(20));
      }
    }
  }
  const bool keychain = base::Exists(keychain_mark);
  if (labels.empty() && !keychain) return 0;
  if (keychain) labels.insert("default");

  bool complete = true;
  for (const auto& label : labels) {
    const bool is_default = label == "default";
    const std::string service = is_default ? std::string(kOldService) : std::string(kOldService) + "/" + label;
    // A token whose keychain item stays keeps its file, so the next start
    // still knows to try again.
    if (!deleteKeychainItem(service)) {
      complete = false;
      continue;
    }
    const std::string file = is_default ? "claude-subscription" : "claude-subscription." + label;
    if (!removed(base::Join(dir, file))) complete = false;
  }
  if (complete && !removed(index)) complete = false;
  if (complete && !removed(keychain_mark)) complete = false;
  const int count = static_cast<int>(labels.size());
  if (!complete) return count;
  (void)base::WriteFileAtomic(marker, base::FormatRFC3339(base::Time::Now().UTC()) + "\n", 0600);
  return count;
}

void handleClaudeAuthGet(net::ResponseWriter& w, net::Request& r) {
  (void)runnerkit::WriteJSONValue(w, 200, ToJSON(probeClaudeAuth(r.Context(), proc::WholeEnvironment())));
}

void handleClaudeAuthGone(net::ResponseWriter& w, net::Request&) {
  (void)runnerkit::WriteErr(w, 410, "removed", kGoneMessage);
}

Result<EnvList> claudeEnvFor(const Context& ctx, std::string_view agent, const EnvList& env) {
  if (agent == "codex") {
    const std::vector<std::string> lines = accountProcessEnv("codex");
    if (lines.empty()) return env;
    return withCodexAccountEnv(env, lines);
  }
  if (agent == "claude") return claudeEnv(ctx, env);
  return env;
}

Result<EnvList> claudeEnvForAccount(const Context& ctx, std::string_view agent, std::string_view id,
                                    const EnvList& env) {
  if ((agent == "claude" || agent == "codex") && !id.empty()) {
    for (const auto& a : loadAccountFile().Accounts) {
      if (a.ID != id) continue;
      if (a.Provider != agent) break;
      return agent == "codex" ? withCodexAccountEnv(env, a.Env()) : withAccountEnv(env, a.Env());
    }
    return Fail(Error("that account is not on this machine for this provider"));
  }
  return claudeEnvFor(ctx, agent, env);
}

}  // namespace qvl::accounts
