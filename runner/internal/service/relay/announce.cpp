#include "runner/internal/service/relay/announce.hpp"

#include <algorithm>

#include "platform/base/text.hpp"
#include "platform/net/http.hpp"
#include "runner/internal/foundation/profile/profile.hpp"
#include "runner/internal/foundation/secretmask/secretmask.hpp"
#include "runner/internal/service/relay/relayed.hpp"

namespace qvl::relay {

namespace {

using namespace std::chrono_literals;

constexpr size_t kMaxAccountsPerProvider = 64;
constexpr size_t kMaxBought = 16;
constexpr size_t kMaxKeysPerAgent = 64;
constexpr size_t kMaxWindows = 4;
constexpr size_t kMaxProjects = 40;
constexpr size_t kMaxSessions = 80;
constexpr size_t kSnapshotText = 120;

// A time as given: kept when it is there and not null.
void putTime(base::Json& to, const base::Json& from, std::string_view key) {
  const base::Json* f = from.is_object() ? from.find(key) : nullptr;
  if (f != nullptr && f->is_string() && !f->as_string().empty()) to[key] = *f;
}

// The agent that announces a provider's found keys.
std::string agentOfProvider(std::string_view provider) {
  if (provider == "anthropic") return "claude";
  if (provider == "openai") return "codex";
  if (provider == "gemini") return "gemini";
  if (provider == "xai") return "grok";
  return "";
}

size_t encodedSize(const base::Json& v) { return base::Marshal(v).size(); }

// Calls `f` on every announced account of every agent.
template <typename F>
void eachAccount(base::Json& agents, F f) {
  for (auto& [name, agent] : agents.as_object()) {
    if (!agent.is_object()) continue;
    base::Json* accounts = agent.find("accounts");
    if (accounts == nullptr || !accounts->is_array()) continue;
    for (auto& a : accounts->as_array()) {
      if (a.is_object()) f(a);
    }
  }
}

// A session time as Unix milliseconds: RFC 3339 text or a number; 0 when
// unset.
int64_t millis(const base::Json& v, std::string_view key) {
  const base::Json* f = v.is_object() ? v.find(key) : nullptr;
  if (f == nullptr) return 0;
  if (f->is_number()) return std::max<int64_t>(f->as_int(), 0);
  if (!f->is_string()) return 0;
  auto t = base::ParseRFC3339(f->as_string());
  if (!t || t->IsZero() || t->Unix() <= 0) return 0;
  return t->UnixMilli();
}

}  // namespace

std::string clipRunes(std::string_view s, size_t n) {
  std::string t = base::TrimSpace(s);
  size_t at = 0, count = 0;
  while (at < t.size() && count < n) {
    auto [rune, used] = base::DecodeRune(std::string_view(t).substr(at));
    (void)rune;
    at += std::max<size_t>(used, 1);
    ++count;
  }
  t.resize(std::min(at, t.size()));
  return t;
}

std::string clip(std::string_view s, size_t n) {
  std::string t = base::TrimSpace(s);
  t.resize(base::CharStart(t, n));
  return t;
}

std::string agentOf(std::string_view cmd) {
  auto words = base::Fields(cmd);
  if (words.empty()) return "";
  std::string first = words[0];
  std::replace(first.begin(), first.end(), '\\', '/');
  if (size_t slash = first.rfind('/'); slash != std::string::npos) first = first.substr(slash + 1);
  first = base::ToLower(first);
  if (first.ends_with(".exe")) first.resize(first.size() - 4);
  return clip(first, 32);
}

base::Json announceWindows(const base::Json& windows) {
  if (!windows.is_array() || windows.empty()) return base::Json();
  base::Json out = base::Json::array();
  for (const auto& w : windows.as_array()) {
    if (out.size() >= kMaxWindows) break;
    base::Json a = base::Json::object();
    a["id"] = clipRunes(w.value("id", ""), 64);
    if (std::string label = clipRunes(w.value("label", ""), 40); !label.empty()) a["label"] = label;
    if (const base::Json* left = w.is_object() ? w.find("leftPct") : nullptr; left != nullptr && left->is_number()) {
      const double v = left->as_double();
      if (v >= 0 && v <= 100) a["leftPct"] = static_cast<int64_t>(v);
    }
    putTime(a, w, "resetsAt");
    putTime(a, w, "observedAt");
    out.push_back(std::move(a));
  }
  return out;
}

AnnouncedAccounts announceAccounts(const base::Json& answer) {
  AnnouncedAccounts out;
  if (!answer.is_object()) return out;
  if (const base::Json* accounts = answer.find("accounts"); accounts != nullptr && accounts->is_array()) {
    for (const auto& acc : accounts->as_array()) {
      const std::string provider = base::TrimSpace(acc.value("provider", ""));
      if (provider.empty()) continue;
      base::Json& list = out.byProvider[provider];
      if (list.is_null()) list = base::Json::array();
      if (list.size() >= kMaxAccountsPerProvider) continue;
      base::Json a = base::Json::object();
      a["id"] = clipRunes(acc.value("id", ""), 40);
      a["label"] = clipRunes(acc.value("label", ""), 40);
      a["machine"] = acc.value("machine", false);
      a["authenticated"] = acc.value("authenticated", false);
      if (std::string conn = clipRunes(acc.value("connectionId", ""), 64); !conn.empty()) a["connectionId"] = conn;
      putTime(a, acc, "limitedUntil");
      if (base::Json windows = announceWindows(acc["windows"]); !windows.is_null()) a["windows"] = std::move(windows);
      const base::Json& egress = acc["egress"];
      const std::string kind = egress.value("kind", "");
      if (kind == "http" || kind == "socks5" || kind == "direct") {
        base::Json e = base::Json::object();
        e["kind"] = kind;
        // Traffic that leaves directly needs nothing to be ready.
        e["ready"] = kind == "direct" ? true : egress.value("ready", false);
        a["egress"] = std::move(e);
      }
      list.push_back(std::move(a));
    }
  }
  if (const base::Json* bought = answer.find("bought"); bought != nullptr && bought->is_array()) {
    for (const auto& b : bought->as_array()) {
      if (out.bought.size() >= kMaxBought) break;
      if (base::TrimSpace(b.value("id", "")).empty()) continue;
      base::Json a = base::Json::object();
      a["id"] = clipRunes(b.value("id", ""), 64);
      a["label"] = clipRunes(b.value("label", ""), 40);
      a["active"] = b.value("active", false);
      out.bought.push_back(std::move(a));
    }
  }
  return out;
}

std::map<std::string, base::Json> announceKeys(const base::Json& answer) {
  std::map<std::string, base::Json> out;
  const base::Json* found = answer.is_object() ? answer.find("found") : nullptr;
  if (found == nullptr || !found->is_array()) return out;
  for (const auto& key : found->as_array()) {
    const std::string agent = agentOfProvider(key.value("provider", ""));
    if (agent.empty()) continue;
    base::Json& list = out[agent];
    if (list.is_null()) list = base::Json::array();
    if (list.size() >= kMaxKeysPerAgent) continue;
    // Only the last four bytes of a tail that was masked already: never
    // enough of a key to use, whatever the discovery reported.
    std::string tail = key.value("maskedTail", "");
    if (tail.size() > 4) tail = tail.substr(tail.size() - 4);
    base::Json a = base::Json::object();
    a["provider"] = key.value("provider", "");
    a["source"] = clipRunes(key.value("source", ""), 8);
    a["machine"] = clipRunes(key.value("machine", ""), 40);
    a["maskedTail"] = base::ToValidUTF8(tail);
    a["origin"] = clipRunes(key.value("origin", ""), 40);
    if (key.value("mayBeWork", false)) a["mayBeWork"] = true;
    list.push_back(std::move(a));
  }
  return out;
}

base::Json fitHello(base::Json providers) {
  if (!providers.is_object()) return providers;
  auto fits = [&] { return encodedSize(providers) <= kProvidersBudget; };
  if (fits()) return providers;
  eachAccount(providers, [](base::Json& a) { (void)a.erase("windows"); });
  if (fits()) return providers;
  eachAccount(providers, [](base::Json& a) {
    (void)a.erase("connectionId");
    (void)a.erase("limitedUntil");
    (void)a.erase("egress");
  });
  if (fits()) return providers;
  for (auto& [name, agent] : providers.as_object()) {
    if (!agent.is_object()) continue;
    (void)agent.erase("keysFound");
    (void)agent.erase("bought");
  }
  while (!fits()) {
    base::Json* longest = nullptr;
    base::Json* owner = nullptr;
    for (auto& [name, agent] : providers.as_object()) {
      if (!agent.is_object()) continue;
      base::Json* accounts = agent.find("accounts");
      if (accounts == nullptr) continue;
      if (longest == nullptr || accounts->size() > longest->size()) {
        longest = accounts;
        owner = &agent;
      }
    }
    if (longest == nullptr) break;
    if (!longest->is_array() || longest->size() < 2) {
      (void)owner->erase("accounts");
      continue;
    }
    longest->as_array().resize(longest->size() / 2);
  }
  return providers;
}

AnnouncedAccounts readAccountsHello(const Context& ctx, const Config& cfg) {
  auto answer = localJSON(ctx, "/companion/accounts", cfg, 3s, size_t{1} << 20);
  if (!answer) return {};
  return announceAccounts(*answer);
}

std::map<std::string, base::Json> readFoundKeys(const Context& ctx, const Config& cfg) {
  auto answer = localJSON(ctx, "/companion/discover", cfg, 3s, 65536);
  if (!answer) return {};
  return announceKeys(*answer);
}

std::pair<base::Json, bool> providerCapabilities(const Context& ctx, const Config& cfg) {
  auto status = localJSON(ctx, "/companion/status?fresh=1", cfg, 5s, 65536);
  if (!status || !status->is_object() || !status->contains("agents")) return {base::Json::object(), true};
  const base::Json* age = status->find("agentsAgeMs");
  const bool fresh = age == nullptr || !age->is_number() || age->as_double() >= 0;
  base::Json agents = (*status)["agents"];
  const AnnouncedAccounts accounts = readAccountsHello(ctx, cfg);
  if (agents.is_object()) {
    for (const auto& [provider, list] : accounts.byProvider) {
      if (base::Json* agent = agents.find(provider); agent != nullptr && agent->is_object() && !list.empty()) {
        (*agent)["accounts"] = list;
      }
    }
    if (!accounts.bought.empty()) {
      if (base::Json* claude = agents.find("claude"); claude != nullptr && claude->is_object()) {
        (*claude)["bought"] = accounts.bought;
      }
    }
    for (const auto& [name, keys] : readFoundKeys(ctx, cfg)) {
      if (base::Json* agent = agents.find(name); agent != nullptr && agent->is_object() && !keys.empty()) {
        (*agent)["keysFound"] = keys;
      }
    }
  }
  return {fitHello(std::move(agents)), fresh};
}

std::optional<SnapshotParts> collectSnapshot(const Context& ctx, const std::string& privacy, const Config& cfg) {
  auto list = localJSON(ctx, "/workspaces", cfg);
  if (!list || !list->is_array()) return std::nullopt;
  SnapshotParts out;
  for (const auto& ws : list->as_array()) {
    if (out.projects.size() >= kMaxProjects) break;
    const std::string id = ws.value("id", "");
    if (id.empty()) continue;
    base::Json p = base::Json::object();
    p["id"] = clip(id, kSnapshotText);
    if (std::string name = clip(ws.value("name", ""), kSnapshotText); !name.empty()) p["name"] = name;
    if (std::string branch = clip(ws.value("branch", ""), kSnapshotText); !branch.empty()) p["branch"] = branch;
    p["dirty"] = ws.value("dirty", false);
    out.projects.push_back(std::move(p));
    if (out.sessions.size() >= kMaxSessions) continue;
    auto terms = localJSON(ctx, "/workspaces/" + net::PathEscape(id) + "/terms", cfg);
    if (!terms || !terms->is_object()) continue;
    const base::Json& sessions = (*terms)["sessions"];
    if (!sessions.is_array()) continue;
    for (const auto& s : sessions.as_array()) {
      if (out.sessions.size() >= kMaxSessions) break;
      base::Json e = base::Json::object();
      e["project"] = clip(id, kSnapshotText);
      if (std::string agent = agentOf(s.value("cmd", "")); !agent.empty()) e["agent"] = agent;
      e["busy"] = s.value("busy", false);
      e["waiting"] = s.value("waiting", false);
      if (int64_t t = millis(s, "started"); t > 0) e["started"] = t;
      if (int64_t t = millis(s, "lastOutput"); t > 0) e["lastOutput"] = t;
      if (privacy == "personal") {
        // A terminal's last line may hold what was typed into it.
        if (std::string title = clip(secretmask::Mask(s.value("preview", "")).text, kSnapshotText); !title.empty()) {
          e["title"] = title;
        }
      }
      out.sessions.push_back(std::move(e));
    }
  }
  return out;
}

std::string snapshotKey(const SnapshotParts& parts) {
  base::Json sessions = base::Json::array();
  for (const auto& s : parts.sessions.as_array()) {
    base::Json k = s;
    (void)k.erase("started");
    (void)k.erase("lastOutput");
    sessions.push_back(std::move(k));
  }
  base::Json key = base::Json::object();
  key["projects"] = parts.projects;
  key["sessions"] = std::move(sessions);
  return base::Marshal(key);
}

bool sendMemory::shouldSend(const std::string& encoded, base::Time now) {
  if (sent_ && encoded == last_ && now.Sub(at_) < resend_) return false;
  remember(encoded, now);
  return true;
}

void sendMemory::remember(const std::string& encoded, base::Time now) {
  sent_ = true;
  last_ = encoded;
  at_ = now;
}

AnnounceClock systemClock() {
  return AnnounceClock{.now = [] { return base::Time::Now(); },
                       .wait = [](const Context& c, base::Duration d) { return !c.WaitFor(d); }};
}

namespace {

std::string announcementOf(const base::Json& providers, const std::string& privacy) {
  base::Json a = base::Json::object();
  a["providers"] = providers;
  a["privacy"] = privacy;
  return base::Marshal(a);
}

}  // namespace

void announceProviders(const Context& ctx, const Config& cfg, const base::Json& first, bool fresh,
                       const SendFunc& send, const AnnounceClock& clock) {
  sendMemory memory(kHelloResend);
  memory.remember(announcementOf(first, profile::Load()), clock.now());
  base::Duration wait = fresh ? base::Duration(kProvidersSettled) : base::Duration(kProvidersUnsettled);
  while (clock.wait(ctx, wait)) {
    auto [providers, now_fresh] = providerCapabilities(ctx, cfg);
    wait = now_fresh ? base::Duration(kProvidersSettled) : base::Duration(kProvidersUnsettled);
    const std::string privacy = profile::Load();
    if (!memory.shouldSend(announcementOf(providers, privacy), clock.now())) continue;
    if (!send(helloFrame(providers, privacy, cfg))) return;
  }
}

void announceSnapshot(const Context& ctx, const Config& cfg, const SendFunc& send, const AnnounceClock& clock) {
  sendMemory memory(kSnapshotResend);
  do {
    auto parts = collectSnapshot(ctx, profile::Load(), cfg);
    if (!parts || ctx.Done()) continue;
    if (!memory.shouldSend(snapshotKey(*parts), clock.now())) continue;
    envelope e;
    e.Type = "snapshot";
    base::Json snap = base::Json::object();
    snap["projects"] = std::move(parts->projects);
    snap["sessions"] = std::move(parts->sessions);
    e.Snapshot = std::move(snap);
    if (!send(e)) return;
  } while (clock.wait(ctx, kSnapshotEvery));
}

}  // namespace qvl::relay
