/*
 * Checks the service frame through its log records and exit codes, with the real process exit
 * replaced so that a fatal setting can be observed and the test goes on. Table-driven cases set
 * one environment variable, read it through a new service and compare either the value or the
 * refusal. The listener tests serve on a real loopback socket and end it by cancelling the
 * context, then look at hook order, the returned error and the log. The environment is shared by
 * the whole process, so these tests unset their variable when they finish.
 */
#include "chassis/chassis.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/client.hpp"
#include "platform/net/server.hpp"

namespace qvl::chassis {
namespace {

using namespace std::chrono_literals;

// A service whose records and exits the test can read.
struct Probe {
  // Guards `lines`, since RunListener logs from its serving thread as well as from the thread that
  // called it.
  std::mutex mu;
  std::vector<std::string> lines;
  std::vector<int> exits;

  // The service's callbacks hold a pointer to this probe, so the probe has to stay in place and
  // outlive the service. The tests declare it first for that reason.
  Service Make() {
    return New("runner", {WithLogSink([this](std::string_view l) {
                            std::lock_guard lock(mu);
                            lines.emplace_back(l);
                          }),
                          WithExit([this](int code) { exits.push_back(code); })});
  }
  std::string All() {
    std::lock_guard lock(mu);
    std::string out;
    // Each record already ends in its newline, so plain joining keeps one record to a line.
    for (auto& l : lines) out += l;
    return out;
  }
};

TEST(Env, EmptyCountsAsUnset) {
  Probe p;
  Service s = p.Make();
  ::setenv("QVL_T_ENV", "", 1);
  EXPECT_EQ(s.Env("QVL_T_ENV", "dflt"), "dflt");
  ::setenv("QVL_T_ENV", "v", 1);
  EXPECT_EQ(s.Env("QVL_T_ENV", "dflt"), "v");
  ::unsetenv("QVL_T_ENV");
  EXPECT_EQ(s.Env("QVL_T_ENV", "dflt"), "dflt");
}

TEST(EnvInt, Cases) {
  struct Case {
    const char* value;  // null: unset
    int64_t want;
    bool fatal;
  };
  // The refused values cover a trailing space, a hex prefix, a digit separator, plain letters and
  // 9223372036854775808, which is one more than the 64-bit maximum. For refused rows `want` is not
  // compared.
  const Case cases[] = {
      {nullptr, 3, false}, {"", 3, false},     {"12", 12, false},    {"-7", -7, false},
      {"+5", 5, false},    {"12 ", 0, true},   {"0x10", 0, true},    {"1_000", 0, true},
      {"abc", 0, true},    {"9223372036854775808", 0, true},
  };
  for (const auto& c : cases) {
    // A new probe for each case keeps exits and records from one row out of the next.
    Probe p;
    Service s = p.Make();
    if (c.value) ::setenv("QVL_T_INT", c.value, 1); else ::unsetenv("QVL_T_INT");
    int64_t got = s.EnvInt("QVL_T_INT", 3);
    if (c.fatal) {
      // Comparing the whole list checks both the status and that the process would have ended
      // exactly once.
      ASSERT_EQ(p.exits, std::vector<int>{1}) << c.value;
      EXPECT_NE(p.All().find("level=ERROR msg=\"bad int env\" service=runner key=QVL_T_INT value="),
                std::string::npos)
          << p.All();
    } else {
      EXPECT_TRUE(p.exits.empty()) << (c.value ? c.value : "unset");
      EXPECT_EQ(got, c.want);
    }
  }
  ::unsetenv("QVL_T_INT");
}

TEST(EnvInt, FatalRecordQuotesTheRawValue) {
  Probe p;
  Service s = p.Make();
  ::setenv("QVL_T_INT", "12 ", 1);
  (void)s.EnvInt("QVL_T_INT", 3);
  // The quotes in the record make the trailing space visible, which is what makes this value
  // invalid.
  EXPECT_NE(p.All().find("value=\"12 \""), std::string::npos) << p.All();
  ::unsetenv("QVL_T_INT");
}

TEST(EnvDuration, Cases) {
  struct Case {
    const char* value;
    base::Duration want;
    bool fatal;
  };
  // "90" is refused because it has no unit, while a bare "0" is accepted. "-0" is taken as zero,
  // so the check for negative values lets it through. "3000000h" is well formed but expected to be
  // refused for its size.
  const Case cases[] = {
      {"", 2s, false},     {"90s", 90s, false}, {"1.5h", 90min, false}, {"2h45m", 165min, false},
      {"300ms", 300ms, false}, {"0", 0s, false}, {"90", 0s, true},      {"5x", 0s, true},
      {"-5s", 0s, true},       {"-0", 0s, false}, {"3000000h", 0s, true},
  };
  for (const auto& c : cases) {
    Probe p;
    Service s = p.Make();
    ::setenv("QVL_T_DUR", c.value, 1);
    auto got = s.EnvDuration("QVL_T_DUR", 2s);
    if (c.fatal) {
      EXPECT_EQ(p.exits, std::vector<int>{1}) << c.value;
      EXPECT_NE(p.All().find("msg=\"bad duration env\" service=runner key=QVL_T_DUR value=" + std::string(c.value)),
                std::string::npos)
          << p.All();
    } else {
      EXPECT_TRUE(p.exits.empty()) << c.value;
      EXPECT_EQ(got, c.want) << c.value;
    }
  }
  ::unsetenv("QVL_T_DUR");
}

// The time between two rounds of a loop: zero would spin it, so it is
// refused with the rest.
TEST(EnvInterval, Cases) {
  struct Case {
    const char* value;
    base::Duration want;
    const char* refusal;  // null: taken
  };
  // The refusal text shows which check answered. "-1m" is stopped by EnvDuration as negative, "0"
  // and "0s" get past it and are stopped by EnvInterval, and "5" does not parse, so its record has
  // only the raw value.
  const Case cases[] = {
      {"", 2s, nullptr},
      {"50ms", 50ms, nullptr},
      {"0", 0s, "want=\"more than zero\""},
      {"0s", 0s, "want=\"more than zero\""},
      {"-1m", 0s, "want=\"zero or more\""},
      {"5", 0s, "value=5"},
  };
  for (const auto& c : cases) {
    Probe p;
    Service s = p.Make();
    ::setenv("QVL_T_DUR", c.value, 1);
    auto got = s.EnvInterval("QVL_T_DUR", 2s);
    if (c.refusal) {
      // One exit is expected even for "-1m": the replaced exit returns, EnvDuration hands back the
      // 2s fallback, and that is not zero, so EnvInterval does not refuse a second time.
      ASSERT_EQ(p.exits, std::vector<int>{1}) << c.value;
      EXPECT_NE(p.All().find("msg=\"bad duration env\" service=runner key=QVL_T_DUR"), std::string::npos) << p.All();
      EXPECT_NE(p.All().find(c.refusal), std::string::npos) << p.All();
    } else {
      EXPECT_TRUE(p.exits.empty()) << c.value;
      EXPECT_EQ(got, c.want) << c.value;
    }
  }
  ::unsetenv("QVL_T_DUR");
}

// A count kept in a narrower type: a value past its range is refused, not
// wrapped into another number.
TEST(EnvInt, RangeCases) {
  constexpr int64_t kInt = std::numeric_limits<int32_t>::max();
  // kLow and kHigh stand for an open end of the range, and the refusal then names only the other
  // bound.
  constexpr int64_t kLow = std::numeric_limits<int64_t>::min();
  constexpr int64_t kHigh = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* value;
    int64_t least, most, want;
    const char* refusal;  // null: taken
  };
  // 2147483647 is the last value accepted and 2147483648 the first refused. 4294967297 is 2^32 +
  // 1, which would become 1 if cut to 32 bits. "10x" fails to parse before the range is looked at,
  // so no range is named in its record.
  const Case cases[] = {
      {"", 1, kInt, 16, nullptr},
      {"1", 1, kInt, 1, nullptr},
      {"2147483647", 1, kInt, kInt, nullptr},
      {"0", 1, kInt, 0, "want=\"from 1 to 2147483647\""},
      {"-3", 1, kInt, 0, "want=\"from 1 to 2147483647\""},
      {"2147483648", 1, kInt, 0, "want=\"from 1 to 2147483647\""},
      {"4294967297", kLow, kInt, 0, "want=\"at most 2147483647\""},
      {"-4", kLow, kInt, -4, nullptr},
      {"-1", 0, kHigh, 0, "want=\"at least 0\""},
      {"10x", 1, kInt, 0, "value=10x"},
  };
  for (const auto& c : cases) {
    Probe p;
    Service s = p.Make();
    ::setenv("QVL_T_INT", c.value, 1);
    int64_t got = s.EnvInt("QVL_T_INT", 16, c.least, c.most);
    if (c.refusal) {
      ASSERT_EQ(p.exits, std::vector<int>{1}) << c.value;
      EXPECT_NE(p.All().find(std::string("msg=\"bad int env\" service=runner key=QVL_T_INT value=") + c.value),
                std::string::npos)
          << p.All();
      EXPECT_NE(p.All().find(c.refusal), std::string::npos) << p.All();
    } else {
      EXPECT_TRUE(p.exits.empty()) << c.value;
      EXPECT_EQ(got, c.want) << c.value;
    }
  }
  ::unsetenv("QVL_T_INT");
}

TEST(Fatal, NullReturnsErrorExits) {
  Probe p;
  Service s = p.Make();
  s.Fatal(std::nullopt);
  EXPECT_TRUE(p.exits.empty());
  // Without an error nothing is logged either, so callers may pass an optional error on without
  // testing it.
  EXPECT_EQ(p.All(), "");
  s.Fatal(Error("listen tcp: address already in use"));
  EXPECT_EQ(p.exits, std::vector<int>{1});
  EXPECT_NE(p.All().find("level=ERROR msg=fatal service=runner err=\"listen tcp: address already in use\""),
            std::string::npos)
      << p.All();
}

TEST(Fatal, RealExitStatusIsOne) {
  // The statement runs in a child process with the default exit, so this covers the path the probe
  // replaces. The pattern is matched against the child's standard error.
  EXPECT_EXIT(
      {
        Service s = New("runner");
        s.Fatal(Error("boom"));
      },
      ::testing::ExitedWithCode(1), "msg=fatal service=runner err=boom");
}

TEST(RunListener, StopRunsHooksLastFirstAndReturnsTheFirstFailure) {
  Probe p;
  Service s = p.Make();
  // Written by the hooks on the serving thread and read only after the join, so it needs no lock.
  std::vector<int> order;
  s.AddShutdownHook([&](const Context&) -> Result<> {
    order.push_back(1);
    return Fail(Error("first registered"));
  });
  s.AddShutdownHook([&](const Context&) -> Result<> {
    order.push_back(2);
    return Fail(Error("second registered"));
  });
  // Port 0 lets the system choose a free port; it is read back before the listener is moved into
  // the thread.
  auto ln = net::Listen("127.0.0.1:0");
  ASSERT_TRUE(ln) << ln.error().Message();
  int port = ln->Port();
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Declared before the thread, as are the context and `order`, so the thread is joined before
  // anything it refers to is destroyed.
  Result<> got;
  // A failed assertion that leaves the test early ends the serving too.
  std::jthread t([&](std::stop_token stop) {
    std::stop_callback on_stop(stop, cancel);
    got = s.RunListener(ctx, std::move(*ln), [](net::ResponseWriter& w, net::Request&) { (void)w.Write("ok"); });
  });
  // The server answers while it runs.
  net::Client c;
  net::ClientRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/";
  req.timeout = 5s;
  Result<net::ClientResponse> resp;
  // The thread may not be serving yet, so failed requests are retried up to 50 times with 20 ms
  // between them, about one second of waiting besides the requests themselves.
  for (int i = 0; i < 50; ++i) {
    resp = c.Do(Context::Background(), req);
    if (resp) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->body, "ok");
  cancel();
  t.join();
  ASSERT_FALSE(got);
  // The hook registered second runs first, so its error is the one returned. The other failure
  // shows up only in the log, which the last two checks confirm.
  EXPECT_EQ(got.error().Message(), "second registered");
  EXPECT_EQ(order, (std::vector<int>{2, 1}));
  std::string all = p.All();
  EXPECT_NE(all.find("msg=listening service=runner addr=127.0.0.1:" + std::to_string(port)), std::string::npos) << all;
  EXPECT_NE(all.find("msg=\"shutting down\" service=runner"), std::string::npos) << all;
  EXPECT_NE(all.find("msg=\"shutdown hook\" service=runner err=\"first registered\""), std::string::npos);
  EXPECT_NE(all.find("msg=\"shutdown hook\" service=runner err=\"second registered\""), std::string::npos);
}

TEST(RunListener, NoHooksReturnsOk) {
  Probe p;
  Service s = p.Make();
  auto ln = net::Listen("127.0.0.1:0");
  ASSERT_TRUE(ln);
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The context has ended before serving begins, so the call has to notice a stop that came early
  // and return instead of waiting for a new one.
  cancel();
  EXPECT_TRUE(s.RunListener(ctx, std::move(*ln), [](net::ResponseWriter&, net::Request&) {}));
}

}  // namespace
}  // namespace qvl::chassis
