// The qor feature's contract: the shapes of the answers of its stored-chat
// routes, keyed by method, path and status, as the runner's clients read
// them. Each shape is the empty value of its record, keys in their order,
// the optional ones left out.
//
//   runnerkit::Answers a = qvl::features::qor::contract::Answers();
//   a.at("GET /chats 200").shapes[0]   // {"chats":[]}
#pragma once

#include "platform/base/json.hpp"
#include "platform/runnerkit/feature.hpp"

namespace qvl::features::qor::contract {

// The empty value of each wire record.
[[nodiscard]] base::Json ChatOrigin();
[[nodiscard]] base::Json ChatParent();
[[nodiscard]] base::Json ChatMessage();
[[nodiscard]] base::Json ChatSummary();
[[nodiscard]] base::Json Chat();
[[nodiscard]] base::Json ChatList();
[[nodiscard]] base::Json ChatOk();

// The five entries of the feature's answers table, one per chat route.
[[nodiscard]] runnerkit::Answers Answers();

}  // namespace qvl::features::qor::contract
