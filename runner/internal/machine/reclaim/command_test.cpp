// `qvl disk` as the person sees it: words and flags, the report, the clean
// plan and its apply, the restore listing and the watch.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/machine/reclaim/fixture_test.hpp"
#include "runner/internal/machine/reclaim/internal.hpp"
#include "runner/internal/machine/reclaim/ollama_fixture_test.hpp"
#include "runner/internal/machine/reclaim/reclaim.hpp"

namespace qvl::reclaim {
namespace {

using namespace std::chrono_literals;
using testing::AgeTree;
using testing::FakeOllama;
using testing::kMonth;
using testing::MakeProject;
using testing::Manifest;
using testing::Sandbox;
using testing::Seams;
using testing::Write;

// Runs the whole command inside the test process and checks its exit code and its exact output.
// The DiskCommand fixture points the command's function variables at a temporary home, a fake
// Ollama and an empty set of caches, and its Disk method calls reclaim::Run and returns a Ran with
// the code and both streams. Most state lives on disk in the sandbox, so several Disk calls in one
// test act as successive commands on one machine, and their order matters.
struct Ran {
  int code = 0;
  std::string out{}, err{};
};

// Saves the command's four function variables and puts them back afterwards, so that no test sees
// the replacements of another. The saved copies are taken in the initializer list, before the
// constructor body overwrites the originals.
class DiskCommand : public ::testing::Test {
 protected:
  DiskCommand()
      : saved_receipts_(receiptPathFn),
        saved_ollama_(localOllamaFn),
        saved_caches_(localCachesFn),
        saved_watch_(localWatchFn) {
    // The open-files listing comes back empty, so no build folder is held back because a process
    // is using it.
    seams.Open({});
    // An ordinary user id lets Apply go ahead even when the tests themselves run as root; one test
    // sets it to 0 to see the refusal.
    seams.Uid(1000);
    receipts = box.sub("home/.quorvel/reclaim/receipts.jsonl");
    receiptPathFn = [this]() -> Result<std::string> { return receipts; };
    localOllamaFn = [this]() -> Result<std::shared_ptr<Ollama>> { return fake.Client(); };
    localCachesFn = [this]() -> Result<std::shared_ptr<Caches>> {
      auto c = std::make_shared<Caches>();
      // Home is the sandbox's home, so the caches of the real user are never looked at.
      c->Home = box.sub("home");
      return c;
    };
  }
  // The replacements capture `this`, so leaving them in place would have later calls use a
  // destroyed fixture.
  ~DiskCommand() override {
    receiptPathFn = saved_receipts_;
    localOllamaFn = saved_ollama_;
    localCachesFn = saved_caches_;
    localWatchFn = saved_watch_;
  }
  // Each call gets fresh streams, so the result holds the output of that one command.
  Ran Disk(std::vector<std::string> args) {
    std::ostringstream out, err;
    Ran r;
    r.code = reclaim::Run(args, out, err);
    r.out = out.str();
    r.err = err.str();
    return r;
  }

  // Must stay ahead of `fake`, whose initializer asks it for a path; members are built in the
  // order of declaration.
  Sandbox box;
  Seams seams;
  std::string receipts;
  FakeOllama fake{box.sub("models")};

 private:
  decltype(receiptPathFn) saved_receipts_;
  decltype(localOllamaFn) saved_ollama_;
  decltype(localCachesFn) saved_caches_;
  decltype(localWatchFn) saved_watch_;
};

TEST_F(DiskCommand, UsageErrors) {
  // The empty line and a bare `clean` name nothing to look at, --apply lacks `clean`, and --bogus
  // and --help fail in the parser. Flags end at the first plain word, so `last --only x` counts as
  // three words where one is allowed.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--apply", box.code()},
      {"--bogus"},
      {"--help"},
      {"clean"},
      {"restore", "a", "b"},
      {"restore", "last", "--only", "x"},
  };
  for (const auto& args : cases) {
    Ran r = Disk(args);
    EXPECT_EQ(r.code, 2) << base::Join(args, " ");
    EXPECT_TRUE(r.err.starts_with("usage:")) << r.err;
    EXPECT_NE(r.err.find("You always name what to look at: folders, --ollama, --caches, or any of them.\n"),
              std::string::npos);
    // Usage goes to err alone, so a pipe reading the output receives nothing.
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(DiskCommand, RootsThatTheScanRefuses) {
  // The flags end at the first folder: --ollama is taken for a folder.
  Ran r = Disk({box.code(), "--ollama"});
  // The words parsed well and it is the scan that refuses the root, hence 1 and not 2.
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.starts_with("qvl disk: reclaim: root \"")) << r.err;
  EXPECT_NE(r.err.find("/--ollama\": "), std::string::npos) << r.err;
  r = Disk({box.sub("home")});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "qvl disk: reclaim: root \"" + box.sub("home") +
                       "\" is too wide, name a project or a folder of projects\n");
}

TEST_F(DiskCommand, JsonOfNoCachesIsNull) {
  // The sandbox home holds no caches, so the scan succeeds with an empty list.
  Ran r = Disk({"--caches", "--json"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "null\n");
}

TEST_F(DiskCommand, TheReportFoldsSmallItemsFromFourOn) {
  std::vector<Item> items;
  for (int i = 0; i < 5; ++i) {
    // Bytes and Frees differ on purpose: 1000 puts the item under the fold limit, while 900 is
    // what the sums must use.
    items.push_back(Item{.Provider = "", .Path = fmt::format("/p/{}/node_modules", i), .Ref = "", .Digest = "",
                         .Kind = "node_modules", .Bytes = 1000, .Frees = 900,
                         .LastTouched = *base::ParseRFC3339("2025-03-01T10:00:00Z"), .Restore = "npm install",
                         .Note = "", .Keep = ""});
  }
  items.push_back(Item{.Provider = "", .Path = "/p/big/target", .Ref = "", .Digest = "", .Kind = "target",
                       .Bytes = 3 << 20, .Frees = 3 << 20, .LastTouched = *base::ParseRFC3339("2025-02-01T10:00:00Z"),
                       .Restore = "cargo build", .Note = "finished worktree: yes", .Keep = ""});
  // The reason in Keep sends this item to the staying side. It is small but alone there, so it is
  // not folded.
  items.push_back(Item{.Provider = "", .Path = "/p/x/.next", .Ref = "", .Digest = "", .Kind = ".next", .Bytes = 2048,
                       .Frees = 2048, .LastTouched = {}, .Restore = "next build",
                       .Note = "", .Keep = "refused \"/p/x/.next\": not ignored by git"});
  std::ostringstream out;
  report(out, items);
  // The five folded items free 5 x 900 = 4500 bytes, shown as 4.4 KiB. The big target was added
  // last but is printed first, because the folded line is written after the loop. The total is 3
  // MiB plus those 4500 bytes, which still rounds to 3.0 MiB.
  EXPECT_EQ(out.str(),
            "can go    3.0 MiB  /p/big/target\n"
            "           quiet since 2025-02-01; comes back: cargo build\n"
            "           finished worktree: yes\n"
            "can go    4.4 KiB  5 more under 1.0 MiB each (--json lists them)\n"
            "stays     2.0 KiB  /p/x/.next\n"
            "           not ignored by git\n"
            "\n"
            "3.0 MiB can go, 2.0 KiB stays.\n");
  // Leaves three of the small items, one short of the fold, so each prints its own `quiet since`
  // line.
  items.resize(3);
  std::ostringstream three;
  report(three, items);
  EXPECT_EQ(std::ranges::count(base::Split(three.str(), "\n"), std::string("           quiet since 2025-03-01; comes back: npm install")), 3);
}

TEST_F(DiskCommand, CleanShowsThePlanThenRemovesAndRestoreNamesTheRecipe) {
  // MakeProject writes 1000 + 24 = 1024 bytes into node_modules, the 1.0 KiB seen below, and ages
  // the tree by 30 days, past the default 14.
  const std::string a = MakeProject(box.code(), "a");
  const std::string b = MakeProject(box.code(), "b");

  Ran plan = Disk({"clean", box.code()});
  EXPECT_EQ(plan.code, 0) << plan.err;
  EXPECT_NE(plan.out.find("can go    1.0 KiB  " + a + "/node_modules\n"), std::string::npos) << plan.out;
  EXPECT_TRUE(plan.out.ends_with("\ndry run: nothing was removed. Add --apply to remove what can go.\n"));
  // The plan must leave the folder in place; the later steps rely on it.
  EXPECT_TRUE(base::Lstat(a + "/node_modules").has_value());

  Ran json = Disk({"clean", "--json", box.code()});
  auto doc = base::Unmarshal(json.out);
  ASSERT_TRUE(doc.has_value()) << json.out;
  ASSERT_EQ(doc->size(), 2u);
  EXPECT_EQ((*doc)[0]["kind"].as_string(), "node_modules");

  // Twenty days is still less than the 30 days of quiet, so both folders go.
  Ran done = Disk({"clean", "--apply", "--older-than-days", "20", box.code()});
  EXPECT_EQ(done.code, 0) << done.err;
  EXPECT_NE(done.out.find("removed   1.0 KiB  " + a + "/node_modules\n"), std::string::npos) << done.out;
  EXPECT_NE(done.out.find("\n2.0 KiB given back. The record is in " + receipts), std::string::npos) << done.out;
  EXPECT_FALSE(base::Lstat(a + "/node_modules").has_value());
  EXPECT_FALSE(base::Lstat(b + "/node_modules").has_value());
  // The project around it is untouched.
  EXPECT_TRUE(base::Lstat(a + "/package.json").has_value());

  Ran listed = Disk({"restore"});
  EXPECT_EQ(listed.code, 0) << listed.err;
  EXPECT_NE(listed.out.find("  2 removed, 2.0 KiB\n"), std::string::npos) << listed.out;
  EXPECT_TRUE(listed.out.ends_with("\nqvl disk restore <id>   (or `last`; --only <text> narrows it)\n"));

  // A folder is not rebuilt here: its line says `yours` and names the recipe, and the exit code
  // remains 0.
  Ran back = Disk({"restore", "last"});
  EXPECT_EQ(back.code, 0) << back.err;
  EXPECT_NE(back.out.find("yours     " + a + "/node_modules\n          yours to run in " + a + ": install"),
            std::string::npos)
      << back.out;

  // Both build folders are gone by now, so there is nothing to offer, which is still a success.
  Ran again = Disk({"clean", "--apply", box.code()});
  EXPECT_EQ(again.code, 0);
  EXPECT_TRUE(again.out.ends_with("nothing could go this time, and nothing was removed.\n")) << again.out;
}

TEST_F(DiskCommand, ARestoredModelThatCameBackDifferentFailsTheRestore) {
  const std::string m = Manifest({{"sha256:" + std::string(64, 'c'), 10}});
  fake.Add("llama3:8b", m);
  Ran done = Disk({"clean", "--apply", "--ollama"});
  ASSERT_EQ(done.code, 0) << done.err;
  EXPECT_NE(done.out.find("removed      10 B  ollama model llama3:8b\n"), std::string::npos) << done.out;
  // The tag moved in the registry since the removal.
  fake.Add("llama3:8b", m, Manifest({{"sha256:" + std::string(64, 'e'), 10}}));
  (void)removeModel(Context::Background(), *fake.Client(), "llama3:8b");
  // The flag stands before `last`, since flags after the first plain word are not read as flags.
  Ran back = Disk({"restore", "--only", "llama", "last"});
  // A pull that brings back another manifest makes its line not OK, and one such line sets the
  // exit code.
  EXPECT_EQ(back.code, 1);
  EXPECT_TRUE(back.out.starts_with("NOT SAME  ollama model llama3:8b\n          came back different")) << back.out;
}

TEST_F(DiskCommand, RestoreWithoutRecordsAndTheSuperuser) {
  Ran r = Disk({"restore"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "no cleanup has been recorded in " + receipts + "\n");
  MakeProject(box.code(), "a");
  // The refusal comes from Apply, so there has to be a project and --apply for the command to get
  // that far.
  seams.Uid(0);
  r = Disk({"clean", "--apply", box.code()});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "qvl disk: reclaim: refusing to remove anything as root\n");
}

TEST_F(DiskCommand, TheWatchIsSilentUnlessItIsNews) {
  // 400 of 500 GiB is 80% free, so the first look has nothing to report.
  int64_t free = int64_t{400} << 30;
  localWatchFn = [&]() -> Result<Watch> {
    Watch w;
    // Each command builds a new Watch; this path is what the successive looks have in common.
    w.HistoryPath = box.sub("home/.quorvel/reclaim/space.jsonl");
    w.Volumes = {"/Data"};
    // `free` is captured by reference, so changing it below changes what the next look sees.
    w.statfs = [&](const std::string&) -> Result<Space> { return Space{.free = free, .total = int64_t{500} << 30}; };
    return w;
  };
  // With --watch the day count and the folder word are accepted and have no effect.
  Ran r = Disk({"--watch", "--older-than-days", "3", "ignored"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  r = Disk({"--watch", "--json"});
  EXPECT_EQ(r.out, "null\n");
  // 390 GiB gone between two looks moments apart is no rate: the alert is
  // the floor's, and it names no pace.
  free = int64_t{10} << 30;
  // 10 of 500 GiB is 2% free, below the 10% named in the alert.
  r = Disk({"--watch"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out,
            "10.0 GiB left on /Data. Nothing is known to be reclaimable yet: qvl disk clean "
            "(under 10% of the volume is free)\n");
  // Said once; the same look again is no news.
  EXPECT_EQ(Disk({"--watch"}).out, "");
}

}  // namespace
}  // namespace qvl::reclaim
