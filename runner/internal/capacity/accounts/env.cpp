#include "runner/internal/capacity/accounts/env.hpp"

#include <cstdlib>

#include "platform/base/regex.hpp"
#include "platform/base/text.hpp"
#include "platform/base/zoneinfo.hpp"
#include "platform/term/term.hpp"
#include "runner/internal/capacity/accounts/store.hpp"
#include "runner/internal/foundation/secretmask/secretmask.hpp"
#include "runner/internal/models/bought/bought.hpp"

namespace qvl::accounts {

namespace {

constexpr std::string_view kClaudeCredentials[] = {
    "ANTHROPIC_API_KEY",      "ANTHROPIC_AUTH_TOKEN",    "CLAUDE_CODE_OAUTH_TOKEN", "ANTHROPIC_BASE_URL",
    "ANTHROPIC_CUSTOM_HEADERS", "CLAUDE_CODE_USE_BEDROCK", "CLAUDE_CODE_USE_VERTEX",  "CLAUDE_CODE_USE_FOUNDRY",
    "CLAUDE_CODE_USE_MANTLE", "CLAUDE_CODE_USE_ANTHROPIC_AWS"};
constexpr std::string_view kCodexCredentials[] = {"CODEX_HOME",     "CODEX_API_KEY",
                                                  "CODEX_ACCESS_TOKEN", "OPENAI_API_KEY",
                                                  "OPENAI_FEDERATION_RULE_ID", "OPENAI_IDENTITY_TOKEN_FILE"};
constexpr std::string_view kBoughtNames[] = {"ANTHROPIC_API_KEY",  "ANTHROPIC_AUTH_TOKEN", "CLAUDE_CODE_OAUTH_TOKEN",
                                             "ANTHROPIC_BASE_URL", "ANTHROPIC_MODEL",      "ANTHROPIC_DEFAULT_HAIKU_MODEL"};

template <size_t N>
bool inFold(std::string_view name, const std::string_view (&list)[N]) {
  for (auto n : list) {
    if (base::EqualFoldASCII(name, n)) return true;
  }
  return false;
}

template <size_t N>
bool inExact(std::string_view name, const std::string_view (&list)[N]) {
  for (auto n : list) {
    if (name == n) return true;
  }
  return false;
}

template <class Drop>
EnvList keepThen(const EnvList& env, const EnvList& tail, Drop drop) {
  EnvList out;
  out.reserve(env.size() + tail.size());
  for (const auto& e : env) {
    if (!drop(envName(e))) out.push_back(e);
  }
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

}  // namespace

std::string_view envName(std::string_view entry) {
  const size_t eq = entry.find('=');
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

bool setsName(const EnvList& env, std::string_view name) {
  for (const auto& e : env) {
    if (envName(e) == name) return true;
  }
  return false;
}

bool envHasValue(const EnvList& env, std::string_view name) {
  for (const auto& e : env) {
    const size_t eq = e.find('=');
    if (eq == std::string::npos || std::string_view(e).substr(0, eq) != name) continue;
    if (!base::TrimSpace(std::string_view(e).substr(eq + 1)).empty()) return true;
  }
  return false;
}

EnvList withAccountEnv(const EnvList& env, const EnvList& account) {
  return keepThen(env, account, [&](std::string_view name) {
    return base::EqualFoldASCII(name, "CLAUDE_CONFIG_DIR") || setsName(account, name) ||
           inFold(name, kClaudeCredentials);
  });
}

EnvList withCodexAccountEnv(const EnvList& env, const EnvList& account) {
  return keepThen(env, account,
                  [&](std::string_view name) { return setsName(account, name) || inFold(name, kCodexCredentials); });
}

EnvList overlayEnv(const EnvList& env, const EnvList& overlay) {
  return keepThen(env, overlay, [&](std::string_view name) { return setsName(overlay, name); });
}

Result<BoughtEnv> boughtClaudeEnv(const Context& ctx, const EnvList& env) {
  auto access = bought::Active();
  if (!access) return BoughtEnv{};
  auto key = bought::Key(ctx, access->ID);
  std::string reason;
  if (!key) {
    reason = key.error().Message();
  } else if (key->empty()) {
    reason = "the key is not on this machine any more";
  }
  if (!reason.empty()) {
    return Failf(
        "the bought access {} is chosen for Claude on this machine, but its key could not be read ({}); the run did "
        "not start so it would not bill another login: choose the access again in QOR or stop it there",
        access->Host(), reason);
  }
  EnvList tail{"ANTHROPIC_BASE_URL=" + access->BaseURL,
               (access->Auth == "x-api-key" ? "ANTHROPIC_API_KEY=" : "ANTHROPIC_AUTH_TOKEN=") + *key};
  if (!access->Model.empty()) {
    tail.push_back("ANTHROPIC_MODEL=" + access->Model);
    tail.push_back("ANTHROPIC_DEFAULT_HAIKU_MODEL=" + access->Model);
  }
  return BoughtEnv{.chosen = true, .env = keepThen(env, tail, [](std::string_view name) {
                     return name == "CLAUDE_CONFIG_DIR" || inExact(name, kBoughtNames);
                   })};
}

std::vector<std::string> boughtEnvNames(const EnvList& env) {
  std::vector<std::string> names;
  if (!bought::Active()) return names;
  for (const auto& e : env) {
    const std::string_view name = envName(e);
    if (inExact(name, kBoughtNames)) names.emplace_back(name);
  }
  return names;
}

Result<EnvList> claudeEnv(const Context& ctx, const EnvList& env) {
  auto bought = boughtClaudeEnv(ctx, env);
  if (!bought) return Fail(bought.error());
  if (bought->chosen) return std::move(bought->env);
  const EnvList account = accountProcessEnv("claude");
  if (account.empty()) return env;
  if (setsName(account, "CLAUDE_CONFIG_DIR")) {
    return keepThen(env, account, [](std::string_view name) {
      return base::EqualFoldASCII(name, "CLAUDE_CONFIG_DIR") || inFold(name, kClaudeCredentials);
    });
  }
  return overlayEnv(env, account);
}

std::string limitReason(std::string_view message) {
  std::string text = base::TrimSpace(message);
  const size_t nl = text.find_first_of("\r\n");
  if (nl != std::string::npos) text = base::TrimSpace(std::string_view(text).substr(0, nl));
  // Kept in the account file and shown to the person's apps: a key in the
  // provider's words is masked and controls are made visible before the
  // cut, which ends on a whole character.
  text = base::TrimSpace(term::Visible(secretmask::Mask(text).text));
  text.resize(base::CharStart(text, 160));
  if (text.empty()) return "the provider reported a limit";
  return text;
}

std::optional<base::Time> parseResetAt(std::string_view message, base::Time now) {
  static const base::Regex re = base::Regex::MustCompile(R"((?i)reset[s]?(?:\s+at)?\s+(\d{1,2})(?::(\d{2}))?\s*(am|pm)?)");
  auto m = re.FindSubmatch(message);
  if (!m) return std::nullopt;
  int hour = std::atoi((*m)[1].c_str());
  const int minute = (*m)[2].empty() ? 0 : std::atoi((*m)[2].c_str());
  if (hour >= 24 || minute >= 60) return std::nullopt;
  const std::string half = base::ToLower((*m)[3]);
  if (half == "am" && hour == 12) hour = 0;
  if (half == "pm" && hour < 12) hour += 12;
  base::CivilTime c = now.Civil();
  c.hour = hour;
  c.minute = minute;
  c.second = 0;
  c.nanosecond = 0;
  // A clock time across tonight's change of offset is read in the offset it
  // falls in.
  base::Time at = base::FromCivilInZoneOf(c, now);
  if (at.After(now)) return at;
  return at.Add(std::chrono::hours(24));
}

}  // namespace qvl::accounts
