#include "runner/internal/remote/forward/forward.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <sstream>
#include <thread>

#include "platform/net/server.hpp"
#include "platform/net/test_support.hpp"
#include "platform/net/websocket.hpp"
#include "platform/testutil/corpus.hpp"
#include "platform/testutil/procnet.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::forward {
namespace {

std::string parsed(std::vector<std::string> args) {
  auto o = Parse(args);
  if (!o) return "error: " + o.error().Message();
  return fmt::format("m={} port={} local={} has={} help={}", o->machine, o->port, o->local, o->has_port, o->help);
}

TEST(Parse, FormsAndRefusals) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{}, "m= port=0 local=0 has=false help=false"},
      {{"studio", " 5173 ", "--local", "8080"}, "m=studio port=5173 local=8080 has=true help=false"},
      {{"studio", "5173", "-local=9000"}, "m=studio port=5173 local=9000 has=true help=false"},
      {{"studio", "--local", "8080"},
       "error: --local belongs to `forward <machine> <port>`, there is nothing to listen for yet"},
      {{"studio", "0"}, "error: 0: a port is between 1 and 65535"},
      {{"studio", "65536"}, "error: 65536: a port is between 1 and 65535"},
      {{"studio", "http"}, "error: http: not a port number"},
      {{"studio", "1", "--local"}, "error: --local needs a port number"},
      {{"studio", "1", "--local", "x"}, "error: --local x: not a port number"},
      {{"studio", "1", "--local=99999"}, "error: --local=99999: a port is between 1 and 65535"},
      {{"a", "1", "b"}, "error: unexpected argument \"b\""},
      {{"-v"}, "error: unknown flag \"-v\""},
      {{"a", "b", "c", "help"}, "m= port=0 local=0 has=false help=true"},
  };
  for (const Case& c : cases) EXPECT_EQ(parsed(c.args), c.want);
}

remote::Device dev(std::string id, std::string name) {
  remote::Device d;
  d.ID = std::move(id);
  d.Name = std::move(name);
  d.Online = true;
  return d;
}

TEST(Pick, ThreeTiers) {
  const std::vector<remote::Device> ds = {dev("d-1", "Studio"), dev("d-2", "Studio 2")};
  EXPECT_EQ(Pick(ds, "studio")->ID, "d-1");
  EXPECT_EQ(Pick(ds, "D-2")->ID, "d-2");
  EXPECT_EQ(Pick(ds, "stu").error().Message(),
            "\"stu\" matches 2 machines: \"Studio\" (d-1), \"Studio 2\" (d-2). Name one of them, or use its id");
  EXPECT_EQ(Pick(ds, "  ").error().Message(), "no machine named");
  EXPECT_EQ(Pick(ds, "pi").error().Message(), "no machine matches \"pi\". You have: \"Studio\", \"Studio 2\"");
  EXPECT_EQ(Pick({}, "pi").error().Message(),
            "no machine matches \"pi\": this account has no machines at all (pair one with `qvl onboard --node "
            "<code>` on it)");
}

TEST(Texts, SnippetAndRefusal) {
  EXPECT_EQ(Snippet("  bad \n\t gateway "), "bad gateway");
  EXPECT_EQ(Snippet(" \n"), "(empty answer)");
  EXPECT_EQ(Snippet(std::string(200, 'x')), std::string(160, 'x') + "…");
  // A token that runs past the 160 bytes kept shows none of its head.
  const std::string crossing = Snippet(std::string(150, 'x') + " ghp_abcdefghijklmnopqrstuvwxyz0123");
  EXPECT_EQ(crossing.find("ghp_"), std::string::npos) << crossing;
  EXPECT_TRUE(crossing.starts_with(std::string(150, 'x') + " ")) << crossing;
  const Error e("dial failed");
  EXPECT_EQ(Refusal(nullptr, e), "dial failed");
  net::DialRefusal both{.status = 502, .body = R"({"error":"port_not_listening","message":"nothing is there"})"};
  EXPECT_EQ(Refusal(&both, e), "port_not_listening: nothing is there");
  net::DialRefusal msg{.status = 502, .body = R"({"message":"only this"})"};
  EXPECT_EQ(Refusal(&msg, e), "only this");
  net::DialRefusal plain{.status = 404, .body = "  not here \n"};
  EXPECT_EQ(Refusal(&plain, e), "not here");
  net::DialRefusal empty{.status = 404, .body = ""};
  EXPECT_EQ(Refusal(&empty, e), "dial failed");
  // The socket layer keeps at most kRefusalBodyLimit bytes: the word at
  // the cut of a body that fills them is not shown.
  const std::string filler(net::kRefusalBodyLimit - 12, 'x');
  const std::string sent = filler + " ghp_abcdefghijklmnopqrstuvwxyz0123";
  net::DialRefusal cut{.status = 403, .body = sent.substr(0, net::kRefusalBodyLimit)};
  EXPECT_EQ(Refusal(&cut, e), filler + " \u2026");
}

// The control plane on loopback: one machine, its ports, and a tunnel that
// answers every piece in capitals; port 7 is refused.
struct Plane {
  std::string ports = R"({"ports":[{"port":5173,"process":"node","pid":42,"command":"vite --host"},
                                   {"port":22,"pid":0}],"reason":""})";
  std::string devices = R"({"devices":[{"id":"d1","name":"studio","online":true,"status":"approved"}]})";
  int devices_status = 200;
  std::string refused = R"({"error":"port_not_listening","message":"nothing is listening there"})";
  net::testing::TestServer server{[this](net::ResponseWriter& w, net::Request& r) {
    const std::string path = r.Path();
    if (path == "/api/nodes") {
      w.WriteHeader(devices_status);
      (void)w.Write(devices);
      return;
    }
    if (path == "/api/nodes/d1/proxy/ports") {
      w.WriteHeader(200);
      (void)w.Write(ports);
      return;
    }
    if (path == "/api/nodes/d1/proxy/ports/7/tunnel") {
      w.WriteHeader(502);
      (void)w.Write(refused);
      return;
    }
    if (path == "/api/nodes/d1/proxy/ports/5173/tunnel") {
      auto ws = net::AcceptWebSocket(w, r);
      if (!ws) return;
      while (auto m = (*ws)->Read()) {
        if (m->data == "bye") return (void)(*ws)->Write("closing", false);
        std::string up = m->data;
        for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (!(*ws)->Write(up, true)) return;
      }
      return;
    }
    w.WriteHeader(404);
  }};
};

TEST(RunParsed, ListsPorts) {
  Plane p;
  std::ostringstream out, err;
  Options o{.machine = "stu"};
  EXPECT_EQ(RunParsed(Context::Background(), o, p.server.URL("/"), "t", out, err), 0) << err.str();
  EXPECT_EQ(out.str(),
            "PORT  PROCESS  PID  COMMAND\n"
            "5173  node     42   vite --host\n"
            "22    -        -    -\n"
            "\n`qvl forward \"studio\" 5173` opens the first one here.\n");
  p.ports = R"({"ports":null,"reason":"lsof is missing"})";
  std::ostringstream o2, e2;
  EXPECT_EQ(RunParsed(Context::Background(), o, p.server.URL(""), "t", o2, e2), 1);
  EXPECT_EQ(e2.str(), "forward: studio could not list its ports: lsof is missing\n");
  // The reason is what the other machine said: its control bytes are shown.
  p.ports = R"({"ports":null,"reason":"lsof: \u001b[2Jgone\r"})";
  std::ostringstream o3, e3;
  EXPECT_EQ(RunParsed(Context::Background(), o, p.server.URL(""), "t", o3, e3), 1);
  EXPECT_EQ(e3.str(), "forward: studio could not list its ports: lsof: \\e[2Jgone\\r\n");
}

int dialLocal(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < 100; ++i) {
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::close(fd);
  return -1;
}

std::string readSome(int fd, size_t want) {
  std::string got;
  char buf[256];
  while (got.size() < want) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// RunParsed forwarding a port of studio to a free local port, on a thread
// of its own from Start until Stop cancels it.
struct Forwarding {
  explicit Forwarding(Plane& plane) : p(plane) { std::tie(ctx, cancel) = WithCancel(Context::Background()); }
  ~Forwarding() {
    if (thread.joinable()) Stop();
  }

  Plane& p;
  const int local = testutil::FreePort();
  std::string machine = "studio";
  std::ostringstream out, err;
  int code = -1;
  Context ctx;
  std::function<void()> cancel;
  std::jthread thread;

  void Start(int port) {
    thread = std::jthread([this, port, c = ctx] {
      Options o{.machine = machine, .port = port, .local = local, .has_port = true};
      code = RunParsed(c, o, p.server.URL(""), "t", out, err);
    });
  }
  void Stop() {
    cancel();
    thread.join();
  }
};

TEST(Forward, CarriesBytesBothWaysAndEndsWithTheContext) {
  Plane p;
  Forwarding f(p);
  const int local = f.local;
  ASSERT_NE(local, 0);
  f.Start(5173);
  const int a = dialLocal(local);
  ASSERT_GE(a, 0);
  ASSERT_EQ(::write(a, "ping", 4), 4);
  EXPECT_EQ(readSome(a, 4), "PING");
  // A text message from the far side ends that connection only.
  ASSERT_EQ(::write(a, "bye", 3), 3);
  EXPECT_EQ(readSome(a, 1), "");
  ::close(a);
  const int b = dialLocal(local);
  ASSERT_GE(b, 0);
  ASSERT_EQ(::write(b, "again", 5), 5);
  EXPECT_EQ(readSome(b, 5), "AGAIN");
  f.Stop();
  ::close(b);
  EXPECT_EQ(f.code, 0);
  EXPECT_EQ(f.out.str(), fmt::format("http://127.0.0.1:{}  ->  studio:5173  (Ctrl+C stops it)\nstopped\n", local));
  EXPECT_EQ(f.err.str(), "");
}

TEST(Forward, ARefusedTunnelIsToldAndTheListenerStays) {
  Plane p;
  Forwarding f(p);
  const int local = f.local;
  ASSERT_NE(local, 0);
  f.Start(7);
  const int a = dialLocal(local);
  ASSERT_GE(a, 0);
  EXPECT_EQ(readSome(a, 1), "");  // closed at once
  ::close(a);
  const int b = dialLocal(local);  // still listening
  ASSERT_GE(b, 0);
  EXPECT_EQ(readSome(b, 1), "");
  ::close(b);
  f.Stop();
  EXPECT_EQ(f.err.str(),
            "note: nothing is listening on 7 on studio right now; `qvl forward studio` shows what is\n"
            "forward: connection 1 did not open a tunnel: port_not_listening: nothing is listening there\n"
            "forward: connection 2 did not open a tunnel: port_not_listening: nothing is listening there\n");
}

// What the control plane and the far machine write reaches the terminal
// with its control bytes shown and its credentials hidden: the machine's
// name, a refused tunnel's body, a failed answer's body.
TEST(Forward, OutsideTextIsShownNotActedOnAndItsSecretsHidden) {
  Plane p;
  p.devices = R"({"devices":[{"id":"d1","name":"stu\u001b[2Jdio","online":false,"status":"approved"}]})";
  p.refused = R"({"message":"no tunnel for Authorization: Bearer tok-0123456789abcdef \u001b]0;owned\u0007"})";
  {
    std::ostringstream out, err;
    Options o{.machine = "d1"};
    EXPECT_EQ(RunParsed(Context::Background(), o, p.server.URL(""), "t", out, err), 0) << err.str();
    EXPECT_EQ(out.str().find('\x1b'), std::string::npos) << out.str();
  }
  p.ports = R"({"ports":[],"reason":""})";
  {
    std::ostringstream out, err;
    Options o{.machine = "d1"};
    EXPECT_EQ(RunParsed(Context::Background(), o, p.server.URL(""), "t", out, err), 0) << err.str();
    EXPECT_EQ(out.str(), "stu\\e[2Jdio is listening on nothing local right now.\n");
  }
  Forwarding f(p);
  f.machine = "d1";
  f.Start(7);
  const int a = dialLocal(f.local);
  ASSERT_GE(a, 0);
  EXPECT_EQ(readSome(a, 1), "");
  ::close(a);
  f.Stop();
  EXPECT_EQ(f.out.str(), fmt::format("http://127.0.0.1:{}  ->  stu\\e[2Jdio:7  (Ctrl+C stops it)\nstopped\n", f.local));
  EXPECT_EQ(f.err.str(),
            "note: nothing is listening on 7 on stu\\e[2Jdio right now; `qvl forward stu\\e[2Jdio` shows what is\n"
            "note: stu\\e[2Jdio is offline right now, so connections will fail until it is back\n"
            "forward: connection 1 did not open a tunnel: no tunnel for Authorization: Bearer \u00abhidden\u00bb "
            "\\e]0;owned\\x07\n");
  p.devices_status = 500;
  p.devices = "proxy echo: Authorization: Bearer tok-0123456789abcdef";
  std::ostringstream out, err;
  EXPECT_EQ(RunParsed(Context::Background(), Options{}, p.server.URL(""), "t", out, err), 1);
  EXPECT_EQ(err.str(), "forward: /api/nodes answered 500: proxy echo: Authorization: Bearer \u00abhidden\u00bb\n");
}

TEST(Forward, ATakenPortSaysSo) {
  Plane p;
  auto ln = net::Listen("127.0.0.1:0");
  ASSERT_TRUE(ln);
  std::ostringstream out, err;
  Options o{.machine = "studio", .port = 5173, .local = ln->Port(), .has_port = true};
  EXPECT_EQ(RunParsed(Context::Background(), o, p.server.URL(""), "t", out, err), 1);
  EXPECT_NE(err.str().find(fmt::format("forward: cannot listen on 127.0.0.1:{}: ", ln->Port())), std::string::npos);
  EXPECT_NE(err.str().find("pick another number with --local <port>\n"), std::string::npos);
}

TEST(Fuzz, CorpusReplays) { testutil::ExpectCorpusReplays("/fuzz/corpus/forward", LLVMFuzzerTestOneInput); }

}  // namespace
}  // namespace qvl::forward
