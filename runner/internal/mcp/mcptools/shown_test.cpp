#include "runner/internal/mcp/mcptools/shown.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/base/json.hpp"
#include "platform/base/text.hpp"

namespace qvl::mcptools {
namespace {

constexpr std::string_view kRaw = "token ghp_0123456789abcdefABCDEF0123456789abcd here\x1b[2J";

// A tool that answers `kRaw`, as a failure when the call asks for one.
mcplocal::Tool echo(std::string name) {
  return mcplocal::MakeTool(std::move(name), "answers what a page wrote", mcplocal::ObjectSchema({}),
                            mcplocal::readOnlyHints(), [](const Context&, const base::Json& args) {
                              return mcplocal::Answer{std::string(kRaw), mcplocal::boolArg(args, "fail")};
                            });
}

void expectShown(const mcplocal::Answer& a, bool failed) {
  EXPECT_EQ(a.IsError, failed);
  EXPECT_FALSE(base::Contains(a.Text, "0123456789abcdef")) << a.Text;
  EXPECT_FALSE(base::Contains(a.Text, "\x1b")) << a.Text;
  EXPECT_TRUE(base::Contains(a.Text, "«hidden»")) << a.Text;
  EXPECT_EQ(a.Text, Shown(kRaw));
}

TEST(Shielded, EveryAnswerIsShownAndKeepsItsFlag) {
  const mcplocal::Tool one = ShieldedTool(echo("one"));
  EXPECT_EQ(one.Name, "one");
  EXPECT_TRUE(one.Annotations.ReadOnly);
  expectShown(one.Handle(Context::Background(), base::Json::object()), false);
  expectShown(one.Handle(Context::Background(), base::Json{{"fail", true}}), true);

  const std::vector<mcplocal::Tool> both = Shielded({echo("a"), echo("b")});
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[1].Name, "b");
  for (const auto& t : both) expectShown(t.Handle(Context::Background(), base::Json{{"fail", true}}), true);
}

}  // namespace
}  // namespace qvl::mcptools
