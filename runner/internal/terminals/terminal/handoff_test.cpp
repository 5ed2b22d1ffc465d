// The terminal side of a restart in place, within one process: the
// descriptors a hand-over duplicates stay valid here, so a second registry
// plays the new image, and the same registry plays an image whose exec
// failed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <charconv>

#include "platform/base/text.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/terminals/terminal/handoff.hpp"
#include "runner/internal/terminals/terminal/prompted_shell_test.hpp"
#include "runner/internal/terminals/terminal/registry.hpp"
#include "runner/internal/terminals/terminal/session.hpp"
#include "runner/internal/terminals/terminal/test_support.hpp"

namespace qvl::terminal {
namespace {

using testing::FakeConn;
using testing::FakeSession;
using testing::FakeStore;
using testing::RecordingTo;

// Waits for the shell's first prompt, so that what a test types is not
// echoed before the prompt is printed.
bool Prompted(Live& l) {
  return testutil::Eventually([&] { return base::Contains(l.Backlog(), "$ "); });
}

// Starts a real shell in `reg` and waits for its first prompt: its live
// session, or null (the failure noted) when it did not start or prompt.
std::shared_ptr<Live> promptedShell(Registry& reg, std::string_view cwd = "", std::string_view desk = "") {
  auto sh = reg.EnsureWith("", "ws", "shell", cwd, desk, "", "", testing::StartPromptedShell());
  EXPECT_TRUE(sh) << sh.error().Message();
  if (!sh) return nullptr;
  const bool prompted = Prompted(*sh->first);
  EXPECT_TRUE(prompted) << "no prompt from the shell";
  return prompted ? sh->first : nullptr;
}

// The numbers of the lines "N<k>" in `out`, in order.
std::vector<int> Numbered(std::string_view out) { return testutil::Numbered(out, 'N'); }
using testutil::OneTo;

// A viewer connection that counts how often it was dropped.
class DropCounting : public FakeConn {
 public:
  void Drop() override { ++drops; }
  std::atomic<int> drops{0};
};

// The hand-over tests: their registries record to one fake store, which
// outlives each registry as the disk outlives a restart.
class Handover : public ::testing::Test {
 protected:
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
};

TEST_F(Handover, ShellsGoWithTheirDescriptorsHeldShellsAreLetGoOthersAreDropped) {
  Registry reg(Context::Background(), {WithTranscripts(store)});
  const auto live = promptedShell(reg, "/tmp", "desk-1");
  ASSERT_NE(live, nullptr);
  // A held shell stays in the holder, so a hand-over lets it go.
  testing::HeldFake* held = nullptr;
  auto h = reg.EnsureWith("", "ws", "shell", "/", "", "", "", testing::StartFake(&held));
  auto plain = reg.EnsureWith("", "ws", "claude", "/", "", "", "", testing::StartFake(nullptr, 4242));
  ASSERT_TRUE(h && plain);
  ASSERT_TRUE(live->Write("echo ready$((6*7))\r"));
  ASSERT_TRUE(testutil::Eventually([&] { return base::Contains(live->Backlog(), "ready42"); }));

  Handoff out = reg.Handover();
  EXPECT_EQ(out.Version, 1);
  EXPECT_TRUE(out.Addr.empty());
  EXPECT_EQ(out.ListenFd, 0);
  ASSERT_EQ(out.Sessions.size(), 1u);
  const SessionState& s = out.Sessions[0];
  EXPECT_EQ(s.SID, live->ID);
  EXPECT_EQ(s.Scope, "ws");
  EXPECT_EQ(s.Cmd, "shell");
  EXPECT_EQ(s.Cwd, "/tmp");
  EXPECT_EQ(s.Desk, "desk-1");
  EXPECT_EQ(s.Started, live->Started);
  EXPECT_EQ(s.Pid, live->Pid());
  EXPECT_EQ(s.Tail, live->Backlog());
  EXPECT_GT(s.OutBytes, 0);
  EXPECT_FALSE(s.LastOutput.IsZero());
  ASSERT_GT(s.Fd, 2);
  EXPECT_EQ(::fcntl(s.Fd, F_GETFD) & FD_CLOEXEC, 0) << "the descriptor must survive the exec";
  EXPECT_TRUE(live->handedOver());
  // The held shell was let go and its transcript released, not ended.
  EXPECT_TRUE(held->disconnected.load());
  EXPECT_TRUE(store->Of(h->first->ID)->released);
  EXPECT_FALSE(store->Of(h->first->ID)->closed);
  // The plain session cannot go; its transcript stays open until the exec.
  ASSERT_EQ(out.Dropped.size(), 1u);
  EXPECT_EQ(out.Dropped[0].SID, plain->first->ID);
  EXPECT_EQ(out.Dropped[0].Cmd, "claude");
  EXPECT_EQ(out.Dropped[0].Reason, kCannotHandOver);
  // The handed-over shell's transcript was released with its output on
  // disk, never closed as ended.
  EXPECT_TRUE(store->Of(live->ID)->released);
  EXPECT_FALSE(store->Of(live->ID)->closed);
  // A second hand-over finds nothing new to give.
  Handoff again = reg.Handover();
  EXPECT_TRUE(again.Sessions.empty());
  EXPECT_EQ(again.Dropped.size(), 1u);

  // The shell is still alive and its terminal still open through the copy.
  EXPECT_EQ(::kill(s.Pid, 0), 0);
  ASSERT_EQ(reg.TakeBack(out), 1);
}

// The new image: a second registry adopts what the first handed over,
// while the shell prints a numbered sequence straight through.
TEST_F(Handover, NewImageKeepsEveryByteOnceAndTakesInput) {
  auto old_reg = RecordingTo(store);
  auto old_live = promptedShell(*old_reg);
  ASSERT_NE(old_live, nullptr);
  const std::string sid = old_live->ID;
  ASSERT_TRUE(old_live->Write("i=0; while [ $i -lt 3000 ]; do i=$((i+1)); echo N$i; done; echo DO''NE\r"));
  ASSERT_TRUE(testutil::Eventually([&] { return Numbered(old_live->Backlog()).size() > 50; }));
  auto old_tr = store->Of(sid);

  Handoff h = old_reg->Handover();
  ASSERT_EQ(h.Sessions.size(), 1u);
  const int pid = h.Sessions[0].Pid;
  const std::string tail = h.Sessions[0].Tail;
  old_reg.reset();  // the old image goes; the shell must not go with it
  EXPECT_EQ(::kill(pid, 0), 0);

  Registry reg(Context::Background(), {WithTranscripts(store)});
  ASSERT_EQ(reg.AdoptHandoff(h.Sessions), 1);
  auto live = reg.Attach(sid, "ws");
  ASSERT_NE(live, nullptr);
  EXPECT_EQ(live->Pid(), pid);
  ASSERT_TRUE(testutil::Eventually([&] { return base::Contains(live->Backlog(), "DONE"); })) << live->Backlog();
  const std::string seen = live->Backlog();
  EXPECT_TRUE(base::HasPrefix(seen, tail));
  EXPECT_EQ(Numbered(seen), OneTo(3000)) << base::Quote(seen.substr(0, 300));
  // The transcript too: the old image's, flushed and let go, and then the
  // new image's, reopened under the same sid, together hold each line once.
  auto new_tr = store->Of(sid);
  ASSERT_NE(new_tr, old_tr);
  EXPECT_TRUE(old_tr->released);
  EXPECT_FALSE(old_tr->closed);
  std::string recorded;
  {
    std::lock_guard a(old_tr->mu);
    recorded = old_tr->out;
  }
  {
    std::lock_guard b(new_tr->mu);
    recorded += new_tr->out;
  }
  EXPECT_EQ(Numbered(recorded), OneTo(3000));
  ASSERT_TRUE(live->Write("echo after$((1+1))\r"));
  EXPECT_TRUE(testutil::Eventually([&] { return base::Contains(live->Backlog(), "after2"); }));
}

TEST_F(Handover, FailedExecTakesTheTerminalsBack) {
  Registry reg(Context::Background(), {WithTranscripts(store)});
  auto old_live = promptedShell(reg);
  ASSERT_NE(old_live, nullptr);
  FakeSession* plain = nullptr;
  auto other = reg.EnsureWith("", "ws", "claude", "", "", "", "", testing::StartFake(&plain, 4242));
  ASSERT_TRUE(other);
  const std::string sid = old_live->ID;
  auto viewer = std::make_shared<DropCounting>();
  ASSERT_TRUE(old_live->AttachWith(Context::Background(), viewer, false, false, true, false));
  ASSERT_TRUE(old_live->Write("echo before$((2+3))\r"));
  ASSERT_TRUE(testutil::Eventually([&] { return base::Contains(old_live->Backlog(), "before5"); }));

  Handoff h = reg.Handover();
  ASSERT_EQ(h.Sessions.size(), 1u);
  ASSERT_EQ(h.Dropped.size(), 1u);
  // Handed over and then not exec'd: without taking it back the terminal
  // would stay listed with its input closed.
  EXPECT_FALSE(old_live->Write("echo lost\r"));

  EXPECT_EQ(reg.TakeBack(h), 1);
  EXPECT_EQ(viewer->drops.load(), 1);
  auto live = reg.Attach(sid, "ws");
  ASSERT_NE(live, nullptr);
  EXPECT_NE(live, old_live);
  EXPECT_FALSE(live->handedOver());
  EXPECT_EQ(reg.LiveCount(), 2);
  EXPECT_TRUE(base::Contains(live->Backlog(), "before5"));
  ASSERT_TRUE(live->Write("echo back$((4+4))\r"));
  ASSERT_TRUE(testutil::Eventually([&] { return base::Contains(live->Backlog(), "back8"); })) << live->Backlog();
  // The descriptor is close-on-exec again: a later exec must not leak it.
  EXPECT_NE(::fcntl(h.Sessions[0].Fd, F_GETFD) & FD_CLOEXEC, 0);
  // The dropped session went on; its end is its own, not the exec's.
  plain->End(0);
  auto tr = store->Of(other->first->ID);
  ASSERT_TRUE(tr->WaitClosed());
  EXPECT_EQ(tr->reason, "exit");

  // The terminal taken back can be handed over again.
  Handoff second = reg.Handover();
  ASSERT_EQ(second.Sessions.size(), 1u);
  EXPECT_EQ(second.Sessions[0].SID, sid);
  EXPECT_EQ(reg.TakeBack(second), 1);
  ASSERT_NE(reg.Attach(sid, "ws"), nullptr);
}

TEST_F(Handover, AdoptedShellCanGoAgainAndItsEndIsReaped) {
  auto first = RecordingTo(store);
  auto sh = promptedShell(*first);
  ASSERT_NE(sh, nullptr);
  const std::string sid = sh->ID;
  Handoff h1 = first->Handover();
  first.reset();
  auto second = RecordingTo(store);
  ASSERT_EQ(second->AdoptHandoff(h1.Sessions), 1);
  // An inherited terminal goes on to the next image the same way.
  Handoff h2 = second->Handover();
  ASSERT_EQ(h2.Sessions.size(), 1u);
  EXPECT_EQ(h2.Sessions[0].SID, sid);
  EXPECT_TRUE(h2.Dropped.empty());
  second.reset();
  Registry third(Context::Background(), {WithTranscripts(store)});
  ASSERT_EQ(third.AdoptHandoff(h2.Sessions), 1);
  auto live = third.Attach(sid, "ws");
  ASSERT_NE(live, nullptr);
  const int pid = live->Pid();
  ASSERT_TRUE(live->Write("exit 3\r"));
  auto tr = store->Of(sid);
  ASSERT_TRUE(tr->WaitClosed());
  EXPECT_EQ(tr->reason, "exit");
  EXPECT_EQ(tr->code, 3);
  // Reaped: no zombie is left behind.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(Handover, ClosingAnAdoptedShellKillsAndReapsIt) {
  auto first = RecordingTo(store);
  auto sh = promptedShell(*first);
  ASSERT_NE(sh, nullptr);
  Handoff h = first->Handover();
  first.reset();
  Registry reg(Context::Background(), {WithTranscripts(store)});
  ASSERT_EQ(reg.AdoptHandoff(h.Sessions), 1);
  const int pid = h.Sessions[0].Pid;
  EXPECT_TRUE(reg.Close(h.Sessions[0].SID, "ws"));
  auto tr = store->Of(h.Sessions[0].SID);
  ASSERT_TRUE(tr->WaitClosed());
  EXPECT_EQ(tr->reason, "killed");
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(Handover, AdoptionSkipsEntriesThatNameNoInheritedTerminal) {
  Registry reg(Context::Background());
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);  // open, not close-on-exec, but no terminal
  int own = ::open("/dev/null", O_RDONLY | O_CLOEXEC);  // one of this image's own
  ASSERT_GE(own, 0);
  const int pid = ::getpid();
  std::vector<SessionState> states = {
      {.SID = "a", .Scope = "ws", .Cmd = "shell", .Cwd = "", .Desk = "", .Started = {}, .LastOutput = {}, .OutBytes = 0, .Pid = pid, .Fd = 0, .Tail = ""},
      {.SID = "", .Scope = "ws", .Cmd = "shell", .Cwd = "", .Desk = "", .Started = {}, .LastOutput = {}, .OutBytes = 0, .Pid = pid, .Fd = pipe_fds[0], .Tail = ""},
      {.SID = "b", .Scope = "ws", .Cmd = "shell", .Cwd = "", .Desk = "", .Started = {}, .LastOutput = {}, .OutBytes = 0, .Pid = pid, .Fd = pipe_fds[0], .Tail = ""},
      {.SID = "c", .Scope = "ws", .Cmd = "shell", .Cwd = "", .Desk = "", .Started = {}, .LastOutput = {}, .OutBytes = 0, .Pid = pid, .Fd = own, .Tail = ""},
      {.SID = "d", .Scope = "ws", .Cmd = "shell", .Cwd = "", .Desk = "", .Started = {}, .LastOutput = {}, .OutBytes = 0, .Pid = pid, .Fd = 987, .Tail = ""},
      {.SID = "e", .Scope = "ws", .Cmd = "shell", .Cwd = "", .Desk = "", .Started = {}, .LastOutput = {}, .OutBytes = 0, .Pid = pid, .Fd = -1, .Tail = ""},
  };
  EXPECT_EQ(reg.AdoptHandoff(states), 0);
  EXPECT_EQ(reg.LiveCount(), 0);
  // Nothing it skipped was closed.
  EXPECT_GE(::fcntl(pipe_fds[0], F_GETFD), 0);
  EXPECT_GE(::fcntl(own, F_GETFD), 0);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  ::close(own);
}

TEST_F(Handover, OnlyOwnChildrenAreEverSignalled) {
  EXPECT_FALSE(isOwnChild(0));
  EXPECT_FALSE(isOwnChild(1));
  EXPECT_FALSE(isOwnChild(::getpid()));
  EXPECT_FALSE(isOwnChild(::getppid()));
  pid_t kid = ::fork();
  ASSERT_GE(kid, 0);
  if (kid == 0) {
    ::pause();
    ::_exit(0);
  }
  EXPECT_TRUE(isOwnChild(kid));
  ::kill(kid, SIGKILL);
  // Ended but not yet reaped: still ours, and the status is left to reap.
  ASSERT_TRUE(testutil::Eventually([&] {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(kid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == kid;
  }));
  EXPECT_TRUE(isOwnChild(kid));
  EXPECT_EQ(::waitpid(kid, nullptr, 0), kid);
  EXPECT_FALSE(isOwnChild(kid));

  // A terminal whose recorded program is not ours: closing it closes the
  // descriptor and signals nobody.
  auto s = Start("/bin/sh", {}, "", std::vector<std::string>{"PATH=/usr/bin:/bin"});
  ASSERT_TRUE(s) << s.error().Message();
  auto fd = (*s)->MasterFD();
  ASSERT_TRUE(fd);
  int dup = ::fcntl(*fd, F_DUPFD_CLOEXEC, 3);
  ASSERT_GE(dup, 0);
  auto foreign = AdoptPTY(dup, ::getppid());
  EXPECT_EQ(foreign->Pid(), ::getppid());
  EXPECT_TRUE(foreign->Close());
  EXPECT_EQ(::kill(::getppid(), 0), 0);
  EXPECT_FALSE(foreign->MasterFD());
  EXPECT_FALSE(foreign->DetachPTY());
  // The session's own side: once detached it has no usable descriptor.
  ASSERT_TRUE((*s)->DetachPTY());
  auto none = (*s)->MasterFD();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "pty has no usable descriptor");
  const int shell_pid = (*s)->Pid();
  ::kill(-shell_pid, SIGKILL);
  (void)::waitpid(shell_pid, nullptr, 0);
}

}  // namespace
}  // namespace qvl::terminal
