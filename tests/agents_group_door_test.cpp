// The office mirror through the built `qvl mcp serve`: with a bearer token
// the door copies its office calls to the agents group of a loopback
// control plane, and a card still waiting for its minute goes out when the
// door's input ends; with the mirror switched off nothing leaves.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/net/test_support.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/testutil.hpp"
#include "tests/e2e_support.hpp"

namespace qvl {
namespace {

using namespace std::chrono_literals;

class AgentsGroupDoorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(base::MkdirAll(repo_, 0755));
    proc::Command git;
    git.argv = {"git", "-C", repo_, "init", "-q"};
    git.env = e2e::BaseEnv(home_.path());
    auto r = proc::Run(Context::Background(), git);
    ASSERT_TRUE(r && r->exit_code == 0);
  }

  // One door process: the calls in order, then the input ends.
  void Door(const std::vector<std::pair<std::string, std::string>>& calls, std::vector<std::string> extra_env) {
    std::string input;
    for (size_t i = 0; i < calls.size(); ++i) {
      input += "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(i + 1) +
               ",\"method\":\"tools/call\",\"params\":{\"name\":\"" + calls[i].first +
               "\",\"arguments\":" + calls[i].second + "}}\n";
    }
    proc::Command cmd;
    cmd.argv = {base::BuiltPath("QVL_BIN_DIR") + "/qvl", "mcp", "serve"};
    cmd.dir = repo_;
    std::vector<std::string> env = e2e::BaseEnv(home_.path());
    env.push_back("QUORVEL_CONTROL_URL=http://127.0.0.1:" + std::to_string(server_.Port()));
    env.push_back("QUORVEL_M2M_TOKEN=e2e-token");
    env.push_back("QVL_MCP_FULL=1");
    for (auto& e : extra_env) env.push_back(std::move(e));
    cmd.env = env;
    cmd.stdin_data = input;
    cmd.timeout = 60s;
    auto out = proc::Run(Context::Background(), cmd);
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_EQ(out->exit_code, 0) << out->err;
    EXPECT_FALSE(base::Contains(out->out, "\"isError\":true")) << out->out;
  }
  std::vector<base::Json> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }

  testutil::TempDir home_{"group-e2e-home"};
  testutil::TempDir dir_{"group-e2e"};
  std::string repo_ = dir_.path() + "/shop";
  std::mutex mu_;
  std::vector<base::Json> events_;
  std::vector<std::string> auth_;
  net::testing::TestServer server_{[this](net::ResponseWriter& w, net::Request& r) {
    auto body = r.ReadBody(1 << 20);
    std::lock_guard lock(mu_);
    auth_.push_back(r.Header().Get("Authorization"));
    if (r.Method() == "POST" && r.Path() == "/api/net/agents/events" && body) {
      if (auto j = base::Unmarshal(*body)) events_.push_back(*j);
      w.WriteHeader(204);
      return;
    }
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    (void)w.Write(R"({"replies":[]})");
  }};
};

TEST_F(AgentsGroupDoorTest, OfficeEventsReachTheGroupAndAWaitingCardGoesWhenTheInputEnds) {
  Door({{"office_claim", R"({"id":"s1","task":"find the slow journal","paths":["journal"]})"},
        {"intent_set", R"({"id":"s1","goal":"one"})"},
        {"intent_set", R"({"id":"s1","goal":"two"})"}},
       {});
  const auto ev = Events();
  std::vector<std::string> seen;
  for (const auto& e : ev) seen.push_back(e["type"].as_string() + ":" + e["text"].as_string());
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"claim:find the slow journal", "intent:intent · goal: one",
                                            "intent:intent · goal: two"}));
  for (const auto& a : auth_) EXPECT_EQ(a, "Bearer e2e-token");
}

TEST_F(AgentsGroupDoorTest, SwitchedOffTheToolsRunBare) {
  Door({{"office_claim", R"({"id":"s1","task":"quiet","paths":["a"]})"}, {"office_say", R"({"id":"s1","text":"hi"})"}},
       {"QUORVEL_AGENTS_GROUP= Off "});
  EXPECT_TRUE(Events().empty());
  std::lock_guard lock(mu_);
  EXPECT_TRUE(auth_.empty());
}

}  // namespace
}  // namespace qvl
