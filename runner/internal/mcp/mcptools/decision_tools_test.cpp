#include "runner/internal/mcp/mcptools/decision_tools.hpp"

#include <gtest/gtest.h>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/testutil/private_file.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/foundation/decisions/test_support.hpp"
#include "runner/internal/mcp/mcplocal/hooks.hpp"
#include "runner/internal/mcp/mcplocal/test_support.hpp"
#include "runner/internal/foundation/journal/event.hpp"
#include "runner/internal/foundation/journal/store.hpp"

namespace qvl::mcptools {
namespace {

using mcplocal::Answer;
namespace dt = decisions::testing;

class DecisionToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dt::GitInit(repo_);
    tools_ = DecisionTools(repo_, journal_);
  }
  Answer Call(std::string_view name, std::string_view args) {
    return mcplocal::testing::CallNamed(tools_, name, args);
  }
  std::vector<journal::Event> Decisions() {
    if (!base::Exists(journal_)) return {};
    auto store = journal::Open(journal_);
    return store->List({.Kind = "decision"}).value_or(std::vector<journal::Event>{});
  }

  testutil::TempHome home_;
  testutil::TempDir dir_;
  std::string repo_ = base::EvalSymlinks(dir_.path()).value_or(dir_.path()) + "/shop";
  std::string journal_ = home_.path() + "/.quorvel/journal.jsonl";
  std::vector<mcplocal::Tool> tools_;
};

TEST_F(DecisionToolsTest, TheFourToolsInOrder) {
  ASSERT_EQ(tools_.size(), 4u);
  EXPECT_EQ(tools_[0].Name, "log_decision");
  EXPECT_EQ(tools_[1].Name, "find_decisions");
  EXPECT_EQ(tools_[2].Name, "find_similar");
  EXPECT_EQ(tools_[3].Name, "promote_decision");
  EXPECT_EQ(base::Marshal(tools_[0].InputSchema["required"]), R"(["title","why","alternatives","paths"])");
  EXPECT_EQ(tools_[3].Annotations.Idempotent, std::optional<bool>(true));
}

TEST_F(DecisionToolsTest, LogFindAndPromote) {
  EXPECT_EQ(Call("find_decisions", R"({"path":"cart"})").Text, "no recorded decision explains cart");

  Answer a = Call("log_decision", R"({"title":" One ledger writer ","why":"lines stay whole","alternatives":"two writers, which interleave",
    "risks":"a single queue","paths":["cart/total.go"," ",5],"task":"SHOP-1","role":"dev"})");
  ASSERT_FALSE(a.IsError) << a.Text;
  auto evs = Decisions();
  ASSERT_EQ(evs.size(), 1u);
  const journal::Event& ev = evs[0];
  EXPECT_EQ(a.Text, "recorded " + ev.ID + "\nOne ledger writer\nPromote it with promote_decision when it should travel with the code.");
  EXPECT_TRUE(base::HasPrefix(ev.ID, "dec-"));
  EXPECT_EQ(ev.Source, "agent");
  EXPECT_EQ(ev.ProjectPath, repo_);
  EXPECT_EQ(ev.Title, "One ledger writer");
  ASSERT_EQ(ev.Anchors.size(), 1u);
  EXPECT_EQ(ev.Anchors[0].Path, "cart/total.go");
  EXPECT_EQ(ev.Decision->Task, "SHOP-1");
  EXPECT_EQ(ev.At.size(), std::string("2026-12-17T06:00:00Z").size()) << ev.At;

  // Not promoted yet: the folder that holds the file finds it in the journal.
  a = Call("find_decisions", R"({"path":"/cart/"})");
  EXPECT_FALSE(a.IsError);
  EXPECT_EQ(a.Text, "logged on this machine, not promoted yet:\n" + ev.ID +
                        " One ledger writer\n  why: lines stay whole\n  rejected: two writers, which interleave\n"
                        "  costs: a single queue\n  paths: cart/total.go");
  EXPECT_EQ(Call("find_decisions", R"({"path":"checkout"})").Text, "no recorded decision explains checkout");

  a = Call("promote_decision", R"({"id":")" + ev.ID + R"("})");
  ASSERT_FALSE(a.IsError) << a.Text;
  EXPECT_TRUE(base::HasPrefix(a.Text, "promoted to " + repo_ + "/.quorvel/decisions/")) << a.Text;
  EXPECT_TRUE(base::HasSuffix(a.Text, "\nIt is a new file — add it to your commit."));
  // Promoting again gives the same file.
  EXPECT_EQ(Call("promote_decision", R"({"id":")" + ev.ID + R"("})").Text, a.Text);

  a = Call("find_decisions", R"({"path":"cart/total.go"})");
  EXPECT_FALSE(a.IsError) << a.Text;
  EXPECT_TRUE(base::HasPrefix(a.Text, "0001 One ledger writer\n  why: lines stay whole\n  rejected: two writers, which interleave\n"))
      << a.Text;
  EXPECT_EQ(a.Text.find("not promoted yet"), std::string::npos);
}

TEST_F(DecisionToolsTest, LoggedDecisionsFromThisCloneOrNoneListTheTenNewest) {
  testutil::TempDir other_dir;
  const std::string other = other_dir.path() + "/elsewhere";
  dt::GitInit(other);
  auto store = journal::Open(journal_);
  ASSERT_TRUE(store);
  auto decision = [&](std::string id, std::string project, std::string anchor) {
    journal::Event ev{.ID = std::move(id), .At = "2026-12-01T00:00:00Z", .Source = "agent", .Kind = "decision",
                      .ProjectPath = std::move(project), .Title = "t"};
    ev.Anchors.push_back({.Kind = "file", .Path = std::move(anchor)});
    ev.Decision = journal::DecisionBody{.Why = "w", .Alternatives = "a"};
    ASSERT_TRUE(store->Append(ev));
  };
  decision("dec-other", other, "cart/total.go");   // another repository, same path name
  decision("dec-sibling", repo_, "cart/tax.go");   // a sibling file
  decision("dec-folder", repo_, "cart");           // the folder above covers the file
  decision("dec-nowhere", "", "cart/total.go");    // no project path: may be any clone
  auto listed = [&] {
    const std::string text = Call("find_decisions", R"({"path":"cart/total.go"})").Text;
    std::vector<std::string> ids;
    for (const auto& line : base::Split(text, "\n")) {
      if (base::HasPrefix(line, "dec-")) ids.push_back(line.substr(0, line.find(' ')));
    }
    return ids;
  };
  EXPECT_EQ(listed(), (std::vector<std::string>{"dec-nowhere", "dec-folder"}));

  for (int i = 0; i < 9; ++i) decision(fmt::format("dec-{:02}", i), repo_, "cart/total.go");
  decision("dec-08", repo_, "cart/total.go");  // logged again: its own line, not folded
  EXPECT_EQ(listed(), (std::vector<std::string>{"dec-08", "dec-08", "dec-07", "dec-06", "dec-05", "dec-04", "dec-03",
                                                "dec-02", "dec-01", "dec-00"}));
}

// A decision about the path stays found however many decisions about other
// paths were logged after it.
TEST_F(DecisionToolsTest, ALoggedDecisionBehindManyOthersIsStillListed) {
  auto line = [&](std::string id, std::string anchor) {
    journal::Event ev{.ID = std::move(id), .At = "2026-12-01T00:00:00Z", .Source = "agent", .Kind = "decision",
                      .ProjectPath = repo_, .Title = "t"};
    ev.Anchors.push_back({.Kind = "file", .Path = std::move(anchor)});
    ev.Decision = journal::DecisionBody{.Why = "w", .Alternatives = "a"};
    return base::Marshal(journal::ToJSON(ev)) + "\n";
  };
  std::string text = line("dec-old", "cart/total.go");
  for (int i = 0; i < 600; ++i) text += line(fmt::format("dec-{:03}", i), "ops/deploy.go");
  ASSERT_NO_FATAL_FAILURE(testutil::WritePrivateFile(journal_, text));
  const std::string found = Call("find_decisions", R"({"path":"cart/total.go"})").Text;
  EXPECT_TRUE(base::HasPrefix(found, "logged on this machine, not promoted yet:\ndec-old t\n")) << found;
}

TEST_F(DecisionToolsTest, RefusalsWriteNothing) {
  Answer a = Call("log_decision", R"({"title":"t","why":"w","alternatives":"a","paths":[]})");
  EXPECT_TRUE(a.IsError);
  EXPECT_EQ(a.Text, "decision needs at least one file anchor — it must explain something: invalid journal event");
  a = Call("log_decision", R"({"title":"t","why":"w","paths":["x"]})");
  EXPECT_TRUE(a.IsError);
  EXPECT_TRUE(base::Contains(a.Text, "decision.alternatives is required")) << a.Text;
  EXPECT_TRUE(Decisions().empty());

  // A journal that cannot be opened.
  ASSERT_TRUE(base::WriteFileAtomic(home_.path() + "/blocker", "x"));
  auto broken = DecisionTools(repo_, home_.path() + "/blocker/journal.jsonl");
  a = broken[0].Handle(Context::Background(), *base::Unmarshal(R"({"title":"t","why":"w","alternatives":"a","paths":["x"]})"));
  EXPECT_TRUE(a.IsError);
  EXPECT_TRUE(base::HasPrefix(a.Text, "journal: ")) << a.Text;

  a = Call("promote_decision", R"({"id":"dec-1","worktree":"/nowhere/on/this/machine"})");
  EXPECT_TRUE(a.IsError);
  EXPECT_TRUE(base::HasPrefix(a.Text, "no decision with id dec-1 in the journal")) << a.Text;
}

// A decision whose journal line no reader would take is refused, not
// answered as recorded and then never found again.
TEST_F(DecisionToolsTest, ADecisionTooLongToReadBackIsRefused) {
  const std::string why(journal::kMaxLine / 6 + 1, '<');  // each "<" is escaped to six bytes on the line
  Answer a = Call("log_decision", R"({"title":"t","why":")" + why + R"(","alternatives":"a","paths":["x"]})");
  EXPECT_TRUE(a.IsError) << a.Text.substr(0, 200);
  EXPECT_TRUE(Decisions().empty());
}

TEST_F(DecisionToolsTest, PromoteElsewhereAnswersTheCommand) {
  ASSERT_FALSE(Call("log_decision", R"({"title":"Cache","why":"w","alternatives":"none better","paths":["a.go"]})").IsError);
  const std::string id = Decisions()[0].ID;
  Answer a = Call("promote_decision", R"({"id":")" + id + R"(","worktree":"/nowhere/on/this/machine"})");
  EXPECT_TRUE(a.IsError);
  EXPECT_TRUE(base::HasPrefix(a.Text, "working copy is not on this machine: /nowhere/on/this/machine; nothing was written\n"
                                      "Run this on the machine that holds the working copy; it takes the number from the same reserve:\n"
                                      "cd '/nowhere/on/this/machine' && "))
      << a.Text;
  EXPECT_FALSE(base::Exists(repo_ + "/.quorvel/decisions"));
}

TEST_F(DecisionToolsTest, FindSimilarRunsTheRepositoryScript) {
  Answer a = Call("find_similar", R"({"query":"  "})");
  EXPECT_TRUE(a.IsError);
  EXPECT_EQ(a.Text, "query is required");
  a = Call("find_similar", R"({"query":"cart totals"})");
  EXPECT_TRUE(a.IsError);
  EXPECT_EQ(a.Text, "this working copy has no scripts/similar.mjs: the search lives in the Quorvel monorepo");

  dt::WriteText(repo_ + "/scripts/similar.mjs", R"(
const q = process.argv[3];
if (q === "broken") { console.error("boom"); process.exit(3); }
if (q === "prose") { console.log("thinking..."); process.exit(0); }
if (q === "new") { console.log(JSON.stringify({query: q, alreadyDone: false, hits: []})); process.exit(0); }
console.log("loading index");
console.log(JSON.stringify({query: "first", alreadyDone: false, hits: []}));
console.log(JSON.stringify({query: q, alreadyDone: true, hits: [
  {kind: "task", key: "SHOP-7", title: "Cart totals", stage: "", where: "board", score: 0.125},
  {kind: "pr", key: "#12", title: "Totals fix", stage: "merged", where: "forge", score: 0.124}]}));
)");
  a = Call("find_similar", R"({"query":"cart totals"})");
  EXPECT_FALSE(a.IsError) << a.Text;
  EXPECT_EQ(a.Text, "Looks already done or under way: SHOP-7. Open it before starting.\n"
                    "SHOP-7  task  13%  Cart totals\n  board\n#12  merged  12%  Totals fix\n  forge");
  EXPECT_EQ(Call("find_similar", R"({"query":"new"})").Text,
            "nothing similar in tasks, decisions, pull requests, features or memory: this looks new");
  a = Call("find_similar", R"({"query":"prose"})");
  EXPECT_TRUE(a.IsError);
  EXPECT_EQ(a.Text, "similar.mjs answered with something that is not its JSON: thinking...");
  a = Call("find_similar", R"({"query":"broken"})");
  EXPECT_TRUE(a.IsError);
  EXPECT_EQ(a.Text, "similar.mjs failed: exit status 3\nboom");
}

// Decision records travel with the code, and the similarity script prints
// what it found: both reach the agent with secrets masked and control
// characters made visible.
TEST_F(DecisionToolsTest, RecordsAndScriptOutputAreMaskedAndVisible) {
  Answer a = Call("log_decision", R"({"title":"Keep \u001b]0;owned\u0007 one writer","why":"the token ghp_0123456789abcdefABCDEF0123456789abcd leaked","alternatives":"two writers","paths":["cart/total.go"]})");
  ASSERT_FALSE(a.IsError) << a.Text;
  const std::string id = Decisions().at(0).ID;
  for (const std::string& path : {"cart/total.go", "cart/total.go"}) {
    a = Call("find_decisions", R"({"path":")" + path + R"("})");
    EXPECT_FALSE(a.IsError) << a.Text;
    EXPECT_EQ(a.Text.find('\x1b'), std::string::npos) << a.Text;
    EXPECT_EQ(a.Text.find("0123456789abcdef"), std::string::npos) << a.Text;
    EXPECT_TRUE(base::Contains(a.Text, "Keep \\e]0;owned\\x07 one writer")) << a.Text;
    EXPECT_TRUE(base::Contains(a.Text, "why: the token «hidden» leaked")) << a.Text;
    ASSERT_FALSE(Call("promote_decision", R"({"id":")" + id + R"("})").IsError);
  }

  dt::WriteText(repo_ + "/scripts/similar.mjs", R"(
const q = process.argv[3];
if (q === "broken") { console.error("\x1b[31mAuthorization: Bearer sk-ant-0123456789abcdefghij"); process.exit(3); }
console.log(JSON.stringify({query: q, alreadyDone: false, hits: [
  {kind: "task", key: "SHOP-7", title: "Cart \x1b[2Jtotals", stage: "", where: "board", score: 0.5}]}));
)");
  for (const auto& [query, shown] : {std::pair{"cart", "Cart \\e[2Jtotals"},
                                     std::pair{"broken", "\\e[31mAuthorization: Bearer «hidden»"}}) {
    a = Call("find_similar", std::string(R"({"query":")") + query + R"("})");
    EXPECT_EQ(a.Text.find('\x1b'), std::string::npos) << a.Text;
    EXPECT_EQ(a.Text.find("0123456789abcdefghij"), std::string::npos) << a.Text;
    EXPECT_TRUE(base::Contains(a.Text, shown)) << a.Text;
  }
}

}  // namespace
}  // namespace qvl::mcptools
