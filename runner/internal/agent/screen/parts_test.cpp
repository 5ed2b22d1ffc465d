/*
 * Checks the drawn parts, their helpers and the waiting line by comparing exact strings, colour
 * codes included. Tests that draw parts set QVL_PARTS through a ScopedEnv first, because what is
 * drawn depends on that variable. The Unicode decision gets a made-up environment instead, and the
 * waiter tests involve a real background task and real time.
 */
#include "runner/internal/agent/screen/parts.hpp"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "platform/testutil/testutil.hpp"
#include "runner/internal/agent/screen/waiter.hpp"

namespace qvl::screen {
namespace {

using namespace std::chrono_literals;
const term::Palette P = term::ColorPalette();

// The sample opening moment. The trailing slash in Root and the prefix in Model are there to be
// stripped: the header must show "app" and "qwen".
Moment Start() {
  Moment m;
  m.Kind = "start";
  m.Model = "ollama/qwen";
  m.Where = "on this machine, free";
  m.Root = "/src/app/";
  m.Branch = "main";
  return m;
}

TEST(Parts, HeaderShapes) {
  // Starting with the variable unset keeps a setting in the surrounding environment from hiding
  // parts.
  testutil::ScopedEnv env("QVL_PARTS", std::nullopt);
  const std::string title = P.Bold + "Quorvel" + P.Reset + " \u00b7 app @ main";
  const std::string model = "qwen" + P.Dim + " \u00b7 on this machine, free" + P.Reset;
  const std::string tip = P.Dim + "edits and commands ask first \u00b7 / for commands \u00b7 Ctrl+C stops a turn" + P.Reset;
  auto box = Draw(Start(), View{P, 80, true});
  ASSERT_EQ(box.size(), 3u);
  EXPECT_EQ(box[0], " " + P.Qor + "\u256d\u2500\u2500\u2500\u2500\u2500\u256e" + P.Reset + "  " + title);
  EXPECT_EQ(box[1], " " + P.Qor + "\u2502 ^_^ \u2502" + P.Reset + "  " + model);
  EXPECT_EQ(box[2], " " + P.Qor + "\u2570\u2500\u2500\u2500\u2500\u2500\u256f" + P.Reset + "  " + tip);
  // Zero columns means an unknown width, which draws the same box as 80 columns.
  EXPECT_EQ(Draw(Start(), View{P, 0, true}), box);
  auto ascii = Draw(Start(), View{P, 0, false});
  EXPECT_EQ(ascii[0], " " + P.Qor + "+-----+" + P.Reset + "  " + title);
  EXPECT_EQ(ascii[1], " " + P.Qor + "| ^_^ |" + P.Reset + "  " + model);
  // 50 lies within 1 to 59, so the bracketed form is used.
  auto narrow = Draw(Start(), View{P, 50, true});
  EXPECT_EQ(narrow, (std::vector<std::string>{P.Qor + "[^_^]" + P.Reset + " " + title, model, tip}));
  env.Set("QVL_PARTS", "-qor");
  EXPECT_EQ(Draw(Start(), View{P, 80, true}), (std::vector<std::string>{title, model, tip}));
}

TEST(Parts, HeaderShowsTheRepositoryNamesControls) {
  // With the face off the first line is the title alone, which keeps the comparison to the two
  // names.
  testutil::ScopedEnv env("QVL_PARTS", "-qor");
  Moment m = Start();
  m.Root = "/src/a\x1b[2Jb";
  m.Branch = "x\x1b]0;owned\x07";
  const auto lines = Draw(m, View{term::Palette{}, 80, true});
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "Quorvel \u00b7 a\\e[2Jb @ x\\e]0;owned\\x07");
}

TEST(Parts, FooterRules) {
  testutil::ScopedEnv env("QVL_PARTS", std::nullopt);
  Moment m;
  m.Kind = "done";
  m.Elapsed = 3s;
  // No tools and 3 seconds, below the limit of 5: no footer.
  EXPECT_TRUE(Draw(m, View{P, 80, true}).empty());
  // One tool call is enough to bring the footer out at the same 3 seconds, with the happy face.
  m.Tools = 1;
  m.Tokens = 420;
  EXPECT_EQ(Draw(m, View{P, 80, true}),
            std::vector<std::string>{P.Dim + "\\^o^/ 3s \u00b7 1 tool call \u00b7 420 tokens" + P.Reset});
  m.Elapsed = 75s;
  m.Tools = 12;
  m.Tokens = 15320;
  env.Set("QVL_PARTS", "-qor");
  EXPECT_EQ(Draw(m, View{P, 80, true}),
            std::vector<std::string>{P.Dim + "1m 15s \u00b7 12 tool calls \u00b7 15.3k tokens" + P.Reset});
  // Without tools, 75 seconds still passes the limit. The zero counts are left out and the face
  // turns calm.
  m.Tools = 0;
  m.Tokens = 0;
  env.Set("QVL_PARTS", "");
  EXPECT_EQ(Draw(m, View{P, 80, true}), std::vector<std::string>{P.Dim + "^_^ 1m 15s" + P.Reset});
  // The bare "header" has no effect, and the space before "-footer" is trimmed away.
  env.Set("QVL_PARTS", "header, -footer");
  EXPECT_TRUE(Draw(m, View{P, 80, true}).empty());
  EXPECT_EQ(Draw(Start(), View{P, 80, true}).size(), 3u);
  for (const char* off : {"none", " OFF "}) {
    env.Set("QVL_PARTS", off);
    EXPECT_TRUE(Draw(Start(), View{P, 80, true}).empty());
    // "none" and "off" reach the face as well, though it is not one of the listed parts.
    EXPECT_FALSE(PartOn("qor"));
  }
}

TEST(Parts, CountsAndDurations) {
  // Elapsed time is cut, not rounded: 59.9 seconds stays below the minute.
  EXPECT_EQ(RoundSeconds(59900ms), "59s");
  EXPECT_EQ(RoundSeconds(60s), "1m 0s");
  EXPECT_EQ(ShortCount(999), "999");
  EXPECT_EQ(ShortCount(1000), "1.0k");
  EXPECT_EQ(ShortCount(1500), "1.5k");
  EXPECT_EQ(BaseName("C:\\work\\repo\\"), "repo");
}

TEST(Parts, WaitLineAndGateFace) {
  testutil::ScopedEnv env("QVL_PARTS", std::nullopt);
  Moment m;
  m.Kind = "wait";
  m.Model = "anthropic/claude-x";
  m.Elapsed = 2100ms;
  EXPECT_EQ(WaitLine(m, View{P, 80, true}), "\u25d2_\u25d2 claude-x is thinking \u00b7 2s");
  EXPECT_EQ(WaitLine(m, View{P, 80, false}), "o_O claude-x is thinking \u00b7 2s");
  m.Round = 1;
  m.Elapsed = 500ms;
  // Half a second is below both units, so the face is at its first frame and no seconds are shown.
  EXPECT_EQ(WaitLine(m, View{P, 80, true}), "\u25d0_\u25d0 claude-x is reading what the tools returned");
  env.Set("QVL_PARTS", "-qor");
  EXPECT_EQ(WaitLine(m, View{P, 80, true}), "\u00b7 claude-x is reading what the tools returned");
  EXPECT_EQ(GateFace(P), "");
  env.Set("QVL_PARTS", "");
  EXPECT_EQ(GateFace(P), P.Qor + "\u25d5_\u25d5 ?" + P.Reset + " ");
  EXPECT_EQ(GateFace(term::Palette{}), "");
}

TEST(Parts, UnicodeDecision) {
  auto env = [](std::map<std::string, std::string> vars) -> EnvLookup {
    // The map is captured by value, because the returned lookup outlives the parameter it came
    // from.
    return [vars](std::string_view k) -> std::optional<std::string> {
      auto it = vars.find(std::string(k));
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  };
  EXPECT_FALSE(UnicodeTerminal(env({{"LANG", "C"}}), "linux"));
  EXPECT_TRUE(UnicodeTerminal(env({{"LC_ALL", "en_US.UTF-8"}, {"LANG", "C"}}), "linux"));
  // LC_ALL is looked at first and decides, though LANG names UTF-8.
  EXPECT_FALSE(UnicodeTerminal(env({{"LC_ALL", "C"}, {"LANG", "en_US.utf8"}}), "linux"));
  EXPECT_TRUE(UnicodeTerminal(env({}), "darwin"));
  EXPECT_FALSE(UnicodeTerminal(env({}), "windows"));
  EXPECT_TRUE(UnicodeTerminal(env({{"WT_SESSION", "1"}}), "windows"));
}

TEST(Waiter, NothingWithoutColourOrWhenStoppedEarly) {
  term::StringWriter out;
  EXPECT_EQ(StartWaiting(&out, nullptr, term::Palette{}), nullptr);
  EXPECT_EQ(StartWaiting(nullptr, nullptr, P), nullptr);
  auto w = StartWaiting(&out, nullptr, P);
  ASSERT_NE(w, nullptr);
  // Stopping at once falls inside the 700 ms of quiet, so neither a frame nor the clearing
  // sequence is written. The second Stop does nothing.
  w->Stop();
  w->Stop();
  EXPECT_EQ(out.str(), "");
  Stop(nullptr);
}

TEST(Waiter, DrawsInPlaceAndClearsOnStop) {
  term::StringWriter out;
  // Built directly rather than through StartWaiting, so that quiet and tick can be 1 ms instead of
  // 700.
  Waiter w(&out, [](std::chrono::nanoseconds) { return std::string("waiting"); }, P, 1ms, 1ms);
  while (!w.Shown()) std::this_thread::sleep_for(1ms);
  // Shown turns true just before the first frame is written. Stop waits for the task, so the frame
  // is complete and nobody is writing when the text is read.
  w.Stop();
  const std::string all = out.str();
  const std::string frame = "\r\x1b[2K" + P.Dim + "waiting" + P.Reset;
  // The clearing sequence is five characters long: carriage return, ESC, "[", "2" and "K". The
  // size check keeps both substr calls meaningful.
  ASSERT_GE(all.size(), frame.size() + 5);
  EXPECT_EQ(all.substr(0, frame.size()), frame);
  EXPECT_EQ(all.substr(all.size() - 5), "\r\x1b[2K");
  const size_t after = out.str().size();
  // Five ticks long, enough for a task that was still running to write again.
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(out.str().size(), after);
}

}  // namespace
}  // namespace qvl::screen
