// The RLM tools through the built `qvl mcp serve`: the shelf report of the
// served working copy and one entry read by name.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/testutil/testutil.hpp"
#include "tests/e2e_support.hpp"
#include "tests/mcp_door.hpp"

namespace qvl {
namespace {

struct RLMDoor : e2e::DoorShopTest {
  RLMDoor() : DoorShopTest("rlm-door", {{"CLAUDE.md", "rules\n"}}) {}
};

TEST_F(RLMDoor, MapAndRead) {
  e2e::Door door(repo, env());

  auto [map, map_failed] = door.Call("rlm_map", R"({"shelf":"prompts"})");
  ASSERT_FALSE(map_failed) << map;
  EXPECT_NE(map.find("  CLAUDE.md  6 Б\n"), std::string::npos) << map;
  EXPECT_NE(map.find("промпты в коде (реестр internal/prompts)"), std::string::npos) << map;

  auto [read, read_failed] = door.Call("rlm_read", R"({"path":"claude.md"})");
  ASSERT_FALSE(read_failed) << read;
  EXPECT_NE(read.find("1 file(s), showing 1:\n  CLAUDE.md  6 B"), std::string::npos) << read;

  auto [twice, twice_failed] = door.Call("rlm_read", R"({"path":".claude/skills"})");
  EXPECT_TRUE(twice_failed);
  EXPECT_TRUE(twice.starts_with("\".claude/skills\" answers to 2 entries of the shelf")) << twice;
}

}  // namespace
}  // namespace qvl
