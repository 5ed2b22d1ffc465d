// How the screen host tunes a viewer's stream: the frame rate, the bitrate
// ceiling for the picture's size, the bitrates written into a viewer's
// offer and the order in which codecs are preferred. All pure, so that the
// SDP a viewer sends (outside input) can be read and rewritten in tests
// and under the fuzzer.
//
//   int fps = deskhost::FpsOr(getenv("DESK_FPS"));          // 1..120, else 60
//   int kbps = deskhost::BitrateFor(1600, 900, fps);        // 4000..30000
//   std::string sdp = deskhost::WithBitrates(offer, kbps);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qvl::deskhost {

// The start bitrate is never above this, so that a slow link is not
// flooded in the first seconds.
inline constexpr int kStartKbpsCap = 6000;
inline constexpr int kMinKbps = 4000;
inline constexpr int kMaxKbps = 30000;

// A frame rate from 1 to 120, rounded; anything else (empty, not a number,
// out of range) is 60.
[[nodiscard]] int FpsOr(std::string_view value);

// The bitrate ceiling in kbit/s: about 0.1 bit per pixel per frame, within
// [kMinKbps, kMaxKbps]; a width or height of 0 or less counts as 1920x1080.
[[nodiscard]] int BitrateFor(int width, int height, int fps);

// `sdp` with the start bitrate (the smaller of kStartKbpsCap and `max_kbps`)
// and the ceiling written into the format parameters of every H.264, VP8,
// VP9 and AV1 payload of its video sections. A payload without a format
// line gets one right after its mapping line; a line that already names a
// start bitrate is left alone; the line endings of `sdp` are kept.
[[nodiscard]] std::string WithBitrates(std::string_view sdp, int max_kbps);

// One payload of a video section, as an SDP names it.
struct Codec {
  int pt = -1;
  std::string name{};  // as in the mapping line: "VP8", "H264", "rtx", ...
  int clock = 0;
  std::string fmtp{};  // the format parameters, without "a=fmtp:<pt> "
};

// The payloads of the first video section of `sdp`, in the order its media
// line gives them; payloads without a mapping line are left out.
[[nodiscard]] std::vector<Codec> VideoCodecs(std::string_view sdp);

// `codecs` in the order the host prefers: H.264 High (a profile-level-id
// beginning "64") first, other H.264, VP9, VP8, AV1, then everything else
// (retransmission, redundancy, error correction); ties keep their order.
[[nodiscard]] std::vector<Codec> CodecOrder(std::vector<Codec> codecs);

// The media line index and mid of every section of `sdp`, in order; a
// section without a mid has an empty one.
[[nodiscard]] std::vector<std::string> Mids(std::string_view sdp);

}  // namespace qvl::deskhost
