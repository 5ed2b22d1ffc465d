/*
 * Checks the codes, the ask and permission records, the gate and the consent wait without opening
 * a socket. Most tests create a Home and touch files in it to play the person's switches, then
 * look at what the functions return. The ask record, the permission request and the timing belong
 * to the whole process, so a test that changes them puts counts, clock or timing back before it
 * ends.
 */
#include "runner/internal/sharing/screenserve/screenserve.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "platform/base/files.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/sharing/screenshare/input.hpp"
#include "runner/internal/sharing/screenshare/screen.hpp"
#include "runner/internal/sharing/screenshare/test_support.hpp"

namespace qvl::screenserve {
namespace {

using namespace std::chrono_literals;
using base::Json;

using Home = screenshare::TestHome;

TEST(Codes, ForViewers) {
  struct Case {
    Error err;
    std::string code;
  };
  // The wrapped ErrScreenOff shows that codes are matched through added context, and ErrInputOff
  // that an input refusal has no stream code of its own.
  const std::vector<Case> cases = {
      {ErrCanceled, ""},
      {ErrDeadlineExceeded, ""},
      {ErrWorkMachine, "machine_is_work"},
      {ErrOwnerRequired, "screen_input_owner_session_required"},
      {ErrDeclined, "screen_declined"},
      {Wrap(Error(screenshare::ErrScreenOff), "open"), "screen_off"},
      {Error("websocket: broken pipe"), "screen_failed"},
      {screenshare::ErrInputOff, "screen_failed"},
      // Without a display the readiness table speaks for the missing tool.
      {screenshare::ErrNoTool, "screen_no_display"},
      {screenshare::ErrBlank, "screen_blank"},
  };
  Home h;
  for (const auto& c : cases) EXPECT_EQ(screenStreamCode(c.err), c.code) << c.err.Message();
}

TEST(Codes, FrameRate) {
  struct Case {
    std::string text;
    int fps;
  };
  // "-3" parses but lies below 1, so it gives the default, while "25" is capped at 10. The 14
  // digits are refused by length before any of them is read.
  for (const Case& c : std::vector<Case>{{"", 8}, {"0", 8}, {"abc", 8}, {"-3", 8}, {"1", 1}, {"10", 10}, {"25", 10},
                                         {"3x", 8}, {"99999999999999", 8}}) {
    EXPECT_EQ(streamFPS(c.text), c.fps) << c.text;
  }
}

TEST(Asks, CountsAndView) {
  // A record of its own, so asks counted elsewhere in the process cannot disturb the exact
  // numbers.
  Asks a;
  Json v = a.view();
  EXPECT_EQ(base::Marshal(v), R"({"asking":false,"waiting":0,"watching":0})");
  a.begin(false);
  a.begin(true);
  v = a.view();
  EXPECT_TRUE(v["asking"].as_bool());
  EXPECT_EQ(v["waiting"].as_int(), 2);
  EXPECT_TRUE(v["control"].as_bool());
  EXPECT_GT(v["since"].as_int(), 0);
  a.end(true);
  // `control` goes away with the last control ask although the plain one is still waiting.
  EXPECT_FALSE(a.view().contains("control"));
  a.end(false);
  auto release = a.watch();
  EXPECT_EQ(base::Marshal(a.view()), R"({"asking":false,"waiting":0,"watching":1})");
  release();
  release();
  EXPECT_EQ(a.view()["watching"].as_int(), 0) << "a release counts once";
}

TEST(Gate, WorkMachineKeepsItsScreen) {
  Home h;
  EXPECT_TRUE(workGate());
  h.touch("profile.json", R"({"privacy":"work"})");
  auto g = workGate();
  ASSERT_FALSE(g);
  EXPECT_TRUE(Is(g.error(), ErrWorkMachine));
  // A real ask is pending, so the zeros expected next can only come from the gate. It is ended
  // again because the record outlives this test.
  asks().begin(true);
  EXPECT_EQ(base::Marshal(ScreenAsk()), R"({"asking":false,"waiting":0,"watching":0})");
  asks().end(true);
  auto f = ScreenFrame(Context::Background());
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().status, 403);
  EXPECT_EQ(f.error().code, "machine_is_work");
  // The profile still says "work"; this file alone opens the gate.
  h.touch("screen-work");
  EXPECT_TRUE(workGate());
}

TEST(Frame, RefusalsAnswer) {
  Home h;
  auto off = ScreenFrame(Context::Background());
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().status, 404);
  EXPECT_EQ(off.error().code, "screen_off");
  // With the switch file in place the refusal moves from 404 to 503: the screen is allowed, but
  // there is no display to take it from.
  h.touch("screen-on");
  auto none = ScreenFrame(Context::Background());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().status, 503);
  EXPECT_EQ(none.error().code, "screen_no_display");
}

TEST(Grants, AskThrottleAndView) {
  Home h;
  base::Time now = base::Time::FromUnixMilli(1'800'000'000'000);
  // The clock reads `now` by reference, so assigning to it below moves time for the record.
  grants().SetClock([&] { return now; });
  struct Bad {
    std::string body;
    int status;
    std::string code, message;
  };
  // These are refused before put(), so none of them starts the 60 s throttle; the valid ask after
  // them still gets 202.
  for (const Bad& b : std::vector<Bad>{
           {R"({"need":[]})", 400, "grants_unknown", "name at least one permission"},
           {R"({"need":["camera"]})", 400, "grants_unknown", "only screen and accessibility can be asked for"},
           {R"({"need":"screen"})", 400, "bad_request", "need must be a list of permission names"},
           {"not json", 400, "bad_request", "need must be a list of permission names"},
           {R"({"need":[1]})", 400, "bad_request", "need must be a list of permission names"}}) {
    auto r = GrantsAsk(b.body);
    ASSERT_FALSE(r) << b.body;
    EXPECT_EQ(r.error().status, b.status) << b.body;
    EXPECT_EQ(r.error().code, b.code) << b.body;
    EXPECT_EQ(r.error().message, b.message) << b.body;
  }
  // Unsorted and with a duplicate, to show that the stored list is sorted and holds each name
  // once.
  auto first = GrantsAsk(R"({"need":["screen","accessibility","screen"]})");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->first, 202);
  EXPECT_EQ(base::Marshal(first->second), R"({"asked":true})");
  EXPECT_EQ(base::Marshal(ScreenAsk()["grants"]), R"({"need":["accessibility","screen"],"since":1800000000000})");
  // 60 s less 20.5 s leaves 39.5 s, cut to 39 and raised by one: the expected 40.
  now = now.Add(20500ms);
  auto again = GrantsAsk(R"({"need":["screen"]})");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->first, 200);
  EXPECT_EQ(base::Marshal(again->second), R"({"asked":false,"recent":true,"retry_in":40})");
  EXPECT_EQ(ScreenAsk()["grants"]["need"].size(), 2u) << "a throttled ask changes nothing";
  // The first ask is now 680.5 s old, past both the 600 s it is shown and the 60 s throttle, so
  // the next ask is accepted.
  now = now.Add(11min);
  EXPECT_FALSE(ScreenAsk().contains("grants")) << "an ask older than ten minutes is not shown";
  auto later = GrantsAsk(R"({"need":["screen"]})");
  ASSERT_TRUE(later);
  EXPECT_EQ(later->first, 202);
  h.touch("profile.json", R"({"privacy":"work"})");
  auto work = GrantsAsk(R"({"need":["screen"]})");
  ASSERT_FALSE(work);
  EXPECT_EQ(work.error().code, "machine_is_work");
  // The clock refers to a local variable while the record lives on, so it must be taken out before
  // the test returns.
  grants().SetClock(nullptr);
}

// Shortens the waits for one scope. `saved` is initialised before the constructor body sets the
// new values, so nested instances restore in reverse order, each to what it found.
struct Fast {
  Timing saved = timing();
  explicit Fast(base::Duration wait) { SetTiming({.askWait = wait, .askPoll = 20ms, .idle = 15s}); }
  ~Fast() { SetTiming(saved); }
};

TEST(Consent, ReadyDeclinedTimeoutAndGate) {
  Home h;
  Fast fast(2s);
  std::vector<std::string> sent;
  const Send send = [&](const Json& m) -> Result<> {
    sent.push_back(base::Marshal(m));
    return {};
  };
  int polls = 0;
  // Ready on the third look, about 60 ms in, well inside the 2 s wait.
  auto r = waitForConsent(Context::Background(), send, "screen_asking", false, [&] { return ++polls == 3; },
                          Error(screenshare::ErrScreenOff));
  EXPECT_TRUE(r);
  EXPECT_EQ(polls, 3);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], R"({"code":"screen_asking","type":"status"})");
  EXPECT_EQ(asks().view()["waiting"].as_int(), 0) << "the ask ends with the wait";

  // The person declines while asked: a decline from before the ask would
  // not count, and the test's own delay must not make it one.
  auto declined = waitForConsent(Context::Background(), send, "screen_asking", false,
                                 [&] {
                                   // Written from inside the poll, hence after the wait began.
                                   // `ready` runs before the decline check, so the same round
                                   // already sees the file.
                                   h.touch("screen-declined");
                                   return false;
                                 },
                                 Error(screenshare::ErrScreenOff));
  ASSERT_FALSE(declined);
  EXPECT_TRUE(Is(declined.error(), ErrDeclined));
  ASSERT_TRUE(base::Remove(base::Join(h.home.sub(".quorvel"), "screen-declined")));

  // With 100 ms and a 20 ms poll there are looks at 20, 40, 60 and 80 ms; the fifth tick meets the
  // deadline and times out.
  Fast faster(100ms);
  auto out = waitForConsent(Context::Background(), send, "screen_input_asking", true, [] { return false; },
                            Error(ErrInputUnanswered));
  ASSERT_FALSE(out);
  EXPECT_TRUE(Is(out.error(), ErrInputUnanswered));

  h.touch("profile.json", R"({"privacy":"work"})");
  // `ready` would say yes at once, so the refusal proves that the gate is checked before it.
  auto work = waitForConsent(Context::Background(), send, "screen_asking", false, [] { return true; },
                             Error(screenshare::ErrScreenOff));
  ASSERT_FALSE(work);
  EXPECT_TRUE(Is(work.error(), ErrWorkMachine));

  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  // The profile is still "work", yet the answer is ErrCanceled: the context is checked before the
  // gate.
  auto gone = waitForConsent(ctx, send, "screen_asking", false, [] { return true; }, Error(ErrInputUnanswered));
  ASSERT_FALSE(gone);
  EXPECT_TRUE(Is(gone.error(), ErrCanceled));
  // A failed send is returned as it is, before any wait, so neither the gate nor `ready` is
  // reached.
  auto broken = waitForConsent(
      Context::Background(), [](const Json&) -> Result<> { return Failf("gone"); }, "screen_asking", false,
      [] { return true; }, Error(ErrInputUnanswered));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Message(), "gone");
}

}  // namespace
}  // namespace qvl::screenserve
