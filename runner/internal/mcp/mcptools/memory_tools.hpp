// memory_search: what is written down about the work on this machine (the
// agent memory notes Claude Code keeps per project, the assistant's own
// memory, and the decisions, task cards and documents of the working
// copies), found through the runner's hybrid recall, or by a plain word
// match over the scanned notes when the runner does not answer. Each hit
// that is a scanned note carries the notes it links to and those that cite
// it, from the memory graph built anew on each call.
//
//   mcplocal::Tool t = mcptools::memorySearch(std::nullopt, root);
//
// Nothing leaves the machine: the only call goes to the local runner.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "runner/internal/memory/memgraph/memgraph.hpp"
#include "runner/internal/mcp/mcplocal/runner_client.hpp"
#include "runner/internal/mcp/mcplocal/tool.hpp"

namespace qvl::mcptools {

// One hit of memory_search.
struct memoryHit {
  std::string kind{};   // "agent memory", "QOR memory", "decision", "task", "doc" or a source name
  std::string title{};
  std::string ref{};    // where the hit comes from, as its source names it
  std::string path{};   // the file that finds the hit's note in the memory graph
  std::string text{};   // the excerpt or the note's body
};

// The tool over the working copy at `root`; without a client the door's
// default runner client is made at each call.
[[nodiscard]] mcplocal::Tool memorySearch(std::optional<mcplocal::runnerClient> rc, const std::string& root);

// What the runner's recall found.
struct recalled {
  std::vector<memoryHit> hits{};
  bool vector = false;  // the runner used vectors
  // What the runner says it did not search: documents its index left out
  // and a direct search did not reach, or an index not refreshed since
  // start. Empty when the answer covers everything the sources hold.
  std::vector<std::string> unsearched{};
};

// The hits of POST /recall: the notes' sources, plus written work among
// the working copies' files unless `notes_only`; the failure of the call
// as it is.
[[nodiscard]] Result<recalled> recallHits(const Context& ctx, const mcplocal::runnerClient& rc, std::string_view query,
                                          int limit, bool notes_only);

// The hits of the runner's reply to POST /recall, at most `limit`.
[[nodiscard]] recalled hitsOfReply(const base::Json& reply, int limit);

// The offline word match over the scanned notes, in note-id order (the
// graph's order): a word of the query in the title or summary weighs
// three, one in the body one.
[[nodiscard]] std::vector<memoryHit> wordHits(const std::vector<memgraph::Note>& notes, std::string_view query,
                                              int limit, bool notes_only);

// The numbered list of hits, each with its excerpt and its note's links.
[[nodiscard]] std::string formatMemoryHits(const std::vector<memoryHit>& hits, const memgraph::Graph& g);

// "<label>: t1; t2; ..." naming at most five notes, or "" for no ids.
[[nodiscard]] std::string linkLine(std::string_view label, const std::vector<std::string>& ids,
                                   const std::function<std::string(const std::string&)>& title_of);

// Whether a recalled file is written work: a Markdown file among the
// decisions, the task cards or the docs.
[[nodiscard]] bool writtenDown(std::string_view path);

}  // namespace qvl::mcptools
