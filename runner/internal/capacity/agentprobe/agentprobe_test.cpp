/*
 * Checks the agent probes and the cache that sits in front of them. The probe tests write small
 * shell scripts into a temporary directory, hand their paths to the detect functions and compare
 * the capability read from what the scripts print. The cache tests run no program: a fake probe
 * counts its sweeps and can be held open, and a clock moves only when a test moves it. Sweeps run
 * beside the test's thread, so a test raises the hold before a read that must find one unfinished
 * and drops it before waiting for the answer.
 */
#include "runner/internal/capacity/agentprobe/agentprobe.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/base/files.hpp"
#include "platform/testutil/fixture.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::agentprobe {
namespace {

using namespace std::chrono_literals;

// A stand-in agent program: a shell script that answers its version flag
// and one more question.
std::string Program(const testutil::TempDir& dir, const std::string& name, const std::string& body) {
  return testutil::WriteScript(dir.sub(name), body);
}

TEST(Probes, ClaudeSignedInWithSubscription) {
  testutil::TempDir dir;
  // Both answers carry padding on purpose: the expected version and auth method are the trimmed
  // texts.
  const std::string bin = Program(dir, "claude", R"(case "$1" in
  --version) echo " 2.1.4 (Claude Code) " ;;
  auth) echo '{"loggedIn": true, "authMethod": " claude.ai ", "subscriptionType": "max"}' ;;
esac
)");
  const AgentCapability c = detectClaude(Context::Background(), bin);
  EXPECT_EQ(c, (AgentCapability{.Installed = true,
                                .Authenticated = true,
                                .AuthMethod = "claude.ai",
                                .Version = "2.1.4 (Claude Code)",
                                .Runtime = "claude-code",
                                .LoginSupported = true,
                                .LogoutSupported = true,
                                .Note = "Claude Max subscription"}));
  // Compared as text, so key names and key order are pinned along with the values.
  EXPECT_EQ(base::Marshal(ToJSON(c)),
            R"j({"installed":true,"authenticated":true,"authMethod":"claude.ai","version":"2.1.4 (Claude Code)",)j"
            R"j("runtime":"claude-code","loginSupported":true,"logoutSupported":true,"note":"Claude Max subscription"})j");
}

TEST(Probes, ClaudeAnswersThatAreNotOneObjectMeanSignedOut) {
  testutil::TempDir dir;
  for (const std::string& answer : {
           // One cause per row: a warning on stderr beside a good object, a missing
           // subscriptionType key, loggedIn false, and a good object followed by exit status 1.
           std::string(R"(echo '{"loggedIn": true, "authMethod": "x", "subscriptionType": ""}'; echo warning >&2)"),
           std::string(R"(echo '{"loggedIn": true, "authMethod": "x"}')"),
           std::string(R"(echo '{"loggedIn": false, "authMethod": "x", "subscriptionType": ""}')"),
           std::string(R"(echo '{"loggedIn": true, "authMethod": "x", "subscriptionType": ""}'; exit 1)"),
       }) {
    // The version branch exits before the answer runs, so a bad answer costs the sign-in but not
    // the version.
    const std::string bin = Program(dir, "claude", "[ \"$1\" = --version ] && { echo 1.0; exit 0; }\n" + answer + "\n");
    const AgentCapability c = detectClaude(Context::Background(), bin);
    EXPECT_TRUE(c.Installed) << answer;
    EXPECT_FALSE(c.Authenticated) << answer;
    EXPECT_EQ(c.AuthMethod, "") << answer;
    EXPECT_EQ(c.Version, "1.0") << answer;
  }
}

TEST(Probes, CodexAuthMethodFirstMatchWins) {
  testutil::TempDir dir;
  // The first row names both ChatGPT and an API key, and the earlier rule must win. The last names
  // no method and falls back to "authenticated".
  const struct {
    std::string text;
    std::string method;
  } cases[] = {
      {"Logged in using ChatGPT (and an API KEY)", "chatgpt"},
      {"Logged in using an API key - sk-***", "api_key"},
      {"Logged in with an Access Token", "access_token"},
      {"Logged in", "authenticated"},
  };
  for (const auto& tc : cases) {
    // The line goes to stderr alone, so a probe that read only stdout would see nothing.
    const std::string bin = Program(dir, "codex", "echo '" + tc.text + "' >&2\n");
    const AgentCapability c = detectCodex(Context::Background(), bin);
    EXPECT_TRUE(c.Authenticated) << tc.text;
    EXPECT_EQ(c.AuthMethod, tc.method) << tc.text;
    EXPECT_EQ(c.Runtime, "codex-cli");
  }
}

TEST(Probes, MissingBinariesGiveTheEmptyCapability) {
  testutil::TempDir dir;
  EXPECT_EQ(detectClaude(Context::Background(), dir.sub("no/such/claude")), AgentCapability{});
  EXPECT_EQ(detectCodex(Context::Background(), ""), AgentCapability{});
  // No gemini script was written here, so a path to a missing file counts the same as an empty
  // path.
  EXPECT_EQ(detectGoogle(Context::Background(), "", dir.sub("gemini")), AgentCapability{});
  // A file that cannot be run is not a program either.
  ASSERT_TRUE(base::WriteFileAtomic(dir.sub("grok"), "#!/bin/sh\necho hi\n", 0644));
  EXPECT_EQ(detectGrok(Context::Background(), dir.sub("grok")), AgentCapability{});
}

TEST(Probes, GeminiAloneIsTheFallback) {
  testutil::TempDir dir;
  const std::string gemini = Program(dir, "gemini", "echo 0.9.0\n");
  // The first path is never created, which is what sends the probe on to the Gemini program.
  const AgentCapability c = detectGoogle(Context::Background(), dir.sub("agy"), gemini);
  EXPECT_TRUE(c.Installed);
  EXPECT_FALSE(c.Authenticated);
  EXPECT_FALSE(c.LoginSupported);
  EXPECT_EQ(c.Runtime, "gemini-cli");
  EXPECT_EQ(c.Version, "0.9.0");
  EXPECT_EQ(c.Note,
            "Gemini CLI fallback is for Standard, Enterprise or API authentication; consumer plans require "
            "Antigravity CLI");
}

TEST(Probes, GrokSignInRule) {
  const struct {
    std::string out;
    bool key;
    bool signed_in;
    std::string method;
  } cases[] = {
      {"  Error: NOT LOGGED IN\nmore", true, true, "api_key"},
      {"Error: not logged in", false, false, ""},
      {"", false, false, ""},
      {"", true, true, "api_key"},
      {"You are logged in with grok.com\ngrok-4", false, true, std::string(kGrokWebAuth)},
      {"grok-4\ngrok-3", false, true, std::string(kGrokWebAuth)},
      {"grok-4", true, true, "api_key"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(grokAuth(tc.out, tc.key), std::make_pair(tc.signed_in, tc.method)) << tc.out << " key=" << tc.key;
  }
}

TEST(Probes, AnAgentThatIsNotCursorsIsNotTaken) {
  testutil::TempDir dir;
  (void)Program(dir, "agent", "echo 'usage: agent [options]'\n");
  // The temporary directory comes first, so a lookup of "agent" meets the script before any system
  // program.
  testutil::ScopedEnv env("PATH", dir.path() + ":/usr/bin:/bin");
  EXPECT_EQ(ResolveCursorBin(""), "cursor-agent");
  (void)Program(dir, "agent", "echo 'Cursor Agent: usage'\n");
  // Same path, new output: the name "agent" is accepted only once its text speaks of Cursor, and
  // the earlier refusal is not remembered.
  EXPECT_EQ(ResolveCursorBin(""), dir.sub("agent"));
  EXPECT_EQ(ResolveCursorBin("  /opt/x/cursor-agent "), "/opt/x/cursor-agent");
}

// ---- the cache, over a probe the test controls and a clock it moves ----

struct FakeWorld {
  // Atomic, like its neighbours, because the probe uses them on a sweep's thread while the test
  // reads or changes them.
  std::atomic<int> sweeps{0};
  std::atomic<bool> hold{false};
  std::atomic<int64_t> now_ms{1'000'000};

  // Both callbacks capture this object, so it must outlive the cache; the tests declare it first
  // for that reason.
  Cache make() {
    return Cache(
        [this](const Context&, const AgentBinaries& bins) {
          // Counted before the wait, so a held sweep already shows in the total.
          ++sweeps;
          while (hold) std::this_thread::sleep_for(1ms);
          // The binary's name comes back as the version, which lets a test see which binaries a
          // map was probed for.
          return ProbeMap{{"claude", AgentCapability{.Installed = true, .Version = bins.Claude}}};
        },
        [this] { return base::Time::FromUnixMilli(now_ms); });
  }
};

AgentBinaries Bins(std::string claude) { return AgentBinaries{.Claude = std::move(claude)}; }

TEST(ProbeCache, SnapshotBeforeTheFirstSweepIsEmptyAndFreshWaitsForIt) {
  FakeWorld w;
  // Held before warming, so the sweep cannot land ahead of the snapshot below.
  w.hold = true;
  Cache cache = w.make();
  cache.WarmAgents(Bins("a"));
  auto [map, at] = cache.agentsSnapshot(Bins("a"));
  EXPECT_TRUE(map.empty());
  EXPECT_TRUE(at.IsZero());
  // The fresh read blocks this thread, so another one has to let the probe go.
  std::jthread release([&] {
    std::this_thread::sleep_for(50ms);
    w.hold = false;
  });
  const ProbeMap fresh = cache.agentsFresh(Context::Background(), Bins("a"));
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(fresh.at("claude").Version, "a");
  EXPECT_TRUE(cache.agentsKnown(Bins("a")));
  EXPECT_EQ(w.sweeps, 1);  // the fresh read joined the running sweep
}

TEST(ProbeCache, SweepsStartAtFortyFiveSecondsOnce) {
  FakeWorld w;
  Cache cache = w.make();
  (void)cache.agentsFresh(Context::Background(), Bins("a"));
  ASSERT_EQ(w.sweeps, 1);
  const int64_t probed = w.now_ms;
  // One second short of the limit: the read keeps the first probe's time and starts nothing, as
  // the count of 2 further down confirms.
  w.now_ms += 44'000;
  auto [map, at] = cache.agentsSnapshot(Bins("a"));
  EXPECT_EQ(map.size(), 1u);
  EXPECT_EQ(at.UnixMilli(), probed);
  (void)cache.agentsFresh(Context::Background(), Bins("zz"));  // joins nothing: lands a sweep for zz
  EXPECT_EQ(w.sweeps, 2);
  (void)cache.agentsFresh(Context::Background(), Bins("a"));
  // The clock has not moved, yet "a" is swept again: the answer for "zz" took its place.
  ASSERT_EQ(w.sweeps, 3);
  // The last sweep for "a" was at 44 s, so its age is now exactly 45 s.
  w.now_ms += 45'000;
  w.hold = true;
  auto [stale, stale_at] = cache.agentsSnapshot(Bins("a"));
  EXPECT_EQ(stale.size(), 1u);  // answered at once from the cache
  EXPECT_FALSE(stale_at.IsZero());
  (void)cache.agentsSnapshot(Bins("a"));  // a second read starts no second sweep
  // The sweep starts in the background, so the count is polled for about two seconds of real time.
  for (int i = 0; i < 2000 && w.sweeps < 4; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(w.sweeps, 4);
  w.hold = false;
  (void)cache.agentsFresh(Context::Background(), Bins("a"));
  EXPECT_EQ(w.sweeps, 4);
}

TEST(ProbeCache, ForgetMakesTheAnswerAgeless) {
  FakeWorld w;
  Cache cache = w.make();
  (void)cache.agentsFresh(Context::Background(), Bins("a"));
  // Keeps the sweep that the next snapshot starts from landing before its missing time is checked.
  w.hold = true;
  cache.forgetAgents();
  auto [map, at] = cache.agentsSnapshot(Bins("a"));
  EXPECT_EQ(map.size(), 1u);  // still the cached map
  EXPECT_TRUE(at.IsZero());   // but no age until the new sweep lands
  // A forget while that sweep runs: its answer lands with no time either.
  cache.forgetAgents();
  w.hold = false;
  const auto settled = cache.agentsSettled(Context::Background(), Bins("a"), 5s);
  ASSERT_TRUE(settled.has_value());
  // Had the second sweep's answer kept a time, no read within 45 s would
  // start a third one.
  for (int i = 0; i < 2000 && w.sweeps < 3; ++i) {
    (void)cache.agentsSnapshot(Bins("a"));
    // The fake clock stands still throughout, so only a missing time can cause the third sweep.
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(w.sweeps, 3);
  (void)cache.agentsFresh(Context::Background(), Bins("a"));
  EXPECT_FALSE(cache.agentsSnapshot(Bins("a")).second.IsZero());
  EXPECT_EQ(w.sweeps, 3);
}

TEST(ProbeCache, SettledGivesUpAtItsWait) {
  FakeWorld w;
  w.hold = true;
  Cache cache = w.make();
  EXPECT_FALSE(cache.agentsSettled(Context::Background(), Bins("a"), 20ms).has_value());
  EXPECT_FALSE(cache.agentsSettled(Context::Background(), Bins("a"), 0ms).has_value());
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled before the read; with the probe still held, waiting would not end. Nothing has
  // landed yet, so the cached answer is empty.
  cancel();
  EXPECT_TRUE(cache.agentsFresh(ctx, Bins("a")).empty());  // a cancelled fresh read answers what is cached
  // The probe loops until this drops, so the running sweep can finish only from here on.
  w.hold = false;
}

}  // namespace
}  // namespace qvl::agentprobe
