#include "runner/internal/sharing/screenshare/input.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "platform/base/files.hpp"
#include "platform/testutil/corpus.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/sharing/screenshare/screen.hpp"
#include "runner/internal/sharing/screenshare/test_display.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::screenshare {
namespace {

using namespace std::chrono_literals;

TEST(Input, Validation) {
  struct Case {
    Input in;
    bool ok;
  };
  const std::vector<Case> cases = {
      {{.kind = "key", .key = "Enter"}, true},
      {{.kind = "key", .key = "KeyA"}, false},  // not one of the thirteen
      {{.kind = "text", .text = std::string(256, 'a')}, true},
      {{.kind = "text", .text = std::string(257, 'a')}, false},
      {{.kind = "text", .text = ""}, false},
      {{.kind = "text", .text = "tab\there"}, false},
      {{.kind = "text", .text = "\x7f"}, false},
      {{.kind = "text", .text = "\xff"}, false},
      {{.kind = "click", .x = 0.5, .y = 1, .button = "left"}, true},
      {{.kind = "click", .x = 0.5, .y = 0.5, .button = "middle"}, false},
      {{.kind = "click", .x = 1.5, .y = 0.5, .button = "left"}, false},
      {{.kind = "click", .x = std::nan(""), .y = 0.5, .button = "left"}, false},
      {{.kind = "scroll", .delta = -10}, true},
      {{.kind = "scroll", .delta = 0}, false},
      {{.kind = "scroll", .delta = 11}, false},
      {{.kind = "drag"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.in.Validate().has_value(), c.ok) << c.in.kind << " " << c.in.text.size();
}

TEST(Remote, Validation) {
  struct Case {
    Remote r;
    bool ok;
  };
  const std::vector<Case> cases = {
      {{.kind = "down", .x = 0, .y = 0, .button = "middle"}, true},
      {{.kind = "up", .x = 0, .y = 0, .button = "back"}, false},
      {{.kind = "move", .x = 1, .y = 1}, true},
      {{.kind = "move", .x = -0.1, .y = 1}, false},
      {{.kind = "click", .x = 0.2, .y = 0.2, .button = "middle", .count = 3}, true},
      {{.kind = "click", .x = 0.2, .y = 0.2, .button = "left", .count = 4}, false},
      {{.kind = "click", .x = 0.2, .y = 0.2, .button = "left", .count = 0}, false},
      {{.kind = "wheel", .x = 0.2, .y = 0.2, .dx = 0, .dy = -10}, true},
      {{.kind = "wheel", .x = 0.2, .y = 0.2, .dx = 0, .dy = 0}, false},
      {{.kind = "wheel", .x = 0.2, .y = 0.2, .dx = 11, .dy = 1}, false},
      {{.kind = "key", .code = "KeyC", .mods = {"meta", "shift"}}, true},
      {{.kind = "key", .code = "KeyC", .mods = {"ctrl", "ctrl"}}, false},
      {{.kind = "key", .code = "KeyC", .mods = {"ctrl", "alt", "shift", "meta", "ctrl"}}, false},
      {{.kind = "key", .code = "KeyC", .mods = {"hyper"}}, false},
      {{.kind = "key", .code = "F12"}, true},
      {{.kind = "key", .code = "F13"}, false},
      {{.kind = "key", .code = "F01"}, false},
      {{.kind = "key", .code = "Numpad7"}, true},
      {{.kind = "key", .code = "Keya"}, false},
      {{.kind = "text", .text = std::string(512, 'b')}, true},
      {{.kind = "text", .text = std::string(513, 'b')}, false},
      {{.kind = "text", .text = "next\xc2\x85line"}, false},  // U+0085
      {{.kind = "clip-get"}, true},
      {{.kind = "clip-set", .text = ""}, true},
      {{.kind = "clip-set", .text = std::string("a\0b", 3)}, false},
      {{.kind = "clip-set", .text = std::string(32769, 'c')}, false},
      {{.kind = "paste"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.r.Validate().has_value(), c.ok) << c.r.kind << " " << c.r.code << " " << c.r.text.size();
  }
}

TEST(Remote, EveryInputKeyIsARemoteCode) {
  for (const char* k : {"Enter", "Tab", "Backspace", "Escape", "ArrowLeft", "ArrowUp", "ArrowRight", "ArrowDown",
                        "Home", "End", "PageUp", "PageDown", "Delete"}) {
    EXPECT_TRUE(KeyName(k).has_value()) << k;
  }
  EXPECT_EQ(*KeyName("Backspace"), "BackSpace");
  EXPECT_EQ(*KeyName("PageUp"), "Prior");
  EXPECT_EQ(*KeyName("Quote"), "apostrophe");
  EXPECT_EQ(*KeyName("KeyQ"), "q");
  EXPECT_EQ(*KeyName("Digit0"), "0");
  EXPECT_EQ(*KeyName("Numpad3"), "KP_3");
}

TEST(Input, ToRemote) {
  const Input in{.kind = "scroll", .x = 1.5, .y = -2, .delta = -3};
  const Remote scroll = in.ToRemote();
  EXPECT_EQ(scroll.kind, "wheel");
  EXPECT_EQ(scroll.dy, -3);
  EXPECT_EQ(scroll.dx, 0);
  EXPECT_EQ(scroll.x, 1);
  EXPECT_EQ(scroll.y, 0);
  const Input right{.kind = "click", .x = 0.25, .y = 0.5, .button = "right"};
  const Remote click = right.ToRemote();
  EXPECT_EQ(click.kind, "click");
  EXPECT_EQ(click.count, 1);
  EXPECT_EQ(click.button, "right");
  const Input tab{.kind = "key", .key = "Tab"};
  EXPECT_EQ(tab.ToRemote().code, "Tab");
}

TEST(Plan, X11Arguments) {
  using V = std::vector<std::string>;
  struct Case {
    Remote r;
    V want;
  };
  const std::vector<Case> cases = {
      {{.kind = "key", .code = "KeyC", .mods = {"meta", "shift"}}, V{"key", "--clearmodifiers", "--", "shift+super+c"}},
      {{.kind = "key", .code = "Enter"}, V{"key", "--clearmodifiers", "--", "Return"}},
      // A scroll of -3 from the stream scrolls up three steps.
      {Input{.kind = "scroll", .x = 0.5, .y = 0.5, .delta = -3}.ToRemote(),
       V{"mousemove", "50", "25", "click", "--repeat", "3", "4"}},
      {{.kind = "wheel", .x = 0, .y = 0, .dx = 2, .dy = 1},
       V{"mousemove", "0", "0", "click", "--repeat", "1", "5", "click", "--repeat", "2", "7"}},
      {{.kind = "click", .x = 1, .y = 1, .button = "middle", .count = 2},
       V{"mousemove", "99", "49", "click", "--repeat", "2", "--delay", "40", "2"}},
      {{.kind = "down", .x = 0.1, .y = 0.1, .button = "right"}, V{"mousemove", "10", "5", "mousedown", "3"}},
      {{.kind = "text", .x = 0, .y = 0, .text = "-rf"},
       V{"mousemove", "0", "0", "type", "--clearmodifiers", "--delay", "8", "--", "-rf"}},
  };
  for (const auto& c : cases) {
    auto plan = xdoPlan(c.r, 100, 50);
    ASSERT_TRUE(plan) << c.r.kind << ": " << plan.error().Message();
    EXPECT_EQ(*plan, c.want) << c.r.kind;
  }
  auto clip = xdoPlan(Remote{.kind = "clip-set", .text = ""}, 100, 50);
  ASSERT_FALSE(clip);
  EXPECT_TRUE(Is(clip.error(), ErrInputUnsupported));
  auto bad = xdoPlan(Remote{.kind = "key", .code = "Nope"}, 100, 50);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), ErrInputInvalid));
}

TEST(Decode, MembersOfTheWrongKindAreInvalid) {
  auto ok = base::Unmarshal(R"({"kind":"key","code":"KeyC","mods":["ctrl"],"extra":1})");
  ASSERT_TRUE(ok);
  auto r = RemoteFromJSON(*ok);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->mods, std::vector<std::string>{"ctrl"});
  for (const char* text : {R"({"kind":1})", R"({"kind":"key","mods":"ctrl"})", R"({"kind":"wheel","dy":1.5})",
                           R"({"kind":"move","x":"0.5"})", R"([])"}) {
    auto j = base::Unmarshal(text);
    ASSERT_TRUE(j);
    EXPECT_FALSE(RemoteFromJSON(*j)) << text;
  }
  auto in = base::Unmarshal(R"({"kind":"scroll","delta":"3"})");
  ASSERT_TRUE(in);
  EXPECT_FALSE(InputFromJSON(*in));
}

TEST(Session, SequenceRateAndStop) {
  InputSession s;
  int injected = 0;
  auto inject = [&](const Input&) -> Result<> {
    ++injected;
    return {};
  };
  const Input ev{.kind = "key", .key = "Tab"};
  ASSERT_TRUE(s.Apply(5, ev, nullptr, inject));
  for (uint64_t seq : {5, 4, 0}) {
    auto r = s.Apply(seq, ev, nullptr, inject);
    ASSERT_FALSE(r) << seq;
    EXPECT_TRUE(Is(r.error(), ErrInputInvalid));
  }
  // Too soon after the last accepted event: refused without using up 6.
  auto fast = s.Apply(6, ev, nullptr, inject);
  if (!fast) {
    EXPECT_TRUE(Is(fast.error(), ErrInputInvalid));
    std::this_thread::sleep_for(30ms);
    EXPECT_TRUE(s.Apply(6, ev, nullptr, inject));
  }
  std::this_thread::sleep_for(30ms);
  // An invalid event leaves the sequence where it was.
  const Input bad{.kind = "key", .key = "KeyA"};
  EXPECT_FALSE(s.Apply(7, bad, nullptr, inject));
  EXPECT_TRUE(s.Apply(7, ev, nullptr, inject));
  EXPECT_EQ(injected, 3);
  // A failed check stops the session for good.
  std::this_thread::sleep_for(30ms);
  auto shut = s.Apply(8, ev, [] { return Result<>(Fail(Error(ErrInputOff))); }, inject);
  ASSERT_FALSE(shut);
  EXPECT_TRUE(Is(shut.error(), ErrInputOff));
  auto after = s.Apply(9, ev, nullptr, inject);
  ASSERT_FALSE(after);
  EXPECT_TRUE(Is(after.error(), ErrInputStopped));
  EXPECT_EQ(injected, 3);
  InputSession t;
  t.Stop();
  auto stopped = t.Apply(1, ev, nullptr, inject);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(Is(stopped.error(), ErrInputStopped));
}

TEST(Inject, SwitchesAreReadOnEveryEvent) {
  testutil::TempHome home;
  testutil::ScopedEnv env;
  env.Unset("DISPLAY");
  ASSERT_TRUE(base::MkdirAll(home.sub(".quorvel"), 0700));
  const Input ev{.kind = "key", .key = "Tab"};
  auto off = InjectInput(ev);
  ASSERT_FALSE(off);
  EXPECT_TRUE(Is(off.error(), ErrScreenOff));
  ASSERT_TRUE(base::WriteFileAtomic(home.sub(".quorvel/screen-on"), "", 0600));
  auto no_input = InjectInput(ev);
  ASSERT_FALSE(no_input);
  EXPECT_TRUE(Is(no_input.error(), ErrInputOff));
  ASSERT_TRUE(base::MkdirAll(home.sub(".quorvel/screen-input"), 0700));
  EXPECT_FALSE(InputEnabled()) << "a folder is not the input switch";
  ASSERT_TRUE(base::RemoveAll(home.sub(".quorvel/screen-input")));
  ASSERT_TRUE(base::WriteFileAtomic(home.sub(".quorvel/screen-input"), "", 0600));
  EXPECT_TRUE(InputEnabled());
  auto no_display = InjectInput(ev);
  ASSERT_FALSE(no_display);
  EXPECT_TRUE(Is(no_display.error(), ErrInputUnsupported));
  EXPECT_FALSE(InputSupported());
  const int64_t past = base::Time::Now().UnixMilli() - 1;
  ASSERT_TRUE(base::WriteFileAtomic(home.sub(".quorvel/screen-once"),
                                    R"({"until":)" + std::to_string(past) + R"(,"input":true})", 0600));
  EXPECT_FALSE(InputEnabled()) << "an ended lease switches input off";
}

TEST(Inject, MovesThePointerOnTheDisplay) {
  TestDisplay x({.retro = false});
  if (!x.ok()) GTEST_SKIP() << "Xvfb is not installed";
  if (!proc::LookPath("xdotool")) GTEST_SKIP() << "xdotool is not installed";
  testutil::ScopedEnv env("DISPLAY", x.name());
  ASSERT_TRUE(InputSupported());
  ASSERT_TRUE(InjectRemote(Remote{.kind = "move", .x = 0.5, .y = 0.25}));
  EXPECT_EQ(x.Pointer(), std::make_pair(320, 120));
  // A click where the pointer already is must not wait for a move.
  EXPECT_TRUE(InjectRemote(Remote{.kind = "click", .x = 0.5, .y = 0.25, .button = "left", .count = 2}));
  EXPECT_TRUE(InjectRemote(Remote{.kind = "key", .code = "KeyA", .mods = {"ctrl"}}));
  EXPECT_TRUE(InjectRemote(Remote{.kind = "wheel", .x = 0.1, .y = 0.1, .dx = 0, .dy = 2}));
}

TEST(Fuzz, CorpusReplays) { testutil::ExpectCorpusReplays("/fuzz/corpus/events", LLVMFuzzerTestOneInput); }

}  // namespace
}  // namespace qvl::screenshare
