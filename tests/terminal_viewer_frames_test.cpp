// What a terminal viewer sends, frame by frame, through the built runner
// and a real shell: messages in fragments, frames the socket refuses, and
// window sizes at the edges of their range.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "tests/terminals_support.hpp"

namespace qvl {
namespace {

using namespace std::chrono_literals;
using termtest::Eventually;
using termtest::ReadWebSocketUntil;
using termtest::Runner;

// A viewer that writes its WebSocket frames by hand, masked as a client's
// are, so that it can send what a library would not.
struct RawWs {
  int fd = -1;
  ~RawWs() {
    if (fd >= 0) ::close(fd);
  }
  bool open(int port, const std::string& path) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    std::string req = "GET " + path + "&token=" + termtest::kToken +
                      " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (!sendAll(req)) return false;
    std::string got;
    char c;
    while (got.find("\r\n\r\n") == std::string::npos) {
      if (::recv(fd, &c, 1, 0) != 1) return false;
      got.push_back(c);
    }
    return got.find(" 101 ") != std::string::npos;
  }
  bool sendAll(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  bool frame(bool fin, int opcode, std::string_view payload) {
    std::string f;
    f.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
    const size_t n = payload.size();
    if (n < 126) {
      f.push_back(static_cast<char>(0x80 | n));
    } else if (n < 65536) {
      f.push_back(static_cast<char>(0x80 | 126));
      f.push_back(static_cast<char>(n >> 8));
      f.push_back(static_cast<char>(n & 0xff));
    } else {
      f.push_back(static_cast<char>(0x80 | 127));
      for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
    }
    const char key[4] = {0x11, 0x22, 0x33, 0x44};
    f.append(key, 4);
    for (size_t i = 0; i < n; ++i) f.push_back(static_cast<char>(payload[i] ^ key[i % 4]));
    return sendAll(f);
  }
  // Whether the runner ends the connection within `limit`, whatever it
  // sends before.
  bool endsWithin(std::chrono::milliseconds limit) {
    timeval tv{.tv_sec = static_cast<time_t>(limit.count() / 1000),
               .tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) continue;
      return n == 0 || errno == ECONNRESET;
    }
  }
};

// A viewer's message in fragments with a ping between them is typed whole;
// a text message that is no UTF-8 and a frame of a reserved kind end only
// that viewer's socket; sizes at the edges of their range reach the
// terminal, and sizes out of it change nothing.
class ViewerFrames : public ::testing::TestWithParam<bool> {};

TEST_P(ViewerFrames, PiecesBadFramesAndEdgeSizesLeaveTheShellWorking) {
  Runner r(/*with_holder=*/GetParam());
  ASSERT_TRUE(r.proc->WaitHealthy());
  auto ws = r.Dial("/workspaces/w1/term?cmd=shell&hello=1&wheel=1");
  ASSERT_TRUE(ws);
  auto hello = ws->Read();
  ASSERT_TRUE(hello);
  const std::string sid = (*base::Unmarshal(hello->data))["sid"].as_string();
  ASSERT_TRUE(ws->Write("PS1='> '; echo ready$((1))\r", true));
  ASSERT_TRUE(ReadWebSocketUntil(*ws, "ready1\r\n> ", nullptr, 10s));

  std::string texts;
  std::string seen;
  ASSERT_TRUE(ws->Write(R"({"cols":65535,"rows":65535})"));
  // Each of these is ignored: a zero, a size below the least, one past the
  // range, a negative one, no JSON.
  for (const char* ignored : {R"({"cols":0,"rows":30})", R"({"cols":15,"rows":40})", R"({"cols":100,"rows":3})",
                              R"({"cols":65536,"rows":40})", R"({"cols":-1,"rows":40})", "not json"}) {
    ASSERT_TRUE(ws->Write(ignored));
  }
  ASSERT_TRUE(ws->Write("stty size; echo sz$((1))\r", true));
  ASSERT_TRUE(ReadWebSocketUntil(*ws, "sz1\r\n> ", &texts, 10s, &seen));
  EXPECT_NE(seen.find("65535 65535\r\n"), std::string::npos) << seen;
  EXPECT_NE(texts.find(R"({"type":"wheel","holder":true,"cols":65535,"rows":65535})"), std::string::npos) << texts;
  ASSERT_TRUE(ws->Write(R"({"type":"resize","cols":16,"rows":4})"));
  ASSERT_TRUE(ws->Write("stty size; echo sz$((2))\r", true));
  seen.clear();
  ASSERT_TRUE(ReadWebSocketUntil(*ws, "sz2\r\n", &texts, 10s, &seen));
  EXPECT_NE(seen.find("4 16\r\n"), std::string::npos) << seen;

  {
    RawWs raw;
    ASSERT_TRUE(raw.open(r.port, "/workspaces/w1/term?sid=" + sid + "&attach=1"));
    ASSERT_TRUE(raw.frame(false, 2, "ech"));
    ASSERT_TRUE(raw.frame(true, 9, "are you there"));
    ASSERT_TRUE(raw.frame(false, 0, "o fra"));
    ASSERT_TRUE(raw.frame(true, 0, "g$((1+1))\r"));
    ASSERT_TRUE(ReadWebSocketUntil(*ws, "frag2", &texts, 10s));
    ASSERT_TRUE(raw.frame(true, 1, "\xff\xfe{}"));
    EXPECT_TRUE(raw.endsWithin(10s)) << "a text message that is no UTF-8 kept its socket";
  }
  {
    RawWs raw;
    ASSERT_TRUE(raw.open(r.port, "/workspaces/w1/term?sid=" + sid + "&attach=1"));
    ASSERT_TRUE(raw.frame(true, 3, "zz"));
    EXPECT_TRUE(raw.endsWithin(10s)) << "a frame of a reserved kind kept its socket";
  }
  // The first viewer types on, and is the only one left.
  ASSERT_TRUE(ws->Write("echo after$((3))\r", true));
  ASSERT_TRUE(ReadWebSocketUntil(*ws, "after3", &texts, 10s));
  EXPECT_TRUE(Eventually([&] {
    auto list = r.Do("GET", "/workspaces/w1/terms");
    if (!list || list->status != 200) return false;
    auto j = base::Unmarshal(list->body);
    return j && (*j)["sessions"].size() == 1 && (*j)["sessions"][0]["attached"].as_bool();
  }));
}

INSTANTIATE_TEST_SUITE_P(BothHomes, ViewerFrames, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Held" : "InRunner"; });

}  // namespace
}  // namespace qvl
