// The command `qvl why`: why this code is the way it is.
//
// It lists the decisions of the repository that holds the current folder
// (or `--dir`), the decisions that explain one file or folder, promotes a
// decision an agent logged in the journal into the repository, and rebuilds
// the decision index. Decisions are never written from flags here: agents
// log them through the MCP server, and this command only promotes them.
//
//   // in the command table, with the words after "why":
//   return qvl::decisions::RunWhy(words, std::cin, std::cout, std::cerr);
//
//   qvl why [list]                every decision of the repository
//   qvl why for <path>            the decisions that explain a path
//   qvl why promote <id>          journal decision -> .quorvel/decisions
//   qvl why reindex               rebuild index.jsonl
//   qvl why help                  the usage
// Flags (before or after the words): --dir, --commit, --journal.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace qvl::decisions {

// Runs `qvl why` with the words after "why". Results go to `out`, every
// complaint to `err`. Gives the exit code: 0 done, 1 failed, 2 wrong use.
// `in` is not read.
[[nodiscard]] int RunWhy(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
                         std::ostream& err);

// The usage text of `qvl why`.
[[nodiscard]] std::string WhyUsage();

}  // namespace qvl::decisions
