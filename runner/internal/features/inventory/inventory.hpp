// What a working copy holds beyond its code: the agent skills in it (every
// SKILL.md two or more folders deep, grouped by the folder that holds them,
// with the other paths a link inside the copy reaches them by), the product
// logic snapshot and the repository map graph. It only reads: it never
// writes into the copy, never follows a link out of it, and never runs the
// commands that make the two documents (it names them).
//
//   auto inv = inventory::LoadWith(ctx, folder, inventory::DefaultLimits());
//   if (!inv) return;                         // only: ctx ended
//   base::Json reply = inventory::ToJSON(*inv);
//
// Concurrent requests for one folder share one walk of it; the walk runs on
// a task of its own and stops when its time limit passes or when no request
// waits for it any more.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/time.hpp"

namespace qvl::inventory {

// The bounds of one skills walk.
struct Limits {
  int64_t Entries = 200000;  // entries looked at, the root included
  base::Duration Time = std::chrono::seconds(4);
  int64_t Skills = 2000;  // SKILL.md files read
};
[[nodiscard]] inline Limits DefaultLimits() { return {}; }

// Where one document was looked for: "ok", "missing" or "unreadable".
struct Source {
  std::string path{}, state{}, command{};
};

struct Home {
  std::string path{};
  std::vector<std::string> aliases{};
  std::string sync{};
  int64_t count = 0;
};

struct Skill {
  std::string name{}, description{};
  std::vector<std::string> homes{}, files{};
};

struct Skills {
  std::vector<Home> homes{};
  std::vector<Skill> skills{};
  bool truncated = false;
};

// The answer; `logic` and `map` are kept as the JSON they answer with.
struct Inventory {
  base::Json logic;
  Skills skills;
  base::Json map;
};

// {"logic", "skills", "map"}, lists never null.
[[nodiscard]] base::Json ToJSON(const Inventory& inv);

// The inventory of `folder`. The only error is the end of `ctx` while the
// skills are gathered; everything else is told inside the answer.
[[nodiscard]] Result<Inventory> LoadWith(const Context& ctx, const std::string& folder, const Limits& limits);

// For tests of the sharing: how many walks were started since the process
// began, how many requests wait for the walk of the resolved `root` now,
// and a function each walk calls before it looks at anything (null: none).
[[nodiscard]] int64_t WalksStarted();
[[nodiscard]] int WaitingFor(const std::string& root);
void SetWalkHookForTest(std::function<void()> hook);

}  // namespace qvl::inventory
