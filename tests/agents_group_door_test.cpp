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
#include "tests/mcp_door.hpp"

namespace qvl {
namespace {

using namespace std::chrono_literals;

// Each test runs one door process against a server that lives in the test itself, then checks what
// that server recorded. Door points the process at server_ through its environment, feeds it the
// tool calls and sorts the answers by id. The server's handler notes the Authorization header of
// each request, keeps the posted events and counts the decisions it is asked for. A test therefore
// calls Door first and reads Events, auth_ or decisions_ afterwards.
class AgentsGroupDoorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory has to exist before git runs, since "git -C" changes into it before doing
    // anything.
    ASSERT_TRUE(base::MkdirAll(repo_, 0755));
    proc::Command git;
    git.argv = {"git", "-C", repo_, "init", "-q"};
    git.env = e2e::BaseEnv(home_.path());
    auto r = proc::Run(Context::Background(), git);
    ASSERT_TRUE(r && r->exit_code == 0);
  }

  // One door process: the calls in order, then the input ends; the answers' texts by id.
  std::vector<std::string> Door(const std::vector<std::pair<std::string, std::string>>& calls, std::vector<std::string> extra_env) {
    std::vector<std::string> env = e2e::BaseEnv(home_.path());
    env.push_back("QUORVEL_CONTROL_URL=http://127.0.0.1:" + std::to_string(server_.Port()));
    env.push_back("QUORVEL_M2M_TOKEN=e2e-token");
    env.push_back("QVL_MCP_FULL=1");
    // The test's own variables go after the common ones, and they are moved because the vector was
    // passed by value.
    for (auto& e : extra_env) env.push_back(std::move(e));
    auto out = e2e::DoorOnce(repo_, std::move(env), e2e::ToolCallLines(calls));
    // One slot per call, so a test can index the result even when the door gave no output; a call
    // without an answer leaves its slot empty.
    std::vector<std::string> texts(calls.size());
    if (!out) return texts;
    // This is an EXPECT because an ASSERT cannot be used in a function that returns a value. On
    // failure the whole output is printed and the parsing goes on.
    EXPECT_FALSE(base::Contains(out->out, "\"isError\":true")) << out->out;
    for (const std::string& line : base::Split(out->out, "\n")) {
      auto j = base::Unmarshal(line);
      if (!j) continue;
      const int64_t id = (*j)["id"].as_int();
      // Ids count from 1 and slots from 0: with four calls, id 3 fills texts[2], while an id of 0
      // or 5 is dropped instead of writing outside the vector.
      if (id >= 1 && id <= static_cast<int64_t>(calls.size())) {
        texts[static_cast<size_t>(id - 1)] = (*j)["result"]["content"][0]["text"].as_string();
      }
    }
    return texts;
  }
  std::vector<base::Json> Events() const { return events_.All(); }

  testutil::TempDir home_{"group-e2e-home"};
  testutil::TempDir dir_{"group-e2e"};
  // Built from dir_, so it must stay declared below it.
  std::string repo_ = dir_.path() + "/shop";
  e2e::Recorded<base::Json> events_;
  e2e::Recorded<std::string> auth_;
  // Guards decisions_, which the handler raises while it serves a request and a test reads later.
  std::mutex mu_;
  int decisions_ = 0;
  // The fixed answer of the decision endpoint. Its relation choice, "duplicate", is the word the
  // links test finds again in the ledger.
  static constexpr const char* kDuplicate =
      R"({"contract":"crosswork","contractVersion":1,"contractHash":"sha256:x","rail":"mox",)"
      R"("modelRequested":"mox-1.13.0","modelAnswered":"mox-1.13.0","modelMismatch":false,"railFailures":[],)"
      R"("calibrated":true,"answers":{"relation":{"type":"choice","choice":"duplicate","confidence":0.9},)"
      R"("cost":{"type":"score","score":3,"confidence":0.9}},"usage":{"inputTokens":10,"outputTokens":1},)"
      R"("latencyMs":5,"stateHash":"sha256:y","stateChars":90,"stateTruncated":false,"droppedFields":[]})";
  // Declared last on purpose: members are destroyed in reverse order, so the server goes before
  // the records, the mutex and the counter its handler reaches through this.
  net::testing::TestServer server_{[this](net::ResponseWriter& w, net::Request& r) {
    auto body = r.ReadBody(1 << 20);
    // Noted before the path is looked at, so an empty auth_ means that no request came at all, not
    // just that no event did.
    auth_.Add(r.Header().Get("Authorization"));
    if (r.Method() == "POST" && r.Path() == "/api/llm/decide") {
      {
        std::lock_guard lock(mu_);
        ++decisions_;
      }
      w.Header().Set("Content-Type", "application/json");
      w.WriteHeader(200);
      (void)w.Write(kDuplicate);
      return;
    }
    // An event post whose body could not be read falls through to the general reply below and is
    // not recorded.
    if (r.Method() == "POST" && r.Path() == "/api/net/agents/events" && body) {
      if (auto j = base::Unmarshal(*body)) events_.Add(*j);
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
  // Sorted so that the check does not depend on the order of arrival; "claim" sorts before
  // "intent", and "one" before "two".
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"claim:find the slow journal", "intent:intent · goal: one",
                                            "intent:intent · goal: two"}));
  for (const auto& a : auth_.All()) EXPECT_EQ(a, "Bearer e2e-token");
}

TEST_F(AgentsGroupDoorTest, SwitchedOffTheToolsRunBare) {
  // The switch is given as " Off ", with blanks and a capital letter, so the test also holds that
  // such a spelling counts as off.
  Door({{"office_claim", R"({"id":"s1","task":"quiet","paths":["a"]})"}, {"office_say", R"({"id":"s1","text":"hi"})"}},
       {"QUORVEL_AGENTS_GROUP= Off "});
  EXPECT_TRUE(Events().empty());
  EXPECT_TRUE(auth_.All().empty());
}

TEST_F(AgentsGroupDoorTest, OfficeLinksAsksTheDecisionEndpointOncePerPair) {
  const auto texts = Door({{"office_claim", R"({"id":"alpha","task":"billing export as csv","paths":["api/billing"]})"},
                           {"office_claim", R"({"id":"beta","task":"billing export button","paths":["web/billing"]})"},
                           {"office_links", "{}"},
                           {"office_links", "{}"}},
                          {});
  ASSERT_EQ(texts.size(), 4u);
  // The two claims share no path, only similar task texts, and the link is worded from the
  // server's "duplicate" answer.
  EXPECT_EQ(texts[2], "⧉ alpha ↔ beta: QOR reads this as the same work approached from two ends");
  EXPECT_EQ(texts[3], texts[2]);
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(decisions_, 1);  // the second call reads the door's memo
  }
  auto ledger = base::ReadFile(home_.path() + "/.quorvel/decide.jsonl");
  ASSERT_TRUE(ledger);
  auto line = base::Unmarshal(base::TrimSpace(*ledger));
  ASSERT_TRUE(line) << *ledger;
  EXPECT_EQ((*line)["contract"].as_string(), "crosswork");
  EXPECT_EQ((*line)["mode"].as_string(), "live");
  EXPECT_EQ((*line)["decideAction"].as_string(), "duplicate");
}

}  // namespace
}  // namespace qvl
