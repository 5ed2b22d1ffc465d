// A shell's background jobs through the built runner: an interactive bash
// puts each job in a process group of its own (job control), so ending the
// shell's group leaves them running. Closing the tab, in the shell holder
// and in the runner alike, and the runner's clean stop for the shells it
// holds itself, end every process of the shell's session.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "tests/terminals_support.hpp"

namespace qvl {
namespace {

using termtest::Eventually;
using termtest::Runner;

// The fields of /proc/<pid>/stat after the name (state, parent, group,
// session, ...); empty once the process is gone.
std::vector<std::string> statOf(int pid) {
  auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return {};
  auto fields = base::Fields(stat->substr(stat->rfind(')') + 1));
  return {fields.begin(), fields.end()};
}

bool gone(int pid) {
  return Eventually([&] {
    auto f = statOf(pid);
    return f.empty() || f[0] == "Z";
  });
}

// The number that follows `key` in `text` where one does (the shell's
// echo of the typed line holds the key before a "$").
int numberAfter(const std::string& text, const std::string& key) {
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
    const size_t from = at + key.size();
    size_t to = from;
    while (to < text.size() && text[to] >= '0' && text[to] <= '9') ++to;
    if (to > from) return std::stoi(text.substr(from, to - from));
  }
  return 0;
}

struct Tab {
  std::string sid;
  int shell = 0;
  int job = 0;
};

// Opens a shell tab and starts `sleep 300 &` in it.
Tab openWithJob(Runner& r) {
  Tab t;
  auto opened = r.Do("POST", "/workspaces/w1/terms", R"({"cmd":"shell"})");
  EXPECT_TRUE(opened && opened->status == 201) << (opened ? opened->body : opened.error().Message());
  if (!opened || opened->status != 201) return t;
  t.sid = (*base::Unmarshal(opened->body))["sid"].as_string();
  auto typed = r.Do("POST", "/workspaces/w1/terms/" + t.sid + "/input",
                    R"({"input":"sleep 300 & echo \"JOB=$! SH=$$ end\"\r"})");
  EXPECT_TRUE(typed && typed->status == 200);
  std::string log;
  EXPECT_TRUE(Eventually([&] {
    auto got = r.Do("GET", "/workspaces/w1/terms/" + t.sid + "/log");
    if (!got) return false;
    log = got->body;
    return numberAfter(log, "JOB=") > 0 && numberAfter(log, "SH=") > 0;
  })) << log;
  t.job = numberAfter(log, "JOB=");
  t.shell = numberAfter(log, "SH=");
  // What makes the case: the job is in the shell's session, in a group of
  // its own.
  auto f = statOf(t.job);
  EXPECT_GE(f.size(), 4u);
  if (f.size() >= 4) {
    EXPECT_NE(f[2], std::to_string(t.shell)) << "job control is off: the job is in the shell's group";
    EXPECT_EQ(f[3], std::to_string(t.shell)) << "the job is not in the shell's session";
  }
  return t;
}

void endIfLeft(const Tab& t) {
  for (int pid : {t.job, t.shell}) {
    if (pid > 1 && !gone(pid)) ::kill(pid, SIGKILL);
  }
}

TEST(TerminalJobs, ClosingATabEndsItsBackgroundJobsInTheHolderAndInTheRunner) {
  for (bool holder : {true, false}) {
    SCOPED_TRACE(holder ? "shell holder" : "shells in the runner");
    Runner r(holder, {"SHELL=/bin/bash"});
    ASSERT_TRUE(r.proc->WaitHealthy());
    const Tab t = openWithJob(r);
    ASSERT_GT(t.job, 0);
    auto closed = r.Do("DELETE", "/workspaces/w1/terms/" + t.sid);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->status, 200) << closed->body;
    EXPECT_TRUE(gone(t.shell)) << "the shell " << t.shell << " outlived its tab";
    EXPECT_TRUE(gone(t.job)) << "the background job " << t.job << " outlived its tab";
    endIfLeft(t);
  }
}

TEST(TerminalJobs, ACleanStopEndsTheBackgroundJobsOfTheShellsTheRunnerHolds) {
  Runner r(false, {"SHELL=/bin/bash"});
  ASSERT_TRUE(r.proc->WaitHealthy());
  const Tab t = openWithJob(r);
  ASSERT_GT(t.job, 0);
  ASSERT_TRUE(r.proc->child().Signal(SIGTERM));
  auto st = r.proc->child().Wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->exit_code, 0);
  EXPECT_TRUE(gone(t.job)) << "the background job " << t.job << " outlived the runner's stop";
  endIfLeft(t);
}

}  // namespace
}  // namespace qvl
