// The screen host's pictures against a viewer of the test's own: a second
// peer connection that offers to receive video and opens a data channel,
// on a virtual display of the test's own.
#include "runner/internal/sharing/deskmedia/media.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "platform/browserpool/devtools.hpp"
#include "platform/browserpool/singleton.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/testutil.hpp"
#include "platform/safego/safego.hpp"
#include "runner/internal/sharing/deskmedia/test_viewer.hpp"
#include "runner/internal/sharing/screenshare/test_display.hpp"

namespace qvl::deskmedia {
namespace {

using namespace std::chrono_literals;
using base::Json;
using testing::Viewer;

// What the engine told, in order.
struct Told {
  // Guards the three containers below, which the engine's callbacks fill while the test's own
  // thread waits on cv and reads them.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Json> signals;  // {"session", "data"}
  std::vector<std::string> statuses;
  std::vector<Json> runner;
  // Takes mu itself, so a caller must not already hold it.
  void add(std::deque<Json>& q, Json j) {
    std::lock_guard lock(mu);
    q.push_back(std::move(j));
    cv.notify_all();
  }
  // The statuses once `n` have come within ten seconds, sorted; none
  // when they did not.
  std::vector<std::string> sortedStatuses(size_t n) {
    std::unique_lock lock(mu);
    // The count must match exactly: with n = 2 and a third status already in, the wait runs out
    // and the list comes back empty, so surplus statuses fail a test as missing ones do. Sorting
    // the copy lets sessions end in any order.
    if (!cv.wait_for(lock, 10s, [&] { return statuses.size() == n; })) return {};
    std::vector<std::string> out = statuses;
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Polls every 20 ms, for state such as Branches() and Capturing() that no condition variable
// announces. The predicate is tried once more after the limit, so a change during the last sleep
// still counts.
template <typename F>
bool eventually(F pred, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

// The handlers hold `told` by reference, so it must outlive the engine's run. The tests declare
// Told before Running, which makes it die later.
void listen(Engine& media, Told& told) {
  media.SetEvents({
      .signal = [&](const std::string& s, const Json& d) { told.add(told.signals, Json::object({{"session", s}, {"data", d}})); },
      .status =
          [&](const std::string& s, std::string_view code) {
            std::lock_guard lock(told.mu);
            told.statuses.push_back(s + " " + std::string(code));
            told.cv.notify_all();
          },
      .runner =
          [&](const std::string&, const Json& m) {
            std::lock_guard lock(told.mu);
            told.runner.push_back(m);
            told.cv.notify_all();
          },
  });
}

// The engine running, its events going to `told`, until the end of the test.
struct Running {
  // The handlers are set before the loop starts, so its first events already have somewhere to go.
  Running(Engine& e, Told& told) {
    listen(e, told);
    tasks.Go(ctx, "media", [&e](const Context& c) { return e.Run(c); });
  }
  // Run ends with its context, so the cancel has to come before the wait. Once the wait is over
  // nothing calls into the engine or `told`, which were declared earlier and are still alive here.
  ~Running() {
    cancel();
    (void)tasks.Wait();
  }
  // Must stay the first member: ctx and cancel are references into it, and members are initialised
  // in the order they are declared. tasks comes last and so is destroyed before the context it
  // uses.
  std::pair<Context, std::function<void()>> pair = WithCancel(Context::Background());
  Context& ctx = pair.first;
  std::function<void()>& cancel = pair.second;
  safego::Group tasks;
};

// Takes one session through its whole life: open, offer, answer, candidates, frames, channel
// messages both ways and close. Each stage relies on the one before it, hence the ASSERTs where
// going on would be pointless.
TEST(Media, AViewerGetsPicturesAndItsChannel) {
  screenshare::TestDisplay x({});
  if (!x.ok()) GTEST_SKIP() << "no Xvfb on this machine";
  // The short idle and stats times let the capture's stop and the first host-stats message come
  // well within the waits below.
  Engine media({.display = x.name(), .fps = 15, .idle = 300ms, .stats_every = 300ms});
  ASSERT_TRUE(media.ok()) << media.missing();
  Told told;
  Running run(media, told);

  // Taken before Open, so the printed time includes starting the capture as well as the
  // negotiation.
  const auto opened = std::chrono::steady_clock::now();
  media.Open("s1");
  Viewer viewer;
  // The viewer's candidates may reach the host before its offer is
  // applied: they wait for it.
  viewer.on_candidate = [&](unsigned mline, const std::string& c) {
    // Called from inside the viewer's WebRTC element, possibly while Offer() is still running, so
    // it has to be set before Offer() is called.
    media.Signal("s1", Json::object({{"kind", "candidate"},
                                     {"candidate", Json::object({{"candidate", c}, {"sdpMLineIndex", static_cast<int64_t>(mline)}})}}));
  };
  const std::string offer = viewer.Offer();
  ASSERT_FALSE(offer.empty());
  // The empty iceServers list names no STUN or TURN server; both peers are on this machine.
  media.Signal("s1", Json::object({{"kind", "offer"}, {"sdp", offer}, {"iceServers", Json::array()}}));

  bool answered = false;
  bool ended = false;
  int candidates = 0;
  const auto limit = std::chrono::steady_clock::now() + 20s;
  // Needs both the answer and the end of candidates. Each wait below lasts at most a second, so
  // the 20 second limit is looked at again even when nothing arrives.
  while (!(answered && ended) && std::chrono::steady_clock::now() < limit) {
    Json m;
    {
      std::unique_lock lock(told.mu);
      if (!told.cv.wait_for(lock, 1s, [&] { return !told.signals.empty(); })) continue;
      // The message is taken out under the lock but handled after it is released; otherwise the
      // engine's callbacks would block while viewer.Answer waits for its own peer connection.
      m = told.signals.front();
      told.signals.pop_front();
    }
    EXPECT_EQ(m["session"], Json("s1"));
    const Json& d = m["data"];
    if (d["kind"] == Json("answer")) {
      ASSERT_FALSE(answered);
      ASSERT_TRUE(viewer.Answer(d["sdp"].as_string()));
      // The answer has to mirror the offer: the viewer only receives, so the host's side is
      // send-only.
      EXPECT_NE(d["sdp"].as_string().find("a=sendonly"), std::string::npos) << d["sdp"].as_string();
      EXPECT_NE(d["sdp"].as_string().find("VP8/90000"), std::string::npos);
      answered = true;
    } else if (d["kind"] == Json("candidate")) {
      ASSERT_TRUE(answered) << "a candidate came before the answer";
      // A null candidate is the end-of-candidates mark. It is neither counted nor handed to the
      // viewer.
      if (d["candidate"].is_null()) {
        ended = true;
        continue;
      }
      ++candidates;
      const Json& c = d["candidate"];
      EXPECT_TRUE(c["candidate"].as_string().starts_with("candidate:"));
      EXPECT_FALSE(c["sdpMid"].as_string().empty());
      viewer.AddCandidate(static_cast<unsigned>(c["sdpMLineIndex"].as_int()), c["candidate"].as_string());
    }
  }
  ASSERT_TRUE(answered);
  EXPECT_TRUE(ended) << "no end of candidates";
  EXPECT_GT(candidates, 0);
  EXPECT_EQ(media.Branches(), 1);

  ASSERT_TRUE(viewer.WaitFor([&] { return viewer.frames_ > 0; })) << "no decoded frame";
  // Read without the viewer's lock: first_frame_ is written once, together with the step of
  // frames_ from 0 to 1, and WaitFor has already seen that step under the mutex.
  const auto first = std::chrono::duration_cast<std::chrono::milliseconds>(viewer.first_frame_ - opened);
  std::printf("time from open to the first decoded frame: %lld ms\n", static_cast<long long>(first.count()));

  ASSERT_TRUE(viewer.WaitFor([&] { return viewer.open_; })) << "the data channel did not open";
  // Four messages with different fates: the ping is answered on the channel, the input with seq 3
  // goes to the runner, and the input with seq -1 and the text that is not JSON must lead to
  // nothing.
  viewer.Send(R"({"type":"ping","t":42})");
  viewer.Send(R"({"type":"in","seq":3,"e":{"kind":"move","x":0.5,"y":0.5}})");
  viewer.Send(R"({"type":"in","seq":-1,"e":{"kind":"move"}})");
  viewer.Send("not json");
  EXPECT_TRUE(viewer.WaitFor([&] { return viewer.Got(R"({"type":"pong","t":42})"); })) << "no pong";
  {
    std::unique_lock lock(told.mu);
    ASSERT_TRUE(told.cv.wait_for(lock, 10s, [&] { return !told.runner.empty(); }));
    // The engine rewrites the message on its way: type "in" becomes "input", the session's name is
    // added, and "e" is passed on as "event".
    EXPECT_EQ(base::Marshal(told.runner.front()),
              R"({"type":"input","session":"s1","seq":3,"event":{"kind":"move","x":0.5,"y":0.5}})");
  }
  // The opposite direction: a message from the host's side reaches the viewer's channel as JSON
  // text with its keys in the same order.
  media.ToViewer("s1", Json::object({{"type", "ack"}, {"seq", 3}, {"code", ""}}));
  EXPECT_TRUE(viewer.WaitFor([&] { return viewer.Got(R"({"type":"ack","seq":3,"code":""})"); }));
  // Payload number 96 is the one the viewer put in its offer, so this also shows that the engine
  // kept to the offered number.
  EXPECT_TRUE(viewer.WaitFor([&] { return viewer.Got(R"("codecChoice":"VP8/90000 96")"); })) << "no host-stats";
  {
    std::lock_guard lock(told.mu);
    // Still one runner message after all four sends, so neither the ping nor the two bad messages
    // were passed on. No status means that they did not end the session either.
    EXPECT_EQ(told.runner.size(), 1u);
    EXPECT_TRUE(told.statuses.empty());
  }

  // Closing the session takes its branch off the capture; the capture
  // lives on a little, then stops.
  media.Close("s1");
  // Close only queues work for the loop, so the count is polled and not read once.
  EXPECT_TRUE(eventually([&] { return media.Branches() == 0; })) << media.Branches();
  EXPECT_TRUE(eventually([&] { return !media.Capturing(); }));
}

// Three sessions fail for three different reasons, and each must be told exactly one status.
TEST(Media, OffersThatCannotBeAnsweredEndTheSession) {
  screenshare::TestDisplay x({});
  if (!x.ok()) GTEST_SKIP() << "no Xvfb on this machine";
  Engine media({.display = x.name(), .fps = 10, .idle = 200ms});
  ASSERT_TRUE(media.ok()) << media.missing();
  Told told;
  Running run(media, told);
  media.Open("a");
  media.Open("b");
  media.Open("c");
  // No video section; an SDP that is no SDP; an offer without its text.
  media.Signal("a", Json::object({{"kind", "offer"}, {"sdp", "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"}}));
  media.Signal("b", Json::object({{"kind", "offer"}, {"sdp", "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n"}}));
  media.Signal("c", Json::object({{"kind", "offer"}}));
  EXPECT_EQ(told.sortedStatuses(3), (std::vector<std::string>{"a screen_rtc_capture_failed",
                                                              "b screen_rtc_capture_failed",
                                                              "c screen_rtc_capture_failed"}));
  // Read at once and not polled: when the last of the three statuses has been told, no failed
  // offer may still have a branch on the capture.
  EXPECT_EQ(media.Branches(), 0);
}

TEST(Media, AFailingCaptureEndsEverySession) {
  // A display that does not exist: the capture fails as soon as it starts.
  Engine media({.display = ":9371", .fps = 10, .idle = 200ms});
  // ok() holds although the display is missing: it tells whether the media elements are there, not
  // whether the display can be opened.
  ASSERT_TRUE(media.ok()) << media.missing();
  Told told;
  Running run(media, told);
  // No offer follows, so the two statuses can come only from the capture's own failure.
  media.Open("a");
  media.Open("b");
  EXPECT_EQ(told.sortedStatuses(2),
            (std::vector<std::string>{"a screen_rtc_capture_failed", "b screen_rtc_capture_failed"}));
  EXPECT_TRUE(eventually([&] { return !media.Capturing(); }));
}


// Headless Chromium as the viewer, driven over its DevTools pipe: the
// browser's own offer (with its retransmission, redundancy and error
// correction payloads) is answered, and the page decodes frames and gets a
// pong.
class Chromium {
 public:
  // Every early return leaves session_ empty, which is what ok() tests. The destructor copes with
  // a start that got only part of the way.
  explicit Chromium(const std::string& profile) : profile_(profile) {
    auto exe = proc::LookPath("chromium");
    if (!exe) return;
    int to[2];
    int from[2];
    // `to` carries commands to the browser and `from` its replies. Close-on-exec keeps the test's
    // own ends from leaking into the browser.
    if (::pipe2(to, O_CLOEXEC) != 0) return;
    if (::pipe2(from, O_CLOEXEC) != 0) {
      ::close(to[0]);
      ::close(to[1]);
      return;
    }
    proc::Command cmd{.argv = {*exe, "--remote-debugging-pipe", "--headless=new", "--user-data-dir=" + profile,
                               "--no-first-run", "--no-default-browser-check", "--disable-background-networking",
                               "--disable-component-update", "--disable-sync", "--disable-dev-shm-usage",
                               "--mute-audio", "--autoplay-policy=no-user-gesture-required",
                               // Host candidates as addresses, not mDNS names the host cannot resolve.
                               "--disable-features=WebRtcHideLocalIpsWithMdns"}};
    // Chromium refuses to start as root with its sandbox on.
    if (::geteuid() == 0) cmd.argv.push_back("--no-sandbox");
    cmd.argv.push_back("about:blank");
    proc::StartOptions so;
    // The order matters: first the end the browser reads, then the end it writes, as
    // --remote-debugging-pipe expects them on descriptors 3 and 4.
    so.extra_fds = {to[0], from[1]};
    // The browser's two ends are closed here afterwards whether or not it started. If this process
    // kept from[1] open, it would not see the end of the pipe when the browser exits.
    auto child = proc::Start(Context::Background(), cmd, so);
    ::close(to[0]);
    ::close(from[1]);
    if (!child) {
      ::close(to[1]);
      ::close(from[0]);
      return;
    }
    child_.emplace(std::move(*child));
    conn_ = browserpool::devtools::Conn::Start(browserpool::devtools::PipeTransport(to[1], from[0]));
    // The page may not exist yet when the pipe first answers. There are up to 200 tries with 50 ms
    // between them, so about ten seconds of sleeping plus the calls themselves.
    for (int i = 0; i < 200 && session_.empty(); ++i) {
      auto targets = conn_->Call(Context::Background(), "Target.getTargets", Json::object());
      if (!targets) return;
      for (const Json& t : (*targets)["targetInfos"].as_array()) {
        if (t["type"] != Json("page")) continue;
        // With flatten, the page's commands travel over this same connection, marked with the
        // session id that Eval passes along.
        auto att = conn_->Call(Context::Background(), "Target.attachToTarget",
                               Json::object({{"targetId", t["targetId"]}, {"flatten", true}}));
        if (att) session_ = (*att)["sessionId"].as_string();
        // Only the first page is tried in each round. If attaching failed, session_ is still empty
        // and the next round tries again.
        break;
      }
      if (session_.empty()) std::this_thread::sleep_for(50ms);
    }
  }
  ~Chromium() {
    if (conn_) conn_->Close();
    if (child_) {
      (void)child_->Kill();
      // A killed browser cannot remove its folder in the temporary folder.
      if (child_->Wait()) (void)browserpool::ClearSingleton(profile_, {.ended = child_->Pid()});
    }
  }
  [[nodiscard]] bool ok() const { return !session_.empty(); }
  // The value of a script's promise, or an error's text.
  Result<Json> Eval(const std::string& script) {
    // Needs ok(), since conn_ may be null otherwise. awaitPromise holds the reply until the
    // script's promise settles, so the scripts' own polling must fit within the 40 seconds.
    auto r = conn_->Call(Context::Background(), "Runtime.evaluate",
                         Json::object({{"expression", script}, {"awaitPromise", true}, {"returnByValue", true}}),
                         session_, 40s);
    if (!r) return Fail(r.error());
    // A script that throws or whose promise is rejected still gives a successful call; the failure
    // shows only in exceptionDetails.
    if (r->contains("exceptionDetails")) return Fail(Error(base::Marshal((*r)["exceptionDetails"])));
    return (*r)["result"]["value"];
  }

 private:
  std::string profile_;
  std::optional<proc::Child> child_;
  std::shared_ptr<browserpool::devtools::Conn> conn_;
  std::string session_;
};

TEST(Media, ChromiumAsTheViewer) {
  if (!proc::LookPath("chromium")) GTEST_SKIP() << "chromium is not installed (scripts/setup.sh installs it)";
  screenshare::TestDisplay x({});
  if (!x.ok()) GTEST_SKIP() << "no Xvfb on this machine";
  testutil::TempDir profile;
  // Declared after the profile folder, so the browser is ended before the folder is removed.
  Chromium page(profile.path());
  ASSERT_TRUE(page.ok()) << "chromium did not start";
  Engine media({.display = x.name(), .fps = 15, .idle = 200ms, .stats_every = 300ms});
  ASSERT_TRUE(media.ok()) << media.missing();
  Told told;
  Running run(media, told);
  media.Open("c1");

  // The browser gathers all its candidates into the offer.
  auto offer = page.Eval(R"((async () => {
    window.pc = new RTCPeerConnection({bundlePolicy: 'max-bundle'});
    pc.addTransceiver('video', {direction: 'recvonly'});
    window.dc = pc.createDataChannel('control');
    window.got = [];
    dc.onmessage = (e) => got.push(e.data);
    pc.ontrack = (e) => {
      const v = document.createElement('video');
      v.muted = true; v.autoplay = true; v.srcObject = new MediaStream([e.track]);
      document.body.appendChild(v);
    };
    await pc.setLocalDescription(await pc.createOffer());
    await new Promise((r) => {
      if (pc.iceGatheringState === 'complete') r();
      pc.onicegatheringstatechange = () => { if (pc.iceGatheringState === 'complete') r(); };
    });
    return pc.localDescription.sdp;
  })())");
  ASSERT_TRUE(offer && offer->is_string()) << (offer ? base::Marshal(*offer) : offer.error().Message());
  // Taken after the browser has gathered its candidates, so the printed time leaves that out,
  // unlike the first test's.
  const auto asked = std::chrono::steady_clock::now();
  // The browser's candidates are already inside the SDP, so none are signalled separately.
  media.Signal("c1", Json::object({{"kind", "offer"}, {"sdp", *offer}}));

  bool answered = false;
  bool ended = false;
  const auto limit = std::chrono::steady_clock::now() + 20s;
  while (!ended && std::chrono::steady_clock::now() < limit) {
    Json d;
    {
      std::unique_lock lock(told.mu);
      if (!told.cv.wait_for(lock, 1s, [&] { return !told.signals.empty(); })) continue;
      d = told.signals.front()["data"];
      told.signals.pop_front();
    }
    // Whatever is not an answer is treated as a candidate message, and a null candidate ends the
    // loop.
    if (d["kind"] == Json("answer")) {
      // Marshal makes the SDP a quoted string with its line breaks escaped, which can stand in the
      // script as a JavaScript literal.
      auto r = page.Eval("pc.setRemoteDescription({type: 'answer', sdp: " + base::Marshal(d["sdp"]) +
                         "}).then(() => 'ok')");
      ASSERT_TRUE(r) << r.error().Message() << "\n" << d["sdp"].as_string();
      answered = true;
    } else if (d["candidate"].is_null()) {
      ended = true;
    } else {
      auto r = page.Eval("pc.addIceCandidate(" + base::Marshal(d["candidate"]) + ").then(() => 'ok')");
      EXPECT_TRUE(r) << r.error().Message();
    }
  }
  ASSERT_TRUE(answered);
  {
    // A session that failed on the way shows here with its code, before the longer wait for
    // frames.
    std::lock_guard lock(told.mu);
    ASSERT_TRUE(told.statuses.empty()) << told.statuses.front();
  }
  // Up to 300 looks 50 ms apart, so about 15 seconds, which is inside Eval's limit. It returns 0
  // and not an error when nothing was decoded.
  auto frames = page.Eval(R"((async () => {
    for (let i = 0; i < 300; i++) {
      const stats = await pc.getStats();
      for (const r of stats.values()) {
        if (r.type === 'inbound-rtp' && r.kind === 'video' && r.framesDecoded > 0) return r.framesDecoded;
      }
      await new Promise((r) => setTimeout(r, 50));
    }
    return 0;
  })())");
  ASSERT_TRUE(frames) << frames.error().Message();
  EXPECT_GT(frames->as_int(), 0) << "the browser decoded no frame";
  std::printf("chromium: from the offer to a decoded frame: %lld ms\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked)
                      .count()));
  // Waits for the channel to open if need be, then about ten seconds for both messages. On failure
  // it returns everything received, which the size check below prints.
  auto pong = page.Eval(R"((async () => {
    if (dc.readyState !== 'open') await new Promise((r) => { dc.onopen = r; });
    dc.send(JSON.stringify({type: 'ping', t: 5}));
    for (let i = 0; i < 200; i++) {
      const p = got.find((m) => m.includes('"pong"'));
      const s = got.find((m) => m.includes('"host-stats"'));
      if (p && s) return [p, s];
      await new Promise((r) => setTimeout(r, 50));
    }
    return got;
  })())");
  ASSERT_TRUE(pong) << pong.error().Message();
  ASSERT_TRUE(pong->is_array() && pong->size() == 2) << base::Marshal(*pong);
  EXPECT_EQ((*pong)[0], Json(R"({"type":"pong","t":5})"));
  // The text searched for stops before the payload number, because here the browser chooses it.
  EXPECT_NE((*pong)[1].as_string().find(R"("codecChoice":"VP8/90000)"), std::string::npos) << (*pong)[1].as_string();
  media.Close("c1");
  EXPECT_TRUE(eventually([&] { return media.Branches() == 0; }));
}

}  // namespace
}  // namespace qvl::deskmedia
