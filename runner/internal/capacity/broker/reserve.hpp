// The window reserve: shares of provider quota windows that the person
// promised to other people, in percentage points per pool, and the check
// that refuses a background run which would eat into them.
//
//   auto reserve = broker::NewWindowReserve(home);        // reads window-reserve.json
//   reserve->Set({{"claude-cli:five_hour", 30}});
//   std::string why = reserve->Blocked("claude-cli", snapshots);
//   if (!why.empty()) ...   // "30% of claude-cli (five_hour) is promised to other people ..."
//
// The file is one compact JSON object from pool key (connection id, ":",
// pool id) to points, without a final newline, mode 0600.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "runner/internal/capacity/broker/capacity.hpp"

namespace qvl::broker {

// Where a person edits the promises, as the refusal names it.
inline constexpr std::string_view kReserveSection = "QOR: Brain, Your AI";

class WindowReserve {
 public:
  using Promises = std::map<std::string, double, std::less<>>;

  // A reserve over `path` ("" keeps it in memory only), read from the file:
  // a missing or unreadable file, or one that is not an object of numbers,
  // leaves it empty.
  explicit WindowReserve(std::string path);

  // Replaces the promises with those whose key is not empty and whose value
  // is above 0, then writes the file (failures leave memory in force).
  void Set(const Promises& promises);
  // A copy of the promises.
  [[nodiscard]] Promises All() const;
  // True when nothing is promised: no run can be in the way.
  [[nodiscard]] bool Empty() const;
  // The refusal sentence for a run on `connection`, or "" when nothing is in
  // the way; the first pool in snapshot order that is in the way decides.
  [[nodiscard]] std::string Blocked(std::string_view connection, const std::vector<ProviderSnapshot>& snaps) const;

 private:
  mutable std::shared_mutex mu_;
  Promises byPool_;
  std::string path_;
};

// The reserve in `window-reserve.json` of the product home under `home`
// ("" for none).
[[nodiscard]] std::unique_ptr<WindowReserve> NewWindowReserve(std::string_view home);

}  // namespace qvl::broker
