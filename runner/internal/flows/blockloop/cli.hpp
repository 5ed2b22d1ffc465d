// The verified-block commands of `qvl blocks`: `verify` hands in a draft
// file and publishes it when its own tests pass in the JavaScript sandbox,
// `shelf` lists what is proven in the working copy, and `run` runs a
// verified block by name and prints its outputs.
//
//   if (blockloop::IsShelfKey(words[1])) return blockloop::CLI(words, out, err);  // words[0] == "run"
//
// Every decision belongs to the loop (Verify, RunVerified, Filter); these
// commands read the options, call it with a sandbox rooted at the working
// copy and print what came back. Exit codes: 0 success, 1 the work was
// tried and failed, 2 a wrong call.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "runner/internal/flows/blockloop/blockloop.hpp"

namespace qvl::blockloop {

// True when `word` holds an "@" and neither "#" nor "/": a shelf name such
// as text.slugify@3, not a Go function such as ./calc.go#Add.
[[nodiscard]] bool IsShelfKey(std::string_view word);

// The three subcommands; the first argument chooses. Anything else writes
// the usage text to `err` and returns 2.
[[nodiscard]] int CLI(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// The draft file: YAML read into a map, then strictly as a Draft (unknown
// keys refused, at most 2 MiB).
[[nodiscard]] Result<Draft> readDraft(const std::string& path);

[[nodiscard]] int cliVerify(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
[[nodiscard]] int cliShelf(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
[[nodiscard]] int cliRun(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// "(name: type, ...)", "()" for no ports.
[[nodiscard]] std::string ports(const std::vector<model::Port>& list);

// The text form of a verdict: the receipt line when verified, else the
// refusals, the red tests and the closing count.
[[nodiscard]] std::string Describe(const Verdict& v);

}  // namespace qvl::blockloop
