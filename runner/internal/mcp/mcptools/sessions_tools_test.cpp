/*
 * Exercises the journal tools on a real file in a temporary home, going through the tool handlers
 * as a client would. What the writer stores is checked twice: directly in the store, and through
 * the reader with its filters, cap and masking. A recording mirror stands in for the agents group,
 * so the tests can see which lines are posted and in what words.
 */
#include "runner/internal/mcp/mcptools/sessions_tools.hpp"

#include <gtest/gtest.h>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/mcp/mcplocal/hooks.hpp"
#include "runner/internal/foundation/journal/store.hpp"

namespace qvl::mcptools {
namespace {

using mcplocal::Answer;

struct RecordingMirror : AgentsMirror {
  std::vector<AgentsEvent> got;
  void Publish(const AgentsEvent& ev) override { got.push_back(ev); }
};

// The members depend on their order: the journal path needs the home and the tools need the path,
// and C++ initialises them as declared. Each test gets a fresh home and so starts with no journal.
class SessionsTest : public ::testing::Test {
 protected:
  // The finder lives in a process-wide hook, so one left installed would leak into the next test.
  void TearDown() override { (void)SetMirrorFinder(nullptr); }
  Answer Add(std::string_view args) { return tools_[0].Handle(Context::Background(), *base::Unmarshal(args)); }
  Answer Read(std::string_view args) { return tools_[1].Handle(Context::Background(), *base::Unmarshal(args)); }

  testutil::TempHome home_;
  std::string journal_ = home_.path() + "/.quorvel/journal.jsonl";
  std::vector<mcplocal::Tool> tools_ = SessionsJournalTools("/src/shop", journal_);
  testutil::ScopedEnv env_;
};

TEST_F(SessionsTest, WritesWorkEventsAndReadsThemNewestFirst) {
  // The padded values and the lower-case key check the clean-up on the way in; the stored event
  // below must hold "s1", "pushed the fix", "commit abc" and "QVL-12".
  Answer a = Add(R"({"session":" s1 ","did":" pushed the fix ","task":"qvl-12","detail":" commit abc "})");
  ASSERT_FALSE(a.IsError) << a.Text;
  auto out = base::Unmarshal(a.Text);
  ASSERT_TRUE(out);
  // No finder is installed in this test, so nothing can be mirrored.
  EXPECT_EQ(base::Marshal((*out)["mirrored"]), "false");
  EXPECT_TRUE(base::HasPrefix((*out)["id"].as_string(), "work-"));
  EXPECT_LT(a.Text.find("\"at\""), a.Text.find("\"id\""));
  ASSERT_FALSE(Add(R"({"session":"s2","did":"Found The Cause"})").IsError);
  ASSERT_FALSE(Add(R"({"session":"S1","did":"merged","task":"QVL-13"})").IsError);

  auto store = journal::Open(journal_);
  auto evs = store->List({.Kind = "work"});
  ASSERT_TRUE(evs);
  ASSERT_EQ(evs->size(), 3u);
  // The store lists in writing order, so index 0 is the first line added.
  const journal::Event& first = (*evs)[0];
  EXPECT_EQ(first.Source, "agent");
  EXPECT_EQ(first.Actor, "agent");
  EXPECT_EQ(first.ProjectPath, "/src/shop");
  EXPECT_EQ(first.Title, "pushed the fix");
  EXPECT_EQ(first.Body, "commit abc");
  EXPECT_EQ(first.Work->Session, "s1");
  EXPECT_EQ(first.Work->Task, "QVL-12");

  // Runs the reader and returns just the did texts, which is enough to check both the selection
  // and the order.
  auto lines = [&](std::string_view args) {
    Answer r = Read(args);
    EXPECT_FALSE(r.IsError) << r.Text;
    std::vector<std::string> dids;
    const base::Json doc = base::Unmarshal(r.Text).value_or(base::Json());
    for (const auto& l : doc["lines"].as_array()) dids.push_back(l["did"].as_string());
    return dids;
  };
  EXPECT_EQ(lines("{}"), (std::vector<std::string>{"merged", "Found The Cause", "pushed the fix"}));
  // The session filter ignores case, so the line written by "S1" is found as well.
  EXPECT_EQ(lines(R"({"session":"s1"})"), (std::vector<std::string>{"merged", "pushed the fix"}));
  EXPECT_EQ(lines(R"({"task":"qvl-12"})"), (std::vector<std::string>{"pushed the fix"}));
  EXPECT_EQ(lines(R"({"q":"CAUSE"})"), (std::vector<std::string>{"Found The Cause"}));
  // These words stand only in the detail, which shows that q searches more than the title.
  EXPECT_EQ(lines(R"({"q":"commit ABC"})"), (std::vector<std::string>{"pushed the fix"}));
  EXPECT_EQ(lines(R"({"limit":1})"), (std::vector<std::string>{"merged"}));
  // The line's keys in their order; empty ones are left out.
  Answer r = Read(R"({"session":"s2"})");
  const base::Json doc = base::Unmarshal(r.Text).value_or(base::Json());
  const base::Json l = doc["lines"][0];
  std::vector<std::string> keys;
  for (const auto& [k, v] : l.as_object()) keys.push_back(k);
  // The keys keep the order in which they were set: sorted, did would come before session.
  EXPECT_EQ(keys.front(), "at");
  EXPECT_EQ(keys[1], "session");
  EXPECT_EQ(keys[2], "did");
  EXPECT_FALSE(l.contains("task"));
  EXPECT_FALSE(l.contains("detail"));
  EXPECT_EQ(l["repo"].as_string(), "/src/shop");
}

// Lines other sessions wrote reach the reading agent, and its model, with
// their secrets masked; the journal keeps them as written.
TEST_F(SessionsTest, ReadLinesComeMasked) {
  ASSERT_FALSE(Add(R"({"session":"s1","did":"rotated GH_TOKEN=ghp_0123456789abcdefABCDEF","detail":"Bearer abcdefgh12345678"})")
                   .IsError);
  Answer r = Read("{}");
  ASSERT_FALSE(r.IsError) << r.Text;
  auto out = base::Unmarshal(r.Text);
  ASSERT_TRUE(out);
  const base::Json& line = (*out)["lines"][0];
  // Only the secret value is replaced; the variable name and the word Bearer stay readable.
  EXPECT_EQ(line["did"].as_string(), "rotated GH_TOKEN=\xC2\xABhidden\xC2\xBB");
  EXPECT_EQ(line["detail"].as_string(), "Bearer \xC2\xABhidden\xC2\xBB");
  auto store = journal::Open(journal_);
  auto evs = store->List({.Kind = "work"});
  ASSERT_TRUE(evs);
  ASSERT_EQ(evs->size(), 1u);
  // The stored title is still the full text, so the masking happens on reading and not on writing.
  EXPECT_EQ((*evs)[0].Title, "rotated GH_TOKEN=ghp_0123456789abcdefABCDEF");
}

TEST_F(SessionsTest, LimitsAndForeignWorkEvents) {
  // Five more than the cap of 200, so the cap and not the number of lines decides the size below.
  for (int i = 0; i < 205; ++i) ASSERT_FALSE(Add(R"({"session":"s","did":"step"})").IsError);
  // A work event some other program wrote without a work body is never listed.
  const journal::Event other{
      .ID = "w-x", .At = "2026-01-01T00:00:00Z", .Source = "runner", .Kind = "work", .Title = "foreign"};
  // Appended last, this event is the newest. If the reader did not skip it, it would be the first
  // line in place of "step".
  ASSERT_TRUE(journal::Open(journal_)->Append(other));
  auto r = Read(R"({"limit":500})");
  const base::Json doc = base::Unmarshal(r.Text).value_or(base::Json());
  const base::Json& lines = doc["lines"];
  EXPECT_EQ(lines.size(), 200u);
  EXPECT_EQ(lines[0]["did"].as_string(), "step");
  // No match is an empty list, not an error.
  EXPECT_EQ(Read(R"({"q":"zzz"})").Text, R"({"lines":[]})");
}

TEST_F(SessionsTest, RefusalsAndTheMirror) {
  Answer a = Add(R"({"session":"s1","did":"   "})");
  EXPECT_TRUE(a.IsError);
  EXPECT_EQ(a.Text, "sessions_journal_add: session and did are required");
  // The refusal came before the journal was opened, so no file exists yet.
  EXPECT_FALSE(base::Exists(journal_));

  auto mirror = std::make_shared<RecordingMirror>();
  (void)SetMirrorFinder([mirror](const std::string& root) -> std::shared_ptr<AgentsMirror> {
    EXPECT_EQ(root, "/src/shop");
    return mirror;
  });
  // The string "false" is not a JSON false, so the line is still posted.
  a = Add(R"({"session":"s1","did":"pushed","task":"qvl-1","mirror":"false"})");
  EXPECT_EQ((*base::Unmarshal(a.Text))["mirrored"].as_bool(), true);
  a = Add(R"({"session":"s1","did":"quiet","mirror":false})");
  EXPECT_EQ((*base::Unmarshal(a.Text))["mirrored"].as_bool(), false);
  a = Add(R"({"session":"s1","did":"no task"})");
  // Three lines were written but the quiet one was not posted, so "no task" is the second event.
  ASSERT_EQ(mirror->got.size(), 2u);
  EXPECT_EQ(mirror->got[0].Type, "status");
  EXPECT_EQ(mirror->got[0].Session, "s1");
  EXPECT_EQ(mirror->got[0].Text, "journal QVL-1: pushed");
  EXPECT_EQ(mirror->got[1].Text, "journal: no task");
  // The finder is still installed, so only the variable can stop the post. The capital letter
  // checks that case is ignored.
  env_.Set("QUORVEL_AGENTS_GROUP", "Off");
  a = Add(R"({"session":"s1","did":"switched off"})");
  EXPECT_EQ((*base::Unmarshal(a.Text))["mirrored"].as_bool(), false);
  EXPECT_EQ(mirror->got.size(), 2u);

  // The calls above made journal.jsonl a regular file. A path that uses it as a directory cannot
  // be opened, which forces the failure in both tools.
  auto broken = SessionsJournalTools("/src/shop", home_.path() + "/.quorvel/journal.jsonl/x/j.jsonl");
  a = broken[0].Handle(Context::Background(), *base::Unmarshal(R"({"session":"s","did":"d"})"));
  EXPECT_TRUE(a.IsError);
  EXPECT_EQ(a.Text, "sessions_journal_add: the journal of this machine cannot be opened");
  a = broken[1].Handle(Context::Background(), base::Json::object());
  EXPECT_TRUE(a.IsError);
  EXPECT_EQ(a.Text, "sessions_journal: the journal of this machine cannot be opened");
}

}  // namespace
}  // namespace qvl::mcptools
