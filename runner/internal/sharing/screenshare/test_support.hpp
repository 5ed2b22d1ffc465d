// A home of its own for the tests of the screen and of what serves it: the
// product folder made, no display, and the person's switch files made and
// removed by name.
//
//   qvl::screenshare::TestHome h;
//   h.touch("screen-on");
//   h.off("screen-on");
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "platform/base/files.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::screenshare {

struct TestHome {
  testutil::TempHome home;
  testutil::ScopedEnv env;
  TestHome() {
    EXPECT_TRUE(base::MkdirAll(home.sub(".quorvel"), 0700));
    env.Unset("DISPLAY");
  }
  [[nodiscard]] std::string at(std::string_view name) const { return base::Join(home.sub(".quorvel"), name); }
  void touch(std::string_view name, std::string_view body = "") const {
    EXPECT_TRUE(base::WriteFileAtomic(at(name), body, 0600));
  }
  void off(std::string_view name) const { EXPECT_TRUE(base::Remove(at(name))); }
};

}  // namespace qvl::screenshare
