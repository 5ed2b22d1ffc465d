#include "runner/internal/service/relay/relay.hpp"

#include <chrono>
#include <mutex>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/json_map.hpp"
#include "platform/base/text.hpp"
#include "platform/homedir/homedir.hpp"
#include "runner/internal/foundation/qvlauth/qvlauth.hpp"

namespace qvl::relay {

namespace {

constexpr auto kIdentityPoll = std::chrono::seconds(2);

// The pairing drop holds a code handed over by another program; waiting
// means the file exists and is not empty.
bool pairDropWaiting(const std::string& state_path) {
  if (state_path.empty()) return false;
  auto info = base::Stat(state_path + ".pair");
  return info && info->is_regular && info->size > 0;
}

// The node file's messages: "json: cannot unmarshal number into field
// hubId of type string", or "... into node credentials" for the whole.
Error mismatch(const base::Mismatch& m) {
  if (m.Field().empty()) return Errorf("json: cannot unmarshal {} into {}", m.Got().type_name(), m.WantName());
  return Errorf("json: cannot unmarshal {} into field {} of type {}", m.Got().type_name(), m.Field(), m.WantName());
}

constexpr base::MapRules kRules{.pick = base::MapRules::Pick::kLast, .null_record = false, .mismatch = &mismatch};

}  // namespace

Result<> Run(const Context& ctx, const Config& cfg) {
  if (!base::TrimSpace(cfg.PairCode).empty()) return Failf("relay: pairing is not built yet");
  if (cfg.Log) {
    cfg.Log("relay: the outbound relay to the control plane is not built yet; this node serves on loopback only");
  }
  while (!ctx.WaitFor(std::chrono::hours(1))) {
  }
  return Ok();
}

bool AnnounceSleeping() { return false; }

bool WaitIdentityCleared(const Context& ctx, const std::string& state_path) {
  for (;;) {
    if (pairDropWaiting(state_path)) return true;
    if (ctx.WaitFor(kIdentityPoll)) return false;
  }
}

Result<std::string> DefaultStatePath() {
  auto home = base::UserHomeDir();
  if (!home) return Fail(home.error());
  return base::Join(homedir::ProductHome(*home), "node.json");
}

Result<> FromJSON(const base::Json& v, Credentials& c) {
  base::ObjectMapper m(v, "node credentials", kRules);
  m.Map("controlUrl", c.ControlURL).Map("hubId", c.HubID).Map("deviceId", c.DeviceID);
  m.Map("deviceToken", c.DeviceToken);
  return m.Done();
}

Result<Credentials> loadCredentials(const std::string& path) {
  auto data = base::ReadFile(path);
  if (!data) return Fail(data.error());
  auto doc = base::Unmarshal(*data);
  if (!doc) return Fail(doc.error());
  Credentials c;
  if (auto r = FromJSON(*doc, c); !r) return Fail(r.error());
  if (c.ControlURL.empty() || c.HubID.empty() || c.DeviceID.empty() || c.DeviceToken.empty()) {
    return Failf("incomplete node credentials");
  }
  return c;
}

std::string ResolveControlURL(std::string_view flag, const std::string& state_path) {
  if (std::string given = base::TrimSpace(flag); !given.empty()) return given;
  std::string path = state_path;
  if (path.empty()) {
    auto def = DefaultStatePath();
    if (def) path = *def;
  }
  if (!path.empty()) {
    if (auto creds = loadCredentials(path)) return creds->ControlURL;
  }
  return std::string(qvlauth::kDefaultControlURL);
}

std::string SelfDeviceID() {
  auto path = DefaultStatePath();
  if (!path) return "";
  auto creds = loadCredentials(*path);
  return creds ? creds->DeviceID : std::string();
}

std::string RecentSelfDeviceID() {
  const auto now = std::chrono::steady_clock::now();
  // Each thread keeps what it last saw until the shared read is a second
  // old, so many probing threads do not queue on the lock.
  struct Seen {
    std::chrono::steady_clock::time_point at{};
    std::string id;
  };
  thread_local Seen seen;
  if (seen.at != std::chrono::steady_clock::time_point{} && now - seen.at < std::chrono::seconds(1)) return seen.id;
  static std::mutex mu;
  static Seen shared;
  std::lock_guard lock(mu);
  if (shared.at == std::chrono::steady_clock::time_point{} || now - shared.at >= std::chrono::seconds(1)) {
    shared.id = SelfDeviceID();
    shared.at = now;
  }
  seen = shared;
  return seen.id;
}

}  // namespace qvl::relay
