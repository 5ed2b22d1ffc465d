// The tracker routes of the built runner: a working copy without landing
// rules, a key put and removed in the machine's .quorvel, the refusals of
// a pull, and a pull from a Jira site played on loopback whose tickets
// land by the copy's rules.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/base/base64.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/net/test_support.hpp"
#include "platform/testutil/testutil.hpp"
#include "tests/e2e_support.hpp"

namespace qvl {
namespace {

base::Json parse(const std::string& body) {
  auto j = base::Unmarshal(body);
  EXPECT_TRUE(j) << body;
  return j ? *j : base::Json();
}

TEST(BoardTrackers, KeysRulesAndAPullFromJira) {
  std::mutex mu;
  std::vector<std::string> asked;
  net::testing::TestServer jira([&](net::ResponseWriter& w, net::Request& r) {
    {
      std::lock_guard lock(mu);
      asked.push_back(r.Path() + " " + r.Header().Get("Authorization"));
    }
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    (void)w.Write(R"({"issues":[)"
                  R"({"key":"ACME-1","fields":{"summary":"Fix the invoice","status":{"name":"In Progress"},"project":{"key":"ACME","name":"Acme"},"updated":"2026-12-01"}},)"
                  R"({"key":"ACME-2","fields":{"summary":"Old","status":{"name":"Done"},"project":{"key":"ACME","name":"Acme"}}},)"
                  R"({"key":"OPS-3","fields":{"summary":"Ops","status":{"name":"To Do"},"project":{"key":"OPS","name":"Ops"}}}]})");
  });
  testutil::TempDir home("board-trackers-");
  const std::string copy = home.sub("ws/w1");
  ASSERT_TRUE(base::MkdirAll(copy, 0755));
  e2e::RunnerProcess runner(e2e::RunnerOptions{
      .home = home.path(), .token = "t", .env = {"WORKSPACES_DIR=" + home.sub("ws"), "LINEAR_API_KEY=", "JIRA_API_KEY="}});
  ASSERT_TRUE(runner.WaitHealthy());

  // No rules file: both providers without a key, and a pull is refused.
  auto list = e2e::Call(runner, "t", "GET", "/workspaces/w1/trackers");
  ASSERT_EQ(list.status, 200) << list.body;
  base::Json j = parse(list.body);
  ASSERT_EQ(j["providers"].size(), 2u);
  EXPECT_EQ(j["providers"][0]["provider"].as_string(), "linear");
  EXPECT_FALSE(j["providers"][0]["ready"].as_bool());
  EXPECT_TRUE(base::HasPrefix(j["providers"][1]["note"].as_string(), "no jira key on this machine"));
  EXPECT_EQ(j["providers"][1]["rules"].as_int(), 0);
  EXPECT_EQ(base::Marshal(j["rules"]), "[]");
  EXPECT_EQ(j["rulesPath"].as_string(), "");
  EXPECT_EQ(j["rulesFile"].as_string(), ".quorvel/trackers.json");
  EXPECT_EQ(j["ruleError"].as_string(), "");
  auto pull = e2e::Call(runner, "t", "POST", "/workspaces/w1/trackers/jira/pull", "");
  EXPECT_EQ(pull.status, 412);
  EXPECT_EQ(parse(pull.body)["error"].as_string(), "no_rules");

  // A key: its refusals, then one written private.
  auto bad = e2e::Call(runner, "t", "PUT", "/workspaces/w1/trackers/linear/key", "not json");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(parse(bad.body)["message"].as_string(), "valid JSON body with a value required");
  bad = e2e::Call(runner, "t", "PUT", "/workspaces/w1/trackers/linear/key", R"({"value":""})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "{\"error\":\"bad_key\",\"message\":\"an empty value is not a key: paste the one linear gave you\"}\n");
  auto put = e2e::Call(runner, "t", "PUT", "/workspaces/w1/trackers/jira/key", R"({"value":" me@example.com:tok "})");
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(put.body, "{\"provider\":\"jira\",\"ready\":false,\"note\":\"the key is here, but `jira.site` is not in "
                      ".quorvel/trackers.json\",\"source\":\"file\",\"rules\":0}\n");
  auto st = base::Stat(home.sub(".quorvel/jira.token"));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->mode & 0777, 0600u);
  pull = e2e::Call(runner, "t", "POST", "/workspaces/w1/trackers/gitlab/pull", "");
  EXPECT_EQ(pull.status, 412);

  // Rules: the first one lacks labels.
  ASSERT_TRUE(base::MkdirAll(copy + "/.quorvel", 0755));
  ASSERT_TRUE(base::WriteFileAtomic(copy + "/.quorvel/trackers.json", R"({"rules":[{"when":{"provider":"jira"},"board":"b"}]})", 0644));
  j = parse(e2e::Call(runner, "t", "GET", "/workspaces/w1/trackers").body);
  EXPECT_EQ(j["ruleError"].as_string(),
            ".quorvel/trackers.json: rule 0: `labels` is required — an unlabelled foreign ticket is read as our own work");
  pull = e2e::Call(runner, "t", "POST", "/workspaces/w1/trackers/jira/pull", "");
  EXPECT_EQ(pull.status, 400);
  EXPECT_EQ(parse(pull.body)["error"].as_string(), "bad_rules");

  // Good rules and the site: the pull lands the open ticket of ACME.
  ASSERT_TRUE(base::WriteFileAtomic(copy + "/.quorvel/trackers.json",
                                    R"({"jira":{"site":")" + jira.URL("") +
                                        R"("},"rules":[{"when":{"provider":"jira","team":"ACME"},"board":"board:tasks-acme","labels":["client:acme"]}]})",
                                    0644));
  j = parse(e2e::Call(runner, "t", "GET", "/workspaces/w1/trackers").body);
  EXPECT_TRUE(j["providers"][1]["ready"].as_bool()) << base::Marshal(j);
  EXPECT_EQ(j["providers"][1]["rules"].as_int(), 1);
  EXPECT_EQ(j["providers"][0]["rules"].as_int(), 0);
  EXPECT_EQ(j["rulesPath"].as_string(), copy + "/.quorvel/trackers.json");
  pull = e2e::Call(runner, "t", "POST", "/workspaces/w1/trackers/jira/pull", "");
  ASSERT_EQ(pull.status, 200) << pull.body;
  j = parse(pull.body);
  ASSERT_EQ(j["landed"].size(), 1u) << pull.body;
  EXPECT_EQ(base::Marshal(j["landed"][0]["card"]),
            R"({"board":"board:tasks-acme","labels":["client:acme"],"title":"ACME-1","link":"jira:ACME-1","titleHeldBack":true,"ok":true})");
  EXPECT_EQ(j["landed"][0]["issue"]["title"].as_string(), "Fix the invoice");
  EXPECT_EQ(base::Marshal(j["unrouted"]), R"(["OPS-3"])");
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0], "/rest/api/3/search Basic " + base::Base64Encode("me@example.com:tok"));
  }

  // The key removed: the view says so.
  auto del = e2e::Call(runner, "t", "DELETE", "/workspaces/w1/trackers/jira/key");
  ASSERT_EQ(del.status, 200) << del.body;
  EXPECT_FALSE(parse(del.body)["ready"].as_bool());
  EXPECT_FALSE(base::Stat(home.sub(".quorvel/jira.token")));
  // The task routes are still off.
  EXPECT_EQ(e2e::Call(runner, "t", "GET", "/workspaces/w1/tasks").status, 503);
}

}  // namespace
}  // namespace qvl
