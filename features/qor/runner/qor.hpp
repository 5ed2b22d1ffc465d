// The "qor" runner feature: the assistant: offers, asks, answers, stored
// chats, stay-awake, night shift, pulse, clones and the journal stream.
//
// The stored-chat routes answer over the chats port (chats.hpp). The
// other handlers are not built yet: their routes are registered in full,
// every pattern behind the host's guard, and each answers 503 with the
// code "qor_off", so clients see a clear refusal rather than a 404.
//
//   runnerkit::Feature f = qvl::features::qor::Feature(featurehost::NewChatsPort());
//   if (auto r = f.Routes(mux, host); !r) return r;   // a conflicting pattern fails here
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "platform/runnerkit/feature.hpp"
#include "runner/internal/features/featurehost/chatsport.hpp"
#include "runner/internal/features/featurehost/ports.hpp"

namespace qvl::features::qor {

// The feature's name.
inline constexpr std::string_view kName = "qor";
// The code of the 503 answer while the feature is off.
inline constexpr std::string_view kOffCode = "qor_off";

// The stored assistant chats, which the chat routes call (chats.hpp).
using ChatsPort = featurehost::ChatsPort;
// The key of the port "Chats"; `Mount` asks the runner's server for
// it when the wiring gives none.
inline constexpr featurehost::PortKey<ChatsPort> kChatsPort{featurehost::kChatsPortName};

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

// The feature's routes that answer 503 "qor_off", in registration order
// (the chat routes, registered before them, are chats.hpp's).
[[nodiscard]] std::span<const Route> RouteTable();

// The feature record: `Name` "qor", `Routes` registering the chat routes
// over `chats` (null: they answer 503 "chats_unavailable") and then the
// route table through `Host::Guard`, and the answers table of the chat
// routes.
[[nodiscard]] runnerkit::Feature Feature(std::shared_ptr<ChatsPort> chats = nullptr);

}  // namespace qvl::features::qor
