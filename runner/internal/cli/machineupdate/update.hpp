// `qvl machine update`: brings the runner of one machine of the account, or
// of every machine, to the published version of the node build. It learns
// the version (asked for, from a channel's release manifest, or from the
// control plane's installer), asks each runner for its build through the
// control plane and tells every runner that is behind to update itself.
//
//   int code = qvl::machineupdate::Run({"--all", "--channel", "beta"}, std::cout, std::cerr);
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"

namespace qvl::machineupdate {

// The words after "update", read.
struct Parsed {
  std::string machine{};
  std::string version{};
  std::string channel{};
  bool all = false;
};
[[nodiscard]] Result<Parsed> parse(const std::vector<std::string>& args);

// The address node builds and their release manifests are published
// under: QUORVEL_NODE_BASE_URL without trailing "/", else the default.
[[nodiscard]] std::string artifactBase();

// The text of a refused self-update answer.
[[nodiscard]] std::string refusal(int status, std::string_view answer);
// `text` with what the person can do about a refusal of `status`.
[[nodiscard]] std::string cure(int status, std::string_view text);

// The version the installer text names (version="1.2.3"), or empty.
[[nodiscard]] std::string installerVersion(std::string_view text);

// `qvl machine update <machine> | --all [--to <version> | --channel <name>]`.
[[nodiscard]] int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
// The run once the words were accepted and the token found, for tests.
[[nodiscard]] int runUpdate(const Parsed& p, const std::string& base, const std::string& token,
                            const std::string& artifacts, std::ostream& out, std::ostream& err);

}  // namespace qvl::machineupdate
