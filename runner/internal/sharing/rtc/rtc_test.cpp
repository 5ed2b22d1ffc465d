/*
 * Exercises remote screen control over WebRTC: a Control decides whether a viewer's input event is
 * admitted, and a Broker carries JSON messages between a host, its viewers and their Controls. The
 * Control tests call start, admit and end directly; most of the Broker tests play the host,
 * feeding text to fromHost and reading the replies from the host's mailbox. The switches that
 * allow sharing and input live in the TestHome, so a test can turn one off in the middle of a
 * session. A session must be opened before a host message can name it, and Drain empties the queue
 * so that the next check sees only what the latest step caused.
 */
#include "runner/internal/sharing/rtc/rtc.hpp"

#include <gtest/gtest.h>

#include "platform/base/files.hpp"
#include "platform/testutil/corpus.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/sharing/screenserve/screenserve.hpp"
#include "runner/internal/sharing/screenshare/screen.hpp"
#include "runner/internal/sharing/screenshare/test_support.hpp"

// The fuzz target's entry point, declared at global scope with C linkage so that the name links;
// the last test replays saved inputs through it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::rtc {
namespace {

using base::Json;
using screenshare::Remote;
using namespace std::chrono_literals;

// The host's word that input is on in session `id`.
std::string controlOn(const std::string& id) { return R"({"type":"control","session":")" + id + R"(","on":true})"; }

// A control session of owner "o" on the main screen.
auto openOwned(Broker& b) {
  // On success the result pairs the session id, which host messages must carry, with the viewer,
  // whose mailbox is `in`.
  return b.open(std::make_shared<Control>(Control::Options{.owner = "o", .screen = "main"}), Context::Background());
}

// A home with sharing and input switched on, and no display.
struct Home : screenshare::TestHome {
  // Both switches are needed: without the first, input is refused as screen_off, and without the
  // second as screen_input_off.
  Home() {
    touch("screen-on");
    touch("screen-input");
  }
};

// A control session on a clock the test moves, with its notes kept.
struct Session {
  // The Control reads this through a callback, so assigning to it is enough to move time; nothing
  // advances between two calls unless the test does it.
  base::Time now = base::Time::FromUnixMilli(1'700'000'000'000);
  std::vector<std::pair<std::string, std::string>> notes;
  // Declared last and so destroyed first, while the notes and the clock that its callbacks use
  // still exist.
  std::shared_ptr<Control> ctl;
  explicit Session(std::string owner = "ann@example.com") {
    // The callbacks capture `this`, so a Session has to stay where it was built: in a copy, the
    // Control would still write to the first object's notes and read its clock.
    ctl = std::make_shared<Control>(Control::Options{
        .owner = std::move(owner),
        .screen = "main",
        .is_virtual = false,
        .deps = {.note = [this](std::string_view t, std::string_view b) { notes.emplace_back(t, b); }, .log = {}},
        .now = [this] { return now; }});
  }
};

// The empty string means admitted, since an absent refusal has no code. Tests that expect a gate
// failure, which ends control, look at v.gate instead.
std::string code(const Control::Verdict& v) { return rtcInputCode(v.refusal); }

TEST(Control, GrantsAdmitsAndRefuses) {
  Home h;
  Session s;
  const Remote move{.kind = "move", .x = 0.5, .y = 0.5};
  // Input before start is refused, and number 1 stays free for the admission below.
  EXPECT_EQ(code(s.ctl->admit(1, move)), "screen_input_not_approved");
  // Home has no display, so control can start only because the host is said to perform input
  // itself.
  ASSERT_TRUE(s.ctl->start(/*host_injects=*/true));
  ASSERT_EQ(s.notes.size(), 1u);
  EXPECT_EQ(s.notes[0].first, "Screen control started");
  EXPECT_EQ(s.notes[0].second,
            "owner ann@example.com took control of screen main over WebRTC (approved for this session).");
  EXPECT_EQ(code(s.ctl->admit(1, move)), "");
  EXPECT_EQ(code(s.ctl->admit(1, move)), "screen_input_invalid") << "a number is used once";
  // Number 2 is fresh here, so the refusal comes from x = 2, which lies outside the screen's 0 to
  // 1 range.
  EXPECT_EQ(code(s.ctl->admit(2, Remote{.kind = "move", .x = 2, .y = 0})), "screen_input_invalid");
  EXPECT_EQ(code(s.ctl->admit(2, move)), "") << "a refused event does not use up its number";
}

TEST(Control, RateLimit) {
  Home h;
  Session s;
  ASSERT_TRUE(s.ctl->start(true));
  const Remote move{.kind = "move", .x = 0.1, .y = 0.1};
  // The clock stands still during the loop, so the 120 events spend the whole burst with nothing
  // refilled.
  for (uint64_t i = 1; i <= 120; ++i) ASSERT_EQ(code(s.ctl->admit(i, move)), "") << i;
  EXPECT_EQ(code(s.ctl->admit(121, move)), "screen_input_rate");
  s.now = s.now.Add(4ms);  // one token comes back
  // The refusal for rate left number 121 unused, so it can be sent again. It takes the one token
  // that came back, and 122 finds none.
  EXPECT_EQ(code(s.ctl->admit(121, move)), "");
  EXPECT_EQ(code(s.ctl->admit(122, move)), "screen_input_rate");
}

TEST(Control, EndReleasesButtonsAndJournals) {
  Home h;
  // With an empty owner the journal says "the owner" in place of a name.
  Session s("");
  ASSERT_TRUE(s.ctl->start(true));
  // This press has no matching "up", so the button is still held when control ends.
  ASSERT_EQ(code(s.ctl->admit(1, Remote{.kind = "down", .x = 0.3, .y = 0.4, .button = "left"})), "");
  ASSERT_EQ(code(s.ctl->admit(2, Remote{.kind = "key", .code = "KeyC", .mods = {"ctrl"}})), "");
  ASSERT_EQ(code(s.ctl->admit(3, Remote{.kind = "key", .code = "KeyV", .mods = {"ctrl"}})), "");
  // Ctrl+C a second time: the journal counts three key events but names each combination once, in
  // order of first use.
  ASSERT_EQ(code(s.ctl->admit(4, Remote{.kind = "key", .code = "KeyC", .mods = {"ctrl"}})), "");
  // Text is journaled as a count of events, not of characters: "hi" gives "text 1", and the typed
  // words do not appear.
  ASSERT_EQ(code(s.ctl->admit(5, Remote{.kind = "text", .text = "hi"})), "");
  s.now = s.now.Add(65s);
  // No error means that the session simply closed. The returned events are what the caller must
  // still perform so that nothing stays pressed.
  const auto releases = s.ctl->end(std::nullopt, true);
  ASSERT_EQ(releases.size(), 1u);
  EXPECT_EQ(releases[0].kind, "up");
  EXPECT_EQ(releases[0].button, "left");
  // The release happens where the button went down, at (0.3, 0.4).
  EXPECT_DOUBLE_EQ(releases[0].x, 0.3);
  EXPECT_DOUBLE_EQ(releases[0].y, 0.4);
  ASSERT_EQ(s.notes.size(), 2u);
  EXPECT_EQ(s.notes[1].first, "Screen control ended");
  EXPECT_EQ(s.notes[1].second,
            "the owner controlled screen main for 1m5s (clicks 1, keys 3 (ctrl+c, ctrl+v), text 1). Ended: the screen "
            "session closed.");
  EXPECT_FALSE(s.ctl->active());
  EXPECT_TRUE(s.ctl->end(std::nullopt, false).empty()) << "an ended session releases nothing again";
}

// The second argument of end decides whether the end is final. After false, start succeeds again;
// after true, both start and admit answer that input was stopped, for as long as this Control
// lives.
TEST(Control, LatchedEndsForGoodViewerMayAskAgain) {
  Home h;
  Session s;
  ASSERT_TRUE(s.ctl->start(true));
  (void)s.ctl->end(Error(ErrViewer), false);
  EXPECT_NE(s.notes.back().second.find("Ended: the owner stopped it."), std::string::npos);
  ASSERT_TRUE(s.ctl->start(true)) << "a viewer that gave control up may take it again";
  (void)s.ctl->end(Error(ErrStoppedHere), true);
  // This reason has no sentence of its own in the journal, unlike ErrViewer, so its code is
  // written instead.
  EXPECT_NE(s.notes.back().second.find("Ended: screen_input_stopped_here."), std::string::npos);
  auto again = s.ctl->start(true);
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), screenshare::ErrInputStopped));
  EXPECT_EQ(code(s.ctl->admit(9, Remote{.kind = "move"})), "screen_input_stopped");
}

TEST(Control, GateAndMachineSupport) {
  Home h;
  Session s;
  h.off("screen-input");
  // The switch is checked even though the host could perform the input.
  auto off = s.ctl->start(true);
  ASSERT_FALSE(off);
  EXPECT_EQ(rtcInputCode(off.error()), "screen_input_off");
  h.touch("screen-input");
  // Neither the host nor this machine (no display) can perform input.
  auto none = s.ctl->start(false);
  ASSERT_FALSE(none);
  EXPECT_EQ(rtcInputCode(none.error()), "screen_input_unsupported");
  // Neither failed start was final, so the same Control can start once the switch is on and the
  // host performs input.
  ASSERT_TRUE(s.ctl->start(true));
  h.off("screen-on");
  // The gate is read again for an event, not just at start, so turning sharing off takes effect in
  // a running session.
  const auto v = s.ctl->admit(1, Remote{.kind = "move"});
  ASSERT_TRUE(v.gate);
  EXPECT_EQ(rtcInputCode(v.gate), "screen_off");
}

TEST(Control, TheStopSwitchHoldsInput) {
  Home h;
  bool stopped = true;
  // `held` captures the flag by reference and is asked both at start and at admit, so flipping the
  // flag is enough to press or release the stop.
  Control c(Control::Options{.owner = "o", .screen = "main", .deps = {.held = [&] { return stopped; }}});
  auto refused = c.start(true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(rtcInputCode(refused.error()), "screen_input_stopped");
  stopped = false;
  // A start refused because of the stop leaves the Control usable. The stop is final only when it
  // arrives while control is running, as below.
  ASSERT_TRUE(c.start(true));
  EXPECT_EQ(rtcInputCode(c.admit(1, Remote{.kind = "move"}).refusal), "");
  stopped = true;
  const auto v = c.admit(2, Remote{.kind = "move"});
  ASSERT_TRUE(v.gate) << "the stop is a gate failure: control ends for good";
  EXPECT_EQ(rtcInputCode(v.gate), "screen_input_stopped");
}

TEST(Control, CombosAreBounded) {
  Home h;
  Session s;
  ASSERT_TRUE(s.ctl->start(true));
  uint64_t seq = 0;
  // Sixteen different combinations, alt+a to alt+p. The summary names the first twelve, up to
  // alt+l, and puts an ellipsis for the rest, so a long session cannot make the note grow without
  // limit.
  for (char c = 'A'; c <= 'P'; ++c) {
    ASSERT_EQ(code(s.ctl->admit(++seq, Remote{.kind = "key", .code = std::string("Key") + c, .mods = {"alt"}})), "");
  }
  const std::string sum = s.ctl->summary();
  EXPECT_NE(sum.find("alt+l, …)"), std::string::npos) << sum;
  EXPECT_EQ(sum.find("alt+m"), std::string::npos) << sum;
}

TEST(Codes, KeyNamesAndInputCodes) {
  // "meta" is written as "super" and the KeyC code becomes a plain "c"; below, Enter becomes
  // Return, the X11 name of that key.
  EXPECT_EQ(rtcKeyNames(Remote{.kind = "key", .code = "KeyC", .mods = {"meta", "shift"}}), "super+shift+c");
  EXPECT_EQ(rtcKeyNames(Remote{.kind = "key", .code = "Enter"}), "Return");
  // Text has no key name, so what was typed does not leak into a list of combinations.
  EXPECT_EQ(rtcKeyNames(Remote{.kind = "text", .text = "x"}), "");
  EXPECT_EQ(rtcInputCode(std::nullopt), "");
  EXPECT_EQ(rtcInputCode(Error(screenserve::ErrWorkMachine)), "machine_is_work");
  // An error without a code of its own falls back to the general one.
  EXPECT_EQ(rtcInputCode(Error("boom")), "screen_input_failed");
  EXPECT_EQ(rtcRefusalCode(Error(ErrNoHost)), "screen_rtc_no_host");
  // A cancelled request has no refusal to report, hence the empty code.
  EXPECT_EQ(rtcRefusalCode(Error(ErrCanceled)), "");
}

// Takes every text queued for `h`, decoded.
std::vector<Json> Drain(Host& h) {
  std::vector<Json> out;
  std::string text;
  // A zero wait takes only what is already queued. Any answer other than text ends the loop,
  // whether the queue is empty or the mailbox has been closed.
  while (h.out.wait(Context::Background(), 0ms, &text) == Mailbox::Got::kText) {
    auto j = base::Unmarshal(text);
    EXPECT_TRUE(j) << text;
    // Text that does not parse fails the test and is left out of the result.
    if (j) out.push_back(*j);
  }
  return out;
}

TEST(Broker, HostsReplaceEachOtherAndViewersEnd) {
  Home h;
  Broker b({});
  // Nobody has attached, so the wait runs out and reports false.
  EXPECT_FALSE(b.waitHost(Context::Background(), 50ms));
  auto no_host = b.open(std::make_shared<Control>(Control::Options{}), Context::Background());
  ASSERT_FALSE(no_host);
  EXPECT_TRUE(Is(no_host.error(), ErrNoHost));
  auto first = b.attachAs(false);
  ASSERT_TRUE(first);
  EXPECT_TRUE(b.waitHost(Context::Background(), 0ms));
  auto opened = b.open(std::make_shared<Control>(Control::Options{}), Context::Background());
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->first.size(), 18u);
  auto msgs = Drain(*first);
  ASSERT_EQ(msgs.size(), 1u);
  // Opening a session tells the host about it at once, with the id that its later messages must
  // name.
  EXPECT_EQ(base::Marshal(msgs[0]), R"({"type":"open","session":")" + opened->first + R"("})");
  // A desk's host never displaces the machine's own.
  EXPECT_EQ(b.attachAs(true), nullptr);
  auto second = b.attachAs(false);
  ASSERT_TRUE(second);
  EXPECT_TRUE(first->out.fired()) << "the first host is told it was replaced";
  // Sessions belong to the host they were opened on: replacing it ends the viewer with a code, and
  // the broker forgets the id.
  EXPECT_TRUE(opened->second->in.fired());
  EXPECT_EQ(opened->second->in.code(), "screen_rtc_host_gone");
  EXPECT_EQ(b.viewer(opened->first), nullptr);
  b.detach(first);  // already replaced: nothing changes
  EXPECT_EQ(b.currentHost(), second);
  b.detach(second);
  EXPECT_EQ(b.currentHost(), nullptr);
  EXPECT_FALSE(b.waitHost(Context::Background(), 10ms));
}

TEST(Broker, SignalsAndStatusFromTheHost) {
  Home h;
  Broker b({});
  auto host = b.attachAs(false);
  auto opened = b.open(std::make_shared<Control>(Control::Options{}), Context::Background());
  ASSERT_TRUE(opened);
  const std::string id = opened->first;
  auto& in = opened->second->in;
  (void)Drain(*host);
  // The list of one key and value pair makes the object {"sdp":"v=0"}, which must reach the host
  // unchanged under "data".
  b.toHost(id, Json::object({Json::array({"sdp", "v=0"})}));
  // A signal for an unknown session is dropped, so exactly one message is queued below.
  b.toHost("someone-else", Json(true));
  auto msgs = Drain(*host);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(base::Marshal(msgs[0]), R"({"type":"signal","session":")" + id + R"(","data":{"sdp":"v=0"}})");
  // Only the first of these three may reach the viewer; an unknown session and text that is not
  // JSON are ignored. The viewer's copy leaves out the session id.
  b.fromHost(host, R"({"type":"signal","session":")" + id + R"(","data":{"candidate":"c1"}})");
  b.fromHost(host, R"({"type":"signal","session":"nobody","data":1})");
  b.fromHost(host, "not json");
  std::string text;
  ASSERT_EQ(in.wait(Context::Background(), 0ms, &text), Mailbox::Got::kText);
  EXPECT_EQ(text, R"({"type":"signal","data":{"candidate":"c1"}})");
  EXPECT_EQ(in.wait(Context::Background(), 0ms, &text), Mailbox::Got::kTimeout);
  struct Case {
    std::string code, told;
  };
  // A host's code is passed on only if it is well formed. The bad ones have an upper-case letter,
  // a length of 56 characters (7 + 49) and no "screen_" prefix; each is replaced by screen_failed.
  for (const Case& c : {Case{"screen_rtc_capture_failed", "screen_rtc_capture_failed"}, Case{"screen_Bad", "screen_failed"},
                        Case{"screen_" + std::string(49, 'a'), "screen_failed"}, Case{"other", "screen_failed"}}) {
    // A status ends its session, so each case opens a new one, and the first session stays open
    // for the queue check below.
    auto o = b.open(std::make_shared<Control>(Control::Options{}), Context::Background());
    ASSERT_TRUE(o);
    b.fromHost(host, R"({"type":"status","session":")" + o->first + R"(","code":")" + c.code + R"("})");
    EXPECT_EQ(o->second->in.code(), c.told) << c.code;
  }
  // The queue has room for 256; what does not fit is dropped.
  for (int i = 0; i < 300; ++i) b.fromHost(host, R"({"type":"signal","session":")" + id + R"(","data":1})");
  int n = 0;
  while (in.wait(Context::Background(), 0ms, &text) == Mailbox::Got::kText) ++n;
  // Of the 300 signals, 44 were dropped, and the host's calls did not block on the full queue.
  EXPECT_EQ(n, 256);
}

TEST(Broker, ControlThroughTheHost) {
  Home h;
  std::vector<std::string> notes;
  Broker b({.note = [&](std::string_view t, std::string_view) { notes.emplace_back(t); }, .log = {}});
  auto host = b.attachAs(false);
  // The broker's deps pass its note callback to the Control, which is how the journal entries
  // reach `notes`.
  auto ctl = std::make_shared<Control>(Control::Options{.owner = "o", .screen = "main", .deps = b.deps()});
  auto opened = b.open(ctl, Context::Background());
  ASSERT_TRUE(opened);
  const std::string id = opened->first;
  // Starts with a comma because it is pasted in right after the "type" field.
  const std::string sess = R"(,"session":")" + id + R"(")";
  (void)Drain(*host);
  // The host says what it can do before control is asked for: a non-empty "inject" lets control
  // start on a machine without a display.
  b.fromHost(host, R"({"type":"caps","inject":"x11","clipboard":false})");
  EXPECT_TRUE(host->injects());
  // Refused because control has not started, so number 1 is still free for the key event below.
  b.fromHost(host, R"({"type":"input")" + sess + R"(,"seq":1,"event":{"kind":"move","x":0.5,"y":0.5}})");
  auto msgs = Drain(*host);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0]["code"].as_string(), "screen_input_not_approved");
  b.fromHost(host, R"({"type":"control")" + sess + R"(,"on":true})");
  msgs = Drain(*host);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0]["type"].as_string(), "control");
  EXPECT_TRUE(msgs[0]["on"].as_bool());
  EXPECT_FALSE(msgs[0]["clipboard"].as_bool());
  EXPECT_GT(msgs[0]["since"].as_int(), 0);
  // A host that performs input itself is told to do the admitted event.
  b.fromHost(host, R"({"type":"input")" + sess +
                       R"(,"seq":1,"event":{"kind":"key","code":"KeyC","mods":["ctrl"]}})");
  msgs = Drain(*host);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0]["type"].as_string(), "do");
  // The host gets the combination already translated, beside the event and the viewer's number.
  EXPECT_EQ(msgs[0]["keys"].as_string(), "ctrl+c");
  EXPECT_EQ(msgs[0]["seq"].as_int(), 1);
  // The clipboard of a host without one is refused without using the number.
  b.fromHost(host, R"({"type":"input")" + sess + R"(,"seq":2,"event":{"kind":"clip-get"}})");
  msgs = Drain(*host);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0]["code"].as_string(), "screen_input_unsupported");
  // Number 2 again, now admitted; the release after the local stop shows that the button was
  // recorded as held.
  b.fromHost(host, R"({"type":"input")" + sess + R"(,"seq":2,"event":{"kind":"down","x":0.2,"y":0.2,"button":"left"}})");
  (void)Drain(*host);
  // The person stops control at the host: the held button is released and
  // control cannot start again in this session.
  b.fromHost(host, R"({"type":"local-stop"})");
  msgs = Drain(*host);
  // The order matters: the button is released first, and then the host hears that control is off.
  // The release has number 0 because no viewer event caused it.
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0]["type"].as_string(), "do");
  EXPECT_EQ(msgs[0]["seq"].as_int(), 0);
  EXPECT_EQ(base::Marshal(msgs[0]["event"]), R"({"kind":"up","x":0.2,"y":0.2,"button":"left"})");
  EXPECT_EQ(base::Marshal(msgs[1]), R"({"type":"control","session":")" + id +
                                         R"(","on":false,"code":"screen_input_stopped_here"})");
  b.fromHost(host, R"({"type":"control")" + sess + R"(,"on":true})");
  msgs = Drain(*host);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0]["code"].as_string(), "screen_input_stopped");
  // The refused restart adds no note: one start and one end are all that is journaled.
  EXPECT_EQ(notes, (std::vector<std::string>{"Screen control started", "Screen control ended"}));
}

// A machine that can post input: a display named and an xdotool on PATH
// that only writes down what it was asked to do.
struct PostingMachine {
  testutil::TempDir bin;
  testutil::ScopedEnv env;
  PostingMachine() {
    EXPECT_TRUE(base::WriteFileAtomic(bin.sub("xdotool"),
                                      "#!/bin/sh\n"
                                      "if [ \"$1\" = getdisplaygeometry ]; then echo 640 480; exit 0; fi\n"
                                      "echo \"$*\" >> \"" + bin.sub("posted") + "\"\n",
                                      0755));
    env.Set("DISPLAY", ":77");
    // The temporary directory comes first, so this xdotool is found before an installed one.
    env.Set("PATH", bin.path() + ":/usr/bin:/bin");
  }
  [[nodiscard]] std::string posted() const {
    // The file appears with the first posted event; failing to read it therefore counts as nothing
    // posted.
    auto text = base::ReadFile(bin.sub("posted"));
    return text ? *text : "";
  }
};

// A desk's screen is the desk's own display: what its viewer does never
// lands on this machine's screen, whatever its host says it can do.
TEST(Broker, ADeskViewersInputNeverReachesThisMachinesScreen) {
  Home h;
  PostingMachine m;
  // Without this check the test could pass merely because the machine is unable to post at all.
  ASSERT_TRUE(screenshare::RemoteInjectSupported());
  Broker b({});
  auto host = b.attachAs(true);
  ASSERT_TRUE(host);
  auto ctl = std::make_shared<Control>(Control::Options{.owner = "o", .screen = "desk-1", .is_virtual = true});
  auto opened = b.open(ctl, Context::Background());
  ASSERT_TRUE(opened);
  const std::string id = opened->first;
  const std::string sess = R"(,"session":")" + id + R"(")";
  (void)Drain(*host);

  // A desk host that cannot post input itself gets no control.
  b.fromHost(host, R"({"type":"caps","inject":"","clipboard":false})");
  b.fromHost(host, controlOn(id));
  auto msgs = Drain(*host);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_FALSE(msgs[0]["on"].as_bool());
  EXPECT_EQ(msgs[0]["code"].as_string(), "screen_input_unsupported");
  EXPECT_FALSE(ctl->active());

  // One that could, and then says it no longer can: its events are refused,
  // and the button it left down is not released here either.
  b.fromHost(host, R"({"type":"caps","inject":"x11","clipboard":false})");
  b.fromHost(host, controlOn(id));
  ASSERT_TRUE(ctl->active());
  b.fromHost(host, R"({"type":"input")" + sess + R"(,"seq":1,"event":{"kind":"down","x":0.5,"y":0.5,"button":"left"}})");
  (void)Drain(*host);
  // Capabilities may change while control is running; the next event is judged by the latest
  // report.
  b.fromHost(host, R"({"type":"caps","inject":"","clipboard":false})");
  b.fromHost(host, R"({"type":"input")" + sess + R"(,"seq":2,"event":{"kind":"move","x":0.25,"y":0.25}})");
  msgs = Drain(*host);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0]["type"].as_string(), "result");
  EXPECT_EQ(msgs[0]["code"].as_string(), "screen_input_unsupported");
  // Closing with the left button still held is the moment when a release could wrongly be posted
  // here.
  b.close(id);
  (void)Drain(*host);
  b.detach(host);
  EXPECT_EQ(m.posted(), "");
}

TEST(Broker, ControlEndsWithItsHost) {
  Home h;
  std::vector<std::string> notes;
  Broker b({.note = [&](std::string_view, std::string_view body) { notes.emplace_back(body); }, .log = {}});
  auto host = b.attachAs(false);
  auto ctl = std::make_shared<Control>(Control::Options{.owner = "o", .screen = "main", .deps = b.deps()});
  auto opened = b.open(ctl, Context::Background());
  ASSERT_TRUE(opened);
  b.fromHost(host, R"({"type":"caps","inject":"x11"})");
  b.fromHost(host, controlOn(opened->first));
  ASSERT_TRUE(ctl->active());
  // Losing the host ends control and journals it; the second note gives the reason as a code.
  b.detach(host);
  EXPECT_FALSE(ctl->active());
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_NE(notes[1].find("Ended: screen_input_failed."), std::string::npos) << notes[1];
}

TEST(Broker, ControlCheckEndsWhenTheSwitchGoes) {
  Home h;
  Broker b({});
  auto host = b.attachAs(false);
  auto opened = openOwned(b);
  ASSERT_TRUE(opened);
  const std::string id = opened->first;
  b.fromHost(host, R"({"type":"caps","inject":"x11"})");
  b.fromHost(host, controlOn(id));
  (void)Drain(*host);
  // With the switches on, the check changes nothing and sends nothing.
  b.controlCheck(id, opened->second);
  EXPECT_TRUE(Drain(*host).empty());
  h.off("screen-input");
  // The check notices the missing switch without waiting for an input event. That end is final, so
  // turning the switch on again does not bring control back.
  b.controlCheck(id, opened->second);
  auto msgs = Drain(*host);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0]["code"].as_string(), "screen_input_off");
  h.touch("screen-input");
  b.fromHost(host, controlOn(id));
  msgs = Drain(*host);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0]["code"].as_string(), "screen_input_stopped");
}

TEST(Broker, AskForControlWhileTheSwitchIsOff) {
  Home h;
  h.off("screen-input");
  // The timing is shared by the whole process, so it is saved here and put back at the end.
  const screenserve::Timing saved = screenserve::timing();
  screenserve::SetTiming({.askWait = 10s, .askPoll = 20ms, .idle = 15s});
  {
    // The inner block destroys the broker before the timing is restored.
    Broker b({});
    auto host = b.attachAs(false);
    auto opened = openOwned(b);
    ASSERT_TRUE(opened);
    const std::string id = opened->first;
    (void)Drain(*host);
    b.fromHost(host, R"({"type":"caps","inject":"x11"})");
    b.fromHost(host, controlOn(id));
    b.fromHost(host, controlOn(id));
    std::string text;
    // The request is answered later rather than inside fromHost, so the test waits for the text
    // instead of draining.
    ASSERT_EQ(host->out.wait(Context::Background(), 5s, &text), Mailbox::Got::kText);
    EXPECT_EQ(text, R"({"type":"control","session":")" + id + R"(","on":false,"code":"screen_input_asking"})");
    // Turning the switch on is the person's yes; polling every 20 ms notices it well within the 10
    // s limit.
    h.touch("screen-input");
    ASSERT_EQ(host->out.wait(Context::Background(), 5s, &text), Mailbox::Got::kText);
    auto j = base::Unmarshal(text);
    ASSERT_TRUE(j);
    EXPECT_TRUE((*j)["on"].as_bool()) << text;
    EXPECT_EQ(host->out.wait(Context::Background(), 100ms, &text), Mailbox::Got::kTimeout)
        << "the second request asked nothing: " << text;
  }
  screenserve::SetTiming(saved);
}

TEST(Fuzz, CorpusReplays) {
  Home h;
  testutil::ExpectCorpusReplays("/fuzz/corpus/host", LLVMFuzzerTestOneInput);
}

}  // namespace
}  // namespace qvl::rtc
