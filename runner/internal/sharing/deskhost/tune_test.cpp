// The tuning of a viewer's stream and the readers of what a viewer sends.
#include <gtest/gtest.h>

#include "runner/internal/sharing/deskhost/signal.hpp"
#include "runner/internal/sharing/deskhost/tune.hpp"

namespace qvl::deskhost {
namespace {

using base::Json;

TEST(Tune, FpsOr) {
  const std::pair<std::string_view, int> cases[] = {
      {"30", 30}, {"1", 1},   {"120", 120}, {"29.6", 30}, {" 24 ", 24}, {"0", 60},  {"0.5", 60},
      {"121", 60}, {"-5", 60}, {"", 60},     {"abc", 60},  {"30fps", 60}, {"nan", 60}, {"inf", 60},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(FpsOr(in), want) << "'" << in << "'";
}

TEST(Tune, BitrateFor) {
  struct Case {
    int w, h, fps, want;
  };
  const Case cases[] = {
      {1920, 1080, 30, 6221},  // 1920*1080*30*0.1 = 6 220 800 bit/s
      {1600, 900, 30, 4320},
      {640, 480, 30, 4000},    // below the floor
      {3840, 2160, 60, 30000}, // above the ceiling
      {0, 0, 30, 6221},        // unknown size counts as 1920x1080
      {-1, 900, 30, 6221},
      {2560, 1440, 60, 22118},
  };
  for (const Case& c : cases) EXPECT_EQ(BitrateFor(c.w, c.h, c.fps), c.want) << c.w << "x" << c.h << "@" << c.fps;
}

TEST(Tune, WithBitrates) {
  struct Case {
    const char* name;
    std::string in;
    int kbps;
    std::string want;
  };
  const Case cases[] = {
      {"a payload with parameters gets them appended",
       "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96 97\r\na=rtpmap:96 VP8/90000\r\na=rtpmap:97 rtx/90000\r\na=fmtp:97 apt=96\r\n",
       8000,
       "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96 97\r\na=rtpmap:96 VP8/90000\r\n"
       "a=fmtp:96 x-google-start-bitrate=6000;x-google-max-bitrate=8000\r\na=rtpmap:97 rtx/90000\r\na=fmtp:97 apt=96\r\n"},
      {"existing parameters are kept, the start is the ceiling when lower",
       "m=video 9 RTP 102\na=rtpmap:102 H264/90000\na=fmtp:102 profile-level-id=640c1f\n", 4320,
       "m=video 9 RTP 102\na=rtpmap:102 H264/90000\n"
       "a=fmtp:102 profile-level-id=640c1f;x-google-start-bitrate=4320;x-google-max-bitrate=4320\n"},
      {"a format line before its mapping line is tuned where it is",
       "m=video 9 RTP 98\r\na=fmtp:98 profile-id=0\r\na=rtpmap:98 vp9/90000\r\n", 5000,
       "m=video 9 RTP 98\r\na=fmtp:98 profile-id=0;x-google-start-bitrate=5000;x-google-max-bitrate=5000\r\n"
       "a=rtpmap:98 vp9/90000\r\n"},
      {"a line that names a start bitrate is left alone",
       "m=video 9 RTP 96\r\na=rtpmap:96 VP8/90000\r\na=fmtp:96 x-google-start-bitrate=100\r\n", 8000,
       "m=video 9 RTP 96\r\na=rtpmap:96 VP8/90000\r\na=fmtp:96 x-google-start-bitrate=100\r\n"},
      {"audio and other payloads are untouched",
       "m=audio 9 RTP 111\r\na=rtpmap:111 opus/48000/2\r\nm=video 9 RTP 35 45\r\na=rtpmap:35 AV1/90000\r\n"
       "a=rtpmap:45 red/90000\r\nm=application 9 DTLS/SCTP 5000\r\n",
       7000,
       "m=audio 9 RTP 111\r\na=rtpmap:111 opus/48000/2\r\nm=video 9 RTP 35 45\r\na=rtpmap:35 AV1/90000\r\n"
       "a=fmtp:35 x-google-start-bitrate=6000;x-google-max-bitrate=7000\r\na=rtpmap:45 red/90000\r\n"
       "m=application 9 DTLS/SCTP 5000\r\n"},
      {"no ending at the end stays so", "m=video 9 RTP 96\na=rtpmap:96 VP8/90000", 4000,
       "m=video 9 RTP 96\na=rtpmap:96 VP8/90000\na=fmtp:96 x-google-start-bitrate=4000;x-google-max-bitrate=4000"},
      {"an empty format line gets the parameters alone",
       "m=video 9 RTP 96\r\na=rtpmap:96 VP8/90000\r\na=fmtp:96\r\n", 4000,
       "m=video 9 RTP 96\r\na=rtpmap:96 VP8/90000\r\na=fmtp:96 x-google-start-bitrate=4000;x-google-max-bitrate=4000\r\n"},
      {"not an SDP", "hello", 4000, "hello"},
      {"a carriage return at the very end is text, not an ending", "m=audio 9 RTP 0\r\nx\r\r", 4000,
       "m=audio 9 RTP 0\r\nx\r\r"},
      {"empty", "", 4000, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(WithBitrates(c.in, c.kbps), c.want) << c.name;
}

TEST(Tune, VideoCodecsAndTheirOrder) {
  const std::string sdp =
      "m=audio 9 RTP 111\r\na=rtpmap:111 opus/48000/2\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 96 97 102 103 98 35 45 127\r\n"
      "a=mid:1\r\n"
      "a=rtpmap:96 VP8/90000\r\na=rtpmap:97 rtx/90000\r\na=fmtp:97 apt=96\r\n"
      "a=rtpmap:102 H264/90000\r\na=fmtp:102 profile-level-id=42e01f\r\n"
      "a=rtpmap:103 H264/90000\r\na=fmtp:103 profile-level-id=640c1f\r\n"
      "a=rtpmap:98 VP9/90000\r\na=rtpmap:35 AV1/90000\r\na=rtpmap:45 ulpfec/90000\r\n"
      "m=application 9 DTLS/SCTP 5000\r\na=mid:2\r\n";
  const std::vector<Codec> codecs = VideoCodecs(sdp);
  std::vector<std::string> got;
  for (const Codec& c : codecs) got.push_back(std::to_string(c.pt) + " " + c.name);
  // 127 has no mapping line and is left out.
  EXPECT_EQ(got, (std::vector<std::string>{"96 VP8", "97 rtx", "102 H264", "103 H264", "98 VP9", "35 AV1",
                                           "45 ulpfec"}));
  EXPECT_EQ(codecs[1].fmtp, "apt=96");
  got.clear();
  for (const Codec& c : CodecOrder(codecs)) got.push_back(std::to_string(c.pt) + " " + c.name);
  EXPECT_EQ(got, (std::vector<std::string>{"103 H264", "102 H264", "98 VP9", "96 VP8", "35 AV1", "97 rtx",
                                           "45 ulpfec"}));
  EXPECT_EQ(Mids(sdp), (std::vector<std::string>{"", "1", "2"}));
  EXPECT_TRUE(VideoCodecs("m=audio 9 RTP 0\r\n").empty());
}

TEST(Signal, ReadOffer) {
  auto o = ReadOffer(Json::object(
      {{"kind", "offer"},
       {"sdp", "v=0\r\n"},
       {"iceServers",
        Json::array({Json::object({{"urls", "stun:stun.example.org:19302"}}),
                     Json::object({{"urls", Json::array({"turn:relay.example.org?transport=udp", "turns:[::1]:5349",
                                                         "http://x", "turn:bad host:1", "turn:h:99999"})},
                                   {"username", "u@x"},
                                   {"credential", "p/w:d"}}),
                     Json::object({{"urls", "stun:second.example.org"}}),
                     Json::object({{"urls", "turn:nouser.example.org"}}), Json(7)})}}));
  ASSERT_TRUE(o);
  EXPECT_EQ(o->sdp, "v=0\r\n");
  EXPECT_EQ(o->ice.stun, "stun://stun.example.org:19302");
  EXPECT_EQ(o->ice.turn, (std::vector<std::string>{"turn://u%40x:p%2Fw%3Ad@relay.example.org:3478?transport=udp",
                                                   "turns://u%40x:p%2Fw%3Ad@[::1]:5349"}));
  EXPECT_FALSE(ReadOffer(Json::object({{"kind", "offer"}})));
  EXPECT_FALSE(ReadOffer(Json::object({{"kind", "offer"}, {"sdp", std::string(kSdpLimit + 1, 'v')}})));
  EXPECT_FALSE(ReadOffer(Json::object({{"kind", "answer"}, {"sdp", "v=0"}})));
  EXPECT_FALSE(ReadOffer(Json("offer")));
  // Many servers: only the first few are used.
  Json many = Json::array();
  for (int i = 0; i < 100; ++i) {
    many.push_back(Json::object({{"urls", "turn:h" + std::to_string(i) + ":3478"}, {"username", "u"}, {"credential", "p"}}));
  }
  auto m = ReadOffer(Json::object({{"kind", "offer"}, {"sdp", "v=0"}, {"iceServers", many}}));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->ice.turn.size(), kIceServerLimit);
}

TEST(Signal, ReadCandidate) {
  const std::vector<std::string> mids = {"0", "video1"};
  struct Case {
    Json in;
    std::optional<unsigned> mline;
  };
  auto cand = [](Json c) { return Json::object({{"kind", "candidate"}, {"candidate", std::move(c)}}); };
  const std::string line = "candidate:1 1 UDP 2122260223 127.0.0.1 40000 typ host";
  const Case cases[] = {
      {cand(Json::object({{"candidate", line}, {"sdpMLineIndex", 1}})), 1u},
      {cand(Json::object({{"candidate", "a=" + line}, {"sdpMid", "video1"}})), 1u},
      {cand(Json::object({{"candidate", line}, {"sdpMLineIndex", 64}, {"sdpMid", "0"}})), 0u},
      {cand(Json::object({{"candidate", line}, {"sdpMid", "nope"}})), std::nullopt},
      {cand(Json::object({{"candidate", line}})), std::nullopt},
      {cand(Json()), std::nullopt},  // the end of candidates
      {cand(Json::object({{"candidate", ""}, {"sdpMLineIndex", 0}})), std::nullopt},
      {cand(Json::object({{"candidate", "typ host"}, {"sdpMLineIndex", 0}})), std::nullopt},
      {cand(Json::object({{"candidate", line + "\r\na=evil"}, {"sdpMLineIndex", 0}})), std::nullopt},
      {cand(Json::object({{"candidate", "candidate:" + std::string(2000, 'x')}, {"sdpMLineIndex", 0}})), std::nullopt},
      {Json::object({{"kind", "offer"}}), std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = ReadCandidate(c.in, mids);
    ASSERT_EQ(got.has_value(), c.mline.has_value()) << base::Marshal(c.in);
    if (got) {
      EXPECT_EQ(got->mline, *c.mline);
    }
  }
}

TEST(Signal, ReadViewer) {
  struct Case {
    std::string in;
    ViewerMessage::Kind kind;
    std::string want;
  };
  using K = ViewerMessage::Kind;
  const Case cases[] = {
      {R"({"type":"ping","t":1700000000123})", K::kPong, R"({"type":"pong","t":1700000000123})"},
      {R"({"type":"ping"})", K::kPong, R"({"type":"pong","t":null})"},
      {R"({"type":"control","on":true})", K::kRunner, R"({"type":"control","session":"s","on":true})"},
      {R"({"type":"control","on":"yes"})", K::kNone, ""},
      {R"({"type":"in","seq":5,"e":{"kind":"key"}})", K::kRunner,
       R"({"type":"input","session":"s","seq":5,"event":{"kind":"key"}})"},
      {R"({"type":"in","seq":0,"e":{}})", K::kNone, ""},
      {R"({"type":"in","seq":1.5,"e":{}})", K::kNone, ""},
      {R"({"type":"in","seq":9007199254740992,"e":{}})", K::kNone, ""},
      {R"({"type":"in","seq":3,"e":[]})", K::kNone, ""},
      {R"({"type":"hello"})", K::kNone, ""},
      {R"([1,2])", K::kNone, ""},
      {"ping", K::kNone, ""},
      {R"({"type":"ping","pad":")" + std::string(kChannelLimit, 'x') + R"("})", K::kNone, ""},
  };
  for (const Case& c : cases) {
    ViewerMessage v = ReadViewer("s", c.in);
    EXPECT_EQ(v.kind, c.kind) << c.in.substr(0, 80);
    if (c.kind != K::kNone) {
      EXPECT_EQ(base::Marshal(v.msg), c.want);
    }
  }
}

}  // namespace
}  // namespace qvl::deskhost
