// A WebRTC viewer for tests of the desk's screen host: a peer connection
// of its own that offers to receive VP8 video, opens a data channel and
// counts the frames it decodes.
//
//   deskmedia::testing::Viewer v;
//   v.on_candidate = [&](unsigned mline, const std::string& c) { ... };
//   std::string offer = v.Offer();   // then v.Answer(sdp), v.AddCandidate(...)
//   v.WaitFor([&] { return v.frames_ > 0; });
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

namespace qvl::deskmedia::testing {

using namespace std::chrono_literals;

// The viewer: a receive-only video section and a data channel; the frames
// it decodes are counted.
class Viewer {
 public:
  Viewer() {
    // Further calls of gst_init do nothing, so each viewer may make one.
    gst_init(nullptr, nullptr);
    pipe_ = gst_pipeline_new("viewer");
    webrtc_ = gst_element_factory_make("webrtcbin", "viewer");
    // Video and data channel share one transport, so a single set of candidates serves both.
    g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    gst_bin_add(GST_BIN(pipe_), webrtc_);
    // The handlers are connected before the pipeline plays, so no pad or candidate is missed.
    g_signal_connect(webrtc_, "pad-added", G_CALLBACK(onPad), this);
    g_signal_connect(webrtc_, "on-ice-candidate", G_CALLBACK(onCandidate), this);
    // webrtcbin does not create a data channel while it is in the NULL state, so this comes before
    // the set-up below.
    gst_element_set_state(pipe_, GST_STATE_PLAYING);
    GstCaps* caps = gst_caps_from_string("application/x-rtp,media=video,encoding-name=VP8,payload=96,clock-rate=90000");
    GstWebRTCRTPTransceiver* t = nullptr;
    // The caps fix VP8 at payload 96 in the offer. The signal hands back a reference of the
    // caller's own, which is dropped because the transceiver is not needed again.
    g_signal_emit_by_name(webrtc_, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, caps, &t);
    gst_caps_unref(caps);
    if (t != nullptr) gst_object_unref(t);
    // Made before Offer(), so that the offer has a section for the data channel.
    g_signal_emit_by_name(webrtc_, "create-data-channel", "control", nullptr, &channel_);
    if (channel_ != nullptr) {
      g_signal_connect(channel_, "on-message-string", G_CALLBACK(onText), this);
      g_signal_connect(channel_, "on-open", G_CALLBACK(onOpen), this);
    }
  }
  ~Viewer() {
    // The pipeline is brought to NULL before the last reference goes, as GStreamer requires. This
    // also stops the streaming threads, whose callbacks hold this viewer's address.
    gst_element_set_state(pipe_, GST_STATE_NULL);
    if (channel_ != nullptr) g_object_unref(channel_);
    gst_object_unref(pipe_);
  }

  // Blocks until the offer is made and set as the local description, and returns an empty string
  // when none was made. Setting it starts the gathering, so on_candidate must be in place before;
  // the returned text was taken earlier and holds no candidates.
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
  // Returns false only when the text does not parse; true does not tell whether webrtcbin took the
  // answer.
  bool Answer(const std::string& sdp) {
    GstSDPMessage* msg = nullptr;
    gst_sdp_message_new(&msg);
    if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(sdp.data()), sdp.size(), msg) != GST_SDP_OK) {
      return false;
    }
    // The description takes over msg, so freeing the description frees both.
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
    // Takes mu_, so it must not be called from a WaitFor predicate, which already runs under it.
    std::lock_guard lock(mu_);
    if (channel_ != nullptr) gst_webrtc_data_channel_send_string_full(channel_, text.c_str(), nullptr);
  }

  // Called without mu_ held, from webrtcbin's own thread.
  std::function<void(unsigned, const std::string&)> on_candidate;
  // Guards the four fields that follow cv_.
  std::mutex mu_;
  std::condition_variable cv_;
  int frames_ = 0;
  bool open_ = false;
  std::vector<std::string> texts_;
  std::chrono::steady_clock::time_point first_frame_{};

  template <typename F>
  bool WaitFor(F pred, std::chrono::seconds limit = 20s) {
    // The predicate runs with mu_ held, so it may read frames_ and open_ directly and call Got,
    // which takes no lock itself.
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
    // The signal can also report sink pads; only a source pad brings received media.
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    // TRUE gives the bin a ghost pad named "sink" for its unlinked end, which is fetched below.
    GstElement* bin = gst_parse_bin_from_description("queue ! rtpvp8depay ! vp8dec ! fakesink name=frames", TRUE,
                                                     nullptr);
    gst_bin_add(GST_BIN(v->pipe_), bin);
    // The bin is brought to the pipeline's state before it is linked, so that the first packets do
    // not meet elements that are not running.
    gst_element_sync_state_with_parent(bin);
    GstPad* sink = gst_element_get_static_pad(bin, "sink");
    gst_pad_link(pad, sink);
    gst_object_unref(sink);
    GstElement* frames = gst_bin_get_by_name(GST_BIN(bin), "frames");
    GstPad* fp = gst_element_get_static_pad(frames, "sink");
    // The probe sits behind the decoder, so it counts decoded pictures and not packets.
    gst_pad_add_probe(
        fp, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo*, gpointer data) -> GstPadProbeReturn {
          auto* v = static_cast<Viewer*>(data);
          std::lock_guard lock(v->mu_);
          // The old value is tested: the first buffer sees 0, stores the time and leaves 1; later
          // ones only count.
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

}  // namespace qvl::deskmedia::testing
