/*
 * Checks the loopback functions with three tables: bare hosts, Host headers and whole URLs. Each
 * row pairs a text with the answers expected for it, and many refused rows differ from an accepted
 * one by a few characters. The code under test only reads text, so no row needs a network or a
 * resolver.
 */
#include "platform/net/loopback.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qvl::net {
namespace {

// The two answers differ only for "localhost", in either letter case: it is a loopback host but no
// address literal.
TEST(Loopback, HostTable) {
  struct Case {
    std::string host;
    bool ip;    // IsLoopbackIP
    bool named;  // IsLoopbackHost
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", true, true},
      {"127.255.3.9", true, true},
      {"::1", true, true},
      {"[::1]", true, true},
      {"::ffff:127.0.0.1", true, true},
      {"localhost", false, true},
      {"LocalHost", false, true},
      // Names and forms that only look like loopback.
      {"localhost.evil.com", false, false},
      {"localhost.", false, false},
      {"xlocalhost", false, false},
      {"localhoſt", false, false},
      {"127.0.0.1.evil.com", false, false},
      {"127.evil.com", false, false},
      {"127.000.0.1", false, false},
      {"127.1", false, false},
      {"128.0.0.1", false, false},
      {"10.0.0.1", false, false},
      {"0.0.0.0", false, false},
      {"::", false, false},
      {"::ffff:10.0.0.1", false, false},
      {"[::1", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsLoopbackIP(c.host), c.ip) << c.host;
    EXPECT_EQ(IsLoopbackHost(c.host), c.named) << c.host;
  }
}

TEST(Loopback, HostHeaderTable) {
  struct Case {
    std::string host;
    bool local;
  };
  const std::vector<Case> cases = {
      {"localhost", true},
      {"LOCALHOST:7681", true},
      {"127.0.0.1", true},
      {"127.0.0.1:7681", true},
      {"127.4.5.6:80", true},
      {"[::1]", true},
      {"[::1]:7681", true},
      {"[::ffff:127.0.0.1]:7681", true},
      // A page on another name, whatever that name resolves to.
      {"evil.example", false},
      {"evil.example:7681", false},
      {"localhost.evil.example", false},
      {"a.localhost", false},
      {"localhost.", false},
      {"localhost.:7681", false},
      {"127.0.0.1.nip.io", false},
      {"2130706433", false},
      {"127.1", false},
      {"0.0.0.0:7681", false},
      {"10.0.0.2:7681", false},
      // Malformed forms.
      {"", false},
      {":7681", false},
      {"localhost:", false},
      {"localhost:port", false},
      {"localhost:7681:1", false},
      {"localhost:123456", false},
      {"::1", false},
      {"[::1", false},
      {"[127.0.0.1]:80", false},
      {"[::1]x", false},
      {"[::1]:", false},
      {"[::2]:80", false},
      {"localhost@evil.example", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsLoopbackHostHeader(c.host), c.local) << c.host;
}

// The host is compared as well as the verdict, so a wrongly cut host shows even when the verdict
// happens to be right.
TEST(Loopback, URLTable) {
  struct Case {
    std::string url;
    std::string host;
    bool loopback;
  };
  // In the rows with '@' only what follows it counts as the host. The last two rows have an
  // unclosed bracket and no "://", so their host is empty and an empty host is not loopback.
  const std::vector<Case> cases = {
      {"http://127.0.0.1:11434/v1", "127.0.0.1", true},
      {"http://LOCALHOST:8081", "localhost", true},
      {"http://[::1]:8080/v1", "::1", true},
      {"http://127.9.9.9/v1", "127.9.9.9", true},
      {"http://models.example.com/v1", "models.example.com", false},
      {"http://10.0.0.5:11434/v1", "10.0.0.5", false},
      {"http://user@127.0.0.1/x", "127.0.0.1", true},
      {"http://localhost.evil.com/x", "localhost.evil.com", false},
      {"http://127.0.0.1.example.com/v1", "127.0.0.1.example.com", false},
      {"http://evil.com@localhost.evil.com/", "localhost.evil.com", false},
      {"http://localhost@evil.com/", "evil.com", false},
      {"http://evil.com/?h=127.0.0.1", "evil.com", false},
      {"http://[::1/x", "", false},
      {"127.0.0.1:80", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(URLHost(c.url), c.host) << c.url;
    EXPECT_EQ(IsLoopbackURL(c.url), c.loopback) << c.url;
  }
}

}  // namespace
}  // namespace qvl::net
