// The map tools: an agent reads and keeps up the repository map of the
// working copy, `.quorvel/features.yaml`, which says what parts (features)
// the repository is made of, who said each one, which files each holds and
// what ties them together.
//
// Five tools work in this process on the file and the working copy (its
// files, imports and git history), with no model, network or runner:
// map_read, map_describe, map_declare, map_drift and map_apply. The sixth,
// map_index, leaves the runner a job that surveys, asks a model for names
// and writes the file.
//
//   auto tools = mcptools::MapTools(mcplocal::defaultRunner(), root);
//   auto [text, failed] = tools[0].Handle(ctx, base::Json::object());   // map_read
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/json.hpp"
#include "runner/internal/mcp/mcplocal/runner_client.hpp"
#include "runner/internal/mcp/mcplocal/tool.hpp"
#include "runner/internal/repomap/featuremap/featuremap.hpp"

namespace qvl::mcptools {

// map_read, map_describe, map_declare, map_drift, map_apply and map_index
// over the working copy at `root`; without a client, the default runner's.
[[nodiscard]] std::vector<mcplocal::Tool> MapTools(std::optional<mcplocal::runnerClient> rc, const std::string& root);

// The texts of the tools (exposed for tests).
// The whole map: counts, a table of the top-level parts and the ties.
[[nodiscard]] std::string wholeMap(const featuremap::Doc& doc);
// One part: its line, its children, its files (at most 40) and its ties;
// a failed answer for an id no part has.
[[nodiscard]] mcplocal::Answer onePart(const featuremap::Doc& doc, std::string_view id);
// The tie lines of a part, "<other> (<kind>, weight <w>)", sorted.
[[nodiscard]] std::vector<std::string> tiesOf(const featuremap::Doc& doc, std::string_view id);
// The runner's reply about its index job as a text.
[[nodiscard]] std::string indexReport(const base::Json& reply);

}  // namespace qvl::mcptools
