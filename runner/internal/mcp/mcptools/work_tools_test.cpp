#include "runner/internal/mcp/mcptools/work_tools.hpp"

#include <gtest/gtest.h>

#include "platform/testutil/testutil.hpp"
#include "runner/internal/mcp/mcplocal/test_support.hpp"

namespace qvl::mcptools {
namespace {

using mcplocal::Answer;
using namespace mcplocal::testing;

TEST(WorkSubmit, RefusesWithoutCallingTheRunner) {
  FakeRunner fake;
  const auto t = workSubmit(fake.Client());
  const std::string no_evidence =
      "refused: a submission needs evidence (a recording, a screenshot, a report, an artifact, a commit or a decision). "
      "Record the scenario with qa_run --record or upload a screenshot first.";
  for (const char* args : {R"({"title":"x"})", R"({"title":"x","evidence":[]})", R"({"title":"x","evidence":"https://a"})"}) {
    Answer a = Call(t, args);
    EXPECT_TRUE(a.IsError);
    EXPECT_EQ(a.Text, no_evidence) << args;
  }
  for (const char* url : {"http://cdn/x.png", "/Users/me/shot.png", "HTTPS://cdn/x.png"}) {
    Answer a = Call(t, std::string(R"({"title":"x","evidence":[{"kind":"screenshot","url":")") + url + R"("}]})");
    EXPECT_TRUE(a.IsError);
    EXPECT_EQ(a.Text, std::string("refused: evidence url \"") + url +
                          "\" is not an https address the owner can open from another device");
  }
  // The whole map goes on, and the receiver reads record fields in any
  // case, the last of them winning: the check reads the members that will
  // be acted on, not only those spelled in lower case.
  for (const char* args : {
           R"({"title":"x","evidence":[{"kind":"report","text":"t"}],"Evidence":[{"kind":"screenshot","url":"/Users/me/shot.png"}]})",
           R"({"title":"x","evidence":[{"kind":"screenshot","url":"https://cdn/x.png","URL":"/Users/me/shot.png"}]})",
       }) {
    Answer a = Call(t, args);
    EXPECT_TRUE(a.IsError) << args;
    EXPECT_EQ(a.Text, "refused: evidence url \"/Users/me/shot.png\" is not an https address the owner can open from "
                      "another device")
        << args;
  }
  EXPECT_TRUE(fake.Requests().empty());
}

TEST(WorkSubmit, HandsInThroughTheRunner) {
  FakeRunner fake;
  fake.On("POST /work/submit", [](const Seen& s) {
    if (s.body.find("\"nope\"") != std::string::npos) return Reply{200, R"({"ok":false})"};
    return Reply{200, R"({"status":"pending","id":"w-17"})"};
  });
  const auto t = workSubmit(fake.Client());
  const std::string args = R"({"title":"Cart fix","evidence":[{"kind":"report","text":"all green"},5,{"kind":"commit","url":"https://forge/c/1"}]})";
  Answer a = Call(t, args);
  EXPECT_FALSE(a.IsError) << a.Text;
  EXPECT_EQ(a.Text, "handed in as w-17. The owner sees it in the Acceptance panel; the verdict comes back as accepted or "
                    "rejected with a note. {\"id\":\"w-17\",\"status\":\"pending\"}");
  EXPECT_EQ(fake.Requests().back().body, args);
  a = Call(t, R"({"title":"nope","evidence":[{"kind":"report","text":"t"}]})");
  EXPECT_TRUE(a.IsError);
  EXPECT_EQ(a.Text, R"({"ok":false})");
  fake.Answer("POST /work/submit", 409, R"({"error":"device_not_linked","message":"this machine is not linked"})");
  a = Call(t, R"({"title":"x","evidence":[{"kind":"report","text":"t"}]})");
  EXPECT_TRUE(a.IsError);
  EXPECT_EQ(a.Text, "cannot hand in: this machine is not linked");
}

TEST(WorkLog, QueryAndReply) {
  FakeRunner fake;
  fake.Answer("GET /worklog", 200, R"({"entries":[{"title":"b","at":"t"}]})");
  const auto t = workLog(fake.Client());
  Answer a = Call(t, "{}");
  EXPECT_FALSE(a.IsError);
  EXPECT_EQ(a.Text, R"({"entries":[{"at":"t","title":"b"}]})");
  EXPECT_EQ(fake.Requests().back().query, "");
  (void)Call(t, R"({"minutes":30.9,"since":"2026-01-02T03:04:05+02:00","kind":"note,decision","q":"a b&c","project":" shop ","limit":0})");
  EXPECT_EQ(fake.Requests().back().query,
            "minutes=30&since=2026-01-02T03%3A04%3A05%2B02%3A00&kind=note%2Cdecision&q=a+b%26c&project=shop");
  fake.Answer("GET /worklog", 503, R"({"error":"worklog_disabled","message":"worklog sources are not configured"})");
  a = Call(t, "{}");
  EXPECT_TRUE(a.IsError);
  EXPECT_EQ(a.Text, "cannot read the work log: worklog sources are not configured");
}

TEST(Seen, UnseenAndCheck) {
  FakeRunner fake;
  fake.Answer("GET /seen/unseen", 200, R"({"unseen":["rec:1"]})");
  fake.On("POST /seen/check", [](const Seen& s) {
    if (s.body == R"({"subjects":"rec:1"})") return Reply{400, R"({"error":"bad_request","message":"subjects must be a list"})"};
    return Reply{200, R"({"unseen":[],"seen":[{"subject":"rec:1","how":"finished"}]})"};
  });
  const auto tools = SeenTools(fake.Client());
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(Call(tools[0], R"({"x":1})").Text, R"({"unseen":["rec:1"]})");
  EXPECT_EQ(fake.Requests().back().body, "");
  EXPECT_EQ(Call(tools[1], R"({"subjects":["rec:1"]})").Text, R"({"seen":[{"how":"finished","subject":"rec:1"}],"unseen":[]})");
  Answer a = Call(tools[1], R"({"subjects":"rec:1"})");
  EXPECT_TRUE(a.IsError);
  EXPECT_EQ(a.Text, "cannot read the ledger: subjects must be a list");
}

TEST(WorkTools, WithoutAClientTheDefaultIsBuiltPerCall) {
  FakeRunner fake;
  fake.Answer("GET /seen/unseen", 200, R"({"n":1})");
  testutil::ScopedEnv env;
  env.Set("QUORVEL_RUNNER_URL", "http://127.0.0.1:1");
  env.Set("TERMINAL_TOKEN", "t");
  const auto tools = SeenTools(std::nullopt);
  env.Set("QUORVEL_RUNNER_URL", fake.Base());
  EXPECT_EQ(Call(tools[0], "{}").Text, R"({"n":1})");
}

}  // namespace
}  // namespace qvl::mcptools
