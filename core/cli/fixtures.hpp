// Golden fixture files: JSON documents that pin what the engine computes for
// fixed inputs, so another implementation of the same document rules can be
// checked against this one file by file.
//
// One family exists, "blocks": the four demonstration block graphs with
// their wirings, content hashes, cache verdicts and privacy maps under the
// workstation lane table, that table itself, a catalogue of unlawful block
// definitions and graphs with the issues the laws report, and the approval
// ladder's golden document. Every file is computed by the engine at the
// moment it is written: nothing here is a stored expectation.
//
//   if (auto r = qvl::cli::EmitBlockFixtures("testdata/golden"); !r) ...
//   // 23 files: quote-pipeline.json, quote-pipeline.wirings.json, ...,
//   // lanes.json, unlawful.json, approve.json
#pragma once

#include <string>
#include <vector>

#include "core/lane/lane.hpp"
#include "core/model/model.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"

namespace qvl::cli {

// One unlawful block definition and what the block laws say of it.
struct UnlawfulBlockCase {
  std::string name{};
  model::BlockDef block{};
  std::vector<std::string> issues{};  // "path: message", in the laws' order; [] when lawful
};

// One unlawful block graph and what the graph laws say of it.
struct UnlawfulGraphCase {
  std::string name{};
  model::BlockGraph graph{};
  std::vector<std::string> issues{};
};

// The document of "unlawful.json".
struct UnlawfulFixture {
  std::vector<UnlawfulBlockCase> blocks{};  // 22 cases
  std::vector<UnlawfulGraphCase> graphs{};  // 2 cases
};

// Builds the catalogue of unlawful cases and runs the laws over them.
[[nodiscard]] UnlawfulFixture BuildUnlawfulFixture();

// The fixed lane table of the privacy fixtures: "workstation", five lanes,
// four on this machine and one shared service that leaves it.
[[nodiscard]] lane::Registry WorkstationLanes();

// JSON forms: name, block (or graph), issues; the fixture as blocks, graphs.
[[nodiscard]] base::Json ToJSON(const UnlawfulBlockCase& c);
[[nodiscard]] base::Json ToJSON(const UnlawfulGraphCase& c);
[[nodiscard]] base::Json ToJSON(const UnlawfulFixture& f);

// Writes the "blocks" family into `folder` (created with its parents, 0755):
// five files per demonstration graph, then "lanes.json", "unlawful.json"
// and "approve.json". Stops at the first failure, leaving the files already
// written in place.
[[nodiscard]] Result<> EmitBlockFixtures(const std::string& folder);

}  // namespace qvl::cli
