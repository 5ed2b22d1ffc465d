#include "platform/base/version.hpp"

namespace qvl::base {

std::string_view Version() { return QVL_VERSION_STRING; }

}  // namespace qvl::base
