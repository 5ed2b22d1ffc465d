#include "runner/internal/workspaces/workspace/routedir.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/base/files.hpp"
#include "platform/net/http.hpp"
#include "platform/testutil/descriptors.hpp"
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

// A runner out of descriptors cannot look at a workspace: it says so, and
// never that the workspace or the path is not there or not allowed.
TEST(RoutePhysicalDir, OutOfDescriptorsIsAFailureNotAMissingWorkspace) {
  testutil::TempDir tmp{"routedir"};
  const std::string root = tmp.path() + "/root";
  ASSERT_TRUE(base::MkdirAll(root + "/plain"));
  ASSERT_TRUE(base::WriteFileAtomic(root + "/plain/a.txt", "x"));
  const Manager m{.Root = root};
  {
    net::ResponseRecorder w;
    ASSERT_TRUE(routePhysicalDir(w, m, "plain")) << w.Body();
    ASSERT_TRUE(checkedRealPath(root + "/plain", "a.txt"));
    net::ResponseRecorder refused;
    ASSERT_FALSE(routePhysicalDir(refused, m, "missing"));
    ASSERT_EQ(refused.Code(), 404);
  }
  std::optional<std::string> folder;
  Result<std::string> path;
  net::ResponseRecorder w;
  {
    testutil::NoFreeDescriptors full;
    ASSERT_TRUE(full.Full());
    folder = routePhysicalDir(w, m, "plain");
    path = checkedRealPath(root + "/plain", "a.txt");
  }
  EXPECT_FALSE(folder);
  EXPECT_EQ(w.Code(), 500) << w.Body();
  EXPECT_NE(w.Body().find("too many open files"), std::string::npos) << w.Body();
  ASSERT_FALSE(path);
  EXPECT_FALSE(Is(path.error(), ErrBadInput)) << path.error().Message();
  EXPECT_NE(path.error().Message().find("too many open files"), std::string::npos) << path.error().Message();
}

}  // namespace
}  // namespace qvl::workspace
