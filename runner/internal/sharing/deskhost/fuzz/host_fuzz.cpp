// Feeds arbitrary bytes to what the desk's screen host reads from outside:
// a message from the runner (to a host with no hands, so nothing is
// performed), the keyboard map, the text of a typing event, a viewer's
// SDP, signalling payload and data channel message. None may crash; the
// map names only key codes 8 to 255, the wide characters are each above
// U+007E and given once, rewriting an SDP's bitrates a second time changes
// nothing, and the ICE servers read are plain addresses, at most a few.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>

#include "runner/internal/sharing/deskhost/hands.hpp"
#include "runner/internal/sharing/deskhost/host.hpp"
#include "runner/internal/sharing/deskhost/signal.hpp"
#include "runner/internal/sharing/deskhost/tune.hpp"

namespace {

void checkSdp(std::string_view in) {
  using namespace qvl::deskhost;
  const std::string once = WithBitrates(in, 8000);
  if (WithBitrates(once, 8000) != once) std::abort();
  const auto codecs = VideoCodecs(in);
  if (codecs.size() > 128) std::abort();
  const auto ordered = CodecOrder(codecs);
  if (ordered.size() != codecs.size()) std::abort();
  if (Mids(in).size() > 64) std::abort();
}

void checkSignal(std::string_view in) {
  using namespace qvl::deskhost;
  auto j = qvl::base::Unmarshal(in);
  if (!j) return;
  if (auto o = ReadOffer(*j)) {
    if (o->sdp.empty() || o->sdp.size() > kSdpLimit) std::abort();
    if (o->ice.turn.size() + (o->ice.stun.empty() ? 0 : 1) > kIceServerLimit) std::abort();
    if (!o->ice.stun.empty() && !o->ice.stun.starts_with("stun://")) std::abort();
    for (const std::string& uri : o->ice.turn) {
      for (char c : uri) {
        if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F) std::abort();
      }
    }
    checkSdp(o->sdp);
  }
  if (auto c = ReadCandidate(*j, {"0", "1"})) {
    if (c->candidate.empty() || c->mline >= 64) std::abort();
  }
  const ViewerMessage v = ReadViewer("s", in);
  if (v.kind != ViewerMessage::Kind::kNone && !v.msg.is_object()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  static qvl::deskhost::Host host({});
  host.Handle(in, [](const qvl::base::Json&) {});
  if (host.Sessions().size() > 1000) host.Reset();
  const auto map = qvl::deskhost::ParseKeymap(in);
  for (int code : map.free) {
    if (code < 8 || code > 255) std::abort();
  }
  for (const auto& [cp, code] : map.unicode) {
    if (code < 8 || code > 255 || cp > 0x10FFFF) std::abort();
  }
  const auto wide = qvl::deskhost::WideChars(in);
  const std::set<char32_t> once(wide.begin(), wide.end());
  if (once.size() != wide.size()) std::abort();
  for (char32_t c : wide) {
    if (c <= 0x7E) std::abort();
  }
  checkSdp(in);
  checkSignal(in);
  qvl::screenshare::Remote ev{.kind = "text", .text = std::string(in)};
  (void)qvl::deskhost::xdoArgs(ev, in, {.w = 640, .h = 480});
  return 0;
}
