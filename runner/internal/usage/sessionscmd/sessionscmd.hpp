// `qvl sessions`: what became of the work in each agent session the runner
// recorded on this machine. For each terminal session that ran an agent it
// finds the agent's own conversation, says whether it finished, was cut off
// mid-work or waits for the person, how to resume it, and how many of its
// tool calls reached beyond the working copy; `--effects` lists those turn
// by turn.
//
//   return sessionscmd::Run(args, out, err);   // args after "sessions"
//
// Texts taken from the conversations (what was asked, said or run) pass
// the secret mask and the visible filter before they are printed.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/time.hpp"

namespace qvl::sessionscmd {

struct EffectCount {
  int64_t Known = 0;
  int64_t Unknown = 0;
  // The distinct kinds of the sure effects, sorted.
  std::vector<std::string> Kinds{};
};

struct Row {
  std::string SID{};
  std::string Cmd{};
  std::string Scope{};
  std::string Cwd{};
  std::string Thread{};
  base::Time Started{};
  std::optional<base::Time> Ended{};
  std::string Reason{};
  bool Live = false;
  std::string State = "empty";
  std::string Asked{};
  std::string Said{};
  std::string Resume{};
  std::optional<EffectCount> Effects{};
  // The conversation's transcript, or empty; never written out.
  std::string Path{};
};

[[nodiscard]] base::Json ToJson(const Row& r);

// The agent sessions recorded under `home`'s ~/.quorvel/terminal for
// `scope` (all when empty), latest first.
[[nodiscard]] Result<std::vector<Row>> Collect(const std::string& home, std::string_view scope);

// The effects counts of a row's conversation; none without one or when it
// cannot be read.
[[nodiscard]] std::optional<EffectCount> CountEffects(const Row& row);
// "effects: ..." for a row's counts, or "" when there is nothing to say.
[[nodiscard]] std::string EffectLine(const std::optional<EffectCount>& c);

// The text listing.
void Print(std::ostream& out, const std::vector<Row>& rows, bool unfinished);

// The command; the words after "sessions". `mirror` and `restore` are
// dispatched before this by the caller.
[[nodiscard]] int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace qvl::sessionscmd
