#include "runner/internal/service/claim/claim.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/base/text.hpp"
#include "platform/net/http.hpp"
#include "platform/net/mux.hpp"
#include "platform/net/test_support.hpp"
#include "platform/testutil/corpus.hpp"
#include "runner/internal/foundation/qvllogin/login.hpp"
#include "runner/internal/service/claim/connect.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::claim {
namespace {

using namespace std::chrono_literals;

TEST(Fuzz, CorpusReplays) { testutil::ExpectCorpusReplays("/fuzz/corpus/claim", LLVMFuzzerTestOneInput, 4); }

TEST(Refusals, TheirSentences) {
  struct Case {
    int status;
    std::string body, want;
  };
  std::string russian;
  for (int i = 0; i < 20; ++i) russian += "Стоп записан на диск ";
  const Case cases[] = {
      {410, R"({"error":"gone"})", "this code has expired — the machine will show a new one"},
      {409, R"({"error":"taken"})", "this code was already used to claim a machine"},
      {404, R"({"error":"unknown"})", "the control plane does not know this code"},
      {409, R"({"error":"declined"})", "the connection was declined on the machine"},
      {429, R"({"error":"rate_limited"})", "too many attempts from this network — wait an hour, or use a pairing command"},
      {501, R"({"error":"claim_unconfigured"})", "this control plane has no claim desk — use a pairing command instead"},
      {400, R"({"error":"odd"})", "claim refused: odd"},
      {502, "<html>bad gateway</html>", "claim refused: http_502"},
      {500, R"({"error":""})", "claim refused: http_500"},
      {400, "{\"error\":\"x\\u001b[2Jy\"}", "claim refused: x\\e[2Jy"},
      // The 200th byte falls inside a letter: the cut keeps whole ones.
      {400, R"({"error":")" + russian + R"("})", "claim refused: " + russian.substr(0, 199)},
  };
  for (const auto& c : cases) {
    Error e = refusal(c.status, c.body);
    EXPECT_EQ(e.Message(), c.want) << c.body;
    EXPECT_TRUE(Is(e, ErrRefused));
  }
}

TEST(StatusPath, TheCodeIsOneQueryValue) {
  EXPECT_EQ(statusPath("K7Q2-9XZA_b.c~d"), "/api/nodes/claim/status?code=K7Q2-9XZA_b.c~d");
  EXPECT_EQ(statusPath("a&admin=1#x"), "/api/nodes/claim/status?code=a%26admin%3D1%23x");
}

// The claim desk played by the test.
class Desk {
 public:
  Desk() {
    (void)mux_.Handle("/api/nodes/claim/", [this](net::ResponseWriter& w, net::Request& r) {
      auto body = r.ReadBody(1 << 20);
      std::lock_guard lock(mu_);
      calls_.push_back({r.Method() + " " + r.RawPath(), r.Query("code"), r.RawQuery(),
                        r.Header().Get("Content-Type"), body ? *body : ""});
      auto it = answers_.find(r.RawPath());
      if (it == answers_.end() || it->second.empty()) {
        w.WriteHeader(404);
        (void)w.Write(R"({"error":"unknown"})");
        return;
      }
      auto [status, text] = it->second.front();
      if (it->second.size() > 1) it->second.erase(it->second.begin());
      w.WriteHeader(status);
      (void)w.Write(text);
    });
    server_ = std::make_unique<net::testing::TestServer>(mux_.AsHandler());
  }
  void Answer(const std::string& path, std::vector<std::pair<int, std::string>> seq) {
    std::lock_guard lock(mu_);
    answers_[path] = std::move(seq);
  }
  struct Call {
    std::string what, code, raw_query, type, body;
  };
  std::vector<Call> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::string URL() const { return server_->URL("/"); }

 private:
  net::Mux mux_;
  std::mutex mu_;
  std::map<std::string, std::vector<std::pair<int, std::string>>> answers_;
  std::vector<Call> calls_;
  std::unique_ptr<net::testing::TestServer> server_;
};

TEST(ClientTest, StartWaitAcceptAndDecline) {
  Desk desk;
  desk.Answer("/api/nodes/claim/start",
              {{200, R"({"code":"a&b#c","verify":"K4T9","claimUrl":"https://x/claim/1","qr":["1"],"expiresAt":5})"}});
  desk.Answer("/api/nodes/claim/status",
              {{200, R"({"state":"pending"})"}, {200, R"({"state":"pending"})"},
               {200, R"({"state":"granted","account":"ana@example.com"})"}});
  desk.Answer("/api/nodes/claim/accept", {{200, R"({"pairCode":"p-1","control":"","account":"ana@example.com"})"}});
  desk.Answer("/api/nodes/claim/decline", {{204, ""}});
  Client c{.BaseURL = desk.URL(), .HTTP = nullptr};
  auto offer = c.Start(Context::Background(), "desk", "linux", "amd64");
  ASSERT_TRUE(offer) << offer.error().Message();
  EXPECT_EQ(offer->code, "a&b#c");
  EXPECT_EQ(offer->qr, std::vector<std::string>{"1"});
  int ticks = 0;
  auto account = c.WaitForPhone(Context::Background(), offer->code, [&](const Context&) { return ++ticks < 10; });
  ASSERT_TRUE(account) << account.error().Message();
  EXPECT_EQ(*account, "ana@example.com");
  EXPECT_EQ(ticks, 2);
  auto granted = c.Accept(Context::Background(), offer->code);
  ASSERT_TRUE(granted);
  EXPECT_EQ(granted->pairCode, "p-1");
  ASSERT_TRUE(c.Decline(Context::Background(), offer->code));

  auto calls = desk.Calls();
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[0].what, "POST /api/nodes/claim/start");
  EXPECT_EQ(calls[0].type, "application/json");
  EXPECT_EQ(calls[0].body, R"({"name":"desk","os":"linux","arch":"amd64"})");
  // The code arrives whole as the one parameter: no "b" or "#c" of its own.
  EXPECT_EQ(calls[1].code, "a&b#c");
  EXPECT_EQ(calls[1].raw_query.find('&'), std::string::npos) << calls[1].raw_query;
  EXPECT_EQ(calls[4].body, R"({"code":"a\u0026b#c"})");
  EXPECT_EQ(calls[5].what, "POST /api/nodes/claim/decline");
}

TEST(ClientTest, WaitingEndsWithARefusalOrWhenTheTicksStop) {
  Desk desk;
  desk.Answer("/api/nodes/claim/status", {{200, R"({"state":"pending"})"}, {410, R"({"error":"gone"})"}});
  Client c{.BaseURL = desk.URL() + "/", .HTTP = nullptr};
  auto gone = c.WaitForPhone(Context::Background(), "c", [](const Context&) { return true; });
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(), "this code has expired — the machine will show a new one");

  desk.Answer("/api/nodes/claim/status", {{200, R"({"state":"pending"})"}});
  auto stopped = c.WaitForPhone(Context::Background(), "c", [](const Context&) { return false; });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().Message(), "stopped waiting for the phone");

  // An answer past 1 MiB is cut, and then does not decode.
  desk.Answer("/api/nodes/claim/start", {{200, R"({"code":")" + std::string(kMaxAnswer, 'x') + R"("})"}});
  auto big = c.Start(Context::Background(), "n", "linux", "amd64");
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().Message().find("unreadable answer"), std::string::npos) << big.error().Message();
}

// A pseudo-terminal: the master end for the test, the slave end as the
// machine's input.
struct Pty {
  int master = -1, slave = -1;
  Pty() {
    master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return;
    slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  }
  ~Pty() {
    if (slave >= 0) ::close(slave);
    if (master >= 0) ::close(master);
  }
};

TEST(AtTheMachine, WhoCanAnswerAndWhatCountsAsYes) {
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  EXPECT_FALSE(canAnswer(null_fd));
  EXPECT_FALSE(canAnswer(pipe_fds[0]));
  EXPECT_FALSE(canAnswer(-1));
  {
    Pty pty;
    ASSERT_GE(pty.slave, 0);
    EXPECT_TRUE(canAnswer(pty.slave));
  }
  struct Case {
    std::string typed;
    bool close_after;
    bool want;
    bool nobody;
  };
  const Case cases[] = {
      {" YES \n", false, true, false}, {"y\n", false, true, false},   {"y es\n", false, false, false},
      {"\n", false, false, false},     {"no\n", false, false, false}, {"y", true, false, true},
  };
  for (const auto& c : cases) {
    Pty pty;
    ASSERT_GE(pty.slave, 0);
    ASSERT_EQ(::write(pty.master, c.typed.data(), c.typed.size()), static_cast<ssize_t>(c.typed.size()));
    if (c.close_after) {
      ::close(pty.master);
      pty.master = -1;
    }
    std::ostringstream out;
    EXPECT_EQ(confirmAtMachine(out, pty.slave, "ana@example.com"), c.want) << c.typed;
    EXPECT_NE(out.str().find("  ana@example.com wants to connect this machine.\n  Is that you? [y/N] "),
              std::string::npos);
    EXPECT_EQ(out.str().find("nobody can answer here") != std::string::npos, c.nobody) << c.typed;
  }
  // /dev/null ends at once: nobody answered.
  std::ostringstream out;
  EXPECT_FALSE(confirmAtMachine(out, null_fd, "ana"));
  EXPECT_EQ(out.str(),
            "\n  ana wants to connect this machine.\n  Is that you? [y/N] "
            "\n  ana wants to connect this machine, but nobody can answer here.\n"
            "  Run this in a terminal, or pass --yes if this machine is meant to accept unattended.\n");
  // No input, or a pipe: not asked at all.
  for (int fd : {-1, pipe_fds[0]}) {
    std::ostringstream none;
    EXPECT_FALSE(confirmAtMachine(none, fd, "ana"));
    EXPECT_EQ(none.str().find("Is that you?"), std::string::npos);
    EXPECT_NE(none.str().find("nobody can answer here"), std::string::npos);
  }
  ::close(null_fd);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

// An answer past the longest line is no, and is read no further: a "y"
// followed by a long run of blanks is not a yes, and a device that never
// sends a line break (/dev/zero) ends the question instead of holding it.
TEST(AtTheMachine, AnOverlongAnswerIsNoAndEndsTheRead) {
  Pty pty;
  ASSERT_GE(pty.slave, 0);
  termios raw{};
  ASSERT_EQ(::tcgetattr(pty.slave, &raw), 0);
  ::cfmakeraw(&raw);
  ASSERT_EQ(::tcsetattr(pty.slave, TCSANOW, &raw), 0);
  const std::string typed = "y" + std::string(6000, ' ') + "\n";
  // The terminal holds only a few KiB: the rest goes in as it is read.
  std::jthread typist([&] {
    std::string_view left = typed;
    while (!left.empty()) {
      const ssize_t n = ::write(pty.master, left.data(), left.size());
      if (n <= 0) return;
      left.remove_prefix(static_cast<size_t>(n));
    }
  });
  std::ostringstream out;
  ASSERT_FALSE(confirmAtMachine(out, pty.slave, "ana"));
  // What followed the limit is still there to read.
  std::string rest;
  while (rest.empty() || rest.back() != '\n') {
    char buf[4096];
    const ssize_t n = ::read(pty.slave, buf, sizeof buf);
    ASSERT_GT(n, 0);
    rest.append(buf, static_cast<size_t>(n));
  }
  EXPECT_GT(rest.size(), size_t{1000});
  typist.join();

  // The process ends on its own well before the alarm would end it.
  EXPECT_EXIT(
      {
        ::alarm(20);
        const int zero = ::open("/dev/zero", O_RDONLY | O_CLOEXEC);
        std::ostringstream asked;
        ::_exit(zero >= 0 && !confirmAtMachine(asked, zero, "ana") ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

// The QR's shape: ceil((N+8)/2) lines of W+8 cells; with colour each line
// ends with the reset; short rows are light where they end.
TEST(RenderQRShape, LinesAndCells) {
  struct Case {
    std::vector<std::string> rows;
    bool colour;
    size_t lines, cells;
  };
  const Case cases[] = {
      {{"1"}, false, 5, 9},
      {{"10", "01"}, false, 5, 10},
      {{"111", "1", "101"}, false, 6, 11},
      {{"1111", "0000", "1111", "0000"}, true, 6, 12},
      {std::vector<std::string>(21, std::string(21, '1')), true, 15, 29},
  };
  for (const auto& c : cases) {
    const std::string qr = qvllogin::RenderQR(c.rows, c.colour);
    std::vector<std::string> lines = base::Split(qr, "\n");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "");  // every line ends with its break
    lines.pop_back();
    EXPECT_EQ(lines.size(), c.lines);
    for (const auto& l : lines) {
      std::string cells = l;
      if (c.colour) {
        EXPECT_TRUE(base::HasSuffix(l, "\x1b[0m"));
        // Each cell is an escape and one half block.
        size_t n = 0;
        for (size_t at = l.find("\xE2\x96\x80"); at != std::string::npos; at = l.find("\xE2\x96\x80", at + 1)) ++n;
        EXPECT_EQ(n, c.cells);
      } else {
        size_t n = 0;
        for (size_t i = 0; i < l.size();) {
          i += std::max<size_t>(base::DecodeRune(std::string_view(l).substr(i)).second, 1);
          ++n;
        }
        EXPECT_EQ(n, c.cells);
      }
    }
  }
  // Row 1 of {"111","1","101"} is "1" then light: the line holding rows 0
  // and 1 shows full, then upper halves, after the quiet zone.
  const std::string qr = qvllogin::RenderQR({"111", "1", "101"}, false);
  EXPECT_NE(qr.find("    █▀▀    \n"), std::string::npos) << qr;
}

}  // namespace
}  // namespace qvl::claim
