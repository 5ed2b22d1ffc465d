// The work view: per workspace, which project and branch it holds and its
// last commit, which agent conversations were active in the last half hour
// and whether each is idle, asking or busy, how many live terminals it has
// and which of them wait for input, and which office claims are live on it.
// Computed afresh from what the caller gathered; it keeps no state.
//
//   workview::Inputs in{.Spaces = *listed, .Conversations = convs, .Terminals = terms,
//                       .Now = base::Time::Now()};
//   auto spaces = workview::Build(ctx, in, [&](const std::string& folder) { return hide(r, folder); });
//   reply["workspaces"] = workview::ToJSON(spaces);
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/json.hpp"
#include "platform/base/time.hpp"
#include "runner/internal/foundation/journal/sessions.hpp"

namespace qvl::workview {

// One live terminal as the view needs it.
struct Terminal {
  // The workspace id it belongs to.
  std::string Scope{};
  std::string Cmd{};
  // What it shows now, when the registry has a line of it; stands in for
  // the command where it names what the terminal waits on.
  std::string Preview{};
  // The conversation it is linked to.
  std::string Thread{};
  // Its working folder.
  std::string Cwd{};
  bool Busy = false;
  bool Waiting = false;
  base::Time LastOutput{};
};

// One listed workspace.
struct Listed {
  std::string ID{};
  std::string Branch{};
  bool Dirty = false;
  // Its real folder.
  std::string Path{};
};

struct Project {
  std::string Name{};
  std::string Path{};
  std::string Branch{};  // left out when empty
  std::string Commit{};  // "<short hash> <subject>"; left out when empty
  bool Dirty = false;
};

struct Agent {
  std::string ID{};
  std::string Program{};
  std::string Title{};  // left out when empty
  base::Time Since{};   // left out when zero
  std::string Last{};   // left out when empty
  // "idle", "asking" or "busy".
  std::string Status{};
  base::Time Activity{};  // left out when zero
};

struct Terms {
  int Live = 0;
  int Busy = 0;
  int Waiting = 0;
  // At most three lines naming the waiting terminals.
  std::vector<std::string> WaitsOn{};
};

struct Claim {
  std::string ID{};
  std::string Task{};
};

struct Space {
  std::string ID{};
  workview::Project Project{};
  std::vector<Agent> Agents{};
  workview::Terms Terms{};
  std::vector<Claim> Claims{};
  // The latest activity seen; left out when zero.
  base::Time UpdatedAt{};
};

// How long after its last activity a conversation still counts as active.
inline constexpr base::Duration kActiveFor = std::chrono::minutes(30);
// The most agents one workspace lists.
inline constexpr size_t kMaxAgents = 6;
// The most lines of `waitsOn`.
inline constexpr size_t kMaxWaitsOn = 3;
// The most of a board file that is read.
inline constexpr size_t kMaxBoard = size_t{4} << 20;
// What a hidden title reads as.
inline constexpr std::string_view kPrivateTitle = "Private conversation";

// The live claims of a board file's text (a JSON list of {id, task,
// lease}): a non-empty id and a lease not before `now`; a lease that is
// not an RFC 3339 time counts as live. Text that does not decode gives none.
[[nodiscard]] std::vector<Claim> ParseBoard(std::string_view text, base::Time now);

// The live claims of board.json in the office hub folder of the working
// copy at `path`; a missing or unreadable board gives none.
[[nodiscard]] std::vector<Claim> claimsOf(const std::string& path, base::Time now);

// "idle", "asking" or "busy": the terminal that shows `conversation` (the
// first one linked to it by its thread, else the only one whose working
// folder lies inside `path`) waits for input, is busy, or neither.
[[nodiscard]] std::string agentStatus(const std::vector<Terminal>& terminals, const std::string& path,
                                      const journal::SessionInfo& conversation);

// The conversations inside `path` active at most kActiveFor before `now`,
// in their order, at most kMaxAgents; `last` reads the last thing said in
// a conversation file.
[[nodiscard]] std::vector<Agent> agentsOf(const std::vector<journal::SessionInfo>& conversations,
                                          const std::string& path, const std::vector<Terminal>& terminals,
                                          base::Time now,
                                          const std::function<std::string(const journal::SessionInfo&)>& last);

// The latest of the agents' activity and of the last output of the live
// terminals of workspace `id`; zero when there is none.
[[nodiscard]] base::Time freshest(const std::vector<Agent>& agents, const std::vector<Terminal>& terminals,
                                  std::string_view id);

// What the view is built from.
struct Inputs {
  std::vector<Listed> Spaces{};
  // Newest activity first.
  std::vector<journal::SessionInfo> Conversations{};
  std::vector<Terminal> Terminals{};
  base::Time Now{};
};

// The view: one entry per workspace, latest activity first, equal times by
// id. `hide` tells whether the titles of a folder must be hidden from the
// asker (titles then read kPrivateTitle, no last lines, no waitsOn). The
// last commit comes from git through the one git runner, 30 s per
// workspace; texts that may hold what the person pasted go through the
// secret mask.
[[nodiscard]] std::vector<Space> Build(const Context& ctx, const Inputs& in,
                                       const std::function<bool(const std::string& folder)>& hide);

[[nodiscard]] base::Json ToJSON(const Space& s);
[[nodiscard]] base::Json ToJSON(const std::vector<Space>& spaces);

}  // namespace qvl::workview
