// What a machine needs before projects can be created and opened there:
// git (on a Mac, with Apple's Command Line Tools), and, optionally, a local
// model engine and Ollama.
//
//   machinecheck::Report r = machinecheck::Check({.found = true, .path = bin}, machinecheck::RealLookups(pinned, ollama));
//   auto started = machinecheck::InstallCommandLineTools(ctx, lookups);
//
// The Command Line Tools exist only on macOS: elsewhere the report has no
// item for them and the install answers "not_macos".
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"

namespace qvl::machinecheck {

// The local model engine as the engine lookup found it; only `found` and
// `path` are read.
struct EngineLookup {
  std::string name{};
  std::string path{};
  bool found = false;
  std::string status{};
  std::string detail{};
};

struct Item {
  std::string ID{}, Status{}, Code{}, Title{}, Message{}, Action{}, Path{};
};

struct Report {
  std::string OS{}, Arch{};
  bool Ready = false;
  std::vector<Item> Items{};
};

struct InstallResult {
  bool Started = false;
  bool AlreadyInstalled = false;
  std::string Message{};
};

struct InstallError {
  std::string Code{};
  std::string Message{};
};

[[nodiscard]] base::Json ToJSON(const Report& r);
[[nodiscard]] base::Json ToJSON(const InstallResult& r);

// The facts the check reads, each replaceable.
struct Lookups {
  bool darwin = false;
  std::string os{};
  std::string arch{};
  std::function<bool()> installed{};                        // the Command Line Tools
  std::function<Result<std::string>()> git{};               // git's path
  std::function<std::string()> ollama{};                    // Ollama's path, "" when absent
  std::function<bool()> pinned{};                           // a pinned engine build exists
  // Runs the installer; its combined output and its failure.
  std::function<std::pair<std::string, std::optional<Error>>(const Context&)> installer{};
  // Where the failure of the installer is logged.
  std::function<void(std::string)> log{};
};

// This machine's lookups; `pinned` gives whether a pinned engine build
// exists, `ollama` where the Ollama program is.
[[nodiscard]] Lookups RealLookups(std::function<bool()> pinned, std::function<std::string()> ollama);

[[nodiscard]] Report Check(const EngineLookup& engine, const Lookups& l);
[[nodiscard]] std::variant<InstallResult, InstallError> InstallCommandLineTools(const Context& ctx, const Lookups& l);

}  // namespace qvl::machinecheck
