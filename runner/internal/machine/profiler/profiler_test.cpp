/*
 * Checks the stat parser on literal lines, and the routes by calling the handler directly with a
 * recorder in place of a server. The route tests read the test process itself, so they need a
 * Linux /proc and expect its own pid and binary name in the answers.
 */
#include "runner/internal/machine/profiler/profiler.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/net/http.hpp"

namespace qvl::profiler {
namespace {

// Returns status and body. The defaults describe a direct loopback caller, so a test names only
// what differs from that.
std::pair<int, std::string> get(std::string target, std::string remote = "127.0.0.1:5000", bool relayed = false) {
  net::Request req("GET", target);
  req.SetRemoteAddr(std::move(remote));
  if (relayed) req.Header().Set("X-Quorvel-Via", "relay");
  net::ResponseRecorder w;
  Route().at("GET")(w, req);
  return {w.Code(), w.Body()};
}

TEST(ParseStat, NamesWithBlanksAndParentheses) {
  Thread t;
  ASSERT_TRUE(ParseStat("4242 (qvl (worker) 1) S 1 2 3 4 5 6 7 8 9 10 120 30 0 0", t));
  EXPECT_EQ(t.tid, 4242);
  EXPECT_EQ(t.name, "qvl (worker) 1");
  EXPECT_EQ(t.state, 'S');
  EXPECT_EQ(t.ticks, 150u);
  // In turn: empty, no closing parenthesis, a tid that is no number, too few fields, and a state
  // of two letters.
  for (std::string_view bad : {"", "4242 (x S 1", "x (y) S 1 2 3 4 5 6 7 8 9 10 1 1", "1 (y) S 1 2", "1 (y) SS 1 2 3 4 5 6 7 8 9 10 1 1"}) {
    EXPECT_FALSE(ParseStat(bad, t)) << bad;
  }
}

TEST(Route, OnlyThisMachineIsAnswered) {
  for (auto [remote, relayed] : std::vector<std::pair<std::string, bool>>{
           {"192.168.1.20:5000", false}, {"127.0.0.1:5000", true}, {"[2001:db8::1]:80", false}}) {
    auto [code, body] = get("/debug/pprof/cmdline", remote, relayed);
    EXPECT_EQ(code, 403) << remote;
    EXPECT_NE(body.find("\"error\":\"loopback_only\""), std::string::npos);
  }
  auto [code, body] = get("/debug/pprof/", "[::1]:5000");
  EXPECT_EQ(code, 200);
  EXPECT_NE(body.find("profile?seconds=N"), std::string::npos);
}

TEST(Route, AnswersWhatThisProcessIs) {
  auto [code, cmdline] = get("/debug/pprof/cmdline");
  EXPECT_EQ(code, 200);
  EXPECT_NE(cmdline.find("qvl_profiler_test"), std::string::npos);

  auto [c2, threads] = get("/debug/pprof/threads");
  // On Linux the main thread's tid equals the pid, so the pid must be among the listed threads.
  EXPECT_NE(threads.find(std::to_string(::getpid()) + " "), std::string::npos) << threads;

  // The address of a function of this program names it.
  const auto addr = reinterpret_cast<uintptr_t>(&ParseStat);
  auto [c3, sym] = get(fmt::format("/debug/pprof/symbol?{:#x}+0x0", addr));
  // Only part of the name is matched, since dladdr gives mangled C++ names.
  EXPECT_NE(sym.find("ParseStat"), std::string::npos) << sym;
  EXPECT_EQ(get("/debug/pprof/symbol").second, "num_symbols: 1\n");

  // This and the trace below each take about a second of real time, as both sample for the length
  // they are asked for.
  auto [c4, prof] = get("/debug/pprof/profile?seconds=1");
  EXPECT_EQ(c4, 200);
  EXPECT_TRUE(prof.starts_with("CPU time of each thread over 1s\n")) << prof;
  EXPECT_NE(prof.find(std::to_string(::getpid()) + " "), std::string::npos);
  EXPECT_EQ(get("/debug/pprof/profile?seconds=x").first, 400);
  auto [c5, tr] = get("/debug/pprof/trace?seconds=1");
  EXPECT_EQ(c5, 200);
  // The leading blank and the colon pin the whole tid, so 123 is not found inside 4123.
  EXPECT_NE(tr.find(fmt::format(" {}:", ::getpid())), std::string::npos);
}

}  // namespace
}  // namespace qvl::profiler
