// The answers table names the answers of the chat routes and no others.
#include "features/qor/contract/contract.hpp"

#include <gtest/gtest.h>

namespace qvl::features::qor::contract {
namespace {

// Walking the table yields the keys in sorted order, DELETE first and PUT last, not in the order
// `Answers` lists them, so a new route's key belongs at its sorted place in the expected text.
TEST(QorContract, TheTableHoldsTheFiveChatRoutes) {
  const auto a = Answers();
  std::string keys;
  for (const auto& [k, v] : a) {
    keys += k + "; ";
    EXPECT_EQ(v.shapes.size(), 1u) << k;
  }
  EXPECT_EQ(keys,
            "DELETE /chats/{id} 200; GET /chats 200; GET /chats/{id} 200; POST /chats/{id}/branch 200; "
            "PUT /chats/{id} 200; ");
  // Comparing marshalled text pins the order of the keys along with their names.
  EXPECT_EQ(base::Marshal(a.at("GET /chats/{id} 200").shapes[0]),
            R"({"id":"","created":"","updated":"","messages":[]})");
  EXPECT_EQ(base::Marshal(a.at("POST /chats/{id}/branch 200").shapes[0]),
            R"({"id":"","created":"","updated":"","count":0})");
  EXPECT_EQ(base::Marshal(a.at("PUT /chats/{id} 200").shapes[0]), R"({"ok":false})");
}

}  // namespace
}  // namespace qvl::features::qor::contract
