/*
 * Drives the context tools through a fake engine, and checks both what reaches that engine and
 * what the savers ledger holds afterwards. A test calls a tool by name with raw JSON arguments;
 * the fake turns the call into one string such as "find app|Fetch|func|7", records it and echoes
 * it in its answer, so a single expected string proves the arguments going in and the text coming
 * out. Ledger lines are read back from the file in a temporary home folder, which keeps the
 * measurements of one test apart from those of another. The remaining tests call the ledger and
 * project key helpers directly.
 */
#include "runner/internal/mcp/mcptools/context_tools.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/foundation/savers/test_support.hpp"
#include "runner/internal/mcp/mcplocal/test_support.hpp"

namespace qvl::mcptools {
namespace {

// An engine whose answers and failures the test sets, and that records
// what each call was given.
class fakeEngine final : public contextEngine {
 public:
  // The calls in the order they came, failed ones included.
  std::vector<std::string> seen;
  // The accounting put on a successful answer. With these defaults the ledger should show 300
  // spent and 4000 - 300 = 3700 saved.
  ctxpack::Budget budget{.Size = "medium", .Tokens = 300, .StandsIn = 4000, .Truncated = false, .Next = ""};
  // While this is set, the operations fail with this text; unset means success.
  std::optional<std::string> fail;

  // The shared end of the fake operations. The call is recorded before the failure is looked at,
  // so a test can still see what a failing call was given.
  Result<contextAnswer> answer(std::string call) {
    seen.push_back(call);
    if (fail) return Fail(Error(*fail));
    return contextAnswer{budget, "answer of " + call};
  }
  Result<contextAnswer> Find(const Context&, const std::string& root, const std::string& name, const std::string& kind,
                             int limit) override {
    // Just the last element of the root is recorded, since the temporary folder's full path
    // differs between runs. The other operations leave the root out, so this is the one that
    // proves it is passed on.
    return answer(fmt::format("find {}|{}|{}|{}", base::Base(root), name, kind, limit));
  }
  Result<contextAnswer> Outline(const Context&, const std::string&, const std::string& path,
                                const std::string& size) override {
    return answer(fmt::format("outline {}|{}", path, size));
  }
  Result<contextAnswer> Refs(const Context&, const std::string&, const std::string& symbol,
                             const std::string& direction) override {
    return answer(fmt::format("refs {}|{}", symbol, direction));
  }
  Result<contextAnswer> Read(const Context&, const std::string&, const std::string& symbol) override {
    return answer(fmt::format("read {}", symbol));
  }
  Result<contextAnswer> Pack(const Context&, const std::string&, const std::string& task,
                             const std::string& size) override {
    return answer(fmt::format("pack {}|{}", task, size));
  }
  Result<contextAnswer> Edit(const Context&, const std::string&, const std::string& symbol,
                             const std::string& body) override {
    return answer(fmt::format("edit {}|{}", symbol, body));
  }
  Result<contextAnswer> Insert(const Context&, const std::string&, const std::string& symbol, const std::string& where,
                               const std::string& body) override {
    return answer(fmt::format("insert {}|{}|{}", symbol, where, body));
  }
};

// The members are initialised in the order they are declared, and `tools_` is built from `dir_`
// and `engine_`, so it has to stay last.
class ContextToolsTest : public ::testing::Test {
 protected:
  mcplocal::Answer Call(std::string_view name, std::string_view args) {
    return mcplocal::testing::CallNamed(tools_, name, args);
  }
  // The ledger's lines, parsed.
  std::vector<base::Json> Ledger() {
    std::vector<base::Json> out;
    auto text = base::ReadFile(home_.path() + "/.quorvel/savers.jsonl");
    // No file yet means that nothing was booked, which the tests read as an empty ledger and not
    // as an error.
    if (!text) return out;
    for (const auto& line : base::Split(base::TrimSpace(*text), "\n")) {
      if (line.empty()) continue;
      auto j = base::Unmarshal(line);
      // A line that is not JSON fails the test but is skipped, so the lines after it are still
      // returned.
      EXPECT_TRUE(j) << line;
      if (j) out.push_back(*j);
    }
    return out;
  }

  // Stands in for the home folder, so that the default ledger path falls inside it.
  testutil::TempHome home_;
  testutil::TempDir dir_;
  std::shared_ptr<fakeEngine> engine_ = std::make_shared<fakeEngine>();
  // The root ends in "/" on purpose: the project in the ledger and the root in "find app|..." must
  // both still come out as "app".
  std::vector<mcplocal::Tool> tools_ = ContextTools(engine_, dir_.sub("app") + "/");
};

TEST_F(ContextToolsTest, TheFamilyInOrderWithItsHints) {
  const char* names[] = {"context_find", "context_outline", "context_refs", "context_read",
                         "context_pack", "context_edit",    "context_insert"};
  ASSERT_EQ(tools_.size(), 7u);
  // The order is part of the contract here, and the checks below by index (0, 1, 5 and 6) rest on
  // it.
  for (size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(tools_[i].Name, names[i]);
    EXPECT_EQ(tools_[i].InputSchema["additionalProperties"], base::Json(false));
  }
  EXPECT_EQ(tools_[0].Annotations, mcplocal::readOnlyHints());
  EXPECT_EQ(tools_[5].Annotations, mcplocal::destructiveHints());
  EXPECT_EQ(tools_[6].Annotations, mcplocal::writeHints());
  EXPECT_EQ(base::Marshal(tools_[1].InputSchema["properties"]["size"]["enum"]), R"(["small","medium","large"])");
  EXPECT_EQ(base::Marshal(tools_[6].InputSchema["required"]), R"(["symbol","where","body"])");
}

// Every string argument reaches the engine trimmed, bodies included; a
// limit that is no number above 0 leaves the engine's own ceiling.
TEST_F(ContextToolsTest, PassesTrimmedArgumentsAndAnswersTheEnginesText) {
  struct Case {
    const char* tool;
    const char* args;
    const char* want;
  };
  // An argument that is missing or of the wrong type shows as nothing between the bars:
  // {"name":"F","limit":0} gives "find app|F||0", and the symbol 7 gives "read ". A fraction is
  // cut (7.9 to 7) and 8e80 is held at 1073741824. "LARGE" keeps its case, so the tools leave the
  // judging of such words to the engine.
  const Case cases[] = {
      {"context_find", R"({"name":"  Fetch ","kind":" func ","limit":7.9})", "find app|Fetch|func|7"},
      {"context_find", R"({"name":"F","limit":0})", "find app|F||0"},
      {"context_find", R"({"name":"F","limit":-3})", "find app|F||0"},
      {"context_find", R"({"name":"F","limit":"9"})", "find app|F||0"},
      {"context_find", R"({"name":"F","limit":8e80})", "find app|F||1073741824"},
      {"context_outline", R"({"path":" internal/store ","size":" LARGE "})", "outline internal/store|LARGE"},
      {"context_refs", R"({"symbol":"sym:a.go#F","direction":"callees"})", "refs sym:a.go#F|callees"},
      {"context_read", R"({"symbol":7})", "read "},
      {"context_pack", R"({"task":"\n make retry back off \n","size":"small"})", "pack make retry back off|small"},
      // Names and ids are trimmed; code bodies reach the engine verbatim.
      {"context_edit", R"({"symbol":" F\n","body":"\n\n  func F() {}\n\n"})", "edit F|\n\n  func F() {}\n\n"},
      {"context_insert", R"({"symbol":"F","where":"   ","body":" // x "})", "insert F|| // x "},
      {"context_insert", R"({"symbol":"W","where":" after","body":"\nstruct Delta {};\n"})",
       "insert W|after|\nstruct Delta {};\n"},
      {"context_edit", R"({"symbol":"F","body":["x"]})", "edit F|"},
  };
  for (const auto& c : cases) {
    engine_->seen.clear();
    auto a = Call(c.tool, c.args);
    EXPECT_FALSE(a.IsError) << c.tool << " " << c.args;
    // Stops the test here when the count is wrong, because the next line indexes the first entry.
    ASSERT_EQ(engine_->seen.size(), 1u) << c.tool;
    EXPECT_EQ(engine_->seen[0], c.want) << c.args;
    EXPECT_EQ(a.Text, std::string("answer of ") + c.want);
  }
}

TEST_F(ContextToolsTest, OneSaversLinePerSuccessNeverNegativeNoneOnFailure) {
  ASSERT_FALSE(Call("context_read", R"({"symbol":"F"})").IsError);
  // This answer costs more than the source it replaces: 120 - 500 is -380, which must be booked as
  // 0 saved.
  engine_->budget = {.Size = "small", .Tokens = 500, .StandsIn = 120, .Truncated = false, .Next = ""};
  ASSERT_FALSE(Call("context_outline", "{}").IsError);
  // From here the engine fails, so the third call must add no line and the ledger stays at two.
  engine_->fail = "F is ambiguous: sym:a.go#F, sym:b.go#F";
  auto failed = Call("context_edit", R"({"symbol":"F","body":"x"})");
  EXPECT_TRUE(failed.IsError);
  EXPECT_EQ(failed.Text, "F is ambiguous: sym:a.go#F, sym:b.go#F");
  const auto lines = Ledger();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["saver"].as_string(), "context_engine");
  EXPECT_EQ(lines[0]["project"].as_string(), "app");
  EXPECT_EQ(lines[0]["spent"].as_int(), 300);
  EXPECT_EQ(lines[0]["saved"].as_int(), 3700);
  EXPECT_TRUE(lines[0]["estimated"].as_bool());
  EXPECT_FALSE(lines[0].contains("key"));
  EXPECT_EQ(lines[1]["spent"].as_int(), 500);
  EXPECT_EQ(lines[1]["saved"].as_int(), 0);
}

// A saving goes to the ledger it is given, and without one to the ledger
// at the default path, a line per saving.
TEST_F(ContextToolsTest, SavingsGoToTheGivenLedgerElseTheDefaultOne) {
  savers::testing::MemoryLedger given;
  const auto saving = [](std::string saver, std::string key) {
    return savers::Event{.At = base::Time::Now(), .Saver = std::move(saver), .Project = "", .Spent = 1, .Saved = 2,
                         .Estimated = false, .Key = std::move(key)};
  };
  ASSERT_TRUE(bookSaving(&given, saving("given", "a")));
  // Checked before the fallback is used: a ledger passed in must keep the event out of the default
  // file.
  EXPECT_TRUE(Ledger().empty());
  ASSERT_TRUE(bookSaving(nullptr, saving("fallback", "b")));
  // The root gives the project "app", and 40 - 10 gives the 30 saved that is expected below.
  ASSERT_TRUE(measureAnswer(nullptr, "/w/app/",
                            {.Size = "small", .Tokens = 10, .StandsIn = 40, .Truncated = false, .Next = ""}));
  const auto lines = Ledger();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["saver"].as_string(), "fallback");
  EXPECT_EQ(lines[0]["key"].as_string(), "b");
  EXPECT_EQ(lines[1]["saver"].as_string(), "context_engine");
  EXPECT_EQ(lines[1]["project"].as_string(), "app");
  EXPECT_EQ(lines[1]["saved"].as_int(), 30);
  // The two later savings, made without a ledger, must not have reached this one.
  ASSERT_EQ(given.events.size(), 1u);
  EXPECT_EQ(given.events[0].Key, "a");
}

TEST(ContextTools, ProjectKey) {
  EXPECT_EQ(projectKey("/Users/a/work/app/"), "app");
  EXPECT_EQ(projectKey("/Users/a/work/app"), "app");
  // A run of slashes is cut as a whole; cutting just one would leave an empty last element.
  EXPECT_EQ(projectKey("/Users/a/work/app///"), "app");
}

}  // namespace
}  // namespace qvl::mcptools
