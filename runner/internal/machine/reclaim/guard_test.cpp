// The walls, the busy check and the open-files listing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "platform/proc/proc.hpp"
#include "platform/testutil/corpus.hpp"
#include "runner/internal/machine/reclaim/internal.hpp"
#include "runner/internal/machine/reclaim/fixture_test.hpp"

// Declared outside the namespace and with C linkage to match the name a libFuzzer entry point has.
// The last test passes it to the corpus replay.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::reclaim {
namespace {

using testing::Sandbox;
using testing::Q;
using testing::Write;


TEST(NewGuard, AcceptsProjectFoldersAndRefusesRootsThatAreTooWide) {
  Sandbox box;
  ASSERT_EQ(::symlink(box.code().c_str(), box.sub("code-link").c_str()), 0);
  Write(box.sub("file"), "x");
  ASSERT_TRUE(base::MkdirAll(box.sub("home/projects"), 0755).has_value());

  // Three of the four entries name the same folder: directly, through a link and with a trailing
  // slash. All come out as box.code(), and the duplicates are kept.
  auto ok = NewGuard({box.code(), box.sub("code-link"), box.sub("home/projects"), box.code() + "/"});
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  // Stored resolved, in the order given.
  EXPECT_EQ(ok->roots,
            (std::vector<std::string>{box.code(), box.code(), box.sub("home/projects"), box.code()}));

  struct Case {
    std::vector<std::string> roots;
    std::string want;
  };
  // Each list holds a root that fails at a different step of NewGuard. The last one starts with a
  // good root, which does not save the list: its second entry is cleaned to the sandbox folder,
  // which contains home.
  const std::vector<Case> cases = {
      {{}, "reclaim: no roots given, nothing to stay inside"},
      {{"code"}, "reclaim: root \"code\" is not an absolute path"},
      {{box.sub("none")}, "reclaim: root " + Q(box.sub("none")) + ": "},
      {{box.sub("file")}, "reclaim: root " + Q(box.sub("file")) + " is not a directory"},
      {{"/"}, "reclaim: root \"/\" is too wide, name a project or a folder of projects"},
      {{box.sub("home")}, "reclaim: root " + Q(box.sub("home")) + " is too wide, name a project or a folder of projects"},
      // The folder that holds the home folder, named through a link.
      {{box.code(), box.path() + "/code/.."},
       "reclaim: root " + Q(box.path() + "/code/..") + " is too wide, name a project or a folder of projects"},
  };
  for (const auto& c : cases) {
    auto g = NewGuard(c.roots);
    ASSERT_FALSE(g.has_value()) << c.want;
    // Only the start is compared, because the message for the missing folder goes on with the text
    // of the underlying error.
    EXPECT_TRUE(g.error().Message().starts_with(c.want)) << g.error().Message() << "\nwant: " << c.want;
  }
}

TEST(GuardCheck, RefusesEverythingButABuildFolderStrictlyInsideARoot) {
  Sandbox box;
  const std::string code = box.code();
  Write(code + "/app/package.json", "{}");
  Write(code + "/app/node_modules/x.js", "x");
  Write(code + "/app/file.js", "x");
  Write(code + "/app/src/other/keep.js", "x");
  Write(code + "/rust/Cargo.toml", "");
  Write(code + "/rust/target/debug/x", "x");
  Write(code + "/turbo/turbo.json", "{}");
  Write(code + "/turbo/.turbo/cache", "x");
  Write(code + "/bare/node_modules/x.js", "x");
  // A manifest that is a link does not count.
  Write(box.sub("elsewhere/package.json"), "{}");
  // This project has a real build folder, so only the linked package.json made next can cause its
  // refusal.
  Write(code + "/linkman/node_modules/x.js", "x");
  ASSERT_EQ(::symlink(box.sub("elsewhere/package.json").c_str(), (code + "/linkman/package.json").c_str()), 0);
  // A project reached through a linked folder, and a build folder that is a link.
  ASSERT_EQ(::symlink((code + "/app").c_str(), (code + "/via").c_str()), 0);
  Write(code + "/ln/package.json", "{}");
  // The folder ln has a proper manifest of its own, which leaves the link as the reason for
  // refusing ln/node_modules.
  ASSERT_EQ(::symlink((code + "/app/node_modules").c_str(), (code + "/ln/node_modules").c_str()), 0);
  Write(box.sub("outside/package.json"), "{}");
  Write(box.sub("outside/node_modules/x"), "x");
  Write(code + "/node_modules/package.json", "{}");

  // The second root lies inside the first and carries a build folder's name. It would pass as
  // something inside code, so its refusal shows that being a root wins.
  auto guard = NewGuard({code, code + "/node_modules"});
  ASSERT_TRUE(guard.has_value()) << guard.error().Message();

  // An empty reason means the path must pass. The map runs the cases in key order, not in the
  // order written, which is harmless because Check changes nothing on disk.
  const std::map<std::string, std::string> cases = {
      {"app/node_modules", ""},
      {"rust/target", ""},
      {"turbo/.turbo", ""},
      {"relative/node_modules", "refused \"relative/node_modules\": not an absolute path"},
      {code + "/app/node_modules/", "refused " + Q(code + "/app/node_modules/") + ": not a clean path"},
      {code + "//app/node_modules", "refused " + Q(code + "//app/node_modules") + ": not a clean path"},
      {code + "/app/./node_modules", "refused " + Q(code + "/app/./node_modules") + ": not a clean path"},
      {code + "/x/../app/node_modules", "refused " + Q(code + "/x/../app/node_modules") + ": not a clean path"},
      {"app/.next", "refused " + Q(code + "/app/.next") + ": lstat " + code + "/app/.next: no such file or directory"},
      {"ln/node_modules", "refused " + Q(code + "/ln/node_modules") + ": it is a symlink"},
      {"app/file.js", "refused " + Q(code + "/app/file.js") + ": not a directory"},
      {"via/node_modules", "refused " + Q(code + "/via/node_modules") + ": reached through a symlink (really " +
                               Q(code + "/app/node_modules") + ")"},
      {"node_modules", "refused " + Q(code + "/node_modules") + ": it is a root, not something inside one"},
      {box.sub("outside/node_modules"), "refused " + Q(box.sub("outside/node_modules")) + ": outside every root"},
      {"app/src", "refused " + Q(code + "/app/src") + ": not a known build directory"},
      {"bare/node_modules", "refused " + Q(code + "/bare/node_modules") + ": no manifest beside it (want one of package.json)"},
      {"linkman/node_modules",
       "refused " + Q(code + "/linkman/node_modules") + ": no manifest beside it (want one of package.json)"},
  };
  for (const auto& [rel, want] : cases) {
    // Keys are taken as below code unless they are absolute or start with "relative". That
    // exception lets a truly relative path reach the guard.
    const std::string path = rel.starts_with('/') || rel.starts_with("relative") ? rel : code + "/" + rel;
    auto r = guard->Check(path);
    if (want.empty()) {
      EXPECT_TRUE(r.has_value()) << path << ": " << r.error().Message();
    } else {
      ASSERT_FALSE(r.has_value()) << path;
      EXPECT_EQ(r.error().Message(), want);
    }
  }
  // When a path fails more than one test, the first in the guard's order
  // is the reason: shape, entry, links, roots, name, manifest, device.
  Write(box.sub("outside/src/x"), "x");
  // Made only now, because the table above needs app/.next to be missing. The link leads outside
  // every root, yet the refusal must name the link, as the entry is looked at before the roots.
  ASSERT_EQ(::symlink(box.sub("outside/node_modules").c_str(), (code + "/app/.next").c_str()), 0);
  // Gives bare/node_modules device 2 and its parent device 1, so it would also fail as a mount
  // point. The missing manifest must still be the reason reported.
  guard->deviceOf = [&](const std::string& p) -> Result<uint64_t> { return p.ends_with("/bare/node_modules") ? 2 : 1; };
  // Each path here breaks at least two rules. For example, via/src is reached through a link and
  // has no build folder name, and the link is what gets reported.
  const std::vector<std::pair<std::string, std::string>> order = {
      {"rel/../x", "refused \"rel/../x\": not an absolute path"},
      {box.sub("outside/src") + "/", "refused " + Q(box.sub("outside/src") + "/") + ": not a clean path"},
      {code + "/app/.next", "refused " + Q(code + "/app/.next") + ": it is a symlink"},
      {code + "/via/src", "refused " + Q(code + "/via/src") + ": reached through a symlink (really " +
                              Q(code + "/app/src") + ")"},
      {box.sub("outside/src"), "refused " + Q(box.sub("outside/src")) + ": outside every root"},
      {code + "/bare/node_modules", "refused " + Q(code + "/bare/node_modules") +
                                        ": no manifest beside it (want one of package.json)"},
  };
  for (const auto& [path, want] : order) {
    auto r = guard->Check(path);
    ASSERT_FALSE(r.has_value()) << path;
    EXPECT_EQ(r.error().Message(), want);
  }
  // One of the two is enough: the turbo project in the fixture above has only turbo.json and its
  // .turbo passes.
  EXPECT_EQ(buildKind(".turbo")->Manifests, (std::vector<std::string>{"package.json", "turbo.json"}));
}

// The folder passes every earlier test of the guard, so the outcome depends on the device lookup
// alone and no real mount is needed.
TEST(GuardCheck, RefusesAMountPointThroughTheDeviceLookup) {
  Sandbox box;
  const std::string code = box.code();
  Write(code + "/app/package.json", "{}");
  Write(code + "/app/node_modules/x.js", "x");
  const std::string nm = code + "/app/node_modules";
  auto guard = NewGuard({code});
  ASSERT_TRUE(guard.has_value());

  struct Case {
    DeviceLookup lookup;
    std::string want;
  };
  // The three lookups cover the three ways to fail: numbers that differ (2 against 1), no number
  // for the folder, and no number for its parent. The folder is asked first, so the parent's error
  // shows only when the folder's own lookup worked.
  const std::vector<Case> cases = {
      {[&](const std::string& p) -> Result<uint64_t> { return p == nm ? 2 : 1; },
       "refused " + Q(nm) + ": it is a mount point"},
      {[&](const std::string& p) -> Result<uint64_t> {
         if (p == nm) return Fail(Error("no device id for " + Q(p)));
         return 1;
       },
       "refused " + Q(nm) + ": cannot tell which device it is on: no device id for " + Q(nm)},
      {[&](const std::string& p) -> Result<uint64_t> {
         // The only other path asked for is the parent, code/app.
         if (p != nm) return Fail(Error("gone"));
         return 1;
       },
       "refused " + Q(nm) + ": cannot tell which device its parent is on: gone"},
  };
  for (const auto& c : cases) {
    guard->deviceOf = c.lookup;
    auto r = guard->Check(nm);
    ASSERT_FALSE(r.has_value()) << c.want;
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

TEST(CacheWall, PassesOnlyTheAllowedFoldersAsTheyAre) {
  Sandbox box;
  const std::string caches = box.sub("home/Library/Caches");
  Write(caches + "/go-build/x", "x");
  Write(caches + "/file", "x");
  Write(caches + "/real/x", "x");
  ASSERT_EQ(::symlink((caches + "/real").c_str(), (caches + "/typescript").c_str()), 0);
  ASSERT_EQ(::symlink(caches.c_str(), box.sub("home/cache-link").c_str()), 0);
  cacheWall w;
  // The list deliberately holds a plain file, a link and a missing entry. Being allowed is not
  // enough, and these get past the list to reach the checks of the entry itself.
  for (const char* name : {"go-build", "file", "typescript", "missing"}) w.allowed.insert(caches + "/" + name);
  // go-build is a real folder, but this spelling of it passes through a linked parent. Allowing
  // the spelling does not excuse the link.
  w.allowed.insert(box.sub("home/cache-link/go-build"));

  // The folder real exists and cocoapods does not, yet both get the same reason, since neither is
  // on the list.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {caches + "/go-build", ""},
      {"Library/Caches/go-build", "refused \"Library/Caches/go-build\": not an absolute path"},
      {caches + "/go-build/", "refused " + Q(caches + "/go-build/") + ": not a clean path"},
      // Not on the list: refused before anything is read, so a missing one reads the same.
      {caches + "/cocoapods", "refused " + Q(caches + "/cocoapods") + ": not a known toolchain cache"},
      {caches + "/real", "refused " + Q(caches + "/real") + ": not a known toolchain cache"},
      {caches + "/missing", "refused " + Q(caches + "/missing") + ": lstat " + caches + "/missing: no such file or directory"},
      {caches + "/typescript", "refused " + Q(caches + "/typescript") + ": it is a symlink"},
      {caches + "/file", "refused " + Q(caches + "/file") + ": not a directory"},
      {box.sub("home/cache-link/go-build"), "refused " + Q(box.sub("home/cache-link/go-build")) +
                                                ": reached through a symlink (really " + Q(caches + "/go-build") + ")"},
  };
  for (const auto& [path, want] : cases) {
    auto r = w.Check(path);
    if (want.empty()) {
      EXPECT_TRUE(r.has_value()) << path << ": " << r.error().Message();
    } else {
      ASSERT_FALSE(r.has_value()) << path;
      EXPECT_EQ(r.error().Message(), want);
    }
  }
  const std::string gb = caches + "/go-build";
  // Set after the table, where go-build has to pass with the real lookup. Now it reports device 7
  // and its parent 1, so the same path is refused.
  w.deviceOf = [&](const std::string& p) -> Result<uint64_t> { return p == gb ? 7 : 1; };
  auto mounted = w.Check(gb);
  ASSERT_FALSE(mounted.has_value());
  EXPECT_EQ(mounted.error().Message(), "refused " + Q(gb) + ": it is a mount point");
}

TEST(ParseLsof, KeepsOnlyTheNamesThatArePaths) {
  // In the third text the bare "n" is too short, "x/y" is not a name field, and the last line
  // counts without a newline. Only a newline ends a line, so the carriage return stays in "/x\r".
  // Likewise " (deleted)" is kept as part of the name.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"", {}},
      {"p12\nf3\nn/tmp/a b\nf4\nnpipe\nn/\n", {"/tmp/a b", "/"}},
      {"n\nn/x\r\nx/y\nn/last", {"/x\r", "/last"}},
      {"p1\nf1\nn/dev/pts/0 (deleted)\n", {"/dev/pts/0 (deleted)"}},
      {"ntype=STREAM\nn[eventpoll]\n", {}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parseLsof(text), want) << base::Quote(text);
}

TEST(Busy, FindsAnOpenPathAtOrBelowTheFolderOnly) {
  // node_modules2 stands first on purpose: a plain prefix test would return it for /p/node_modules
  // instead of the path below the real folder.
  const std::vector<std::string> open = {"/p/node_modules2/x", "/p/node_modules/a/b", "/q/target"};
  struct Case {
    std::string path;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"/p/node_modules", "/p/node_modules/a/b"},
      {"/p/node_modules/", "/p/node_modules/a/b"},
      {"/p/node_modules2", "/p/node_modules2/x"},
      {"/q/target", "/q/target"},
      {"/q/targe", std::nullopt},
      {"/p/node", std::nullopt},
      {"/r", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(busy(c.path, open), c.want) << c.path;
  // An empty listing means nothing is busy, so telling it from a failed listing is left to the
  // caller.
  EXPECT_EQ(busy("/p", {}), std::nullopt);
}

TEST(OpenFiles, TheRealListingSeesAFileAChildHoldsOpen) {
  Sandbox box;
  const std::string held = box.sub("held/file.bin");
  Write(held, "x");
  proc::Command cmd;
  // The word after the script becomes $0, so held is $1. The shell opens it as descriptor 3, and
  // exec replaces the shell with sleep, which inherits the open descriptor and keeps the file in
  // use.
  cmd.argv = {"sh", "-c", "exec 3<\"$1\"; echo ready; exec sleep 600", "sh", held};
  auto child = proc::Start(Context::Background(), cmd, proc::StartOptions{.stdout_mode = proc::Stdio::kPipe});
  ASSERT_TRUE(child.has_value()) << child.error().Message();
  // The child prints only after opening the file, so waiting for this line keeps the listing from
  // running too early.
  auto ready = child->ReadStdout();
  ASSERT_TRUE(ready.has_value());
  EXPECT_EQ(*ready, "ready\n");

  auto open = listOpenFiles(Context::Background());
  ASSERT_TRUE(open.has_value()) << open.error().Message();
  EXPECT_EQ(busy(box.sub("held"), *open), held);
  // "hel" is a prefix of the name "held" but not a folder above the file, so it must not look
  // busy.
  EXPECT_EQ(busy(box.sub("hel"), *open), std::nullopt);
  (void)child->Kill();
  (void)child->Wait();
}

TEST(OpenFiles, AnLsofThatPrintsNothingIsAnError) {
  Sandbox box;
  const std::string bin = box.sub("bin");
  Write(bin + "/lsof", "#!/bin/sh\nexit 0\n");
  ASSERT_EQ(::chmod((bin + "/lsof").c_str(), 0755), 0);
  Write(bin + "/failing/lsof", "#!/bin/sh\nexit 3\n");
  ASSERT_EQ(::chmod((bin + "/failing/lsof").c_str(), 0755), 0);
  {
    testutil::ScopedEnv env("PATH", bin + ":/usr/bin:/bin");
    auto open = listOpenFiles(Context::Background());
    ASSERT_FALSE(open.has_value());
    EXPECT_EQ(open.error().Message(), "cannot list open files: lsof printed nothing");
  }
  {
    // The failing script comes first in PATH and is found ahead of any installed lsof. It prints
    // nothing and exits 3, so the exit status takes the place of the "printed nothing" reason.
    testutil::ScopedEnv env("PATH", bin + "/failing:/usr/bin:/bin");
    auto open = listOpenFiles(Context::Background());
    ASSERT_FALSE(open.has_value());
    EXPECT_EQ(open.error().Message(), "cannot list open files: exit status 3");
  }
  {
    // This folder does not exist, so no lsof can be found. The error then comes from proc::Run
    // itself and not from looking at output or exit status.
    testutil::ScopedEnv env("PATH", box.sub("nothing-here"));
    auto open = listOpenFiles(Context::Background());
    ASSERT_FALSE(open.has_value());
    EXPECT_TRUE(open.error().Message().starts_with("cannot list open files: exec: \"lsof\"")) << open.error().Message();
  }
}

// Runs the stored fuzz inputs as an ordinary test, so they are tried without a fuzzing build.
TEST(ParseLsof, FuzzCorpusReplays) { testutil::ExpectCorpusReplays("/fuzz/corpus/lsof", LLVMFuzzerTestOneInput); }

}  // namespace
}  // namespace qvl::reclaim
