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
      {"escape", kBadPathMessage},           // the link itself leads out
      {"escape/new/deeper", kBadPathMessage},  // not made yet, but under the link
      {"/.git", kGitPathMessage},            // the .git test comes first
      {"a//.GIT", kGitPathMessage},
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

TEST(ResolveInside, FolderThatIsALinkAndGitSegmentsAllowed) {
  testutil::TempDir tmp("resolve");
  ASSERT_TRUE(base::MkdirAll(tmp.sub("real/sub"), 0755));
  ASSERT_EQ(::symlink(tmp.sub("real").c_str(), tmp.sub("ws").c_str()), 0);
  // The folder itself may be a link; the lexical path comes back.
  auto p = resolveInside(tmp.sub("ws"), "sub/file");
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(*p, tmp.sub("ws/sub/file"));
  // Only checkedPath keeps out of .git.
  EXPECT_TRUE(resolveInside(tmp.sub("ws"), ".git/config"));
  EXPECT_FALSE(resolveInside(tmp.sub("missing"), "a"));  // the folder cannot be resolved
}

TEST(ValidRef, Cases) {
  for (const char* ok : {"main", "feature/x", "v1.2", "a-b"}) EXPECT_TRUE(validRef(ok)) << ok;
  for (const char* bad : {"", "-x", "--upload-pack=evil", "a b", "a\tb", "a\nb", "a\rb"}) {
    auto r = validRef(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(), kBadRefMessage);
    EXPECT_TRUE(Is(r.error(), ErrBadInput));
  }
}

}  // namespace
}  // namespace qvl::workspace
