#include "platform/base/json_members.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace qvl::base {
namespace {

// The decoder already folds a repeated key; an object built member by member
// (as a walk over a value may leave one) can still hold one twice.
Json::Object Members(std::vector<std::pair<std::string, Json>> list) {
  Json::Object o;
  for (auto& [k, v] : list) o.emplace_back(std::move(k), std::move(v));
  return o;
}

TEST(SortMembersKeepingLast, SortedByKeyWithTheLastOfARepeat) {
  struct Case {
    Json::Object members;
    const char* want;
  };
  std::vector<Case> cases;
  cases.push_back({Members({}), R"({})"});
  cases.push_back({Members({{"b", 1}, {"a", 2}}), R"({"a":2,"b":1})"});
  cases.push_back({Members({{"a", 1}, {"b", 2}, {"a", 3}}), R"({"a":3,"b":2})"});
  cases.push_back({Members({{"c", 1}, {"c", 2}, {"c", 3}, {"a", 0}}), R"({"a":0,"c":3})"});
  // Only the object itself: what its members hold is left as it is.
  cases.push_back({Members({{"z", Json(Members({{"y", 1}, {"x", 2}}))}, {"a", Json::array({3, 1})}}),
                   R"({"a":[3,1],"z":{"y":1,"x":2}})"});
  for (Case& c : cases) {
    SortMembersKeepingLast(c.members);
    EXPECT_EQ(Marshal(Json(std::move(c.members))), c.want);
  }
}

}  // namespace
}  // namespace qvl::base
