// `qvl-runner import <folder>`: maps a repository into the code map without
// a running server. It imports the folder, deepens the map on its own
// (depth first, at most kBudget expansions, under a deadline of its own),
// prints one line per node and a summary, and counts the blocks the map
// turns into.
//
//   auto svc = probes::NewLiveService();
//   int code = importcmd::Run(*svc, {"/src/shop"}, std::cout, std::cerr);
#pragma once

#include <chrono>
#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/context.hpp"
#include "runner/internal/codemap/importer/service.hpp"

namespace qvl::importcmd {

// The most expansions one run makes.
inline constexpr int kBudget = 400;
// The deadline of the import and its deepening.
inline constexpr std::chrono::seconds kDeadline{180};

// Expands the map depth first: packages with a language first, then the
// symbols and files each expansion brings (symbols before files, each in
// map order), at most kBudget expansions while `ctx` lasts. A failed
// expansion keeps the map it had and still counts. Returns the latest map
// and the number of expansions made.
[[nodiscard]] std::pair<importer::Map, int> Deepen(const Context& ctx, importer::Service& svc, const std::string& root,
                                                   importer::Map map);

// The command over `svc` (which the caller closes): 0, 1 on a failure, 2
// without a folder.
[[nodiscard]] int Run(importer::Service& svc, const std::vector<std::string>& args, std::ostream& out,
                      std::ostream& err);

}  // namespace qvl::importcmd
