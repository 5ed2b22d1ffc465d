// The machine's network interfaces and one-shot UDP sends, as Wake-on-LAN
// needs them: which interface has which hardware and IPv4 addresses, and a
// datagram written once to an address that may be a broadcast address.
//
//   auto ifs = sys::netif::Interfaces();
//   for (const auto& i : *ifs) if (i.Up && !i.Loopback) { /* i.Hardware, i.IPv4 */ }
//   auto sent = sys::netif::SendUDP("192.168.1.255", 9, packet);
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"

namespace qvl::sys::netif {

// One IPv4 address of an interface with its network mask. An IPv4 address
// written in its IPv6-mapped form is given here as the plain address, with
// the last four bytes of its 16-byte mask.
struct Addr4 {
  std::array<uint8_t, 4> IP{};
  std::array<uint8_t, 4> Mask{};
};

// One network interface.
struct Interface {
  std::string Name{};
  bool Up = false;
  bool Loopback = false;
  // The hardware address (six bytes for Ethernet and Wi-Fi; empty when the
  // interface has none).
  std::vector<uint8_t> Hardware{};
  std::vector<Addr4> IPv4{};
};

// The interfaces in the system's order (by interface index).
[[nodiscard]] Result<std::vector<Interface>> Interfaces();

// Writes `payload` once as one UDP datagram over IPv4 to `ipv4` (dotted) at
// `port`, from a socket that is allowed to send to broadcast addresses, and
// closes the socket. Errors read "dial udp4 <ip>:<port>: <reason>" or
// "write udp4 <ip>:<port>: <reason>".
[[nodiscard]] Result<> SendUDP(std::string_view ipv4, int port, std::string_view payload);

}  // namespace qvl::sys::netif
