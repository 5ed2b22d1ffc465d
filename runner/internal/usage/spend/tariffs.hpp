// Two inputs of the spend report that are not tokens: the person's tariffs
// file (the price of electricity and the recurring bills for subscriptions
// and servers) and an estimate of the electricity this machine used, made
// from its model, core count, load average and boot time. Nothing here
// reads a meter or calls the network; the estimate needs no special rights.
//
//   auto [t, exists, err] = spend::LoadTariffs(path);
//   auto facts = spend::Probe();                      // replaceable in tests
//   auto e = spend::EstimateEnergy(*facts, from, to);  // kWh over the window
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/time.hpp"

namespace qvl::spend {

struct Paths {
  std::string Usage{};
  std::string Tariffs{};
  std::string Prices{};
};
// ~/.quorvel/usage.jsonl, ~/.quorvel/spend/tariffs.json, ~/.quorvel/prices.json.
[[nodiscard]] Result<Paths> DefaultPaths();

struct Recurring {
  std::string Name{};
  double Amount = 0;
  // "monthly" or "yearly".
  std::string Period{};
  // YYYY-MM-DD or empty; checked and kept.
  std::string NextChargeAt{};

  [[nodiscard]] double PerDay() const;
  [[nodiscard]] double PerMonth() const;
};

struct Tariffs {
  std::string Currency{};
  double KwhPrice = 0;
  // Absent lists stay absent (written as null).
  std::optional<std::vector<Recurring>> Subscriptions{};
  std::optional<std::vector<Recurring>> Servers{};

  [[nodiscard]] Result<> Validate() const;
  [[nodiscard]] bool HasKwhPrice() const { return KwhPrice > 0; }
};

[[nodiscard]] base::Json ToJSON(const Tariffs& t);
// The example `qvl spend tariff --init` writes.
[[nodiscard]] Tariffs ExampleTariffs();

struct Loaded {
  Tariffs tariffs{};
  bool exists = false;
  std::optional<Error> err{};
};
// A missing file is empty tariffs and no error; a file that does not parse
// or validate is an error naming the path.
[[nodiscard]] Loaded LoadTariffs(const std::string& path);
// The tariffs in `text`, decoded and validated.
[[nodiscard]] Result<Tariffs> ParseTariffs(std::string_view text);
// Validates, then writes the file (mode 0600, its folder 0700) by a rename.
[[nodiscard]] Result<> SaveTariffs(const std::string& path, const Tariffs& t);

struct Facts {
  std::string Model{};
  int Cores = 0;
  double Load1 = 0, Load5 = 0, Load15 = 0;
  bool OnAC = false;
  bool OnACKnown = false;
  base::Time BootedAt{};
  base::Time Now{};
};

struct Profile {
  // "laptop", "desktop" or "unknown".
  std::string Class{};
  double IdleWatts = 0;
  double LoadWatts = 0;
  bool Known = false;
};

struct Energy {
  double Hours = 0;
  double Utilisation = 0;
  double Watts = 0;
  double KWh = 0;
  Profile Prof{};
  std::vector<std::string> Notes{};
};
[[nodiscard]] base::Json ToJSON(const Energy& e);

[[nodiscard]] Profile ProfileFor(std::string_view model);
// The present load stands for the whole span from `from` to `to`.
[[nodiscard]] Energy EstimateEnergy(const Facts& f, base::Time from, base::Time to);

// Reads the machine's facts through sysctl and pmset; fails only when the
// hardware model cannot be read.
[[nodiscard]] Result<Facts> Probe();
// Replaces the probe; null restores the machine's own.
void SetProbe(std::function<Result<Facts>()> probe);

// The readers of the probe's command outputs.
[[nodiscard]] Result<base::Time> ParseBootTime(std::string_view out);
[[nodiscard]] Result<std::tuple<double, double, double>> ParseLoadAvg(std::string_view out);
// Whether on mains power, and whether that is known.
[[nodiscard]] std::pair<bool, bool> ParsePmset(std::string_view out);

}  // namespace qvl::spend
