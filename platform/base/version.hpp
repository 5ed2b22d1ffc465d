// The build's version strings, set once when the build is configured.
#pragma once
#include <string_view>

namespace qvl::base {

// The version string of the programs, such as "0.1.0".
[[nodiscard]] std::string_view Version();

// The build identifier: the string /healthz reports as "build", the shell
// holder is started with and the flows engine's version words print.
[[nodiscard]] std::string_view BuildID();

// The runner's version: what its version words print and what it reports
// to self-update, crash reports and the use tally.
[[nodiscard]] std::string_view RunnerVersion();

// The system and processor the programs were built for, in the words the
// control plane and stored records use ("darwin", "linux", "windows";
// "arm64", "amd64", else "unknown").
[[nodiscard]] std::string_view BuildOS();
[[nodiscard]] std::string_view BuildArch();

}  // namespace qvl::base
