#include "runner/internal/foundation/qvllogin/login.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>
#include <sstream>

#include "platform/base/files.hpp"
#include "platform/net/test_support.hpp"
#include "platform/testutil/private_file.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::qvllogin {
namespace {

using namespace std::chrono_literals;

// The control plane played on loopback: the handoff routes, who-am-I and
// the revoke, each answering what the test set.
struct Plane {
  std::mutex mu;
  std::vector<std::string> seen;  // "METHOD raw-path|auth|body"
  std::string start = R"({"deviceCode":"dev-1","userCode":"AB.12","expiresAt":9999999999999,"pollAfterSeconds":0,
                          "kind":"cli","approveUrl":"https://app.example/link?c=AB.12"})";
  std::string qr = R"({"url":"x","rows":["101","010"]})";
  std::vector<std::pair<int, std::string>> redeems = {{200, R"({"status":"ready","kind":"cli","token":"tok-9"})"}};
  size_t next_redeem = 0;
  std::pair<int, std::string> me = {200, R"({"userId":"u","email":"ann@example.com","orgId":"o",
                                           "device":{"id":"d 1","name":"studio"}})"};
  int revoke = 204;
  net::testing::TestServer server{[this](net::ResponseWriter& w, net::Request& r) {
    auto body = r.ReadBody(1 << 20);
    std::lock_guard lock(mu);
    seen.push_back(r.Method() + " " + r.RawPath() + (r.RawQuery().empty() ? "" : "?" + r.RawQuery()) + "|" +
                   r.Header().Get("Authorization") + "|" + body.value_or(""));
    auto answer = [&](int status, const std::string& text) {
      w.WriteHeader(status);
      (void)w.Write(text);
    };
    if (r.Path() == "/api/auth/handoff/start") return answer(200, start);
    if (r.Path() == "/api/auth/handoff/qr") return answer(200, qr);
    if (r.Path() == "/api/auth/handoff/redeem") {
      auto a = redeems[std::min(next_redeem++, redeems.size() - 1)];
      return answer(a.first, a.second);
    }
    if (r.Path() == "/api/me") return answer(r.Header().Get("Authorization") == "Bearer tok-9" ? me.first : 401, me.second);
    if (r.Method() == "DELETE") return answer(revoke, "");
    answer(404, "");
  }};
};

struct Rig {
  Plane plane;
  testutil::TempDir dir{"qvllogin-"};
  std::vector<base::Duration> sleeps;
  int64_t clock_ms = 1700000000000;
  Deps deps;
  std::ostringstream out, err;
  Rig() {
    deps.client = Client(plane.server.URL("/"));
    deps.token_path = dir.path() + "/home/.quorvel/session.token";
    deps.machine = "box";
    deps.sleep = [this](base::Duration d) {
      sleeps.push_back(d);
      clock_ms += std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    };
    deps.now = [this] { return base::Time::FromUnixMilli(clock_ms); };
  }
  int Login(std::vector<std::string> args = {"--no-color"}) { return RunLogin(deps, args, out, err); }
};

TEST(Login, SignsInAndKeepsTheToken) {
  Rig rig;
  rig.plane.redeems = {{200, R"({"status":"pending","pollAfterSeconds":5})"},
                       {200, R"({"status":"pending"})"},
                       {200, R"({"status":"ready","kind":"cli","token":"tok-9"})"}};
  ASSERT_EQ(rig.Login(), 0) << rig.err.str();
  const std::string qr = RenderQR({"101", "010"}, false);
  EXPECT_EQ(rig.out.str(), "\n  Sign in to Quorvel on box\n\n" + qr +
                               "\n  Scan it, or open this on any device where you are signed in:\n"
                               "  https://app.example/link?c=AB.12\n"
                               "\n  The code it asks for:\n\n      AB.12\n"
                               "\n  Waiting. The code expires in ten minutes.\n"
                               "\n  Signed in as ann@example.com. This machine is \"box\" in your Device Console.\n\n");
  // The first poll waits one interval; a pending answer of 5 s stretches it.
  EXPECT_EQ(rig.sleeps, (std::vector<base::Duration>{2s, 5s, 5s}));
  EXPECT_EQ(*base::ReadFile(rig.deps.token_path), "tok-9\n");
  struct stat st {};
  ASSERT_EQ(::stat(rig.deps.token_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(base::Dir(rig.deps.token_path).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::lock_guard lock(rig.plane.mu);
  EXPECT_EQ(rig.plane.seen[0], R"(POST /api/auth/handoff/start||{"kind":"cli","name":"box"})");
  EXPECT_EQ(rig.plane.seen[1], "GET /api/auth/handoff/qr?code=AB%2E12||");
  EXPECT_EQ(rig.plane.seen[2], R"(POST /api/auth/handoff/redeem||{"deviceCode":"dev-1"})");
}

// The poll interval is the control plane's to set: one longer than a
// duration holds is the longest wait, never a negative one that polls
// without a pause.
TEST(Login, AnIntervalBeyondTheLongestDurationIsTheLongestWait) {
  for (const char* where : {"start", "pending"}) {
    Rig rig;
    const std::string huge = "9223372036854775807";
    if (std::string_view(where) == "start") {
      rig.plane.start = R"({"deviceCode":"d","userCode":"U","expiresAt":9999999999999,"pollAfterSeconds":)" + huge +
                        R"(,"kind":"cli","approveUrl":"https://app.example/"})";
    } else {
      rig.plane.redeems = {{200, R"({"status":"pending","pollAfterSeconds":)" + huge + "}"}};
    }
    EXPECT_EQ(rig.Login(), 1) << where;
    ASSERT_FALSE(rig.sleeps.empty()) << where;
    EXPECT_EQ(rig.sleeps.back(), base::Duration::max()) << where;
    EXPECT_NE(rig.err.str().find("the code expired before it was approved"), std::string::npos) << rig.err.str();
  }
}

TEST(Login, Failures) {
  struct Case {
    std::vector<std::pair<int, std::string>> redeems;
    std::string err;
  };
  const Case cases[] = {
      {{{200, R"({"status":"ready","kind":"browser","token":"t"})"}},
       "login: this control plane answered with a browser link, not a machine token\n"},
      {{{200, R"({"status":"expired"})"}}, "login: that code is no longer valid — run `qvl login` again\n"},
      {{{200, R"({"status":"unknown"})"}}, "login: that code is no longer valid — run `qvl login` again\n"},
      {{{200, R"({"status":"odd"})"}}, "login: the control plane answered \"odd\", which this version does not know\n"},
      {{{500, R"({"error":"busy"})"}}, "login: asking for the result: busy\n"},
      {{{500, ""}}, "login: asking for the result: /api/auth/handoff/redeem answered 500\n"},
  };
  for (const Case& c : cases) {
    Rig rig;
    rig.plane.redeems = c.redeems;
    EXPECT_EQ(rig.Login(), 1);
    EXPECT_EQ(rig.err.str(), c.err);
    EXPECT_FALSE(base::Exists(rig.deps.token_path)) << c.err;
  }
}

TEST(Login, ExpiredCodeIsReportedBeforeAnyRedeem) {
  Rig rig;
  rig.plane.start = R"({"deviceCode":"d","userCode":"U","expiresAt":1700000001000,"pollAfterSeconds":3})";
  EXPECT_EQ(rig.Login(), 1);
  EXPECT_EQ(rig.err.str(), "login: the code expired before it was approved — run `qvl login` again\n");
  std::lock_guard lock(rig.plane.mu);
  for (const std::string& s : rig.plane.seen) EXPECT_EQ(s.find("redeem"), std::string::npos);
}

TEST(Login, FlagsAndStartFailure) {
  Rig rig;
  EXPECT_EQ(rig.Login({"--bogus"}), 2);
  EXPECT_EQ(rig.Login({"-h"}), 2);
  rig.plane.start = "not json";
  rig.err.str("");
  EXPECT_EQ(rig.Login({"--name", " my box "}), 1);
  EXPECT_TRUE(rig.err.str().starts_with("login: asking " + rig.plane.server.URL("") + " for a code: ")) << rig.err.str();
  std::lock_guard lock(rig.plane.mu);
  EXPECT_EQ(rig.plane.seen.back(), R"(POST /api/auth/handoff/start||{"kind":"cli","name":"mybox"})");
}

TEST(Whoami, AccountAndMachine) {
  Rig rig;
  EXPECT_EQ(RunWhoami(rig.deps, rig.out, rig.err), 1);
  EXPECT_EQ(rig.err.str(), "whoami: this machine is not signed in — run `qvl login`\n");
  ASSERT_TRUE(SaveToken(rig.deps.token_path, "tok-9"));
  rig.err.str("");
  EXPECT_EQ(RunWhoami(rig.deps, rig.out, rig.err), 0) << rig.err.str();
  EXPECT_EQ(rig.out.str(), "ann@example.com on studio\n");
  rig.plane.me = {200, R"({"email":"ann@example.com","device":null})"};
  rig.out.str("");
  EXPECT_EQ(RunWhoami(rig.deps, rig.out, rig.err), 0);
  EXPECT_EQ(rig.out.str(), "ann@example.com on box\n");
  rig.plane.me = {401, R"({"error":"unauthorized","message":"token revoked"})"};
  rig.err.str("");
  EXPECT_EQ(RunWhoami(rig.deps, rig.out, rig.err), 1);
  EXPECT_EQ(rig.err.str(), "whoami: token revoked\n");
}

// What the control plane answers reaches the person's terminal: its
// escape sequences (a title, a clipboard write, a cleared screen) are shown
// as text, never obeyed.
TEST(Login, TheControlPlanesTextIsShownNotObeyed) {
  {
    Rig rig;
    rig.plane.start = R"({"deviceCode":"dev-1","userCode":"AB\u001b[2J","expiresAt":9999999999999,
                          "pollAfterSeconds":0,"kind":"cli","approveUrl":"https://app.example/\u001b]52;c;cm0gLXJm\u0007"})";
    rig.plane.me = {200, R"({"userId":"u","email":"ann@example.com\u001b[8m","orgId":"o","device":null})"};
    ASSERT_EQ(rig.Login(), 0) << rig.err.str();
    EXPECT_NE(rig.out.str().find("  https://app.example/\\e]52;c;cm0gLXJm\\x07\n"), std::string::npos) << rig.out.str();
    EXPECT_NE(rig.out.str().find("      AB\\e[2J\n"), std::string::npos) << rig.out.str();
    EXPECT_NE(rig.out.str().find("Signed in as ann@example.com\\e[8m."), std::string::npos) << rig.out.str();
    EXPECT_EQ(rig.out.str().find('\x1b'), std::string::npos);
  }
  {
    Rig rig;
    rig.plane.redeems = {{500, R"({"error":"busy","message":"down\u001b]0;owned\u0007"})"}};
    EXPECT_EQ(rig.Login(), 1);
    EXPECT_EQ(rig.err.str(), "login: asking for the result: down\\e]0;owned\\x07\n");
  }
  {
    Rig rig;
    ASSERT_TRUE(SaveToken(rig.deps.token_path, "tok-9"));
    rig.plane.me = {200, R"({"email":"ann@example.com","device":{"id":"d","name":"studio\u001b[1A\r"}})"};
    EXPECT_EQ(RunWhoami(rig.deps, rig.out, rig.err), 0) << rig.err.str();
    EXPECT_EQ(rig.out.str(), "ann@example.com on studio\\e[1A\\r\n");
    rig.plane.me = {401, R"({"message":"revoked\u001b[31m"})"};
    EXPECT_EQ(RunWhoami(rig.deps, rig.out, rig.err), 1);
    EXPECT_EQ(rig.err.str(), "whoami: revoked\\e[31m\n");
  }
}

TEST(Logout, RevokesAndForgets) {
  Rig rig;
  EXPECT_EQ(RunLogout(rig.deps, rig.out, rig.err), 0);
  EXPECT_EQ(rig.out.str(), "Already signed out on this machine.\n");
  ASSERT_TRUE(SaveToken(rig.deps.token_path, "tok-9"));
  rig.out.str("");
  EXPECT_EQ(RunLogout(rig.deps, rig.out, rig.err), 0) << rig.err.str();
  EXPECT_EQ(rig.out.str(), "Signed out. The token for this machine is revoked.\n");
  EXPECT_FALSE(base::Exists(rig.deps.token_path));
  {
    std::lock_guard lock(rig.plane.mu);
    EXPECT_EQ(rig.plane.seen.back(), "DELETE /api/device-tokens/d%201|Bearer tok-9|");
  }
  // A token the control plane no longer knows: removed here, not confirmed.
  ASSERT_TRUE(SaveToken(rig.deps.token_path, "stale"));
  EXPECT_EQ(RunLogout(rig.deps, rig.out, rig.err), 1);
  EXPECT_FALSE(base::Exists(rig.deps.token_path));
  EXPECT_EQ(rig.err.str(),
            "logout: the token was removed here, but the control plane did not confirm the revoke — revoke it in "
            "Device Console\n");
}

TEST(Logout, AskingForHelpKeepsTheToken) {
  testutil::TempHome home("qvllogin-help-");
  auto path = TokenPath(home.path());
  ASSERT_TRUE(path);
  ASSERT_NO_FATAL_FAILURE(testutil::WritePrivateFile(*path, "tok-123\n"));
  std::istringstream in;
  for (const char* word : {"--help", "-h", "help"}) {
    std::ostringstream out, err;
    EXPECT_EQ(Logout({word}, in, out, err), 0) << word;
    EXPECT_TRUE(out.str().starts_with("usage: qvl logout\n")) << out.str();
    EXPECT_EQ(err.str(), "");
    std::ostringstream wout, werr;
    EXPECT_EQ(Whoami({word}, in, wout, werr), 0) << word;
    EXPECT_TRUE(wout.str().starts_with("usage: qvl whoami\n")) << wout.str();
  }
  auto kept = base::ReadFile(*path);
  ASSERT_TRUE(kept) << "the token survives a request for help";
  EXPECT_EQ(*kept, "tok-123\n");
}

TEST(Helpers, URLValueAndQR) {
  EXPECT_EQ(URLValue("a.b~c-d_e f/é"), "a%2Eb%7Ec-d_e%20f%2F%C3%A9");
  EXPECT_EQ(RenderQR({}, false), "");
  const std::string plain = RenderQR({"1", "1", "0"}, false);
  // 1 module plus a quiet zone of 4 each side: 9 wide, 11 high, 6 lines.
  std::vector<std::string> lines;
  std::istringstream in(plain);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[2], "    █    ");
  EXPECT_EQ(lines[3], "         ");
  const std::string coloured = RenderQR({"1"}, true);
  EXPECT_NE(coloured.find("\x1b[30;107m▀"), std::string::npos);
  EXPECT_NE(coloured.find("\x1b[0m\n"), std::string::npos);
  EXPECT_EQ(MachineName(" my box "), "mybox");
  EXPECT_FALSE(MachineName("").empty());
  EXPECT_FALSE(TokenPath(""));
}

}  // namespace
}  // namespace qvl::qvllogin
