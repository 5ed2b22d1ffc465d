// The chats port: what the qor feature's chat routes call to list, read,
// write, remove and branch the assistant's stored chats. The runner's own
// port (`NewChatsPort`) opens the store afresh for every call, refuses on a
// work machine, bounds and strictly decodes the bodies, and answers store
// errors with their statuses and codes; the feature host hands it out as
// the server's port "Chats".
//
//   std::shared_ptr<featurehost::ChatsPort> port = featurehost::NewChatsPort();
//   auto got = port->Get(id);
//   if (!got) port->WriteErr(w, got.error());      // 404 "not_found", 403 "machine_is_work", ...
#pragma once

#include <expected>
#include <memory>
#include <string_view>

#include "platform/base/json.hpp"
#include "platform/net/fwd.hpp"
#include "platform/runnerkit/reply.hpp"

namespace qvl::featurehost {

// The name of the port under which the server hands out the chats port.
inline constexpr std::string_view kChatsPortName = "Chats";

// A value to answer 200 with, or the refusal the port writes instead.
using ChatAnswer = std::expected<base::Json, runnerkit::DoorError>;

// The stored chats as the qor feature's routes reach them.
class ChatsPort {
 public:
  virtual ~ChatsPort() = default;
  // The summary of the new chat branched from `id` at the body's turn.
  [[nodiscard]] virtual ChatAnswer Branch(std::string_view id, net::BodyReader& body) = 0;
  // Removes chat `id`; the value is the ok answer.
  [[nodiscard]] virtual ChatAnswer Delete(std::string_view id) = 0;
  // Chat `id` with its messages.
  [[nodiscard]] virtual ChatAnswer Get(std::string_view id) = 0;
  // {"chats": summaries, newest first}.
  [[nodiscard]] virtual ChatAnswer List() = 0;
  // Writes chat `id` from the body; the value is the ok answer.
  [[nodiscard]] virtual ChatAnswer Put(std::string_view id, net::BodyReader& body) = 0;
  // Writes a refusal of the port as the error answer.
  virtual void WriteErr(net::ResponseWriter& w, const runnerkit::DoorError& err) = 0;
};

// The runner's chats port over the stored chats of this machine.
[[nodiscard]] std::shared_ptr<ChatsPort> NewChatsPort();

}  // namespace qvl::featurehost
