#include "runner/internal/service/ports/ports.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/net/client.hpp"
#include "platform/net/mux.hpp"
#include "platform/net/test_support.hpp"
#include "platform/net/websocket.hpp"
#include "platform/testutil/corpus.hpp"
#include "platform/testutil/procnet.hpp"
#include "platform/testutil/testutil.hpp"
#include "platform/safego/safego.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::ports {
namespace {

using namespace std::chrono_literals;

TEST(ParseLsof, OneEntryPerPortAndPidWithTheWidestAddress) {
  const std::string out =
      "p300\ncnode\nf3\ntIPv4\nn127.0.0.1:3000\nf4\ntIPv6\nn[::1]:3000\nf5\ntIPv6\nn*:3000\n"
      "p100\ncpostgres\nf6\ntIPv6\nn[::1]:5432\nf7\ntIPv4\nn127.0.0.1:5432\n"
      "p200\ncnginx\nf8\ntIPv4\nn10.0.0.5:80\nf9\ntIPv4\nn*:80\n"
      "p201\ncnginx\nf8\ntIPv4\nn10.0.0.5:80\n"
      "p202\nccurl\nf3\ntIPv4\nn127.0.0.1:5000->127.0.0.1:80\nnbroken\nn*:0\nn*:70000\n";
  auto ports = ParseLsof(out);
  std::vector<std::string> got;
  for (const auto& p : ports) got.push_back(fmt::format("{} {} {} {}", p.port, p.pid, p.addr, p.process));
  EXPECT_EQ(got, (std::vector<std::string>{"80 200 0.0.0.0 nginx", "80 201 10.0.0.5 nginx",
                                           "3000 300 :: node", "5432 100 127.0.0.1 postgres"}));
  EXPECT_TRUE(ParseLsof("").empty());
  EXPECT_TRUE(ParseLsof("n*:80\n").empty());  // no process named yet
}

TEST(ParsePsArgs, PidToCommandLine) {
  auto args = ParsePsArgs("  300 node server.js --port 3000\n100 postgres\nx y\n\n  7\n");
  EXPECT_EQ(args.size(), 3u);
  EXPECT_EQ(args[300], "node server.js --port 3000");
  EXPECT_EQ(args[100], "postgres");
  EXPECT_EQ(args[7], "");
}

// The command lines leave the machine (GET /ports is open to the person's
// other devices): a credential on one is hidden, the rest stays readable.
TEST(ParsePsArgs, HidesCredentialsOnACommandLine) {
  auto args = ParsePsArgs(
      "41 node srv.js --port 3000 GITHUB_TOKEN=ghp_0123456789abcdefghijklmnopqrstuvwxyzAB\n"
      "42 curl -H Authorization: Bearer abcdef0123456789abcdef0123456789\n");
  ASSERT_EQ(args.size(), 2u);
  EXPECT_EQ(args[41].find("ghp_0123456789"), std::string::npos) << args[41];
  EXPECT_NE(args[41].find("node srv.js --port 3000"), std::string::npos) << args[41];
  EXPECT_EQ(args[42].find("abcdef0123456789"), std::string::npos) << args[42];
}

TEST(TunnelPort, OnlyThePlainForm) {
  for (std::string_view bad : {"0", "65536", "080", "+80", "http", "", " 80", "80 ", "-1", "99999999999", "8O"}) {
    EXPECT_FALSE(TunnelPort(bad)) << bad;
  }
  EXPECT_EQ(TunnelPort("1"), 1);
  EXPECT_EQ(TunnelPort("65535"), 65535);
  EXPECT_EQ(TunnelPort("8080"), 8080);
}

TEST(ParseLsof, FuzzCorpusReplays) { testutil::ExpectCorpusReplays("/fuzz/corpus/lsof", LLVMFuzzerTestOneInput, 3); }

TEST(Listening, FindsAPortThisProcessListensOn) {
  auto ln = net::Listen("127.0.0.1:0");
  ASSERT_TRUE(ln);
  const int port = ln->Port();
  auto [listing, err] = Listening(Context::Background());
  ASSERT_FALSE(err) << listing.reason;
  bool found = false;
  for (const auto& p : listing.ports) {
    if (p.port == port && p.pid == ::getpid()) {
      found = true;
      EXPECT_EQ(p.addr, "127.0.0.1");
      EXPECT_NE(p.command.find("qvl_ports_test"), std::string::npos) << p.command;
    }
  }
  EXPECT_TRUE(found) << port;
}

// A runner-like server with the two routes, and an echo service to tunnel to.
struct Tunnels : ::testing::Test {
  std::vector<std::string> logged;
  std::mutex mu;
  net::Mux mux;
  std::unique_ptr<net::testing::TestServer> http;

  void SetUp() override {
    Routes routes{.Log = [this](std::string line) {
                    std::lock_guard lock(mu);
                    logged.push_back(std::move(line));
                  },
                  .Lister = [](const Context&) {
                    return std::pair{Listing{.ports = {}, .reason = "lsof is not installed on this machine"},
                                     std::optional<Error>(Error("lsof is not installed on this machine"))};
                  }};
    // The GET handlers alone, as the route guard would pick them.
    auto get = [](runnerkit::Methods m) -> net::Handler { return m.at("GET"); };
    ASSERT_TRUE(mux.Handle("/ports", get(routes.List())));
    ASSERT_TRUE(mux.Handle("/ports/{port}/tunnel", get(routes.Tunnel())));
    http = std::make_unique<net::testing::TestServer>(mux.AsHandler());
  }
  net::ClientResponse get(std::string path) {
    net::ClientRequest req;
    req.url = http->URL(path);
    req.timeout = 30s;
    auto r = net::Client().Do(Context::Background(), req);
    EXPECT_TRUE(r) << (r ? "" : r.error().Message());
    return r ? *r : net::ClientResponse{};
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu);
    return logged;
  }
};

TEST_F(Tunnels, RefusalsAreAnsweredBeforeAnyUpgrade) {
  auto listed = get("/ports");
  EXPECT_EQ(listed.status, 200);
  EXPECT_EQ(listed.body, "{\"ports\":[],\"reason\":\"lsof is not installed on this machine\"}\n");
  for (std::string bad : {"0", "65536", "080", "+80", "http"}) {
    auto r = get("/ports/" + bad + "/tunnel");
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_NE(r.body.find("port must be a whole number between 1 and 65535"), std::string::npos);
  }
  // A port nothing listens on, held so no other server is given it.
  testutil::RefusedPort refused;
  ASSERT_NE(refused.port(), 0);
  const int port = refused.port();
  auto r = get(fmt::format("/ports/{}/tunnel", port));
  EXPECT_EQ(r.status, 502);
  EXPECT_NE(r.body.find(fmt::format("\"message\":\"nothing is listening on 127.0.0.1:{} on this machine: dial tcp "
                                    "127.0.0.1:{}: connect: Connection refused\"",
                                    port, port)),
            std::string::npos)
      << r.body;
  EXPECT_TRUE(lines().empty());
}

TEST_F(Tunnels, CarriesBytesBothWaysAndClosesWhenThePortCloses) {
  // The service: reads "ping", answers "pong!" and closes its end.
  auto ln = net::Listen("127.0.0.1:0");
  ASSERT_TRUE(ln);
  const int ls = ln->Fd();
  const int port = ln->Port();
  // The service below waits in accept.
  ASSERT_EQ(::fcntl(ls, F_SETFL, ::fcntl(ls, F_GETFL) & ~O_NONBLOCK), 0);
  std::string heard;
  safego::Group service;
  service.Go(Context::Background(), "test/service", [&](const Context&) -> Result<> {
    int c = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return Ok();
    char buf[16];
    while (heard.size() < 4) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      heard.append(buf, static_cast<size_t>(n));
    }
    (void)::write(c, "pong!", 5);
    ::close(c);
    return Ok();
  });

  // A failed check must not leave the service waiting in accept.
  struct Unblock {
    int fd;
    ~Unblock() { ::shutdown(fd, SHUT_RDWR); }
  } unblock{ls};
  auto ws = net::DialWebSocket(Context::Background(),
                               fmt::format("ws://127.0.0.1:{}/ports/{}/tunnel", http->Port(), port), net::Header{});
  ASSERT_TRUE(ws) << ws.error().Message();
  ASSERT_TRUE((*ws)->Write("ignored text", false));  // text is not for the port
  ASSERT_TRUE((*ws)->Write("pi", true));
  ASSERT_TRUE((*ws)->Write("ng", true));
  std::string got;
  for (;;) {
    auto msg = (*ws)->Read(30s);
    if (!msg) break;  // the port closed its end: the socket closes at once
    EXPECT_TRUE(msg->binary);
    got += msg->data;
  }
  EXPECT_EQ(got, "pong!");
  (void)service.Wait();
  EXPECT_EQ(heard, "ping");
  testutil::Eventually([&] { return lines().size() >= 2; }, 30s);
  auto l = lines();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_TRUE(l[0].starts_with(fmt::format("ports: tunnel to 127.0.0.1:{} opened at ", port))) << l[0];
  EXPECT_TRUE(l[1].starts_with(fmt::format("ports: tunnel to 127.0.0.1:{} closed after ", port))) << l[1];
  EXPECT_TRUE(l[1].ends_with(", 5 bytes out of the port, 4 bytes in")) << l[1];
}

}  // namespace
}  // namespace qvl::ports
