// Terminals across a restart in place: when the runner execs into a new
// build of itself, the shells that live in the runner keep their terminals
// because each terminal's master descriptor is duplicated without
// close-on-exec and described in the hand-over record; the new image, which
// keeps the process id and so stays the parent of those shells, picks each
// descriptor up again as an `Inherited` session.
//
//   // old image, just before the exec
//   handover::Handoff h = registry.Handover();     // shells, their tails, their descriptors
//   ... exec; when it returns (it failed):
//   registry.TakeBack(h);                          // every terminal is live here again
//
//   // new image, once its registry exists
//   int n = registry.AdoptHandoff(taken.Sessions);
//
// The record itself (`Handoff`, `SessionState`, its file) is the hand-over
// package's; this header adds the terminal side.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "platform/base/error.hpp"
#include "runner/internal/core/handover/handoff.hpp"
#include "runner/internal/terminals/terminal/registry.hpp"
#include "runner/internal/terminals/terminal/session.hpp"

namespace qvl::proc {
class Pty;
}  // namespace qvl::proc

namespace qvl::terminal {

// The hand-over record, as the terminals fill and read it.
using handover::DroppedSession;
using handover::Handoff;
using handover::SessionState;

// The reasons a terminal is left out of a hand-over.
inline constexpr std::string_view kCannotHandOver = "this kind of session cannot be handed over";
inline constexpr std::string_view kNoMasterFD = "no master descriptor: ";
inline constexpr std::string_view kNoDuplicate = "could not duplicate the descriptor: ";
inline constexpr std::string_view kWouldClose = "descriptor would close on exec: ";

// A terminal whose master descriptor came from the previous image of this
// process. Its program is this process's child (an exec keeps children),
// so Close kills its process group and reaps it; a program that turns out
// not to be a child of this process is never signalled.
// It is a Session on an adopted terminal: only its process id, its typing
// and its detaching differ.
class Inherited : public Session {
 public:
  Inherited(std::unique_ptr<proc::Pty> pty, int pid);
  ~Inherited() override;

  [[nodiscard]] int Pid() override { return pid_; }
  // Typed into with Write only: nothing is taken at once.
  [[nodiscard]] Result<size_t> WriteNow(std::string_view /*data*/) override { return size_t{0}; }
  // Closes this process's descriptor and leaves the program running, so
  // that the terminal can be handed over again at the next restart.
  [[nodiscard]] Result<> DetachPTY() override;

 private:
  int pid_;
};

// Wraps an inherited master descriptor `fd` of the program `pid`; the
// descriptor is made close-on-exec again.
[[nodiscard]] std::unique_ptr<Inherited> AdoptPTY(int fd, int pid);

// Whether `pid` is a child of this process (running, or ended and not yet
// reaped); its status is left to be reaped.
[[nodiscard]] bool isOwnChild(int pid);

}  // namespace qvl::terminal
