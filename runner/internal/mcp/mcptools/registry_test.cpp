#include "runner/internal/mcp/mcptools/registry.hpp"

#include <gtest/gtest.h>

#include "platform/testutil/testutil.hpp"

namespace qvl::mcptools {
namespace {

std::vector<std::string> names(const std::vector<mcplocal::Tool>& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t.Name);
  return out;
}

TEST(Tools, EveryFamilyInOrderAndNothingHidden) {
  testutil::TempHome home;
  testutil::TempDir root;
  const auto all = Tools(root.path(), home.path() + "/.quorvel/journal.jsonl");
  const auto again = Tools(root.path(), home.path() + "/.quorvel/journal.jsonl");
  EXPECT_EQ(names(all), names(again));
  for (const auto& t : all) {
    EXPECT_FALSE(t.Hidden) << t.Name;
    EXPECT_TRUE(t.Handle) << t.Name;
    EXPECT_TRUE(t.InputSchema.is_object()) << t.Name;
  }
  // A name is listed once.
  std::vector<std::string> n = names(all);
  std::sort(n.begin(), n.end());
  EXPECT_EQ(std::adjacent_find(n.begin(), n.end()), n.end());
  // The notes tools close the list of this build.
  ASSERT_GE(all.size(), 3u);
  EXPECT_EQ(names({all.end() - 3, all.end()}), (std::vector<std::string>{"notes_list", "notes_read", "notes_write"}));
}

}  // namespace
}  // namespace qvl::mcptools
