/*
 * Tests the machine verdicts, the cache and the reading of output lines without touching the real
 * system. Lambdas stand in for the PATH lookup, the bubblewrap probe, the AppArmor setting and the
 * clock, so the results are the same on any machine.
 */
#include "runner/internal/workspaces/workspace/sandbox.hpp"

#include <gtest/gtest.h>

#include "platform/base/json.hpp"

namespace qvl::workspace {
namespace {

// Gives a notice as text so that one comparison covers all three members and a failure prints them
// readably.
std::string show(const SandboxNotice& n) {
  base::Json j = base::Json::object();
  j["state"] = n.State;
  j["missing"] = n.Missing;
  j["reason"] = n.Reason;
  return base::Marshal(j);
}

TEST(SandboxProbe, VerdictsByMachine) {
  struct Case {
    std::string os;
    bool bwrap, socat;
    int probe;
    bool restricted;
    SandboxNotice want;
  } cases[] = {
      {"darwin", false, false, 1, false, {.State = "on"}},
      {"linux", false, false, 0, false, {.State = "unavailable", .Missing = {"bubblewrap", "socat"}}},
      {"linux", true, false, 0, false, {.State = "unavailable", .Missing = {"socat"}}},
      {"linux", true, true, 0, false, {.State = "on"}},
      {"linux", true, true, 1, true, {.State = "unavailable", .Reason = "userns"}},
      {"linux", true, true, 2, true, {.State = "unavailable", .Reason = "apparmor"}},
      {"linux", true, true, 2, false, {.State = "unavailable", .Reason = "userns"}},
      {"windows", true, true, 0, false, {.State = "unavailable"}},
  };
  for (const auto& c : cases) {
    int probes = 0;
    sandboxProbe p{.os = c.os,
                   .find = [&](std::string_view n) { return n == "bwrap" ? c.bwrap : n == "socat" && c.socat; },
                   .bwrap = [&] { ++probes; return c.probe; },
                   .restricted = [&] { return c.restricted; }};
    EXPECT_EQ(show(p.check()), show(c.want)) << c.os << c.bwrap << c.socat << c.probe;
    // Off Linux, or with a program lacking, the verdict must be reached without starting the
    // probe.
    if (c.os != "linux" || !c.bwrap || !c.socat) {
      EXPECT_EQ(probes, 0);
    }
  }
}

TEST(SandboxCache, KeepsOnlyAnOnForFiveMinutesUntilForgotten) {
  base::Time now = base::Time::Now();
  int checks = 0;
  SandboxNotice answer{.State = "on"};
  // Both lambdas capture by reference, so later changes to `now` and `answer` reach the cache.
  SandboxCache cache([&] { ++checks; return answer; }, [&] { return now; });
  EXPECT_EQ(cache.get().State, "on");
  now = now.Add(std::chrono::minutes(4));
  EXPECT_EQ(cache.get().State, "on");
  EXPECT_EQ(checks, 1);
  cache.forget();
  EXPECT_EQ(cache.get().State, "on");
  EXPECT_EQ(checks, 2);
  // The check after forget() was stamped at minute 4, and this moves the clock to minute 10. Six
  // minutes is past the limit, so the third check runs, and its "no" makes the next call run the
  // fourth.
  now = now.Add(std::chrono::minutes(6));
  answer = SandboxNotice{.State = "unavailable", .Reason = "userns"};
  EXPECT_EQ(cache.get().Reason, "userns");
  EXPECT_EQ(cache.get().Reason, "userns");
  EXPECT_EQ(checks, 4);  // a "no" is asked again every time
}

TEST(SandboxNotice, ReadsClaudeCodesOwnWords) {
  const std::string denied =
      R"({"type":"user","message":{"content":[{"type":"tool_result","is_error":true,"content":"bwrap: apply-seccomp: /proc/self/setgroups: denied"}]}})";
  // Holds both telltale words, but in an assistant's text rather than a failed tool result, so it
  // must give no notice.
  const std::string ok_event =
      R"({"type":"assistant","message":{"content":[{"type":"text","text":"apply-seccomp /proc/self/setgroups"}]}})";
  struct Case {
    std::string line;
    std::optional<SandboxNotice> want;
  } cases[] = {
      {"Sandbox disabled: bubblewrap not installed, socat not installed",
       SandboxNotice{.State = "unavailable", .Missing = {"bubblewrap", "socat"}}},
      {"warning: apply-seccomp failed on /proc/self/setgroups", SandboxNotice{.State = "unavailable", .Reason = "apparmor"}},
      {"error: --settings (inline JSON) could not be read", SandboxNotice{.State = "unavailable"}},
      {denied, SandboxNotice{.State = "unavailable", .Reason = "apparmor"}},
      {ok_event, std::nullopt},
      {"all is well", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = sandboxDisabledNotice(c.line);
    // Has to stop the test on a mismatch, because the comparison below dereferences both
    // optionals.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.line;
    if (got) {
      EXPECT_EQ(show(*got), show(*c.want)) << c.line;
    }
  }
}

}  // namespace
}  // namespace qvl::workspace
