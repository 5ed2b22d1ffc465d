#include "runner/internal/capacity/claudeslices/claudeslices.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "platform/base/files.hpp"
#include "platform/base/fuzz_corpus.hpp"
#include "platform/base/test_paths.hpp"
#include "platform/base/text.hpp"
#include "platform/testutil/testutil.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::claudeslices {
namespace {

base::Time at(std::string_view s) { return *base::ParseRFC3339(s); }

TEST(ClaudeSlices, GranteeNames) {
  struct Case {
    std::string_view name;
    bool ok;
  };
  const std::string long_name = "agent:" + std::string(81, 'a');
  const Case cases[] = {
      {"agent:night", true},          {"person:me@example.org", true}, {"agent:a.b_c-d", true},
      {"agent:", false},              {"person:", false},               {"robot:x", false},
      {"agent:has space", false},     {"agent:x/y", false},             {"Agent:x", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidGrantee(c.name), c.ok) << c.name;
  EXPECT_TRUE(ValidGrantee("agent:" + std::string(80, 'z')));
  EXPECT_FALSE(ValidGrantee(long_name));
}

TEST(ClaudeSlices, DecideStopsOnlyAnActiveStopOfAValidGrantee) {
  Verdicts v;
  v.On = true;
  v.Stops["agent:a"] = Stop{.Until = at("2026-12-19T14:00:00Z"), .Sentence = "slice used up"};
  v.Stops["person:b"] = Stop{.Until = std::nullopt, .Sentence = "stopped"};
  v.Stops["agent:"] = Stop{.Until = std::nullopt, .Sentence = "bad name"};
  const base::Time before = at("2026-12-19T13:00:00Z");
  struct Case {
    bool on;
    std::string_view grantee;
    base::Time now;
    bool allowed;
    std::string_view sentence;
  };
  const Case cases[] = {
      {true, "agent:a", before, false, "slice used up"},
      {true, "agent:a", at("2026-12-19T14:00:00Z"), true, ""},  // the end has come
      {true, "person:b", at("2030-01-01T00:00:00Z"), false, "stopped"},
      {true, "agent:c", before, true, ""},
      {true, "", before, true, ""},
      {true, "agent:", before, true, ""},  // an invalid name is never stopped
      {false, "agent:a", before, true, ""},
      {false, "person:b", before, true, ""},
  };
  for (const auto& c : cases) {
    v.On = c.on;
    auto [ok, sentence] = Decide(v, c.grantee, c.now);
    EXPECT_EQ(ok, c.allowed) << c.grantee << " on=" << c.on;
    EXPECT_EQ(sentence, c.sentence) << c.grantee;
  }
}

TEST(ClaudeSlices, ReadsTheRunnersVerdictsAndLetsEveryoneThroughWithoutThem) {
  testutil::TempDir tmp("cs");
  EXPECT_TRUE(Allowed(tmp.path(), "agent:a", at("2026-12-19T13:00:00Z")).first);
  ASSERT_TRUE(base::MkdirAll(Dir(tmp.path()), 0700));
  const std::string file = Dir(tmp.path()) + "/verdicts.json";
  ASSERT_TRUE(base::WriteFileAtomic(
      file, R"({"on":true,"at":"2026-12-19T09:00:00Z","shared":["agent:a"],)"
            R"("stops":{"agent:a":{"until":"2026-12-19T14:00:00Z","sentence":"wait"}}})"));
  auto [ok, sentence] = Allowed(tmp.path(), "agent:a", at("2026-12-19T13:00:00Z"));
  EXPECT_FALSE(ok);
  EXPECT_EQ(sentence, "wait");
  const Verdicts v = ReadVerdicts(tmp.path());
  ASSERT_EQ(v.Shared.size(), 1u);
  EXPECT_EQ(v.Shared[0], "agent:a");
  // A damaged file lets the prompt through.
  ASSERT_TRUE(base::WriteFileAtomic(file, R"({"on":true,"stops":{"agent:a":{"until":12}}})"));
  EXPECT_TRUE(Allowed(tmp.path(), "agent:a", at("2026-12-19T13:00:00Z")).first);
}

TEST(ClaudeSlices, MarksASessionOncePerProfile) {
  testutil::TempDir tmp("cs");
  const base::Time now = at("2026-12-19T13:00:00Z");
  ASSERT_TRUE(MarkSession(tmp.path(), now, "s1", "agent:a", "/cfg/one"));
  ASSERT_TRUE(MarkSession(tmp.path(), now, "s1", "agent:a", "/cfg/one"));
  ASSERT_TRUE(MarkSession(tmp.path(), now, "s1", "agent:a", ""));
  ASSERT_TRUE(MarkSession(tmp.path(), now, "", "agent:a", "/cfg/one"));
  ASSERT_TRUE(MarkSession(tmp.path(), now, "s2", "agent:", "/cfg/one"));
  auto marks = ReadMarks(tmp.path());
  ASSERT_TRUE(marks) << marks.error().Message();
  ASSERT_EQ(marks->size(), 2u);
  EXPECT_EQ((*marks)[0].Profile, "/cfg/one");
  EXPECT_EQ((*marks)[1].Profile, "");
  EXPECT_EQ((*marks)[0].Grantee, "agent:a");
  auto text = base::ReadFile(Dir(tmp.path()) + "/sessions.jsonl");
  ASSERT_TRUE(text);
  EXPECT_EQ(base::Split(*text, "\n")[1], R"({"at":"2026-12-19T13:00:00Z","session":"s1","grantee":"agent:a"})");
  struct stat st {};
  ASSERT_EQ(::stat((Dir(tmp.path()) + "/sessions.jsonl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(Dir(tmp.path()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(ClaudeSlices, AppendDropsOldLinesOnceTheFileHasGrown) {
  testutil::TempDir tmp("cs");
  const std::string path = tmp.path() + "/d/sessions.jsonl";
  const base::Time now = at("2026-12-19T13:00:00Z");
  const std::string pad(200, 'x');
  std::string big;
  while (big.size() <= (size_t{1} << 20)) {
    big += R"({"at":"2026-12-01T00:00:00Z","session":"old","pad":")" + pad + "\"}\n";
  }
  big += R"({"at":"2026-12-15T00:00:00Z","session":"recent"})" "\n";
  ASSERT_TRUE(base::MkdirAll(tmp.path() + "/d", 0700));
  ASSERT_TRUE(base::WriteFileAtomic(path, big, 0600));
  ASSERT_TRUE(AppendLine(path, R"({"at":"2026-12-19T13:00:00Z","session":"new"})", now));
  auto text = base::ReadFile(path);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"at":"2026-12-15T00:00:00Z","session":"recent"})" "\n"
                   R"({"at":"2026-12-19T13:00:00Z","session":"new"})" "\n");
}

TEST(ClaudeSlices, FuzzCorpusReplays) {
  auto n = base::ReplayCorpus(base::BuiltPath("QVL_SOURCE_DIR") + "/fuzz/corpus", LLVMFuzzerTestOneInput);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_GT(*n, 0);
}

}  // namespace
}  // namespace qvl::claudeslices
