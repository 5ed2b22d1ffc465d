#include "runner/internal/sharing/screenshare/screen.hpp"

#include <unistd.h>
#include <utime.h>

#include <gtest/gtest.h>

#include <atomic>
#include <random>

#include "platform/base/files.hpp"
#include "platform/testutil/fixture.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/sharing/screenshare/test_display.hpp"
#include "runner/internal/sharing/screenshare/test_support.hpp"
#include "runner/internal/sharing/screenshare/input.hpp"

namespace qvl::screenshare {
namespace {

using namespace std::chrono_literals;

// A home of its own with the product folder made, and no display of any
// kind.
struct Home : TestHome {
  Home() {
    env.Unset("WAYLAND_DISPLAY");
    env.Unset("XDG_SESSION_TYPE");
  }
  // Sets the modification time of `name` to `t` (the entry itself).
  void mtime(std::string_view name, base::Time t) const {
    ASSERT_TRUE(testutil::SetFileTime(at(name), t));
  }
};

// A home with the screen switched on over a virtual display of its own.
struct LiveScreen : Home {
  explicit LiveScreen(TestDisplay::Options o) : x(std::move(o)) {
    env.Set("DISPLAY", x.name());
    touch("screen-on");
  }
  // Why this machine cannot capture the display into a `sample` file; empty
  // when it can.
  [[nodiscard]] std::string missing(const std::string& sample) const {
    if (!x.ok()) return "Xvfb is not installed";
    if (toolsFor(sample).empty()) return "no X11 capture program";
    return "";
  }
  TestDisplay x;
};

TEST(Switches, ScreenOnCountsAnyEntryAndLinks) {
  Home h;
  EXPECT_FALSE(Enabled());
  ASSERT_TRUE(base::MkdirAll(h.at("screen-on"), 0700));
  EXPECT_TRUE(Enabled()) << "a folder counts";
  ASSERT_TRUE(base::RemoveAll(h.at("screen-on")));
  h.touch("target");
  ASSERT_EQ(::symlink(h.at("target").c_str(), h.at("screen-on").c_str()), 0);
  EXPECT_TRUE(Enabled()) << "a link to a file counts";
  ASSERT_TRUE(base::Remove(h.at("target")));
  EXPECT_FALSE(Enabled()) << "a dangling link does not";
}

TEST(Switches, WorkAndDeclinedCountOnlyAsRegularFiles) {
  Home h;
  h.touch("target");
  ASSERT_EQ(::symlink(h.at("target").c_str(), h.at("screen-work").c_str()), 0);
  ASSERT_EQ(::symlink(h.at("target").c_str(), h.at("screen-declined").c_str()), 0);
  EXPECT_FALSE(WorkOpened());
  EXPECT_FALSE(DeclinedSince(base::Time::Now().Add(-1h)));
  ASSERT_TRUE(base::Remove(h.at("screen-work")));
  ASSERT_TRUE(base::Remove(h.at("screen-declined")));
  h.touch("screen-work");
  EXPECT_TRUE(WorkOpened());
}

TEST(Switches, DeclineCountsFrom100msBeforeTheAsk) {
  Home h;
  const base::Time ask = base::Time::Now();
  h.touch("screen-declined");
  h.mtime("screen-declined", ask.Add(-50ms));
  EXPECT_TRUE(DeclinedSince(ask));
  h.mtime("screen-declined", ask.Add(-200ms));
  EXPECT_FALSE(DeclinedSince(ask));
}

TEST(Lease, Verdicts) {
  const base::Time mtime = base::Time::FromUnixMilli(1'700'000'000'000);
  const int64_t m = mtime.UnixMilli();
  const int64_t week = int64_t(7) * 24 * 3600 * 1000;
  struct Case {
    std::string content;
    std::string kind;
    base::Duration after;  // now = mtime + after
    bool off;
  };
  const std::vector<Case> cases = {
      {R"({"until":)" + std::to_string(m + 60000) + R"(,"screen":true})", "screen", 30s, false},
      {R"({"until":)" + std::to_string(m + 60000) + R"(,"screen":true})", "screen", 60s, true},
      // A lease a week ahead ends twelve hours after the file was written.
      {R"({"until":)" + std::to_string(m + week) + R"(,"screen":true})", "screen", 11h, false},
      {R"({"until":)" + std::to_string(m + week) + R"(,"screen":true})", "screen", 12h, true},
      // A lease of input alone leaves sharing as its file says.
      {R"({"until":1,"input":true})", "screen", 1h, false},
      {R"({"until":1,"input":true})", "input", 1h, true},
      // Damaged leases switch both kinds off.
      {"{not json", "screen", 0s, true},
      {"{not json", "input", 0s, true},
      {R"({"until":"tomorrow","screen":true})", "screen", 0s, true},
      {"[]", "input", 0s, true},
      {std::string(kLeaseMaxBytes + 1, ' '), "screen", 0s, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(leaseOffContent(c.content, mtime, c.kind, mtime.Add(c.after)), c.off)
        << c.content.substr(0, 60) << " " << c.kind;
  }
}

TEST(Lease, FileGovernsTheSwitches) {
  Home h;
  h.touch("screen-on");
  EXPECT_TRUE(Enabled());
  const int64_t past = base::Time::Now().UnixMilli() - 1000;
  h.touch("screen-once", R"({"until":)" + std::to_string(past) + R"(,"screen":true})");
  EXPECT_FALSE(Enabled()) << "an ended lease switches sharing off though its file is there";
  h.touch("screen-once", "broken");
  EXPECT_FALSE(Enabled());
  ASSERT_TRUE(base::Remove(h.at("screen-once")));
  ASSERT_TRUE(base::MkdirAll(h.at("screen-once"), 0700));
  EXPECT_FALSE(Enabled()) << "a lease that is not a regular file fails closed";
}

image::Image solid(int w, int h, uint8_t v) {
  image::Image img = image::Image::Blank(w, h);
  for (size_t i = 0; i < img.rgba.size(); i += 4) {
    img.rgba[i] = img.rgba[i + 1] = img.rgba[i + 2] = v;
    img.rgba[i + 3] = 255;
  }
  return img;
}

TEST(Pictures, BlankLooksAtTheGridOnly) {
  EXPECT_TRUE(blank(image::Image{}));
  image::Image img = solid(64, 64, 10);
  EXPECT_TRUE(blank(img));
  img.At(1, 1)[0] = 200;  // between the grid points
  EXPECT_TRUE(blank(img));
  img.At(4, 8)[2] = 200;  // on the grid (x = 64*1/16, y = 64*2/16)
  EXPECT_FALSE(blank(img));
  image::Image alpha = solid(64, 64, 10);
  alpha.At(4, 4)[3] = 0;  // alpha is not compared
  EXPECT_TRUE(blank(alpha));
}

TEST(Pictures, ShrinkSizes) {
  struct Case {
    int w, h, want_w, want_h;
  };
  for (const Case c : {Case{1280, 800, 1280, 800}, Case{2560, 1600, 1280, 800}, Case{3000, 1, 1280, 1},
                       Case{1, 3000, 1, 1280}}) {
    const image::Image img = solid(c.w, c.h, 7);
    const image::Image a = shrink(img, 1280);
    const image::Image b = shrinkFast(img, 1280);
    EXPECT_EQ(a.width, c.want_w) << c.w << "x" << c.h;
    EXPECT_EQ(a.height, c.want_h) << c.w << "x" << c.h;
    EXPECT_EQ(b.width, c.want_w);
    EXPECT_EQ(b.height, c.want_h);
  }
}

TEST(Pictures, ShrinkAveragesEachBox) {
  image::Image img = image::Image::Blank(4, 2);
  for (int x = 0; x < 4; ++x) {
    for (int y = 0; y < 2; ++y) {
      uint8_t* p = img.At(x, y);
      p[0] = x < 2 ? 0 : 200;
      p[1] = uint8_t(x * 10 + y);
      p[3] = 255;
    }
  }
  for (const image::Image& out : {shrink(img, 2), shrinkFast(img, 2)}) {
    ASSERT_EQ(out.width, 2);
    ASSERT_EQ(out.height, 1);
    EXPECT_EQ(out.At(0, 0)[0], 0);
    EXPECT_EQ(out.At(1, 0)[0], 200);
    EXPECT_EQ(out.At(0, 0)[1], 5);   // (0+1+10+11)/4
    EXPECT_EQ(out.At(1, 0)[1], 25);  // (20+21+30+31)/4
    EXPECT_EQ(out.At(0, 0)[3], 255);
  }
}

TEST(Pictures, ShotKeepsToItsBudget) {
  // Noise does not compress: the 1280-pixel JPEG at quality 70 is over the
  // budget, so a smaller candidate is used.
  std::mt19937 rng(7);
  image::Image noise = image::Image::Blank(1280, 1000);
  for (auto& b : noise.rgba) b = uint8_t(rng());
  for (size_t i = 3; i < noise.rgba.size(); i += 4) noise.rgba[i] = 255;
  auto q70 = image::EncodeJPEG(noise, 70);
  ASSERT_TRUE(q70);
  ASSERT_GT(q70->size(), kShotBudget) << "the fixture must be over the budget at quality 70";
  auto shot = encodeShot(noise);
  ASSERT_TRUE(shot) << shot.error().Message();
  auto q45 = image::EncodeJPEG(noise, 45);
  ASSERT_TRUE(q45);
  if (q45->size() <= kShotBudget) {
    EXPECT_EQ(shot->W, 1280);
    EXPECT_EQ(shot->JPEG, *q45);
  } else {
    EXPECT_EQ(shot->W, 960);
    EXPECT_EQ(shot->H, 750);
  }
  auto small = encodeShot(solid(2560, 1600, 90));
  ASSERT_TRUE(small);
  EXPECT_EQ(small->W, 1280);
  EXPECT_EQ(small->H, 800);
  EXPECT_EQ(image::Format(small->JPEG), "jpeg");
}

TEST(Frame, RefusesWhileSharingIsOff) {
  Home h;
  auto f = Frame(Context::Background());
  ASSERT_FALSE(f);
  EXPECT_TRUE(Is(f.error(), ErrScreenOff));
  auto s = OpenStream();
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrScreenOff));
}

TEST(Frame, WithoutADisplayThereIsNoTool) {
  Home h;
  h.touch("screen-on");
  auto f = Frame(Context::Background());
  ASSERT_FALSE(f);
  EXPECT_TRUE(Is(f.error(), ErrNoTool));
  EXPECT_EQ(Explain(f.error()).first, "screen_no_display");
}

TEST(Frame, ReadsTheDisplay) {
  LiveScreen h({.retro = true, .size = "650x490x24"});
  if (auto why = h.missing("/tmp/x.png"); !why.empty()) GTEST_SKIP() << why;
  auto f = Frame(Context::Background());
  ASSERT_TRUE(f) << f.error().Message();
  auto img = image::Decode(*f);
  ASSERT_TRUE(img);
  EXPECT_EQ(image::Format(*f), "png");
  EXPECT_EQ(img->width, 650);
  EXPECT_EQ(img->height, 490);
}

TEST(Frame, ABlackScreenIsBlank) {
  LiveScreen h({.retro = false});
  if (auto why = h.missing("/tmp/x.png"); !why.empty()) GTEST_SKIP() << why;
  auto f = Frame(Context::Background());
  ASSERT_FALSE(f);
  EXPECT_TRUE(Is(f.error(), ErrBlank)) << f.error().Message();
}

// A grabber that hands out the given pictures in turn.
class listGrabber : public grabber {
 public:
  explicit listGrabber(std::vector<image::Image> pics) : pics_(std::move(pics)) {}
  Result<picture> grab(const Context&) override {
    ++calls;
    if (pics_.empty()) return Failf("out of pictures");
    picture p{.decoded = pics_.front()};
    pics_.erase(pics_.begin());
    return p;
  }
  void close() override { closed = true; }
  int calls = 0;
  bool closed = false;

 private:
  std::vector<image::Image> pics_;
};

TEST(Stream, FirstFrameBlankEndsLaterBlankIsSent) {
  Home h;
  h.touch("screen-on");
  image::Image busy = solid(32, 32, 0);
  busy.At(16, 16)[0] = 255;
  {
    Stream s(std::make_unique<listGrabber>(std::vector<image::Image>{solid(32, 32, 0)}));
    const Error e = s.Run(Context::Background(), 10, nullptr, [](const Shot&) { return Result<>{}; });
    EXPECT_TRUE(Is(e, ErrBlank)) << e.Message();
  }
  auto g = std::make_unique<listGrabber>(std::vector<image::Image>{busy, solid(32, 32, 0)});
  listGrabber* raw = g.get();
  Stream s(std::move(g));
  std::vector<Shot> got;
  const Error e = s.Run(Context::Background(), 10, nullptr, [&](const Shot& shot) {
    got.push_back(shot);
    return Result<>{};
  });
  ASSERT_EQ(got.size(), 2u) << e.Message();
  EXPECT_EQ(e.Message(), "out of pictures");
  EXPECT_EQ(got[0].W, 32);
  EXPECT_FALSE(got[0].At.IsZero());
  s.Close();
  EXPECT_TRUE(raw->closed);
}

TEST(Stream, EndsOnCheckSharingOffAndCallback) {
  Home h;
  h.touch("screen-on");
  image::Image busy = solid(32, 32, 0);
  busy.At(0, 16)[1] = 255;
  const std::vector<image::Image> many(50, busy);
  {
    Stream s(std::make_unique<listGrabber>(many));
    // Counted by the frames (the calling thread), read by the check (the
    // capture thread).
    std::atomic<int> n{0};
    const Error e = s.Run(
        Context::Background(), 10, [&]() -> Result<> { return n >= 2 ? Failf("gate shut") : Result<>{}; },
        [&](const Shot&) {
          ++n;
          return Result<>{};
        });
    EXPECT_EQ(e.Message(), "gate shut");
    EXPECT_EQ(n.load(), 2);
  }
  {
    Stream s(std::make_unique<listGrabber>(many));
    const Error e = s.Run(Context::Background(), 10, nullptr, [&](const Shot&) -> Result<> {
      (void)base::Remove(h.at("screen-on"));
      return {};
    });
    EXPECT_TRUE(Is(e, ErrScreenOff)) << e.Message();
  }
  h.touch("screen-on");
  {
    Stream s(std::make_unique<listGrabber>(many));
    const Error e = s.Run(Context::Background(), 0, nullptr, [](const Shot&) { return Result<>(Failf("viewer left")); });
    EXPECT_EQ(e.Message(), "viewer left");
  }
  {
    auto [ctx, cancel] = WithCancel(Context::Background());
    Stream s(std::make_unique<listGrabber>(many));
    const Error e = s.Run(ctx, 10, nullptr, [&](const Shot&) {
      cancel();
      return Result<>{};
    });
    EXPECT_TRUE(Is(e, ErrCanceled)) << e.Message();
  }
}

TEST(Stream, OverTheDisplay) {
  LiveScreen h({.retro = true, .size = "650x490x24"});
  if (auto why = h.missing("/tmp/x.jpg"); !why.empty()) GTEST_SKIP() << why;
  auto s = OpenStream();
  ASSERT_TRUE(s) << s.error().Message();
  int n = 0;
  const Error e = (*s)->Run(Context::Background(), 10, nullptr, [&](const Shot& shot) -> Result<> {
    EXPECT_EQ(shot.W, 650);
    EXPECT_EQ(shot.H, 490);
    EXPECT_EQ(image::Format(shot.JPEG), "jpeg");
    if (++n == 2) return Failf("enough");
    return {};
  });
  EXPECT_EQ(e.Message(), "enough");
  EXPECT_EQ(n, 2);
}

TEST(Grabber, RemembersTheToolThatWorkedAndFailsWithoutOne) {
  testutil::TempDir dir;
  const std::string script = dir.sub("fake-shot");
  const std::string out = dir.sub("shots/frame.jpg");
  ASSERT_TRUE(base::MkdirAll(dir.sub("shots"), 0700));
  ASSERT_TRUE(base::WriteFileAtomic(script, "#!/bin/sh\necho x >> \"$1.log\"\nprintf 'data' > \"$1\"\n", 0755));
  fileGrabber g(dir.sub("shots"), {{.bin = dir.sub("missing"), .args = {out}}, {.bin = script, .args = {out}}});
  for (int i = 0; i < 2; ++i) {
    auto p = g.grab(Context::Background());
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_EQ(p->encoded, "data");
  }
  auto log = base::ReadFile(out + ".log");
  ASSERT_TRUE(log);
  EXPECT_EQ(*log, "x\nx\n");
  fileGrabber none(dir.sub("shots"), {{.bin = dir.sub("missing"), .args = {out}}});
  auto p = none.grab(Context::Background());
  ASSERT_FALSE(p);
  EXPECT_TRUE(Is(p.error(), ErrNoTool));
  none.close();
  EXPECT_FALSE(base::Exists(dir.sub("shots"))) << "close removes the grabber's folder";
}

TEST(Explain, Table) {
  struct Case {
    Error err;
    facts f;
    std::string code;
  };
  const facts x11{.os = "linux", .graphical = true, .x11tool = true};
  const std::vector<Case> cases = {
      {ErrNoTool, {.os = "linux"}, "screen_no_display"},
      {ErrNoTool, {.os = "linux", .wayland = true, .graphical = true, .gnome = true}, "screen_needs_gstreamer"},
      {ErrNoTool,
       {.os = "linux", .wayland = true, .graphical = true, .gnome = true, .gstreamer = true, .pipewire = true},
       ""},
      {ErrNoTool, {.os = "linux", .wayland = true, .graphical = true}, "screen_wayland_unsupported"},
      {ErrNoTool, {.os = "linux", .graphical = true}, "screen_needs_x11_tool"},
      {ErrNoTool, x11, ""},
      {ErrNoTool, {.os = "windows"}, "screen_no_desktop"},
      {ErrNoTool, {.os = "darwin"}, ""},
      {ErrBlank, {.os = "linux", .wayland = true, .graphical = true}, "screen_wayland_unsupported"},
      {ErrBlank, x11, ""},
      {ErrBlank, {.os = "windows"}, "screen_locked"},
      {ErrInputBlocked, {.os = "darwin"}, "screen_input_blocked"},
      {Error(ErrScreenOff), x11, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(explainWith(c.err, c.f).first, c.code) << c.err.Message();
}

}  // namespace
}  // namespace qvl::screenshare
