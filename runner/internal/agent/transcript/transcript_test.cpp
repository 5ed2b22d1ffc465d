#include "runner/internal/agent/transcript/transcript.hpp"

#include <gtest/gtest.h>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::transcript {
namespace {

TEST(Slug, Cases) {
  EXPECT_EQ(Slug("Fix the bug in parser.go!"), "fix-the-bug-in-parser-go");
  EXPECT_EQ(Slug("?!?"), "turn");
  EXPECT_EQ(Slug("\u043f\u0440\u0438\u0432\u0435\u0442"), "turn");
  const std::string s = Slug("aaaaaaaaa bbbbbbbbb ccccccccc ddddddddd eeeeeeeee");
  EXPECT_EQ(s, "aaaaaaaaa-bbbbbbbbb-ccccccccc-ddddddddd");
  EXPECT_EQ(Slug("abcdefghijklmnopqrstuvwxyz0123456789abc - tail"), "abcdefghijklmnopqrstuvwxyz0123456789abc");
}

TEST(Transcript, FileNamesRecordsAndClose) {
  testutil::TempDir dir;
  const std::string folder = dir.sub("q/qvlcode");
  const base::Time start = base::Time::FromUnix(1767605400);
  auto a = Transcript::Open(folder, start, "Fix it");
  auto b = Transcript::Open(folder, start, "Fix it");
  ASSERT_TRUE(a && b);
  const std::string stem = base::FormatLocal(start, "20060102-150405") + "-fix-it";
  EXPECT_EQ((*a)->ID(), stem);
  EXPECT_EQ((*b)->ID(), stem + "-1");
  EXPECT_EQ(base::Stat(folder)->mode & 0777, 0700u);
  EXPECT_EQ(base::Stat((*a)->Path())->mode & 0777, 0600u);
  (*a)->Write("user", "", "", "");
  (*a)->Write("tool_call", "read_file", "", "{\"path\":\"a.go\"}");
  (*a)->Write("tool_call", "x", "", "{not json");
  ASSERT_TRUE((*a)->Close());
  (*a)->Write("late", "", "", "");
  ASSERT_TRUE((*a)->Close());
  auto text = base::ReadFile((*a)->Path());
  ASSERT_TRUE(text);
  auto lines = base::Split(base::TrimSuffix(*text, "\n"), "\n");
  ASSERT_EQ(lines.size(), 3u);
  auto first = base::Unmarshal(lines[0]);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 2u);
  EXPECT_EQ((*first)["kind"].as_string(), "user");
  EXPECT_EQ((*first)["at"].as_string().size(), 20u);
  auto call = base::Unmarshal(lines[1]);
  EXPECT_TRUE((*call)["args"].is_object());
  EXPECT_EQ((*call)["args"]["path"].as_string(), "a.go");
  EXPECT_EQ((*base::Unmarshal(lines[2]))["args"].as_string(), "{not json");

  auto again = Transcript::Reopen((*a)->Path());
  ASSERT_TRUE(again);
  (*again)->Write("assistant", "", "more", "");
  EXPECT_EQ(base::Split(base::TrimSuffix(*base::ReadFile((*a)->Path()), "\n"), "\n").size(), 4u);
  EXPECT_FALSE(Transcript::Reopen(dir.sub("missing.jsonl")));
  EXPECT_EQ(IDOf(nullptr), "");
}

// A session killed in the middle of a record leaves its file ending inside
// a line; the session resumed on it begins its first record on a new line,
// so that one record is still read back whole and only the torn one is lost.
TEST(Transcript, ReopenAfterTornRecord) {
  testutil::TempDir dir;
  auto t = Transcript::Open(dir.sub("qvlcode"), base::Time::FromUnix(1767605400), "tear");
  ASSERT_TRUE(t);
  (*t)->Write("user", "", "first", "");
  ASSERT_TRUE((*t)->Close());
  const std::string path = (*t)->Path();
  ASSERT_TRUE(base::AppendLine(path, "{\"at\":\"2026-01-05T09:30:00Z\",\"kind\":\"assis"));
  auto text = base::ReadFile(path);
  ASSERT_TRUE(text);
  text->pop_back();
  ASSERT_TRUE(base::WriteFileAtomic(path, *text, 0600));

  auto again = Transcript::Reopen(path);
  ASSERT_TRUE(again);
  (*again)->Write("assistant", "", "after", "");
  ASSERT_TRUE((*again)->Close());
  auto lines = base::Split(base::TrimSuffix(*base::ReadFile(path), "\n"), "\n");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ((*base::Unmarshal(lines[0]))["text"].as_string(), "first");
  EXPECT_FALSE(base::Unmarshal(lines[1]));
  auto last = base::Unmarshal(lines[2]);
  ASSERT_TRUE(last);
  EXPECT_EQ((*last)["text"].as_string(), "after");
}

TEST(Transcript, HeaderEvent) {
  const base::Time start = base::Time::FromUnix(1767605400);
  auto ev = HeaderEvent(start, "  first line  \nsecond", "/src/app", "");
  EXPECT_EQ(ev.ID, "qvl-code-20260105T093000");
  EXPECT_EQ(ev.Title, "first line");
  EXPECT_EQ(ev.Kind, "session");
  EXPECT_EQ(ev.Source, "qvl-code");
  EXPECT_FALSE(ev.Ref.has_value());
  auto blank = HeaderEvent(start, "   ", "/src/app", "/h/.quorvel/qvlcode/x-y.jsonl");
  EXPECT_EQ(blank.Title, "qvl-code");
  EXPECT_EQ(blank.ID, "x-y");
  ASSERT_TRUE(blank.Ref.has_value());
  EXPECT_EQ(blank.Ref->Path, "/h/.quorvel/qvlcode/x-y.jsonl");
  EXPECT_TRUE(ev.Validate());
  // The title leaves the machine with the journal's mirror: a token in the
  // first words is masked whole, before the cut could leave its head.
  const std::string prompt = std::string(110, 'x') + " ghp_abcdefghijklmnopqrstuvwxyz0123 please";
  auto secret = HeaderEvent(start, prompt, "/src/app", "");
  EXPECT_EQ(secret.Title.find("ghp_"), std::string::npos) << secret.Title;
  EXPECT_TRUE(secret.Title.starts_with(std::string(110, 'x') + " ")) << secret.Title;
}

}  // namespace
}  // namespace qvl::transcript
