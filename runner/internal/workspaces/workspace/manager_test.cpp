#include "runner/internal/workspaces/workspace/manager.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>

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
  // The runner's own folders under the root are no workspaces, in any case.
  for (const char* own : {".fleet-runs", ".FLEET-RUNS", ".worktrees", ".warm"}) {
    auto d = m.dir(own);
    ASSERT_FALSE(d) << own;
    EXPECT_TRUE(Is(d.error(), ErrBadInput));
    EXPECT_EQ(d.error().Message(), kReservedIDMessage);
    EXPECT_FALSE(validID(own)) << own;
  }
  EXPECT_TRUE(m.dir(".fleet-runs2"));
}

TEST(IDSlug, Cases) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"feature/Login page", "feature-Login-page"},
      {"a  //  b", "a-b"},          // a run of other bytes is one '-'
      {"a--b_c.d", "a--b_c.d"},     // the id's own bytes stay as they are
      {" -x- ", "x"},               // no '-' at either end
      {"Ünïcode", "n-code"},        // each byte of a wide character counts
      {"!!!", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(idSlug(c.in), c.want) << c.in;
}

TEST(CheckedPath, Cases) {
  testutil::TempDir tmp("checked");
  const std::string root = tmp.path();
  ASSERT_TRUE(base::MkdirAll(base::Join(root, "ws", "inner"), 0755));
  ASSERT_TRUE(base::MkdirAll(base::Join(root, "outside"), 0755));
  ASSERT_EQ(::symlink(base::Join(root, "outside").c_str(), base::Join(root, "ws", "escape").c_str()), 0);
  ASSERT_EQ(::symlink("inner", base::Join(root, "ws", "stay").c_str()), 0);
  ASSERT_TRUE(base::MkdirAll(base::Join(root, "ws", ".git", "hooks"), 0755));
  ASSERT_EQ(::symlink(".git", base::Join(root, "ws", "g").c_str()), 0);
  ASSERT_EQ(::symlink("../.git/hooks", base::Join(root, "ws", "inner", "h").c_str()), 0);
  ASSERT_EQ(::symlink("../../outside", base::Join(root, "ws", "inner", "up").c_str()), 0);
  const std::string ws = base::Join(root, "ws");
  // Short names, and the path past PATH_MAX in all.
  std::string deep;
  while (deep.size() < PATH_MAX) deep += std::string(200, 'd') + "/";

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
      // A NUL would cut the path short below; the refusal says so.
      {std::string("..\0", 3), kNulPathMessage},
      {std::string("a.txt\0zzz", 9), kNulPathMessage},
      {std::string(".git\0", 5), kNulPathMessage},
      // Any other byte can be in a name on disk, so a name git lists is
      // taken back.
      {"a\nb", ""},
      {"a\x1b[2J", ""},
      {"caf\xe9.txt", ""},
      // Links are checked where they lead.
      {"g/config", kGitPathMessage},
      {"g/hooks/new", kGitPathMessage},
      {"inner/h/pre-commit", kGitPathMessage},
      {"inner/up/secret", kBadPathMessage},
      // A name or a path too long for any file is refused as such, not as
      // a path with dots or backslashes in it.
      {std::string(255, 'n'), ""},
      {std::string(256, 'n'), kLongPathMessage},
      {"inner/" + std::string(300, 'n') + "/x", kLongPathMessage},
      {deep + "f", kLongPathMessage},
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

// A home folder with the runner's workspaces in it, HOME pointing there.
class ServedPlace : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(base::MkdirAll(root + "/w", 0755)); }

  testutil::TempDir tmp{"places"};
  const std::string home = tmp.sub("home");
  const std::string root = home + "/.qvl/workspaces";
  testutil::ScopedEnv env{"HOME", home};
};

TEST_F(ServedPlace, PartsOfATreeForAWalkOfIt) {
  // A tree without a refused place asks nothing of a walk.
  EXPECT_FALSE(servedParts(root, root + "/w", PlaceUse{}));
  EXPECT_FALSE(servedParts(root, home + "/proj", PlaceUse{}));
  EXPECT_FALSE(servedParts(root, home + "/.ssh", PlaceUse{}));
  auto parts = servedParts(root, home, PlaceUse{});
  ASSERT_TRUE(parts);
  const std::pair<std::string_view, Served> cases[] = {
      {".ssh", Served::kNone},
      {".SSH/id_rsa", Served::kNone},
      {".netrc", Served::kNone},
      {".quorvel", Served::kNone},
      {".qvl", Served::kNone},
      {".config", Served::kEntry},
      {".config/gh", Served::kNone},
      {".config/nvim", Served::kAll},
      {"Library", Served::kEntry},
      {"proj", Served::kAll},
      {"proj/.ssh/id_rsa", Served::kAll},
      {"readme.txt", Served::kAll},
  };
  for (const auto& [rel, want] : cases) EXPECT_EQ(parts(rel), want) << rel;
}

TEST_F(ServedPlace, CredentialsAndStateAreNotServed) {
  const PlaceUse read{};
  const PlaceUse write{.write = true};
  const PlaceUse relayed_write{.write = true, .relayed = true};
  const PlaceUse relayed_read{.relayed = true};
  const PlaceUse tree{.write = true, .tree = true};
  struct Case {
    std::string folder;  // the workspace's real folder
    std::string real;    // what the request reaches
    PlaceUse use;
    std::string_view refusal;  // empty: served
  };
  const Case cases[] = {
      {home, home + "/notes.txt", read, ""},
      {home, home + "/.ssh/id_ed25519", read, kSecretPlaceMessage},
      {home, home + "/.SSH/id_ed25519", read, kSecretPlaceMessage},
      {home, home + "/.ssh", tree, kSecretPlaceMessage},
      {home, home + "/.sshfoo/x", read, ""},
      {home, home + "/.config/gh/hosts.yml", read, kSecretPlaceMessage},
      {home, home + "/.config", tree, kStatePlaceMessage},  // holds .config/quorvel and .config/gh
      {home, home + "/.config/nvim/init.lua", write, ""},
      {home, home + "/.codex/auth.json", read, kSecretPlaceMessage},
      {home, home + "/.codex/config.toml", read, ""},
      {home, home + "/.claude/.credentials.json", read, kSecretPlaceMessage},
      {home, home + "/.netrc", read, kSecretPlaceMessage},
      {home, home + "/.quorvel/m2m.token", read, kStatePlaceMessage},
      {home, home + "/Library/Application Support/com.quorvel.desktop/runner-token", read, kStatePlaceMessage},
      {home, root + "/w/a.txt", read, kStatePlaceMessage},
      {home, home + "/.bashrc", write, ""},
      {home, home + "/.bashrc", relayed_read, ""},
      {home, home + "/.bashrc", relayed_write, kStartupPlaceMessage},
      {home, home + "/.config/git/config", relayed_write, kStartupPlaceMessage},
      {home, home + "/.aws", PlaceUse{.write = true, .tree = true, .relayed = true}, kSecretPlaceMessage},
      // A workspace in the runner's own state folder is served, but not the
      // runner's folders beside it.
      {root + "/w", root + "/w/a.txt", relayed_write, ""},
      {root + "/w", root + "/w/.bashrc", relayed_write, ""},
      {home, root + "/.fleet-runs/run.json", read, kStatePlaceMessage},
      // A local folder the person opened inside a credential place is theirs
      // locally, never over the relay.
      {home + "/.ssh", home + "/.ssh/config", read, ""},
      {home + "/.ssh", home + "/.ssh/config", relayed_read, kSecretPlaceMessage},
  };
  for (const auto& c : cases) {
    auto r = servedPlace(root, c.folder, c.real, c.use);
    if (c.refusal.empty()) {
      EXPECT_TRUE(r) << c.real << ": " << r.error().Message();
    } else {
      ASSERT_FALSE(r) << c.real;
      EXPECT_TRUE(Is(r.error(), ErrForbiddenPlace));
      EXPECT_EQ(r.error().Message(), c.refusal) << c.real;
    }
  }
}

}  // namespace
}  // namespace qvl::workspace
