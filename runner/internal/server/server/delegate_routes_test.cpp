// The delegate routes over a conductor whose terminals are stand-ins and
// whose conversation is a file under a temporary home.
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/server/server/server.hpp"
#include "runner/internal/server/server/test_support.hpp"
#include "runner/internal/delegate/conductor.hpp"

namespace qvl::server {
namespace {

using base::Json;
constexpr std::string_view kDelegateToken = "delegate-routes-token";
// The same id goes into each transcript line, the transcript's file name and the dispatch's
// thread, so the reader can get from the dispatch to the file.
const std::string kThread = "0a1b2c3d-0000-4000-8000-000000000001";

// Builds one transcript record ended by a newline, so calls can be joined into a whole file. An
// assistant's content is an array holding one text block, while any other role gets its text as a
// plain string.
std::string line(const std::string& role, const std::string& text) {
  Json content = role == "assistant" ? Json(Json::array({Json{{"type", "text"}, {"text", text}}})) : Json(text);
  return base::Marshal(Json{{"type", role},
                            {"sessionId", kThread},
                            {"timestamp", "2026-12-18T05:00:00Z"},
                            {"message", Json{{"role", role}, {"content", content}}}}) +
         "\n";
}

// A routed server over a real conductor, with a temporary folder as HOME. The order of the members
// matters: home is made before env points at it, and mu and typed are declared before served, so
// they outlive the server whose Type callback uses them.
struct Rig {
  testutil::TempDir home{"delegate-routes-"};
  testutil::ScopedEnv env{"HOME", home.path()};
  std::shared_ptr<delegate::Conductor> conductor;
  std::mutex mu;
  std::vector<std::string> typed;
  std::optional<testing::RoutedServer> served;

  Rig() {
    auto c = delegate::Conductor::Open(home.sub("delegate"), nullptr);
    EXPECT_TRUE(c);
    conductor = *c;
    served.emplace(home.path(), std::string(kDelegateToken), std::vector<ServerOption>{WithDelegate(conductor)},
                   [this](Server& srv) {
                     // One terminal exists, t1 in workspace app. With ThreadNow null a dispatch
                     // has to carry its own thread to have a conversation at all, and with Busy
                     // null the reader reports every session as idle.
                     srv.SetDelegateTerminals(DelegateTerminals{
                         .Live = [](std::string_view sid, std::string_view scope) {
                           return sid == "t1" && scope == "app";
                         },
                         .Type = [this](std::string_view sid, std::string_view scope,
                                        std::string_view text) -> Result<> {
                           if (sid != "t1" || scope != "app") return Fail(Error("gone", ErrNotExist));
                           std::lock_guard l(mu);
                           // Text is recorded instead of typed, so a test can count the answers
                           // that got past the halt check in front of this callback.
                           typed.emplace_back(text);
                           return Ok();
                         },
                         .TypedAt = nullptr,
                         .ThreadNow = nullptr,
                         .Busy = nullptr,
                     });
                   });
  }
  std::pair<int, Json> Do(const std::string& method, const std::string& target, std::string body = "") {
    return served->Do(method, target, std::move(body));
  }
};

// A conversation that grew by more than one page since the last read is
// read to its end, where the turn the agent waits on is: a page ends at its
// item count, or earlier at its text budget when the items are long.
TEST(DelegateRoutes, ALongConversationIsReadToItsLastTurn) {
  struct Case {
    const char* name;
    int turns;
    std::string answer;
    int64_t last;
  };
  // The last sequence number is two items a turn plus the closing question: 400 * 2 + 1 = 801 and
  // 40 * 2 + 1 = 81. The second case has few items, but each answer is 61440 characters long, so
  // the text budget ends its pages.
  const Case cases[] = {
      {"many short items", 400, "done.", 801},
      {"few long items", 40, std::string(60 << 10, 'x'), 81},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh rig for each case keeps the counts of typed texts and entries below at one.
    Rig r;
    const std::string dir = base::Join(r.home.path(), ".claude", "projects", "-app");
    ASSERT_TRUE(base::MkdirAll(dir, 0755));
    std::string text;
    for (int i = 0; i < c.turns; ++i) text += line("user", "step " + std::to_string(i)) + line("assistant", c.answer);
    // Only this last item asks something; a reader that stopped at an earlier page would see
    // "done." or filler instead.
    text += line("assistant", "All green.\n\nShall I start the next slice?");
    ASSERT_TRUE(base::WriteFileAtomic(base::Join(dir, kThread + ".jsonl"), text, 0644));

    auto [status, d] =
        r.Do("POST", "/workspaces/app/delegate", R"({"sid":"t1","thread":")" + kThread + R"(","label":"x"})");
    ASSERT_EQ(status, 201) << base::Marshal(d);
    // A single tick has to be enough: the reader loops over the pages within one call.
    r.conductor->Tick(Context::Background());
    {
      std::lock_guard l(r.mu);
      ASSERT_EQ(r.typed.size(), 1u);
      EXPECT_TRUE(r.typed[0].starts_with("Yes, continue")) << r.typed[0];
    }
    auto s = r.conductor->Snapshot();
    ASSERT_EQ(s.Entries.size(), 1u);
    EXPECT_EQ(s.Entries[0].Rule, "next");
    // The handled number equals that of the final item, which shows that the answer was given to
    // the end of the file and not to an earlier page.
    EXPECT_EQ(s.Dispatches.at(0).HandledSeq, c.last);
  }
}

// While the person has stopped the agents, the conductor types nothing into
// their terminals: the turn stays unanswered, and is answered once the
// person gives the work back.
TEST(DelegateRoutes, TheStopHoldsTheConductorsTyping) {
  Rig r;
  const std::string dir = base::Join(r.home.path(), ".claude", "projects", "-app");
  ASSERT_TRUE(base::MkdirAll(dir, 0755));
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(dir, kThread + ".jsonl"),
                                    line("user", "go") + line("assistant", "All green.\n\nShall I go on?"), 0644));
  auto [status, d] = r.Do("POST", "/workspaces/app/delegate", R"({"sid":"t1","thread":")" + kThread + R"(","label":"x"})");
  ASSERT_EQ(status, 201) << base::Marshal(d);

  // The stop goes through the real route, so the halt state that the typist asks is the server's
  // own.
  ASSERT_EQ(r.Do("POST", "/stop", R"({"by":"app"})").first, 200);
  r.conductor->Tick(Context::Background());
  {
    std::lock_guard l(r.mu);
    // The message is evaluated only when the check fails, so front() is not reached on an empty
    // vector.
    EXPECT_TRUE(r.typed.empty()) << r.typed.front();
  }
  // Still zero: the refused typing did not mark the turn as handled, which is what lets the next
  // tick take it up.
  EXPECT_EQ(r.conductor->Snapshot().Dispatches.at(0).HandledSeq, 0);

  ASSERT_EQ(r.Do("POST", "/stop/choose", R"({"choice":"resume"})").first, 200);
  // Nothing was added to the conversation in between, so the one text typed now answers the turn
  // that was held back.
  r.conductor->Tick(Context::Background());
  std::lock_guard l(r.mu);
  ASSERT_EQ(r.typed.size(), 1u);
  EXPECT_TRUE(r.typed[0].starts_with("Yes, continue")) << r.typed[0];
}

TEST(DelegateRoutes, AnswersOfTheFiveRoutes) {
  Rig r;
  // The terminal t1 is live in app only, so the same session asked for under another workspace is
  // not found.
  EXPECT_EQ(r.Do("POST", "/workspaces/other/delegate", R"({"sid":"t1","answering":false})").first, 404);
  EXPECT_EQ(r.Do("GET", "/delegate").second["answering"], true);  // switched only after the terminal check
  EXPECT_EQ(r.Do("POST", "/workspaces/app/delegate", "[1").first, 400);
  // The scope in the body loses to the workspace in the path, so a caller cannot file a dispatch
  // under another workspace.
  auto [made, d] = r.Do("POST", "/workspaces/app/delegate", R"({"sid":"t1","scope":"elsewhere","answering":false})");
  ASSERT_EQ(made, 201);
  EXPECT_EQ(d["scope"], "app");
  EXPECT_EQ(r.Do("GET", "/delegate").second["answering"], false);
  auto [on, b] = r.Do("POST", "/delegate/answering", R"({"on":true})");
  EXPECT_EQ(on, 200);
  EXPECT_EQ(b["answering"], true);
  // No tick has run in this test, so there is no prepared answer to send, and the route tells this
  // apart from a failed send (502).
  auto [sent, e] = r.Do("POST", "/delegate/t1/send");
  EXPECT_EQ(sent, 409);
  EXPECT_EQ(e["error"], "nothing_prepared");
  EXPECT_EQ(r.Do("POST", "/delegate/t1/stop").first, 200);
  // The first stop ended the dispatch, so the second finds no live one.
  auto [again, n] = r.Do("POST", "/delegate/t1/stop");
  EXPECT_EQ(again, 404);
  EXPECT_EQ(n["message"], "no live dispatch for this session");
  EXPECT_EQ(r.Do("GET", "/delegate/t1/stop").first, 405);
}

}  // namespace
}  // namespace qvl::server
