/*
 * Checks the usage event's exact text, the rules that decide whether it is sent, and the real HTTP
 * post. The fixture points the home folder and environment at a clean state and installs a poster
 * that stores posts in Captured; since posting happens on background tasks, tests wait for a count
 * before they look. The last test removes that poster and receives the event on a loopback server.
 */
#include "runner/internal/mcp/usageline/usageline.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "platform/base/files.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/mcp/mcplocal/test_support.hpp"

namespace qvl::usageline {
namespace {

using namespace std::chrono_literals;

// Collects what the poster was handed, from the background task.
struct Captured {
  // Guards `posts`, which background tasks fill while the test thread reads it.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::string>> posts;

  // Returns false if fewer than n posts arrived in ten seconds. The condition is checked before
  // sleeping, so posts that came earlier count as well.
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return posts.size() >= n; });
  }
};

class UsageLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Values from the machine running the tests would change the outcome, so each test starts with
    // both variables absent.
    env_.Unset("QUORVEL_LEARNING");
    env_.Unset("QUORVEL_EVENTS_URL");
    (void)SetPoster([this](const Context&, const std::string& url, const std::string& body) {
      std::lock_guard lock(cap_.mu);
      cap_.posts.emplace_back(url, body);
      cap_.cv.notify_all();
    });
  }
  // The poster holds a pointer to this fixture, and the hooks outlive it, so both are reset before
  // the fixture is destroyed.
  void TearDown() override {
    (void)SetPoster(nullptr);
    (void)SetEnableCheck(nullptr);
  }
  testutil::TempHome home_;
  testutil::ScopedEnv env_;
  Captured cap_;
};

TEST_F(UsageLineTest, EventShape) {
  EXPECT_EQ(EventBody("decision", "decision", "ok", 0ns),
            R"({"name":"action","platform":"runner","props":{"code":"ok","feature":"decision","kind":"decision"}})");
  // 400 microseconds is above zero but under a millisecond, so "ms" is present with the value 0,
  // unlike the zero duration above.
  EXPECT_EQ(EventBody("qa_proof", "qa_prove", "fail", 400us),
            R"({"name":"action","platform":"runner","props":{"code":"fail","feature":"qa_prove","kind":"qa_proof","ms":0}})");
  EXPECT_EQ(EventBody("k", "f", "ok", 1500ms),
            R"({"name":"action","platform":"runner","props":{"code":"ok","feature":"f","kind":"k","ms":1500}})");
  EXPECT_TRUE(ValidName("qa_prove"));
  EXPECT_TRUE(ValidName(std::string(64, 'a')));
  EXPECT_FALSE(ValidName(std::string(65, 'a')));
  EXPECT_FALSE(ValidName("Decision"));
  EXPECT_FALSE(ValidName("_x"));
}

// Five lines are sent and only the third and fourth may arrive. Their different durations and
// codes tell the posts apart.
TEST_F(UsageLineTest, ConsentDecides) {
  // No consent file and no QUORVEL_LEARNING: nothing is sent.
  Line("decision", "decision", "ok", 1ms);
  // QUORVEL_LEARNING=0 wins over consent.
  ASSERT_TRUE(base::MkdirAll(home_.path() + "/.qvl", 0700));
  ASSERT_TRUE(base::WriteFileAtomic(home_.path() + "/.qvl/diagnostics.json", R"({"analytics":true})"));
  env_.Set("QUORVEL_LEARNING", "0");
  Line("decision", "decision", "ok", 1ms);
  // Consent alone sends, to the built-in endpoint when the variable is blank.
  env_.Unset("QUORVEL_LEARNING");
  // Spaces alone count as blank, so the built-in address is used. The fixture's poster takes the
  // event, so nothing goes out to it.
  env_.Set("QUORVEL_EVENTS_URL", "   ");
  Line("decision", "decision", "ok", 2ms);
  // Each line has a task of its own, so waiting here is what makes this post the first entry and
  // the next one the second.
  ASSERT_TRUE(cap_.WaitFor(1));
  // QUORVEL_LEARNING=1 sends without the consent file.
  ASSERT_TRUE(base::Remove(home_.path() + "/.qvl/diagnostics.json"));
  env_.Set("QUORVEL_LEARNING", "1");
  env_.Set("QUORVEL_EVENTS_URL", " http://127.0.0.1:9/e ");
  Line("qa_proof", "qa_prove", "fail", 3ms);
  // A feature of the wrong shape sends nothing.
  Line("decision", "Decision", "ok", 1ms);
  ASSERT_TRUE(cap_.WaitFor(2));
  // A line that was wrongly sent shows up only as an extra post, so a late one gets a moment to
  // arrive before the exact count is checked.
  std::this_thread::sleep_for(100ms);
  std::lock_guard lock(cap_.mu);
  ASSERT_EQ(cap_.posts.size(), 2u);
  EXPECT_EQ(cap_.posts[0].first, std::string(kDefaultEventsURL));
  EXPECT_NE(cap_.posts[0].second.find("\"ms\":2"), std::string::npos);
  EXPECT_EQ(cap_.posts[1].first, "http://127.0.0.1:9/e");
  EXPECT_NE(cap_.posts[1].second.find("\"code\":\"fail\""), std::string::npos);
}

// The enable check is forced to yes, but the default poster still asks the zones itself, so the
// clean home folder has to allow metrics.
TEST_F(UsageLineTest, TheDefaultPosterReachesTheEndpoint) {
  (void)SetPoster(nullptr);
  (void)SetEnableCheck([] { return true; });
  mcplocal::testing::FakeRunner endpoint;
  std::mutex mu;
  std::condition_variable cv;
  std::string got;
  endpoint.On("POST /e", [&](const mcplocal::testing::Seen& s) {
    std::lock_guard lock(mu);
    got = s.content_type + " " + s.body;
    cv.notify_all();
    return mcplocal::testing::Reply{204, ""};
  });
  env_.Set("QUORVEL_EVENTS_URL", endpoint.Base() + "/e");
  Line("decision", "decision", "ok", 5ms);
  std::unique_lock lock(mu);
  // The event may arrive before the wait starts; the condition then holds at once and no wake-up
  // is missed.
  ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return !got.empty(); }));
  EXPECT_EQ(got, R"(application/json {"name":"action","platform":"runner","props":{"code":"ok","feature":"decision","kind":"decision","ms":5}})");
}

}  // namespace
}  // namespace qvl::usageline
