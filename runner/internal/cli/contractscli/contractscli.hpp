// `qvl contracts` and `qvl confirm`: hand their words to the contracts
// tool, a JavaScript program run on node from ~/.qvl/contracts/qvl.mjs
// (downloaded once, its digest checked) or from QVL_CONTRACTS_CLI.
//
//   auto env = qvl::contractscli::FromOS();
//   int code = qvl::contractscli::Contracts({"list"}, env, std::cerr);
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.hpp"

namespace qvl::contractscli {

// Where the tool is downloaded from on first use, and the SHA-256 digest
// a download must have; settings of the build.
inline constexpr std::string_view kToolURL = "https://downloads.quorvel.dev/contracts/qvl.mjs";
inline constexpr std::string_view kToolSHA256 =
    "9f0c2b1e6a7d4c3b8e5f1a2d7c6b9e0f3a4d5c6b7e8f9a0b1c2d3e4f5a6b7c8d";

// What the commands take from the process.
struct ToolEnv {
  std::string Override{};  // QVL_CONTRACTS_CLI, unchanged
  std::string Home{};
  std::string Node{};  // node on PATH, or empty
  std::function<Result<std::string>(const std::string& url)> Fetch{};
  // Starts the program with the arguments; its exit code (-1 for a signal).
  std::function<Result<int>(const std::string& program, const std::vector<std::string>& args)> Run{};
  std::ostream* Notices = nullptr;
};

// The process's environment: the tool runs with the process's own standard
// streams.
[[nodiscard]] ToolEnv FromOS(std::ostream& err);

// Runs the tool with the words; its exit code.
[[nodiscard]] int Contracts(const std::vector<std::string>& args, const ToolEnv& env, std::ostream& err);
// `Contracts` with "confirm" before the words.
[[nodiscard]] int Confirm(const std::vector<std::string>& args, const ToolEnv& env, std::ostream& err);

// The tool's path: the override, else ~/.qvl/contracts/qvl.mjs, fetched
// once when missing.
[[nodiscard]] Result<std::string> locate(const std::string& override_path, const std::string& home,
                                         const std::function<Result<std::string>(const std::string&)>& fetch,
                                         std::ostream* notices, std::string_view url = kToolURL,
                                         std::string_view sha256 = kToolSHA256);

// GET `url` within 30 seconds; the body of a 200 answer.
[[nodiscard]] Result<std::string> fetch(const std::string& url);

}  // namespace qvl::contractscli
