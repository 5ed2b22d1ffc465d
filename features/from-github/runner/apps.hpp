// The apps routes: take an application from a public GitHub repository and
// run it on this machine. The desktop app clones the repository into
// ~/Quorvel/apps/<name>, writes the settings it needs into the app's .env,
// has the runner write a setup and a start script from the commands it
// worked out, runs them in a terminal, and reads back how each phase went
// from the marker files the scripts leave in the app's .quorvel folder.
// The runner never runs the scripts itself.
//
//   GET  /apps/{name}[?log=1]   {cloned, envKeys, setup, start}
//   POST /apps/{name}/clone     {repo, ref}        → {fresh}
//   PUT  /apps/{name}/env       {values}           → {keys}
//   POST /apps/{name}/script    {phase, commands}  → {path, line}
//
// Every file of an app is reached beneath the app's folder without
// following a link out of it: a cloned repository that brings its own
// `.quorvel` or `.env` link cannot make the runner write elsewhere.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"

namespace qvl::net {
class Mux;
}
namespace qvl::runnerkit {
class Host;
}

namespace qvl::features::from_github {

// Registers the four apps routes behind the host's guard.
[[nodiscard]] Result<> appsRoutes(net::Mux& mux, runnerkit::Host& host);

// The settings of a .env text: names in order of first appearance and
// each name's raw value (a later line of a name replaces its value).
struct EnvFile {
  std::vector<std::string> names;
  std::map<std::string, std::string> values;
};
[[nodiscard]] EnvFile readEnvText(std::string_view text);
// A value in single quotes loses them, and each '\'' inside becomes one
// quote; anything else is returned unchanged.
[[nodiscard]] std::string unquote(std::string_view value);
// The last line of `text` that is not blank, trimmed and without terminal
// escapes; cut to 199 bytes and "…" past 200 bytes; empty when none.
[[nodiscard]] std::string lastLine(std::string_view text);
// The last 40 non-empty lines of a log's tail, each hidden value replaced
// by "…", escapes removed, trailing blanks stripped.
[[nodiscard]] std::vector<std::string> tailLines(std::string_view text, const std::vector<std::string>& hide);
// `text` with every value of `hide` replaced by "…".
[[nodiscard]] std::string hideValues(std::string text, const std::vector<std::string>& hide);

}  // namespace qvl::features::from_github
