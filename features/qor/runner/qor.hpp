// The "qor" runner feature: the assistant: offers, asks, answers, stored
// chats, stay-awake, night shift, pulse, clones and the journal stream.
//
// The feature's handlers are not built yet. Its route table is registered
// in full, every pattern behind the host's guard, and each route answers
// 503 with the code "qor_off", as the feature does while its port is
// missing, so clients see a clear refusal rather than a 404.
//
//   runnerkit::Feature f = qvl::features::qor::Feature();
//   if (auto r = f.Routes(mux, host); !r) return r;   // a conflicting pattern fails here
#pragma once

#include <span>
#include <string_view>

#include "platform/runnerkit/feature.hpp"
#include "runner/internal/features/featurehost/ports.hpp"

namespace qvl::features::qor {

// The feature's name.
inline constexpr std::string_view kName = "qor";
// The code of the 503 answer while the feature is off.
inline constexpr std::string_view kOffCode = "qor_off";

// The stored assistant chats. Its operations arrive with the feature's
// handlers, which are not built yet; until then the feature answers every
// route as it does while the port is missing.
class ChatsPort {
 public:
  virtual ~ChatsPort() = default;
};
// The key of the port "Chats"; `Mount` asks the runner's server for
// it when the wiring gives none.
inline constexpr featurehost::PortKey<ChatsPort> kChatsPort{"Chats"};

// Journal reading for server-sent events. Its operations arrive with the
// feature's handlers, which are not built yet; until then the feature answers
// every route as it does while the port is missing.
class JournalPort {
 public:
  virtual ~JournalPort() = default;
};
// The key of the port "JournalStream"; `Mount` asks the runner's server for
// it when the wiring gives none.
inline constexpr featurehost::PortKey<JournalPort> kJournalStreamPort{"JournalStream"};

// Stay-awake, night shift, pulse and clones. Its operations arrive with the
// feature's handlers, which are not built yet; until then the feature answers
// every route as it does while the port is missing.
class Life {
 public:
  virtual ~Life() = default;
};
// The key of the port "Life"; `Mount` asks the runner's server for
// it when the wiring gives none.
inline constexpr featurehost::PortKey<Life> kLifePort{"Life"};

// One route of the feature: its pattern and its methods (space-separated),
// with the code and message of its 503 answer while the feature is off.
using Route = runnerkit::OffRoute;

// The feature's routes in registration order.
[[nodiscard]] std::span<const Route> RouteTable();

// The feature record: `Name` "qor", `Routes` registering the route
// table through `Host::Guard`, and an empty answers table.
[[nodiscard]] runnerkit::Feature Feature();

}  // namespace qvl::features::qor
