/*
 * Pins three of the session's text functions on small literal inputs.
 */
#include "runner/internal/agent/session/text.hpp"

#include <gtest/gtest.h>

namespace qvl::session {
namespace {

TEST(Text, EstimateAndAssistantMessage) {
  std::vector<message::Message> msgs = {message::Message::Text("user", std::string(40, 'x'))};
  std::vector<message::ToolDef> defs = {{"ab", "cd", base::Json::object()}};
  // The 40 bytes of text, 4 of name and description and 2 of the schema {} make 46, and 46 / 4
  // rounds down to 11.
  EXPECT_EQ(EstimateTokens(msgs, defs), (40 + 4 + 2) / 4);
  auto m = AssistantMessage("  ", {{"c1", "read_file", "{}"}});
  ASSERT_EQ(m.Content.size(), 1u);
  EXPECT_EQ(m.Content[0].Type, "tool_call");
  EXPECT_EQ(LastAssistantText({message::Message::Text("assistant", " hi "), message::Message::Text("user", "x")}), "hi");
}

}  // namespace
}  // namespace qvl::session
