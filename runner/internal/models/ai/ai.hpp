// The system's model registry, price list and routing contract: JSON
// documents compiled into the programs, read once per process, checked, and
// handed out as copies. The registry names the cloud model of each provider
// and tier, the planner, the classes of local machines with their local
// models, the known models and the shelf of installable local tags; the
// price list gives the price per million tokens by provider and model; the
// routing contract gives the role router's candidates (kept unread) and the
// sign-in ladder's steps with their default orders.
//
//   auto reg = qvl::ai::Models();
//   std::string folds_on = reg->Defaults.Tiers.at("anthropic").Balanced;
//   auto prices = qvl::ai::Prices();
//   const auto& ladder = qvl::ai::Routing().Ladder;   // a broken contract ends the process
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"

namespace qvl::ai {

struct ModelTiers {
  std::string Flagship, Balanced, Fast;
};

struct ModelDefaults {
  std::map<std::string, ModelTiers> Tiers;  // by provider
  std::string Planner;
  std::string HostedBalanced, HostedFlagship;  // hostedDeepseek
};

struct LocalProfile {
  std::string ID;
  double MinBudgetGb = 0;
  std::string Note;
  std::string Heavy, Light;  // slots
};

struct RegistryModel {
  std::string ID, Provider, Endpoint;
  int64_t Context = 0;
  std::vector<std::string> Roles;
  std::string Perimeter;
  double WeightsGb = 0;
  std::string Thinking, BuiltFrom;
};

struct ShelfOffer {
  std::string Tag, Role, BuiltFrom, Filters;
};

struct ModelRegistry {
  int Version = 0;
  std::string StartTag;
  ModelDefaults Defaults;
  std::vector<LocalProfile> Profiles;
  std::vector<RegistryModel> Models;
  std::vector<ShelfOffer> Shelf;

  // The model of exactly this id, or nullopt.
  [[nodiscard]] std::optional<RegistryModel> Model(std::string_view id) const;
};

struct LongContextRule {
  int64_t AboveInputTokens = 0;
  double InputMultiplier = 1, OutputMultiplier = 1;
};

struct PriceRow {
  std::string Provider, Model;
  double InputPerMTok = 0, OutputPerMTok = 0;
  std::optional<double> CacheWritePerMTok, CacheReadPerMTok;
  std::string Checked, Source;
  std::optional<LongContextRule> LongContext;

  // The cache-read rate, or the input rate when the row has none.
  [[nodiscard]] double CacheRead() const { return CacheReadPerMTok.value_or(InputPerMTok); }
  // The cache-write rate, or the input rate when the row has none.
  [[nodiscard]] double CacheWrite() const { return CacheWritePerMTok.value_or(InputPerMTok); }
};

struct PriceList {
  std::string Version, Currency, Unit;
  std::vector<PriceRow> Rows;
};

// The ladder section of the routing contract: the steps and the default
// order of a work machine and of a personal one.
struct LadderDefaultOrder {
  std::vector<std::string> Work, Personal;
};
struct LadderContract {
  std::vector<std::string> Steps;
  LadderDefaultOrder DefaultOrder;
};

// The ladder's records read from JSON (members of another type fail).
[[nodiscard]] Result<> FromJSON(const base::Json& v, LadderDefaultOrder& o);
[[nodiscard]] Result<> FromJSON(const base::Json& v, LadderContract& l);

struct RoutingContract {
  int Version = 0;
  // The `harness` section as the document holds it, never read here; null
  // when the document has none.
  base::Json Harness;
  LadderContract Ladder;
};

// The most of a routing document the reader looks at.
inline constexpr size_t kMaxRoutingDocument = size_t{256} << 10;

// The registry, loaded once; the error of a broken embedded document.
[[nodiscard]] Result<ModelRegistry> Models();
// The price list, loaded once; a fresh copy of its rows each call.
[[nodiscard]] Result<PriceList> Prices();

// The routing contract, loaded on the first call and the same on every
// later one. A document that does not load is a defect of the build: the
// first call writes its error to standard error and ends the process, so
// that nothing routes without a ladder.
[[nodiscard]] const RoutingContract& Routing();
// Makes the first Routing() call load `doc` instead of the built-in
// document (tests; no effect once loaded).
void UseRoutingDocument(std::string doc);
// Makes the first Routing() call read the document from the file at
// `path` instead (the runner's QVL_ROUTING_CONTRACT); a file that cannot
// be read stops the process at that call as a broken document does.
void UseRoutingFile(std::string path);

// The readers, for documents other than the embedded ones (tests).
[[nodiscard]] Result<ModelRegistry> ParseRegistry(std::string_view doc, std::string_view source);
[[nodiscard]] Result<PriceList> ParsePrices(std::string_view doc, std::string_view source);
// Reads a routing document named `source` in messages: "<source> does not
// parse: <decoder's error>" for what does not decode as the contract, and
// "<source>: the ladder needs its steps and both default orders over all of
// them" for a ladder without steps or with an order of another length.
[[nodiscard]] Result<RoutingContract> ParseRouting(std::string_view doc, std::string_view source);

}  // namespace qvl::ai
