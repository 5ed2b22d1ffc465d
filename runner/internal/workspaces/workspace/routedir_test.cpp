#include "runner/internal/workspaces/workspace/routedir.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/base/files.hpp"
#include "platform/net/http.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::workspace {
namespace {

// The folder a route is answered from is where the workspace physically
// is, through a link under the root and through a linked folder above the
// target alike; anything that is not a directory is "not found".
TEST(RoutePhysicalDir, ResolvesLinksAndRefusesWhatIsNoFolder) {
  testutil::TempDir tmp{"routedir"};
  const std::string root = tmp.path() + "/root";
  const std::string out = tmp.path() + "/outside";
  ASSERT_TRUE(base::MkdirAll(root + "/plain"));
  ASSERT_TRUE(base::MkdirAll(out + "/real/sub"));
  ASSERT_TRUE(base::WriteFileAtomic(root + "/file", "x"));
  ASSERT_EQ(::symlink((out + "/real").c_str(), (root + "/linked").c_str()), 0);
  ASSERT_EQ(::symlink("real", (out + "/hop").c_str()), 0);
  ASSERT_EQ(::symlink((out + "/hop/sub").c_str(), (root + "/deep").c_str()), 0);
  ASSERT_EQ(::symlink("file", (root + "/tofile").c_str()), 0);
  ASSERT_EQ(::symlink((out + "/gone").c_str(), (root + "/dangling").c_str()), 0);
  const Manager m{.Root = root};
  const std::string real_out = physicalDir(out);

  struct Case {
    std::string id;
    int status;  // 0: answered from a folder
    std::string want;
  };
  const Case cases[] = {
      {"plain", 0, physicalDir(root) + "/plain"},
      {"linked", 0, real_out + "/real"},
      {"deep", 0, real_out + "/real/sub"},
      {"file", 404, ""},
      {"tofile", 404, ""},
      {"dangling", 404, ""},
      {"missing", 404, ""},
      {"..", 400, ""},
      {"a/b", 400, ""},
  };
  for (const Case& c : cases) {
    net::ResponseRecorder w;
    auto got = routePhysicalDir(w, m, c.id);
    if (c.status == 0) {
      ASSERT_TRUE(got) << c.id << ": " << w.Body();
      EXPECT_EQ(*got, c.want) << c.id;
      // The same folder as resolving each component in turn gives.
      EXPECT_EQ(*got, physicalDir(root + "/" + c.id)) << c.id;
      EXPECT_FALSE(w.HeaderWritten()) << c.id;
    } else {
      EXPECT_FALSE(got) << c.id;
      EXPECT_EQ(w.Code(), c.status) << c.id;
      if (c.status == 404) EXPECT_NE(w.Body().find("workspace not found"), std::string::npos) << c.id;
    }
  }

  // A link moved to another folder is followed at the next request.
  ASSERT_EQ(::unlink((root + "/linked").c_str()), 0);
  ASSERT_EQ(::symlink((root + "/plain").c_str(), (root + "/linked").c_str()), 0);
  net::ResponseRecorder w;
  EXPECT_EQ(routePhysicalDir(w, m, "linked").value_or("<none>"), physicalDir(root) + "/plain");
}

}  // namespace
}  // namespace qvl::workspace
