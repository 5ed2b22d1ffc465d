/*
 * Tests the cleaning of texts and the reading of a dialog's outcome. Most Confirm tests run a
 * small shell script in place of the dialog program; it records its arguments and then exits, dies
 * or sleeps as the case asks. The last test drives the real zenity with key presses on an X server
 * of its own, and is skipped where the tools are not installed.
 */
#include "runner/internal/runs/screenask/screenask.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <optional>
#include <thread>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/testutil.hpp"
#include "platform/proc/xserver_test.hpp"

namespace qvl::screenask {
namespace {

using namespace std::chrono_literals;

TEST(Clean, KeepsPrintableTextSafeForADialog) {
  struct Case {
    std::string in;
    size_t n;
    std::string want;
  };
  // Neighbouring blanked characters are not merged: a quote next to a space gives two blanks. A
  // carriage return is dropped without a blank, hence "crgone". "héllo wörld" is cut after five
  // runes, which are six bytes.
  const Case cases[] = {
      {"plain words", 60, "plain words"},
      {"say \"hi\" $HOME `id` 'x' back\\slash", 60, "say  hi   HOME  id   x  back slash"},
      {"line\none\ttab", 60, "line one tab"},
      {"cr\rgone", 60, "crgone"},
      {"  padded  ", 60, "padded"},
      {"héllo wörld", 5, "héllo..."},
      {"exact", 5, "exact"},
      {"bad \xff byte", 60, "bad  byte"},
      {std::string(700, 'm'), 600, std::string(600, 'm') + "..."},
  };
  for (const auto& c : cases) EXPECT_EQ(Clean(c.in, c.n), c.want) << base::Quote(c.in);
}

// A stand-in for the dialog program: writes its arguments, one a line, and
// ends as the test says.
struct FakeDialog {
  testutil::TempDir dir{"screenask-"};
  // The arguments are written before `body` runs, so they are recorded even when the body kills
  // the shell. Calling this twice on one FakeDialog replaces the script. Mode 0700 lets it be run
  // directly.
  std::string Program(const std::string& body) {
    const std::string path = dir.path() + "/dialog";
    EXPECT_TRUE(base::WriteFileAtomic(path,
                                      "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + dir.path() +
                                          "/args'\n" + body + "\n",
                                      0700));
    return path;
  }
  // Splits at line feeds, so an argument holding one would come back as two; Clean has already
  // turned those in the title and message into blanks. Empty when the script never ran.
  std::vector<std::string> Args() {
    auto text = base::ReadFile(dir.path() + "/args");
    if (!text) return {};
    std::string t = *text;
    if (!t.empty() && t.back() == '\n') t.pop_back();
    return base::Split(t, "\n");
  }
};

TEST(Confirm, TheDialogsOutcomes) {
  struct Case {
    std::string body;
    std::optional<bool> yes;       // the answer when there is no error
    const Sentinel* err = nullptr;  // else the error
  };
  // "exit 1" alone is Deny, but together with zenity's display message on stderr it means nothing
  // was shown. A killed program gave no answer either, so it must not count as Deny.
  const Case cases[] = {
      {"exit 0", true},
      {"exit 1", false},
      {"exit 5", std::nullopt, &ErrNobody},
      {"echo '(zenity:1): Gtk-WARNING **: cannot open display: ' >&2; exit 1", std::nullopt, &ErrCannotShow},
      {"exit 2", std::nullopt, &ErrCannotShow},
      {"kill -9 $$", std::nullopt, &ErrCannotShow},
  };
  for (const auto& c : cases) {
    FakeDialog fake;
    Screen s{.Program = fake.Program(c.body)};
    auto r = s.Confirm(Context::Background(), "Quorvel long run", "Long run \"x\": allow step a\nnow");
    if (c.err != nullptr) {
      ASSERT_FALSE(r) << c.body;
      EXPECT_TRUE(Is(r.error(), *c.err)) << c.body << ": " << r.error().Message();
      continue;
    }
    ASSERT_TRUE(r) << c.body << ": " << r.error().Message();
    EXPECT_EQ(*r, *c.yes) << c.body;
    // Each quote and the line feed became one blank, which gives two blanks before x and one
    // before the colon. 90 is the default GiveUp in seconds.
    EXPECT_EQ(fake.Args(), (std::vector<std::string>{"--question", "--title=Quorvel long run",
                                                     "--text=Long run  x : allow step a now", "--ok-label=Allow",
                                                     "--cancel-label=Deny", "--default-cancel",
                                                     "--icon-name=dialog-warning", "--no-markup", "--timeout=90"}));
  }
  Screen missing{.Program = "/nonexistent/zenity"};
  auto r = missing.Confirm(Context::Background(), "t", "m");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "this computer can not show a confirmation");
}

TEST(Confirm, NobodyAnsweringEndsAtTheLimit) {
  FakeDialog fake;
  // `exec` puts sleep in the shell's place, so the process ended at the limit is the sleeper
  // itself and not a parent that leaves it running.
  Screen s{.Program = fake.Program("exec sleep 60"), .Limit = 300ms};
  auto r = s.Confirm(Context::Background(), "t", "m");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "nobody answered on the computer");
  // A client that goes away ends the question too.
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Canceled before the question is asked, while Limit is still the default 95 s. If the cancel
  // were ignored, sleep would end with 0 after 60 s and count as Allow.
  cancel();
  Screen patient{.Program = fake.Program("exec sleep 60")};
  EXPECT_FALSE(patient.Confirm(ctx, "t", "m"));
}

using XDisplay = proc::testing::XServer;

// Presses `keys` in the dialog titled `title` once it is on the screen.
bool pressIn(const std::string& display, const std::string& title, std::vector<std::string> keys) {
  return proc::testing::PressIn(display, title, keys, 30s);
}

TEST(Confirm, ZenityUnderX) {
  auto zenity = proc::LookPath("zenity");
  if (!zenity || !proc::LookPath("xdotool")) GTEST_SKIP() << "zenity or xdotool is not installed (bash scripts/setup.sh)";
  XDisplay x;
  if (!x.Up()) GTEST_SKIP() << "Xvfb is not installed (bash scripts/setup.sh)";
  // Set for the whole process before the asking thread starts, so the zenity that Confirm runs
  // finds this server.
  ASSERT_EQ(::setenv("DISPLAY", x.Display().c_str(), 1), 0);
  Screen s{.Program = *zenity};
  struct Case {
    std::vector<std::string> keys;
    bool want;
  };
  // Enter takes the default, Deny; Tab moves to Allow.
  for (const Case& c : {Case{{"Return"}, false}, Case{{"Tab", "Return"}, true}}) {
    std::optional<Result<bool>> got;
    // Confirm blocks until the dialog is answered, so it runs on a thread of its own while this
    // one presses the keys. `got` is read only after the join.
    std::jthread asking([&] { got = s.Confirm(Context::Background(), "Quorvel long run", "Long run T: allow step a"); });
    EXPECT_TRUE(pressIn(x.Display(), "Quorvel long run", c.keys));
    asking.join();
    ASSERT_TRUE(got.has_value());
    ASSERT_TRUE(*got) << got->error().Message();
    EXPECT_EQ(**got, c.want) << c.keys.size();
  }
  ::unsetenv("DISPLAY");
  // With DISPLAY gone the same zenity has no screen to use; that must come back as an error and
  // not as the false of a pressed Deny.
  auto r = s.Confirm(Context::Background(), "t", "m");
  ASSERT_FALSE(r) << "no display";
  EXPECT_TRUE(Is(r.error(), ErrCannotShow));
}

}  // namespace
}  // namespace qvl::screenask
