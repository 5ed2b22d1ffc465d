// `qvl spend`: what the agents' work cost on this machine today and over
// the last 30 days, in three kinds of line: electricity (an estimate),
// tokens per provider (measured from the usage ledger, priced at list
// prices by the token price table) and the person's recurring bills from
// the tariffs file. Reads only local files; calls no network.
//
//   return spend::Run(args, out, err);   // the words after "spend"
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/time.hpp"
#include "runner/internal/usage/spend/tariffs.hpp"
#include "runner/internal/usage/tokens/prices.hpp"

namespace qvl::spend {

// One priced unit of work from the usage ledger.
struct Call {
  std::string Provider{};
  std::string Model{};
  int64_t Input = 0;
  int64_t Output = 0;
  int64_t CachedInput = 0;
  base::Time StartedAt{};
  base::Duration Duration{0};
};

// The longest ledger line read; a longer one ends the read with an error.
inline constexpr size_t kUsageLineMax = size_t{4} << 20;

struct Usage {
  std::vector<Call> Calls{};
  int64_t Skipped = 0;
  std::optional<Error> Err{};
};
// The ledger's lines as calls; lines that do not decode or lack a start
// time are counted as skipped.
[[nodiscard]] Usage ParseUsage(std::string_view text);
// The same on a file; a missing file gives no calls and no error.
[[nodiscard]] Usage ReadUsage(const std::string& path);

struct Window {
  std::string Label{};
  base::Time From{};
  base::Time To{};
};
// "today" from local midnight, then "30 days".
[[nodiscard]] std::vector<Window> Windows(base::Time now);

struct Line {
  std::string Kind{};
  std::string Label{};
  double Quantity = 0;
  std::string Unit{};
  std::optional<double> Amount{};
  std::string Currency{};
  std::string Basis{};
  std::string Note{};
  int64_t Calls = 0;
  int64_t Unpriced = 0;
};

struct WindowReport {
  Window Win{};
  std::vector<Line> Lines{};
  std::map<std::string, double> Totals{};
  bool Incomplete = false;
  std::optional<spend::Energy> Energy{};

  void add(Line l);
};

struct Report {
  base::Time GeneratedAt{};
  std::string Machine{};
  std::string PriceTable{};
  std::optional<Tariffs> TariffsRead{};
  std::string TariffHint{};
  std::vector<WindowReport> Windows{};
  std::vector<std::string> Notes{};
  // What the machine probe found, for the text's electricity line.
  bool HasFacts = false;
  int Cores = 0;
};

struct Inputs {
  base::Time Now{};
  std::vector<Call> Calls{};
  tokens::Table Prices{};
  std::optional<Facts> MachineFacts{};
  std::string FactsError{};
  Tariffs TariffsRead{};
  bool HasTariffs = false;
  int64_t Skipped = 0;
};

[[nodiscard]] Report Build(const Inputs& in);
[[nodiscard]] base::Json ToJSON(const Report& r);
void PrintReport(std::ostream& out, const Report& r);

[[nodiscard]] int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace qvl::spend
