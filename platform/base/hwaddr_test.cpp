#include "platform/base/hwaddr.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qvl::base {
namespace {

// Each form is taken only where `forms` allows it, and every text beside a
// form (one digit short or over, a stray byte, a wrong separator) is none.
TEST(ParseHardwareAddr, FormsTakenOnlyWhenAllowed) {
  struct Case {
    HardwareAddrForms forms;
    std::vector<std::string> taken, refused;
  } cases[] = {
      {{},
       {"a8:23:fe:01:02:0F", "A8-23:FE-01:02-0f"},
       {"a823.fe01.020f", "a8:23:fe:01:02", "a8:23:fe:01:02:0f:00", std::string("a8:23:fe:01:02:0\0", 17),
        "a8:23:fe:01:02:0f\n", " a8:23:fe:01:02:f", ""}},
      {{.OneSeparator = true}, {"a8-23-fe-01-02-0f", "a8:23:fe:01:02:0f"}, {"a8:23-fe:01:02:0f", "a823.fe01.020f"}},
      {{.OneSeparator = true, .Dotted = true},
       {"a823.fe01.020f", "A823.FE01.020F", "a8-23-fe-01-02-0f"},
       {"a823.fe01.020g", "a823:fe01:020f", "a823.fe01.020f.", "a8.23.fe.01.02.0f", "a8:23-fe:01:02:0f", ""}},
  };
  for (const auto& c : cases) {
    for (const auto& text : c.taken) {
      auto hw = ParseHardwareAddr(text, c.forms);
      ASSERT_TRUE(hw) << text;
      EXPECT_EQ(*hw, (std::array<uint8_t, 6>{0xa8, 0x23, 0xfe, 0x01, 0x02, 0x0f})) << text;
    }
    for (const auto& text : c.refused) EXPECT_FALSE(ParseHardwareAddr(text, c.forms)) << text;
  }
}

}  // namespace
}  // namespace qvl::base
