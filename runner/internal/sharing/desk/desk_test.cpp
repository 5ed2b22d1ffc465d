#include "runner/internal/sharing/desk/desk.hpp"

#include <gtest/gtest.h>

#include "platform/base/files.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::desk {
namespace {

inline constexpr Sentinel ErrDown{"engine down"};

// An engine of the test's own: its containers and what it was asked.
struct FakeDocker : Docker {
  std::vector<Container> containers;
  std::vector<std::string> calls;
  bool down = false;
  bool run_fails = false;
  Spec last{};
  Result<> EnsureNetwork(const Context&, std::string_view name) override {
    calls.push_back("network " + std::string(name));
    if (down) return Fail(Error(ErrDown));
    return {};
  }
  Result<std::vector<Container>> ListLabeled(const Context&, std::string_view) override {
    if (down) return Fail(Error(ErrDown));
    return containers;
  }
  Result<> RemoveContainer(const Context&, std::string_view id, bool force) override {
    calls.push_back("rm " + std::string(id) + (force ? " force" : ""));
    return {};
  }
  Result<std::string> Run(const Context&, const Spec& spec) override {
    calls.push_back("run " + spec.Name);
    last = spec;
    if (run_fails) return Failf("the engine refused the container");
    return std::string("id-") + spec.Hostname;
  }
  bool unavailable(const Error& err) const override { return Is(err, ErrDown); }
};

Container labelled(std::string name, std::string size = "1600x900") {
  return Container{.id = "id-" + name, .name = "quorvel-desk-" + name, .image = "img", .state = "running",
                   .labels = {{"quorvel.desk", name}, {"quorvel.desk.size", size}}, .created = {}};
}

struct Fixture {
  testutil::TempDir home;
  std::shared_ptr<FakeDocker> d = std::make_shared<FakeDocker>();
  std::vector<std::string> doors;
  Manager m;
  explicit Fixture(int max = 2)
      : m({.Home = home.path(), .Max = max, .CPUs = 1.5, .MemoryBytes = 1 << 30, .Size = "1600x900", .FPS = 30}, d,
          {.Open = [this](std::string_view n, const std::string& sock) -> Result<> {
             doors.push_back("open " + std::string(n) + " " + sock);
             return {};
           },
           .Close = [this](std::string_view n) { doors.push_back("close " + std::string(n)); }}) {}
};

TEST(Names, AndSizes) {
  for (const char* ok : {"a", "main", "desk-1", "abcdefghijklmnopqrstuvwx"}) EXPECT_TRUE(ValidName(ok)) << ok;
  for (const char* bad : {"", "Desk", "1desk", "abcdefghijklmnopqrstuvwxy", "a_b", "-a"}) {
    EXPECT_FALSE(ValidName(bad)) << bad;
  }
  for (const char* ok : {"640x480", "3840x2160", "1920x1080"}) EXPECT_TRUE(ValidSize(ok)) << ok;
  for (const char* bad : {"639x480", "3841x2160", "1920x2161", "1920x479", "01920x1080", "1920X1080", "x", ""}) {
    EXPECT_FALSE(ValidSize(bad)) << bad;
  }
  EXPECT_EQ(FreeName({Desk{.name = "desk-1"}, Desk{.name = "desk-3"}}), "desk-2");
}

TEST(Manager, ListsValidDesksMainFirst) {
  Fixture f;
  f.d->containers = {labelled("zeta"), labelled("main"), labelled("Bad Name"), labelled("alpha")};
  auto list = f.m.List(Context::Background());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].name, "main");
  EXPECT_EQ((*list)[1].name, "alpha");
  EXPECT_EQ((*list)[2].name, "zeta");
  EXPECT_EQ((*list)[1].size, "1600x900");
  f.d->down = true;
  auto down = f.m.List(Context::Background());
  ASSERT_FALSE(down);
  EXPECT_EQ(deskCode(down.error()).code, "desk_no_docker");
  EXPECT_EQ(deskCode(down.error()).status, 503);
}

TEST(Manager, CreatesWithItsContainerRequest) {
  Fixture f;
  f.d->containers = {labelled("desk-1"), labelled("desk-3")};
  auto made = Manager({.Home = f.home.path(), .Max = 5, .CPUs = 1.5, .MemoryBytes = 1 << 30, .Size = "1600x900",
                       .FPS = 30},
                      f.d, {})
                  .Create(Context::Background(), " ", "quorvel/desk:test", "");
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_EQ(made->name, "desk-2");
  EXPECT_EQ(made->screen, "desk-2");
  EXPECT_EQ(made->state, "running");
  EXPECT_EQ(made->size, "1600x900");
  const Spec& s = f.d->last;
  EXPECT_EQ(s.Name, "quorvel-desk-desk-2");
  EXPECT_EQ(s.Network, "quorvel-desks");
  EXPECT_EQ(s.Env.at("DESK_FPS"), "30");
  EXPECT_EQ(s.NanoCPUs, 1'500'000'000);
  EXPECT_EQ(s.CapDrop, std::vector<std::string>{"ALL"});
  EXPECT_EQ(s.PidsLimit, 1024);
  EXPECT_TRUE(s.Init);
  EXPECT_EQ(s.MountTarget, "/run/quorvel");
  auto st = base::Stat(s.MountSource);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->mode & 0777, 0755);
}

TEST(Manager, RefusalsAndTheirCodes) {
  Fixture f(1);
  f.d->containers = {labelled("main"), labelled("one")};
  struct Case {
    std::string name, image, size;
    int status;
    std::string code;
  };
  for (const Case& c : std::vector<Case>{{"Upper", "i", "", 400, "desk_bad_name"},
                                         {std::string(25, 'a'), "i", "", 400, "desk_bad_name"},
                                         {"one", "i", "", 409, "desk_exists"},
                                         {"two", "i", "", 409, "desk_limit"},
                                         {"main2", "i", "", 409, "desk_limit"}}) {
    auto r = f.m.Create(Context::Background(), c.name, c.image, c.size);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(deskCode(r.error()).status, c.status) << c.name;
    EXPECT_EQ(deskCode(r.error()).code, c.code) << c.name;
  }
  auto limit = f.m.Create(Context::Background(), "two", "i", "");
  ASSERT_FALSE(limit);
  EXPECT_EQ(limit.error().Message(),
            "this machine already runs as many sandboxes as it allows (1); remove one with qvl desk rm <name>");
  f.d->containers = {labelled("one")};
  auto size = f.m.Create(Context::Background(), "main", "i", "10x10");
  ASSERT_FALSE(size) << "main is not counted against the limit, but its size is checked";
  EXPECT_EQ(size.error().Message(), "desk size \"10x10\": use WIDTHxHEIGHT, for example 1920x1080");
  EXPECT_EQ(deskCode(size.error()).code, "desk_failed");
  auto no_image = f.m.Create(Context::Background(), "main", "", "");
  ASSERT_FALSE(no_image);
  EXPECT_TRUE(Is(no_image.error(), ErrNoImage));
}

TEST(Manager, AFailedStartLeavesNothingBehind) {
  Fixture f;
  f.d->run_fails = true;
  auto r = f.m.Create(Context::Background(), "desk-9", "img", "1920x1080");
  ASSERT_FALSE(r);
  EXPECT_EQ(f.doors, (std::vector<std::string>{"open desk-9 " + f.m.Socket("desk-9"), "close desk-9"}));
  EXPECT_EQ(f.d->calls.back(), "rm quorvel-desk-desk-9 force");
  EXPECT_FALSE(base::Exists(base::Join(f.home.path(), "desks", "desk-9")));
}

TEST(Manager, RemovesContainerDoorAndFolder) {
  Fixture f;
  ASSERT_TRUE(f.m.Create(Context::Background(), "desk-1", "img", ""));
  f.d->containers = {labelled("desk-1")};
  ASSERT_TRUE(f.m.Remove(Context::Background(), "desk-1"));
  EXPECT_EQ(f.d->calls.back(), "rm id-desk-1 force");
  EXPECT_EQ(f.doors.back(), "close desk-1");
  EXPECT_FALSE(base::Exists(base::Join(f.home.path(), "desks", "desk-1")));
  f.d->containers.clear();
  auto missing = f.m.Remove(Context::Background(), "desk-1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(deskCode(missing.error()).code, "desk_missing");
  // A desk whose container vanished still has its folder cleaned up.
  ASSERT_TRUE(base::MkdirAll(base::Join(f.home.path(), "desks", "ghost"), 0755));
  EXPECT_TRUE(f.m.Remove(Context::Background(), "ghost"));
  EXPECT_FALSE(base::Exists(base::Join(f.home.path(), "desks", "ghost")));
  EXPECT_EQ(deskCode(f.m.Remove(Context::Background(), "Bad").error()).code, "desk_bad_name");
}

}  // namespace
}  // namespace qvl::desk
