/*
 * Exercises the role functions on a manifest built in memory, then LoadManifest on a real
 * temporary directory. The first test pins down the exact error texts, so rewording a message in
 * RoleManifest breaks it.
 */
#include "runner/internal/service/envstate/roles.hpp"

#include <gtest/gtest.h>

#include "platform/base/files.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::envstate {
namespace {

TEST(Roles, RoleManifestHoldsOnlyThatRolesTools) {
  Manifest m;
  m.Tools = {{"go", ">=1.22"}};
  m.Ports = {5432};
  m.Roles["ci"] = Role{.Summary = "", .Machines = {}, .Tools = {{"node", ">=20"}}, .Jobs = {"test"}, .LightOnly = false};
  m.Roles["agent"] = Role{.Summary = "", .Machines = {}, .Tools = {}, .Jobs = {"light", "build"}, .LightOnly = true};
  // The roles were inserted as ci, then agent; the expected order shows that sorting, not
  // insertion, decides.
  EXPECT_EQ(RoleNames(m), (std::vector<std::string>{"agent", "ci"}));
  auto ci = RoleManifest(m, "ci");
  ASSERT_TRUE(ci) << ci.error().Message();
  EXPECT_EQ(ci->Tools, (std::map<std::string, std::string>{{"node", ">=20"}}));
  EXPECT_TRUE(ci->Ports.empty());
  EXPECT_FALSE(Empty(m));
  EXPECT_FALSE(Empty(*ci));
  EXPECT_TRUE(Empty(Manifest{}));
  auto none = RoleManifest(m, "desk");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "no role \"desk\" in .quorvel/env.yaml (roles: agent, ci)");
  auto bare = RoleManifest(Manifest{}, "ci");
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().Message(), ".quorvel/env.yaml declares no roles");

  EXPECT_TRUE(Admits(m.Roles["ci"], "test"));
  // Job names are compared with case, so "Test" does not match the listed "test".
  EXPECT_FALSE(Admits(m.Roles["ci"], "Test"));
  EXPECT_TRUE(Admits(m.Roles["agent"], "light"));
  // The role lists "build" itself, which proves that LightOnly outranks the job list.
  EXPECT_FALSE(Admits(m.Roles["agent"], "build")) << "a light role never takes a heavy job";
}

TEST(Roles, LoadManifestResolvesPins) {
  testutil::TempDir dir("qvl-env-");
  ASSERT_TRUE(base::MkdirAll(dir.sub(".quorvel"), 0700));
  ASSERT_TRUE(base::WriteFileAtomic(dir.sub(".nvmrc"), "v20.11.1\n"));
  ASSERT_TRUE(base::WriteFileAtomic(dir.sub(".quorvel/env.yaml"),
                                    "tools:\n    node: pin+\npins:\n    node: .nvmrc\nroles:\n    ci:\n        tools:\n"
                                    "            node: pin\n        jobs: [test]\n"));
  auto m = LoadManifest(dir.path());
  ASSERT_TRUE(m) << m.error().Message();
  // The pin comes from .nvmrc without its "v": "pin+" becomes the lower bound ">=20.11.1", while
  // plain "pin" in the role becomes "20.11.1".
  EXPECT_EQ(m->Tools.at("node"), ">=20.11.1");
  EXPECT_EQ(m->Roles.at("ci").Tools.at("node"), "20.11.1");
  // The folder does not exist, so the read fails and its error is passed on.
  EXPECT_FALSE(LoadManifest(dir.sub("nowhere")));
}

}  // namespace
}  // namespace qvl::envstate
