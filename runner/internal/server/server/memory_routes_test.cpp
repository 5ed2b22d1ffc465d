// The local memory route over a file store in a temporary folder.
#include <gtest/gtest.h>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/memory/memledger/memledger.hpp"
#include "runner/internal/server/server/test_support.hpp"

namespace qvl::server {
namespace {

using base::Json;

struct MemoryRig : ::testing::Test {
  testutil::TempDir dir{"memory-routes-"};
  // The test keeps its own share of the store that the server gets, so it can check what was
  // really written without going through the route.
  std::shared_ptr<memledger::FileMemory> store = std::make_shared<memledger::FileMemory>(dir.sub("memory.jsonl"));
  std::optional<testing::RoutedServer> served;

  void SetUp() override {
    // The workspace folder has to exist before the server is built over it, and the ASSERT forms
    // stop a test here if either step of the setup fails.
    ASSERT_TRUE(base::MkdirAll(dir.sub("ws")));
    served.emplace(dir.sub("ws"), "memory-routes-token", std::vector<ServerOption>{WithMemory(store)});
    ASSERT_TRUE(served->Registered());
  }
  std::pair<int, Json> Do(const std::string& method, const std::string& target, std::string body = "") {
    return served->Do(method, target, std::move(body));
  }
};

// Each case must get a 400 with its exact message, which pins the order of the checks: wrong types
// are reported before blank or missing members. A null fact reads as empty, so it falls under the
// second message.
TEST_F(MemoryRig, AppendRefusesABodyItCannotRead) {
  struct Case {
    std::string body;
    std::string message;
  };
  const Case cases[] = {
      {"{", "invalid JSON body"},
      {"[]", "invalid JSON body"},
      {R"({"kind":"pref","fact":1})", "invalid JSON body"},
      {R"({"kind":"pref","fact":"tabs","source":["chat"]})", "invalid JSON body"},
      {R"({"kind":"pref","fact":"tabs","orgTag":false})", "invalid JSON body"},
      {R"({"kind":" ","fact":"tabs"})", "kind and fact are required"},
      {R"({"kind":"pref","fact":null})", "kind and fact are required"},
  };
  // The body is streamed into each expectation, since a failure inside the loop would not
  // otherwise tell which case it belongs to.
  for (const auto& c : cases) {
    auto [status, body] = Do("POST", "/companion/memory", c.body);
    EXPECT_EQ(status, 400) << c.body;
    EXPECT_EQ(body["error"], "bad_request") << c.body;
    EXPECT_EQ(body["message"], c.message) << c.body;
  }
  // The store is shared by all the cases, so one listing at the end proves that none of the
  // refused bodies left an entry behind.
  auto listed = store->List({});
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
}

// The unknown member "extra" must not cause a refusal.
TEST_F(MemoryRig, AppendStoresTheMembersItIsGiven) {
  auto [status, stored] = Do("POST", "/companion/memory",
                             R"({"kind":"pref","fact":"tabs","source":"chat","orgTag":"o","extra":1})");
  ASSERT_EQ(status, 201) << base::Marshal(stored);
  EXPECT_EQ(stored["kind"], "pref");
  EXPECT_EQ(stored["fact"], "tabs");
  EXPECT_EQ(stored["source"], "chat");
  EXPECT_EQ(stored["orgTag"], "o");
  // An absent or null member reads as empty.
  auto [plain_status, plain] = Do("POST", "/companion/memory", R"({"kind":"pref","fact":"spaces","source":null})");
  ASSERT_EQ(plain_status, 201) << base::Marshal(plain);
  EXPECT_EQ(plain["source"], "");
  EXPECT_EQ(plain["orgTag"], "");
  auto listed = store->List({});
  ASSERT_TRUE(listed);
  // Both appends must be listed, newest first: "spaces" was stored second and therefore stands at
  // index 0.
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].Fact, "spaces");
  EXPECT_EQ((*listed)[1].Fact, "tabs");
}

}  // namespace
}  // namespace qvl::server
