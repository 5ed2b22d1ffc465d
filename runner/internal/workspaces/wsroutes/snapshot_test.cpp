#include "runner/internal/workspaces/wsroutes/snapshot.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <latch>
#include <thread>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/testutil/descriptors.hpp"
#include "platform/testutil/fixture.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/git/gittest/gittest.hpp"

namespace qvl::wsroutes {
namespace {

using base::Json;

struct Snapshot : ::testing::Test {
  testutil::TempDir tmp{"snapshot"};
  std::string dir = tmp.sub("p");
  void SetUp() override { ASSERT_TRUE(base::MkdirAll(dir)); }
  void write(const std::string& rel, const std::string& text) {
    ASSERT_TRUE(testutil::WriteFixture(base::Join(dir, rel), text));
  }
  // Every file path of a tree, depth first.
  static void paths(const Json& level, std::vector<std::string>& out) {
    for (const auto& n : level.as_array()) {
      if (n["type"] == "file") out.push_back(n["path"].as_string());
      else paths(n["children"], out);
    }
  }
};

TEST_F(Snapshot, LeavesOutSkippedNamesWorktreesLinksAndBinaryOrLargeTexts) {
  write("src/a.txt", "a");
  write("node_modules/x/index.js", "x");
  write("dist/out.js", "x");
  write(".venv/bin/python", "x");
  write("coverage", "skipped file");
  write("Coverage/kept.txt", "kept");
  write("wt/.git", "gitdir: /somewhere/repo/.git/worktrees/wt\n");
  write("wt/inside.txt", "x");
  write("clone/.git/HEAD", "ref: refs/heads/main\n");
  write("clone/code.txt", "c");
  write("big.txt", std::string(70000, 'b'));
  write("image.png", std::string("PNG\0data", 8));
  ASSERT_EQ(::symlink("src/a.txt", (dir + "/link.txt").c_str()), 0);
  ASSERT_EQ(::symlink("src", (dir + "/linkdir").c_str()), 0);
  auto got = collectFiles(dir);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->files, (std::vector<std::string>{"Coverage/kept.txt", "big.txt", "clone/code.txt", "image.png",
                                                   "src/a.txt"}));
  EXPECT_EQ(got->folders, (std::vector<std::string>{"Coverage", "clone", "src"}));
  std::vector<std::string> texts;
  for (const auto& [k, v] : got->texts) texts.push_back(k);
  EXPECT_EQ(texts, (std::vector<std::string>{"Coverage/kept.txt", "clone/code.txt", "src/a.txt"}));
}

TEST_F(Snapshot, WhatIsNotServedIsNeitherListedNorRead) {
  write("readme.txt", "hello");
  write(".ssh/id_ed25519", "PRIVATE KEY");
  write(".config/gh/hosts.yml", "token");
  write(".config/nvim/init.lua", "set");
  const workspace::ServedParts parts = [](std::string_view rel) {
    if (rel == ".ssh" || rel == ".config/gh") return workspace::Served::kNone;
    return rel == ".config" ? workspace::Served::kEntry : workspace::Served::kAll;
  };
  auto got = collectFiles(dir, parts);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->files, (std::vector<std::string>{".config/nvim/init.lua", "readme.txt"}));
  EXPECT_EQ(got->folders, (std::vector<std::string>{".config", ".config/nvim"}));
  std::vector<std::string> texts;
  for (const auto& [k, v] : got->texts) texts.push_back(k);
  EXPECT_EQ(texts, got->files);
}

TEST_F(Snapshot, TextBudgetStopsLaterFilesInWalkOrder) {
  const std::string chunk(60000, 't');
  for (int i = 0; i < 150; ++i) write(fmt::format("f{:03}.txt", i), chunk);
  auto got = collectFiles(dir);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->files.size(), 150u);
  EXPECT_EQ(got->texts.size(), kMaxSnapshotText / chunk.size());
  EXPECT_TRUE(got->texts.contains("f000.txt"));
  EXPECT_FALSE(got->texts.contains("f149.txt"));
}

// The budget goes to files in walk order, folder by folder ("a/..." before
// "a-b/...", unlike the byte order of the paths), and a binary file that
// looked like a text by its size does not use any of it.
TEST_F(Snapshot, TextBudgetFollowsWalkOrderAcrossFolders) {
  const std::string chunk(60000, 't');
  for (int i = 0; i < 70; ++i) write(fmt::format("a/f{:03}.txt", i), chunk);
  write("a/f035.bin", std::string("PK\0\3", 4) + std::string(59996, 'b'));
  for (int i = 0; i < 70; ++i) write(fmt::format("a-b/g{:03}.txt", i), chunk);
  write("zz.txt", std::string(100, 'z'));
  auto got = collectFiles(dir);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->files.size(), 142u);
  EXPECT_EQ(got->files.front(), "a/f000.txt");
  EXPECT_EQ(got->files.back(), "zz.txt");
  const size_t after_a = kMaxSnapshotText - 70 * chunk.size();
  const size_t in_ab = after_a / chunk.size();
  EXPECT_EQ(got->texts.size(), 70 + in_ab + 1);
  EXPECT_FALSE(got->texts.contains("a/f035.bin"));
  EXPECT_TRUE(got->texts.contains(fmt::format("a-b/g{:03}.txt", in_ab - 1)));
  EXPECT_FALSE(got->texts.contains(fmt::format("a-b/g{:03}.txt", in_ab)));
  // What is left after the last whole chunk still holds a small file.
  EXPECT_TRUE(got->texts.contains("zz.txt"));
}

// A wide tree is walked whole with only a few descriptors to spare: the
// walk never holds one per folder.
TEST_F(Snapshot, WideTreeNeedsFewDescriptors) {
  for (int i = 0; i < 300; ++i) write(fmt::format("d{:03}/sub/x.txt", i), "x");
  size_t open_now = 0;
  for (const auto& e : base::ReadDir("/proc/self/fd").value_or(std::vector<base::DirEntry>{})) {
    (void)e;
    ++open_now;
  }
  struct rlimit was {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
  struct rlimit tight = was;
  tight.rlim_cur = std::min<rlim_t>(was.rlim_cur, open_now + 40);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  auto got = collectFiles(dir);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &was), 0);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->files.size(), 300u);
  EXPECT_EQ(got->folders.size(), 600u);
  EXPECT_EQ(got->texts.size(), 300u);
  EXPECT_EQ(got->files[299], "d299/sub/x.txt");
}

// Short of descriptors, a walk or a listing of a folder is whole or fails:
// a folder it could not open is never left out as if it were not there.
TEST_F(Snapshot, OutOfDescriptorsTheTreeIsWholeOrAnError) {
  for (const char* rel : {"a/b/c/d/e.txt", "a/b/f.txt", "g/h.txt", "i.txt"}) write(rel, "x");
  const std::vector<std::string> want_folders = {"a", "a/b", "a/b/c", "a/b/c/d", "g"};
  // Each way through once with room.
  ASSERT_TRUE(collectFiles(dir));
  ASSERT_TRUE(buildSubtree(dir, "a", 0, {}));
  ASSERT_FALSE(buildSubtree(dir, "none", 0, {}));
  size_t failed = 0;
  for (size_t spare = 0; spare < 12; ++spare) {
    Result<Collected> got;
    Result<base::Json> sub;
    bool full = false;
    {
      testutil::NoFreeDescriptors no_room(spare);
      full = no_room.Full();
      got = collectFiles(dir);
    }
    {
      testutil::NoFreeDescriptors no_room(spare);
      full = full && no_room.Full();
      sub = buildSubtree(dir, "a/b", 0, {});
    }
    ASSERT_TRUE(full) << spare;
    if (!got) {
      ++failed;
      EXPECT_NE(got.error().Message().find("too many open files"), std::string::npos) << got.error().Message();
    } else {
      std::vector<std::string> folders = got->folders;
      std::sort(folders.begin(), folders.end());
      EXPECT_EQ(folders, want_folders) << "with " << spare << " descriptors to spare";
      EXPECT_EQ(got->files.size(), 4u) << "with " << spare << " descriptors to spare";
    }
    if (!sub) {
      ++failed;
      EXPECT_NE(sub.error().Message().find("too many open files"), std::string::npos) << sub.error().Message();
    } else {
      EXPECT_EQ(sub->size(), 2u) << "with " << spare << " descriptors to spare: " << base::Marshal(*sub);
    }
  }
  EXPECT_GT(failed, 0u);
}

// A tree deeper than the walk goes is cut there, not walked on (one
// descriptor per level) and not an error.
TEST_F(Snapshot, FoldersBelow256LevelsAreLeftOut) {
  std::string rel;
  for (int level = 1; level <= 258; ++level) {
    rel += rel.empty() ? "d" : "/d";
    write(rel + "/f", "x");
  }
  auto got = collectFiles(dir);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->folders.size(), 256u);
  EXPECT_EQ(got->files.size(), 256u);
  // The deepest file comes first ("d" sorts before "f"): 256 folders above it.
  EXPECT_EQ(std::count(got->files.front().begin(), got->files.front().end(), '/'), 256);
}

TEST_F(Snapshot, TreeOrderAndDepth) {
  const std::vector<std::string> folders = {"beta", "Alpha", "Gamma", "Alpha/inner"};
  const std::vector<std::string> files = {"readme", "README", "b.txt", "Alpha/inner/x.txt", "Alpha/a.txt"};
  Json all = buildTree(files, folders, 0);
  std::vector<std::string> names;
  for (const auto& n : all.as_array()) names.push_back(n.value("name", n.value("path", std::string())));
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "beta", "Gamma", "b.txt", "README", "readme"}));
  EXPECT_EQ(all[0]["open"], true);
  EXPECT_EQ(all[0]["children"][0]["open"], false);
  EXPECT_EQ(all[0]["children"][0]["children"][0]["path"], "Alpha/inner/x.txt");
  Json one = buildTree(files, folders, 1);
  EXPECT_EQ(one[0]["truncated"], true);
  EXPECT_EQ(one[0]["children"].size(), 0u);
  Json two = buildTree(files, folders, 2);
  EXPECT_EQ(two[0]["open"], true);
  EXPECT_EQ(two[0]["children"][0]["truncated"], true);
  EXPECT_FALSE(two[0].contains("truncated"));
}

TEST_F(Snapshot, SubtreeListsOneFolder) {
  write("src/lib/x.txt", "x");
  write("src/main.txt", "m");
  write("src/node_modules/y.js", "y");
  write("node_modules/z.js", "z");
  ASSERT_TRUE(base::MkdirAll(dir + "/empty"));
  auto src = buildSubtree(dir, "src", 1);
  ASSERT_TRUE(src) << src.error().Message();
  ASSERT_EQ(src->size(), 2u);
  EXPECT_EQ((*src)[0]["path"], "src/lib");
  EXPECT_EQ((*src)[0]["truncated"], true);
  EXPECT_EQ((*src)[1]["path"], "src/main.txt");
  auto deep = buildSubtree(dir, "src", 0);
  ASSERT_TRUE(deep);
  EXPECT_FALSE((*deep)[0].contains("truncated"));
  auto empty = buildSubtree(dir, "empty", 0);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 0u);
  auto skipped = buildSubtree(dir, "node_modules", 0);
  ASSERT_TRUE(skipped);
  EXPECT_EQ(skipped->size(), 1u);
  EXPECT_FALSE(buildSubtree(dir, "src/main.txt", 0));
  EXPECT_FALSE(buildSubtree(dir, "missing", 0));
  ASSERT_EQ(::symlink(tmp.path().c_str(), (dir + "/out").c_str()), 0);
  EXPECT_FALSE(buildSubtree(dir, "out", 0));
}

TEST(ProjectSnapshot, ConcurrentRequestsShareOneAnswerAndEmptyRepositoriesFail) {
  gittest::Repo repo;
  repo.Write("a.txt", "one\n");
  repo.Commit("first");
  repo.Write("b.txt", "two\n");
  std::vector<Result<SnapshotText>> got(4, Fail(Error("unset")));
  std::vector<std::jthread> threads;
  std::latch start(static_cast<ptrdiff_t>(got.size()));
  const int64_t before = projectBuildCount();
  // The one build goes on only once the other three wait for it, so that
  // a thread the machine starts late still finds the build in progress.
  bool all_waited = false;
  SetProjectBuildHookForTest([&] {
    all_waited = testutil::Eventually([] { return projectWaitingCount() == 3; });
  });
  for (size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      got[i] = projectSnapshot(Context::Background(), "ws-id", repo.path(), 0);
    });
  }
  for (auto& t : threads) t.join();
  SetProjectBuildHookForTest(nullptr);
  EXPECT_TRUE(all_waited);
  EXPECT_EQ(projectBuildCount() - before, 1);
  EXPECT_EQ(projectWaitingCount(), 0);
  // The next request after completion builds again; another depth is
  // another build.
  ASSERT_TRUE(projectSnapshot(Context::Background(), "ws-id", repo.path(), 0));
  ASSERT_TRUE(projectSnapshot(Context::Background(), "ws-id", repo.path(), 1));
  EXPECT_EQ(projectBuildCount() - before, 3);
  for (const auto& g : got) {
    ASSERT_TRUE(g) << g.error().Message();
    EXPECT_EQ(**g, **got[0]);
  }
  auto parsed = base::Unmarshal(**got[0]);
  ASSERT_TRUE(parsed) << **got[0];
  const Json& p = *parsed;
  EXPECT_EQ(p["name"], "repo");
  EXPECT_EQ(p["files"]["a.txt"], "one\n");
  EXPECT_EQ(p["git"]["branch"], "main");
  EXPECT_EQ(p["git"]["commits"].size(), 1u);
  EXPECT_EQ(p["git"]["commits"][0]["msg"], "first");
  EXPECT_EQ(p["git"]["changes"].size(), 1u);
  EXPECT_EQ(p["problems"].size(), 0u);
  gittest::Repo empty;
  EXPECT_FALSE(projectSnapshot(Context::Background(), "e", empty.path(), 0));
}

// The record is written member by member rather than through one value:
// it must be exactly what the encoder writes for that value, escapes
// included, in the record's member order.
TEST(ProjectSnapshot, RecordTextIsTheEncodersForm) {
  gittest::Repo repo;
  const std::vector<std::pair<std::string, std::string>> texts = {
      {"quote\"and\\slash.txt", "say \"hi\" \\ back\\\n"},
      {"controls.txt", "tab\tcr\r\x01\x1f\x7f end"},
      {"html.txt", "<script>a && b</script>"},
      {"lines.txt", "para\xe2\x80\xa8graph\xe2\x80\xa9 \xc3\xa9t\xc3\xa9 \xe6\x97\xa5\xf0\x9f\x99\x82"},
      {"dir/\xc3\xa9.txt", "x"},
      {"empty.txt", ""},
  };
  for (const auto& [path, text] : texts) repo.Write(path, text);
  // Last in the record's order, so that it can be cut out below.
  repo.Write("zz-bad.txt", "a\xff\xc3(b");
  repo.Commit("with \"quotes\" & <tags>");
  auto got = projectSnapshot(Context::Background(), "id", repo.path(), 0);
  ASSERT_TRUE(got) << got.error().Message();
  auto parsed = base::Unmarshal(**got);
  ASSERT_TRUE(parsed) << **got;
  std::vector<std::string> keys;
  for (const auto& [k, v] : parsed->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "files", "tree", "problems", "git"}));
  for (const auto& [path, text] : texts) EXPECT_EQ((*parsed)["files"][path], text) << path;
  EXPECT_EQ((*parsed)["git"]["commits"][0]["msg"], "with \"quotes\" & <tags>");
  // Invalid UTF-8 is written as U+FFFD escapes, as the encoder writes it;
  // decoded and written again it would be the character itself, so that
  // entry is compared as text and left out of the round trip.
  std::string text = **got;
  const std::string bad = ",\"zz-bad.txt\":\"a\\ufffd\\ufffd(b\"";
  const auto at = text.find(bad);
  ASSERT_NE(at, std::string::npos) << text.substr(0, 2000);
  text.erase(at, bad.size());
  auto& members = (*parsed)["files"].items();
  ASSERT_EQ(members.back().first, "zz-bad.txt");
  members.pop_back();
  EXPECT_EQ(base::Marshal(*parsed), text);
}

}  // namespace
}  // namespace qvl::wsroutes
