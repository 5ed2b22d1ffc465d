/*
 * Turns three JSON documents into a model registry, a price list and a routing contract, and keeps
 * each parsed result for the life of the process. The parsers take the text and a source name that
 * serves just for messages; `Models`, `Prices` and `Routing` each run their parser once behind a
 * `once_flag`. Registry and prices are read member by member and then checked for a few required
 * parts, while routing is decoded through typed records. A failed registry or price list is cached
 * and returned as an error, but a failed routing contract aborts. The two `UseRouting...` setters
 * share mutex-guarded state with `Routing` and must run before its first call.
 */
#include "runner/internal/models/ai/ai.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/json_map.hpp"
#include "platform/base/unmarshal_as.hpp"

namespace qvl::embedded {
extern const std::string_view contract_models_v1_json;
extern const std::string_view contract_prices_v1_json;
extern const std::string_view contract_routing_v1_json;
}  // namespace qvl::embedded

namespace qvl::ai {

namespace {

// Names for error messages; no file is opened by these paths. A document given to
// `UseRoutingDocument` is still reported under `kRoutingSource`.
constexpr std::string_view kModelsSource = "src/platform/ai/contract/models.v1.json";
constexpr std::string_view kPricesSource = "src/platform/ai/contract/prices.v1.json";
constexpr std::string_view kRoutingSource = "src/platform/ai/contract/routing.v1.json";

// The document the first Routing() call reads: the built-in one unless a
// test, or the runner's setting, chose another before it.
std::mutex g_routing_doc_mu;
// At most one of these two is set, because each setter clears the other. Both are guarded by
// `g_routing_doc_mu`.
std::optional<std::string> g_routing_doc;
std::optional<std::string> g_routing_file;

// Keeps "not stated" apart from zero. With an input rate of 3, a cache-read rate written as 0
// stays 0, while a missing one gives nullopt and `CacheRead()` answers 3.
std::optional<double> OptNum(const base::Json& v, std::string_view k) {
  if (!v[k].is_number()) return std::nullopt;
  return v[k].as_double();
}

}  // namespace

// The routing document's records, read as the contract's own decoder reads
// them: unknown members are passed over (the schema, not the runner, keeps
// them out), a member of the wrong type fails the whole document.
Result<> FromJSON(const base::Json& v, LadderDefaultOrder& o) {
  base::ObjectMapper m(v, "LadderDefaultOrder");
  m.Map("work", o.Work).Map("personal", o.Personal);
  return m.Done();
}

// Checks types only; `ParseRouting` compares the number of steps with the length of the orders.
Result<> FromJSON(const base::Json& v, LadderContract& l) {
  base::ObjectMapper m(v, "LadderContract");
  m.Map("steps", l.Steps).Map("defaultOrder", l.DefaultOrder);
  return m.Done();
}

namespace {

// The document as decoded, before its checks. `version` is 64 bits wide so that `ParseRouting` can
// clamp it before narrowing to int. A member the document lacks keeps its default, so a missing
// ladder arrives here as one without steps.
struct routingDoc {
  int64_t version = 0;
  base::Json harness;
  LadderContract ladder;
};

Result<> FromJSON(const base::Json& v, routingDoc& d) {
  base::ObjectMapper m(v, "RoutingContract");
  m.Map("version", d.version, "int").Map("harness", d.harness).Map("ladder", d.ladder);
  return m.Done();
}

}  // namespace

// A linear scan in document order: with duplicate ids the first one wins. The result is a copy, so
// it stays valid after the registry is gone.
std::optional<RegistryModel> ModelRegistry::Model(std::string_view id) const {
  for (const auto& m : Models) {
    if (m.ID == id) return m;
  }
  return std::nullopt;
}

// Missing members take the defaults given at each read, so a sparse entry is kept and not refused.
// Only the checks on syntax, on the outer object and at the end can fail the document.
Result<ModelRegistry> ParseRegistry(std::string_view doc, std::string_view source) {
  auto j = base::Unmarshal(doc);
  if (!j) return Fail(Wrapf(j.error(), "{} does not parse", source));
  // Text such as `[1]` is valid JSON but has no members to read, so it is refused under the same
  // prefix as a syntax error.
  if (!j->is_object()) return Failf("{} does not parse: not an object", source);
  ModelRegistry r;
  r.Version = static_cast<int>((*j)["version"].as_int());
  r.StartTag = j->value("startTag", "");
  const base::Json& d = (*j)["defaults"];
  if (d["tiers"].is_object()) {
    for (const auto& [p, t] : d["tiers"].items()) {
      r.Defaults.Tiers[p] = {t.value("flagship", ""), t.value("balanced", ""), t.value("fast", "")};
    }
  }
  r.Defaults.Planner = d.value("planner", "");
  r.Defaults.HostedBalanced = d["hostedDeepseek"].value("balanced", "");
  r.Defaults.HostedFlagship = d["hostedDeepseek"].value("flagship", "");
  if ((*j)["profiles"].is_array()) {
    for (const auto& p : (*j)["profiles"].as_array()) {
      // The braces fill `LocalProfile` by position: ID, MinBudgetGb, Note, Heavy, Light.
      // Reordering the struct's string fields would still compile and swap their values.
      r.Profiles.push_back({p.value("id", ""), p.value("minBudgetGb", 0.0), p.value("note", ""),
                            p["slots"].value("heavy", ""), p["slots"].value("light", "")});
    }
  }
  if ((*j)["models"].is_array()) {
    for (const auto& m : (*j)["models"].as_array()) {
      RegistryModel x;
      x.ID = m.value("id", "");
      x.Provider = m.value("provider", "");
      x.Endpoint = m.value("endpoint", "");
      x.Context = m["context"].is_integer() ? m["context"].as_int() : 0;
      if (m["roles"].is_array()) {
        for (const auto& role : m["roles"].as_array()) {
          // A role that is not a string is skipped; the model itself stays.
          if (role.is_string()) x.Roles.push_back(role.as_string());
        }
      }
      x.Perimeter = m.value("perimeter", "");
      x.WeightsGb = m.value("weightsGb", 0.0);
      x.Thinking = m.value("thinking", "");
      x.BuiltFrom = m.value("builtFrom", "");
      r.Models.push_back(std::move(x));
    }
  }
  if ((*j)["shelf"].is_array()) {
    for (const auto& s : (*j)["shelf"].as_array()) {
      // Four strings filled by position (Tag, Role, BuiltFrom, Filters), so the compiler cannot
      // notice a change of order in `ShelfOffer`.
      r.Shelf.push_back({s.value("tag", ""), s.value("role", ""), s.value("builtFrom", ""), s.value("filters", "")});
    }
  }
  if (r.Profiles.empty() || r.Models.empty()) return Failf("{} has no profiles or no models", source);
  // Callers may use `Tiers.at("anthropic").Balanced` without a test of their own, and `at` throws
  // on a missing key. This check is what makes that use hold for every registry returned.
  auto a = r.Defaults.Tiers.find("anthropic");
  if (r.Defaults.Planner.empty() || a == r.Defaults.Tiers.end() || a->second.Balanced.empty()) {
    return Failf("{} has no cloud defaults", source);
  }
  return r;
}

// A row with missing members is kept with zero rates and empty texts; the list fails as a whole
// when it does not parse, or has no version or no rows.
Result<PriceList> ParsePrices(std::string_view doc, std::string_view source) {
  auto j = base::Unmarshal(doc);
  if (!j) return Fail(Wrapf(j.error(), "{} does not parse", source));
  PriceList p;
  p.Version = j->value("version", "");
  p.Currency = j->value("currency", "");
  p.Unit = j->value("unit", "");
  if ((*j)["rows"].is_array()) {
    for (const auto& r : (*j)["rows"].as_array()) {
      PriceRow row;
      row.Provider = r.value("provider", "");
      row.Model = r.value("model", "");
      row.InputPerMTok = r.value("inputPerMTok", 0.0);
      row.OutputPerMTok = r.value("outputPerMTok", 0.0);
      row.CacheWritePerMTok = OptNum(r, "cacheWritePerMTok");
      row.CacheReadPerMTok = OptNum(r, "cacheReadPerMTok");
      row.Checked = r.value("checked", "");
      row.Source = r.value("source", "");
      if (r["longContext"].is_object()) {
        const auto& lc = r["longContext"];
        row.LongContext = LongContextRule{lc["aboveInputTokens"].as_int(), lc.value("inputMultiplier", 0.0),
                                          lc.value("outputMultiplier", 0.0)};
      }
      p.Rows.push_back(std::move(row));
    }
  }
  if (p.Version.empty() || p.Rows.empty()) return Failf("{} has no version or no rows", source);
  return p;
}

Result<RoutingContract> ParseRouting(std::string_view doc, std::string_view source) {
  // Measured before decoding, so an oversized document costs no parsing. Exactly 262144 bytes
  // still pass; 262145 do not.
  if (doc.size() > kMaxRoutingDocument) {
    return Failf("{} does not parse: the document is larger than {} bytes", source, kMaxRoutingDocument);
  }
  auto d = base::UnmarshalAs<routingDoc>(doc);
  if (!d) return Fail(Wrapf(d.error(), "{} does not parse", source));
  const LadderContract& l = d->ladder;
  // Compares counts only: three steps with a work order of two fail, while repeated or unknown
  // words pass. The test for empty steps is needed as well, since a missing ladder has 0 steps and
  // two orders of 0, which agree.
  if (l.Steps.empty() || l.DefaultOrder.Work.size() != l.Steps.size() ||
      l.DefaultOrder.Personal.size() != l.Steps.size()) {
    return Failf("{}: the ladder needs its steps and both default orders over all of them", source);
  }
  RoutingContract c;
  // Clamps before the cast, so 3000000000 becomes 2147483647 and does not wrap. The moves below
  // must stay after the ladder check, because `l` refers into `d`.
  c.Version = static_cast<int>(std::clamp<int64_t>(d->version, INT32_MIN, INT32_MAX));
  c.Harness = std::move(d->harness);
  c.Ladder = std::move(d->ladder);
  return c;
}

void UseRoutingDocument(std::string doc) {
  std::lock_guard lock(g_routing_doc_mu);
  g_routing_doc = std::move(doc);
  // `Routing` prefers a file over a document, so a path left from an earlier call would hide this
  // one.
  g_routing_file.reset();
}

// Only records the path. The file is opened by the first `Routing()` call, so a bad path shows up
// there and not here.
void UseRoutingFile(std::string path) {
  std::lock_guard lock(g_routing_doc_mu);
  g_routing_file = std::move(path);
  g_routing_doc.reset();
}

// Threads that arrive during the load wait in `call_once` until it is done. The reference points
// to a static that is not changed afterwards, so it can be read without a lock.
const RoutingContract& Routing() {
  static std::once_flag once;
  static RoutingContract loaded;
  std::call_once(once, [] {
    std::optional<std::string> doc;
    std::optional<std::string> file;
    {
      // Copies the choice and lets the lock go, so neither the file read nor the parsing runs
      // under the mutex.
      std::lock_guard lock(g_routing_doc_mu);
      doc = g_routing_doc;
      file = g_routing_file;
    }
    std::string source(kRoutingSource);
    // A starting value only; both branches below replace it.
    Result<RoutingContract> r = Fail(Error("no routing document"));
    if (file) {
      // Messages then name the file that was read and not the built-in document.
      source = *file;
      auto text = base::ReadFileLimit(*file, kMaxRoutingDocument);
      r = text ? ParseRouting(*text, source) : Result<RoutingContract>(Fail(text.error()));
    } else {
      r = ParseRouting(doc ? std::string_view(*doc) : embedded::contract_routing_v1_json, source);
    }
    if (!r) {
      // No caller can route without the ladder, and no later call could
      // load a different built-in document: stop here, saying why.
      std::fprintf(stderr, "fatal: routing contract: %s\n", r.error().Message().c_str());
      // `abort` need not flush stdio streams, so the reason is pushed out first.
      std::fflush(stderr);
      std::abort();
    }
    loaded = std::move(*r);
  });
  return loaded;
}

Result<ModelRegistry> Models() {
  static std::once_flag once;
  // The optional gives the static an empty state until the load has run. The whole `Result` is
  // kept, so an error is returned again on later calls and nothing is parsed twice.
  static std::optional<Result<ModelRegistry>> loaded;
  std::call_once(once, [] { loaded = ParseRegistry(embedded::contract_models_v1_json, kModelsSource); });
  return *loaded;
}

Result<PriceList> Prices() {
  static std::once_flag once;
  static std::optional<Result<PriceList>> loaded;
  std::call_once(once, [] { loaded = ParsePrices(embedded::contract_prices_v1_json, kPricesSource); });
  // Returns a copy, so a caller may edit or clear its rows without touching the cached list.
  return *loaded;
}

}  // namespace qvl::ai
