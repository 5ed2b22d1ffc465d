#include "runner/internal/terminals/terminal/handoff.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/proc/pty.hpp"
#include "runner/internal/terminals/terminal/held.hpp"
#include "runner/internal/terminals/terminal/pumps.hpp"
#include "runner/internal/terminals/terminal/viewer.hpp"

namespace qvl::terminal {

namespace {

using namespace std::chrono_literals;

// How long a hand-over waits for a terminal's pump to stop after its
// descriptor was closed under it; it stops at once unless the machine is
// badly stalled.
constexpr auto kPumpStop = 5s;

// Whether `fd` looks like a terminal the previous image meant to pass on:
// open, a terminal, and not close-on-exec. Every descriptor the runner
// opens itself is close-on-exec, so a number in the record that names one
// of those (a stale or altered record) is never taken for a terminal.
bool inheritedTerminal(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0 || (flags & FD_CLOEXEC) != 0) return false;
  return ::isatty(fd) == 1;
}

}  // namespace

// ---- Inherited ----

Inherited::Inherited(std::unique_ptr<proc::Pty> pty, int pid) : Session(std::move(pty)), pid_(pid) {}
Inherited::~Inherited() = default;

Result<> Inherited::DetachPTY() {
  if (OutputFD() < 0) return Fail(ErrnoError("detach pty", EINVAL));
  return Session::DetachPTY();
}

bool isOwnChild(int pid) {
  if (pid < 2) return false;
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) return true;
    if (errno != EINTR) return false;
  }
}

std::unique_ptr<Inherited> AdoptPTY(int fd, int pid) {
  // Only a child of this process is signalled and reaped: a process id that
  // is not ours (the shell was reaped, its number reused) is left alone.
  const bool child = isOwnChild(pid);
  return std::make_unique<Inherited>(proc::Pty::Adopt(fd, child ? pid : 0, child), pid);
}

// ---- Live ----

bool Live::letGo() {
  auto* out = dynamic_cast<Outliver*>(sess_.get());
  if (out == nullptr) return false;
  markHanded();
  // Out of the output loop first, so that no read is under way when the
  // connection goes.
  if (reg_->pumps_->Remove(this)) {
    {
      std::lock_guard lock(mu_);
      pumpDone_ = true;
    }
    cv_.notify_all();
  }
  out->Disconnect();
  if (tr_) tr_->Release();
  return true;
}

// ---- Registry ----

Handoff Registry::Handover() {
  Handoff h;
  h.Version = handover::kVersion;
  for (const auto& l : All()) {
    if (l->handedOver()) continue;  // an earlier hand-over already has it
    if (l->letGo()) continue;
    auto drop = [&](std::string reason) {
      l->declareEnding("runner-shutdown");
      h.Dropped.push_back(DroppedSession{.SID = l->ID, .Cmd = l->Cmd, .Reason = std::move(reason)});
    };
    auto* movable = dynamic_cast<Transferable*>(l->sess_.get());
    if (movable == nullptr) {
      drop(std::string(kCannotHandOver));
      continue;
    }
    auto fd = movable->MasterFD();
    if (!fd) {
      drop(std::string(kNoMasterFD) + fd.error().Message());
      continue;
    }
    int dup = ::fcntl(*fd, F_DUPFD_CLOEXEC, 3);
    if (dup < 0) {
      drop(std::string(kNoDuplicate) + std::strerror(errno));
      continue;
    }
    if (auto r = handover::ClearCloexec(dup); !r) {
      ::close(dup);
      drop(std::string(kWouldClose) + r.error().Message());
      continue;
    }
    // Mark it first, then take this process's descriptor away: the pump's
    // read ends, and it leaves the terminal and its transcript alone.
    bool ending = false;
    {
      std::lock_guard lock(l->mu_);
      if (l->pumpDone_) {
        ending = !l->handed_;
      } else {
        l->handed_ = true;
      }
    }
    if (ending) {
      // Its program let go of the terminal just now; the pump ends it here.
      ::close(dup);
      continue;
    }
    // A terminal read in the output loop leaves it before its descriptor
    // goes; every chunk read by then is in the ring.
    if (pumps_->Remove(l.get())) {
      {
        std::lock_guard lock(l->mu_);
        l->pumpDone_ = true;
      }
      l->cv_.notify_all();
    }
    (void)movable->DetachPTY();
    // The ring is copied only once the pump has delivered its last chunk:
    // what the shell prints from now on waits in the terminal for the next
    // image, so no byte is lost or shown twice.
    {
      std::unique_lock lock(l->mu_);
      (void)l->cv_.wait_for(lock, kPumpStop, [&] { return l->pumpDone_; });
    }
    // The output queued for the transcript reaches the disk before the exec.
    if (l->tr_) l->tr_->Release();
    SessionState s{.SID = l->ID,
                   .Scope = l->Scope,
                   .Cmd = l->Cmd,
                   .Cwd = l->Cwd,
                   .Desk = l->Desk,
                   .Started = l->Started,
                   .LastOutput = {},
                   .OutBytes = 0,
                   .Pid = l->sess_->Pid(),
                   .Fd = dup,
                   .Tail = {}};
    {
      std::lock_guard lock(l->mu_);
      s.Tail = l->ring_.tail(kRingCapacity);
      s.LastOutput = l->lastOutput_;
      s.OutBytes = l->outBytes_;
    }
    h.Sessions.push_back(std::move(s));
  }
  return h;
}

int Registry::AdoptHandoff(const std::vector<SessionState>& sessions) {
  int n = 0;
  for (const auto& s : sessions) {
    if (s.SID.empty() || s.Fd <= 0) continue;
    if (!inheritedTerminal(s.Fd)) continue;
    {
      std::lock_guard lock(mu_);
      if (live_.contains(s.SID)) continue;  // a record naming one sid twice
    }
    auto l = std::make_shared<Live>(this, s.SID, s.Scope, s.Cmd, s.Cwd, s.Desk, "", "", AdoptPTY(s.Fd, s.Pid),
                                    s.Started);
    l->detachedAt_ = now();
    if (!s.Tail.empty()) l->ring_.write(s.Tail);
    l->lastOutput_ = s.LastOutput;
    l->outBytes_ = s.OutBytes;
    if (store_) {
      l->tr_ = store_->Open(TranscriptStart{.SID = l->ID,
                                            .Scope = l->Scope,
                                            .Cmd = l->Cmd,
                                            .Cwd = l->Cwd,
                                            .Thread = "",
                                            .Started = l->Started});
    }
    {
      std::lock_guard lock(mu_);
      putLocked(l);
    }
    startPump(l);
    ++n;
  }
  return n;
}

int Registry::TakeBack(const Handoff& h) {
  // The terminals that could not go were never stopped: they go on, and
  // the ending declared for the exec no longer holds.
  for (const auto& d : h.Dropped) {
    std::lock_guard lock(mu_);
    auto it = live_.find(d.SID);
    if (it == live_.end()) continue;
    std::lock_guard ll(it->second->mu_);
    if (!it->second->handed_ && it->second->ending_ && it->second->ending_->Reason == "runner-shutdown") {
      it->second->ending_.reset();
    }
  }
  // The handed-over ones (terminals and held shells) leave the table; their
  // pumps have stopped and their descriptors here are closed.
  std::vector<std::shared_ptr<Live>> old;
  {
    std::lock_guard lock(mu_);
    for (auto it = live_.begin(); it != live_.end();) {
      if (it->second->handedOver()) {
        old.push_back(it->second);
        it = live_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Their viewers lose the connection, as they would have at the exec, and
  // reconnect to the terminal taken back under the same sid.
  // The old records are ended here, so that a late attach to one is
  // refused rather than left without output.
  for (const auto& l : old) {
    std::vector<std::shared_ptr<Viewer>> viewers;
    {
      std::lock_guard lock(l->mu_);
      l->exited_ = true;
      viewers.swap(l->viewers_);
      l->holder_.reset();
    }
    for (const auto& v : viewers) {
      v->closeQueue(std::nullopt, false);
      v->conn->Drop();
    }
  }
  int n = AdoptHandoff(h.Sessions);
  n += AdoptHeld(*this);
  return n;
}

}  // namespace qvl::terminal
