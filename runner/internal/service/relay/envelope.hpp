// The one message record of the relay's connection to the hub, the
// `envelope`, and its reading and writing.
//
//   auto env = relay::ParseEnvelope(msg.data);   // bounded; never throws
//   if (!env) ws->Close(1007, "failed to unmarshal JSON");
//   std::string text = relay::MarshalEnvelope(pong);   // JSON and "\n"
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"

namespace qvl::relay {

// The largest inbound message: 8 MiB of body plus 64 KiB for the rest.
inline constexpr size_t kMaxEnvelopeBytes = 8454144;

// Latency stamps of a probe, milliseconds since the Unix epoch.
struct probeStamps {
  int64_t Seq = 0;
  int64_t SentAt = 0;
  int64_t HubIn = 0;
  int64_t RunnerAt = 0;
  int64_t HubOut = 0;
};

// The stamps of a probe (the envelope's nested record): seq always, the
// others when set.
[[nodiscard]] base::Json ToJSON(const probeStamps& p);
[[nodiscard]] Result<> FromJSON(const base::Json& v, probeStamps& p);

// One message on the hub connection; every field but Type is left out of
// the JSON when empty. The JSON-valued fields are left out only when null,
// so a hello carries `providers`, `net` and `facts` as objects, empty or not.
struct envelope {
  std::string Type;
  std::string ID;
  std::string HubID;
  std::string DeviceID;
  std::string DeviceToken;
  std::string Method;
  std::string Path;
  int64_t Status = 0;
  std::map<std::string, std::string> Headers;
  std::string Body;
  std::string Name;
  std::string OS;
  std::string Arch;
  base::Json Providers;
  bool Binary = false;
  int64_t Every = 0;
  std::string Version;
  std::string Host;
  base::Json Net;
  std::string Privacy;
  std::vector<std::string> Caps;
  base::Json Facts;
  base::Json Snapshot;
  std::string Fingerprint;
  std::string FingerprintStable;
  std::vector<std::string> FingerprintAlt;
  std::vector<std::string> Roles;
  bool Guest = false;
  std::string Access;
  std::string ScreenOwner;
  std::optional<probeStamps> Probe;
};

// The envelope as a JSON value, fields in their declared order.
[[nodiscard]] base::Json ToJSON(const envelope& e);
// The text the runner writes for one envelope: compact JSON and a newline.
[[nodiscard]] std::string MarshalEnvelope(const envelope& e);

// Reads one inbound message. Keys match regardless of letter case, unknown
// keys are ignored; anything but one JSON object whose known members have
// their types, or more than kMaxEnvelopeBytes of text, is an error.
[[nodiscard]] Result<envelope> ParseEnvelope(std::string_view data);

}  // namespace qvl::relay
