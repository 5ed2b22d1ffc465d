// Work a process must do once when it ends: at a normal exit, and just
// before it replaces its own image with exec, which runs no exit handlers
// and no destructors. A private scratch folder is the usual case:
//
//   base::AtProcessEnd([dir] { (void)base::RemoveAll(dir); });
//   ...
//   base::RunProcessEnd();   // by whoever is about to exec this process anew
//   ::execve(...);
//
// What a process registers is its own: a child forked from it (and not
// exec'd) inherits the list but never runs it.
#pragma once

#include <functional>

namespace qvl::base {

// Registers `fn` to run when this process ends. Functions run last
// registered first; each runs once and must not throw.
void AtProcessEnd(std::function<void()> fn);

// Runs what this process registered, now, and forgets it; nothing in a
// forked child. A process whose exec then fails goes on without that
// work done: what registered it sets it up again when it next needs it.
void RunProcessEnd() noexcept;

}  // namespace qvl::base
