// What is taken out of the environment a child process gets.
//
// Every child of the runner: every secret the runner reads for its own use
// (its token, the control plane's, the tracker's, the orchestrator's, those
// of its adapters and services; one table, RunnerSecrets), the markers
// of an enclosing Claude Code session and the runner's own hand-over
// marker, which one image passes only to the next through its exec. proc::ChildEnv() is the process's
// environment after Strip, and what every proc::Command without an
// environment of its own gets; Strip itself is for an environment that
// comes from elsewhere:
//
//   std::vector<std::string> env = qvl::proc::childenv::Strip(saved_env);
//
// A child that runs what an agent asked for (a shell command a model
// proposed, a server a repository lists) gets less still: no credential at
// all. The credentials are one list of names (every model road's key, the
// service tokens, the forges' and clouds' tokens) and the shapes *_TOKEN,
// *_SECRET, *_PASSWORD and *_API_KEY, in any case:
//
//   cmd.env = qvl::proc::childenv::WithoutCredentials(qvl::proc::ChildEnv());
//
// What such a child legitimately needs is given to it by name afterwards,
// by the caller that knows the person asked for it.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qvl::proc::childenv {

// A copy of `env` ("NAME=value" entries) without the runner's own secrets,
// the session markers and the hand-over marker (exact names, no shapes). Entries without "="
// and all others stay, in their order.
[[nodiscard]] std::vector<std::string> Strip(const std::vector<std::string>& env);

// The one table of the secrets the runner reads for its own use, which
// Strip removes: for a check that a name is one of them.
[[nodiscard]] std::span<const std::string_view> RunnerSecrets();

// True for the name of a variable that holds a credential: one of the
// named credentials, or a name ending in _TOKEN, _SECRET, _PASSWORD or
// _API_KEY (compared without regard to case).
[[nodiscard]] bool IsCredential(std::string_view name);

// True for one of the named credentials themselves (the runner's own
// secrets, every model road's key, the service, forge and cloud tokens),
// compared as IsCredential compares them, without the shapes: for a check
// of a name a person chose, where a shape would refuse names that are
// theirs to use.
[[nodiscard]] bool IsNamedCredential(std::string_view name);

// A copy of `env` after Strip and without every entry whose name
// IsCredential. Entries without "=" stay, as do all others, in order.
[[nodiscard]] std::vector<std::string> WithoutCredentials(const std::vector<std::string>& env);

}  // namespace qvl::proc::childenv
