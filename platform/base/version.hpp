// The build's version, shared by every program.
#pragma once
#include <string_view>

namespace qvl::base {

// The version string of this build, such as "0.1.0".
[[nodiscard]] std::string_view Version();

}  // namespace qvl::base
