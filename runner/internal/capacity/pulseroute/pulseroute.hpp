// The fleet route finder: when this machine cannot run a local model for
// the companion's background work, another machine of the same person may.
// `Find` asks the control plane for the person's machines, keeps the
// personal ones that are online and awake, asks up to four of them through
// the control plane's node proxy what they have loaded, installed and how
// much memory is free, and picks a machine and a model by a fixed order of
// preferences. It never sends work itself.
//
//   pulseroute::Finder f{.PlaneBase = base, .ServiceToken = token, .SelfID = relay::SelfDeviceID(),
//                        .FolderZone = zones::For(dir), .ZonesMode = zones::Mode()};
//   auto found = f.Find(ctx, "llama3.1");
//   if (!found.Reason.empty()) log(found.Reason);   // why there is none
//   else use(found.DeviceID, found.Model);
//
// Nothing leaves the machine unless the privacy zone of the folder the
// work is about lets code-related facts leave.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/controlplane/machines.hpp"
#include "runner/internal/service/stats/machine.hpp"

namespace qvl::net {
class Client;
}  // namespace qvl::net

namespace qvl::pulseroute {

// The limit of each ask of one machine.
inline constexpr base::Duration kAskTimeout = std::chrono::seconds(15);
// The most machines asked in one search.
inline constexpr size_t kMaxAsked = 4;
// The most of one machine's answer that is read.
inline constexpr size_t kMaxAnswer = size_t{1} << 20;

// The sentences of a search that found nothing.
inline constexpr std::string_view kZoneKeeps = "this folder's zone keeps its facts on this machine";
inline constexpr std::string_view kNoToken = "no service token to reach other machines";
inline constexpr std::string_view kNoneOnline = "no other personal machine is online";
inline constexpr std::string_view kNoneFits = "no personal machine has a model and memory to spare";

// A model on another machine; its size in KiB.
struct Model {
  std::string Name{};
  int64_t SizeKb = 0;
};

// What one machine told about itself.
struct Candidate {
  controlplane::Device Device{};
  stats::Machine Machine{};
  std::vector<Model> Loaded{};   // in memory now
  std::vector<Model> Present{};  // installed
  std::string Accel{};           // its runtime's accelerator kind; "none" means none
};

// The person's machines, given the control plane's base and the token.
using MachineLister = std::function<Result<std::vector<controlplane::Device>>(const Context&, std::string_view base,
                                                                              std::string_view token)>;

// A machine and model, or why there is none.
struct Found {
  std::string DeviceID{};
  std::string DeviceName{};
  std::string Model{};
  // Empty on success.
  std::string Reason{};
};

struct Finder {
  std::string PlaneBase{};
  std::string ServiceToken{};
  // This machine's device id: never chosen.
  std::string SelfID{};
  // The zone of the folder the work is about, and the zones file's mode.
  std::string FolderZone{};
  std::string ZonesMode{};
  // The client of the asks; a client of its own when absent.
  std::shared_ptr<const net::Client> HTTPDoer{};
  // The machine list; controlplane::Machines when absent.
  MachineLister Lister{};

  // Looks for a machine with `wanted` (may be empty) or another model.
  [[nodiscard]] Found Find(const Context& ctx, std::string_view wanted) const;
};

// The machine and model of the first candidate that passes, in order: the
// wanted model loaded with room to stay, another loaded model with room,
// the wanted model installed with room to load it, another installed model
// with room to load it. Machines without an accelerator and models whose
// name holds "embed" are passed over. Nothing when none passes.
[[nodiscard]] std::optional<Found> Choose(const std::vector<Candidate>& cands, std::string_view wanted);

// Whether the model a machine has (`found`) is the one asked for; a name
// without a tag means ":latest", and an empty `found` is never the one.
[[nodiscard]] bool sameModel(std::string_view found, std::string_view wanted);

// The readers of a machine's four answers; each fails as a whole on an
// answer that is not what it should be.
[[nodiscard]] Result<stats::Machine> ParseComputes(std::string_view body);
[[nodiscard]] Result<std::string> ParseAccel(std::string_view body);
[[nodiscard]] Result<std::vector<Model>> ParseModels(std::string_view body);

}  // namespace qvl::pulseroute
