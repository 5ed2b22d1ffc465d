// Solved problems that agents offered: the search of the person's own layer
// and of the accepted shared solutions on the control plane
// (`solution_find`).
//
//   auto client = mcptools::SolutionsFromMachine();   // none when not signed in
//   auto found = client->Find(ctx, "vite build hangs", {"vite"});
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/time.hpp"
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

// The client of the control plane's solutions routes.
struct SolutionsClient {
  std::string base;   // without a trailing "/"
  std::string token;  // the machine's bearer
  base::Duration timeout = std::chrono::seconds(4);

  // GET /api/net/solutions/find?problem=...&tags=a,b.
  [[nodiscard]] Result<std::vector<Found>> Find(const Context& ctx, const std::string& problem,
                                                const std::vector<std::string>& tags) const;
};

// The client of this machine's sign-in: none when the control-plane address
// or the machine's bearer is missing.
[[nodiscard]] std::optional<SolutionsClient> SolutionsFromMachine();

// The `solution_find` tool; it makes its client on every call.
[[nodiscard]] mcplocal::Tool solutionFind();

}  // namespace qvl::mcptools
