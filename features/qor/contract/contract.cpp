#include "features/qor/contract/contract.hpp"

namespace qvl::features::qor::contract {

using base::Json;

// Every key of these records but the ones below is optional: an empty
// record leaves them out.
Json ChatOrigin() { return Json::object(); }
Json ChatParent() { return Json::object({{"turn", 0}}); }
Json ChatMessage() { return Json::object({{"role", ""}, {"text", ""}}); }
Json ChatSummary() { return Json::object({{"id", ""}, {"created", ""}, {"updated", ""}, {"count", 0}}); }
Json Chat() { return Json::object({{"id", ""}, {"created", ""}, {"updated", ""}, {"messages", Json::array()}}); }
Json ChatList() { return Json::object({{"chats", Json::array()}}); }
Json ChatOk() { return Json::object({{"ok", false}}); }

runnerkit::Answers Answers() {
  return {
      {"GET /chats 200", {{ChatList()}}},
      {"GET /chats/{id} 200", {{Chat()}}},
      {"PUT /chats/{id} 200", {{ChatOk()}}},
      {"DELETE /chats/{id} 200", {{ChatOk()}}},
      {"POST /chats/{id}/branch 200", {{ChatSummary()}}},
  };
}

}  // namespace qvl::features::qor::contract
