/*
 * Sends requests to the workspace routes through a router inside the test process, then checks the
 * status, the body and what is left on disk. A shared fixture gives a test its own temporary root
 * with one workspace folder "proj" and the routes registered over it; its helpers send a request
 * and read a file back. Tests that concern worktrees first run real git commands in that folder,
 * and the warm-up test also builds managers of its own over the same root to watch state the
 * routes leave behind. Requests within one test share the folder and build on each other, so their
 * order matters.
 */
#include "runner/internal/workspaces/wsroutes/wsroutes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/net/http.hpp"
#include "platform/net/mux.hpp"
#include "platform/runnerkit/test_host.hpp"
#include "platform/testutil/corpus.hpp"
#include "platform/testutil/descriptors.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/git/gittest/gittest.hpp"
#include "runner/internal/workspaces/workspace/warm.hpp"
#include "runner/internal/workspaces/workspace/worktree.hpp"

// Declared by hand because libFuzzer's entry point is defined by the fuzz target and comes with no
// header. It has to stand outside the namespaces with C linkage, or the corpus test would link
// against a different name.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::wsroutes {
namespace {

// The path rules' fuzz corpus (seeds and every input that ever broke them).
TEST(PathsFuzz, CorpusReplays) { testutil::ExpectCorpusReplays("/fuzz/corpus/paths", LLVMFuzzerTestOneInput, 11); }

using base::Json;

// GoogleTest builds a new fixture object for each test, so no folder or router is shared between
// tests. The members are initialised in the order they stand here: root needs tmp and ws needs
// root, so they must not be reordered.
struct Routes : ::testing::Test {
  testutil::TempDir tmp{"wsroutes"};
  std::string root = tmp.sub("ws");
  std::string ws = base::Join(root, "proj");
  net::Mux mux;

  // Creates the workspace folder and with it the root above it, then registers the routes. The
  // host is a local that ends with this function while requests come later, so what the routes
  // keep has to be their own copy; for the same reason the lambda captures the manager by value.
  void SetUp() override {
    ASSERT_TRUE(base::MkdirAll(ws, 0755));
    workspace::Manager m{.Root = root};
    Host host{.guard = runnerkit::testing::MethodGuard,
              .wsDir = [m](net::ResponseWriter& w, net::Request& r)
                  -> std::optional<std::tuple<std::string, std::string>> {
                // PathValue gives the `{id}` segment of the matched pattern, and the manager turns
                // it into a folder or refuses it.
                auto d = m.dir(r.PathValue("id"));
                if (!d) {
                  (void)w.Write("bad id");
                  // Giving nothing tells the route that the answer has already been written and it
                  // must stop.
                  return std::nullopt;
                }
                // The first element is the folder with its links resolved, the second the id as
                // the request named it. The routes compare resolved paths against this folder, so
                // an unresolved one could make inside paths look as if they were outside.
                return std::tuple{workspace::physicalDir(*d), r.PathValue("id")};
              },
              .manager = m};
    ASSERT_TRUE(Register(mux, host));
  }
  // Runs one request through the mux and returns the recorded answer. The target is passed on as
  // written, so a caller has to percent-encode it where a test needs that.
  net::ResponseRecorder Do(std::string method, std::string target, std::string body = "",
                           std::vector<std::pair<std::string, std::string>> headers = {}) {
    return runnerkit::testing::Serve(mux, std::move(method), target, std::move(body), headers);
  }
  std::string file(const std::string& rel) { return base::ReadFile(base::Join(ws, rel)).value_or("<none>"); }
};

// Every pattern goes on the router once, in the order Patterns gives, each
// behind the guard with its own methods.
TEST(Register, EveryPatternWithItsMethods) {
  // Filled by the guard below, which is called once per route while Register runs. The order of
  // the entries is therefore the order of registration.
  std::vector<std::string> guarded;
  Host host{.guard =
                [&](runnerkit::Methods methods) {
                  // Notes the methods before the table is moved into the real guard; after the
                  // move there might be nothing left to list.
                  guarded.push_back(runnerkit::MethodList(methods));
                  return runnerkit::testing::MethodGuard(std::move(methods));
                },
            .wsDir = nullptr,
            .manager = workspace::Manager{.Root = "/nonexistent"}};
  net::Mux mux;
  // Succeeds with no resolver and a root that does not exist, so registering must neither resolve
  // a workspace nor need the root on disk.
  ASSERT_TRUE(Register(mux, host));
  // One entry per pattern, with the methods of an entry in alphabetical order. A route added in
  // the middle shifts all later entries, so this list and Patterns have to change together.
  const std::vector<std::string> want_methods = {
      "GET POST", "POST", "GET", "GET", "POST", "GET POST", "DELETE GET PUT", "POST", "DELETE", "POST",
      "GET",      "POST", "DELETE GET POST", "POST", "GET", "POST", "POST", "DELETE GET PUT", "POST",
  };
  EXPECT_EQ(guarded, want_methods);
  const std::vector<std::string> want_patterns(Patterns().begin(), Patterns().end());
  // Compared with what the router really holds, so a pattern that is listed but not registered, or
  // registered out of order, fails here.
  EXPECT_EQ(mux.Patterns(), want_patterns);
}

TEST_F(Routes, WriteChecksSizeAndKeepsTheOldFileWhole) {
  // The mode 0755 differs from the 0644 a new file gets, so the mode check further down can tell a
  // kept mode from a default one.
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(ws, "run.sh"), "old\n", 0755));
  // Declares 10 bytes and sends 9, as an upload cut short would. The count can be checked only
  // once the body has ended, so the old file must stay untouched until then.
  auto short_body = Do("PUT", "/workspaces/proj/files/run.sh?size=10", "123456789");
  EXPECT_EQ(short_body.Code(), 400);
  EXPECT_EQ(short_body.Body(),
            "{\"error\":\"size_mismatch\",\"message\":\"received 9 of 10 bytes, nothing was written\"}\n");
  EXPECT_EQ(file("run.sh"), "old\n");
  // One value is a number but negative, the other no number at all; both are refused as a bad size
  // and not treated as if no size were given.
  for (const char* bad : {"-1", "ten"}) {
    auto w = Do("PUT", std::string("/workspaces/proj/files/run.sh?size=") + bad, "x");
    EXPECT_EQ(w.Code(), 400);
    EXPECT_NE(w.Body().find("size must be a byte count"), std::string::npos);
  }
  // A whole write replaces the file and keeps its mode.
  EXPECT_EQ(Do("PUT", "/workspaces/proj/files/run.sh?size=4", "new\n").Code(), 204);
  EXPECT_EQ(file("run.sh"), "new\n");
  EXPECT_EQ(testutil::ModeOf(base::Join(ws, "run.sh")), 0755u);
  // Create-only.
  auto exists = Do("PUT", "/workspaces/proj/files/run.sh", "again", {{"If-None-Match", "*"}});
  // With `If-None-Match: *` the write may only create, so an existing file answers 412
  // (precondition failed), and the name in the message tells which file was in the way.
  EXPECT_EQ(exists.Code(), 412);
  EXPECT_NE(exists.Body().find("run.sh already exists"), std::string::npos);
  // The folder "deep" does not exist yet: a write makes the missing parents of its file.
  EXPECT_EQ(Do("PUT", "/workspaces/proj/files/deep/new.md", "# hi", {{"If-None-Match", "*"}}).Code(), 204);
  EXPECT_EQ(file("deep/new.md"), "# hi");
  EXPECT_EQ(testutil::ModeOf(base::Join(ws, "deep/new.md")), 0644u);
  // Nothing of a temporary stays beside the file.
  auto entries = base::ReadDir(ws);
  ASSERT_TRUE(entries);
  // The two entries are run.sh and deep. The refused writes above count here as well, since a
  // temporary left by any of them would make a third.
  EXPECT_EQ(entries->size(), 2u);
}

// Create-only writes of one new file at once: exactly one is written and
// every other is told the file exists, so none replaces the one that made
// it while being told it was written.
TEST_F(Routes, OfCreateOnlyWritesAtOnceOneMakesTheFile) {
  constexpr int kWriters = 24;
  // Each writer stores into its own element, so the threads need no lock. This holds for int but
  // would not for a vector of bool, whose elements share bytes.
  std::vector<int> codes(kWriters);
  testutil::AllAtOnce(kWriters, [&](int i) {
    // The folder "notes" is missing at the start, so the writers race to make the folder as well
    // as the file. The body carries the writer's number, which later shows whose content survived.
    codes[i] = Do("PUT", "/workspaces/proj/files/notes/new.md", "writer " + std::to_string(i),
                  {{"If-None-Match", "*"}})
                   .Code();
  });
  // The value -1 means that no winner has been seen yet; a second 204 finds it already set and
  // fails.
  int made = -1;
  for (int i = 0; i < kWriters; ++i) {
    if (codes[i] == 204) {
      EXPECT_EQ(made, -1) << "writers " << made << " and " << i << " were both told they made the file";
      made = i;
    } else {
      EXPECT_EQ(codes[i], 412) << i;
    }
  }
  ASSERT_NE(made, -1);
  // The file must hold the text of the writer that was told 204. If writer 7 got the 204, the
  // content has to be "writer 7"; another number would mean a later writer replaced it.
  EXPECT_EQ(file("notes/new.md"), "writer " + std::to_string(made));
  auto entries = base::ReadDir(base::Join(ws, "notes"));
  ASSERT_TRUE(entries);
  EXPECT_EQ(entries->size(), 1u) << "a temporary stayed beside the file";
}

TEST_F(Routes, ReadsAndWritesStayInsideTheWorkspace) {
  ASSERT_TRUE(base::MkdirAll(tmp.sub("outside"), 0755));
  ASSERT_TRUE(base::WriteFileAtomic(tmp.sub("outside/secret"), "s", 0644));
  // The link sits inside the workspace and leads to a sibling of the root, so a check on the text
  // of the path alone would let it through.
  ASSERT_EQ(::symlink(tmp.sub("outside").c_str(), base::Join(ws, "escape").c_str()), 0);
  // A path with ".." never reaches the handler: the router sends the
  // client to the cleaned path instead.
  EXPECT_EQ(Do("GET", "/workspaces/proj/files/a/../../x").Code(), 301);
  // The targets are a file that exists behind the link, one that does not, a path in .git, and a
  // path with encoded slashes. The router does not clean the last one, so the handler itself has
  // to refuse "a/../../x" after decoding. This workspace has no .git folder, so the 400 comes from
  // the name and not from a failed lookup.
  for (const char* target : {"/workspaces/proj/files/escape/secret", "/workspaces/proj/files/escape/new",
                             "/workspaces/proj/files/.git/config", "/workspaces/proj/files/a%2F..%2F..%2Fx"}) {
    EXPECT_EQ(Do("GET", target).Code(), 400) << target;
    EXPECT_EQ(Do("PUT", target, "x").Code(), 400) << target;
    EXPECT_EQ(Do("DELETE", target).Code(), 400) << target;
  }
  // The statuses alone would not show a write or delete that happened before the refusal, so the
  // outside folder is looked at too.
  EXPECT_EQ(base::ReadFile(tmp.sub("outside/secret")).value_or(""), "s");
  EXPECT_FALSE(base::Exists(tmp.sub("outside/new")));
  // There is no a.txt here, so a 400 in place of a 404 shows that the destination is checked
  // before the source is looked up.
  auto rename = Do("POST", "/workspaces/proj/rename", R"({"from":"a.txt","to":"escape/a.txt","type":"file"})");
  EXPECT_EQ(rename.Code(), 400);
}

// Out of descriptors, a file or tree route cannot look its path up: it
// answers that failure (500), never that the path was bad or is not there.
TEST_F(Routes, OutOfDescriptorsIsTheRunnersFailureNotTheRequests) {
  ASSERT_TRUE(base::MkdirAll(base::Join(ws, "notes"), 0755));
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(ws, "notes/a.md"), "a", 0644));
  // Each answer once with room, so that nothing is done for the first time
  // below.
  ASSERT_EQ(Do("GET", "/workspaces/proj/files/notes/a.md").Code(), 200);
  ASSERT_EQ(Do("PUT", "/workspaces/proj/files/notes/a.md", "a").Code(), 204);
  ASSERT_EQ(Do("GET", "/workspaces/proj/files/notes/none.md").Code(), 404);
  ASSERT_EQ(Do("GET", "/workspaces/proj/files/.git/x").Code(), 400);
  ASSERT_EQ(Do("GET", "/workspaces/proj/tree?path=notes").Code(), 200);
  ASSERT_EQ(Do("GET", "/workspaces/proj/tree?path=none").Code(), 404);
  int failed = 0;
  // A request needs several descriptors one after another. Raising the spare count from 0 to 7
  // lets it get a little further each time, so the shortage strikes at different steps of the
  // lookup, the read and the write.
  for (size_t spare = 0; spare < 8; ++spare) {
    for (const std::string method : {"GET", "PUT", "TREE"}) {
      // Declared outside the inner block so that the answer outlives the shortage. The descriptors
      // are given back at the end of that block, before the assertions, which may need some
      // themselves.
      net::ResponseRecorder w;
      bool full = false;
      {
        testutil::NoFreeDescriptors no_room(spare);
        // Noted while the shortage lasts, since a table that was never full would make the round
        // prove nothing.
        full = no_room.Full();
        // The PUT writes the same "a" the file already holds, so the GET of a later round expects
        // one content whether or not that PUT succeeded.
        w = method == "TREE" ? Do("GET", "/workspaces/proj/tree?path=notes")
                             : Do(method, "/workspaces/proj/files/notes/a.md", method == "PUT" ? "a" : "");
      }
      ASSERT_TRUE(full) << spare;
      // A failure must name the shortage. Whatever is not a 5xx has to be the full success below,
      // so a 400 or 404 fails the test.
      if (w.Code() >= 500) {
        ++failed;
        EXPECT_NE(w.Body().find("too many open files"), std::string::npos) << method << " " << spare << ": " << w.Body();
        continue;
      }
      EXPECT_EQ(w.Code(), method == "PUT" ? 204 : 200) << method << " with " << spare << " to spare: " << w.Body();
      if (method == "GET" && w.Code() == 200) EXPECT_EQ(w.Body(), "a") << spare;
      if (method == "TREE" && w.Code() == 200) EXPECT_NE(w.Body().find("notes/a.md"), std::string::npos) << w.Body();
    }
  }
  // At least one request must have run out; otherwise the loop only repeated the success cases.
  EXPECT_GT(failed, 0);
  EXPECT_EQ(file("notes/a.md"), "a");
}

TEST_F(Routes, ReadTypesAndMisses) {
  // The upper-case extension shows that the type lookup ignores case; Makefile, with no extension,
  // falls back to plain text.
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(ws, "NOTES.MD"), "n", 0644));
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(ws, "Makefile"), "m", 0644));
  auto md = Do("GET", "/workspaces/proj/files/NOTES.MD");
  EXPECT_EQ(md.Code(), 200);
  EXPECT_EQ(md.Header().Get("Content-Type"), "text/markdown; charset=utf-8");
  EXPECT_EQ(md.Body(), "n");
  EXPECT_EQ(Do("GET", "/workspaces/proj/files/Makefile").Header().Get("Content-Type"), "text/plain; charset=utf-8");
  ASSERT_TRUE(base::MkdirAll(base::Join(ws, "src"), 0755));
  // A folder is no readable file, so the read answers 404, while a delete on the wrong route
  // answers with the name of the right one and removes nothing.
  EXPECT_EQ(Do("GET", "/workspaces/proj/files/src").Code(), 404);
  auto dir_delete = Do("DELETE", "/workspaces/proj/files/src");
  EXPECT_EQ(dir_delete.Code(), 400);
  EXPECT_NE(dir_delete.Body().find("path is a directory; use the dirs route"), std::string::npos);
  auto file_delete = Do("DELETE", "/workspaces/proj/dirs/Makefile");
  EXPECT_NE(file_delete.Body().find("path is a file; use the files route"), std::string::npos);
  // The folder src is still there from above, so making a folder that exists counts as success.
  EXPECT_EQ(Do("POST", "/workspaces/proj/dirs", R"({"path":"src"})").Code(), 201);
  EXPECT_EQ(Do("DELETE", "/workspaces/proj/dirs/src").Code(), 204);
  EXPECT_FALSE(base::Exists(base::Join(ws, "src")));
}

TEST_F(Routes, RenameRules) {
  ASSERT_TRUE(base::MkdirAll(base::Join(ws, "src"), 0755));
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(ws, "src/a.go"), "a", 0644));
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(ws, "b.go"), "b", 0644));
  struct Case {
    std::string body;
    int code;
    std::string message;
  };
  // The cases run in order on one tree, and the refused ones must leave it as it was for those
  // after them. In the last, "srcx/moved" begins with the letters "src" but not with "src/", so it
  // lies beside the folder and not in it; a plain prefix comparison would refuse it wrongly.
  const std::vector<Case> cases = {
      {R"({"from":"src","to":"src/inner","type":"dir"})", 400, "cannot move a folder into itself"},
      {R"({"from":"src","to":"src","type":"dir"})", 400, "from and to are the same path"},
      {R"({"from":"src","to":"x","type":"link"})", 400, "type must be 'file' or 'dir'"},
      {R"({"from":"nope","to":"x","type":"file"})", 404, "nope not found"},
      {R"({"from":"b.go","to":"src/a.go","type":"file"})", 409, "src/a.go already exists"},
      {R"({"from":"src","to":"srcx/moved","type":"dir"})", 204, ""},
  };
  for (const auto& c : cases) {
    auto w = Do("POST", "/workspaces/proj/rename", c.body);
    EXPECT_EQ(w.Code(), c.code) << c.body;
    if (!c.message.empty()) {
      EXPECT_NE(w.Body().find(c.message), std::string::npos) << w.Body();
    }
  }
  // The content "a" also shows that the refused move of b.go onto src/a.go replaced nothing before
  // the folder was moved.
  EXPECT_EQ(file("srcx/moved/a.go"), "a");
}

TEST_F(Routes, BackupThenRestoreUnderANewName) {
  ASSERT_TRUE(base::MkdirAll(base::Join(ws, "src"), 0755));
  ASSERT_TRUE(base::MkdirAll(base::Join(ws, "node_modules"), 0755));
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(ws, "src/main.c"), "int main;\n", 0644));
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(ws, "node_modules/x.js"), "x", 0644));
  auto backup = Do("GET", "/workspaces/proj/backup");
  ASSERT_EQ(backup.Code(), 200);
  EXPECT_EQ(backup.Header().Get("Content-Type"), "application/gzip");
  // The length of the whole archive is announced, so a client can tell a download that broke off
  // from a complete one.
  EXPECT_EQ(backup.Header().Get("Content-Length"), std::to_string(backup.Body().size()));
  auto restored = Do("POST", "/workspaces/proj/restore?name=proj-copy", backup.Body());
  ASSERT_EQ(restored.Code(), 200) << restored.Body();
  EXPECT_EQ(restored.Body(), "{\"restored\":true,\"folder\":\"proj-copy\"}\n");
  EXPECT_EQ(base::ReadFile(base::Join(root, "proj-copy/src/main.c")).value_or(""), "int main;\n");
  // The backup leaves node_modules out, so the restored copy lacks it although the source has it.
  EXPECT_FALSE(base::Exists(base::Join(root, "proj-copy/node_modules")));
  // The same archive under the same name is refused, since a restore does not write over a folder
  // that exists.
  EXPECT_EQ(Do("POST", "/workspaces/proj/restore?name=proj-copy", backup.Body()).Code(), 409);
  // A leading dot, a slash once decoded, 121 characters, and no name. The archive is good each
  // time, so the 400 can only come from the name.
  for (const std::string& name : std::vector<std::string>{".hidden", "a%2Fb", std::string(121, 'n'), ""}) {
    EXPECT_EQ(Do("POST", "/workspaces/proj/restore?name=" + name, backup.Body()).Code(), 400) << name;
  }
  // The name is valid and free, so here the refusal is about the body.
  auto garbage = Do("POST", "/workspaces/proj/restore?name=other", "not an archive");
  EXPECT_EQ(garbage.Code(), 400);
  EXPECT_NE(garbage.Body().find("bad_archive"), std::string::npos);
}

TEST_F(Routes, PruneOnAFreshRepositoryAndAGarbledBody) {
  gittest::RunGit(ws, {"init", "-q", "-b", "main"});
  // A worktree branches off a commit, so the repository needs one; an empty commit is enough.
  gittest::RunGit(ws, {"commit", "-q", "--allow-empty", "-m", "first"});
  auto dry = Do("POST", "/workspaces/proj/worktrees/prune", R"({"dryRun":true})");
  EXPECT_EQ(dry.Code(), 200);
  EXPECT_EQ(dry.Body(), "{\"pruned\":[],\"mergedClean\":[],\"skipped\":[]}\n");

  // A merged, clean worktree named in paths: a garbled request removes
  // nothing; a real one removes it.
  const std::string tree = tmp.sub("proj--feature");
  gittest::RunGit(ws, {"worktree", "add", "-q", tree, "-b", "feature"});
  // The branch has to move past main before it is merged back. A branch that still stands where it
  // was made does not count as merged, and the prune would not offer its worktree.
  gittest::RunGit(tree, {"commit", "-q", "--allow-empty", "-m", "work"});
  gittest::RunGit(ws, {"merge", "-q", "--ff-only", "feature"});
  const std::string body = R"({"dryRun":true,"paths":[")" + tree + "\"]}";
  // Drops the closing brace, which leaves the JSON unfinished.
  auto garbled = Do("POST", "/workspaces/proj/worktrees/prune", body.substr(0, body.size() - 1));
  EXPECT_EQ(garbled.Code(), 400);
  EXPECT_TRUE(base::Exists(tree));
  // The dry run reports the worktree under mergedClean and leaves it in place. The real request
  // after it differs only in lacking dryRun.
  auto would = Do("POST", "/workspaces/proj/worktrees/prune", body);
  EXPECT_NE(would.Body().find("\"mergedClean\":[\"" + tree + "\"]"), std::string::npos) << would.Body();
  EXPECT_TRUE(base::Exists(tree));
  auto real = Do("POST", "/workspaces/proj/worktrees/prune", R"({"paths":[")" + tree + "\"]}");
  EXPECT_EQ(real.Code(), 200);
  EXPECT_FALSE(base::Exists(tree));
}

TEST_F(Routes, WorktreeListAndRemoval) {
  gittest::RunGit(ws, {"init", "-q", "-b", "main"});
  gittest::RunGit(ws, {"commit", "-q", "--allow-empty", "-m", "first"});
  const std::string tree = tmp.sub("proj--side");
  gittest::RunGit(ws, {"worktree", "add", "-q", tree, "-b", "side"});
  // One untracked file is enough to make the worktree dirty, and it is the single change the
  // refusal counts below.
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(tree, "wip.txt"), "w", 0644));
  auto list = base::Unmarshal(Do("GET", "/workspaces/proj/worktrees").Body());
  ASSERT_TRUE(list);
  const Json& trees = (*list)["worktrees"];
  // The main working copy comes first and the added worktree second, which the indexes below rely
  // on.
  ASSERT_EQ(trees.size(), 2u);
  EXPECT_EQ(trees[0]["owner"]["kind"], "main");
  EXPECT_EQ(trees[0]["owner"]["label"], "This folder");
  EXPECT_EQ(trees[1]["branch"], "side");
  EXPECT_EQ(trees[1]["dirty"], true);
  EXPECT_EQ(trees[1]["merged"], false);  // made and never moved
  auto main_remove = Do("DELETE", "/workspaces/proj/worktrees?path=" + ws);
  EXPECT_EQ(main_remove.Code(), 400);
  // Only the exact value 1 forces a removal here: "true" is treated as no force and gets the
  // refusal for unsaved changes.
  auto dirty = Do("DELETE", "/workspaces/proj/worktrees?path=" + tree + "&force=true");
  EXPECT_EQ(dirty.Code(), 409);
  EXPECT_NE(dirty.Body().find("\"error\":\"dirty_worktree\""), std::string::npos);
  EXPECT_NE(dirty.Body().find("\"changes\":1"), std::string::npos) << dirty.Body();
  EXPECT_EQ(Do("DELETE", "/workspaces/proj/worktrees?path=" + tree + "&force=1").Code(), 200);
  EXPECT_FALSE(base::Exists(tree));
}

TEST_F(Routes, AddWorktreeRulesAndWarmUp) {
  gittest::RunGit(ws, {"init", "-q", "-b", "main"});
  // Git ignores node_modules, so a new worktree is checked out without it; the warm-up exists to
  // bring such folders over.
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(ws, ".gitignore"), "node_modules/\n", 0644));
  gittest::RunGit(ws, {"add", "-A"});
  gittest::RunGit(ws, {"commit", "-q", "-m", "first"});
  ASSERT_TRUE(base::MkdirAll(base::Join(ws, "node_modules/left-pad"), 0755));
  ASSERT_TRUE(base::MkdirAll(base::Join(ws, "web/node_modules/x"), 0755));
  ASSERT_TRUE(base::MkdirAll(base::Join(ws, "a/b/c/d/node_modules"), 0755));  // too deep
  struct Case {
    std::string body;
    int code;
    std::string message;
  };
  ASSERT_TRUE(base::MkdirAll(tmp.sub("full"), 0755));
  ASSERT_TRUE(base::WriteFileAtomic(tmp.sub("full/x"), "x", 0644));
  const std::vector<Case> cases = {
      {R"({"branch":""})", 400, std::string(workspace::kBadRefMessage)},
      {R"({"branch":"f","path":"relative/dir"})", 400, "path must be absolute"},
      {R"({"branch":"f","path":")" + tmp.path() + "/new\\u0000/../x" + "\"}", 400, "path must not hold control characters"},
      {R"({"branch":"f","path":")" + base::Join(ws, "inner") + "\"}", 400, "cannot live inside the repository"},
      {R"({"branch":"f","path":")" + base::Join(root, "a/b") + "\"}", 400, "pick a folder outside "},
      {R"({"branch":"f","path":")" + tmp.sub("full") + "\"}", 409, "that folder already exists and is not empty"},
  };
  for (const auto& c : cases) {
    auto w = Do("POST", "/workspaces/proj/worktrees", c.body);
    EXPECT_EQ(w.Code(), c.code) << c.body;
    EXPECT_NE(w.Body().find(c.message), std::string::npos) << w.Body();
  }
  auto added = Do("POST", "/workspaces/proj/worktrees", R"({"branch":"feature/login","warm":true})");
  ASSERT_EQ(added.Code(), 200) << added.Body();
  auto a = base::Unmarshal(added.Body());
  ASSERT_TRUE(a);
  // With no path given, the folder is named after the workspace and the branch and placed beside
  // the workspace. The slash becomes a dash, so "feature/login" gives "proj--feature-login" and
  // stays a single folder.
  const std::string tree = base::Join(root, "proj--feature-login");
  EXPECT_EQ((*a)["path"], tree);
  EXPECT_EQ((*a)["newBranch"], true);
  EXPECT_EQ((*a)["wsId"], "proj--feature-login");  // directly inside the root
  // The warm-up runs on its own; on a file system without block sharing it
  // records a clean failure and leaves no half-copied folder.
  workspace::Manager m{.Root = root};
  workspace::WarmState st;
  // Waits for an end state. "cold" without a note means that the work has not begun and "warming"
  // that it is running; "cold" with a note means that it ended in failure. Stopping at any "cold"
  // would end the wait too early.
  testutil::Eventually([&] {
    st = m.WarmStateOf(tree);
    return (st.Status != "cold" && st.Status != "warming") || (st.Status == "cold" && !st.Note.empty());
  }, std::chrono::seconds(5));
  if (st.Status == "warm") {
    // The two are node_modules and web/node_modules; the one under a/b/c/d lies too deep to be
    // found.
    EXPECT_EQ(st.Done, 2);
    EXPECT_TRUE(base::Exists(base::Join(tree, "node_modules/left-pad")));
  } else {
    EXPECT_EQ(st.Status, "cold");
    EXPECT_TRUE(st.Note.starts_with("could not clone node_modules: this filesystem cannot clone folders")) << st.Note;
    EXPECT_FALSE(base::Exists(base::Join(tree, "node_modules")));
  }
  // With a clone step that works, both folders come over in order.
  const std::string tree2 = tmp.sub("proj-second");
  workspace::Manager copying{.Root = root};
  // Stands in for the block-sharing clone, so this part gives the same result on any file system.
  // It marks the copy with the name of the source's parent: for web/node_modules it makes
  // ".copied-from-web".
  copying.Clone = [](const Context&, const std::string& src, const std::string& dst) -> Result<> {
    return base::MkdirAll(dst + "/.copied-from-" + base::Base(base::Dir(src)), 0755);
  };
  auto second = copying.AddWorktree(Context::Background(), ws, "second", tree2, "", false);
  ASSERT_TRUE(second) << second.error().Message();
  // Outside the root, the worktree is linked under it as a workspace.
  EXPECT_EQ(second->WsID, "proj-second");
  // Both sides are resolved, since one is a link under the root and the other the folder itself,
  // and their plain paths differ.
  EXPECT_EQ(workspace::realPath(base::Join(root, "proj-second")), workspace::realPath(tree2));
  // Called directly, this returns when the warm-up is finished, so the state can be read at once
  // without waiting.
  copying.WarmWorktree(Context::Background(), ws, tree2);
  auto done = copying.WarmStateOf(tree2);
  EXPECT_EQ(done.Status, "warm");
  EXPECT_EQ(done.Done, 2);
  EXPECT_EQ(done.Total, 2);
  EXPECT_EQ(workspace::laneWarmDirs(ws), (std::vector<std::string>{"node_modules", "web/node_modules"}));
  // A lane file decides alone.
  ASSERT_TRUE(base::MkdirAll(base::Join(ws, ".quorvel"), 0755));
  ASSERT_TRUE(base::MkdirAll(base::Join(ws, "build"), 0755));
  // Only "build" is kept: "../x" and "/abs" lead out of the workspace, and "." would be the whole
  // workspace. The node_modules folders are not added, since the file replaces the search.
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(ws, ".quorvel/lane.json"), R"({"warm":["../x","/abs",".","build"]})", 0644));
  EXPECT_EQ(workspace::laneWarmDirs(ws), std::vector<std::string>{"build"});
  // A lane file that does not parse is passed over, and the search finds the two node_modules
  // folders again.
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(ws, ".quorvel/lane.json"), "{", 0644));
  EXPECT_EQ(workspace::laneWarmDirs(ws).size(), 2u);
  // The list shows the warm state of each worktree but the main one.
  auto list = base::Unmarshal(Do("GET", "/workspaces/proj/worktrees").Body());
  ASSERT_TRUE(list);
  EXPECT_FALSE((*list)["worktrees"][0].contains("warm"));
  EXPECT_TRUE((*list)["worktrees"][1].contains("warm"));
}

TEST_F(Routes, ListAndEnsure) {
  // A plain http address would send the token unencrypted, the second is no https address, and the
  // third already carries a login. All three are refused before a clone is tried.
  for (const char* url : {"http://host/x.git", "git@host:x.git", "https://me@host/x.git"}) {
    auto w = Do("POST", "/workspaces", std::string(R"({"id":"n","token":"t","gitUrl":")") + url + "\"}");
    EXPECT_EQ(w.Code(), 400) << url;
    EXPECT_NE(w.Body().find("a clone token goes with an https address without a login"), std::string::npos);
  }
  auto here = Do("POST", "/workspaces", R"({"id":"nothere","token":"t"})");  // a token without an address
  EXPECT_EQ(here.Code(), 404);
  EXPECT_EQ(here.Body(), "{\"error\":\"not_here\",\"message\":\"this project is not on this machine\"}\n");
  auto bad = Do("POST", "/workspaces", R"({"id":"a b"})");
  EXPECT_EQ(bad.Code(), 400);
  auto made = Do("POST", "/workspaces", R"({"id":"fresh","create":true})");
  ASSERT_EQ(made.Code(), 200) << made.Body();
  auto e = base::Unmarshal(made.Body());
  ASSERT_TRUE(e);
  // "fresh" tells whether this request made the workspace, so repeating the same request finds it
  // and answers false.
  EXPECT_EQ((*e)["fresh"], true);
  EXPECT_EQ((*e)["path"], base::Join(root, "fresh"));
  auto again = base::Unmarshal(Do("POST", "/workspaces", R"({"id":"fresh","create":true})").Body());
  EXPECT_EQ((*again)["fresh"], false);
  auto list = base::Unmarshal(Do("GET", "/workspaces").Body());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);  // "proj" is a plain folder, not a git working copy
  EXPECT_EQ((*list)[0]["id"], "fresh");
  EXPECT_EQ(Do("POST", "/workspaces", "{").Code(), 400);
}

// The tree is the project snapshot opened one folder at a time: in a
// workspace that holds the home folder it neither lists nor opens a
// credential place or the product's state, as the file routes serve
// neither.
TEST_F(Routes, TheTreeListsOnlyWhatTheFileRoutesServe) {
  // The places never served are found from the home folder, so HOME has to point at the workspace
  // before the first request; the old value returns at the end of the test.
  testutil::ScopedEnv home("HOME", ws);
  for (const char* rel : {"readme.txt", ".ssh/id_ed25519", ".config/gh/hosts.yml", ".config/nvim/init.lua",
                          ".quorvel/m2m.token"}) {
    ASSERT_TRUE(base::MkdirAll(base::Dir(base::Join(ws, rel)), 0755));
    ASSERT_TRUE(base::WriteFileAtomic(base::Join(ws, rel), "x", 0600));
  }
  // A second way to the keys under a harmless name, which shows that the decision falls on the
  // resolved path.
  ASSERT_EQ(::symlink(".ssh", base::Join(ws, "keys").c_str()), 0);
  // Asks for one folder and returns the path of each node in the answer, in order. An answer that
  // is no JSON gives an empty list, which then fails the comparison instead of ending the test.
  const auto listed = [&](std::string_view query) {
    auto got = Do("GET", "/workspaces/proj/tree" + std::string(query));
    std::vector<std::string> paths;
    EXPECT_EQ(got.Code(), 200) << query << ": " << got.Body();
    auto doc = base::Unmarshal(got.Body());
    if (!doc) return paths;
    for (const auto& node : (*doc)["tree"].as_array()) paths.push_back(node["path"].as_string());
    return paths;
  };
  // .config stays in the list because it also holds an ordinary folder; inside it, only gh is left
  // out.
  EXPECT_EQ(listed(""), (std::vector<std::string>{".config", "readme.txt"}));
  EXPECT_EQ(listed("?path=.config"), (std::vector<std::string>{".config/nvim"}));
  // A link back to the top lists it as the top is listed.
  ASSERT_EQ(::symlink(".", base::Join(ws, "self").c_str()), 0);
  // The paths keep the prefix that was asked for, so a client can send them back as they are.
  EXPECT_EQ(listed("?path=self"), (std::vector<std::string>{"self/.config", "self/readme.txt"}));
  for (const char* refused : {".ssh", ".config/gh", ".quorvel", "keys"}) {
    auto got = Do("GET", std::string("/workspaces/proj/tree?path=") + refused);
    EXPECT_EQ(got.Code(), 403) << refused << ": " << got.Body();
    // The refusal must not give away the names of what it withholds either.
    EXPECT_EQ(got.Body().find("id_ed25519"), std::string::npos) << refused;
  }
  // A folder that is not there is still not found.
  EXPECT_EQ(Do("GET", "/workspaces/proj/tree?path=missing").Code(), 404);
}

// The picker's list of the working copy's files names only what the file
// routes serve: a workspace that holds the home folder does not name its
// keys, token folders or the product's state.
TEST_F(Routes, TheFileListNamesOnlyWhatTheFileRoutesServe) {
  testutil::ScopedEnv home("HOME", ws);
  gittest::RunGit(ws, {"init", "-q", "-b", "main"});
  for (const char* rel : {"readme.txt", ".ssh/id_ed25519", ".config/gh/hosts.yml", ".quorvel/m2m.token"}) {
    ASSERT_TRUE(base::MkdirAll(base::Dir(base::Join(ws, rel)), 0755));
    ASSERT_TRUE(base::WriteFileAtomic(base::Join(ws, rel), "x", 0600));
  }
  auto got = Do("GET", "/workspaces/proj/files");
  ASSERT_EQ(got.Code(), 200) << got.Body();
  auto doc = base::Unmarshal(got.Body());
  ASSERT_TRUE(doc) << got.Body();
  std::vector<std::string> files;
  for (const auto& f : (*doc)["files"].as_array()) files.push_back(f.as_string());
  // Nothing was added to git, so the list includes untracked files; the others are missing because
  // of where they lie, not because git does not track them.
  EXPECT_EQ(files, (std::vector<std::string>{"readme.txt"}));
}

}  // namespace
}  // namespace qvl::wsroutes

namespace qvl::wsroutes {
namespace {

TEST_F(Routes, LinksAreRemovedAndMovedThemselves) {
  ASSERT_TRUE(base::MkdirAll(base::Join(ws, "dir/inner"), 0755));
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(ws, "dir/inner/f.txt"), "f", 0644));
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(ws, "target.txt"), "t", 0644));
  ASSERT_EQ(::symlink("target.txt", base::Join(ws, "file-link").c_str()), 0);
  ASSERT_EQ(::symlink("dir", base::Join(ws, "dir-link").c_str()), 0);
  ASSERT_EQ(::symlink("target.txt", base::Join(ws, "moved-link").c_str()), 0);
  // Written through a link inside: the target changes, the link stays.
  EXPECT_EQ(Do("PUT", "/workspaces/proj/files/file-link", "T").Code(), 204);
  EXPECT_EQ(file("target.txt"), "T");
  // Lstat looks at the link itself, where Stat would follow it to the target. If the link is gone,
  // the default FileInfo takes its place and the check fails.
  EXPECT_TRUE(base::Lstat(base::Join(ws, "file-link")).value_or(base::FileInfo{}).is_symlink);
  EXPECT_EQ(Do("DELETE", "/workspaces/proj/files/file-link").Code(), 204);
  EXPECT_FALSE(base::Lstat(base::Join(ws, "file-link")));
  EXPECT_EQ(file("target.txt"), "T");
  // A link to a folder counts as a folder, and goes alone.
  EXPECT_EQ(Do("DELETE", "/workspaces/proj/files/dir-link").Code(), 400);
  EXPECT_EQ(Do("DELETE", "/workspaces/proj/dirs/dir-link").Code(), 204);
  EXPECT_FALSE(base::Lstat(base::Join(ws, "dir-link")));
  EXPECT_EQ(file("dir/inner/f.txt"), "f");
  // The folder "deeper" does not exist, so the move makes it. The link is moved as a link, so the
  // file it pointed to stays where it was.
  auto mv = Do("POST", "/workspaces/proj/rename", R"({"from":"moved-link","to":"deeper/l","type":"file"})");
  EXPECT_EQ(mv.Code(), 204) << mv.Body();
  EXPECT_TRUE(base::Lstat(base::Join(ws, "deeper/l")).value_or(base::FileInfo{}).is_symlink);
  EXPECT_EQ(file("target.txt"), "T");
  // A folder goes with everything in it.
  EXPECT_EQ(Do("DELETE", "/workspaces/proj/dirs/dir").Code(), 204);
  EXPECT_FALSE(base::Lstat(base::Join(ws, "dir")));
  // A rename never replaces what is there.
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(ws, "one"), "1", 0644));
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(ws, "two"), "2", 0644));
  EXPECT_EQ(Do("POST", "/workspaces/proj/rename", R"({"from":"one","to":"two","type":"file"})").Code(), 409);
  EXPECT_EQ(file("two"), "2");
}

// A link loop leads nowhere, inside or out: it is no malformed path. The
// link itself is removed or moved, and there is nothing to read through it.
TEST_F(Routes, ALinkLoopIsALinkNotABadPath) {
  // The two links point at each other and "self" at itself, so resolving them never reaches a file
  // and the system gives up with an error.
  ASSERT_EQ(::symlink("loop-b", base::Join(ws, "loop-a").c_str()), 0);
  ASSERT_EQ(::symlink("loop-a", base::Join(ws, "loop-b").c_str()), 0);
  ASSERT_EQ(::symlink("self", base::Join(ws, "self").c_str()), 0);
  EXPECT_EQ(Do("GET", "/workspaces/proj/files/loop-a").Code(), 404);
  // Here the loop is a folder on the way to the file, not the last name, and the answer is the
  // same.
  EXPECT_EQ(Do("GET", "/workspaces/proj/files/self/x").Code(), 404);
  auto gone = Do("DELETE", "/workspaces/proj/files/loop-a");
  EXPECT_EQ(gone.Code(), 204) << gone.Body();
  EXPECT_FALSE(base::Lstat(base::Join(ws, "loop-a")));
  auto mv = Do("POST", "/workspaces/proj/rename", R"({"from":"self","to":"moved-self","type":"file"})");
  EXPECT_EQ(mv.Code(), 204) << mv.Body();
  EXPECT_TRUE(base::Lstat(base::Join(ws, "moved-self")).value_or(base::FileInfo{}).is_symlink);
}

TEST_F(Routes, SpecialFilesAreNotFound) {
  // Opening a FIFO for reading waits until a writer comes, and none does here, so a route that
  // opened it the ordinary way would hang this test.
  ASSERT_EQ(::mkfifo(base::Join(ws, "pipe").c_str(), 0600), 0);
  auto got = Do("GET", "/workspaces/proj/files/pipe");
  EXPECT_EQ(got.Code(), 404);
  EXPECT_NE(got.Body().find("file not found"), std::string::npos);
  // Through a link too, and the device nodes of the machine are outside.
  ASSERT_EQ(::symlink("pipe", base::Join(ws, "p").c_str()), 0);
  EXPECT_EQ(Do("GET", "/workspaces/proj/files/p").Code(), 404);
  ASSERT_EQ(::symlink("/dev/zero", base::Join(ws, "zero").c_str()), 0);
  // The link leads out of the workspace, so it is refused as a path with 400, before it matters
  // that the target is a device.
  EXPECT_EQ(Do("GET", "/workspaces/proj/files/zero").Code(), 400);
}

}  // namespace
}  // namespace qvl::wsroutes
