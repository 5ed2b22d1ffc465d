/*
 * Tests the desk's host program at three depths: turning input events into xdotool arguments and
 * key codes, performing them on a virtual X display, and talking to the runner over a unix socket.
 * The display tests are skipped where Xvfb is missing. The Host tests run the host as a task
 * against StandInRunner, which queues what the host sends, and swap in a RecordingMedia where
 * viewers matter. Tests with tasks cancel the context and wait for the group before returning,
 * because the tasks use the test's local variables.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/net/server.hpp"
#include "platform/net/websocket.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/corpus.hpp"
#include "platform/testutil/testutil.hpp"
#include "platform/safego/safego.hpp"
#include "runner/internal/sharing/deskhost/hands.hpp"
#include "runner/internal/sharing/deskhost/host.hpp"
#include "runner/internal/sharing/screenshare/test_display.hpp"

// The fuzz target's entry point, declared with C linkage because libFuzzer expects that plain
// name. The last test calls it directly.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::deskhost {
namespace {

using base::Json;
using namespace std::chrono_literals;
using screenshare::Remote;

TEST(XdoArgs, EachEventItsArguments) {
  // Positions are fractions of width - 1 and height - 1, so the odd size gives whole numbers: 0.5
  // * 640 = 320 and 0.25 * 480 = 120. A fraction of 1 lands on the last pixel, 640 by 480.
  const Geometry g{.w = 641, .h = 481};
  struct Case {
    Remote ev;
    std::string keys;
    std::string want;  // the arguments joined by spaces; "" for none
  };
  // Out-of-range values are clamped: x 1.5 becomes 640, y -2 becomes 0, a count of 9 becomes 3 and
  // a wheel step of 40 becomes 10. Wheel steps are clicks of buttons 4 and 5 for up and down, 6
  // and 7 for left and right, the vertical ones first. An unknown button, an unknown kind, a wheel
  // without distance or a key that is not names joined by plus signs gives no command. ASCII text
  // is typed without delay, other text with 12 ms between keys.
  const std::vector<Case> cases = {
      {{.kind = "move", .x = 0.5, .y = 0.25}, "", "mousemove 320 120"},
      {{.kind = "move", .x = 1.5, .y = -2}, "", "mousemove 640 0"},
      {{.kind = "down", .x = 0, .y = 0, .button = "right"}, "", "mousemove 0 0 mousedown 3"},
      {{.kind = "up", .x = 0, .y = 0}, "", "mousemove 0 0 mouseup 1"},
      {{.kind = "click", .x = 1, .y = 1, .button = "middle", .count = 9}, "",
       "mousemove 640 480 click --repeat 3 --delay 40 2"},
      {{.kind = "click", .x = 0, .y = 0, .button = "back"}, "", ""},
      {{.kind = "wheel", .x = 0.5, .y = 0.5, .dy = -3}, "", "mousemove 320 240 click --repeat 3 --delay 8 4"},
      {{.kind = "wheel", .x = 0, .y = 0, .dx = 40, .dy = 2}, "",
       "mousemove 0 0 click --repeat 2 --delay 8 5 click --repeat 10 --delay 8 7"},
      {{.kind = "wheel", .x = 0, .y = 0, .dx = -1}, "", "mousemove 0 0 click --repeat 1 --delay 8 6"},
      {{.kind = "wheel", .x = 0, .y = 0}, "", ""},
      {{.kind = "key"}, "ctrl+shift+t", "key --clearmodifiers ctrl+shift+t"},
      {{.kind = "key"}, "ctrl+", ""},
      {{.kind = "key"}, "a;rm -rf /", ""},
      {{.kind = "key"}, "", ""},
      {{.kind = "text", .text = "ls -la"}, "", "type --clearmodifiers --delay 0 -- ls -la"},
      {{.kind = "text", .text = "\xd0\xb6"}, "", "type --clearmodifiers --delay 12 -- \xd0\xb6"},
      {{.kind = "text"}, "", ""},
      {{.kind = "drag"}, "", ""},
  };
  for (const auto& c : cases) {
    auto got = xdoArgs(c.ev, c.keys, g);
    EXPECT_EQ(got ? base::Join(*got, " ") : std::string(), c.want) << c.ev.kind << " " << c.keys;
  }
  // A text that begins with a dash is still typed, never read as an option.
  auto dash = xdoArgs({.kind = "text", .text = "--help"}, "", g);
  ASSERT_TRUE(dash);
  // The marker sits directly before the text, which is the last argument, so xdotool stops looking
  // for options there.
  EXPECT_EQ((*dash)[dash->size() - 2], "--");
}

TEST(Keymap, FreeCodesAndPlacedCharacters) {
  // The input has the form that xmodmap -pke prints. Codes 8 and 201 carry no symbol and are free.
  // Code 200 names U0436 twice but is kept once. Code 300 is beyond the 255 that X allows and is
  // dropped. Code 202 has a symbol that is not hexadecimal, so it is neither free nor a known
  // character.
  const Keymap m = ParseKeymap(
      "keycode   8 =\nkeycode  24 = q Q q Q\nkeycode 200 = U0436 NoSymbol U0436\n"
      "keycode 300 = U0437\nkeycode 201 = \nnot a line\nkeycode 202 = Uzzzz\n");
  EXPECT_EQ(m.free, (std::vector<int>{8, 201}));
  EXPECT_EQ(m.unicode, (std::map<char32_t, int>{{0x436, 200}}));
  // ASCII characters are left out and a repeated one is listed once, in order of first appearance.
  EXPECT_EQ(WideChars("a\xd0\xb6\xd0\xb6 \xe2\x82\xac~"), (std::vector<char32_t>{0x436, 0x20AC}));
  // A byte that is not valid UTF-8 turns into the replacement character.
  EXPECT_EQ(WideChars("\xff"), std::vector<char32_t>{0xFFFD});
}

TEST(Hands, WithoutADisplayNothingIsPerformed) {
  Hands hands({.display = ""});
  EXPECT_FALSE(hands.Detect());
  EXPECT_EQ(hands.Do({.kind = "move", .x = 0.5, .y = 0.5}, "").code, "screen_input_unsupported");
  EXPECT_EQ(hands.Do({.kind = "clip-get"}, "").code, "screen_input_unsupported");
  // A Wayland session rules the hands out even when an X display is named too.
  EXPECT_FALSE(Hands({.display = ":0", .wayland = "wayland-0"}).Detect());
}

// Reads the key mapping back from the X server itself, so the test need not rely on what Hands
// says it placed. Gives an empty string when xmodmap cannot be run.
std::string keymap(const std::string& display) {
  auto out = proc::Run(Context::Background(),
                       proc::Command{.argv = {"xmodmap", "-pke"},
                                     .env = std::vector<std::string>{"PATH=/usr/bin:/bin", "DISPLAY=" + display},
                                     .timeout = 10s});
  return out ? out->out : "";
}

TEST(Hands, PerformOnAVirtualDisplay) {
  screenshare::TestDisplay x({});
  if (!x.ok()) GTEST_SKIP() << "no Xvfb on this machine";
  Hands hands({.display = x.name(), .lang = "C"});
  ASSERT_TRUE(hands.Detect());
  EXPECT_EQ(hands.Do({.kind = "move", .x = 0.25, .y = 0.5}, "").code, "");
  // Rounded to the nearest pixel: 0.25 * 639 = 159.75 gives 160, and 0.5 * 479 = 239.5 gives 240.
  EXPECT_EQ(x.Pointer(), (std::pair<int, int>{160, 240}));  // 640x480
  EXPECT_EQ(hands.Do({.kind = "wheel", .x = 0.5, .y = 0.5, .dy = -3}, "").code, "");
  // A wheel event moves the pointer to its position first.
  EXPECT_EQ(x.Pointer(), (std::pair<int, int>{320, 240}));
  // The code tells a malformed event from one this desk has no means to perform, as with clip-set
  // below.
  EXPECT_EQ(hands.Do({.kind = "key"}, "bad name").code, "screen_input_invalid");
  EXPECT_EQ(hands.Do({.kind = "clip-set", .text = "x"}, "").code, "screen_input_unsupported");
  EXPECT_EQ(hands.Do({.kind = "key"}, "shift+a").code, "");

  // Letters no key carries are placed on free key codes before typing;
  // typing them again changes no mapping.
  const std::string text = "\xd0\xb6\xd0\xb8\xd0\xb2 ok";  // "жив ok"
  EXPECT_EQ(hands.Do({.kind = "text", .text = text}, "").code, "");
  const auto placed = hands.Placed();
  // Only the three Cyrillic letters need a place; the space and "ok" are ASCII.
  ASSERT_EQ(placed.size(), 3u);
  const std::string map = keymap(x.name());
  for (const auto& [cp, code] : placed) {
    char want[64];
    // Padded as xmodmap prints it, with the code three wide and at least four capital hexadecimal
    // digits.
    std::snprintf(want, sizeof want, "keycode %3d = U%04X", code, static_cast<unsigned>(cp));
    EXPECT_NE(map.find(want), std::string::npos) << want;
  }
  EXPECT_EQ(hands.Do({.kind = "text", .text = text}, "").code, "");
  // Both the record kept by Hands and the server's mapping must stay the same. Otherwise repeated
  // typing would use up the free key codes.
  EXPECT_EQ(hands.Placed(), placed);
  EXPECT_EQ(keymap(x.name()), map);
}

TEST(Hands, AWaitingMoveGivesWayToANewerOne) {
  screenshare::TestDisplay x({});
  if (!x.ok()) GTEST_SKIP() << "no Xvfb on this machine";
  Hands hands({.display = x.name()});
  ASSERT_TRUE(hands.Detect());
  std::mutex mu;
  std::vector<std::string> done;
  // Makes a callback that records its label and the outcome's code, so success reads "first:" with
  // nothing after the colon. It locks because outcomes arrive on the thread that queues as well as
  // on the one that drains.
  auto note = [&](std::string what) {
    return [&, what](Outcome o) {
      std::lock_guard lock(mu);
      done.push_back(what + ":" + o.code);
    };
  };
  // Nothing drains yet, so this move is still waiting when the second arrives and replaces it. The
  // key event replaces nothing and keeps its place behind the move.
  hands.Queue({.kind = "move", .x = 0.1, .y = 0.1}, "", note("first"));
  hands.Queue({.kind = "move", .x = 0.5, .y = 0.5}, "", note("second"));
  hands.Queue({.kind = "key"}, "no way", note("key"));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(done, std::vector<std::string>{"first:"}) << "the replaced move is answered at once";
  }
  auto [ctx, cancel] = WithCancel(Context::Background());
  safego::Group g;
  g.Go(ctx, "drain", [&](const Context& c) -> Result<> {
    hands.Drain(c);
    return {};
  });
  // Waits up to 5 s, 200 times 25 ms. The lock is released before each sleep so that the callbacks
  // can get in.
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard lock(mu);
      if (done.size() == 3) break;
    }
    std::this_thread::sleep_for(25ms);
  }
  cancel();
  (void)g.Wait();
  // Read without the lock, which is fine once Wait has returned and no task is left to write.
  EXPECT_EQ(done, (std::vector<std::string>{"first:", "second:", "key:screen_input_invalid"}));
  // The pointer is at the second move's position, 0.5 of each side.
  EXPECT_EQ(x.Pointer(), (std::pair<int, int>{320, 240}));
}

// The runner's side of the host socket, on a unix socket of the test's own:
// it records what the host sends and sends what the test gives it.
class StandInRunner {
 public:
  // The socket is bound and listening before the constructor returns, so a host started afterwards
  // finds it on its first try.
  explicit StandInRunner(const std::string& path) : path_(path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd, 8), 0);
    auto ln = net::ListenerFromFD(fd);
    EXPECT_TRUE(ln);
    server_ = std::make_unique<net::Server>([this](net::ResponseWriter& w, net::Request& r) { serve(w, r); });
    server_->AddListener(std::move(*ln));
    tasks_.Go(ctx_, "runner", [this](const Context& c) -> Result<> {
      (void)server_->Serve(c);
      return {};
    });
  }
  // The serving task uses the server and this object, so it must have ended before the members are
  // destroyed.
  ~StandInRunner() {
    cancel_();
    server_->Close();
    (void)tasks_.Wait();
  }
  // The next message the host sent, within 10 s.
  std::optional<Json> Next() {
    std::unique_lock lock(mu_);
    // The condition is checked before waiting, so a message that came earlier is returned at once.
    if (!cv_.wait_for(lock, 10s, [&] { return !got_.empty(); })) return std::nullopt;
    Json j = std::move(got_.front());
    got_.pop_front();
    return j;
  }
  void Send(std::string_view text) {
    std::lock_guard lock(mu_);
    // Without a connection the text is silently dropped. Tests therefore take the caps message
    // with Next first: by then serve has stored the socket.
    if (ws_) (void)ws_->Write(text);
  }
  // Drops the host's connection, as a runner that ends does.
  void Drop() {
    std::lock_guard lock(mu_);
    if (ws_) ws_->Drop();
  }
  int connections() {
    std::lock_guard lock(mu_);
    return connections_;
  }
  std::string bearer() {
    std::lock_guard lock(mu_);
    return bearer_;
  }

 private:
  void serve(net::ResponseWriter& w, net::Request& r) {
    // Read before the request is handed over to the WebSocket upgrade.
    const std::string auth = r.Header().Get("Authorization");
    auto ws = net::AcceptWebSocket(w, r);
    if (!ws) return;
    // Shared, because the read loop below holds the socket while Send and Drop use it from the
    // test's thread, and a reconnect replaces ws_.
    std::shared_ptr<net::WebSocket> sock = std::move(*ws);
    {
      std::lock_guard lock(mu_);
      ws_ = sock;
      ++connections_;
      bearer_ = auth;
    }
    // Reading happens outside the lock; holding it while waiting for the host would block Send and
    // Next. A message that is not JSON is skipped.
    while (auto m = sock->Read()) {
      auto j = base::Unmarshal(m->data);
      std::lock_guard lock(mu_);
      if (j) got_.push_back(std::move(*j));
      cv_.notify_all();
    }
  }

  std::string path_;
  // Must stay above ctx_ and cancel_, which are references into it and are bound in declaration
  // order.
  std::pair<Context, std::function<void()>> pair_ = WithCancel(Context::Background());
  Context& ctx_ = pair_.first;
  std::function<void()>& cancel_ = pair_.second;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Json> got_;
  std::shared_ptr<net::WebSocket> ws_;
  int connections_ = 0;
  std::string bearer_;
  std::unique_ptr<net::Server> server_;
  safego::Group tasks_;
};

TEST(Host, TalksToTheRunnerAndComesBack) {
  testutil::TempDir dir;
  StandInRunner runner(dir.path() + "/host.sock");
  std::mutex mu;
  std::vector<std::string> viewer;
  Hands hands({.display = ""});
  (void)hands.Detect();
  // The short retry keeps the reconnect at the end of the test quick.
  Host host({.socket = dir.path() + "/host.sock",
             .hands = &hands,
             .retry = {50ms},
             .log = {},
             .viewer = [&](const std::string& s, const Json& m) {
               std::lock_guard lock(mu);
               viewer.push_back(s + " " + base::Marshal(m));
             }});
  auto [ctx, cancel] = WithCancel(Context::Background());
  safego::Group g;
  // The host's connection and the queue of input events run as two tasks, so acknowledgements may
  // come later than the messages that caused them.
  g.Go(ctx, "host", [&](const Context& c) { return host.Run(c); });
  g.Go(ctx, "hands", [&](const Context& c) -> Result<> {
    hands.Drain(c);
    return {};
  });

  auto caps = runner.Next();
  ASSERT_TRUE(caps);
  // No display was given, so the host reports no way to inject input.
  EXPECT_EQ(base::Marshal(*caps), R"({"type":"caps","inject":"","clipboard":false})");
  EXPECT_EQ(runner.bearer(), "Bearer desk");
  runner.Send(R"({"type":"keepalive"})");
  runner.Send(R"({"type":"open","session":"s1"})");
  runner.Send(R"({"type":"open","session":"s2"})");
  runner.Send(R"({"type":"control","session":"s1","on":true,"clipboard":true})");
  runner.Send(R"({"type":"result","session":"s1","seq":4,"code":"screen_input_rate"})");
  runner.Send(R"({"type":"do","session":"s1","seq":5,"event":{"kind":"move","x":0.5,"y":0.5}})");
  // A sequence number of 0 asks for no answer, which is why no acknowledgement for it is expected
  // below. Number 6 has a kind that is not a string and is answered as invalid, while the event
  // for the unknown session "nobody" is ignored.
  runner.Send(R"({"type":"do","session":"s1","seq":0,"event":{"kind":"up"}})");
  runner.Send(R"({"type":"do","session":"s1","seq":6,"event":{"kind":7}})");
  runner.Send(R"({"type":"do","session":"nobody","seq":7,"event":{"kind":"move"}})");
  // Without a media engine an offer cannot be answered with a picture:
  // the session ends.
  runner.Send(R"({"type":"signal","session":"s2","data":{"kind":"offer","sdp":"v=0"}})");
  auto status = runner.Next();
  ASSERT_TRUE(status);
  EXPECT_EQ(base::Marshal(*status), R"({"type":"status","session":"s2","code":"screen_rtc_capture_failed"})");
  // The status for s2 does not show that the hands have finished, so the acknowledgements are
  // waited for separately.
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard lock(mu);
      if (viewer.size() >= 4) break;
    }
    std::this_thread::sleep_for(25ms);
  }
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(viewer, (std::vector<std::string>{
                          R"(s1 {"type":"control","on":true,"code":"","clipboard":true})",
                          R"(s1 {"type":"ack","seq":4,"code":"screen_input_rate"})",
                          R"(s1 {"type":"ack","seq":5,"code":"screen_input_unsupported"})",
                          R"(s1 {"type":"ack","seq":6,"code":"screen_input_invalid"})",
                      }));
  }
  // The failed offer ended s2 only; s1 stays open and under control.
  EXPECT_EQ(host.Sessions(), std::set<std::string>{"s1"});
  EXPECT_EQ(host.Controlled(), std::set<std::string>{"s1"});

  // The runner goes away: everything is forgotten, and the host comes back
  // and says what it can do again.
  runner.Drop();
  // The second caps message proves the reconnect, so the counts and sets below are read after the
  // old connection's state was dropped.
  auto again = runner.Next();
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["type"], Json("caps"));
  EXPECT_EQ(runner.connections(), 2);
  EXPECT_TRUE(host.Sessions().empty());
  EXPECT_TRUE(host.Controlled().empty());
  cancel();
  (void)g.Wait();
}

// A media engine that records what the host asks of it.
class RecordingMedia : public Media {
 public:
  void SetEvents(Events ev) override { ev_ = std::move(ev); }
  void Open(const std::string& s) override { add("open " + s); }
  void Signal(const std::string& s, const Json& d) override { add("signal " + s + " " + base::Marshal(d)); }
  void Close(const std::string& s) override { add("close " + s); }
  void ToViewer(const std::string& s, const Json& m) override { add("viewer " + s + " " + base::Marshal(m)); }
  // Returns a copy made under the lock, because the host's task may be adding calls meanwhile.
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Public so that the test can play the media engine and raise its events itself.
  Events ev_;

 private:
  void add(std::string c) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(c));
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

TEST(Host, HandsTheViewersToItsMedia) {
  testutil::TempDir dir;
  StandInRunner runner(dir.path() + "/host.sock");
  RecordingMedia media;
  // There are no hands here, which shows that viewers are served without any means of input.
  Host host({.socket = dir.path() + "/host.sock", .hands = nullptr, .retry = {50ms}, .media = &media});
  auto [ctx, cancel] = WithCancel(Context::Background());
  safego::Group g;
  g.Go(ctx, "host", [&](const Context& c) { return host.Run(c); });
  ASSERT_TRUE(runner.Next());  // caps
  runner.Send(R"({"type":"open","session":"s1"})");
  runner.Send(R"({"type":"open","session":"s2"})");
  runner.Send(R"({"type":"signal","session":"s1","data":{"kind":"offer","sdp":"v=0"}})");
  // Data that is not an object, and the signal for an unknown session after it, must not reach the
  // media.
  runner.Send(R"({"type":"signal","session":"s1","data":"not an object"})");
  runner.Send(R"({"type":"signal","session":"nobody","data":{"kind":"offer","sdp":"v=0"}})");
  runner.Send(R"({"type":"control","session":"s1","on":true})");
  runner.Send(R"({"type":"close","session":"s2"})");
  // Seven messages were sent but five calls are due, since those two are dropped.
  for (int i = 0; i < 200 && media.Calls().size() < 5; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(media.Calls(), (std::vector<std::string>{
                               "open s1",
                               "open s2",
                               R"(signal s1 {"kind":"offer","sdp":"v=0"})",
                               R"(viewer s1 {"type":"control","on":true,"code":"","clipboard":false})",
                               "close s2",
                           }));
  // What the media sends goes to the runner: signalling wrapped with its
  // session, a viewer's control as it is, and a status that also ends the
  // session here. A status that is no screen code is dropped.
  media.ev_.signal("s1", Json::object({{"kind", "answer"}, {"sdp", "v=0"}}));
  // Dropped in the other direction too. With the invalid status below, five events leave three
  // messages for the runner.
  media.ev_.signal("s1", Json("not an object"));
  media.ev_.runner("s1", Json::object({{"type", "control"}, {"session", "s1"}, {"on", false}}));
  media.ev_.status("s1", "not a code");
  media.ev_.status("s1", "screen_rtc_capture_failed");
  std::vector<std::string> got;
  for (int i = 0; i < 3; ++i) {
    auto m = runner.Next();
    ASSERT_TRUE(m);
    got.push_back(base::Marshal(*m));
  }
  EXPECT_EQ(got, (std::vector<std::string>{
                     R"({"type":"signal","session":"s1","data":{"kind":"answer","sdp":"v=0"}})",
                     R"({"type":"control","session":"s1","on":false})",
                     R"({"type":"status","session":"s1","code":"screen_rtc_capture_failed"})",
                 }));
  // The status ended s1, and s2 was closed by the runner earlier.
  EXPECT_TRUE(host.Sessions().empty());
  EXPECT_TRUE(host.Controlled().empty());
  // The runner goes: the media lets go of every session left.
  runner.Send(R"({"type":"open","session":"s3"})");
  // The drop must not overtake the open, or there would be no session for the media to close.
  for (int i = 0; i < 200 && !host.Sessions().contains("s3"); ++i) std::this_thread::sleep_for(10ms);
  runner.Drop();
  ASSERT_TRUE(runner.Next());  // caps again
  // Closing comes before the new caps message, so it is already recorded here.
  EXPECT_EQ(media.Calls().back(), "close s3");
  cancel();
  (void)g.Wait();
}

// Runs the saved fuzz inputs as an ordinary test, without a fuzzer.
TEST(Host, FuzzCorpusReplays) { testutil::ExpectCorpusReplays("/fuzz/corpus/host", LLVMFuzzerTestOneInput); }

}  // namespace
}  // namespace qvl::deskhost
