#include "platform/proc/pty.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/proc/marked.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::proc {
namespace {

using namespace std::chrono_literals;

// Reads until EOF or until `want` shows up; everything read.
std::string readUntil(Pty& pty, std::string_view want = {}) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = pty.Read(buf, sizeof buf);
    if (!n) break;
    out.append(buf, *n);
    if (!want.empty() && out.find(want) != std::string::npos) break;
  }
  return out;
}

std::unique_ptr<Pty> start(std::vector<std::string> argv, uint16_t rows = 0, uint16_t cols = 0) {
  auto pty = StartPty({.argv = std::move(argv), .dir = {}, .env = std::vector<std::string>{"PATH=/usr/bin:/bin"},
                       .rows = rows, .cols = cols});
  EXPECT_TRUE(pty) << (pty ? "" : pty.error().Message());
  return pty ? std::move(*pty) : nullptr;
}

TEST(Pty, OutputThenExitCodeKnownAfterClose) {
  auto pty = start({"/bin/sh", "-c", "printf hello; exit 3"});
  ASSERT_TRUE(pty);
  EXPECT_EQ(readUntil(*pty), "hello");
  EXPECT_FALSE(pty->Close());
  ASSERT_TRUE(pty->ExitCode().has_value());
  EXPECT_EQ(*pty->ExitCode(), 3);
  // A second close returns the same and does nothing more.
  EXPECT_FALSE(pty->Close());
}

// Close answers how the program ended, the same at every call: nothing
// for a clean exit, its status or the signal otherwise (a program still
// running is killed by the close itself).
TEST(Pty, CloseTellsHowTheProgramEndedEveryTime) {
  struct Case {
    std::string script;
    bool wait_for_end;
    std::string want;  // "" for success
  };
  const std::vector<Case> cases = {
      {"printf bye; exit 0", true, ""},
      {"printf bye; exit 7", true, "exit status 7"},
      {"printf up; sleep 30", false, "signal: killed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto pty = start({"/bin/sh", "-c", c.script});
    ASSERT_TRUE(pty);
    if (c.wait_for_end) {
      EXPECT_EQ(readUntil(*pty), "bye");
    } else {
      EXPECT_EQ(readUntil(*pty, "up"), "up");
    }
    for (int call = 0; call < 2; ++call) {
      auto r = pty->Close();
      if (c.want.empty()) {
        EXPECT_TRUE(r) << r.error().Message();
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().Message(), c.want);
      }
    }
  }
}

// ReadNow never waits: nothing yet is 0, output comes as it is there, and
// the end of the terminal is ErrEOF as for Read.
TEST(Pty, ReadNowTakesWhatIsThereAndSeesTheEnd) {
  auto pty = start({"/bin/sh", "-c", "read x; printf got-$x; exit 0"});
  ASSERT_TRUE(pty);
  char buf[256];
  auto none = pty->ReadNow(buf, sizeof buf);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
  ASSERT_TRUE(pty->Write("it\r"));
  std::string out;
  bool ended = false;
  EXPECT_TRUE(testutil::Eventually([&] {
    auto n = pty->ReadNow(buf, sizeof buf);
    if (!n) {
      ended = Is(n.error(), ErrEOF);
      return true;
    }
    out.append(buf, *n);
    return false;
  })) << out;
  EXPECT_TRUE(ended);
  EXPECT_TRUE(base::Contains(out, "got-it")) << out;
  (void)pty->Close();
  EXPECT_FALSE(pty->ReadNow(buf, sizeof buf));
}

TEST(Pty, KilledProgramHasNoExitCode) {
  auto pty = start({"/bin/sh", "-c", "kill -9 $$"});
  ASSERT_TRUE(pty);
  (void)readUntil(*pty);
  (void)pty->Close();
  EXPECT_FALSE(pty->ExitCode().has_value());
}

TEST(Pty, InputReachesTheProgramAndIsEchoed) {
  auto pty = start({"/bin/sh"});
  ASSERT_TRUE(pty);
  ASSERT_TRUE(pty->Write("echo mark$((40+2))\r"));
  std::string out = readUntil(*pty, "mark42\r\n");
  EXPECT_NE(out.find("mark42\r\n"), std::string::npos) << out;
  (void)pty->Close();
}

TEST(Pty, WindowSizeIsColsWideAndRowsHigh) {
  auto pty = start({"/bin/sh", "-c", "stty size"}, 40, 120);
  ASSERT_TRUE(pty);
  EXPECT_NE(readUntil(*pty).find("40 120"), std::string::npos);
  auto later = start({"/bin/sh", "-c", "read x; stty size"});
  ASSERT_TRUE(later);
  ASSERT_TRUE(later->Resize(50, 132));
  ASSERT_TRUE(later->Write("\r"));
  EXPECT_NE(readUntil(*later).find("50 132"), std::string::npos);
}

TEST(Pty, ProgramHoldsOnlyItsTerminal) {
  auto pty = start({"/bin/sh", "-c", "ls /proc/$$/fd | tr '\\n' ' '"});
  ASSERT_TRUE(pty);
  std::string out = base::TrimSpace(readUntil(*pty));
  // The shell's 0, 1, 2 and possibly the descriptor ls used to read the
  // folder; nothing of the test program's.
  EXPECT_TRUE(out == "0 1 2" || out == "0 1 2 3") << out;
}

TEST(Pty, CloseEndsTheWholeProcessGroupAndWakesAReader) {
  auto pty = start({"/bin/sh", "-c", "sleep 1000 & echo bg=$!; wait"});
  ASSERT_TRUE(pty);
  std::string out = readUntil(*pty, "\n");
  auto at = out.find("bg=");
  ASSERT_NE(at, std::string::npos);
  int bg = std::stoi(out.substr(at + 3));
  std::thread reader([&] { (void)readUntil(*pty); });
  (void)pty->Close();
  reader.join();
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = ::kill(bg, 0) != 0;
    if (!gone) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(gone) << "background job " << bg << " outlived its terminal";
  EXPECT_FALSE(pty->Write("x"));
}

// The fields of /proc/<pid>/stat after the name: the state, the parent,
// the process group and the session.
std::vector<std::string> statFields(int pid) {
  auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return {};
  auto fields = base::Fields(stat->substr(stat->rfind(')') + 1));
  return {fields.begin(), fields.end()};
}

bool goneSoon(int pid) {
  for (int i = 0; i < 250; ++i) {
    auto f = statFields(pid);
    if (f.empty() || f[0] == "Z") return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// With job control on, each job is a process group of its own; closing
// the terminal still ends them, as members of the shell's session, the
// stopped one too.
TEST(Pty, CloseEndsTheJobsThatJobControlPutInGroupsOfTheirOwn) {
  auto pty = start(
      {"/bin/sh", "-c", "set -m; sleep 1000 & bg=$!; sleep 1001 & kill -STOP $!; echo \"jobs $bg $! end\"; wait"});
  ASSERT_TRUE(pty);
  const std::string out = readUntil(*pty, " end");
  auto words = base::Fields(out.substr(out.find("jobs ")));
  ASSERT_GE(words.size(), 3u) << out;
  const int bg = std::stoi(std::string(words[1]));
  const int stopped = std::stoi(std::string(words[2]));
  const std::string shell = std::to_string(pty->Pid());
  for (int job : {bg, stopped}) {
    auto f = statFields(job);
    ASSERT_GE(f.size(), 4u);
    EXPECT_NE(f[2], shell) << "job " << job << " is in the shell's own group: the fixture shows nothing";
    EXPECT_EQ(f[3], shell) << "job " << job << " is not in the shell's session";
  }
  std::thread reader([&] { (void)readUntil(*pty); });
  (void)pty->Close();
  reader.join();
  EXPECT_TRUE(goneSoon(bg)) << "background job " << bg << " outlived its terminal";
  EXPECT_TRUE(goneSoon(stopped)) << "stopped job " << stopped << " outlived its terminal";
}

TEST(Pty, EndingASessionNeverEndsOurOwn) {
  EXPECT_EQ(EndSession(::getsid(0)), 0);
  EXPECT_EQ(EndSession(1), 0);
  EXPECT_EQ(EndSession(0), 0);
  EXPECT_EQ(EndSession(-5), 0);
}

TEST(Pty, ABoundedWriteToAProgramThatDoesNotReadGivesUpAndCloseStillEndsIt) {
  auto pty = start({"/bin/sh", "-c", "stty raw -echo; echo ready; exec sleep 1000"});
  ASSERT_TRUE(pty);
  (void)readUntil(*pty, "ready");
  const std::string piece(8192, 'x');
  Result<size_t> w = size_t{0};
  int taken = 0;
  for (; taken < 100; ++taken) {
    w = pty->Write(piece, 300ms);
    if (!w) break;
  }
  ASSERT_FALSE(w) << "100 pieces of 8 KiB went into a program that reads nothing";
  EXPECT_TRUE(Is(w.error(), ErrTimeout)) << w.error().Message();
  EXPECT_EQ(w.error().Message(), "the terminal is not reading its input");
  // A writer that waits is woken by Close rather than kept.
  std::thread writer([&] { (void)pty->Write(piece); });
  std::this_thread::sleep_for(50ms);
  (void)pty->Close();
  writer.join();
  EXPECT_FALSE(pty->Write("x", 300ms));
}

// A write that may not wait takes what the terminal takes at once: all of a
// keystroke for a program that reads, then less and at last nothing for one
// that stopped reading, and it fails on a closed terminal.
TEST(Pty, WriteNowTakesWhatFitsAndNeverWaits) {
  auto pty = start({"/bin/sh", "-c", "stty raw -echo; echo ready; exec sleep 1000"});
  ASSERT_TRUE(pty);
  (void)readUntil(*pty, "ready");
  auto first = pty->WriteNow("x");
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(*first, 1u);
  const std::string piece(8192, 'x');
  size_t total = 1;
  Result<size_t> w = size_t{0};
  for (int i = 0; i < 1000; ++i) {
    w = pty->WriteNow(piece);
    ASSERT_TRUE(w) << w.error().Message();
    if (*w == 0) break;
    total += *w;
  }
  EXPECT_EQ(*w, 0u) << "8 MB went into a program that reads nothing";
  EXPECT_GT(total, 1u);
  (void)pty->Close();
  EXPECT_FALSE(pty->WriteNow("x"));
}

TEST(Pty, MissingProgramFailsAndLeavesNothingOpen) {
  auto pty = StartPty({.argv = {"/no/such/program"}});
  ASSERT_FALSE(pty);
  EXPECT_NE(pty.error().Message().find("/no/such/program"), std::string::npos);
}

}  // namespace
}  // namespace qvl::proc
