// How the hub weighs the seats that can sit down at a round table: the
// remaining quota of a seat's provider and the two seats it suggests.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runner/internal/capacity/broker/capacity.hpp"

namespace qvl::server {

// What the suggestion weighs of one listed seat.
struct SeatPick {
  std::string Name{};
  std::string Provider{};  // empty for profiles
  bool Free = false;       // a local seat costs nothing
  double Left = 0;         // remaining quota in percent, 0 when unknown
  bool Known = false;      // whether Left is known
  bool Healthy = false;    // whether the seat can sit down now
};

// Whether a snapshot belongs to the provider: its provider equal ignoring
// letter case, or its connection id holding the provider's name.
[[nodiscard]] bool sameProvider(std::string_view provider, const broker::ProviderSnapshot& snap);

// The smallest remaining share, in percent, over the provider's pools that
// know both their limit (above 0) and what is left; unknown for no
// provider, a local one or no such pool.
[[nodiscard]] std::optional<double> quotaLeft(std::string_view provider,
                                              const std::vector<broker::ProviderSnapshot>& snaps);

// Two healthy seats of different providers, the best ranked first (plenty
// of quota, then unknown, then free, then low); none when fewer than two
// can be had. Seats without a provider never block each other.
[[nodiscard]] std::vector<std::string> suggestSeats(const std::vector<SeatPick>& picks);

}  // namespace qvl::server
