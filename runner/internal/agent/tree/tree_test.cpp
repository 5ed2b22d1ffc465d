#include "runner/internal/agent/tree/tree.hpp"

#include <gtest/gtest.h>


#include "platform/base/files.hpp"
#include "platform/testutil/corpus.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::tree {
namespace {

std::string Rec(std::string_view kind, std::string_view text = "", std::string_view args = "") {
  base::Json j = {{"at", "2026-01-05T09:30:00Z"}, {"kind", kind}};
  if (!text.empty()) j.as_object().emplace_back("text", base::Json(text));
  if (!args.empty()) j.as_object().emplace_back("args", *base::Unmarshal(args));
  return base::Marshal(j) + "\n";
}

TEST(Tree, VersionsAndStand) {
  Tree t;
  const int a = t.Begin("A");
  t.End(a, {message::Message::Text("user", "A")}, "", "", "done", "m", {}, 0, 0);
  const int b = t.Begin("B");
  t.Allowed(b);
  t.Allowed(b);
  t.End(b, {message::Message::Text("user", "A"), message::Message::Text("user", "B")}, "", "", "done", "m", {}, 0, 0);
  EXPECT_EQ(t.ParentOf(b), a);
  // Rewriting B: stand at A, then a new turn opens beside B.
  EXPECT_EQ(t.Stand(a), 2);
  const int b2 = t.Begin("B'");
  auto [kids, idx] = t.Versions(b2);
  EXPECT_EQ(kids, (std::vector<int>{b, b2}));
  EXPECT_EQ(idx, 1);
  EXPECT_EQ(t.Stand(b2), 0);
  EXPECT_EQ(t.Stand(99), 0);
  EXPECT_EQ(t.At(), b2);
  // Back to the first version: the picks lead there.
  EXPECT_EQ(t.Stand(b), 0);
  EXPECT_EQ(t.Descend(a), b);
  EXPECT_EQ(t.ConvoOf(b).size(), 2u);
  EXPECT_EQ(t.Descend(0), b);
}

TEST(Tree, RoundTripThroughTheTranscript) {
  testutil::TempDir dir;
  const std::string path = dir.sub("t.jsonl");
  std::string file = Rec("header", "A", R"({"root":"/r","branch":""})");
  file += Rec("user", "old prompt");  // before any turn: the root's prose
  file += Rec("turn", "", R"({"id":1})") + Rec("user", "A") + Rec("tool_call") + Rec("gate", "yes") +
          Rec("assistant", "answer A");
  file += Rec("turn", "", R"({"id":2,"parent":1})") + Rec("user", "B") + Rec("compact", "the gist") +
          Rec("assistant", "answer B");
  file += Rec("turn", "", R"({"id":3,"parent":1})") + Rec("user", "B2") + Rec("assistant", "answer B2");
  file += Rec("turn", "", R"({"id":3,"parent":1})");  // a repeated id is skipped
  file += "not json at all\n";
  file += Rec("pick", "", R"({"id":2})");
  file += "{\"at\":\"2026-01-05T09:3";  // a torn last line
  ASSERT_TRUE(base::WriteFileAtomic(path, file));
  auto t = ReadTree(path);
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ((*t)->At(), 2);
  auto one = (*t)->Get(1);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->kids, (std::vector<int>{2, 3}));
  EXPECT_EQ(one->pick, 2);
  EXPECT_EQ(one->text, "A");
  EXPECT_EQ(one->tools, 1);
  EXPECT_EQ(one->effects, 1);
  EXPECT_EQ(one->answer, "answer A");
  EXPECT_EQ(one->records.size(), 4u);
  auto convo = (*t)->ConvoOf(2);
  std::vector<std::string> texts;
  for (const auto& m : convo) texts.push_back(m.Role + ":" + m.JoinedText());
  EXPECT_EQ(texts, (std::vector<std::string>{"user:old prompt", "user:A", "assistant:answer A", "user:B",
                                             "user:Earlier in this conversation, summarised: the gist",
                                             "assistant:answer B"}));
  EXPECT_EQ((*t)->ConvoOf(3).back().JoinedText(), "answer B2");
  EXPECT_FALSE(ReadTree(dir.sub("missing.jsonl")));
  EXPECT_EQ(TurnRef(3, 0), "{\"id\":3}");
  EXPECT_EQ(TurnRef(3, 1), "{\"id\":3,\"parent\":1}");
}

// A borrowed tool may answer with many MiB, and the transcript keeps it
// whole: such a line is passed over and the session still resumes, with
// the turns written after it.
TEST(Tree, ALineLongerThanTheReaderTakesIsSkippedAndTheRestIsRead) {
  testutil::TempDir dir;
  const std::string path = dir.sub("t.jsonl");
  std::string file = Rec("header", "A", R"({"root":"/r","branch":""})");
  // Longer than a read's piece past the limit, so the line feed does not
  // come in the piece that crosses it.
  const std::string answer((size_t{8} << 20) + (size_t{128} << 10), 'r');
  file += Rec("turn", "", R"({"id":1})") + Rec("user", "A") + Rec("tool_result", answer) + Rec("assistant", "answer A");
  file += Rec("turn", "", R"({"id":2,"parent":1})") + Rec("user", "B") + Rec("assistant", "answer B");
  ASSERT_TRUE(base::WriteFileAtomic(path, file));
  auto t = ReadTree(path);
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ((*t)->At(), 2);
  auto one = (*t)->Get(1);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->answer, "answer A");
  EXPECT_EQ((*t)->ConvoOf(2).back().JoinedText(), "answer B");
}

TEST(Tree, UnknownParentHangsUnderHead) {
  Tree t;
  const int a = t.Begin("A");
  t.Add(7, 42, "x");
  EXPECT_EQ(t.ParentOf(7), a);
  EXPECT_EQ(t.Begin("next"), 8);
}

}  // namespace
}  // namespace qvl::tree

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

// Every input of the fuzz corpus goes through the fuzz target's own entry.
TEST(AgentFuzzCorpus, TranscriptReplays) {
  qvl::testutil::ExpectCorpusReplays("/fuzz/corpus/transcript", LLVMFuzzerTestOneInput);
}
