#include "platform/base/version.hpp"

namespace qvl::base {

std::string_view Version() { return QVL_VERSION_STRING; }
std::string_view BuildID() { return QVL_BUILD_ID; }
std::string_view RunnerVersion() { return QVL_RUNNER_VERSION; }

}  // namespace qvl::base
