// The name the operating system gives this machine.
#pragma once

#include <string>

namespace qvl::base {

// The host name as gethostname(2) gives it, untrimmed and with any domain
// part it carries; "" when it cannot be read.
[[nodiscard]] std::string HostName();

}  // namespace qvl::base
