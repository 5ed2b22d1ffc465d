// Wake-on-LAN: this machine's own hardware and broadcast address (carried
// in the relay's hello), and the magic packet that wakes another machine.
//
//   auto [mac, bcast] = wake::SelfNet();           // "" "" when none found
//   if (auto r = wake::Send("aa:bb:cc:dd:ee:ff", "192.168.1.255"); !r) { ... }
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/sys/netif.hpp"

namespace qvl::wake {

// The port the magic packet is sent to.
inline constexpr int kWakePort = 9;
// The length of a magic packet.
inline constexpr size_t kMagicPacketSize = 102;

// This machine's Wake-on-LAN address as the relay's hello carries it.
struct Net {
  std::string MAC{};    // six lower-case hexadecimal pairs joined by ":"; left out when empty
  std::string Bcast{};  // the IPv4 broadcast address of its network; left out when empty
};
[[nodiscard]] base::Json ToJSON(const Net& n);

// The six bytes of a hardware address written as six hexadecimal pairs,
// each separator ":" or "-" (mixing allowed); else the error
// "not a 6-octet MAC: %q".
[[nodiscard]] Result<std::array<uint8_t, 6>> ParseMAC(std::string_view text);
// Six bytes 0xFF, then the address of `mac` sixteen times; ParseMAC's error
// for a bad address.
[[nodiscard]] Result<std::string> MagicPacket(std::string_view mac);

// `bcast` in its dotted form when it is an IPv4 address (plain or
// IPv6-mapped) in a private (10/8, 172.16/12, 192.168/16) or link-local
// (169.254/16) network; "" otherwise.
[[nodiscard]] std::string privateBroadcastTarget(std::string_view bcast);

// Writes one datagram to one address at one port.
using SendFunc = std::function<Result<>(std::string_view ipv4, int port, std::string_view payload)>;

// Sends the magic packet for `mac` to port 9: to the broadcast target of
// `bcast` first when it counts, then to 255.255.255.255, each tried even
// after a success. Fails when the address is bad, or with
// "magic packet not sent: %w" (the last failure) when no write succeeded.
[[nodiscard]] Result<> Send(std::string_view mac, std::string_view bcast);
// The same through `send` (tests).
[[nodiscard]] Result<> SendWith(std::string_view mac, std::string_view bcast, const SendFunc& send);

// The hardware address and the broadcast address of the first interface
// that is up, not loopback, has a six-byte hardware address and a private
// IPv4 address (link-local does not count); both "" when none qualifies.
[[nodiscard]] std::pair<std::string, std::string> SelfNet();
// The same over a given list of interfaces.
[[nodiscard]] std::pair<std::string, std::string> selfNetFrom(const std::vector<sys::netif::Interface>& ifs);

}  // namespace qvl::wake
