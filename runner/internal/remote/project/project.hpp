// The person's projects (the runners' workspaces) across their machines,
// each request passed by the control plane to the runner of the machine it
// names. A move copies: the source runner exports a checkpoint, `qvl`
// carries it in 1 MiB pieces, the target runner receives and restores it;
// neither copy is removed.
//
//   int code = project::Run({"move", "monorepo", "--to", "kestrel"}, std::cout, std::cerr);
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace qvl::project {

// The name a project cloned from `address` gets.
[[nodiscard]] std::string NameOf(std::string_view address);

// A byte count for people: bytes, KiB, then MiB with one decimal.
[[nodiscard]] std::string Size(int64_t bytes);

// The text of a runner's refusal, its secrets masked: its `message`, else
// the body's first 300 bytes (masked before the cut) after the status.
[[nodiscard]] std::string Refusal(int status, std::string_view body);

// `qvl project`: the words after it; the exit code.
int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace qvl::project
