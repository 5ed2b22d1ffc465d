/*
 * Decides from the text alone, with no name lookup, whether a host, a Host header or a URL means
 * this machine. IsLoopbackIP judges address literals and the other checks build on it: one adds
 * the name "localhost", one splits a port off first, and one takes the host out of a URL through
 * URLHost.
 */
#include "platform/net/loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "platform/base/text.hpp"

namespace qvl::net {

// Brackets come off only as a pair, so "[::1" keeps its bracket and fails both parses.
bool IsLoopbackIP(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // inet_pton wants a terminated string and reads it strictly: no octal or
  // short forms, no trailing text.
  const std::string h(host);
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

bool IsLoopbackHost(std::string_view host) {
  // ASCII folding only: a Unicode fold would let "localhoſt" (long s) pass.
  return base::EqualFoldASCII(host, "localhost") || IsLoopbackIP(host);
}

namespace {

// Empty text is no port, which is what refuses "localhost:".
bool isPort(std::string_view p) {
  if (p.empty() || p.size() > 5) return false;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

bool IsLoopbackHostHeader(std::string_view host) {
  std::string_view name;
  std::string_view rest;
  if (host.starts_with('[')) {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    // For "[::1]:7681" the bracket closes at index 4, giving the name "::1" and the rest ":7681".
    name = host.substr(1, close - 1);
    rest = host.substr(close + 1);
    // Only an IPv6 address goes between brackets.
    if (name.find(':') == std::string_view::npos || !IsLoopbackIP(name)) return false;
  } else {
    // A bare "::1" is cut at its first colon, leaves an empty name and is refused.
    const size_t colon = host.find(':');
    name = host.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : host.substr(colon);
    if (name.find_first_of("[]") != std::string_view::npos) return false;
    if (!base::EqualFoldASCII(name, "localhost") && !IsLoopbackIP(name)) return false;
  }
  if (rest.empty()) return true;
  return rest.front() == ':' && isPort(rest.substr(1));
}

std::string URLHost(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return "";
  std::string_view rest = url.substr(scheme + 3);
  // The path and query go first, so that an '@' or ':' in them is not taken for part of the
  // authority.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (rest.starts_with('[')) {
    const size_t close = rest.find(']');
    if (close == std::string_view::npos) return "";
    return base::ToLower(rest.substr(1, close - 1));
  }
  return base::ToLower(rest.substr(0, rest.find(':')));
}

bool IsLoopbackURL(std::string_view url) {
  const std::string host = URLHost(url);
  return !host.empty() && IsLoopbackHost(host);
}

}  // namespace qvl::net
