// The screen routes of the calls feature through the built runner, on a
// virtual X11 display of the test's own: the ask view, single frames, the
// frames WebSocket with its asks, and remote input on the control stream
// behind the person's switches and the stop switch.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/image/image.hpp"
#include "platform/net/websocket.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/sharing/screenshare/test_display.hpp"
#include "tests/e2e_support.hpp"
#include "tests/screen_support.hpp"

namespace qvl::e2e {
namespace {

using base::Json;
using namespace std::chrono_literals;

constexpr std::string_view kToken = "calls-screen-token";

// A runner whose HOME is a folder of the test's, on `display` (none when
// empty).
struct Env : ScreenRunner {
  explicit Env(const std::string& display = "") : ScreenRunner("qvl-calls-", kToken, display) {}
};

// Reads text messages until one whose `type` is `type` (binary messages and
// other types are skipped); null when the socket ends first.
std::optional<Json> Await(net::WebSocket& ws, std::string_view type, std::vector<Json>* seen = nullptr) {
  return AwaitType(ws, type, 400, seen);
}

// Sends remote input `event` as number `seq` and reads its input_result;
// null, with the test failed, when the message cannot be sent, and null when
// the socket ends first.
std::optional<Json> Input(net::WebSocket& ws, int seq, std::string_view event) {
  // `event` is spliced in as it stands, so it must already be JSON text. With seq 1 the message
  // reads {"type":"input","seq":1,"event":{...}}.
  if (!ws.Write(R"({"type":"input","seq":)" + std::to_string(seq) + R"(,"event":)" + std::string(event) + "}")) {
    // The ASSERT macros of gtest return void and cannot be used in a function that returns a
    // value, so the failure is recorded here and the caller stops on the null.
    ADD_FAILURE() << "input " << seq << " was not sent";
    return std::nullopt;
  }
  // The first input_result is taken whatever its `seq`, so inputs go one at a time: a second one
  // sent before this read could be given the answer of the first.
  return Await(ws, "input_result");
}

// Sends remote input `event` as number `seq`, which must leave the pointer
// on `x` where it was; its input_result in `*result`.
void InputNotPosted(net::WebSocket& ws, screenshare::TestDisplay& x, int seq, std::string_view event, Json* result) {
  const auto before = x.Pointer();
  // A failed read shows as -1. Without this check two failed reads would compare equal below, and
  // the test would pass without having seen the pointer.
  ASSERT_NE(before.first, -1) << "xdotool did not say where the pointer is";
  auto got = Input(ws, seq, event);
  // ASSERT leaves only this function, with `*result` untouched. Callers therefore wrap the call in
  // ASSERT_NO_FATAL_FAILURE, or they would go on to read an empty result.
  ASSERT_TRUE(got);
  *result = std::move(*got);
  // The pointer is read again only after the runner has answered. An event aimed at the spot where
  // the pointer already stands would prove nothing here.
  EXPECT_EQ(x.Pointer(), before);
}

// The tests that need a display skip, rather than fail, when either program is missing.
bool HaveTools() { return proc::LookPath("ffmpeg").has_value() && proc::LookPath("xdotool").has_value(); }

// One runner is taken through its refusals in a fixed order: no token, sharing off, no display,
// work profile. Files written for one step stay for the next, so a moved step would meet another
// refusal.
TEST(CallsScreen, AskAndFrameRefusals) {
  Env e;
  // Built by hand, with no Authorization header, because this request has to arrive without the
  // token.
  net::ClientRequest anon;
  anon.url = e.runner->Base() + "/screen/frame";
  anon.timeout = 10s;
  auto no_token = net::Client().Do(Context::Background(), anon);
  ASSERT_TRUE(no_token);
  EXPECT_EQ(no_token->status, 401);
  EXPECT_EQ(e.Do("PUT", "/screen/frame").status, 405);

  auto ask = e.Do("GET", "/screen/ask");
  EXPECT_EQ(ask.status, 200);
  // The whole body is compared, so a new key in the idle view fails here. TrimSpace only drops
  // whitespace around it.
  EXPECT_EQ(base::TrimSpace(ask.body), R"({"asking":false,"waiting":0,"watching":0})");

  auto off = e.Do("GET", "/screen/frame");
  EXPECT_EQ(off.status, 404) << off.body;
  auto body = base::Unmarshal(off.body);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["error"].as_string(), "screen_off");
  EXPECT_EQ((*body)["message"].as_string(),
            "this machine does not share its screen: the switch is a file on the machine itself "
            "(~/.quorvel/screen-on), and nothing outside it can turn it on");

  // Sharing on, but this runner has no display: a clear refusal, never a
  // made-up picture.
  e.on("screen-on");
  auto none = e.Do("GET", "/screen/frame");
  EXPECT_EQ(none.status, 503) << none.body;
  body = base::Unmarshal(none.body);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["error"].as_string(), "screen_no_display");

  e.on("profile.json", R"({"privacy":"work"})");
  auto work = e.Do("GET", "/screen/frame");
  // Sharing is still on and there is still no display, yet the answer is 403 and not the 503
  // above: the privacy refusal wins over the missing display. The profile was written while the
  // runner was up, so it takes effect without a restart.
  EXPECT_EQ(work.status, 403);
  body = base::Unmarshal(work.body);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["error"].as_string(), "machine_is_work");
  // On a WebSocket the refusal is no HTTP status: the dial succeeds, then the code comes as a
  // message and the socket closes with 1000, the normal closure.
  auto ws = e.Dial("/screen/stream");
  ASSERT_TRUE(ws);
  ASSERT_NO_FATAL_FAILURE(ExpectEnded(*ws, "machine_is_work", 400));
  EXPECT_EQ(ws->PeerClose()->code, 1000);
}

TEST(CallsScreen, FrameOfTheDisplay) {
  // The retro background gives the screen something to show; a plain black one is refused, as
  // BlackDisplayIsBlank checks.
  screenshare::TestDisplay x({.retro = true, .size = "650x490x24"});
  if (!x.ok() || !HaveTools()) GTEST_SKIP() << "Xvfb, ffmpeg or xdotool is not installed";
  Env e(x.name());
  e.on("screen-on");
  auto f = e.Do("GET", "/screen/frame");
  ASSERT_EQ(f.status, 200) << f.body;
  EXPECT_EQ(f.header.Get("Content-Type"), "image/png");
  EXPECT_EQ(f.header.Get("Cache-Control"), "no-store");
  auto img = image::Decode(f.body);
  ASSERT_TRUE(img) << img.error().Message();
  // The picture has the display's own 650 by 490, so the frame route neither scales nor crops it.
  EXPECT_EQ(img->width, 650);
  EXPECT_EQ(img->height, 490);
}

TEST(CallsScreen, BlackDisplayIsBlank) {
  screenshare::TestDisplay x({.retro = false});
  if (!x.ok() || !HaveTools()) GTEST_SKIP() << "Xvfb, ffmpeg or xdotool is not installed";
  Env e(x.name());
  e.on("screen-on");
  auto f = e.Do("GET", "/screen/frame");
  // The status is the same 503 as for a runner with no display; only the error code tells the two
  // apart.
  EXPECT_EQ(f.status, 503);
  auto body = base::Unmarshal(f.body);
  ASSERT_TRUE(body) << f.body;
  EXPECT_EQ((*body)["error"].as_string(), "screen_blank");
}

// The viewer dials before sharing is on, and the one socket then goes through asking, hello,
// frames and the end. Each Await drops what it skips, so the checks must follow the order in which
// the runner sends.
TEST(CallsScreen, StreamAsksThenSendsFrames) {
  screenshare::TestDisplay x({.retro = true, .size = "650x490x24"});
  if (!x.ok() || !HaveTools()) GTEST_SKIP() << "Xvfb, ffmpeg or xdotool is not installed";
  Env e(x.name());
  auto ws = e.Dial("/screen/stream?fps=25");
  ASSERT_TRUE(ws);
  auto asking = Await(*ws, "status");
  ASSERT_TRUE(asking);
  EXPECT_EQ(base::Marshal(*asking), R"({"code":"screen_asking","type":"status"})");
  auto view = base::Unmarshal(e.Do("GET", "/screen/ask").body);
  ASSERT_TRUE(view);
  EXPECT_TRUE((*view)["asking"].as_bool());
  EXPECT_EQ((*view)["waiting"].as_int(), 1);
  // The key is absent, not false, because this viewer asks only to watch.
  // RemoteInputPassesTheSwitchesAndTheStop sees it as true.
  EXPECT_FALSE(view->contains("control"));

  // The person switches sharing on at the machine.
  e.on("screen-on");
  auto hello = Await(*ws, "hello");
  ASSERT_TRUE(hello);
  // The dial asked for fps=25 and the runner answers 10: the rate is capped, and hello tells the
  // viewer the rate it really gets.
  EXPECT_EQ(base::Marshal(*hello), R"({"fps":10,"inputAllowed":false,"inputSupported":true,"type":"hello"})");
  auto frame = Await(*ws, "frame");
  ASSERT_TRUE(frame);
  EXPECT_EQ((*frame)["seq"].as_int(), 1);
  EXPECT_EQ((*frame)["w"].as_int(), 650);
  EXPECT_EQ((*frame)["h"].as_int(), 490);
  std::optional<net::Message> picture;
  // A frame is a text message with its number and size, then a binary one with the picture. Await
  // skips binary messages, so the socket is read directly here; the limit of 20 ends the loop if
  // only text keeps coming.
  for (int i = 0; i < 20 && !picture; ++i) {
    auto m = ws->Read(20s);
    ASSERT_TRUE(m);
    if (m->binary) picture = std::move(*m);
  }
  ASSERT_TRUE(picture);
  // The stream sends JPEG, where the single-frame route answers with PNG.
  EXPECT_EQ(image::Format(picture->data), "jpeg");
  view = base::Unmarshal(e.Do("GET", "/screen/ask").body);
  ASSERT_TRUE(view);
  EXPECT_FALSE((*view)["asking"].as_bool());
  // The same viewer was counted under `waiting` before the switch and is now counted under
  // `watching`.
  EXPECT_EQ((*view)["watching"].as_int(), 1);

  ASSERT_TRUE(ws->Write(R"({"type":"ping","t":123})"));
  auto pong = Await(*ws, "pong");
  ASSERT_TRUE(pong);
  // `t` comes back as the number it was sent as, not as a string.
  EXPECT_EQ(base::Marshal(*pong), R"({"t":123,"type":"pong"})");
  ASSERT_TRUE(ws->Write(R"({"type":"ping"})"));
  pong = Await(*ws, "pong");
  ASSERT_TRUE(pong);
  EXPECT_TRUE((*pong)["t"].is_null());

  // Input on the plain stream is never posted.
  Json result;
  ASSERT_NO_FATAL_FAILURE(InputNotPosted(*ws, x, 1, R"({"kind":"click","x":0.9,"y":0.9,"button":"left"})", &result));
  EXPECT_EQ(base::Marshal(result), R"({"code":"screen_input_owner_session_required","seq":1,"type":"input_result"})");

  // Sharing switched off at the machine ends the stream with its code.
  e.off("screen-on");
  std::vector<Json> seen;
  // Frames sent before the runner noticed the missing file may still arrive first; Await passes
  // over them to the status.
  auto end = Await(*ws, "status", &seen);
  ASSERT_TRUE(end);
  EXPECT_EQ((*end)["code"].as_string(), "screen_off");
}

TEST(CallsScreen, ControlStreamNeedsTheOwner) {
  Env e;
  e.on("screen-on");
  // Dialled without OwnerHeader. Sharing is on, so the refusal can only be about the owner.
  auto ws = e.Dial("/screen/control/stream");
  ASSERT_TRUE(ws);
  ASSERT_NO_FATAL_FAILURE(ExpectEnded(*ws, "screen_input_owner_session_required", 400));
}

// One socket goes through the whole life of remote input: refused, allowed, replayed, stopped.
// Sequence numbers carry over from step to step, so a step added in between must keep them rising.
TEST(CallsScreen, RemoteInputPassesTheSwitchesAndTheStop) {
  screenshare::TestDisplay x({.retro = true, .size = "650x490x24"});
  if (!x.ok() || !HaveTools()) GTEST_SKIP() << "Xvfb, ffmpeg or xdotool is not installed";
  Env e(x.name());
  e.on("screen-on");
  auto ws = e.Dial("/screen/control/stream?fps=4", OwnerHeader());
  ASSERT_TRUE(ws);
  auto hello = Await(*ws, "hello");
  ASSERT_TRUE(hello);
  EXPECT_FALSE((*hello)["inputAllowed"].as_bool());
  auto asking = Await(*ws, "status");
  ASSERT_TRUE(asking);
  EXPECT_EQ((*asking)["code"].as_string(), "screen_input_asking");
  auto view = base::Unmarshal(e.Do("GET", "/screen/ask").body);
  ASSERT_TRUE(view);
  EXPECT_TRUE((*view)["control"].as_bool());

  // Before the person allows control, an event is refused and not posted.
  Json refused;
  // This refusal does not use up the number: seq 1 is sent again once control is allowed, and is
  // then accepted.
  ASSERT_NO_FATAL_FAILURE(InputNotPosted(*ws, x, 1, R"({"kind":"click","x":0.1,"y":0.1,"button":"left"})", &refused));
  EXPECT_NE(refused["code"].as_string(), "");

  // The person allows control at the machine.
  e.on("screen-input");
  // Waiting for this message shows that the runner has seen the new file. A click sent straight
  // after writing it could still be refused.
  auto control = Await(*ws, "control");
  ASSERT_TRUE(control);
  EXPECT_EQ(base::Marshal(*control), R"({"allowed":true,"type":"control"})");
  auto ok = Input(*ws, 1, R"({"kind":"click","x":0.5,"y":0.5,"button":"left"})");
  ASSERT_TRUE(ok);
  // An empty code means the event was performed; a refusal names its reason there.
  EXPECT_EQ(base::Marshal(*ok), R"({"code":"","seq":1,"type":"input_result"})");
  // Fractions are scaled by the display's size: 0.5 of 650 is 325, and 0.5 of 490 is 245.
  EXPECT_EQ(x.Pointer(), std::make_pair(325, 245));

  // A replayed sequence number is refused.
  std::this_thread::sleep_for(40ms);
  auto replay = Input(*ws, 1, R"({"kind":"click","x":0.2,"y":0.2,"button":"left"})");
  ASSERT_TRUE(replay);
  EXPECT_EQ((*replay)["code"].as_string(), "screen_input_invalid");

  // The stop switch holds remote input on the control stream for good.
  auto stop = e.Do("POST", "/stop", R"({"by":"test"})");
  ASSERT_EQ(stop.status, 200) << stop.body;
  std::this_thread::sleep_for(40ms);
  // Number 2 is fresh, so the refusal comes from the stop and not from the replay check.
  auto held = Input(*ws, 2, R"({"kind":"click","x":0.8,"y":0.8,"button":"left"})");
  ASSERT_TRUE(held);
  EXPECT_EQ((*held)["code"].as_string(), "screen_input_stopped");
  // This covers both refused clicks: the replay would have moved the pointer to about (130, 98),
  // and this one to about (520, 392).
  EXPECT_EQ(x.Pointer(), std::make_pair(325, 245));
  // While stopped, the plain stream and the frame route are refused by the
  // guard; the control stream still reaches its handler.
  EXPECT_EQ(e.Do("GET", "/screen/frame").status, 423);
  ASSERT_TRUE(ws->Write(R"({"type":"stop"})"));
}

TEST(CallsScreen, RevokedInputStopsTheSession) {
  screenshare::TestDisplay x({.retro = true, .size = "650x490x24"});
  if (!x.ok() || !HaveTools()) GTEST_SKIP() << "Xvfb, ffmpeg or xdotool is not installed";
  Env e(x.name());
  e.on("screen-on");
  e.on("screen-input");
  // Both switches are on before the dial, so hello already allows input and there is no asking to
  // wait for.
  auto ws = e.Dial("/screen/control/stream?fps=10", OwnerHeader());
  ASSERT_TRUE(ws);
  auto hello = Await(*ws, "hello");
  ASSERT_TRUE(hello);
  EXPECT_TRUE((*hello)["inputAllowed"].as_bool());
  auto ok = Input(*ws, 1, R"({"kind":"key","key":"Tab"})");
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)["code"].as_string(), "");
  // The person removes the input switch: the next event is refused, and so
  // is every one after it on this socket, even once the switch is back.
  e.off("screen-input");
  std::this_thread::sleep_for(40ms);
  auto off = Input(*ws, 2, R"({"kind":"key","key":"Tab"})");
  ASSERT_TRUE(off);
  // The first event after the removal names the switch. The later one gets screen_input_stopped
  // although the file is back, so the refusal belongs to the session and not to the file.
  EXPECT_EQ((*off)["code"].as_string(), "screen_input_off");
  e.on("screen-input");
  std::this_thread::sleep_for(40ms);
  auto stopped = Input(*ws, 3, R"({"kind":"key","key":"Tab"})");
  ASSERT_TRUE(stopped);
  EXPECT_EQ((*stopped)["code"].as_string(), "screen_input_stopped");
}

TEST(CallsScreen, AgentsAnnounceAndArePaused) {
  Env e;
  // The runner tidies what an agent sends: the long tool name becomes "drag", the project is the
  // last folder of `cwd` despite its trailing slash, and runs of spaces in `doing` shrink to one.
  auto touch = e.Do("POST", "/screen/agents/touch",
                    R"({"session":"s-1","tool":"mcp__computer-use__computer_left_click_drag","cwd":"/work/site/",)"
                    R"("doing":"moves the   window"})");
  ASSERT_EQ(touch.status, 200) << touch.body;
  EXPECT_EQ(base::TrimSpace(touch.body), R"({"paused":false,"pauseMinutes":30})");
  auto list = base::Unmarshal(e.Do("GET", "/screen/agents").body);
  ASSERT_TRUE(list);
  ASSERT_EQ((*list)["agents"].size(), 1u);
  const Json& a = (*list)["agents"][0];
  EXPECT_EQ(a["session"].as_string(), "s-1");
  EXPECT_EQ(a["agent"].as_string(), "Claude Code");
  EXPECT_EQ(a["project"].as_string(), "site");
  EXPECT_EQ(a["tool"].as_string(), "drag");
  EXPECT_EQ(a["doing"].as_string(), "moves the window");
  EXPECT_EQ(e.Do("POST", "/screen/agents/touch", R"({"tool":"click"})").status, 400);
  EXPECT_EQ(e.Do("POST", "/screen/agents/pause", R"({})").status, 400);
  // `on` must be a JSON boolean; a string is refused, not read as true.
  EXPECT_EQ(e.Do("POST", "/screen/agents/pause", R"({"on":"yes"})").status, 400);
  auto pause = base::Unmarshal(e.Do("POST", "/screen/agents/pause", R"({"on":true})").body);
  ASSERT_TRUE(pause);
  EXPECT_TRUE((*pause)["paused"].as_bool());
  EXPECT_TRUE((*pause)["until"].is_string());
  // An agent learns of the pause from the answer to its own touch, so the same session touches
  // again.
  touch = e.Do("POST", "/screen/agents/touch", R"({"session":"s-1","tool":"click"})");
  EXPECT_NE(touch.body.find(R"("paused":true)"), std::string::npos) << touch.body;
  // The default is true, so an answer without the key fails the check too.
  EXPECT_EQ(base::Unmarshal(e.Do("POST", "/screen/agents/pause", R"({"on":false})").body)->value("paused", true),
            false);
  // The stop switch holds the agents, and the touch route still answers
  // them while stopped, with the reason.
  ASSERT_EQ(e.Do("POST", "/stop", R"({"by":"test"})").status, 200);
  auto held = e.Do("POST", "/screen/agents/touch", R"({"session":"s-2","tool":"screenshot"})");
  ASSERT_EQ(held.status, 200) << held.body;
  auto j = base::Unmarshal(held.body);
  ASSERT_TRUE(j);
  EXPECT_TRUE((*j)["paused"].as_bool());
  EXPECT_TRUE((*j)["reason"].as_string().starts_with("Человек за этой машиной нажал «Стоп»")) << held.body;
}

TEST(CallsScreen, GrantsAsk) {
  Env e;
  auto bad = e.Do("POST", "/screen/grants/ask", R"({"need":["camera"]})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_NE(bad.body.find("grants_unknown"), std::string::npos);
  auto asked = e.Do("POST", "/screen/grants/ask", R"({"need":["screen","accessibility"]})");
  EXPECT_EQ(asked.status, 202) << asked.body;
  EXPECT_EQ(base::TrimSpace(asked.body), R"({"asked":true})");
  auto view = base::Unmarshal(e.Do("GET", "/screen/ask").body);
  ASSERT_TRUE(view);
  // The names come back sorted, not in the order asked, and the refused "camera" left nothing
  // behind.
  EXPECT_EQ(base::Marshal((*view)["grants"]["need"]), R"(["accessibility","screen"])");
  // Asking again for a part of what was just asked counts as a repeat: 200 with `recent`, where
  // the first ask got 202.
  auto again = e.Do("POST", "/screen/grants/ask", R"({"need":["screen"]})");
  EXPECT_EQ(again.status, 200);
  EXPECT_NE(again.body.find(R"("recent":true)"), std::string::npos) << again.body;
}

TEST(CallsScreen, DesksWithoutAManager) {
  Env e;
  auto list = e.Do("GET", "/screen/control/desks");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(base::TrimSpace(list.body), R"({"supported":false,"desks":[],"control":false})");
  e.on("screen-input");
  list = e.Do("GET", "/screen/control/desks");
  // `control` follows the screen-input file at each request, even though desks themselves are
  // unsupported here.
  EXPECT_EQ(base::TrimSpace(list.body), R"({"supported":false,"desks":[],"control":true})");
  auto made = e.Do("POST", "/screen/control/desks");
  EXPECT_EQ(made.status, 501);
  EXPECT_NE(made.body.find("desk_unsupported"), std::string::npos) << made.body;
  EXPECT_EQ(e.Do("DELETE", "/screen/control/desks/desk-1").status, 501);
}

TEST(CallsScreen, Voice) {
  Env e;
  auto status = base::Unmarshal(e.Do("GET", "/voice/status").body);
  ASSERT_TRUE(status);
  EXPECT_FALSE((*status)["ready"].as_bool());
  EXPECT_FALSE((*status)["installed"].as_bool());
  // The body is checked before the voice is looked for: these bad bodies get 400 while no voice is
  // installed, and the good one below gets 503.
  EXPECT_EQ(e.Do("POST", "/voice/speak", "not json").status, 400);
  EXPECT_EQ(e.Do("POST", "/voice/speak", R"({"text":1})").status, 400);
  // 70000 letters exceed the limit of 65536 bytes, though the JSON itself is well formed.
  EXPECT_EQ(e.Do("POST", "/voice/speak", R"({"text":")" + std::string(70000, 'a') + R"("})").status, 400)
      << "a body over 64 KiB";
  auto absent = e.Do("POST", "/voice/speak", R"({"text":"hello"})");
  EXPECT_EQ(absent.status, 503);
  EXPECT_NE(absent.body.find("voice_absent"), std::string::npos) << absent.body;
  // A stand-in piper that writes its model's name as the audio.
  ASSERT_TRUE(base::MkdirAll(e.home.sub(".quorvel/voices"), 0700));
  // The file name is all the runner has to go on: en_US-amy.onnx is listed as voice "en_US-amy"
  // with language "en", the part before the underscore.
  ASSERT_TRUE(base::WriteFileAtomic(e.home.sub(".quorvel/voices/en_US-amy.onnx"), "model", 0600));
  ASSERT_TRUE(base::MkdirAll(e.home.sub(".quorvel/piper"), 0700));
  // The script walks its arguments, keeps the values after --output_file and --model, and writes
  // RIFF and the model's file name to the output. Mode 0755 matters, since the runner has to
  // execute it.
  ASSERT_TRUE(base::WriteFileAtomic(e.home.sub(".quorvel/piper/piper"),
                                    "#!/bin/sh\nwhile [ $# -gt 0 ]; do case \"$1\" in --output_file) out=\"$2\"; shift;; "
                                    "--model) m=\"$2\"; shift;; esac; shift; done\nprintf 'RIFF%s' \"$(basename \"$m\")\" > "
                                    "\"$out\"\n",
                                    0755));
  // The same runner finds the new files without a restart.
  status = base::Unmarshal(e.Do("GET", "/voice/status").body);
  ASSERT_TRUE(status);
  EXPECT_TRUE((*status)["ready"].as_bool()) << base::Marshal(*status);
  EXPECT_EQ(base::Marshal((*status)["voices"]), R"([{"name":"en_US-amy","lang":"en"}])");
  auto said = e.Do("POST", "/voice/speak", R"({"text":"hello","lang":"en"})");
  ASSERT_EQ(said.status, 200) << said.body;
  EXPECT_EQ(said.header.Get("Content-Type"), "audio/wav");
  // The body shows both that the model was chosen for "en" and that the file written by the
  // program is what the route returns.
  EXPECT_EQ(said.body, "RIFFen_US-amy.onnx");
  auto blank = e.Do("POST", "/voice/speak", R"({"text":"   "})");
  // Blank text is still a string, so it passes the body check and fails only at the speaking step,
  // with 502 and not 400.
  EXPECT_EQ(blank.status, 502);
  EXPECT_NE(blank.body.find("nothing to say"), std::string::npos) << blank.body;
}

}  // namespace
}  // namespace qvl::e2e
