#include "runner/internal/workspaces/workspace/manager.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/base/files.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::workspace {
namespace {

TEST(Manager, DirChecksTheID) {
  Manager m{.Root = "/r"};
  EXPECT_EQ(*m.dir("proj-1.x_y"), "/r/proj-1.x_y");
  for (const char* bad : {"", ".", "..", "a/b", "a\\b", "sp ace", "ü"}) {
    auto d = m.dir(bad);
    ASSERT_FALSE(d) << bad;
    EXPECT_TRUE(Is(d.error(), ErrBadInput));
    EXPECT_EQ(d.error().Message(), kBadIDMessage);
  }
  EXPECT_TRUE(m.dir("..."));  // only "." and ".." are special
}

TEST(CheckedPath, Cases) {
  testutil::TempDir tmp("checked");
  const std::string root = tmp.path();
  ASSERT_TRUE(base::MkdirAll(base::Join(root, "ws", "inner"), 0755));
  ASSERT_TRUE(base::MkdirAll(base::Join(root, "outside"), 0755));
  ASSERT_EQ(::symlink(base::Join(root, "outside").c_str(), base::Join(root, "ws", "escape").c_str()), 0);
  ASSERT_EQ(::symlink("inner", base::Join(root, "ws", "stay").c_str()), 0);
  const std::string ws = base::Join(root, "ws");

  struct Case {
    std::string rel;
    std::string_view refusal;  // empty: accepted
  };
  const Case cases[] = {
      {"a/b.txt", ""},
      {"inner/new/file", ""},
      {"stay/x", ""},  // a link that stays inside
      {".git/config", kGitPathMessage},
      {"src/.Git", kGitPathMessage},
      {"", kBadPathMessage},
      {"/etc/passwd", kBadPathMessage},
      {"a\\b", kBadPathMessage},
      {"a//b", kBadPathMessage},
      {"a/./b", kBadPathMessage},
      {"a/../../b", kBadPathMessage},
      {"a/", kBadPathMessage},
      {"escape/secret", kBadPathMessage},
  };
  for (const auto& c : cases) {
    auto p = checkedPath(ws, c.rel);
    if (c.refusal.empty()) {
      ASSERT_TRUE(p) << c.rel << ": " << p.error().Message();
      EXPECT_EQ(*p, base::Join(ws, c.rel));
    } else {
      ASSERT_FALSE(p) << c.rel;
      EXPECT_EQ(p.error().Message(), c.refusal) << c.rel;
      EXPECT_TRUE(Is(p.error(), ErrBadInput));
    }
  }
}

}  // namespace
}  // namespace qvl::workspace
