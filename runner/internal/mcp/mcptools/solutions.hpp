// Solved problems that agents offer and look for: the screen an offered
// solution passes before the person sees it (`Screen`), and the search of
// the person's own layer and of the accepted shared solutions on the
// control plane (`SolutionsClient`).
//
//   auto entry = mcptools::Screen({.problem = "vite build hangs", .solution = "pin esbuild"});
//   auto client = mcptools::SolutionsFromMachine();   // none when not signed in
//   auto found = client->Find(ctx, "vite build hangs", {"vite"});
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/time.hpp"
#include "runner/internal/mcp/mcplocal/runner_client.hpp"
#include "runner/internal/mcp/mcplocal/tool.hpp"

namespace qvl::mcptools {

// One solution found.
struct Found {
  std::string id, problem, solution;
  std::vector<std::string> tags;
  std::string evidence;
  std::string layer;  // "personal" for the person's own layer
  std::string signedAs;
  int64_t createdAt = 0;  // Unix milliseconds
  std::string note;
};

// A solution as offered: JSON keys problem, solution, tags (always), and
// evidence (left out when empty).
struct Entry {
  std::string problem{};
  std::string solution{};
  std::vector<std::string> tags{};
  std::string evidence{};
};

[[nodiscard]] base::Json ToJSON(const Entry& e);

// Limits of an offered solution, in Unicode code points.
inline constexpr size_t kMaxProblem = 2000;
inline constexpr size_t kMaxEvidence = 300;
inline constexpr size_t kMaxTags = 8;
inline constexpr size_t kMaxTag = 40;

// The offered solution trimmed, its tags trimmed, cut to 40 code points and
// deduplicated (at most 8), or the sentence that refuses it: a missing or
// too long field, or a text that holds something like a secret, a path in a
// home folder or an e-mail address.
[[nodiscard]] Result<Entry> Screen(const Entry& offered);

// The client of the control plane's solutions routes.
struct SolutionsClient {
  std::string base;   // without a trailing "/"
  std::string token;  // the machine's bearer
  base::Duration timeout = std::chrono::seconds(4);

  // GET /api/net/solutions/find?problem=...&tags=a,b.
  [[nodiscard]] Result<std::vector<Found>> Find(const Context& ctx, const std::string& problem,
                                                const std::vector<std::string>& tags) const;
  // GET `path` (with `query` when not empty), the JSON object answered in
  // `out` when given; the failures are whole sentences about the cloud.
  [[nodiscard]] Result<> Get(const Context& ctx, std::string_view path, std::string_view query,
                             base::Json* out) const;
};

// The client of this machine's sign-in: none when the control-plane address
// or the machine's bearer is missing.
[[nodiscard]] std::optional<SolutionsClient> SolutionsFromMachine();

// The `solution_find` tool; it makes its client on every call.
[[nodiscard]] mcplocal::Tool solutionFind();

// The `solution_share` tool: screens the offer, checks that the cloud
// answers and accepts this machine, then asks QOR through the runner to
// show the person the card.
[[nodiscard]] mcplocal::Tool solutionShare(const mcplocal::runnerClient& rc);

}  // namespace qvl::mcptools
