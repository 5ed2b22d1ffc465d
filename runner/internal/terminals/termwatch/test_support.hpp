// Live sessions as the terminal registry reports them, for the tests of
// the watch and of what shows it.
#pragma once

#include <string>

#include "platform/base/time.hpp"
#include "runner/internal/terminals/terminal/registry.hpp"

namespace qvl::termwatch::testing {

// A session of `cmd` in /home/me/code/repo of workspace "ws".
inline terminal::LiveInfo LiveSession(std::string sid, std::string cmd, base::Time started, base::Time last,
                                      bool waiting, bool busy, double cpu = 0) {
  terminal::LiveInfo l;
  l.SID = std::move(sid);
  l.Cmd = std::move(cmd);
  l.Scope = "ws";
  l.Cwd = "/home/me/code/repo";
  l.Started = started;
  l.LastOutput = last;
  l.Waiting = waiting;
  l.Busy = busy;
  l.CPU = cpu;
  return l;
}

}  // namespace qvl::termwatch::testing
