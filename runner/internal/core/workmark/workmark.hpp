// What the runner starts for work that ends with it (a git run, a script
// run, a sign-in, a flow's shell step, a command of its own agent) runs on
// when the runner dies without a word: a child ended by its parent-death
// signal (git, on SIGTERM) leaves what it started (a hook, a detached
// maintenance run), and a child that has none runs on itself. Nothing
// keeps a record of such work across a restart, so nothing else would ever
// end it. Each such child carries, in its environment, the mark of the
// runner's home and the record of the runner that started it, which all it
// starts inherits; a runner ends, at its start and at its end, what carries
// its home's mark and is held by no other live process.
//
//   cmd.env = workmark::Carry(proc::ChildEnv());
//   if (int n = proc::EndMarkedUnownedEach({workmark::Left(home)})[0]; n > 0) log(...);
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "platform/proc/marked.hpp"

namespace qvl::workmark {

// The environment entry of the work of a runner whose home is `home`:
// "QVL_RUNNER_WORK=<home>". Runners of other homes never touch what
// carries it. Empty for an empty home.
[[nodiscard]] std::string Mark(std::string_view home);
// The variable beside the mark that names the runner whose work it is
// (proc::FormatMark): several runners may share one home, and each ends
// only what no other live one holds.
inline constexpr std::string_view kOwner = "QVL_RUNNER_WORK_OWNER";

// `env` with this process's entries set in it: the mark of its home and
// itself as the owner, in place of any the environment held already (a
// runner started from another one's work names itself). Without a home
// `env` comes back as it is; without this process's record the owner the
// environment named is dropped, since it is not ours to keep.
[[nodiscard]] std::vector<std::string> Carry(std::vector<std::string> env);

// The mark and owner variable by which a sweep (proc::EndMarkedUnownedEach)
// ends every process of this user that carries the mark of `home` and is
// not held by another process that still runs: at a runner's start, what
// the work of an earlier runner of the same home left running when it was
// killed; at its end, what its own left. For an empty home the entry is
// empty and matches nothing.
[[nodiscard]] proc::OwnedMark Left(std::string_view home);
// How long what the sweep finds has, after SIGTERM, to end on its own. A
// git among it removes its lock files on SIGTERM; killed mid-write it would
// leave them, and every later commit in that repository would fail on them.
inline constexpr base::Duration kLeftGrace = std::chrono::seconds(2);

}  // namespace qvl::workmark
