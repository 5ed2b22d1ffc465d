// `qvl code`: the coding agent in the terminal. `Run` checks the flags,
// resolves the working copy, opens the model road, builds the tools, the
// gate and the session, and then answers one question (`-p`) or holds the
// conversation in plain lines.
//
//   int code = qvl::code::Run({"-p", "fix the test", "--allow", "edit", "--format", "json"},
//                             std::cin, std::cout, std::cerr);
//
// Exit codes: 0 done, 1 the folder or the road could not be used (or a
// one-shot turn failed), 2 a usage error.
//
// Its routes, settings and limits, for the person who runs it: docs/models.md.
#pragma once

#include <functional>
#include <set>
#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

#include "platform/term/term.hpp"
#include "runner/internal/agent/tools/tool.hpp"
#include "runner/internal/models/message/message.hpp"

namespace qvl::code {

// The command's entry: the words after `code` and the three streams.
int Run(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err);

// The help text.
void Usage(std::ostream& out);

// What a one-shot answer needs.
struct OneShotOptions {
  std::function<std::string()> ModelNow;  // the model id in use now
  std::string Root;
  message::Model* Model = nullptr;  // absent with Estimate
  std::string Question;
  std::vector<std::string> Allow;   // --allow values as given
  std::string Format;               // "json" (any case) or text
  tools::ToolList Tools;            // borrowed tools
  std::vector<std::string> Without; // --without-tools values
  std::string ModelName;
  bool Estimate = false;
};

// One question, one turn, the answer on `answer` and every note on `note`.
int OneShot(term::Writer& answer, term::Writer& note, const OneShotOptions& o);

// The first item of the --allow values that is not a class of effect, and
// whether all are ("edit", "write", "run", "command"; any case).
[[nodiscard]] std::pair<std::string, bool> ValidAllow(const std::vector<std::string>& values);
// The classes the values name: "write" and "run".
[[nodiscard]] std::set<std::string> ClassSet(const std::vector<std::string>& values);

}  // namespace qvl::code
