// The screen host's pictures against a viewer of the test's own: a second
// peer connection that offers to receive video and opens a data channel,
// on a virtual display of the test's own.
#include "runner/internal/sharing/deskmedia/media.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include "runner/internal/core/safego/safego.hpp"
#include "runner/internal/sharing/screenshare/test_display.hpp"

namespace qvl::deskmedia {
namespace {

using namespace std::chrono_literals;
using base::Json;

// What the engine told, in order.
struct Told {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Json> signals;  // {"session", "data"}
  std::vector<std::string> statuses;
  std::vector<Json> runner;
  void add(std::deque<Json>& q, Json j) {
    std::lock_guard lock(mu);
    q.push_back(std::move(j));
    cv.notify_all();
  }
};

// The viewer: a receive-only video section and a data channel; the frames
// it decodes are counted.
class Viewer {
 public:
  Viewer() {
    pipe_ = gst_pipeline_new("viewer");
    webrtc_ = gst_element_factory_make("webrtcbin", "viewer");
    g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    gst_bin_add(GST_BIN(pipe_), webrtc_);
    g_signal_connect(webrtc_, "pad-added", G_CALLBACK(onPad), this);
    g_signal_connect(webrtc_, "on-ice-candidate", G_CALLBACK(onCandidate), this);
    gst_element_set_state(pipe_, GST_STATE_PLAYING);
    GstCaps* caps = gst_caps_from_string("application/x-rtp,media=video,encoding-name=VP8,payload=96,clock-rate=90000");
    GstWebRTCRTPTransceiver* t = nullptr;
    g_signal_emit_by_name(webrtc_, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, caps, &t);
    gst_caps_unref(caps);
    if (t != nullptr) gst_object_unref(t);
    g_signal_emit_by_name(webrtc_, "create-data-channel", "control", nullptr, &channel_);
    if (channel_ != nullptr) {
      g_signal_connect(channel_, "on-message-string", G_CALLBACK(onText), this);
      g_signal_connect(channel_, "on-open", G_CALLBACK(onOpen), this);
    }
  }
  ~Viewer() {
    gst_element_set_state(pipe_, GST_STATE_NULL);
    if (channel_ != nullptr) g_object_unref(channel_);
    gst_object_unref(pipe_);
  }

  std::string Offer() {
    GstPromise* p = gst_promise_new();
    g_signal_emit_by_name(webrtc_, "create-offer", nullptr, p);
    gst_promise_wait(p);
    GstWebRTCSessionDescription* offer = nullptr;
    gst_structure_get(gst_promise_get_reply(p), "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
    gst_promise_unref(p);
    if (offer == nullptr) return {};
    gchar* text = gst_sdp_message_as_text(offer->sdp);
    std::string sdp = text;
    g_free(text);
    p = gst_promise_new();
    g_signal_emit_by_name(webrtc_, "set-local-description", offer, p);
    gst_promise_wait(p);
    gst_promise_unref(p);
    gst_webrtc_session_description_free(offer);
    return sdp;
  }
  bool Answer(const std::string& sdp) {
    GstSDPMessage* msg = nullptr;
    gst_sdp_message_new(&msg);
    if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(sdp.data()), sdp.size(), msg) != GST_SDP_OK) {
      return false;
    }
    GstWebRTCSessionDescription* d = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, msg);
    GstPromise* p = gst_promise_new();
    g_signal_emit_by_name(webrtc_, "set-remote-description", d, p);
    gst_promise_wait(p);
    gst_promise_unref(p);
    gst_webrtc_session_description_free(d);
    return true;
  }
  void AddCandidate(unsigned mline, const std::string& c) {
    g_signal_emit_by_name(webrtc_, "add-ice-candidate", mline, c.c_str());
  }
  void Send(const std::string& text) {
    std::lock_guard lock(mu_);
    if (channel_ != nullptr) gst_webrtc_data_channel_send_string_full(channel_, text.c_str(), nullptr);
  }

  std::function<void(unsigned, const std::string&)> on_candidate;
  std::mutex mu_;
  std::condition_variable cv_;
  int frames_ = 0;
  bool open_ = false;
  std::vector<std::string> texts_;
  std::chrono::steady_clock::time_point first_frame_{};

  template <typename F>
  bool WaitFor(F pred, std::chrono::seconds limit = 20s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, pred);
  }
  bool Got(std::string_view needle) {
    for (const auto& t : texts_) {
      if (t.find(needle) != std::string::npos) return true;
    }
    return false;
  }

 private:
  static void onCandidate(GstElement*, guint mline, gchar* c, gpointer data) {
    auto* v = static_cast<Viewer*>(data);
    if (v->on_candidate && c != nullptr) v->on_candidate(mline, c);
  }
  static void onText(GstWebRTCDataChannel*, gchar* text, gpointer data) {
    auto* v = static_cast<Viewer*>(data);
    std::lock_guard lock(v->mu_);
    v->texts_.emplace_back(text);
    v->cv_.notify_all();
  }
  static void onOpen(GstWebRTCDataChannel*, gpointer data) {
    auto* v = static_cast<Viewer*>(data);
    std::lock_guard lock(v->mu_);
    v->open_ = true;
    v->cv_.notify_all();
  }
  static void onPad(GstElement*, GstPad* pad, gpointer data) {
    auto* v = static_cast<Viewer*>(data);
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    GstElement* bin = gst_parse_bin_from_description("queue ! rtpvp8depay ! vp8dec ! fakesink name=frames", TRUE,
                                                     nullptr);
    gst_bin_add(GST_BIN(v->pipe_), bin);
    gst_element_sync_state_with_parent(bin);
    GstPad* sink = gst_element_get_static_pad(bin, "sink");
    gst_pad_link(pad, sink);
    gst_object_unref(sink);
    GstElement* frames = gst_bin_get_by_name(GST_BIN(bin), "frames");
    GstPad* fp = gst_element_get_static_pad(frames, "sink");
    gst_pad_add_probe(
        fp, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo*, gpointer data) -> GstPadProbeReturn {
          auto* v = static_cast<Viewer*>(data);
          std::lock_guard lock(v->mu_);
          if (v->frames_++ == 0) v->first_frame_ = std::chrono::steady_clock::now();
          v->cv_.notify_all();
          return GST_PAD_PROBE_OK;
        },
        v, nullptr);
    gst_object_unref(fp);
    gst_object_unref(frames);
  }

  GstElement* pipe_ = nullptr;
  GstElement* webrtc_ = nullptr;
  GstWebRTCDataChannel* channel_ = nullptr;
};

struct Running {
  explicit Running(Engine& e) {
    tasks.Go(ctx, "media", [&e](const Context& c) { return e.Run(c); });
  }
  ~Running() {
    cancel();
    (void)tasks.Wait();
  }
  std::pair<Context, std::function<void()>> pair = WithCancel(Context::Background());
  Context& ctx = pair.first;
  std::function<void()>& cancel = pair.second;
  safego::Group tasks;
};

template <typename F>
bool eventually(F pred, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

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

TEST(Media, AViewerGetsPicturesAndItsChannel) {
  screenshare::TestDisplay x({});
  if (!x.ok()) GTEST_SKIP() << "no Xvfb on this machine";
  Engine media({.display = x.name(), .fps = 15, .idle = 300ms, .stats_every = 300ms});
  ASSERT_TRUE(media.ok()) << media.missing();
  Told told;
  listen(media, told);
  Running run(media);

  const auto opened = std::chrono::steady_clock::now();
  media.Open("s1");
  Viewer viewer;
  // The viewer's candidates may reach the host before its offer is
  // applied: they wait for it.
  viewer.on_candidate = [&](unsigned mline, const std::string& c) {
    media.Signal("s1", Json::object({{"kind", "candidate"},
                                     {"candidate", Json::object({{"candidate", c}, {"sdpMLineIndex", static_cast<int64_t>(mline)}})}}));
  };
  const std::string offer = viewer.Offer();
  ASSERT_FALSE(offer.empty());
  media.Signal("s1", Json::object({{"kind", "offer"}, {"sdp", offer}, {"iceServers", Json::array()}}));

  bool answered = false;
  bool ended = false;
  int candidates = 0;
  const auto limit = std::chrono::steady_clock::now() + 20s;
  while (!(answered && ended) && std::chrono::steady_clock::now() < limit) {
    Json m;
    {
      std::unique_lock lock(told.mu);
      if (!told.cv.wait_for(lock, 1s, [&] { return !told.signals.empty(); })) continue;
      m = told.signals.front();
      told.signals.pop_front();
    }
    EXPECT_EQ(m["session"], Json("s1"));
    const Json& d = m["data"];
    if (d["kind"] == Json("answer")) {
      ASSERT_FALSE(answered);
      ASSERT_TRUE(viewer.Answer(d["sdp"].as_string()));
      EXPECT_NE(d["sdp"].as_string().find("a=sendonly"), std::string::npos) << d["sdp"].as_string();
      EXPECT_NE(d["sdp"].as_string().find("VP8/90000"), std::string::npos);
      answered = true;
    } else if (d["kind"] == Json("candidate")) {
      ASSERT_TRUE(answered) << "a candidate came before the answer";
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
  const auto first = std::chrono::duration_cast<std::chrono::milliseconds>(viewer.first_frame_ - opened);
  std::printf("time from open to the first decoded frame: %lld ms\n", static_cast<long long>(first.count()));

  ASSERT_TRUE(viewer.WaitFor([&] { return viewer.open_; })) << "the data channel did not open";
  viewer.Send(R"({"type":"ping","t":42})");
  viewer.Send(R"({"type":"in","seq":3,"e":{"kind":"move","x":0.5,"y":0.5}})");
  viewer.Send(R"({"type":"in","seq":-1,"e":{"kind":"move"}})");
  viewer.Send("not json");
  EXPECT_TRUE(viewer.WaitFor([&] { return viewer.Got(R"({"type":"pong","t":42})"); })) << "no pong";
  {
    std::unique_lock lock(told.mu);
    ASSERT_TRUE(told.cv.wait_for(lock, 10s, [&] { return !told.runner.empty(); }));
    EXPECT_EQ(base::Marshal(told.runner.front()),
              R"({"type":"input","session":"s1","seq":3,"event":{"kind":"move","x":0.5,"y":0.5}})");
  }
  media.ToViewer("s1", Json::object({{"type", "ack"}, {"seq", 3}, {"code", ""}}));
  EXPECT_TRUE(viewer.WaitFor([&] { return viewer.Got(R"({"type":"ack","seq":3,"code":""})"); }));
  EXPECT_TRUE(viewer.WaitFor([&] { return viewer.Got(R"("codecChoice":"VP8/90000 96")"); })) << "no host-stats";
  {
    std::lock_guard lock(told.mu);
    EXPECT_EQ(told.runner.size(), 1u);
    EXPECT_TRUE(told.statuses.empty());
  }

  // Closing the session takes its branch off the capture; the capture
  // lives on a little, then stops.
  media.Close("s1");
  EXPECT_TRUE(eventually([&] { return media.Branches() == 0; })) << media.Branches();
  EXPECT_TRUE(eventually([&] { return !media.Capturing(); }));
}

TEST(Media, OffersThatCannotBeAnsweredEndTheSession) {
  screenshare::TestDisplay x({});
  if (!x.ok()) GTEST_SKIP() << "no Xvfb on this machine";
  Engine media({.display = x.name(), .fps = 10, .idle = 200ms});
  ASSERT_TRUE(media.ok()) << media.missing();
  Told told;
  listen(media, told);
  Running run(media);
  media.Open("a");
  media.Open("b");
  media.Open("c");
  // No video section; an SDP that is no SDP; an offer without its text.
  media.Signal("a", Json::object({{"kind", "offer"}, {"sdp", "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"}}));
  media.Signal("b", Json::object({{"kind", "offer"}, {"sdp", "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n"}}));
  media.Signal("c", Json::object({{"kind", "offer"}}));
  std::unique_lock lock(told.mu);
  ASSERT_TRUE(told.cv.wait_for(lock, 10s, [&] { return told.statuses.size() == 3; }));
  std::sort(told.statuses.begin(), told.statuses.end());
  EXPECT_EQ(told.statuses, (std::vector<std::string>{"a screen_rtc_capture_failed", "b screen_rtc_capture_failed",
                                                     "c screen_rtc_capture_failed"}));
  lock.unlock();
  EXPECT_EQ(media.Branches(), 0);
}

TEST(Media, AFailingCaptureEndsEverySession) {
  // A display that does not exist: the capture fails as soon as it starts.
  Engine media({.display = ":9371", .fps = 10, .idle = 200ms});
  ASSERT_TRUE(media.ok()) << media.missing();
  Told told;
  listen(media, told);
  Running run(media);
  media.Open("a");
  media.Open("b");
  std::unique_lock lock(told.mu);
  ASSERT_TRUE(told.cv.wait_for(lock, 10s, [&] { return told.statuses.size() == 2; }));
  std::sort(told.statuses.begin(), told.statuses.end());
  EXPECT_EQ(told.statuses, (std::vector<std::string>{"a screen_rtc_capture_failed", "b screen_rtc_capture_failed"}));
  lock.unlock();
  EXPECT_TRUE(eventually([&] { return !media.Capturing(); }));
}

}  // namespace
}  // namespace qvl::deskmedia
