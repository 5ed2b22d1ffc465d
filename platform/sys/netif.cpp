#include "platform/sys/netif.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/if_packet.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include <fmt/format.h>

namespace qvl::sys::netif {

namespace {

// The four IPv4 bytes of `sa` (plain, or IPv6-mapped with `mapped` true),
// false for anything else.
bool ipv4Of(const sockaddr* sa, std::array<uint8_t, 4>& out, bool* mapped) {
  if (sa == nullptr) return false;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    std::memcpy(out.data(), &in->sin_addr, 4);
    *mapped = false;
    return true;
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (!IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) return false;
    std::memcpy(out.data(), in6->sin6_addr.s6_addr + 12, 4);
    *mapped = true;
    return true;
  }
  return false;
}

// The last four bytes of a 16-byte mask, or the four of a plain one.
std::array<uint8_t, 4> maskOf(const sockaddr* sa, bool mapped) {
  std::array<uint8_t, 4> m{};
  if (sa == nullptr) return m;
  if (!mapped && sa->sa_family == AF_INET) {
    std::memcpy(m.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
  } else if (mapped && sa->sa_family == AF_INET6) {
    std::memcpy(m.data(), reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr.s6_addr + 12, 4);
  }
  return m;
}

}  // namespace

Result<std::vector<Interface>> Interfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return Failf("route ip+net: {}", std::strerror(errno));
  std::map<unsigned, Interface> byIndex;
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    const unsigned index = if_nametoindex(a->ifa_name);
    Interface& i = byIndex[index];
    i.Name = a->ifa_name;
    i.Up = (a->ifa_flags & IFF_UP) != 0;
    i.Loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
    if (a->ifa_addr == nullptr) continue;
#if defined(__linux__)
    if (a->ifa_addr->sa_family == AF_PACKET) {
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
      const size_t n = std::min<size_t>(ll->sll_halen, sizeof(ll->sll_addr));
      i.Hardware.assign(ll->sll_addr, ll->sll_addr + n);
      continue;
    }
#endif
    Addr4 addr;
    bool mapped = false;
    if (!ipv4Of(a->ifa_addr, addr.IP, &mapped)) continue;
    addr.Mask = maskOf(a->ifa_netmask, mapped);
    i.IPv4.push_back(addr);
  }
  freeifaddrs(list);
  std::vector<Interface> out;
  out.reserve(byIndex.size());
  for (auto& [index, i] : byIndex) out.push_back(std::move(i));
  return out;
}

Result<> SendUDP(std::string_view ipv4, int port, std::string_view payload) {
  const std::string target = fmt::format("{}:{}", ipv4, port);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  const std::string ip(ipv4);
  if (port <= 0 || port > 65535 || inet_pton(AF_INET, ip.c_str(), &to.sin_addr) != 1) {
    return Failf("dial udp4 {}: invalid address", target);
  }
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Failf("dial udp4 {}: {}", target, std::strerror(errno));
  const int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
    const int e = errno;
    close(fd);
    return Failf("dial udp4 {}: {}", target, std::strerror(e));
  }
  const ssize_t n = sendto(fd, payload.data(), payload.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to),
                           sizeof to);
  const int e = errno;
  close(fd);
  if (n < 0) return Failf("write udp4 {}: {}", target, std::strerror(e));
  if (static_cast<size_t>(n) != payload.size()) return Failf("write udp4 {}: short write", target);
  return Ok();
}

}  // namespace qvl::sys::netif
