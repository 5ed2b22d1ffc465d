/*
 * Checks how a new terminal gets its first message and its door hint, using fake sessions in place
 * of real programs. The text helpers and Hint are called directly; the other tests go through
 * Registry::EnsureWith, whose seed argument is the message to type. The fake then pushes a banner,
 * and the tests watch what is written to it and what lands in the terminal's backlog.
 */
#include "runner/internal/terminals/terminal/first.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "platform/base/files.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/terminals/terminal/test_support.hpp"

namespace qvl::terminal {
namespace {

using namespace std::chrono_literals;
using testing::FakeSession;

TEST(FirstMessage, TextForms) {
  // Line breaks at either end vanish while the two leading spaces stay; the inner break run and
  // the tab become one space each.
  EXPECT_EQ(flatten("\n  fix\n\nthe\tbuild\r\n"), "  fix the build");
  EXPECT_EQ(plain("\x1b[1mfix\x1b[0m   the\r\nbuild"), "fix the build");
  // 300 characters are cut to 200, and the ellipsis is added on top of those.
  EXPECT_EQ(oneLine(std::string(300, 'a')), std::string(200, 'a') + "…");
}

TEST(DoorHint, OnlyInAWorkingCopyWithoutTheDoor) {
  testutil::TempDir tmp("hint");
  const std::string plain_dir = tmp.path() + "/plain";
  const std::string repo = tmp.path() + "/repo";
  const std::string with = tmp.path() + "/with";
  for (const auto& d : {plain_dir, repo + "/.git", with + "/.git"}) ASSERT_TRUE(base::MkdirAll(d));
  ASSERT_TRUE(base::WriteFileAtomic(with + "/.mcp.json", R"({"mcpServers":{"quorvel-personal":{}}})"));
  EXPECT_EQ(Hint(plain_dir), "");
  EXPECT_EQ(Hint(""), "");
  EXPECT_EQ(Hint(repo), kDoorHint);
  EXPECT_EQ(Hint(with), "");
  // A config that does not parse counts as having no door, so the hint comes back.
  ASSERT_TRUE(base::WriteFileAtomic(with + "/.mcp.json", "{broken"));
  EXPECT_EQ(Hint(with), kDoorHint);
  // Shown once per folder, before the program's own output.
  Registry reg(Context::Background());
  auto a = reg.EnsureWith("", "ws", "shell", repo, "", "", "", testing::StartFake());
  auto b = reg.EnsureWith("", "ws", "shell", repo, "", "", "", testing::StartFake());
  ASSERT_TRUE(a && b);
  // rfind from position 0 matches only at the start, so this checks that the backlog begins with
  // the hint.
  EXPECT_EQ(a->first->Backlog().rfind(std::string(kHintOpen), 0), 0u);
  EXPECT_NE(a->first->Backlog().find(std::string(kHintClose)), std::string::npos);
  EXPECT_EQ(b->first->Backlog(), "");
}

// An agent whose terminal echoes what is typed, or not.
class Agent : public FakeSession {
 public:
  explicit Agent(bool echo) : echo_(echo) {}
  Result<size_t> Write(std::string_view data) override {
    auto r = FakeSession::Write(data);
    ++writes;
    if (echo_) Push(std::string(data));
    return r;
  }
  std::atomic<int> writes{0};

 private:
  bool echo_;
};

struct Seeded {
  Registry reg{Context::Background()};
  // Borrowed from the session that the factory hands over; set inside EnsureWith, so it is usable
  // for the banner push.
  Agent* agent = nullptr;
  std::shared_ptr<Live> live;
  Seeded(bool echo, std::string banner, std::string seed) {
    auto r = reg.EnsureWith("", "ws", "claude", "", "", "", seed, [&]() -> Result<std::unique_ptr<PtySession>> {
      auto a = std::make_unique<Agent>(echo);
      agent = a.get();
      return std::unique_ptr<PtySession>(std::move(a));
    });
    EXPECT_TRUE(r);
    live = r->first;
    if (!banner.empty()) agent->Push(banner);
  }
};

TEST(FirstMessage, TypedOnceWhenTheAgentShowsIt) {
  Seeded s(true, "Welcome to the agent\r\n> ", "fix the\n\nbuild please");
  ASSERT_TRUE(testutil::Eventually([&] { return s.agent->writes.load() >= 1; }));
  // Leaves time for a wrong second typing to show up before the count is checked.
  std::this_thread::sleep_for(1s);
  // The blank line is flattened to one space, and text and return arrive in a single write.
  EXPECT_EQ(s.agent->Typed(), "fix the build please\r");
  EXPECT_EQ(s.agent->writes.load(), 1);
}

TEST(FirstMessage, NotTypedWhenAlreadyOnScreen) {
  Seeded s(false, "claude --print 'fix the build please'\r\n", "fix the build please");
  // Nothing signals that typing was skipped, so the test can only wait and then find no writes.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(s.agent->writes.load(), 0);
}

TEST(FirstMessage, GivesUpAfterFourAttemptsWithANotice) {
  Seeded s(false, "banner\r\n", "hello agent");
  ASSERT_TRUE(testutil::Eventually([&] {
    return s.live->Backlog().find("Quorvel did not manage to hand this to the agent: hello agent") != std::string::npos;
  }));
  // Without an echo the message never appears on screen, so all four attempts are used before the
  // notice.
  EXPECT_EQ(s.agent->writes.load(), 4);
}

// An agent that takes no input: every typing fails.
class Deaf : public FakeSession {
 public:
  Result<size_t> Write(std::string_view) override { return Fail(Error("no input here")); }
};

TEST(FirstMessage, ANoticeQuotesTheMessageAsText) {
  Registry reg{Context::Background()};
  Deaf* agent = nullptr;
  auto r = reg.EnsureWith("", "ws", "claude", "", "", "", "copy \x1b]52;c;ZXZpbA==\x07 and \x1b]7777;hint=mcp-door\x07",
                          [&]() -> Result<std::unique_ptr<PtySession>> {
                            auto a = std::make_unique<Deaf>();
                            agent = a.get();
                            return std::unique_ptr<PtySession>(std::move(a));
                          });
  ASSERT_TRUE(r);
  agent->Push("banner\r\n");
  std::shared_ptr<Live> live = r->first;
  // Escape and bell bytes from the message must appear as visible text; only the closing colour
  // reset is a real escape sequence.
  const std::string want =
      "Quorvel could not type this into the agent: copy \\e]52;c;ZXZpbA==\\x07 and \\e]7777;hint=mcp-door\\x07\x1b[0m";
  ASSERT_TRUE(testutil::Eventually([&] { return live->Backlog().find(want) != std::string::npos; }))
      << live->Backlog();
  // No raw introducer may survive, or a viewer's terminal would act on the quoted message.
  EXPECT_EQ(live->Backlog().find("\x1b]"), std::string::npos) << live->Backlog();
}

}  // namespace
}  // namespace qvl::terminal
