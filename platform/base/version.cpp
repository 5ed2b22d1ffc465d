/*
 * Hands out strings fixed at compile time; the system and processor names come from the compiler's
 * predefined macros, so they describe the build target, not the running machine.
 */
#include "platform/base/version.hpp"

namespace qvl::base {

std::string_view Version() { return QVL_VERSION_STRING; }
std::string_view BuildID() { return QVL_BUILD_ID; }
std::string_view RunnerVersion() { return QVL_RUNNER_VERSION; }

std::string_view BuildOS() {
#if defined(__APPLE__)
  return "darwin";
#elif defined(_WIN32)
  return "windows";
#else
  return "linux";
#endif
}

std::string_view BuildArch() {
#if defined(__aarch64__)
  return "arm64";
#elif defined(__x86_64__)
  return "amd64";
#else
  return "unknown";
#endif
}

}  // namespace qvl::base
