// Code contracts through the built runner: counting and listing drafts,
// and confirming or rejecting them only from the desktop window's origin.
#include <gtest/gtest.h>

#include <string>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/net/client.hpp"
#include "platform/testutil/testutil.hpp"
#include "tests/e2e_support.hpp"

namespace qvl {
namespace {

using base::Json;
using e2e::RunnerProcess;
using namespace std::chrono_literals;

constexpr std::string_view kToken = "contracts-token";
constexpr std::string_view kWindow = "http://127.0.0.1:5199";

net::ClientResponse post(const RunnerProcess& r, const std::string& path, const std::string& body,
                         const std::vector<std::pair<std::string, std::string>>& headers) {
  net::Header more;
  for (const auto& [k, v] : headers) more.Set(k, v);
  return e2e::Call(r, kToken, "POST", path, body, 30s, more);
}

std::string code(const net::ClientResponse& r) {
  auto j = base::Unmarshal(r.body);
  return j && j->is_object() ? j->value("error", std::string()) : "";
}

TEST(RunnerContracts, DraftsAreReviewedOnlyFromTheWindow) {
  testutil::TempDir home, root;
  ASSERT_TRUE(base::MkdirAll(root.sub("w1/.quorvel")));
  ASSERT_TRUE(base::WriteFileAtomic(
      root.sub("w1/.quorvel/contracts.json"),
      R"({"v":1.0,"contracts":[{"id":"c1","status":"draft","signature":{"name":"sum"}},{"id":"c2","status":"draft"}]})"));
  RunnerProcess runner({.home = home.path(), .token = std::string(kToken), .env = {"WORKSPACES_DIR=" + root.path()}});
  ASSERT_TRUE(runner.WaitHealthy());

  auto count = e2e::Call(runner, kToken, "GET", "/contracts?repo=w1");
  ASSERT_EQ(count.status, 200) << count.body;
  EXPECT_EQ(count.body, "{\"drafts\":2,\"confirmed\":0,\"broken\":false,\"repo\":\"w1\"}\n");
  auto pending = e2e::Call(runner, kToken, "GET", "/contracts/pending?repo=w1");
  ASSERT_EQ(pending.status, 200);
  EXPECT_EQ(base::Unmarshal(pending.body)->find("contracts")->size(), 2u);
  EXPECT_EQ(e2e::Call(runner, kToken, "GET", "/contracts?repo=nope").status, 404);

  const std::string confirm = R"({"repo":"w1","ids":["c1"],"by":"Ada"})";
  struct Refused {
    const char* name;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    const char* code;
  };
  const Refused refused[] = {
      {"no origin", confirm, {}, 403, "person_only"},
      {"through the relay", confirm, {{"Origin", std::string(kWindow)}, {"X-Quorvel-Via", "relay"}}, 403, "person_only"},
      {"not JSON, even from the window", "{", {{"Origin", std::string(kWindow)}}, 400, "bad_body"},
      {"no one named", R"({"repo":"w1","ids":["c1"],"by":"  "})", {{"Origin", std::string(kWindow)}}, 400,
       "by_required"},
      {"nothing named", R"({"repo":"w1","by":"Ada"})", {{"Origin", std::string(kWindow)}}, 400, "nothing_named"},
  };
  for (const auto& c : refused) {
    auto r = post(runner, "/contracts/confirm", c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(code(r), c.code) << c.name;
  }
  // An origin the runner does not allow is refused by its guard already.
  EXPECT_EQ(post(runner, "/contracts/confirm", confirm, {{"Origin", "http://evil.example"}}).status, 403);

  auto done = post(runner, "/contracts/confirm", confirm, {{"Origin", std::string(kWindow)}});
  ASSERT_EQ(done.status, 200) << done.body;
  auto file = base::ReadFile(root.sub("w1/.quorvel/contracts.json"));
  ASSERT_TRUE(file);
  EXPECT_NE(file->find("\"v\": 1.0"), std::string::npos) << *file;
  EXPECT_NE(file->find("\"status\": \"confirmed\""), std::string::npos) << *file;
  auto twice = post(runner, "/contracts/confirm", confirm, {{"Origin", std::string(kWindow)}});
  EXPECT_EQ(twice.status, 404);
  EXPECT_EQ(code(twice), "not_a_draft");

  auto no_reason = post(runner, "/contracts/reject", R"({"repo":"w1","id":"c2","reason":"  ","by":"Ada"})",
                        {{"Origin", std::string(kWindow)}});
  EXPECT_EQ(code(no_reason), "reason_required");
  auto rejected = post(runner, "/contracts/reject", R"({"repo":"w1","id":"c2","reason":" too strict ","by":"Ada"})",
                       {{"Origin", std::string(kWindow)}});
  ASSERT_EQ(rejected.status, 200) << rejected.body;
  EXPECT_EQ(rejected.body, "{\"rejected\":\"c2\"}\n");
  auto log = base::ReadFile(root.sub("w1/.quorvel/contracts-rejected.jsonl"));
  ASSERT_TRUE(log);
  EXPECT_NE(log->find(R"("reason":"too strict","by":"Ada")"), std::string::npos) << *log;
  EXPECT_EQ(e2e::Call(runner, kToken, "GET", "/contracts?repo=w1").body,
            "{\"drafts\":0,\"confirmed\":1,\"broken\":false,\"repo\":\"w1\"}\n");
}

}  // namespace
}  // namespace qvl
