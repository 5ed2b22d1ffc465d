// The price table: what a model call would have cost through the provider's
// API, in US dollars per million tokens, so that work done under a
// subscription or on this machine can still be shown in money.
//
//   auto [table, err] = tokens::LoadTable(*tokens::DefaultTablePath());   // ~/.quorvel/prices.json
//   if (!err) report(err.error());          // the table is the built-in one then
//   auto [usd, priced] = table.Cost(event);
//
// The built-in rows come from the price contract embedded in the program;
// the person's file adds or overrides rows. A loaded table is immutable and
// may be shared by any number of threads.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "runner/internal/usage/tokens/sources.hpp"

namespace qvl::tokens {

// Dollars per million tokens of each kind.
struct Price {
  double Input = 0;       // `inputPerMTok`
  double CacheWrite = 0;  // `cacheWritePerMTok`
  double CacheRead = 0;   // `cacheReadPerMTok`
  double Output = 0;      // `outputPerMTok`
};

// The table, also the form of the person's price file.
struct Table {
  std::string Version;  // `version`: the contract's, with "+user..." when a file added rows
  std::string Source;   // `source`: where the built-in rows came from
  std::map<std::string, Price> Prices;  // `prices`, by normalised model name

  // The price row of `model` (normalised first), or null.
  [[nodiscard]] const Price* Lookup(std::string_view model) const;
  // The API-equivalent dollars of the event, and whether its model has a
  // price. A call paid by "nobody" (run on this machine) is free and priced.
  [[nodiscard]] std::pair<double, bool> Cost(const Event& e) const;
};

// `Table::Cost` of the event whose model's row `p` was already looked up.
[[nodiscard]] std::pair<double, bool> costOf(const Event& e, const Price* p);

[[nodiscard]] base::Json ToJSON(const Price& p);
[[nodiscard]] base::Json ToJSON(const Table& t);
[[nodiscard]] Result<> FromJSON(const base::Json& v, Price& p);
[[nodiscard]] Result<> FromJSON(const base::Json& v, Table& t);

// Where the built-in rows come from, as reports show it.
inline constexpr std::string_view kBuiltinSource = "src/platform/ai/contract/prices.v1.json";

// The table of the embedded price contract: the first row of each
// normalised name wins; a row without cache prices charges cache reads and
// writes at its input price.
[[nodiscard]] Table BuiltinTable();

// `<home>/.quorvel/prices.json` in the user's home folder.
[[nodiscard]] Result<std::string> DefaultTablePath();

// The built-in table with the rows of the file at `path` laid over it. A
// missing file (or an empty path) is the built-in table and no error; an
// unreadable or broken file is the built-in table and the error.
[[nodiscard]] std::pair<Table, Result<>> LoadTable(const std::string& path);

// The name a model is priced under: trimmed, lower-cased, without a
// bracketed context-size suffix, a provider or route prefix before the last
// "/", or an eight-digit date stamp after the last "-".
[[nodiscard]] std::string normalizeModel(std::string_view model);

}  // namespace qvl::tokens
