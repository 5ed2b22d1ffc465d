// The saved survey of a repository, `.quorvel/map.json`: the map as it was
// surveyed and expanded (not its verdicts), so a new process takes up the
// expansions where the last one left them.
//
//   saveSurvey(ctx, root, nodes, edges, truncated);   // silently, where allowed
//   if (auto saved = loadSurvey(root)) ...            // nodes still on disk
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "runner/internal/codemap/importer/importer.hpp"

namespace qvl::importer {

// Where the saved survey lives, relative to the repository.
inline constexpr std::string_view kMapPath = ".quorvel/map.json";

// The content of map.json.
struct StoredSurvey {
  int version = 1;
  std::string root;
  std::vector<Node> nodes;
  std::vector<Edge> edges;
  int truncated = 0;
};

// Reads map.json's text: an object with `nodes` (each with an `id`) and
// `edges`; a member of the wrong type fails the whole file.
[[nodiscard]] Result<StoredSurvey> ParseStoredSurvey(std::string_view text);

// Writes the survey (nodes and edges sorted) as map.json beneath `root`,
// when the machine profile allows writing it there; every failure is
// silent, since the service answers from memory either way.
void saveSurvey(const Context& ctx, const std::string& root, std::vector<Node> nodes, std::vector<Edge> edges,
                int truncated);

// The saved survey of `root`, keeping the nodes whose path is "." or still
// exists beneath the root and the edges between kept nodes (later copies
// of an id or an edge win). None when the file is missing, unreadable,
// malformed, or keeps no node.
[[nodiscard]] std::optional<StoredSurvey> loadSurvey(const std::string& root);

}  // namespace qvl::importer
