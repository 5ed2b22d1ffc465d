#include "runner/internal/workspaces/workspace/rooms.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/base/files.hpp"
#include "platform/testutil/fixture.hpp"
#include "runner/internal/git/gittest/gittest.hpp"
#include "runner/internal/workspaces/workspace/manager.hpp"
#include "runner/internal/workspaces/workspace/worktree.hpp"

namespace qvl::workspace {
namespace {

using namespace std::chrono_literals;

TEST(SafeSegment, Cases) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"Plan: beta", "Plan--beta"},
      {"Ana María", "Ana-Mar-a"},  // one "-" for the two bytes of "í"
      {"/", "-"},
      {"", "unnamed"},
      {"..", "--"},
      {"a_b-C9", "a_b-C9"},
      {"\xF0\x9F\x98\x80x", "-x"},   // a four-byte character
      {"\xC3(", "--"},               // a lead byte without its follower counts alone
      {"-rf", "-rf"},                // the branch prefix keeps it from reading as an option
  };
  for (const auto& c : cases) EXPECT_EQ(safeSegment(c.in), c.want) << c.in;
  EXPECT_EQ(roomBranch("Plan: beta", "Ana María"), "qx/room/Plan--beta/Ana-Mar-a");
}

class Rooms : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_.Write("a.txt", "one\n");
    repo_.Commit("first");
    m_.Root = base::Dir(repo_.path());
  }
  gittest::Repo repo_;
  Manager m_;
  Context ctx_ = Context::Background();
};

TEST_F(Rooms, EnsureReleaseAndEnsureAgain) {
  auto first = m_.EnsureRoomWorktree(ctx_, "repo", "Plan: beta", "Ana María");
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_TRUE(first->Fresh);
  EXPECT_EQ(first->Path, base::Join(m_.Root, ".worktrees", "repo", "room", "Plan--beta", "Ana-Mar-a"));
  EXPECT_EQ(first->Branch, "qx/room/Plan--beta/Ana-Mar-a");
  EXPECT_EQ(gittest::RunGit(first->Path, {"rev-parse", "--abbrev-ref", "HEAD"}), first->Branch);

  auto second = m_.EnsureRoomWorktree(ctx_, "repo", "Plan: beta", "Ana María");
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->Fresh);
  EXPECT_EQ(second->Path, first->Path);
  EXPECT_EQ(second->Branch, first->Branch);

  // A commit on the room branch survives a release: the next ensure checks
  // the branch out again instead of making it anew.
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(first->Path, "b.txt"), "two\n", 0644));
  gittest::RunGit(first->Path, {"add", "-A"});
  gittest::RunGit(first->Path, {"commit", "-q", "-m", "room work"});
  const std::string tip = gittest::RunGit(first->Path, {"rev-parse", "HEAD"});
  ASSERT_TRUE(m_.ReleaseRoomWorktree(ctx_, "repo", "Plan: beta", "Ana María", false));
  EXPECT_FALSE(base::Exists(first->Path));
  EXPECT_EQ(repo_.Git({"rev-parse", "refs/heads/" + first->Branch}), tip);
  auto again = m_.EnsureRoomWorktree(ctx_, "repo", "Plan: beta", "Ana María");
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_TRUE(again->Fresh);
  EXPECT_EQ(gittest::RunGit(again->Path, {"rev-parse", "HEAD"}), tip);

  // Releasing what is not there succeeds.
  EXPECT_TRUE(m_.ReleaseRoomWorktree(ctx_, "repo", "other", "nobody", false));
}

TEST_F(Rooms, Refusals) {
  for (auto [topic, who] : {std::pair{"", "p"}, std::pair{"t", ""}}) {
    auto r = m_.EnsureRoomWorktree(ctx_, "repo", topic, who);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrBadInput));
    EXPECT_EQ(r.error().Message(), kRoomNamesMessage);
  }
  auto bad = m_.EnsureRoomWorktree(ctx_, "../etc", "t", "p");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), kBadIDMessage);
}

TEST_F(Rooms, DirtyReleaseNeedsForce) {
  auto got = m_.EnsureRoomWorktree(ctx_, "repo", "t", "p");
  ASSERT_TRUE(got);
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(got->Path, "a.txt"), "changed\n", 0644));
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(got->Path, "new.txt"), "new\n", 0644));
  auto refused = m_.ReleaseRoomWorktree(ctx_, "repo", "t", "p", false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "2 uncommitted file(s) in this participant's worktree — commit them, or release with force");
  EXPECT_TRUE(base::Exists(got->Path));
  ASSERT_TRUE(m_.ReleaseRoomWorktree(ctx_, "repo", "t", "p", true));
  EXPECT_FALSE(base::Exists(got->Path));
}

void age(const std::string& path, int64_t seconds) {
  ASSERT_TRUE(testutil::AgeFile(path, std::chrono::seconds(seconds)));
}

TEST_F(Rooms, SweepTakesOnlyIdleCleanWorktrees) {
  auto idle = m_.EnsureRoomWorktree(ctx_, "repo", "t", "idle");
  auto dirty = m_.EnsureRoomWorktree(ctx_, "repo", "t", "dirty");
  auto recent = m_.EnsureRoomWorktree(ctx_, "repo", "u", "recent");
  ASSERT_TRUE(idle && dirty && recent);
  // A change to a file inside a subfolder does not touch the worktree
  // folder's own time; a new file at its top would.
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(dirty->Path, "a.txt"), "changed\n", 0644));
  age(idle->Path, 25 * 3600);
  age(dirty->Path, 25 * 3600);
  age(recent->Path, 3600);
  auto n = m_.SweepAllRoomWorktrees(ctx_, 24h);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 1);
  EXPECT_FALSE(base::Exists(idle->Path));
  EXPECT_TRUE(base::Exists(dirty->Path));
  EXPECT_TRUE(base::Exists(recent->Path));
  // A workspace without room worktrees sweeps nothing and fails nothing.
  Manager empty{.Root = m_.Root};
  auto none = empty.SweepRoomWorktrees(ctx_, "repo-none", 24h);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);
}

// A listener on 127.0.0.1:`port` for the test's length; -1 when it could
// not be taken.
int holdPort(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A base port whose candidates are free here: ports on a shared machine
// come and go, so the test looks for a quiet range instead of assuming one.
int quietBase() {
  // Below the kernel's range for outgoing connections (32768 and up), so
  // no connection of another test takes a port between the look and the
  // use, and below 10000, where the end-to-end tests pick their runners'
  // ports, so that a runner started meanwhile does not take one either; a
  // range of its own, apart from the runner's rooms test, which may run at
  // the same time.
  for (int base_port = 6000; base_port < 9900; base_port += 100) {
    bool quiet = true;
    for (int p = base_port + 1; p <= base_port + 8 && quiet; ++p) {
      const int fd = holdPort(p);
      quiet = fd >= 0;
      if (fd >= 0) ::close(fd);
    }
    if (quiet) return base_port;
  }
  return 0;
}

TEST_F(Rooms, LanePorts) {
  const int base_port = quietBase();
  ASSERT_GT(base_port, 0);
  repo_.Write(".quorvel/lane.json", "{\"port\": " + std::to_string(base_port) + "}");
  repo_.Commit("lane");
  // The main checkout gets none.
  EXPECT_EQ(m_.LanePort(repo_.path()), 0);
  EXPECT_EQ(m_.LanePort(""), 0);

  const int busy = holdPort(base_port + 1);
  ASSERT_GE(busy, 0);
  auto one = m_.EnsureRoomWorktree(ctx_, "repo", "t", "one");
  auto two = m_.EnsureRoomWorktree(ctx_, "repo", "t", "two");
  ASSERT_TRUE(one && two);
  EXPECT_EQ(m_.LanePort(one->Path), base_port + 2);  // base + 1 is another program's
  ::close(busy);
  EXPECT_EQ(m_.LanePort(one->Path), base_port + 2);  // kept once base + 1 is free again
  EXPECT_EQ(m_.LanePort(two->Path), base_port + 1);
  // Through a link, the worktree's real path counts.
  const std::string link = repo_.Beside("link-to-one");
  ASSERT_EQ(::symlink(one->Path.c_str(), link.c_str()), 0);
  EXPECT_EQ(m_.LanePort(link), base_port + 2);
  EXPECT_EQ(m_.lanePortOf(link), base_port + 2);
  // A new manager (a restarted runner) reads the same file.
  Manager later{.Root = m_.Root};
  EXPECT_EQ(later.lanePortOf(two->Path), base_port + 1);

  // The list shows it; a removal forgets it, and the port goes to the next.
  auto list = m_.Worktrees(ctx_, repo_.path());
  ASSERT_TRUE(list);
  int shown = 0;
  for (const auto& e : *list) {
    if (realPath(e.Path) == realPath(one->Path)) shown = e.Port;
    if (e.Main) {
      EXPECT_FALSE(ToJSON(e).contains("port"));
    }
  }
  EXPECT_EQ(shown, base_port + 2);
  ASSERT_TRUE(m_.RemoveWorktree(ctx_, repo_.path(), one->Path, false));
  EXPECT_EQ(m_.lanePortOf(one->Path), 0);
  auto three = m_.EnsureRoomWorktree(ctx_, "repo", "t", "three");
  ASSERT_TRUE(three);
  EXPECT_EQ(m_.LanePort(three->Path), base_port + 2);

  // The file is written whole: no temporary is left beside it, and a file
  // that does not decode reads as empty and is replaced at the next write.
  auto names = base::ReadDir(base::Join(m_.Root, ".lane"));
  ASSERT_TRUE(names);
  ASSERT_EQ(names->size(), 1U);
  EXPECT_EQ((*names)[0].name, "ports.json");
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(m_.Root, ".lane", "ports.json"), "{\"ports\": {", 0644));
  EXPECT_EQ(m_.lanePortOf(two->Path), 0);
  EXPECT_EQ(m_.LanePort(two->Path), base_port + 1);
  auto text = base::ReadFile(base::Join(m_.Root, ".lane", "ports.json"));
  ASSERT_TRUE(text);
  auto doc = base::Unmarshal(*text);
  ASSERT_TRUE(doc) << *text;
  EXPECT_EQ((*doc)["ports"][realPath(two->Path)].as_int(), base_port + 1);
  EXPECT_FALSE((*doc)["at"].as_string().empty());
}

TEST_F(Rooms, LanePortBase) {
  struct Case {
    std::string lane;  // empty: no file
    int want_base;
  };
  const Case cases[] = {{"", 5300}, {"{\"port\": 80}", 5300}, {"{\"port\": 70000}", 5300},
                        {"not json", 5300}, {"{\"port\": 65000}", 65000}};
  int i = 0;
  for (const auto& c : cases) {
    auto wt = m_.EnsureRoomWorktree(ctx_, "repo", "base", "p" + std::to_string(i++));
    ASSERT_TRUE(wt);
    if (!c.lane.empty()) {
      ASSERT_TRUE(base::MkdirAll(base::Join(wt->Path, ".quorvel"), 0755));
      ASSERT_TRUE(base::WriteFileAtomic(base::Join(wt->Path, ".quorvel", "lane.json"), c.lane, 0644));
    }
    const int got = m_.LanePort(wt->Path);
    // Other programs may hold some candidates; the port stays in the range.
    EXPECT_GT(got, c.want_base) << c.lane;
    EXPECT_LE(got, c.want_base + 40) << c.lane;
  }
}

}  // namespace
}  // namespace qvl::workspace
