#include "platform/base/hostname.hpp"

#include <sys/utsname.h>

#include <gtest/gtest.h>

namespace qvl::base {
namespace {

// The kernel's node name is the same name by another call: the two agree,
// with nothing cut from the end and no NUL left inside.
TEST(HostName, IsTheKernelsNodeName) {
  struct utsname u {};
  ASSERT_EQ(::uname(&u), 0);
  const std::string name = HostName();
  EXPECT_EQ(name, std::string(u.nodename));
  EXPECT_EQ(name.find('\0'), std::string::npos);
}

}  // namespace
}  // namespace qvl::base
