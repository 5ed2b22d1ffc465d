#include "runner/internal/sharing/deskmedia/media.hpp"

#include <algorithm>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include "runner/internal/sharing/deskhost/signal.hpp"
#include "runner/internal/sharing/deskhost/tune.hpp"

namespace qvl::deskmedia {

namespace {

using base::Json;
using Clock = std::chrono::steady_clock;

// Candidates of a viewer that came before its offer, at most.
constexpr size_t kEarlyCandidates = 64;
// The only codec the host encodes.
constexpr std::string_view kCodec = "VP8";

int64_t msSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return (x | 0x20) == (y | 0x20); });
}

}  // namespace

// What a GStreamer callback knows of its session: the engine and the
// session's serial number (a session opened again under the same id is
// another session).
struct Link {
  Engine::State* st = nullptr;
  uint64_t serial = 0;
};

struct Session {
  std::string id{};
  uint64_t serial = 0;
  Clock::time_point opened{};
  std::unique_ptr<Link> link{};
  // The branch: tee pad, queue, encoder, payloader, caps, peer connection.
  GstPad* tee_pad = nullptr;
  std::vector<GstElement*> elements{};
  GstElement* webrtc = nullptr;
  GstWebRTCDataChannel* channel = nullptr;
  bool applied = false;
  bool gathered = false;
  std::vector<std::string> mids{};
  std::vector<deskhost::Candidate> early{};
  std::string codec{};
  Json send_codecs = Json::array();
  int target_kbps = 0;
  std::vector<std::pair<std::string, int64_t>> timing{};
  void mark(const std::string& step) {
    for (const auto& [k, v] : timing) {
      if (k == step) return;
    }
    timing.emplace_back(step, msSince(opened));
  }
};

struct Engine::State {
  Engine* engine = nullptr;
  GMainContext* ctx = nullptr;
  GMainLoop* loop = nullptr;
  Events ev{};
  std::mutex ev_mu;

  // Everything below is the loop's alone.
  GstElement* pipeline = nullptr;
  GstElement* tee = nullptr;
  GSource* bus_watch = nullptr;
  GSource* idle = nullptr;
  GSource* stats = nullptr;
  std::map<std::string, std::unique_ptr<Session>> sessions;
  uint64_t next_serial = 1;

  Events events() {
    std::lock_guard lock(ev_mu);
    return ev;
  }
  Session* find(uint64_t serial) {
    for (auto& [id, s] : sessions) {
      if (s->serial == serial) return s.get();
    }
    return nullptr;
  }
};

namespace {

struct Posted {
  std::function<void()> fn;
};

gboolean runPosted(gpointer data) {
  auto* p = static_cast<Posted*>(data);
  p->fn();
  return G_SOURCE_REMOVE;
}

void freePosted(gpointer data) { delete static_cast<Posted*>(data); }

void log(const Engine::Options& o, std::string_view line) {
  if (o.log) o.log(line);
}

std::optional<std::string> missingElements() {
  for (const char* name : {"ximagesrc", "videoconvert", "tee", "queue", "vp8enc", "rtpvp8pay", "capsfilter",
                           "webrtcbin", "nicesrc", "dtlssrtpenc", "sctpenc"}) {
    GstElementFactory* f = gst_element_factory_find(name);
    if (f == nullptr) return std::string(name);
    gst_object_unref(f);
  }
  return std::nullopt;
}

GstElement* make(const char* factory) { return gst_element_factory_make(factory, nullptr); }

// True when every one of `made` was made; otherwise lets go of the ones that
// were, so that a half-built part leaks nothing.
bool allMade(std::initializer_list<GstElement*> made) {
  if (std::find(made.begin(), made.end(), nullptr) == made.end()) return true;
  for (GstElement* x : made) {
    if (x != nullptr) gst_object_unref(x);
  }
  return false;
}

}  // namespace

Engine::Engine(Options o) : o_(std::move(o)), st_(std::make_unique<State>()) {
  st_->engine = this;
  GError* err = nullptr;
  if (!gst_init_check(nullptr, nullptr, &err)) {
    missing_ = err != nullptr ? err->message : "the media engine did not start";
    if (err != nullptr) g_error_free(err);
    return;
  }
  if (auto m = missingElements()) {
    missing_ = "no " + *m + " element";
    return;
  }
  st_->ctx = g_main_context_new();
  st_->loop = g_main_loop_new(st_->ctx, FALSE);
  ok_ = true;
}

Engine::~Engine() {
  if (st_->loop != nullptr) g_main_loop_unref(st_->loop);
  if (st_->ctx != nullptr) g_main_context_unref(st_->ctx);
}

void Engine::post(std::function<void()> fn) {
  if (!ok_) return;
  // Always through a source of its own, also on the loop's thread, so that
  // no work runs inside the callback that queued it.
  GSource* src = g_idle_source_new();
  g_source_set_priority(src, G_PRIORITY_DEFAULT);
  g_source_set_callback(src, runPosted, new Posted{std::move(fn)}, freePosted);
  g_source_attach(src, st_->ctx);
  g_source_unref(src);
}

void Engine::SetEvents(Events ev) {
  std::lock_guard lock(st_->ev_mu);
  st_->ev = std::move(ev);
}

namespace {

// The loop's side of the engine: free functions over the state, all run on
// the loop.

void sendChannel(Session& s, const Json& msg) {
  if (s.channel == nullptr) return;
  GstWebRTCDataChannelState ready = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
  g_object_get(s.channel, "ready-state", &ready, nullptr);
  if (ready != GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) return;
  const std::string text = base::Marshal(msg);
  gst_webrtc_data_channel_send_string_full(s.channel, text.c_str(), nullptr);
}

// A branch on its way out.
struct Drop {
  Engine::State* st = nullptr;
  GstPad* tee_pad = nullptr;
  std::vector<GstElement*> elements{};
  std::atomic<int>* branches = nullptr;
  // What the branch's callbacks were given: freed only once its elements
  // have stopped, so that no callback finds it gone.
  std::unique_ptr<Link> link{};
  std::atomic<bool> unlinked{false};
};

gboolean finishDrop(gpointer data) {
  auto* d = static_cast<Drop*>(data);
  for (GstElement* e : d->elements) {
    gst_element_set_state(e, GST_STATE_NULL);
    if (d->st->pipeline != nullptr) gst_bin_remove(GST_BIN(d->st->pipeline), e);
    gst_object_unref(e);
  }
  if (d->tee_pad != nullptr) {
    if (d->st->tee != nullptr) gst_element_release_request_pad(d->st->tee, d->tee_pad);
    gst_object_unref(d->tee_pad);
  }
  d->branches->fetch_sub(1);
  delete d;
  return G_SOURCE_REMOVE;
}

// The tee's pad of a leaving branch, once no picture is passing it (on
// whichever thread that is): unlinked here, the rest on the loop.
GstPadProbeReturn unlinkIdle(GstPad* pad, GstPadProbeInfo*, gpointer data) {
  auto* d = static_cast<Drop*>(data);
  if (d->unlinked.exchange(true)) return GST_PAD_PROBE_REMOVE;
  if (GstPad* peer = gst_pad_get_peer(pad)) {
    gst_pad_unlink(pad, peer);
    gst_object_unref(peer);
  }
  GSource* src = g_idle_source_new();
  g_source_set_callback(src, finishDrop, d, nullptr);
  g_source_attach(src, d->st->ctx);
  g_source_unref(src);
  return GST_PAD_PROBE_REMOVE;
}

// Ends the branch of `s` and lets go of everything it holds.
void dropBranch(Engine::State& st, Session& s, std::atomic<int>& branches) {
  if (s.channel != nullptr) {
    g_signal_handlers_disconnect_by_data(s.channel, s.link.get());
    gst_webrtc_data_channel_close(s.channel);
    g_object_unref(s.channel);
    s.channel = nullptr;
  }
  if (s.webrtc != nullptr) g_signal_handlers_disconnect_by_data(s.webrtc, s.link.get());
  s.webrtc = nullptr;
  if (s.elements.empty()) return;
  auto* d = new Drop{
      .st = &st, .tee_pad = s.tee_pad, .elements = std::move(s.elements), .branches = &branches, .link = std::move(s.link)};
  s.elements.clear();
  s.tee_pad = nullptr;
  if (d->tee_pad == nullptr || st.pipeline == nullptr) {
    finishDrop(d);
    return;
  }
  gst_pad_add_probe(d->tee_pad, GST_PAD_PROBE_TYPE_IDLE, unlinkIdle, d, nullptr);
}

}  // namespace

// The loop's work, as members of a friend-less helper: it reaches the
// engine's options and counters through the engine.
struct Loop {
  Engine& e;
  Engine::State& st;
  const Engine::Options& o;
  std::atomic<int>& branches;
  std::atomic<bool>& capturing;

  void status(const std::string& id, std::string_view code) {
    auto ev = st.events();
    if (ev.status) ev.status(id, code);
  }
  void signal(const std::string& id, const Json& data) {
    auto ev = st.events();
    if (ev.signal) ev.signal(id, data);
  }

  void stopCapture() {
    if (st.idle != nullptr) {
      g_source_destroy(st.idle);
      g_source_unref(st.idle);
      st.idle = nullptr;
    }
    if (st.stats != nullptr) {
      g_source_destroy(st.stats);
      g_source_unref(st.stats);
      st.stats = nullptr;
    }
    if (st.pipeline == nullptr) return;
    if (st.bus_watch != nullptr) {
      g_source_destroy(st.bus_watch);
      g_source_unref(st.bus_watch);
      st.bus_watch = nullptr;
    }
    gst_element_set_state(st.pipeline, GST_STATE_NULL);
    gst_object_unref(st.tee);
    st.tee = nullptr;
    gst_object_unref(st.pipeline);
    st.pipeline = nullptr;
    capturing.store(false);
    log(o, "desk host: the capture stopped");
  }

  // Ends every session and the capture with them; each is told `code`
  // unless it is empty. The pictures stop first, so that every branch
  // comes off at once.
  void endAll(std::string_view code) {
    if (st.pipeline != nullptr) gst_element_set_state(st.pipeline, GST_STATE_NULL);
    auto sessions = std::move(st.sessions);
    st.sessions.clear();
    for (auto& [id, s] : sessions) {
      dropBranch(st, *s, branches);
      if (!code.empty()) status(id, code);
    }
    stopCapture();
  }

  bool startCapture() {
    if (st.pipeline != nullptr) return true;
    GstElement* pipeline = gst_pipeline_new("desk-capture");
    GstElement* src = make("ximagesrc");
    GstElement* rate = make("capsfilter");
    GstElement* conv = make("videoconvert");
    GstElement* fmt = make("capsfilter");
    GstElement* tee = make("tee");
    if (!allMade({pipeline, src, rate, conv, fmt, tee})) return false;
    if (!o.display.empty()) g_object_set(src, "display-name", o.display.c_str(), nullptr);
    g_object_set(src, "use-damage", FALSE, "show-pointer", TRUE, nullptr);
    GstCaps* rc = gst_caps_new_simple("video/x-raw", "framerate", GST_TYPE_FRACTION, o.fps, 1, nullptr);
    g_object_set(rate, "caps", rc, nullptr);
    gst_caps_unref(rc);
    GstCaps* fc = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "I420", nullptr);
    g_object_set(fmt, "caps", fc, nullptr);
    gst_caps_unref(fc);
    g_object_set(tee, "allow-not-linked", TRUE, nullptr);
    gst_bin_add_many(GST_BIN(pipeline), src, rate, conv, fmt, tee, nullptr);
    if (!gst_element_link_many(src, rate, conv, fmt, tee, nullptr)) {
      gst_object_unref(pipeline);
      return false;
    }
    st.pipeline = pipeline;
    st.tee = GST_ELEMENT(gst_object_ref(tee));
    GstBus* bus = gst_element_get_bus(pipeline);
    st.bus_watch = gst_bus_create_watch(bus);
    gst_object_unref(bus);
    g_source_set_callback(
        st.bus_watch, G_SOURCE_FUNC(+[](GstBus*, GstMessage* m, gpointer data) -> gboolean {
          auto* self = static_cast<Loop*>(data);
          if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR) {
            GError* err = nullptr;
            gst_message_parse_error(m, &err, nullptr);
            const std::string what = err != nullptr ? err->message : "?";
            if (err != nullptr) g_error_free(err);
            // An error in one viewer's branch ends that viewer alone.
            if (Session* s = self->sessionOf(GST_MESSAGE_SRC(m))) {
              log(self->o, fmt::format("desk host: session {} failed: {}", s->id, what));
              self->fail(s->id);
              return G_SOURCE_CONTINUE;
            }
            log(self->o, fmt::format("desk host: the capture failed: {}", what));
            // Not from inside the bus's own callback: the watch goes with
            // the pipeline.
            self->e.FailCapture();
          }
          return G_SOURCE_CONTINUE;
        }),
        this, nullptr);
    g_source_attach(st.bus_watch, st.ctx);
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
      stopCapture();
      return false;
    }
    capturing.store(true);
    st.stats = g_timeout_source_new(static_cast<guint>(o.stats_every.count()));
    g_source_set_callback(
        st.stats,
        +[](gpointer data) -> gboolean {
          static_cast<Loop*>(data)->sendStats();
          return G_SOURCE_CONTINUE;
        },
        this, nullptr);
    g_source_attach(st.stats, st.ctx);
    return true;
  }

  // The session whose branch holds `obj`, if any.
  Session* sessionOf(GstObject* obj) {
    for (GstObject* o = obj; o != nullptr; o = GST_OBJECT_PARENT(o)) {
      for (auto& [id, s] : st.sessions) {
        for (GstElement* e : s->elements) {
          if (GST_OBJECT(e) == o) return s.get();
        }
      }
    }
    return nullptr;
  }

  std::pair<int, int> captureSize() {
    int w = 0;
    int h = 0;
    if (st.tee == nullptr) return {w, h};
    GstPad* pad = gst_element_get_static_pad(st.tee, "sink");
    if (pad == nullptr) return {w, h};
    GstCaps* caps = gst_pad_get_current_caps(pad);
    gst_object_unref(pad);
    if (caps == nullptr) return {w, h};
    const GstStructure* s = gst_caps_get_structure(caps, 0);
    gst_structure_get_int(s, "width", &w);
    gst_structure_get_int(s, "height", &h);
    gst_caps_unref(caps);
    return {w, h};
  }

  void sendStats() {
    const auto [w, h] = captureSize();
    for (auto& [id, s] : st.sessions) {
      if (s->channel == nullptr) continue;
      Json timing = Json::object();
      for (const auto& [k, v] : s->timing) timing[k] = v;
      sendChannel(*s, Json::object({{"type", "host-stats"},
                                    {"timing", timing},
                                    {"codecChoice", s->codec},
                                    {"sendCodecs", s->send_codecs},
                                    {"encoder", "vp8enc"},
                                    {"hardware", false},
                                    {"limit", "none"},
                                    {"fps", o.fps},
                                    {"width", w},
                                    {"height", h},
                                    {"target", static_cast<int64_t>(s->target_kbps) * 1000}}));
    }
  }

  void settle() {
    if (!st.sessions.empty() || st.pipeline == nullptr || st.idle != nullptr) return;
    st.idle = g_timeout_source_new(static_cast<guint>(o.idle.count()));
    g_source_set_callback(
        st.idle,
        +[](gpointer data) -> gboolean {
          auto* self = static_cast<Loop*>(data);
          g_source_unref(self->st.idle);
          self->st.idle = nullptr;
          if (self->st.sessions.empty()) self->stopCapture();
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_source_attach(st.idle, st.ctx);
  }

  void open(const std::string& id) {
    if (st.idle != nullptr) {
      g_source_destroy(st.idle);
      g_source_unref(st.idle);
      st.idle = nullptr;
    }
    if (auto it = st.sessions.find(id); it != st.sessions.end()) {
      dropBranch(st, *it->second, branches);
      st.sessions.erase(it);
    }
    auto s = std::make_unique<Session>();
    s->id = id;
    s->serial = st.next_serial++;
    s->opened = Clock::now();
    s->link = std::make_unique<Link>(Link{.st = &st, .serial = s->serial});
    st.sessions.emplace(id, std::move(s));
    // A cold capture can take more than a second: it starts at once.
    if (!startCapture()) endAll(kCaptureFailed);
  }

  void close(const std::string& id) {
    auto it = st.sessions.find(id);
    if (it == st.sessions.end()) return;
    dropBranch(st, *it->second, branches);
    st.sessions.erase(it);
    settle();
  }

  void fail(std::string id) {  // a copy: the session, and its id, go in close
    log(o, fmt::format("desk host: session {} could not be answered", id));
    close(id);
    status(id, kCaptureFailed);
  }

  // The callbacks of a peer connection, each from the engine's threads: they
  // only queue work for the loop.
  static void onCandidate(GstElement*, guint mline, gchar* candidate, gpointer data) {
    auto* link = static_cast<Link*>(data);
    std::string c = candidate != nullptr ? candidate : "";
    Engine::State* st = link->st;
    const uint64_t serial = link->serial;
    st->engine->postLoop([st, serial, mline, c = std::move(c)](Loop& l) {
      Session* s = st->find(serial);
      if (s == nullptr) return;
      if (c.empty()) return;  // the end is told from the gathering state
      const std::string mid = mline < s->mids.size() ? s->mids[mline] : "";
      l.signal(s->id, Json::object({{"kind", "candidate"},
                                    {"candidate", Json::object({{"candidate", c},
                                                                {"sdpMLineIndex", static_cast<int64_t>(mline)},
                                                                {"sdpMid", mid}})}}));
    });
  }

  static void onGathering(GstElement* webrtc, GParamSpec*, gpointer data) {
    GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
    g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
    if (state != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
    auto* link = static_cast<Link*>(data);
    Engine::State* st = link->st;
    const uint64_t serial = link->serial;
    st->engine->postLoop([st, serial](Loop& l) {
      Session* s = st->find(serial);
      if (s == nullptr || s->gathered) return;
      s->gathered = true;
      s->mark("gathered");
      l.signal(s->id, Json::object({{"kind", "candidate"}, {"candidate", nullptr}}));
    });
  }

  static void onIceState(GstElement* webrtc, GParamSpec*, gpointer data) {
    GstWebRTCICEConnectionState state = GST_WEBRTC_ICE_CONNECTION_STATE_NEW;
    g_object_get(webrtc, "ice-connection-state", &state, nullptr);
    if (state != GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED && state != GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED) {
      return;
    }
    auto* link = static_cast<Link*>(data);
    Engine::State* st = link->st;
    const uint64_t serial = link->serial;
    st->engine->postLoop([st, serial](Loop&) {
      if (Session* s = st->find(serial)) s->mark("connected");
    });
  }

  static void onChannelText(GstWebRTCDataChannel* ch, gchar* text, gpointer data) {
    if (text == nullptr) return;
    auto* link = static_cast<Link*>(data);
    Engine::State* st = link->st;
    const uint64_t serial = link->serial;
    // The session's id is read on the loop; a ping is answered here, on
    // the spot, whatever the session.
    std::string_view t(text);
    if (t.size() > deskhost::kChannelLimit) return;
    deskhost::ViewerMessage v = deskhost::ReadViewer("", t);
    if (v.kind == deskhost::ViewerMessage::Kind::kPong) {
      const std::string pong = base::Marshal(v.msg);
      gst_webrtc_data_channel_send_string_full(ch, pong.c_str(), nullptr);
      return;
    }
    if (v.kind != deskhost::ViewerMessage::Kind::kRunner) return;
    std::string copy(t);
    st->engine->postLoop([st, serial, copy = std::move(copy)](Loop&) {
      Session* s = st->find(serial);
      if (s == nullptr) return;
      deskhost::ViewerMessage m = deskhost::ReadViewer(s->id, copy);
      auto ev = st->events();
      if (m.kind == deskhost::ViewerMessage::Kind::kRunner && ev.runner) ev.runner(s->id, m.msg);
    });
  }

  static void onChannel(GstElement*, GstWebRTCDataChannel* ch, gpointer data) {
    auto* link = static_cast<Link*>(data);
    Engine::State* st = link->st;
    const uint64_t serial = link->serial;
    // Listened to at once: the viewer may send as soon as the channel is
    // open, before the loop has seen it.
    g_signal_connect(ch, "on-message-string", G_CALLBACK(onChannelText), link);
    g_object_ref(ch);
    st->engine->postLoop([st, serial, ch, link](Loop&) {
      Session* s = st->find(serial);
      if (s == nullptr || s->channel != nullptr) {
        g_signal_handlers_disconnect_by_data(ch, link);
        g_object_unref(ch);
        return;
      }
      s->channel = ch;
      s->mark("channel");
    });
  }

  static void onFirstPacket(Link* link) {
    Engine::State* st = link->st;
    const uint64_t serial = link->serial;
    st->engine->postLoop([st, serial](Loop&) {
      if (Session* s = st->find(serial)) s->mark("firstPacket");
    });
  }

  // The peer connection of `s` and its branch off the capture, sending
  // `pt` as the host's codec.
  bool makeBranch(Session& s, const deskhost::IceUris& ice, int pt) {
    if (static_cast<int>(branches.load()) >= o.max_sessions || st.pipeline == nullptr) return false;
    GstElement* queue = make("queue");
    GstElement* enc = make("vp8enc");
    GstElement* pay = make("rtpvp8pay");
    GstElement* caps = make("capsfilter");
    GstElement* webrtc = make("webrtcbin");
    if (!allMade({queue, enc, pay, caps, webrtc})) return false;
    std::vector<GstElement*> all = {queue, enc, pay, caps, webrtc};
    // A slow encoder drops old pictures rather than falling behind.
    g_object_set(queue, "leaky", 2, "max-size-buffers", 2u, "max-size-bytes", 0u, "max-size-time",
                 static_cast<guint64>(0), nullptr);
    g_object_set(enc, "deadline", static_cast<gint64>(1), "cpu-used", 8, "end-usage", 1, "lag-in-frames", 0,
                 "target-bitrate", s.target_kbps * 1000, "keyframe-max-dist", o.fps * 10, "threads", 2, nullptr);
    g_object_set(pay, "pt", static_cast<guint>(pt), "picture-id-mode", 2, nullptr);
    GstCaps* rtp = gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name",
                                       G_TYPE_STRING, "VP8", "payload", G_TYPE_INT, pt, "clock-rate", G_TYPE_INT,
                                       90000, nullptr);
    g_object_set(caps, "caps", rtp, nullptr);
    g_object_set(webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    if (!ice.stun.empty()) g_object_set(webrtc, "stun-server", ice.stun.c_str(), nullptr);
    for (const std::string& t : ice.turn) {
      gboolean added = FALSE;
      g_signal_emit_by_name(webrtc, "add-turn-server", t.c_str(), &added);
    }
    g_signal_connect(webrtc, "on-ice-candidate", G_CALLBACK(onCandidate), s.link.get());
    g_signal_connect(webrtc, "notify::ice-gathering-state", G_CALLBACK(onGathering), s.link.get());
    g_signal_connect(webrtc, "notify::ice-connection-state", G_CALLBACK(onIceState), s.link.get());
    g_signal_connect(webrtc, "on-data-channel", G_CALLBACK(onChannel), s.link.get());
    for (GstElement* x : all) gst_object_ref(x);  // the session's own references
    gst_bin_add_many(GST_BIN(st.pipeline), queue, enc, pay, caps, webrtc, nullptr);
    s.elements = all;
    s.webrtc = webrtc;
    branches.fetch_add(1);
    if (!gst_element_link_many(queue, enc, pay, caps, webrtc, nullptr)) {
      gst_caps_unref(rtp);
      return false;
    }
    // The transceiver the payloader's pad made sends only, in the host's
    // codec, so that it takes the viewer's receive-only video section.
    GstWebRTCRTPTransceiver* trans = nullptr;
    g_signal_emit_by_name(webrtc, "get-transceiver", 0, &trans);
    if (trans != nullptr) {
      g_object_set(trans, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "codec-preferences", rtp,
                   nullptr);
      gst_object_unref(trans);
    }
    gst_caps_unref(rtp);
    GstPad* paysrc = gst_element_get_static_pad(pay, "src");
    gst_pad_add_probe(
        paysrc, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo*, gpointer data) -> GstPadProbeReturn {
          onFirstPacket(static_cast<Link*>(data));
          return GST_PAD_PROBE_REMOVE;
        },
        s.link.get(), nullptr);
    gst_object_unref(paysrc);
    for (auto it = all.rbegin(); it != all.rend(); ++it) gst_element_sync_state_with_parent(*it);
    s.tee_pad = gst_element_request_pad_simple(st.tee, "src_%u");
    GstPad* qsink = gst_element_get_static_pad(queue, "sink");
    const bool linked = s.tee_pad != nullptr && gst_pad_link(s.tee_pad, qsink) == GST_PAD_LINK_OK;
    gst_object_unref(qsink);
    return linked;
  }

  // Waits for a promise the peer connection answers on its own thread.
  static const GstStructure* await(GstPromise* p) {
    if (gst_promise_wait(p) != GST_PROMISE_RESULT_REPLIED) return nullptr;
    return gst_promise_get_reply(p);
  }

  bool applyOffer(Session& s, const std::string& sdp) {
    GstSDPMessage* msg = nullptr;
    gst_sdp_message_new(&msg);
    if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(sdp.data()), static_cast<guint>(sdp.size()),
                                     msg) != GST_SDP_OK) {
      gst_sdp_message_free(msg);
      return false;
    }
    GstWebRTCSessionDescription* offer = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, msg);
    GstPromise* p = gst_promise_new();
    g_signal_emit_by_name(s.webrtc, "set-remote-description", offer, p);
    const GstStructure* r = await(p);
    bool ok = r == nullptr || !gst_structure_has_field(r, "error");
    gst_promise_unref(p);
    gst_webrtc_session_description_free(offer);
    if (!ok) return false;
    p = gst_promise_new();
    g_signal_emit_by_name(s.webrtc, "create-answer", nullptr, p);
    r = await(p);
    GstWebRTCSessionDescription* answer = nullptr;
    if (r != nullptr) gst_structure_get(r, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
    gst_promise_unref(p);
    if (answer == nullptr) return false;
    p = gst_promise_new();
    g_signal_emit_by_name(s.webrtc, "set-local-description", answer, p);
    r = await(p);
    ok = r == nullptr || !gst_structure_has_field(r, "error");
    gst_promise_unref(p);
    gchar* text = ok ? gst_sdp_message_as_text(answer->sdp) : nullptr;
    gst_webrtc_session_description_free(answer);
    if (text == nullptr) return false;
    s.mark("answer");
    signal(s.id, Json::object({{"kind", "answer"}, {"sdp", std::string(text)}}));
    g_free(text);
    return true;
  }

  void offer(Session& s, const deskhost::Offer& off) {
    s.mark("offer");
    if (s.webrtc == nullptr) {
      const std::vector<deskhost::Codec> order = deskhost::CodecOrder(deskhost::VideoCodecs(off.sdp));
      Json names = Json::array();
      int pt = -1;
      for (const deskhost::Codec& c : order) {
        names.push_back(c.name);
        if (pt < 0 && iequals(c.name, kCodec) && c.clock == 90000) {
          pt = c.pt;
          s.codec = fmt::format("{}/{} {}", kCodec, c.clock, c.pt);
        }
      }
      s.send_codecs = std::move(names);
      const auto [w, h] = captureSize();
      s.target_kbps = deskhost::BitrateFor(w, h, o.fps);
      if (pt < 0 || !makeBranch(s, off.ice, pt)) return fail(s.id);
    }
    const std::string sdp = deskhost::WithBitrates(off.sdp, s.target_kbps);
    if (!applyOffer(s, sdp)) return fail(s.id);
    s.mids = deskhost::Mids(sdp);
    s.applied = true;
    for (const deskhost::Candidate& c : s.early) {
      g_signal_emit_by_name(s.webrtc, "add-ice-candidate", c.mline, c.candidate.c_str());
    }
    s.early.clear();
  }

  void handleSignal(const std::string& id, const Json& data) {
    auto it = st.sessions.find(id);
    if (it == st.sessions.end()) return;
    Session& s = *it->second;
    if (auto off = deskhost::ReadOffer(data)) return offer(s, *off);
    const Json* kind = data.find("kind");
    if (kind != nullptr && kind->is_string() && kind->as_string() == "offer") return fail(id);
    auto c = deskhost::ReadCandidate(data, s.mids);
    if (!c) return;
    if (!s.applied) {
      if (s.early.size() < kEarlyCandidates) s.early.push_back(std::move(*c));
      return;
    }
    g_signal_emit_by_name(s.webrtc, "add-ice-candidate", c->mline, c->candidate.c_str());
  }
};

void Engine::postLoop(std::function<void(Loop&)> fn) {
  post([this, fn = std::move(fn)] {
    if (loop_ != nullptr) fn(*loop_);
  });
}

Result<> Engine::Run(const Context& ctx) {
  if (!ok_) return Fail(Error("desk media: " + missing_));
  Loop l{.e = *this, .st = *st_, .o = o_, .branches = branches_, .capturing = capturing_};
  loop_ = &l;
  g_main_context_push_thread_default(st_->ctx);
  // The loop looks at `ctx` a few times a second (a quit before the loop
  // runs would be lost).
  struct Watch {
    const Context* ctx;
    GMainLoop* loop;
  } watch{&ctx, st_->loop};
  GSource* tick = g_timeout_source_new(100);
  g_source_set_callback(
      tick,
      +[](gpointer data) -> gboolean {
        auto* w = static_cast<Watch*>(data);
        if (w->ctx->Done()) g_main_loop_quit(w->loop);
        return G_SOURCE_CONTINUE;
      },
      &watch, nullptr);
  g_source_attach(tick, st_->ctx);
  g_main_loop_run(st_->loop);
  g_source_destroy(tick);
  g_source_unref(tick);
  // The end: every session and the capture go; work queued from here on
  // is let go unrun, the branches' own ending excepted.
  l.endAll("");
  loop_ = nullptr;
  while (g_main_context_iteration(st_->ctx, FALSE)) {
  }
  g_main_context_pop_thread_default(st_->ctx);
  return {};
}

void Engine::Open(const std::string& session) {
  postLoop([session](Loop& l) { l.open(session); });
}

void Engine::Signal(const std::string& session, const Json& data) {
  postLoop([session, data](Loop& l) { l.handleSignal(session, data); });
}

void Engine::Close(const std::string& session) {
  postLoop([session](Loop& l) { l.close(session); });
}

void Engine::ToViewer(const std::string& session, const Json& msg) {
  postLoop([session, msg](Loop& l) {
    auto it = l.st.sessions.find(session);
    if (it != l.st.sessions.end()) sendChannel(*it->second, msg);
  });
}

void Engine::FailCapture() {
  postLoop([](Loop& l) { l.endAll(kCaptureFailed); });
}

}  // namespace qvl::deskmedia
