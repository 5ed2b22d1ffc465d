#include "runner/internal/mcp/mcplocal/notes.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/base/text.hpp"

#include "platform/base/files.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/mcp/mcplocal/test_support.hpp"

namespace qvl::mcplocal {
namespace {

using base::Json;

class NotesTest : public ::testing::Test {
 protected:
  Answer Call(size_t i, std::string_view args) { return testing::Call(tools_[i], args); }
  Answer List(std::string_view args) { return Call(0, args); }
  Answer Read(std::string_view args) { return Call(1, args); }
  Answer Write(std::string_view args) { return Call(2, args); }
  std::string Notes() { return home_.path() + "/.quorvel/notes"; }

  testutil::TempHome home_;
  std::vector<Tool> tools_ = NotesTools();
};

// Agents writing one new note at once: one of them writes it and every
// other is refused as for a note that exists, none told it wrote a note
// that another's then replaced.
TEST_F(NotesTest, OfNewNotesWrittenAtOnceOneIsKept) {
  constexpr int kAgents = 24;
  std::vector<Answer> answers(kAgents);
  testutil::AllAtOnce(kAgents, [&](int i) {
    const std::string args = R"({"task":"ABC-9","name":"plan","content":"agent )" + std::to_string(i) + R"("})";
    answers[i] = Write(args);
  });
  int wrote = -1;
  for (int i = 0; i < kAgents; ++i) {
    if (!answers[i].IsError) {
      EXPECT_EQ(wrote, -1) << "agents " << wrote << " and " << i << " were both told they wrote the note";
      wrote = i;
    } else {
      EXPECT_EQ(answers[i].Text,
                "refused: note plan.md already exists. Pass append:true to add to it or overwrite:true to replace it.");
    }
  }
  ASSERT_NE(wrote, -1);
  EXPECT_EQ(base::ReadFile(Notes() + "/ABC-9/plan.md").value_or(""), "agent " + std::to_string(wrote));
}

TEST_F(NotesTest, ToolsAndTheirSchemas) {
  ASSERT_EQ(tools_.size(), 3u);
  EXPECT_EQ(tools_[0].Name, "notes_list");
  EXPECT_EQ(tools_[1].Name, "notes_read");
  EXPECT_EQ(tools_[2].Name, "notes_write");
  EXPECT_EQ(base::Marshal(ToJSON(tools_[2].Annotations)),
            R"({"readOnlyHint":false,"destructiveHint":true,"openWorldHint":false})");
  EXPECT_EQ(base::Marshal(base::SortKeys(tools_[1].InputSchema)),
            R"({"additionalProperties":false,"properties":{"name":{"description":"note name, e.g. plan or design","type":"string"},)"
            R"("task":{"description":"task key like ABC-780","type":"string"}},"required":["task","name"],"type":"object"})");
}

TEST_F(NotesTest, PathRules) {
  struct Case {
    std::string task, name, err;
  };
  const Case cases[] = {
      {"abc-780 ", "plan", ""},
      {"ABC-780", "plan.md", ""},
      {"QVL1-2", std::string(80, 'a'), ""},
      {"780", "plan", R"(task key "780" is not like ABC-780 or QVL-1119)"},
      {"abc_780", "plan", R"(task key "ABC_780" is not like ABC-780 or QVL-1119)"},
      {"ABC-", "plan", R"(task key "ABC-" is not like ABC-780 or QVL-1119)"},
      {"ABC-1", "a/b", R"(note name "a/b": letters, digits, dot, dash and underscore only)"},
      {"ABC-1", "a..b", R"(note name "a..b": letters, digits, dot, dash and underscore only)"},
      {"ABC-1", ".hidden", R"(note name ".hidden": letters, digits, dot, dash and underscore only)"},
      {"ABC-1", "../x.md", R"(note name "../x": letters, digits, dot, dash and underscore only)"},
      {"ABC-1", std::string(81, 'a'), "note name \"" + std::string(81, 'a') + "\": letters, digits, dot, dash and underscore only"},
  };
  for (const auto& c : cases) {
    auto p = notePath(c.task, c.name);
    if (c.err.empty()) {
      ASSERT_TRUE(p) << c.task << " " << c.name << ": " << p.error().Message();
      EXPECT_TRUE(base::HasPrefix(p->second, Notes() + "/")) << p->second;
    } else {
      ASSERT_FALSE(p) << c.task << " " << c.name;
      EXPECT_EQ(p.error().Message(), c.err);
    }
  }
  EXPECT_EQ(notePath("abc-780 ", "plan")->second, Notes() + "/ABC-780/plan.md");
  EXPECT_EQ(notePath("abc-780", "plan.md")->second, Notes() + "/ABC-780/plan.md");
  EXPECT_EQ(notePath("abc-780", "")->first, Notes() + "/ABC-780");
  EXPECT_EQ(notePath("abc-780", "")->second, "");
}

TEST_F(NotesTest, WriteReadAppendOverwrite) {
  Answer a = Write(R"({"task":"abc-780","name":"plan","content":"first"})");
  EXPECT_FALSE(a.IsError) << a.Text;
  EXPECT_EQ(a.Text, "wrote note ABC-780/plan.md (5 B), outside git.");
  a = Read(R"({"task":"ABC-780","name":"plan.md"})");
  EXPECT_FALSE(a.IsError);
  EXPECT_EQ(a.Text, "first");

  a = Write(R"({"task":"ABC-780","name":"plan","content":"second"})");
  EXPECT_TRUE(a.IsError);
  EXPECT_EQ(a.Text, "refused: note plan.md already exists. Pass append:true to add to it or overwrite:true to replace it.");
  EXPECT_EQ(Read(R"({"task":"ABC-780","name":"plan"})").Text, "first");

  a = Write(R"({"task":"ABC-780","name":"plan","content":"x","append":true})");
  EXPECT_EQ(a.Text, "appended to note ABC-780/plan.md (2 B), outside git.");
  a = Write(R"({"task":"ABC-780","name":"plan","content":"\ny","append":true,"overwrite":true})");
  EXPECT_EQ(a.Text, "appended to note ABC-780/plan.md (2 B), outside git.");
  EXPECT_EQ(Read(R"({"task":"ABC-780","name":"plan"})").Text, "first\nx\ny");

  a = Write(R"({"task":"ABC-780","name":"plan","content":"new","overwrite":true})");
  EXPECT_EQ(a.Text, "replaced note ABC-780/plan.md (3 B), outside git.");
  EXPECT_EQ(Read(R"({"task":"ABC-780","name":"plan"})").Text, "new");
  // The replacement left no temporary behind and kept the mode.
  EXPECT_EQ(base::ReadDir(Notes() + "/ABC-780")->size(), 1u);
  EXPECT_EQ(base::Stat(Notes() + "/ABC-780/plan.md")->mode, 0600u);
  EXPECT_EQ(base::Stat(Notes() + "/ABC-780")->mode, 0700u);

  a = Write(R"({"task":"ABC-780","name":"fresh","content":"z","append":true})");
  EXPECT_EQ(a.Text, "wrote note ABC-780/fresh.md (1 B), outside git.");
  a = Write(R"({"task":"ABC-780","name":"empty","content":""})");
  EXPECT_EQ(a.Text, "wrote note ABC-780/empty.md (0 B), outside git.");
  a = Write(R"({"task":"ABC-780","name":"odd","content":7})");
  EXPECT_EQ(a.Text, "wrote note ABC-780/odd.md (0 B), outside git.");
  // Content is stored untrimmed.
  a = Write(R"({"task":"ABC-780","name":"spaced","content":"  a  \n"})");
  EXPECT_EQ(Read(R"({"task":"ABC-780","name":"spaced"})").Text, "  a  \n");
}

// A pipe in a note's place is no note: reading it is "no note" and adding
// to it is refused at once rather than waiting for a reader of the pipe.
TEST_F(NotesTest, APipeInANotesPlaceIsNeitherReadNorWritten) {
  ASSERT_TRUE(base::MkdirAll(Notes() + "/ABC-780", 0700));
  const std::string pipe = Notes() + "/ABC-780/plan.md";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  Answer a = Read(R"({"task":"ABC-780","name":"plan"})");
  EXPECT_TRUE(a.IsError);
  EXPECT_EQ(a.Text, R"(no note "plan" for this task. notes_list names the ones there are.)");
  a = Write(R"({"task":"ABC-780","name":"plan","content":"x","append":true})");
  EXPECT_TRUE(a.IsError);
  EXPECT_EQ(a.Text, "write " + pipe + ": not a regular file");
  struct stat st{};
  ASSERT_EQ(::lstat(pipe.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(NotesTest, Refusals) {
  Answer a = Read(R"({"task":"ABC-780","name":"nope"})");
  EXPECT_TRUE(a.IsError);
  EXPECT_EQ(a.Text, R"(no note "nope" for this task. notes_list names the ones there are.)");
  a = Read(R"({"task":"ABC-780","name":"nope.md"})");
  EXPECT_EQ(a.Text, R"(no note "nope.md" for this task. notes_list names the ones there are.)");
  a = Write(R"({"task":"ABC-780","name":"../../escape","content":"x"})");
  EXPECT_TRUE(a.IsError);
  EXPECT_EQ(a.Text, R"(refused: note name "../../escape": letters, digits, dot, dash and underscore only)");
  a = Write(R"({"task":"../x-1","name":"a","content":"x"})");
  EXPECT_TRUE(a.IsError);
  EXPECT_EQ(a.Text, R"(refused: task key "../X-1" is not like ABC-780 or QVL-1119)");
  EXPECT_FALSE(base::Exists(home_.path() + "/.quorvel/escape.md"));
  a = List(R"({"task":"nope"})");
  EXPECT_TRUE(a.IsError);
  EXPECT_EQ(a.Text, R"(refused: task key "NOPE" is not like ABC-780 or QVL-1119)");
}

TEST_F(NotesTest, Listing) {
  EXPECT_EQ(List("{}").Text, "no task notes yet. Write one with notes_write.");
  EXPECT_EQ(List(R"({"task":"abc-1"})").Text, "no notes for ABC-1 yet. Write one with notes_write.");
  ASSERT_FALSE(Write(R"({"task":"ABC-1","name":"plan","content":"p"})").IsError);
  ASSERT_FALSE(Write(R"({"task":"ABC-1","name":"design","content":"d"})").IsError);
  ASSERT_FALSE(Write(R"({"task":"ZED-2","name":"notes","content":"n"})").IsError);
  // Folders that are not task keys, and task folders without notes, are skipped.
  ASSERT_TRUE(base::MkdirAll(Notes() + "/abc-9", 0700));
  ASSERT_TRUE(base::WriteFileAtomic(Notes() + "/abc-9/x.md", "x"));
  ASSERT_TRUE(base::MkdirAll(Notes() + "/EMPTY-3", 0700));
  ASSERT_TRUE(base::WriteFileAtomic(Notes() + "/EMPTY-3/readme.txt", "x"));
  EXPECT_EQ(List("{}").Text, "ABC-1: design, plan\nZED-2: notes");
  EXPECT_EQ(List(R"({"task":"abc-1"})").Text, "ABC-1: design, plan\nRead one with notes_read.");
}

TEST_F(NotesTest, NoHomeFolder) {
  testutil::ScopedEnv env("HOME", "");
  auto p = notePath("ABC-1", "plan");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Message(), "no home folder for notes on this machine");
  EXPECT_EQ(List("{}").Text, "no home folder for notes on this machine");
  EXPECT_EQ(Read(R"({"task":"ABC-1","name":"plan"})").Text, "refused: no home folder for notes on this machine");
}

TEST(HumanSize, Steps) {
  struct Case {
    int64_t bytes;
    std::string want;
  } cases[] = {
      {0, "0 B"}, {1023, "1023 B"}, {1024, "1.0 KB"}, {1048575, "1024.0 KB"}, {1048576, "1.0 MB"}, {1572864, "1.5 MB"},
  };
  for (const Case& c : cases) EXPECT_EQ(humanSize(c.bytes), c.want) << c.bytes;
}

}  // namespace
}  // namespace qvl::mcplocal
