// The system's model registry and price list: two JSON documents compiled
// into the programs, read once per process, checked, and handed out as
// copies. The registry names the cloud model of each provider and tier, the
// planner, the classes of local machines with their local models, the known
// models and the shelf of installable local tags; the price list gives the
// price per million tokens by provider and model.
//
//   auto reg = qvl::ai::Models();
//   std::string folds_on = reg->Defaults.Tiers.at("anthropic").Balanced;
//   auto prices = qvl::ai::Prices();
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/error.hpp"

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

// The registry, loaded once; the error of a broken embedded document.
[[nodiscard]] Result<ModelRegistry> Models();
// The price list, loaded once; a fresh copy of its rows each call.
[[nodiscard]] Result<PriceList> Prices();

// The readers, for documents other than the embedded ones (tests).
[[nodiscard]] Result<ModelRegistry> ParseRegistry(std::string_view doc, std::string_view source);
[[nodiscard]] Result<PriceList> ParsePrices(std::string_view doc, std::string_view source);

}  // namespace qvl::ai
