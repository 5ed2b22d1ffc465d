// The answers table names every JSON answer of the browser routes.
#include "features/browser/contract/contract.hpp"

#include <gtest/gtest.h>

namespace qvl::features::browser::contract {
namespace {

TEST(BrowserContract, TheTableCoversEveryJSONAnswer) {
  const auto a = Answers();
  EXPECT_EQ(a.size(), 17u);
  // The screenshot is an image: no entry.
  EXPECT_FALSE(a.contains("GET /browser/sessions/{id}/shot 200"));
  EXPECT_EQ(a.at("POST /browser/sessions 200").shapes.size(), 2u);
  EXPECT_EQ(base::Marshal(a.at("DELETE /browser/profiles/{id} 200").shapes[0]), R"({"forgotten":""})");
  // A session's keys come in their order.
  std::string keys;
  const auto session = BrowserSession();
  for (const auto& [k, v] : session.items()) keys += k + " ";
  EXPECT_EQ(keys,
            "id owner purpose url step status opened touched holder cursor cdp taping device width height profile "
            "headed kind label adopted ");
}

}  // namespace
}  // namespace qvl::features::browser::contract
