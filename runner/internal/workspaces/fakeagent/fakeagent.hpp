// A stand-in for the agent programs in tests: one shell script, installed
// under each program's name (claude, codex, ...), that records how it was
// started and replays the output a test prepared.
//
//   testutil::TempDir tmp("drv");
//   std::string claude = fakeagent::Install(tmp.path(), "claude");
//   testutil::ScopedEnv env({{"FAKE_AGENT_LOG", tmp.sub("calls")},
//                            {"FAKE_AGENT_REPLAY", replay_file}});
//   ... run the driver with `claude` as its program ...
//   auto calls = fakeagent::Calls(tmp.sub("calls"));   // args, env, stdin of each start
//
// What the script reads from its environment:
//   FAKE_AGENT_LOG     folder; each start records args, env and stdin in a
//                      folder of its own there (in start order by name)
//   FAKE_AGENT_REPLAY  a file whose bytes are written to standard output
//   FAKE_AGENT_TRICKLE when set, the replay is written one byte per write
//   FAKE_AGENT_STDERR  a text written to standard error before the replay
//   FAKE_AGENT_REJECT  an option; when given, the script prints
//                      "error: unknown option '<it>'" and exits 1
//   FAKE_AGENT_TOUCH   a file name written in the working folder
//   FAKE_AGENT_SLEEP   seconds to wait (in a child process, whose pid goes to
//                      FAKE_AGENT_LOG/<start>/child) after the replay
//   FAKE_AGENT_ESCAPE  seconds; a background child in a session of its own
//                      (out of the agent's process group) waits this long,
//                      then writes FAKE_AGENT_LATE (default late.txt) in the
//                      working folder; its pid goes to FAKE_AGENT_LOG/<start>/escaped
//   FAKE_AGENT_ESCAPE_GATE a file: the same child, which writes only once
//                      that file exists (so a test knows it never wrote
//                      before it was ended)
//   FAKE_AGENT_EXIT    the exit status (default 0)
// Started as `codex app-server`, the script answers the quota server's
// JSON-RPC lines instead (the lines it read go to the start's stdin record):
//   FAKE_CODEX_INIT    a file answered to the request with id 1
//                      (default {"id":1,"result":{}})
//   FAKE_CODEX_LIMITS  a file answered to the request with id 2, after a
//                      line that is not JSON and one with another id
//   FAKE_CODEX_QUIT    when set, exits before reading anything
//   FAKE_CODEX_HANG    when set, answers nothing and waits ten minutes
// A probe of the program (first argument "--version" or "auth") neither
// sleeps nor leaves a child behind, as the runner probes its agents at start.
#pragma once

#include <string>
#include <vector>

namespace qvl::fakeagent {

// Writes the script as `dir`/`name` (mode 0755) and returns its path.
[[nodiscard]] std::string Install(const std::string& dir, const std::string& name);

// One recorded start.
struct Call {
  std::string dir;                // the folder holding the record
  std::vector<std::string> args;  // without the program itself
  std::vector<std::string> env;   // NAME=value entries
  std::string stdin_data;
  std::string cwd;
  // The value of `name` in env, or "" (with `has` false) when absent.
  [[nodiscard]] std::string Env(const std::string& name, bool* has = nullptr) const;
  // Whether env sets `name` at all (to any value, "" included).
  [[nodiscard]] bool Has(const std::string& name) const;
};

// The starts recorded under `log_dir`, oldest first.
[[nodiscard]] std::vector<Call> Calls(const std::string& log_dir);

}  // namespace qvl::fakeagent
