// The qor feature's stored-chat routes: GET /chats, GET, PUT and DELETE
// /chats/{id} and POST /chats/{id}/branch, each calling one operation of
// the chats port. The port reads and bounds the bodies and writes its own
// refusals; without a port every method of the three paths answers 503
// "chats_unavailable", and a method outside them still meets the guard's
// 405.
//
//   if (auto r = qor::RegisterChatRoutes(mux, host, port); !r) return r;  // a conflicting pattern fails here
#pragma once

#include <memory>
#include <string_view>

#include "platform/base/error.hpp"
#include "runner/internal/features/featurehost/chatsport.hpp"

namespace qvl::net {
class Mux;
}  // namespace qvl::net

namespace qvl::runnerkit {
class Host;
}  // namespace qvl::runnerkit

namespace qvl::features::qor {

// The code and message of the chat routes without a port.
inline constexpr std::string_view kChatsOffCode = "chats_unavailable";
inline constexpr std::string_view kChatsOffMessage = "QOR chats are not kept by this runner";

// Registers the three chat paths in order, each one map of its methods
// through `Host::Guard`; `port` may be null.
[[nodiscard]] Result<> RegisterChatRoutes(net::Mux& mux, runnerkit::Host& host,
                                          std::shared_ptr<featurehost::ChatsPort> port);

}  // namespace qvl::features::qor
