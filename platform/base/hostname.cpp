/*
 * Reads the host name through a zeroed stack buffer.
 */
#include "platform/base/hostname.hpp"

#include <unistd.h>

namespace qvl::base {

std::string HostName() {
  char buf[256] = {};
  // The last byte is held back, so even a name that fills the rest ends in NUL.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

}  // namespace qvl::base
