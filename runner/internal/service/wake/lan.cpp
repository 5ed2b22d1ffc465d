/*
 * Builds Wake-on-LAN packets and sends them over UDP, and finds the hardware and broadcast address
 * this machine can announce. A send runs from SendWith through MagicPacket to ParseMAC, so a bad
 * address ends the call before any target is tried. Sending and self-discovery share the
 * private-range test, but link-local addresses count only as send targets. No state is kept
 * between calls.
 */
#include "runner/internal/service/wake/lan.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include <fmt/format.h>

#include "platform/base/hwaddr.hpp"
#include "platform/base/text.hpp"

namespace qvl::wake {

namespace {

// The mask keeps the top four bits of the second byte: 172.31 passes because 31 & 0xF0 is 16,
// while 172.32 gives 32 and fails.
bool isPrivate(const std::array<uint8_t, 4>& a) {
  return a[0] == 10 || (a[0] == 172 && (a[1] & 0xF0) == 16) || (a[0] == 192 && a[1] == 168);
}

bool isLinkLocal(const std::array<uint8_t, 4>& a) { return a[0] == 169 && a[1] == 254; }

std::string dotted(const std::array<uint8_t, 4>& a) { return fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]); }

// The four bytes of an IPv4 address, plain or IPv6-mapped; false for
// anything else.
bool parseIPv4(std::string_view text, std::array<uint8_t, 4>& out) {
  const std::string s(text);
  if (s.find('\0') != std::string::npos) return false;
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    std::memcpy(out.data(), &v4, 4);
    return true;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1 && IN6_IS_ADDR_V4MAPPED(&v6)) {
    // A mapped address ::ffff:a.b.c.d keeps its IPv4 part in the last four of sixteen bytes.
    std::memcpy(out.data(), v6.s6_addr + 12, 4);
    return true;
  }
  return false;
}

}  // namespace

base::Json ToJSON(const Net& n) {
  base::Json j = base::Json::object();
  if (!n.MAC.empty()) j["mac"] = n.MAC;
  if (!n.Bcast.empty()) j["bcast"] = n.Bcast;
  return j;
}

Result<std::array<uint8_t, 6>> ParseMAC(std::string_view text) {
  auto hw = base::ParseHardwareAddr(text);
  if (!hw) return Failf("not a 6-octet MAC: {}", base::Quote(text));
  return *hw;
}

Result<std::string> MagicPacket(std::string_view mac) {
  auto hw = ParseMAC(mac);
  if (!hw) return Fail(hw.error());
  std::string packet(6, '\xff');
  packet.reserve(kMagicPacketSize);
  for (int i = 0; i < 16; ++i) packet.append(reinterpret_cast<const char*>(hw->data()), hw->size());
  return packet;
}

std::string privateBroadcastTarget(std::string_view bcast) {
  std::array<uint8_t, 4> a{};
  if (!parseIPv4(bcast, a)) return "";
  if (!isPrivate(a) && !isLinkLocal(a)) return "";
  return dotted(a);
}

Result<> SendWith(std::string_view mac, std::string_view bcast, const SendFunc& send) {
  auto packet = MagicPacket(mac);
  if (!packet) return Fail(packet.error());
  std::vector<std::string> targets;
  if (std::string t = privateBroadcastTarget(bcast); !t.empty()) targets.push_back(std::move(t));
  targets.emplace_back("255.255.255.255");
  bool sent = false;
  std::optional<Error> last;
  for (const std::string& t : targets) {
    if (auto r = send(t, kWakePort, *packet); r) {
      sent = true;
    } else {
      last = r.error();
    }
  }
  if (sent) return Ok();
  return Fail(Wrap(*last, "magic packet not sent"));
}

Result<> Send(std::string_view mac, std::string_view bcast) { return SendWith(mac, bcast, sys::netif::SendUDP); }

std::pair<std::string, std::string> selfNetFrom(const std::vector<sys::netif::Interface>& ifs) {
  for (const auto& i : ifs) {
    if (!i.Up || i.Loopback || i.Hardware.size() != 6) continue;
    for (const auto& a : i.IPv4) {
      if (!isPrivate(a.IP)) continue;
      std::array<uint8_t, 4> b{};
      for (size_t k = 0; k < 4; ++k) b[k] = static_cast<uint8_t>(a.IP[k] | static_cast<uint8_t>(~a.Mask[k]));
      const auto& h = i.Hardware;
      return {fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", h[0], h[1], h[2], h[3], h[4], h[5]), dotted(b)};
    }
  }
  return {"", ""};
}

std::pair<std::string, std::string> SelfNet() {
  auto ifs = sys::netif::Interfaces();
  if (!ifs) return {"", ""};
  return selfNetFrom(*ifs);
}

}  // namespace qvl::wake
