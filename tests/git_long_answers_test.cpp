// Git answers past the size an ordinary repository gives: a history longer
// than a log answers and a long text diffed and shown, through the built
// runner on real repositories.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/testutil.hpp"
#include "tests/e2e_support.hpp"

namespace qvl {
namespace {

using namespace std::chrono_literals;
using base::Json;

constexpr std::string_view kToken = "long-token";

struct Workspaces {
  testutil::TempDir home{"long-answers-"};
  std::string root = home.sub("ws");
  std::string repo = home.sub("ws/r");
  std::unique_ptr<e2e::RunnerProcess> runner;

  void start() {
    runner = std::make_unique<e2e::RunnerProcess>(e2e::RunnerOptions{
        .home = home.path(),
        .token = std::string(kToken),
        .env = {"WORKSPACES_DIR=" + root, "QVL_WIPGUARD=0", "RUNNER_SELF_SWAP=off"}});
    ASSERT_TRUE(runner->WaitHealthy());
  }
  Json json(const std::string& path) {
    auto r = e2e::Call(*runner, kToken, "GET", path, "", 60s);
    EXPECT_EQ(r.status, 200) << path << ": " << r.body.substr(0, 400);
    return base::Unmarshal(r.body).value_or(Json());
  }
};

// A repository of `n` commits on main, each changing f.txt, made in one
// fast-import rather than n commits.
void makeHistory(const std::string& repo, int n) {
  ASSERT_TRUE(base::MkdirAll(repo, 0755));
  e2e::Git(repo, {"init", "-q", "-b", "main"});
  std::string stream;
  for (int i = 1; i <= n; ++i) {
    const std::string msg = "c" + std::to_string(i);
    const std::string data = "v" + std::to_string(i) + "\n";
    stream += "commit refs/heads/main\nmark :" + std::to_string(i) + "\ncommitter T <t@example.com> " +
              std::to_string(1700000000 + i) + " +0000\ndata " + std::to_string(msg.size()) + "\n" + msg + "\n";
    if (i > 1) stream += "from :" + std::to_string(i - 1) + "\n";
    stream += "M 644 inline f.txt\ndata " + std::to_string(data.size()) + "\n" + data + "\n";
  }
  proc::Command cmd{.argv = {"git", "fast-import", "--quiet"}, .dir = repo, .stdin_data = stream};
  ASSERT_EQ(e2e::RunOrFail(cmd).exit_code, 0);
  e2e::Git(repo, {"checkout", "-q", "main"});
}

TEST(GitLongAnswers, ALogPastItsCapSaysItWasCutNeverFallsBackToThirty) {
  Workspaces w;
  ASSERT_NO_FATAL_FAILURE(makeHistory(w.repo, 600));
  ASSERT_NO_FATAL_FAILURE(w.start());
  // What the log and the trail answer (the trail's own default is 200
  // commits; 0 skips the trail, which takes no ref).
  struct Case {
    std::string query;
    size_t log;
    size_t trail;
    bool truncated;
  };
  const Case cases[] = {
      {"n=30", 30, 30, false},     {"n=500", 500, 500, false},  {"n=501", 500, 500, true},
      {"n=5000", 500, 500, true},  {"n=abc", 30, 200, false},   {"n=0", 30, 200, false},
      // Past the cap on a history that has fewer: all of it, nothing cut.
      {"n=1000&ref=main~200", 400, 0, false},
  };
  for (const auto& c : cases) {
    Json log = w.json("/workspaces/r/git/log?" + c.query);
    ASSERT_TRUE(log["commits"].is_array()) << c.query;
    EXPECT_EQ(log["commits"].size(), c.log) << c.query;
    EXPECT_EQ(log.value("truncated", false), c.truncated) << c.query;
    if (c.trail == 0) continue;
    Json trail = w.json("/workspaces/r/git/trail?" + c.query);
    ASSERT_TRUE(trail["trail"].is_array()) << c.query;
    EXPECT_EQ(trail["trail"].size(), c.trail) << c.query;
    EXPECT_EQ(trail.value("truncated", false), c.truncated) << c.query;
  }
  // The newest first, and the cut leaves out the oldest.
  Json capped = w.json("/workspaces/r/git/log?n=600");
  EXPECT_EQ(capped["commits"][0]["msg"], "c600");
  EXPECT_EQ(capped["commits"][499]["msg"], "c101");
}

TEST(GitLongAnswers, ALongTextDiffedAndShownComesBackAsGitWroteIt) {
  Workspaces w;
  // Several slices of text with what the encoder escapes and characters of
  // two, three and four bytes, at offsets that fall across slice ends.
  std::string text;
  for (int i = 0; text.size() < (size_t{3} << 20); ++i) {
    text += "line " + std::to_string(i) + " \"q\" <a&b>\t\xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x98\x80 \\\n";
  }
  ASSERT_NO_FATAL_FAILURE(e2e::CommitFirst(w.repo, {{"big.txt", text}}));
  // Every line changed in the working tree: a diff twice the text's size.
  std::string changed = text;
  for (size_t at = changed.find("line"); at != std::string::npos; at = changed.find("line", at + 4)) {
    changed.replace(at, 4, "LINE");
  }
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(w.repo, "big.txt"), changed, 0644));
  ASSERT_NO_FATAL_FAILURE(w.start());
  Json show = w.json("/workspaces/r/git/show?ref=HEAD&path=big.txt");
  EXPECT_EQ(show.find("encoding"), nullptr);
  EXPECT_TRUE(show["content"].as_string() == text) << "the shown text came back changed";
  const std::string want_diff = e2e::Git(w.repo, {"diff", "HEAD", "--", "big.txt"});
  Json diff = w.json("/workspaces/r/git/diff?path=big.txt");
  ASSERT_TRUE(diff["diff"].is_string());
  EXPECT_GT(diff["diff"].as_string().size(), 2 * text.size());
  // e2e::Git trims what git wrote; the answer keeps it whole.
  EXPECT_TRUE(base::TrimSpace(diff["diff"].as_string()) == want_diff) << "the diff came back changed";
}

}  // namespace
}  // namespace qvl
