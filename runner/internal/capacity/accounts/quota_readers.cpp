#include "runner/internal/capacity/accounts/quota_readers.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <map>
#include <variant>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/net/client.hpp"
#include "platform/proc/proc.hpp"
#include "runner/internal/capacity/accounts/codex_server.hpp"
#include "runner/internal/capacity/accounts/store.hpp"

namespace qvl::accounts {

namespace {

using base::Json;
using broker::ProviderQuotaInfo;
using broker::QuotaPool;
using namespace std::chrono_literals;

// The member `key` of `o` when present and not null.
const Json* member(const Json& o, std::string_view key) {
  if (!o.is_object()) return nullptr;
  const Json* p = o.find(key);
  return p == nullptr || p->is_null() ? nullptr : p;
}

// The closed shape of the Codex answer: a member of the wrong type makes
// the whole answer unreadable, as a strict decoder would.
bool shapeOK(const Json* v, Json::Type want) {
  if (v == nullptr) return true;
  if (want == Json::Type::kDouble) return v->is_number();
  if (want == Json::Type::kInt) return v->is_integer();
  return v->type() == want;
}

bool windowOK(const Json* w) {
  if (w == nullptr) return true;
  return w->is_object() && shapeOK(member(*w, "usedPercent"), Json::Type::kDouble) &&
         shapeOK(member(*w, "windowDurationMins"), Json::Type::kInt) &&
         shapeOK(member(*w, "resetsAt"), Json::Type::kInt);
}

bool bucketOK(const Json& b) {
  if (!b.is_object()) return false;
  for (const char* k : {"limitId", "limitName", "normalModelSlug", "planType"}) {
    if (!shapeOK(member(b, k), Json::Type::kString)) return false;
  }
  if (!windowOK(member(b, "primary")) || !windowOK(member(b, "secondary"))) return false;
  if (!shapeOK(member(b, "spendControlReached"), Json::Type::kBool)) return false;
  if (const Json* c = member(b, "credits")) {
    if (!c->is_object() || !shapeOK(member(*c, "hasCredits"), Json::Type::kBool) ||
        !shapeOK(member(*c, "unlimited"), Json::Type::kBool) || !shapeOK(member(*c, "balance"), Json::Type::kString)) {
      return false;
    }
  }
  if (const Json* l = member(b, "individualLimit")) {
    if (!l->is_object() || !shapeOK(member(*l, "limit"), Json::Type::kString) ||
        !shapeOK(member(*l, "used"), Json::Type::kString) ||
        !shapeOK(member(*l, "remainingPercent"), Json::Type::kDouble) ||
        !shapeOK(member(*l, "resetsAt"), Json::Type::kInt)) {
      return false;
    }
  }
  return true;
}

std::optional<base::Time> epochSeconds(const Json* v) {
  if (v == nullptr || v->as_int() <= 0) return std::nullopt;
  return base::Time::FromUnix(v->as_int()).UTC();
}

std::string windowName(int64_t m) {
  if (m % 1440 == 0) return std::to_string(m / 1440) + "d";
  if (m % 60 != 0) return std::to_string(m) + "m";
  return std::to_string(m / 60) + "h";
}

std::string stringOf(const Json* v) { return v == nullptr ? "" : v->as_string(); }

}  // namespace

std::optional<QuotaPool> percentPool(std::string id, std::string kind, std::optional<double> used,
                                     std::optional<base::Time> resets_at, base::Time observed) {
  if (used && (!std::isfinite(*used) || *used < 0)) return std::nullopt;
  if (!used && !resets_at) return std::nullopt;
  QuotaPool p;
  p.ID = std::move(id);
  p.Kind = std::move(kind);
  p.Unit = "percent";
  p.ResetsAt = resets_at;
  p.State = "unknown";
  if (used) {
    const double remaining = std::max(0.0, 100.0 - *used);
    p.Limit = 100;
    p.Remaining = remaining;
    p.State = remaining <= 0 ? "exhausted" : (remaining <= 20 ? "low" : "ready");
  }
  p.Source = "provider_exact";
  p.Confidence = 1;
  p.ObservedAt = observed;
  return p;
}

std::string codexRateLimitReachedType(const Json& raw) {
  if (raw.is_string()) return raw.as_string();
  if (raw.is_object()) {
    if (const Json* t = member(raw, "type"); t != nullptr && t->is_string()) return t->as_string();
  }
  return "";
}

std::string codexErrorWhy(const Json& error) {
  const std::string text = base::ToLower(base::Marshal(error));
  for (std::string_view w : {"auth", "login", "sign in"}) {
    if (text.find(w) != std::string::npos) return "no-credentials";
  }
  return "provider-error";
}

std::optional<ProviderQuotaInfo> codexQuotaInfo(const Json* bucket, const Json* ordinary) {
  if (bucket == nullptr) {
    if (ordinary == nullptr) return std::nullopt;
    ProviderQuotaInfo i;
    i.OrdinaryUsageAllowed = ordinary->as_bool();
    return i;
  }
  ProviderQuotaInfo i;
  if (ordinary != nullptr) i.OrdinaryUsageAllowed = ordinary->as_bool();
  i.PlanType = stringOf(member(*bucket, "planType"));
  if (const Json* s = member(*bucket, "spendControlReached")) i.SpendControlReached = s->as_bool();
  if (const Json* t = bucket->find("rateLimitReachedType")) i.RateLimitReachedType = codexRateLimitReachedType(*t);
  if (const Json* c = member(*bucket, "credits")) {
    i.Credits = broker::ProviderQuotaCredits{.HasCredits = (*c)["hasCredits"].as_bool(),
                                             .Unlimited = (*c)["unlimited"].as_bool(),
                                             .Balance = stringOf(member(*c, "balance"))};
  }
  if (const Json* l = member(*bucket, "individualLimit")) {
    i.IndividualLimit = broker::ProviderQuotaSpendLimit{.Limit = stringOf(member(*l, "limit")),
                                                        .Used = stringOf(member(*l, "used")),
                                                        .RemainingPercent = (*l)["remainingPercent"].as_double(),
                                                        .ResetsAt = epochSeconds(member(*l, "resetsAt"))};
  }
  const bool any = !i.PlanType.empty() || i.OrdinaryUsageAllowed || i.SpendControlReached ||
                   !i.RateLimitReachedType.empty() || i.ResetCreditsAvailable || i.Credits || i.IndividualLimit;
  if (!any) return std::nullopt;
  return i;
}

QuotaReading parseCodexQuotaReading(const Json& result, base::Time observed) {
  const QuotaReading bad{.Why = "bad-response"};
  if (!result.is_object()) return bad;
  const Json* main = member(result, "rateLimits");
  const Json* by_id = member(result, "rateLimitsByLimitId");
  const Json* ordinary = member(result, "ordinaryUsageAllowed");
  const Json* credits = member(result, "rateLimitResetCredits");
  if (main != nullptr && !bucketOK(*main)) return bad;
  if (by_id != nullptr && !by_id->is_object()) return bad;
  if (!shapeOK(ordinary, Json::Type::kBool)) return bad;
  if (credits != nullptr && (!credits->is_object() || !shapeOK(member(*credits, "availableCount"), Json::Type::kInt))) {
    return bad;
  }
  // Bucket ids in byte order; a repeated id keeps its last value.
  std::map<std::string, const Json*> buckets;
  if (by_id != nullptr) {
    for (const auto& [id, b] : by_id->items()) {
      if (b.is_null()) continue;
      if (!bucketOK(b)) return bad;
      buckets[id] = &b;
    }
  }
  if (buckets.empty() && main != nullptr) buckets["codex"] = main;

  QuotaReading out;
  for (const auto& [id, b] : buckets) {
    for (const char* which : {"primary", "secondary"}) {
      const Json* w = member(*b, which);
      if (w == nullptr) continue;
      const Json* dur = member(*w, "windowDurationMins");
      std::optional<int> mins;
      std::string name = which;
      std::string kind = "rolling";
      if (dur != nullptr) {
        const int64_t m = dur->as_int();
        if (m < 1 || m > INT32_MAX) continue;
        mins = static_cast<int>(m);
        name = windowName(m);
        if (m == 10080) kind = "weekly";
      }
      std::optional<double> used;
      if (const Json* u = member(*w, "usedPercent")) used = u->as_double();
      auto pool = percentPool(id + " / " + name, kind, used, epochSeconds(member(*w, "resetsAt")), observed);
      if (!pool) continue;
      pool->WindowDurationMins = mins;
      pool->BucketID = id;
      pool->Label = stringOf(member(*b, "limitName"));
      out.Pools.push_back(std::move(*pool));
    }
  }
  const Json* info_bucket = main;
  if (info_bucket == nullptr && by_id != nullptr) info_bucket = member(*by_id, "codex");
  out.Info = codexQuotaInfo(info_bucket, ordinary);
  if (credits != nullptr) {
    if (const Json* n = member(*credits, "availableCount")) {
      if (!out.Info) out.Info = ProviderQuotaInfo{};
      const int64_t c = n->as_int();
      out.Info->ResetCreditsAvailable = static_cast<int>(std::clamp<int64_t>(c, INT32_MIN, INT32_MAX));
    }
  }
  return out;
}

QuotaReading readCodexQuotaReading(const Context& ctx, std::string_view program, std::string_view home) {
  // However the reading ends, the server goes with it.
  CodexAppServer server(ctx, program, home);
  if (!server.Started()) return {.Why = "not-installed"};
  // A program that is already gone cannot take the request; what its
  // output holds (most often nothing) decides the answer.
  (void)server.Initialize();
  auto msg = server.Exchange("account/rateLimits/read");
  if (!msg) {
    const auto* none = std::get_if<CodexAppServer::NoAnswer>(&msg.error());
    if (none == nullptr) return {.Why = "provider-error"};
    return {.Why = *none == CodexAppServer::NoAnswer::kTooLong ? "bad-response" : "timeout"};
  }
  if (const Json* err = member(*msg, "error")) return {.Why = codexErrorWhy(*err)};
  return parseCodexQuotaReading((*msg)["result"], base::Time::Now().UTC());
}

std::vector<QuotaPool> claudeTapPools(const claudequota::Reading& r) {
  struct Row {
    const std::optional<claudequota::Window>* w;
    const char* id;
    const char* kind;
    std::optional<int> mins;
  };
  const Row rows[] = {{&r.RateLimits.FiveHour, "five_hour", "rolling", 300},
                      {&r.RateLimits.SevenDay, "seven_day", "weekly", 10080},
                      {&r.RateLimits.SpendLimit, "spend_limit", "monthly", std::nullopt}};
  std::vector<QuotaPool> out;
  for (const Row& row : rows) {
    if (!*row.w) continue;
    const claudequota::Window& w = **row.w;
    std::optional<base::Time> reset;
    if (w.ResetsAt) {
      if (*w.ResetsAt < 1) continue;
      reset = base::Time::FromUnix(*w.ResetsAt).UTC();
    }
    auto pool = percentPool(row.id, row.kind, w.UsedPercentage, reset, r.ObservedAt);
    if (!pool) continue;
    pool->BucketID = row.id;
    pool->WindowDurationMins = row.mins;
    if (!row.mins) pool->Label = "Spend limit";
    out.push_back(std::move(*pool));
  }
  return out;
}

QuotaReading readClaudeQuotaReading(const Context& /*ctx*/, std::string_view home, const TapCheck& tap) {
  const std::string dir = home.empty() ? proc::Getenv("CLAUDE_CONFIG_DIR") : std::string(home);
  if (auto user = base::UserHomeDir(); user && !user->empty()) {
    auto r = claudequota::Read(*user, dir);
    if (!r && !Is(r.error(), ErrNotExist)) return {.Why = "bad-response"};
    if (r) {
      if (auto pools = claudeTapPools(*r); !pools.empty()) return {.Pools = std::move(pools)};
    }
  }
  return {.Why = tap && tap() ? "no-session" : "tap-missing"};
}

std::string codeAssistBase() {
  std::string v = base::TrimSpace(proc::Getenv("QUORVEL_CODE_ASSIST_URL"));
  if (v.empty()) v = "https://cloudcode-pa.googleapis.com";
  while (!v.empty() && v.back() == '/') v.pop_back();
  return v;
}

std::optional<std::string> googleQuotaRequest(const Context& ctx, std::string_view method, std::string_view token,
                                              const Json& body) {
  net::ClientRequest req;
  req.method = "POST";
  req.url = codeAssistBase() + "/v1internal:" + std::string(method);
  req.header.Set("Authorization", "Bearer " + std::string(token));
  req.header.Set("Content-Type", "application/json");
  req.body = base::Marshal(body);
  req.timeout = 10s;
  req.max_body = kMaxGoogleAnswer;
  req.follow_redirects = false;
  auto resp = net::Client().Do(ctx, req);
  if (!resp || resp->status != 200) return std::nullopt;
  return std::move(resp->body);
}

std::vector<QuotaPool> parseGeminiQuota(std::string_view answer, base::Time observed) {
  auto v = base::Unmarshal(answer);
  if (!v || !v->is_object()) return {};
  const Json* buckets = member(*v, "buckets");
  if (buckets == nullptr) return {};
  if (!buckets->is_array()) return {};
  std::vector<QuotaPool> out;
  std::map<std::string, bool, std::less<>> seen;
  for (const Json& b : buckets->as_array()) {
    if (!b.is_object()) return {};
    const Json* model = member(b, "modelId");
    const Json* type = member(b, "tokenType");
    const Json* frac = member(b, "remainingFraction");
    const Json* reset = member(b, "resetTime");
    if (!shapeOK(model, Json::Type::kString) || !shapeOK(type, Json::Type::kString) ||
        !shapeOK(frac, Json::Type::kDouble) || !shapeOK(reset, Json::Type::kString)) {
      return {};
    }
    std::optional<base::Time> resets;
    if (reset != nullptr) {
      auto t = base::ParseRFC3339(reset->as_string());
      if (!t) return {};
      resets = *t;
    }
    const std::string model_id = stringOf(model);
    if (model_id.empty() || frac == nullptr) continue;
    const double f = frac->as_double();
    if (!(f >= 0 && f <= 1)) continue;
    std::string id = model_id;
    if (const std::string t = stringOf(type); !t.empty()) id += " / " + t;
    if (seen.contains(id)) continue;
    seen[id] = true;
    auto pool = percentPool(id, "rolling", 100 * (1 - f), resets, observed);
    if (!pool) continue;
    pool->BucketID = model_id;
    out.push_back(std::move(*pool));
  }
  return out;
}

std::vector<QuotaPool> readGeminiQuota(const Context& ctx, const std::function<base::Time()>& now) {
  auto user = base::UserHomeDir();
  if (!user || user->empty()) return {};
  auto text = base::ReadFileLimit(base::Join(*user, ".gemini", "oauth_creds.json"), kMaxGoogleAnswer);
  if (!text) return {};
  auto creds = base::Unmarshal(*text);
  if (!creds || !creds->is_object()) return {};
  const Json* token = member(*creds, "access_token");
  const Json* expiry = member(*creds, "expiry_date");
  if (token == nullptr || !token->is_string() || token->as_string().empty()) return {};
  if (!shapeOK(expiry, Json::Type::kDouble)) return {};
  // An expired token is left for the Gemini program to refresh.
  if (expiry != nullptr && expiry->as_int() > 0 && now().UnixMilli() >= expiry->as_int()) return {};
  std::string project = proc::Getenv("GOOGLE_CLOUD_PROJECT");
  if (project.empty()) {
    auto answer = googleQuotaRequest(
        ctx, "loadCodeAssist", token->as_string(),
        Json::object({{"metadata", Json::object({{"ideType", "GEMINI_CLI"}, {"pluginType", "GEMINI"}})},
                      {"mode", "HEALTH_CHECK"}}));
    if (!answer) return {};
    auto v = base::Unmarshal(*answer);
    if (!v || !v->is_object()) return {};
    const Json* p = member(*v, "cloudaicompanionProject");
    if (p != nullptr && !p->is_string()) return {};
    project = stringOf(p);
  }
  if (project.empty()) return {};
  auto answer = googleQuotaRequest(ctx, "retrieveUserQuota", token->as_string(), Json::object({{"project", project}}));
  if (!answer) return {};
  return parseGeminiQuota(*answer, base::Time::Now().UTC());
}

}  // namespace qvl::accounts
