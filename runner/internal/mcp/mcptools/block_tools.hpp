// The block tools of the door: an agent finds, drafts, composes and wraps
// the typed logic blocks of its working copy without running anything
// (blocks_catalog, blocks_drafts, blocks_compose, blocks_wrap), hands in a
// pure block it wrote to be tested and published on the verified shelf
// (blocks_verify), reads what is proven (blocks_shelf) and runs a proven
// block by name instead of reading it (blocks_run).
//
//   auto tools = mcptools::BlockTools(root);
//   auto more = mcptools::VerifiedBlockTools(root, nullptr, std::make_shared<blockloop::NodeSandbox>(node));
//
// The tools are thin: every decision lies in the catalog, the drafts, the
// shelf and the verified-blocks loop. Arguments are read strictly: a key the
// tool does not know or a value of the wrong type is refused. A run is
// booked in the savers ledger as the body the agent did not have to read.
// Answers pass the door's secret mask and visible filter, since the shelf
// and the code hold what other agents and programs wrote.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runner/internal/flows/blockloop/blockloop.hpp"
#include "runner/internal/foundation/savers/savers.hpp"
#include "runner/internal/mcp/mcplocal/tool.hpp"

namespace qvl::mcptools {

// blocks_catalog, blocks_drafts, blocks_compose and blocks_wrap over the
// working copy at `root`.
[[nodiscard]] std::vector<mcplocal::Tool> BlockTools(const std::string& root);

// blocks_verify, blocks_shelf and blocks_run over the working copy at
// `root`. A null `ledger` books into the savers ledger at its default path;
// a null `sandbox` makes verification and runs fail with the loop's
// message for a missing sandbox.
[[nodiscard]] std::vector<mcplocal::Tool> VerifiedBlockTools(const std::string& root,
                                                             std::shared_ptr<savers::Ledger> ledger,
                                                             std::shared_ptr<const blockloop::Sandbox> sandbox);

// Books one run of a verified block as a saving: the answer the agent read
// against the body it did not have to read. Never fails.
void measureRun(savers::Ledger* ledger, const std::string& root, size_t answer_length, const blockloop::Ran& run);

}  // namespace qvl::mcptools
