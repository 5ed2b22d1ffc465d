// `qvl machine models`: what this machine is, how much model weight it can
// carry, which two local models it should run, whether the local Ollama
// server already has them, and the command that installs a missing one.
//
//   int code = qvl::localai::RunModelsCLI({"--json"}, std::cout, std::cerr);
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "runner/internal/models/localai/classes.hpp"
#include "runner/internal/models/localai/hardware.hpp"

namespace qvl::localai {

// The local Ollama server when no address is given.
inline constexpr std::string_view kDefaultServer = "http://127.0.0.1:11434";

// The report of `qvl machine models`.
struct ModelsReport {
  localai::Hardware Hardware;
  Suggestion Suggest;
  std::string Server;               // the server that answered; empty when none did
  std::vector<std::string> Models;  // its model tags, in its order
  std::string ServerError;          // why the server did not answer
};

// Runs the command with the words after `machine models`: 0, 1 when the
// JSON cannot be written, 2 on a usage error.
[[nodiscard]] int RunModelsCLI(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// The report for a load mode ("", "balanced" or "max"; only the flag
// counts, not QVL_LOAD) and a server address (may be empty).
[[nodiscard]] ModelsReport Report(std::string_view load, std::string_view server);

// The model names on the Ollama server at `server` (blank: the default; a
// trailing "/" and "/v1" are cut), asked within 3 s, or the error.
[[nodiscard]] Result<std::vector<std::string>> LocalTags(std::string_view server);

// The address as LocalTags asks it: trimmed, without trailing "/" and
// "/v1", the default when nothing is left.
[[nodiscard]] std::string ServerAddress(std::string_view server);

// The report as JSON and as its text lines.
[[nodiscard]] base::Json ToJSON(const ModelsReport& r);
[[nodiscard]] std::vector<std::string> TextLines(const ModelsReport& r);

}  // namespace qvl::localai
