/*
 * Checks the desk manager against an in-memory container engine: which names and sizes pass, how
 * refusals are coded, what a container is made from, what gets cleaned up and when the built-in
 * image is built. Fixture joins a Manager to a FakeDocker and to door hooks that note each opening
 * and closing. A test first sets the engine's containers and failure switches, then calls the
 * manager, then reads what the engine and the doors recorded. Desk folders are real ones under a
 * temporary home, and the tar test has the system's tar read the archive.
 */
#include "runner/internal/sharing/desk/desk.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::desk {
namespace {

// The one error that FakeDocker::unavailable recognises, which lets the tests tell an unreachable
// engine from one that merely refuses.
inline constexpr Sentinel ErrDown{"engine down"};

// An engine of the test's own: its containers and what it was asked.
struct FakeDocker : Docker {
  // Handed out by ListLabeled as it stands. Run and RemoveContainer leave it alone, so a test must
  // itself add a desk it created or clear one it removed.
  std::vector<Container> containers;
  // In the order received. Listing and starting add nothing, so front() and back() are not shifted
  // by them.
  std::vector<std::string> calls;
  // Fails the image question, the network and the listing; Build, Run and RemoveContainer still
  // succeed.
  bool down = false;
  bool run_fails = false;
  bool has_image = false;
  std::string built_tar;
  Spec last{};
  Result<> Build(const Context&, std::string_view tag, const std::string& tar, const Progress& p) override {
    calls.push_back("build " + std::string(tag));
    built_tar = tar;
    if (p) p("Step 1/9 : FROM node");
    return {};
  }
  Result<bool> HasImage(const Context&, std::string_view ref) override {
    calls.push_back("has " + std::string(ref));
    if (down) return Fail(Error(ErrDown));
    // The same answer for every reference, and Build does not change it: a test that wants the
    // image present after a build sets has_image itself.
    return has_image;
  }
  Result<> Start(const Context&, std::string_view) override { return {}; }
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
    // The identifier is kept as passed, which shows whether the manager removed by container name
    // or by engine id.
    calls.push_back("rm " + std::string(id) + (force ? " force" : ""));
    return {};
  }
  Result<std::string> Run(const Context&, const Spec& spec) override {
    calls.push_back("run " + spec.Name);
    last = spec;
    // Fails only after the call and its spec are recorded. The error is not ErrDown, so it counts
    // as a refusal by a running engine.
    if (run_fails) return Failf("the engine refused the container");
    return std::string("id-") + spec.Hostname;
  }
  bool unavailable(const Error& err) const override { return Is(err, ErrDown); }
};

// Puts the name into the id, the container name and the label without checking it, so a test can
// also plant a desk whose name is not valid.
Container labelled(std::string name, std::string size = "1600x900") {
  return Container{.ID = "id-" + name, .Name = "quorvel-desk-" + name, .Image = "img", .State = "running",
                   .Labels = {{"quorvel.desk", name}, {"quorvel.desk.size", size}}, .CreatedAt = {}};
}

// The members above m must stay above it: its initialisers read home and d, and they are built in
// the order declared. The hooks capture this, so a Fixture has to stay where it was made.
// HostProgram is left empty, so f.m can only create desks from a named image.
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
  // The longest accepted name has 24 letters, a to x; the refused one below adds y and has 25.
  for (const char* ok : {"a", "main", "desk-1", "abcdefghijklmnopqrstuvwx"}) EXPECT_TRUE(ValidName(ok)) << ok;
  for (const char* bad : {"", "Desk", "1desk", "abcdefghijklmnopqrstuvwxy", "a_b", "-a"}) {
    EXPECT_FALSE(ValidName(bad)) << bad;
  }
  for (const char* ok : {"640x480", "3840x2160", "1920x1080"}) EXPECT_TRUE(ValidSize(ok)) << ok;
  // The first four miss a bound by one: width 640 to 3840, height 480 to 2160. The others show
  // that a leading zero, a capital X and missing numbers are refused too.
  for (const char* bad : {"639x480", "3841x2160", "1920x2161", "1920x479", "01920x1080", "1920X1080", "x", ""}) {
    EXPECT_FALSE(ValidSize(bad)) << bad;
  }
  EXPECT_EQ(FreeName({Desk{.name = "desk-1"}, Desk{.name = "desk-3"}}), "desk-2");
}

TEST(Manager, ListsValidDesksMainFirst) {
  Fixture f;
  // "Bad Name" is dropped without failing the whole list, so three of the four remain. "main"
  // comes ahead of "alpha" although it sorts after it.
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
  // A manager of its own, because the two desks listed would already fill the fixture's limit of
  // 2. It has no hooks, so a create must work with both unset. The blank name counts as empty and
  // becomes the first free one, desk-2.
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
  // 1.5 CPUs times 1,000,000,000.
  EXPECT_EQ(s.NanoCPUs, 1'500'000'000);
  EXPECT_EQ(s.CapDrop, std::vector<std::string>{"ALL"});
  EXPECT_EQ(s.PidsLimit, 1024);
  EXPECT_TRUE(s.Init);
  ASSERT_EQ(s.Mounts.size(), 1u);
  EXPECT_EQ(s.Mounts[0].ContainerPath, "/run/quorvel");
  EXPECT_TRUE(s.Mounts[0].Writable);
  EXPECT_EQ(s.Labels, (std::map<std::string, std::string>{{"quorvel.desk", "desk-2"}, {"quorvel.desk.size", "1600x900"}}));
  EXPECT_EQ(s.SecurityOpt, std::vector<std::string>{"no-new-privileges"});
  // 512 MiB.
  EXPECT_EQ(s.ShmBytes, 536870912);
  EXPECT_EQ(s.Restart, "unless-stopped");
  EXPECT_EQ(s.Hostname, "desk-2");
  EXPECT_TRUE(s.Cmd.empty());
  EXPECT_TRUE(s.Ports.empty());
  // The mounted folder must really exist on the host. The mask drops the file type bits and leaves
  // the permissions.
  auto st = base::Stat(s.Mounts[0].HostPath);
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
  // The limit is 1 and "one" already fills it. "one" still gets desk_exists, so the existing name
  // is checked before the limit. "main2" is refused, so only the exact name "main" is exempt.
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
  // "one" fills the limit, yet "main" gets past it and fails on its size. That error has no code
  // of its own and falls to desk_failed.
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
  // The door was opened before the container was tried, so the failure has to close it again.
  EXPECT_EQ(f.doors, (std::vector<std::string>{"open desk-9 " + f.m.Socket("desk-9"), "close desk-9"}));
  // Run gave back no id, so the removal goes by container name.
  EXPECT_EQ(f.d->calls.back(), "rm quorvel-desk-desk-9 force");
  EXPECT_FALSE(base::Exists(base::Join(f.home.path(), "desks", "desk-9")));
}

TEST(Manager, RemovesContainerDoorAndFolder) {
  Fixture f;
  ASSERT_TRUE(f.m.Create(Context::Background(), "desk-1", "img", ""));
  f.d->containers = {labelled("desk-1")};
  ASSERT_TRUE(f.m.Remove(Context::Background(), "desk-1"));
  // Here the container was found in the listing, so its id is used.
  EXPECT_EQ(f.d->calls.back(), "rm id-desk-1 force");
  EXPECT_EQ(f.doors.back(), "close desk-1");
  EXPECT_FALSE(base::Exists(base::Join(f.home.path(), "desks", "desk-1")));
  // With container and folder both gone, nothing is left to remove and the answer is desk_missing.
  // A leftover folder alone, as for "ghost" below, is enough for success.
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

TEST(Image, TagFollowsEveryFile) {
  const std::vector<ContextFile> a = {{"image/Dockerfile", "FROM x\n"}, {"image/entry.sh", "#!/bin/sh\n"}};
  const std::string tag = ImageTag(a);
  ASSERT_TRUE(tag.starts_with("quorvel/desk:")) << tag;
  EXPECT_EQ(tag.size(), std::string("quorvel/desk:").size() + 12);
  EXPECT_EQ(tag, ImageTag(a));
  auto b = a;
  // One added space must change the tag.
  b[1].data = "#!/bin/sh \n";
  EXPECT_NE(ImageTag(b), tag);
  // The path counts, and so does where one file ends and the next begins.
  EXPECT_NE(ImageTag({{"image/Dockerfile", "FROM x\n#!/bin/sh\n"}, {"image/entry.sh", ""}}), tag);
  EXPECT_NE(ImageTag({{"image/Dockerfile2", "FROM x\n"}, {"image/entry.sh", "#!/bin/sh\n"}}), tag);
  // The carried folder: its files in walk order, a Dockerfile among them.
  const auto& files = ImageFiles();
  ASSERT_FALSE(files.empty());
  // Capital D sorts before lowercase letters in byte order.
  EXPECT_EQ(files[0].path, "image/Dockerfile");
  EXPECT_NE(files[0].data.find("USER desk"), std::string_view::npos);
}

TEST(Image, ContextTarIsReadByTar) {
  testutil::TempDir dir;
  // 700 bytes overflow one 512-byte tar block, so the entry takes two, with 324 bytes of padding.
  const std::string entry(700, 'e');
  // "\x7f" and "ELF" are separate literals because E is a hexadecimal digit and would be read as
  // part of the escape.
  const std::vector<ContextFile> files = {{"image/Dockerfile", "FROM x\n"},
                                          {"image/entry.sh", entry},
                                          {"image/qvl-desk-host", "\x7f" "ELF"},
                                          {"image/sub/menu.xml", "<m/>"}};
  const std::string tar = ContextTar(files);
  EXPECT_EQ(tar.size() % 512, 0u);
  ASSERT_TRUE(base::WriteFileAtomic(dir.path() + "/c.tar", tar, 0644));
  auto listed = proc::Run(Context::Background(),
                          proc::Command{.argv = {"tar", "-tvf", dir.path() + "/c.tar"}, .timeout = std::chrono::seconds(30)});
  ASSERT_TRUE(listed) << listed.error().Message();
  ASSERT_EQ(listed->exit_code, 0) << listed->err;
  // Trimming removes the last newline, which would otherwise add an empty fifth line. Exactly four
  // lines also show that sub/ has no entry of its own.
  const auto lines = base::Split(base::TrimSpace(listed->out), "\n");
  ASSERT_EQ(lines.size(), 4u) << listed->out;
  struct Want {
    std::string mode, size, name;
  };
  const std::vector<Want> want = {{"-rw-r--r--", "7", "Dockerfile"},
                                  {"-rwxr-xr-x", "700", "entry.sh"},
                                  {"-rwxr-xr-x", "4", "qvl-desk-host"},
                                  {"-rw-r--r--", "4", "sub/menu.xml"}};
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_TRUE(lines[i].starts_with(want[i].mode)) << lines[i];
    EXPECT_NE(lines[i].find(" " + want[i].size + " 1970-01-01"), std::string::npos) << lines[i];
    // The space before the name proves that "image/" was stripped.
    EXPECT_TRUE(lines[i].ends_with(" " + want[i].name)) << lines[i];
  }
}

TEST(Manager, BuildsTheBuiltInImageOnce) {
  Fixture f;
  ASSERT_TRUE(base::WriteFileAtomic(f.home.path() + "/host", "host program", 0755));
  Manager m({.Home = f.home.path(), .Max = 5, .CPUs = 1, .MemoryBytes = 1 << 30, .Size = "1600x900", .FPS = 30,
             .HostProgram = f.home.path() + "/host"},
            f.d, {});
  std::vector<std::string> progress;
  // Each line is copied, since a string_view need not outlive the callback.
  auto made = m.Create(Context::Background(), "one", "", "", [&](std::string_view l) { progress.emplace_back(l); });
  ASSERT_TRUE(made) << made.error().Message();
  ASSERT_TRUE(made->image.starts_with("quorvel/desk:")) << made->image;
  EXPECT_EQ(f.d->last.Image, made->image);
  // The manager's own announcement comes first, then the engine's output passed through.
  EXPECT_EQ(progress, (std::vector<std::string>{"building the desk image once for this runner build, a few minutes",
                                                "Step 1/9 : FROM node"}));
  EXPECT_NE(std::find(f.d->calls.begin(), f.d->calls.end(), "build " + made->image), f.d->calls.end());
  // The host program travels in the context, executable, under its name.
  EXPECT_NE(f.d->built_tar.find("qvl-desk-host"), std::string::npos);
  // The tar is uncompressed, so a plain search finds the file's bytes.
  EXPECT_NE(f.d->built_tar.find("host program"), std::string::npos);
  // The engine has it now: no second build.
  f.d->has_image = true;
  f.d->calls.clear();
  ASSERT_TRUE(m.Create(Context::Background(), "two", "", ""));
  // The second create asks the engine again, under the same tag, before deciding not to build.
  EXPECT_EQ(f.d->calls.front(), "has " + made->image);
  for (const auto& c : f.d->calls) EXPECT_FALSE(c.starts_with("build ")) << c;
  // An unreachable engine while looking for the image is named as such.
  f.d->down = true;
  auto down = m.Create(Context::Background(), "three", "", "");
  ASSERT_FALSE(down);
  EXPECT_EQ(deskCode(down.error()).code, "desk_no_docker");
  // A host program that is not there fails the create, naming it.
  f.d->down = false;
  // The configuration of a manager is const, so another path needs another manager.
  Manager gone({.Home = f.home.path(), .Max = 5, .Size = "1600x900", .HostProgram = f.home.path() + "/none"}, f.d, {});
  auto missing = gone.Create(Context::Background(), "four", "", "");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("desk image: the screen host program")) << missing.error().Message();
}

}  // namespace
}  // namespace qvl::desk
