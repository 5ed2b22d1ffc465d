/*
 * Checks the wake package from address parsing and packet layout to target choice, interface
 * choice, the wake body and the power route. Most tests replace the system with values they
 * control: a recording send function, hand-built interface lists, a keeper with fixed power
 * readings. One test sends a real datagram over loopback, and the power route test also compares
 * the reply with the machine's own readings.
 */
#include "runner/internal/service/wake/lan.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/base/json.hpp"
#include "platform/net/http.hpp"
#include "platform/testutil/corpus.hpp"
#include "runner/internal/service/wake/keeper.hpp"
#include "runner/internal/service/wake/routes.hpp"

// Declared here so that the replay test can call the fuzz entry point as a plain function; C
// linkage keeps the name unmangled, as libFuzzer expects it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::wake {
namespace {

TEST(Fuzz, CorpusReplays) { testutil::ExpectCorpusReplays("/fuzz/corpus/wake_body", LLVMFuzzerTestOneInput, 4); }

TEST(ParseMAC, SixPairsWithEitherSeparator) {
  auto mixed = ParseMAC("AA-bb:CC-dd:EE-ff");
  ASSERT_TRUE(mixed);
  EXPECT_EQ(*mixed, (std::array<uint8_t, 6>{0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}));
  auto plain = ParseMAC("00:11:22:33:44:5a");
  ASSERT_TRUE(plain);
  EXPECT_EQ((*plain)[5], 0x5a);

  struct Bad {
    // A std::string and not a C string, because one row contains a NUL: its explicit length of 17
    // keeps that byte. Several bad rows are 17 characters long, just like a valid address, so a
    // length check alone would not reject them.
    std::string text;
    const char* message;
  } bad[] = {
      {"aa:bb:cc:dd:ee", R"(not a 6-octet MAC: "aa:bb:cc:dd:ee")"},
      {"aa:bb:cc:dd:ee:ff:00", R"(not a 6-octet MAC: "aa:bb:cc:dd:ee:ff:00")"},
      {"aabbccddeeff", R"(not a 6-octet MAC: "aabbccddeeff")"},
      {"aa:bb:cc:dd:ee:fg", R"(not a 6-octet MAC: "aa:bb:cc:dd:ee:fg")"},
      {"aa.bb.cc.dd.ee.ff", R"(not a 6-octet MAC: "aa.bb.cc.dd.ee.ff")"},
      {"a:bbb:cc:dd:ee:ff", R"(not a 6-octet MAC: "a:bbb:cc:dd:ee:ff")"},
      {" aa:bb:cc:dd:ee:f", R"(not a 6-octet MAC: " aa:bb:cc:dd:ee:f")"},
      {"aa:bb:cc:dd:ee:ff\n", R"(not a 6-octet MAC: "aa:bb:cc:dd:ee:ff\n")"},
      {std::string("aa:bb:cc:dd:ee:f\0", 17), R"(not a 6-octet MAC: "aa:bb:cc:dd:ee:f\x00")"},
      {"", R"(not a 6-octet MAC: "")"},
  };
  for (const auto& b : bad) {
    auto r = ParseMAC(b.text);
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error().Message(), b.message);
    // MagicPacket must hand on ParseMAC's message unchanged, with no prefix of its own.
    auto p = MagicPacket(b.text);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().Message(), b.message);
  }
}

TEST(MagicPacket, SixFFThenTheAddressSixteenTimes) {
  auto p = MagicPacket("01-23-45-67-89-AB");
  ASSERT_TRUE(p);
  ASSERT_EQ(p->size(), kMagicPacketSize);
  EXPECT_EQ(p->substr(0, 6), std::string(6, '\xff'));
  // Offsets 6, 12 and so on up to 96 cover the sixteen copies. The expected literal is compared as
  // a C string, so the sample address must have no zero byte, which would end it early.
  for (size_t i = 6; i < p->size(); i += 6) EXPECT_EQ(p->substr(i, 6), "\x01\x23\x45\x67\x89\xab") << i;
}

TEST(Broadcast, OnlyPrivateAndLinkLocalIPv4Count) {
  const std::pair<const char*, const char*> cases[] = {
      {"192.168.1.255", "192.168.1.255"},  {"10.255.255.255", "10.255.255.255"},
      {"172.16.0.255", "172.16.0.255"},    {"172.31.255.255", "172.31.255.255"},
      {"172.32.0.255", ""},                {"169.254.255.255", "169.254.255.255"},
      {"8.8.8.8", ""},                     {"255.255.255.255", ""},
      {"::ffff:192.168.1.255", "192.168.1.255"}, {"fe80::1", ""},
      {"", ""},                            {"192.168.1.255 ", ""},
      {"192.168.1", ""},                   {"127.255.255.255", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(privateBroadcastTarget(in), want) << in;
}

TEST(Send, TriesTheNetworkThenEveryone) {
  std::vector<std::string> sent;
  bool fail_all = false;
  bool fail_first = false;
  // Records each target before deciding the result, so a size of 1 inside the lambda means the
  // first call since the last clear().
  auto send = [&](std::string_view ip, int port, std::string_view payload) -> Result<> {
    EXPECT_EQ(port, 9);
    EXPECT_EQ(payload.size(), kMagicPacketSize);
    sent.emplace_back(ip);
    if (fail_all || (fail_first && sent.size() == 1)) return Failf("write udp4 {}:9: network is unreachable", ip);
    return Ok();
  };
  ASSERT_TRUE(SendWith("aa:bb:cc:dd:ee:ff", "192.168.1.255", send));
  EXPECT_EQ(sent, (std::vector<std::string>{"192.168.1.255", "255.255.255.255"}));
  // None of these gives a private or link-local IPv4 target, so only the general broadcast is
  // left; a bad `bcast` is not an error.
  for (const char* other : {"8.8.8.8", "fe80::1", ""}) {
    sent.clear();
    ASSERT_TRUE(SendWith("aa:bb:cc:dd:ee:ff", other, send));
    EXPECT_EQ(sent, (std::vector<std::string>{"255.255.255.255"})) << other;
  }
  // One write that succeeds is enough, and every target is tried.
  sent.clear();
  fail_first = true;
  EXPECT_TRUE(SendWith("aa:bb:cc:dd:ee:ff", "10.0.0.255", send));
  EXPECT_EQ(sent.size(), 2u);
  fail_all = true;
  sent.clear();
  auto r = SendWith("aa:bb:cc:dd:ee:ff", "10.0.0.255", send);
  ASSERT_FALSE(r);
  // Both targets failed, and the message names the second one: a later failure replaces the
  // earlier one.
  EXPECT_EQ(r.error().Message(), "magic packet not sent: write udp4 255.255.255.255:9: network is unreachable");
  // A bad address sends nothing.
  sent.clear();
  EXPECT_FALSE(SendWith("aa:bb", "10.0.0.255", send));
  EXPECT_TRUE(sent.empty());
}

// Exercises the real SendUDP against a socket of this process. The socket is bound before the
// send, so the kernel queues the datagram and no second thread is needed.
TEST(Send, ADatagramReachesAListener) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still zero from the initializer, so the kernel picks a free one; getsockname then
  // reads it back for the sender.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  socklen_t len = sizeof at;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len), 0);
  auto packet = MagicPacket("aa:bb:cc:dd:ee:ff");
  ASSERT_TRUE(packet);
  ASSERT_TRUE(sys::netif::SendUDP("127.0.0.1", ntohs(at.sin_port), *packet));
  // The wait is bounded to 30 seconds, so a lost datagram fails the test instead of blocking in
  // recv.
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  ASSERT_EQ(::poll(&p, 1, 30000), 1);
  // Larger than the packet on purpose: recv cuts a datagram to the buffer, so a 102-byte buffer
  // would hide extra bytes.
  char buf[512];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  ::close(fd);
  ASSERT_EQ(n, 102);
  EXPECT_EQ(std::string(buf, 102), *packet);
  auto bad = sys::netif::SendUDP("not-an-ip", 9, *packet);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "dial udp4 not-an-ip:9: invalid address");
}

// One interface with a single IPv4 address. The defaults describe a usable one, so a row states
// only the flag it wants to break.
sys::netif::Interface iface(std::string name, std::vector<uint8_t> hw, std::array<uint8_t, 4> ip,
                            std::array<uint8_t, 4> mask, bool up = true, bool loopback = false) {
  return {.Name = std::move(name), .Up = up, .Loopback = loopback, .Hardware = std::move(hw),
          .IPv4 = {{.IP = ip, .Mask = mask}}};
}

TEST(SelfNet, FirstInterfaceWithAPrivateAddress) {
  const std::vector<uint8_t> hw{0xA0, 0xB1, 0xC2, 0xD3, 0xE4, 0xF5};
  using V = std::vector<sys::netif::Interface>;
  struct Case {
    const char* name;
    V ifs;
    std::pair<std::string, std::string> want;
  } cases[] = {
      {"a /24", V{iface("en0", hw, {192, 168, 1, 20}, {255, 255, 255, 0})}, {"a0:b1:c2:d3:e4:f5", "192.168.1.255"}},
      {"a /12", V{iface("en0", hw, {172, 20, 3, 4}, {255, 240, 0, 0})}, {"a0:b1:c2:d3:e4:f5", "172.31.255.255"}},
      {"link-local only", V{iface("en0", hw, {169, 254, 3, 4}, {255, 255, 0, 0})}, {"", ""}},
      {"public only", V{iface("en0", hw, {192, 0, 2, 2}, {255, 255, 255, 0})}, {"", ""}},
      {"skips loopback, down and odd hardware",
       V{iface("lo", {0, 0, 0, 0, 0, 0}, {10, 0, 0, 1}, {255, 0, 0, 0}, true, true),
         iface("en1", hw, {10, 1, 0, 1}, {255, 255, 0, 0}, false),
         iface("ib0", std::vector<uint8_t>(20, 1), {10, 2, 0, 1}, {255, 255, 0, 0}),
         iface("en2", {1, 2, 3, 4, 5, 6}, {10, 3, 7, 9}, {255, 255, 255, 0})},
       {"01:02:03:04:05:06", "10.3.7.255"}},
      {"none", V{}, {"", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(selfNetFrom(c.ifs), c.want) << c.name;
  EXPECT_EQ(base::Marshal(ToJSON(Net{})), "{}");
  EXPECT_EQ(base::Marshal(ToJSON(Net{.MAC = "a0:b1:c2:d3:e4:f5", .Bcast = "192.168.1.255"})),
            R"({"mac":"a0:b1:c2:d3:e4:f5","bcast":"192.168.1.255"})");
}

TEST(WakeBody, ObjectsOfStrings) {
  // The parse result is dereferenced unchecked, so each text must be valid JSON; what is tested is
  // its shape.
  auto read = [](const char* text) { return decodeWakeBody(*base::Unmarshal(text)); };
  auto ok = read(R"({"mac":"aa:bb:cc:dd:ee:ff","bcast":"10.0.0.255","extra":1})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->MAC, "aa:bb:cc:dd:ee:ff");
  EXPECT_EQ(ok->Bcast, "10.0.0.255");
  // `null` and an empty object count as a body with empty fields. The missing address is rejected
  // later, when the packet is built.
  EXPECT_TRUE(read("null"));
  EXPECT_TRUE(read("{}"));
  EXPECT_FALSE(read(R"({"mac":5})"));
  EXPECT_FALSE(read(R"({"bcast":["10.0.0.255"]})"));
  EXPECT_FALSE(read(R"(["aa:bb:cc:dd:ee:ff"])"));
  EXPECT_FALSE(read(R"("aa:bb:cc:dd:ee:ff")"));
}

}  // namespace
}  // namespace qvl::wake

namespace qvl::wake {
namespace {

TEST(PowerRoute, TheKeeperIsLeftOutWithoutOne) {
  net::Request r("GET", "/power");
  net::ResponseRecorder w;
  HandlePower(w, r, nullptr);
  ASSERT_EQ(w.Code(), 200);
  auto j = base::Unmarshal(w.Body());
  ASSERT_TRUE(j);
  EXPECT_EQ(j->find("stayAwake"), nullptr) << w.Body();
  // Expected values come from the same functions the handler calls, so nothing is assumed about
  // the power supply or battery of the machine running the test.
  EXPECT_EQ(j->find("onAC")->as_bool(), OnACPower());
  EXPECT_EQ(j->find("battery") != nullptr, BatteryPercent().has_value());

  // Fixed readings, off mains at 15 percent, make the keeper's report the same on any machine;
  // `lowBattery` below depends on them.
  auto keeper = NewKeeperWith("", {.OnAC = [] { return false; }, .Battery = [] { return std::optional<int>(15); }});
  (void)keeper->Set({.Enabled = true, .OnBatteryToo = true});
  net::ResponseRecorder with;
  HandlePower(with, r, keeper.get());
  auto k = base::Unmarshal(with.Body());
  ASSERT_TRUE(k);
  EXPECT_EQ(base::Marshal((*k)["stayAwake"]), base::Marshal(ToJSON(keeper->Status())));
  EXPECT_TRUE((*k)["stayAwake"]["lowBattery"].as_bool());
}

}  // namespace
}  // namespace qvl::wake
