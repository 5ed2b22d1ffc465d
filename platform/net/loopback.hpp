// The one answer to "does this address stay on this machine?".
//
// Several guards depend on it: the runner refuses to listen anywhere but
// loopback, plain-http downloads and model servers are trusted only on this
// machine. A host is loopback when it is
//   - an IPv4 literal in 127.0.0.0/8 in strict dotted-quad form ("127.0.0.1",
//     "127.3.2.1"; not "127.000.0.1", not "127.0.0.1.example.com"),
//   - the IPv6 loopback "::1", or an IPv4-mapped 127.0.0.0/8 address
//     ("::ffff:127.0.0.1"),
//   - exactly the name "localhost", in any letter case (DNS names ignore
//     case); never a name that merely starts with it ("localhost.evil.com").
//
//   if (!qvl::net::IsLoopbackHost(host)) return Fail("must be loopback");
//   qvl::net::IsLoopbackURL("http://[::1]:8080/v1");  // true
#pragma once

#include <string>
#include <string_view>

namespace qvl::net {

// Whether `host` is a loopback IP literal (127.0.0.0/8, ::1, IPv4-mapped
// 127.0.0.0/8). Names, "localhost" included, do not count. IPv6 literals may
// be given with or without their brackets.
[[nodiscard]] bool IsLoopbackIP(std::string_view host);

// Whether `host` is a loopback IP literal or exactly "localhost" (any case).
[[nodiscard]] bool IsLoopbackHost(std::string_view host);

// Whether the Host of a request names this machine the way a local client
// does: "localhost" (any case), a 127.0.0.0/8 address or "[::1]", each with
// or without ":port". Nothing else passes: no other name (a page on a name
// that resolves to 127.0.0.1 still carries its own name), no trailing dot,
// no sub-name of localhost, no empty Host.
[[nodiscard]] bool IsLoopbackHostHeader(std::string_view host);

// The host part of an absolute URL ("scheme://[user@]host[:port][/...]"),
// brackets of an IPv6 literal removed, lower-cased; "" when `url` has no
// "://" or an unclosed bracket.
[[nodiscard]] std::string URLHost(std::string_view url);

// Whether the host of the absolute URL `url` is loopback (IsLoopbackHost).
[[nodiscard]] bool IsLoopbackURL(std::string_view url);

}  // namespace qvl::net
