/*
 * Runs the walk against string streams in a temporary home, with the model variables unset, and
 * checks the printed text, the exit code and the saved place. Several tests call the command twice
 * in the same home, so the second run sees what the first one stored.
 */
#include "runner/internal/cli/learn/learn.hpp"

#include <cstdlib>
#include <istream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/base/answer.hpp"
#include "platform/base/files.hpp"
#include "platform/testutil/endless.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::learn {
namespace {

// Has to match the list ModelAvailable reads: a name missing here would let a key on the
// developer's machine change the output.
constexpr const char* kVars[] = {"QUORVEL_LLM_KEY",  "ANTHROPIC_API_KEY",  "OPENAI_API_KEY",
                                 "XAI_API_KEY",      "DEEPSEEK_API_KEY",   "OPENROUTER_API_KEY",
                                 "LOCAL_LLM_URL",    "OPENAI_COMPAT_BASE_URL", "QUORVEL_M2M_TOKEN"};

// GoogleTest builds a new fixture for each test, so no saved place passes from one to another.
// Members are built in order of declaration, and home_ takes its path from temp_home_, so
// temp_home_ must stay above it.
class LearnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kVars) env_.Unset(v);
  }
  // Both buffers are emptied first, so the checks after a call see the output of that run alone.
  int RunWith(const std::vector<std::string>& args, const std::string& input) {
    std::istringstream in(input);
    out_.str("");
    err_.str("");
    return learn::Run(args, in, out_, err_);
  }
  // Spelled out here instead of taken from the command, so a change of the file's location fails
  // the tests.
  std::string StateFile() { return base::Join(home_, ".quorvel", "learn.json"); }

  testutil::TempHome temp_home_{"learn-test-"};
  std::string home_ = temp_home_.path();
  testutil::ScopedEnv env_;
  std::ostringstream out_, err_;
};

TEST_F(LearnTest, ClosedInputStopsAtTheFirstStep) {
  EXPECT_EQ(RunWith({}, ""), 0);
  const std::string o = out_.str();
  // rfind with position 0 can match at the very start and nowhere else, which makes this a prefix
  // test.
  EXPECT_EQ(o.rfind("6 things, on this repository. Type each one in another window, or after this.\n\n"
                    "1/6  Ask in your own words\n",
                    0),
            0u)
      << o;
  EXPECT_NE(o.find("      you should see: The answer arrives and the shell comes back. Nothing was written.\n"),
            std::string::npos);
  // The first step needs a model and the fixture offers none, so the note must appear.
  EXPECT_NE(o.find("(no door to a model on this machine yet"), std::string::npos);
  EXPECT_TRUE(o.ends_with(
      "\n      Enter when done, q to stop here: \n\nstopped at step 1. `qvl learn` carries on from here.\n"))
      << o;
  EXPECT_EQ(Load(home_), 0);
  EXPECT_TRUE(err_.str().empty());
}

// An input that never sends a line break (/dev/zero): each step reads no
// more than the longest answer and goes on, as for Enter, so the walk ends.
TEST_F(LearnTest, AnEndlessLineIsReadOnlyToTheLimitAtEachStep) {
  testutil::Endless zeros;
  std::istream in(&zeros);
  EXPECT_EQ(learn::Run({}, in, out_, err_), 0);
  EXPECT_TRUE(out_.str().ends_with("That is the whole thing. `qvl` when you want it, `/` for the rest.\n"))
      << out_.str().substr(out_.str().size() > 300 ? out_.str().size() - 300 : 0);
  // Six steps, each taking at most the longest answer and one byte more.
  EXPECT_LE(zeros.taken(), 6 * (base::kMaxAnswer + 1));
  EXPECT_EQ(Load(home_), 0);
}

TEST_F(LearnTest, StopAndCarryOn) {
  // Enter three times, then "Q  " at step 4: 3 is saved.
  EXPECT_EQ(RunWith({}, "\n\nanything\n  Q  \n"), 0);
  EXPECT_NE(out_.str().find("stopped at step 4."), std::string::npos);
  EXPECT_EQ(Load(home_), 3);
  auto st = base::Stat(StateFile());
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->mode & 0777, 0600u);
  EXPECT_EQ(*base::ReadFile(StateFile()), "{\"step\":3}");

  // Closed input stops at once at step 4 and saves 3 again, so carrying on without an answer does
  // not move the place.
  EXPECT_EQ(RunWith({}, ""), 0);
  EXPECT_EQ(out_.str().rfind("carrying on from step 4 of 6 (--restart starts over)\n\n4/6  Let it change a file", 0),
            0u)
      << out_.str();
  EXPECT_EQ(RunWith({"--restart"}, ""), 0);
  EXPECT_EQ(out_.str().rfind("6 things", 0), 0u);
}

TEST_F(LearnTest, FinishingResetsThePlace) {
  // Index 4 is step 5, so two answers finish the walk and the third line break is left unread.
  Save(home_, 4);
  EXPECT_EQ(RunWith({}, "\n\n\n"), 0);
  EXPECT_NE(out_.str().find("That is the whole thing. `qvl` when you want it, `/` for the rest.\n"),
            std::string::npos);
  EXPECT_EQ(Load(home_), 0);
}

TEST_F(LearnTest, BadSavedPlacesStartOver) {
  // The cases fail at different points: 7 loads but lies past the last step, -1 is out of range,
  // "nonsense" is not JSON, and "2" is a string, not an integer.
  for (const char* body : {"{\"step\":7}", "{\"step\":-1}", "nonsense", "{\"step\":\"2\"}"}) {
    ASSERT_TRUE(base::MkdirAll(base::Dir(StateFile()), 0700).has_value());
    // Written anew for each case, because the run that follows replaces the file with its own
    // saved place.
    ASSERT_TRUE(base::WriteFileAtomic(StateFile(), body, 0600).has_value());
    EXPECT_EQ(RunWith({}, ""), 0);
    EXPECT_EQ(out_.str().rfind("6 things", 0), 0u) << body;
  }
  EXPECT_EQ(Load(""), 0);
}

TEST_F(LearnTest, ModelNoteFollowsTheDoors) {
  // A session token alone is no door to a model.
  ASSERT_TRUE(base::MkdirAll(base::Join(home_, ".quorvel"), 0700).has_value());
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(home_, ".quorvel", "session.token"), "t", 0600).has_value());
  EXPECT_FALSE(ModelAvailable());
  env_.Set("OPENAI_API_KEY", "   ");
  EXPECT_FALSE(ModelAvailable());
  env_.Set("OPENAI_API_KEY", "sk");
  EXPECT_TRUE(ModelAvailable());
  // Unset again so that the token file written next is the one thing that can make the answer
  // true.
  env_.Unset("OPENAI_API_KEY");
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(home_, ".quorvel", "m2m.token"), "t", 0600).has_value());
  EXPECT_TRUE(ModelAvailable());
  EXPECT_EQ(RunWith({}, ""), 0);
  EXPECT_EQ(out_.str().find("no door"), std::string::npos);
}

TEST_F(LearnTest, JSONForm) {
  // The upper-case value shows that the format is compared without regard to case.
  EXPECT_EQ(RunWith({"--format", "JSON"}, ""), 0);
  const std::string o = out_.str();
  EXPECT_EQ(o.back(), '\n');
  EXPECT_NE(o.find("`/model \\u003cprefix\\u003e/\\u003cname\\u003e` switches"), std::string::npos);
  auto doc = base::Unmarshal(o);
  ASSERT_TRUE(doc.has_value());
  ASSERT_EQ(doc->size(), 6u);
  EXPECT_EQ((*doc)[0]["do"], "qvl \"what is this project, in three sentences?\"");
  EXPECT_EQ((*doc)[0]["needsModel"], true);
  EXPECT_EQ((*doc)[5]["needsModel"], false);
  std::vector<std::string> keys;
  for (const auto& [name, member] : (*doc)[1].items()) keys.push_back(name);
  // Compared as a list, so the order of the keys counts as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"title", "why", "do", "then", "needsModel"}));
}

TEST_F(LearnTest, FlagErrors) {
  EXPECT_EQ(RunWith({"--bogus"}, ""), 2);
  // The message shows one dash although two were given. Errors leave `out` empty, so a script
  // reading it gets nothing mixed in, while help is printed there.
  EXPECT_NE(err_.str().find("flag provided but not defined: -bogus"), std::string::npos);
  EXPECT_TRUE(out_.str().empty());
  EXPECT_EQ(RunWith({"--help"}, ""), 0);
  EXPECT_NE(out_.str().find("Usage of learn:"), std::string::npos);
}

}  // namespace
}  // namespace qvl::learn
