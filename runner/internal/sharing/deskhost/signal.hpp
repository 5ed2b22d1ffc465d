// The readers of what a viewer sends the screen host: the signalling
// payloads the runner passes through (an offer with its ICE servers, the
// viewer's candidates) and the messages of the viewer's data channel. All
// of it is outside input: each reader bounds what it takes.
//
//   auto offer = deskhost::ReadOffer(data);          // nullopt: not an offer
//   auto cand = deskhost::ReadCandidate(data, mids); // nullopt: nothing to add
//   auto v = deskhost::ReadViewer(id, text);         // a pong, a runner message, or nothing
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/json.hpp"

namespace qvl::deskhost {

// The largest offer SDP taken.
inline constexpr size_t kSdpLimit = 64 << 10;
// At most this many ICE server addresses are used from one offer.
inline constexpr size_t kIceServerLimit = 8;
// The largest data channel message read.
inline constexpr size_t kChannelLimit = 64 << 10;

// The ICE servers of an offer, as the media engine takes them:
// "stun://host:port" and "turn://user:password@host:port?transport=udp"
// (or "turns://..."), the user name and password percent-encoded.
struct IceUris {
  std::string stun{};               // the first STUN server, or empty
  std::vector<std::string> turn{};  // every TURN server
};

struct Offer {
  std::string sdp{};
  IceUris ice{};
};

// The offer in a signalling payload {"kind":"offer","sdp":...,"iceServers":
// [...]}, or nullopt when the payload is no offer or its SDP is empty or
// beyond kSdpLimit. Servers with addresses that are not plain stun:, turn:
// or turns: URLs of a host name and port are left out.
[[nodiscard]] std::optional<Offer> ReadOffer(const base::Json& data);

// One ICE candidate of the viewer.
struct Candidate {
  std::string candidate{};
  unsigned mline = 0;
};

// The candidate in {"kind":"candidate","candidate":{candidate,sdpMLineIndex,
// sdpMid}}; the media line comes from sdpMLineIndex, else from sdpMid
// looked up in `mids`. Nothing for the end of candidates (null or an empty
// candidate), a candidate text that is no "candidate:" line, or one beyond
// 1 KiB.
[[nodiscard]] std::optional<Candidate> ReadCandidate(const base::Json& data, const std::vector<std::string>& mids);

// What one data channel message of the viewer asks for.
struct ViewerMessage {
  enum class Kind { kNone, kPong, kRunner };
  Kind kind = Kind::kNone;
  base::Json msg{};  // the pong for the viewer, or the message for the runner
};

// A text from the data channel of `session`'s viewer: a ping is answered
// with a pong; "control" and "in" become the runner's "control" and
// "input"; anything else (beyond kChannelLimit, not a JSON object, another
// type) is nothing.
[[nodiscard]] ViewerMessage ReadViewer(const std::string& session, std::string_view text);

}  // namespace qvl::deskhost
