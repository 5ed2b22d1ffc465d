// qvl context, started as the built program in a small repository.
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/base/files.hpp"
#include "platform/base/test_paths.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/fixture.hpp"
#include "platform/testutil/testutil.hpp"
#include "tests/e2e_support.hpp"

namespace {

using qvl::base::Join;

void Put(const std::string& root, const std::string& rel, const std::string& text) {
  ASSERT_TRUE(qvl::testutil::WriteFixture(Join(root, rel), text)) << rel;
}

class ContextCli : public ::testing::Test {
 protected:
  qvl::proc::Output Qvl(std::vector<std::string> args, std::vector<std::string> env = {}) {
    qvl::proc::Command cmd;
    cmd.argv = {qvl::base::BuiltPath("QVL_BIN_DIR") + "/qvl"};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    // A variable given here takes the place of the base one of its name.
    std::vector<std::string> all;
    for (auto& base : qvl::e2e::BaseEnv(home_.path())) {
      const std::string key = base.substr(0, base.find('=') + 1);
      bool replaced = false;
      for (const auto& e : env) replaced = replaced || qvl::base::HasPrefix(e, key);
      if (!replaced) all.push_back(std::move(base));
    }
    all.insert(all.end(), env.begin(), env.end());
    cmd.env = std::move(all);
    cmd.dir = Join(repo_.path(), "web");
    cmd.timeout = std::chrono::seconds(60);
    return qvl::e2e::RunOrFail(cmd);
  }
  void SetUp() override {
    const std::string& r = repo_.path();
    ASSERT_TRUE(qvl::base::MkdirAll(Join(r, ".git")));
    Put(r, "go.mod", "module example.com/m\n");
    Put(r, "main.go", "package main\n\nimport \"example.com/m/store\"\n\nfunc main() { store.Get() }\n");
    Put(r, "store/store.go", "package store\n\nfunc Get() int { return 1 }\n");
    Put(r, "web/package.json", R"({"name":"web"})");
    Put(r, "web/app.ts", "import { x } from './x'\n");
    Put(r, "web/x.ts", "export const x = 1\n");
    Put(r, "tools/run.py", "import tools.lib\n");
    Put(r, "tools/lib.py", "y = 2\n");
  }
  qvl::testutil::TempDir home_{"ctx-cli-home-"};
  qvl::testutil::TempDir repo_{"ctx-cli-repo-"};
};

TEST_F(ContextCli, OutlineAnswersAtTheSkeletonTierAndIndexesTheRepository) {
  auto out = Qvl({"context", "outline", "--format", "json", "--no-wait"});
  ASSERT_EQ(out.exit_code, 0) << out.err;
  auto doc = qvl::base::Unmarshal(out.out);
  ASSERT_TRUE(doc) << out.out;
  const qvl::base::Json& j = *doc;
  EXPECT_EQ(j["root"].as_string(), ".");
  EXPECT_EQ(j["tier"].as_string(), "skeleton");
  EXPECT_EQ(j["size"].as_string(), "medium");
  EXPECT_EQ(j["packages"].size(), 3u);
  EXPECT_TRUE(qvl::base::Contains(j["text"].as_string(), " tokens of source)\n"));
  EXPECT_TRUE(qvl::base::HasPrefix(qvl::base::Marshal(j), R"({"size":"medium","tokens":)"));

  const std::string dir = Join(repo_.path(), ".quorvel", "context");
  auto edges = qvl::base::ReadFile(Join(dir, "edges.jsonl"));
  ASSERT_TRUE(edges);
  EXPECT_EQ(*edges,
            "{\"from\":\"file:main.go\",\"to\":\"dir:store\",\"kind\":\"imports\"}\n"
            "{\"from\":\"file:tools/run.py\",\"to\":\"file:tools/lib.py\",\"kind\":\"imports\"}\n"
            "{\"from\":\"file:web/app.ts\",\"to\":\"file:web/x.ts\",\"kind\":\"imports\"}\n");
  auto manifest = qvl::base::ReadFile(Join(dir, "manifest.json"));
  ASSERT_TRUE(manifest);

  // The next process reads the index without rebuilding it.
  auto path = Qvl({"context", "outline", "store", "--size=small"});
  ASSERT_EQ(path.exit_code, 0) << path.err;
  // gopls may or may not answer within the soft deadline: either tier is right.
  EXPECT_TRUE(qvl::base::HasPrefix(path.out, "store  (tier: ")) << path.out;
  EXPECT_TRUE(qvl::base::Contains(path.out, "\nstore/store.go  [go]\n")) << path.out;
  auto again = qvl::base::ReadFile(Join(dir, "manifest.json"));
  ASSERT_TRUE(again);
  auto before = qvl::base::Unmarshal(*manifest);
  auto after = qvl::base::Unmarshal(*again);
  ASSERT_TRUE(before && after);
  EXPECT_EQ((*after)["built"].as_string(), (*before)["built"].as_string()) << "not rebuilt";
  EXPECT_EQ((*after)["files"], (*before)["files"]);

  // The answer's cost went into the savers ledger.
  auto ledger = qvl::base::ReadFile(Join(home_.path(), ".quorvel", "savers.jsonl"));
  ASSERT_TRUE(ledger);
  EXPECT_TRUE(qvl::base::Contains(*ledger, "\"saver\":\"context_engine\""));
}

TEST_F(ContextCli, TheFirstRefsFromTheShellWaitsForAColdServerAndNamesTheCaller) {
  if (!qvl::base::Exists("/usr/bin/gopls")) GTEST_SKIP() << "gopls is not installed: run scripts/setup.sh";
  auto refs = Qvl({"context", "refs", "Get"});
  ASSERT_EQ(refs.exit_code, 0) << refs.err;
  EXPECT_FALSE(qvl::base::Contains(refs.out, "still busy")) << refs.out;
  EXPECT_TRUE(qvl::base::Contains(refs.out, "main.go:5")) << refs.out;
}

TEST_F(ContextCli, Refusals) {
  auto out = Qvl({"context", "outline", "nowhere"});
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_EQ(out.err,
            "context outline: nothing indexed at \"nowhere\": the repository has no file or directory there\n");
  auto bad = Qvl({"context", "ask"});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_TRUE(qvl::base::HasPrefix(bad.err, "context: no such question \"ask\"\n\n"));
}

TEST_F(ContextCli, PackFindRefsAndReadFromTheShell) {
  auto pack = Qvl({"context", "pack", "speed up Get in store/store.go", "--size", "small", "--no-wait"});
  ASSERT_EQ(pack.exit_code, 0) << pack.err;
  EXPECT_TRUE(qvl::base::HasPrefix(pack.out, "context for: speed up Get in store/store.go\n(tier: ")) << pack.out;
  EXPECT_TRUE(qvl::base::Contains(pack.out, "\nstarting from: store/store.go\n\n## shape\n\nstore/store.go  [go]\n"));
  EXPECT_TRUE(qvl::base::Contains(pack.out, " tokens of source)\n"));
  // Wait for gopls so that the symbols are stored, then ask by name.
  auto find = Qvl({"context", "find", "Get", "--wait", "--format=json"});
  ASSERT_EQ(find.exit_code, 0) << find.err;
  auto j = qvl::base::Unmarshal(find.out);
  ASSERT_TRUE(j) << find.out;
  EXPECT_EQ((*j)["root"].as_string(), ".");
  EXPECT_TRUE((*j)["hits"].is_array());
  auto read = Qvl({"context", "read", "NoSuchThing"});
  EXPECT_EQ(read.exit_code, 1);
  EXPECT_EQ(read.err,
            "context read: no symbol called \"NoSuchThing\" is indexed here: try outline on the package, or find with a "
            "shorter name\n");
  auto refs = Qvl({"context", "refs", "NoSuchThing", "--direction", "sideways"});
  EXPECT_EQ(refs.exit_code, 1);
  EXPECT_EQ(refs.err, "context refs: direction must be callers or callees, not \"sideways\"\n");
  auto size = Qvl({"context", "find", "Get", "--size", "small", "--no-wait"});
  EXPECT_TRUE(qvl::base::HasPrefix(size.err, "context find: --size has no effect here"));
}

// A find that falls back to search in a new process answers from the word
// index an earlier process saved: a passage changed on disk to hold a new
// word is not found by it, and the old word still is.
TEST_F(ContextCli, ANewProcessSearchesTheSavedWordIndex) {
  const std::string& r = repo_.path();
  Put(r, "docs/notes.md", "# Notes\n\nThe retry loop waits with a backoff between tries.\n");
  Put(r, "docs/other.md", "# Other\n\nNothing here but a quiet paragraph of plain words.\n");
  auto first = Qvl({"context", "find", "backoff", "--wait"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_TRUE(qvl::base::Contains(first.out, "docs/notes.md")) << first.out;
  const std::string dir = Join(r, ".quorvel", "recall");
  ASSERT_TRUE(qvl::base::Exists(Join(dir, "words.bin")));
  auto manifest = qvl::base::ReadFile(Join(dir, "manifest.json"));
  ASSERT_TRUE(manifest);
  EXPECT_TRUE(qvl::base::Contains(*manifest, "\"words\": \""));
  auto chunks = qvl::base::ReadFile(Join(dir, "chunks.jsonl"));
  ASSERT_TRUE(chunks);
  const size_t at = chunks->find("quiet");
  ASSERT_NE(at, std::string::npos);
  chunks->replace(at, 5, "zebra");
  ASSERT_TRUE(qvl::base::WriteFileAtomic(Join(dir, "chunks.jsonl"), *chunks));
  auto zebra = Qvl({"context", "find", "zebra", "--no-wait"});
  ASSERT_EQ(zebra.exit_code, 0) << zebra.err;
  EXPECT_TRUE(qvl::base::Contains(zebra.out, "The search tier found nothing either.")) << zebra.out;
  EXPECT_FALSE(qvl::base::Contains(zebra.out, "docs/other.md")) << zebra.out;
  auto again = Qvl({"context", "find", "backoff", "--no-wait"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_TRUE(qvl::base::Contains(again.out, "docs/notes.md")) << again.out;
}

// A process that ends before its symbol job does keeps what the job read
// by then: the server here answers one file and then never again, so the
// job never ends. The next process answers a name from the saved file
// without starting a server, and a word whose other file is still unread is
// not called absent while a file that mentions it is unread.
TEST_F(ContextCli, SymbolsReadBeforeAProcessEndsAreKeptAndAnswerTheNextOne) {
  const std::string& r = repo_.path();
  Put(r, "lib/one.c", "int widget(int n) { return n; }\n");
  Put(r, "lib/two.c", "/* a widget of its own */\nint other(void) { return 2; }\n");
  qvl::testutil::TempDir bin{"ctx-cli-bin-"};
  const std::string server = Join(bin.path(), "clangd");
  ASSERT_EQ(::symlink(qvl::base::BuiltPath("QVL_FAKE_LSP").c_str(), server.c_str()), 0);
  const std::string log = Join(bin.path(), "lsp.log");
  const std::vector<std::string> env{"PATH=" + bin.path() + ":/usr/bin:/bin", "QVL_FAKE_LSP_MODE=first-only",
                                     "QVL_FAKE_LSP_LOG=" + log};

  // --wait gives the one answer all the time it needs; the job still runs
  // when the wait gives up and the process ends.
  auto first = Qvl({"context", "find", "widget", "--wait"}, env);
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_TRUE(qvl::base::Contains(first.err, "(still writing: leaving the rest to the next question.)")) << first.err;
  auto syms = qvl::base::ReadFile(Join(r, ".quorvel", "context", "symbols.jsonl"));
  ASSERT_TRUE(syms);
  const bool one = qvl::base::Contains(*syms, "\"id\":\"sym:lib/one.c#start\"");
  const bool two = qvl::base::Contains(*syms, "\"id\":\"sym:lib/two.c#start\"");
  EXPECT_TRUE(one != two) << *syms;
  const std::string read = one ? "lib/one.c" : "lib/two.c";

  auto before = qvl::base::ReadFile(log);
  ASSERT_TRUE(before);
  auto find = Qvl({"context", "find", "start", "--no-wait", "--format=json"}, env);
  ASSERT_EQ(find.exit_code, 0) << find.err;
  auto j = qvl::base::Unmarshal(find.out);
  ASSERT_TRUE(j) << find.out;
  EXPECT_EQ((*j)["tier"].as_string(), "symbols") << find.out;
  EXPECT_FALSE((*j)["warming"].as_bool()) << find.out;
  ASSERT_EQ((*j)["hits"].size(), 1u) << find.out;
  EXPECT_EQ((*j)["hits"][0]["path"].as_string(), read) << find.out;
  auto after = qvl::base::ReadFile(log);
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, *before) << "a server was started for an answer the saved index held";

  // A server that answers nothing now leaves the other file unread.
  auto miss = Qvl({"context", "find", "widget", "--no-wait"},
                  {"PATH=" + bin.path() + ":/usr/bin:/bin", "QVL_FAKE_LSP_MODE=hang"});
  ASSERT_EQ(miss.exit_code, 0) << miss.err;
  EXPECT_FALSE(qvl::base::Contains(miss.out, "is indexed in this repository")) << miss.out;
  EXPECT_TRUE(qvl::base::Contains(miss.out, "no symbol called \"widget\" is indexed yet")) << miss.out;
}

// A refs answer a server gave is kept for the tree it was given for: a
// later process over the unchanged tree answers it without starting a
// server, and any change to the tree sends the question to the server again.
TEST_F(ContextCli, ANewProcessAnswersRefsOfAnUnchangedTreeWithoutAServer) {
  const std::string& r = repo_.path();
  Put(r, "lib/one.c", "int start(int n) { return n; }\n");
  qvl::testutil::TempDir bin{"ctx-cli-bin-"};
  ASSERT_EQ(::symlink(qvl::base::BuiltPath("QVL_FAKE_LSP").c_str(), Join(bin.path(), "clangd").c_str()), 0);
  const std::string log = Join(bin.path(), "lsp.log");
  const std::string path = "PATH=" + bin.path() + ":/usr/bin:/bin";

  auto first = Qvl({"context", "refs", "sym:lib/one.c#start", "--wait"},
                   {path, "QVL_FAKE_LSP_MODE=ok", "QVL_FAKE_LSP_LOG=" + log});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  ASSERT_TRUE(qvl::base::Contains(first.out, "lib/helper.rs:3")) << first.out;

  // A server that never answers is not even started.
  auto before = qvl::base::ReadFile(log);
  ASSERT_TRUE(before);
  auto kept = Qvl({"context", "refs", "sym:lib/one.c#start", "--no-wait"},
                  {path, "QVL_FAKE_LSP_MODE=hang", "QVL_FAKE_LSP_LOG=" + log});
  ASSERT_EQ(kept.exit_code, 0) << kept.err;
  EXPECT_TRUE(qvl::base::Contains(kept.out, "lib/helper.rs:3")) << kept.out;
  EXPECT_FALSE(qvl::base::Contains(kept.out, "still warming")) << kept.out;
  auto after = qvl::base::ReadFile(log);
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, *before) << "a server was started for an answer kept for this tree";

  // One more file: the kept answer no longer holds, and the busy server's
  // silence is no proof of anything.
  Put(r, "lib/two.c", "int other(void) { return 2; }\n");
  auto changed = Qvl({"context", "refs", "sym:lib/one.c#start", "--no-wait"},
                     {path, "QVL_FAKE_LSP_MODE=hang", "QVL_FAKE_LSP_LOG=" + log});
  ASSERT_EQ(changed.exit_code, 0) << changed.err;
  EXPECT_FALSE(qvl::base::Contains(changed.out, "lib/helper.rs:3")) << changed.out;
  EXPECT_TRUE(qvl::base::Contains(changed.out, "the language server was still busy")) << changed.out;
}

}  // namespace
