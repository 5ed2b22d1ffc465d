#include "runner/internal/memory/recall/sources.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <initializer_list>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/base/files.hpp"
#include "platform/testutil/exiting.hpp"
#include "platform/testutil/fixture.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/memory/recall/text.hpp"

namespace qvl::recall {
namespace {

TEST(RankOf, TakesProseAndCodeFirstAndLeavesNoiseOut) {
  struct Case {
    const char* name;
    int64_t size;
    bool taken;
    int rank;
  };
  const Case cases[] = {
      {"notes.md", 10, true, 0},       {"main.go", 10, true, 0},        {"config.yaml", 10, true, 1},
      {"data.json", 70000, false, 1},  {"data.json", 60000, true, 1},   {"app.min.js", 10, false, 1},
      {"App.MIN.JS", 10, true, 0},     {"yarn.lock", 10, false, 1},     {"server.log", 10, false, 1},
      {"bundle.js.map", 10, false, 1}, {"Makefile", 10, true, 1},       {"x.SNAP", 10, false, 1},
      {"big.txt", 900000, true, 0},
  };
  for (const auto& c : cases) {
    const Rank r = RankOf(c.name, c.size);
    EXPECT_EQ(r.taken, c.taken) << c.name << " " << c.size;
    if (c.taken) {
      EXPECT_EQ(r.rank, c.rank) << c.name;
    }
  }
}

TEST(IsSecret, NamesThatMayHoldSecrets) {
  for (const char* n : {".env", ".env.local", "id_rsa.pub", "Credentials.JSON", "prod.pem", "a.P12", ".netrc",
                        "credentials", "aws.credentials", "release.keystore"})
    EXPECT_TRUE(IsSecret(n)) << n;
  for (const char* n : {"secret_sauce.go", "env.go", "keys.md", "credential.go", "my.env"})
    EXPECT_FALSE(IsSecret(n)) << n;
}

TEST(Gitignore, RootRulesOnlyAndLiterally) {
  testutil::TempDir root("recall-ignore-");
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(root.path(), ".gitignore"),
                                    "# c\n/dist/\n*.tmp\nsecret.txt\ndocs/*.md\n!keep.tmp\nx\n"));
  const Gitignore g = ReadGitignore(root.path());
  struct Case {
    const char* rel;
    bool dir, out;
  };
  const Case cases[] = {
      {"dist", true, true},        {"a/dist", true, true},        {"dist", false, false},
      {"a/b.tmp", false, true},    {"a/secret.txt", false, true}, {"docs/*.md", false, true},
      {"docs/a.md", false, false}, {"keep.tmp", false, true},     {"x", false, true},
      {"a/x", true, true},         {"src/main.go", false, false},
  };
  for (const auto& c : cases) EXPECT_EQ(g.Match(c.rel, c.dir), c.out) << c.rel;
  EXPECT_FALSE(ReadGitignore(base::Join(root.path(), "none")).Match("dist", true));
}

TEST(ReadBoundedFile, OnlyRegularFilesUpToOneMiB) {
  testutil::TempDir dir("recall-read-");
  const std::string ok = base::Join(dir.path(), "ok.txt"), big = base::Join(dir.path(), "big.txt"),
                    link = base::Join(dir.path(), "link.txt");
  ASSERT_TRUE(base::WriteFileAtomic(ok, std::string(1 << 20, 'a')));
  ASSERT_TRUE(base::WriteFileAtomic(big, std::string((1 << 20) + 1, 'a')));
  ASSERT_EQ(::symlink(ok.c_str(), link.c_str()), 0);
  auto r = ReadBoundedFile(ok);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 1u << 20);
  auto over = ReadBoundedFile(big);
  ASSERT_FALSE(over);
  EXPECT_TRUE(Is(over.error(), ErrIndexLimit));
  EXPECT_FALSE(ReadBoundedFile(link)) << "never through a link, even one to a file beside it";
  EXPECT_FALSE(ReadBoundedFile(dir.path()));
  EXPECT_FALSE(ReadBoundedFile(dir.path() + "/"));
  auto nul = ReadBoundedFile(ok + std::string(1, '\0') + "x");
  ASSERT_FALSE(nul);
  EXPECT_TRUE(Is(nul.error(), ErrInvalid));
  // A folder on the way may be a link; only the file's own name may not.
  const std::string via = base::Join(dir.path(), "via");
  ASSERT_EQ(::symlink(dir.path().c_str(), via.c_str()), 0);
  auto through = ReadBoundedFile(base::Join(via, "ok.txt"));
  ASSERT_TRUE(through) << through.error().Message();
  EXPECT_EQ(through->size(), 1u << 20);
  EXPECT_FALSE(ReadBoundedFile(base::Join(via, "link.txt")));
  ASSERT_EQ(::mkfifo(base::Join(dir.path(), "pipe").c_str(), 0600), 0);
  EXPECT_FALSE(ReadBoundedFile(base::Join(dir.path(), "pipe"))) << "a pipe answers at once";
}

class Tree {
 public:
  Tree() : dir_("recall-files-") {}
  // A tree holding `files`: each a path below the root and its text.
  explicit Tree(std::initializer_list<std::pair<std::string, std::string>> files) : Tree() {
    for (const auto& [rel, text] : files) Put(rel, text);
  }
  void Put(const std::string& rel, const std::string& text) {
    const std::string p = base::Join(dir_.path(), rel);
    ASSERT_TRUE(testutil::WriteFixture(p, text));
  }
  std::string Root() const { return *base::EvalSymlinks(dir_.path()); }

 private:
  testutil::TempDir dir_;
};

std::vector<std::string> Rels(const SourceDocs& d) {
  std::vector<std::string> out;
  for (const auto& doc : d.docs) out.push_back(doc.Ref);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Files, WalksEveryRootOnceAndKeepsOutWhatItShould) {
  Tree t({{"notes.md", "notes\n"},
          {".github/workflows/ci.yml", "on: push\n"},
          {".env.local", "K=1\n"},
          {".hidden.md", "h\n"},
          {"node_modules/x/a.js", "x\n"},
          {"dist/out.js", "x\n"},
          {"gen/keep.go", "package gen\n"},
          {"wt/.git", "gitdir: /r/.git/worktrees/wt\n"},
          {"wt/copy.md", "copy\n"},
          {"sub/.git", "gitdir: /elsewhere\n"},
          {"sub/own.md", "own\n"},
          {"bin.dat", std::string("a\0b", 3)},
          {"empty.txt", ""},
          {".gitignore", "/dist/\n"}});
  ASSERT_EQ(::symlink("/etc", base::Join(t.Root(), "etc").c_str()), 0);
  ASSERT_EQ(::symlink(base::Join(t.Root(), "notes.md").c_str(), base::Join(t.Root(), "alias.md").c_str()), 0);
  Context ctx;
  // The same root twice, once through a subfolder: each path once.
  auto src = NewFiles([&] { return std::vector<std::string>{t.Root(), t.Root() + "/", t.Root() + "/sub", "/nope"}; });
  EXPECT_EQ(src->ID(), "files");
  auto d = src->Docs(ctx, {});
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(Rels(*d), (std::vector<std::string>{".github/workflows/ci.yml", "gen/keep.go", "notes.md", "sub/own.md"}));
  for (const auto& doc : d->docs)
    if (doc.Ref == "notes.md") {
      EXPECT_EQ(doc.ID, base::Join(t.Root(), "notes.md"));
      EXPECT_EQ(doc.Title, "notes.md");
    }
  // Known hashes make documents unchanged.
  auto again = src->Docs(ctx, {{"files:" + base::Join(t.Root(), "notes.md"), Hash("notes\n")}});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->unchanged, std::vector<std::string>{base::Join(t.Root(), "notes.md")});
  EXPECT_EQ(again->docs.size(), 3u);
}

TEST(Files, ManyFilesComeRankedNewestFirstWithTheirStamps) {
  // Enough files for the look at them to be shared by several threads:
  // prose and code first, then the newest, then by path; every stamp is
  // the file's size and modification time.
  Tree t;
  struct Want {
    std::string rel;
    int rank;
    int64_t at;
    std::string stamp;
  };
  std::vector<Want> want;
  for (int i = 0; i < 200; ++i) {
    const std::string rel = (i % 3 == 0 ? "a/" : i % 3 == 1 ? "b/c/" : "") + std::to_string(1000 + i) +
                            (i % 2 ? ".md" : ".dat");
    const std::string text(static_cast<size_t>(1 + i % 17), 'x');
    t.Put(rel, text);
    const int64_t at = 1600000000 + (i * 7919) % 50;  // seconds, with ties
    ASSERT_TRUE(testutil::SetFileTime(base::Join(t.Root(), rel), base::Time::FromUnix(at, 5)));
    want.push_back({rel, i % 2 ? 0 : 1, at, std::to_string(text.size()) + ":" + std::to_string(at * 1000000000 + 5)});
  }
  std::stable_sort(want.begin(), want.end(), [&](const Want& a, const Want& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    if (a.at != b.at) return a.at > b.at;
    return base::Join(t.Root(), a.rel) < base::Join(t.Root(), b.rel);
  });
  Context ctx;
  auto d = NewFiles([&] { return std::vector<std::string>{t.Root()}; })->Docs(ctx, {});
  ASSERT_TRUE(d) << d.error().Message();
  ASSERT_EQ(d->docs.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(d->docs[i].Ref, want[i].rel) << i;
    EXPECT_EQ(d->docs[i].At, want[i].at) << i;
    EXPECT_EQ(d->stamps["files:" + base::Join(t.Root(), want[i].rel)], want[i].stamp) << i;
  }
}

TEST(Code, OnlyCorpusFilesAndRootIgnoreRules) {
  Tree t({{"main.go", "package main\n"},
          {"notes.adoc", "= notes\n"},
          {"config.yaml", "a: 1\n"},
          {"secret_sauce.go", "package main\n"},
          {"sub/.gitignore", "own.go\n"},
          {"sub/own.go", "package sub\n"},
          {".gitignore", "*.gen.go\n"},
          {"x.gen.go", "package main\n"}});
  Context ctx;
  auto d = NewCode(t.Root())->Docs(ctx, {});
  ASSERT_TRUE(d);
  // A nested ignore file is not read; a name merely holding "secret" is code.
  EXPECT_EQ(Rels(*d), (std::vector<std::string>{"main.go", "notes.adoc", "secret_sauce.go", "sub/own.go"}));
  EXPECT_TRUE(NewCode("")->Docs(ctx, {})->docs.empty());
}

TEST(Code, ALookTakenAheadIsTheOneOfTheNextDocsCallOnly) {
  Tree t({{"main.go", "package main\n"}, {"notes.md", "# notes\n"}});
  Context ctx;
  auto code = NewCode(t.Root());
  auto plain = code->Docs(ctx, {});
  ASSERT_TRUE(plain);
  code->Prefetch(ctx);
  auto ahead = code->Docs(ctx, {});
  ASSERT_TRUE(ahead);
  EXPECT_EQ(Rels(*ahead), Rels(*plain));
  // The look was used up: a file added since is seen by the next call,
  // whether or not a look was taken before it was added.
  code->Prefetch(ctx);
  (void)code->Docs(ctx, {});
  t.Put("more.go", "package main\n");
  auto after = code->Docs(ctx, {});
  ASSERT_TRUE(after);
  EXPECT_EQ(Rels(*after), (std::vector<std::string>{"main.go", "more.go", "notes.md"}));
}

// Sets a file's time a minute back: a stamp that old is trusted.
void Settle(const std::string& path) {
  ASSERT_TRUE(testutil::AgeFile(path, std::chrono::seconds(60)));
}

TEST(Code, NothingChangedAnswersWithTheStampsGivenAndAnyChangeDoesNot) {
  Tree t;
  for (const char* f : {"a.go", "b.go"}) {
    t.Put(f, std::string("package ") + f[0] + "\n");
    Settle(base::Join(t.Root(), f));
  }
  Context ctx;
  auto code = NewCode(t.Root());
  auto first = code->Docs(ctx, {});
  ASSERT_TRUE(first);
  ASSERT_EQ(first->docs.size(), 2u);
  EXPECT_FALSE(first->stamps_as_given);
  std::map<std::string, std::string> known;
  for (const auto& d : first->docs) known["code:" + d.ID] = Hash(d.Text);
  const auto stamps = first->stamps;
  ASSERT_EQ(stamps.size(), 2u);
  auto again = code->Docs(ctx, known, stamps);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->stamps_as_given);
  EXPECT_TRUE(again->docs.empty());
  auto unchanged = again->unchanged;
  std::sort(unchanged.begin(), unchanged.end());
  EXPECT_EQ(unchanged, (std::vector<std::string>{"a.go", "b.go"}));
  // A stamped file whose hash is not known is read, stamps or not.
  auto partly = known;
  partly.erase("code:a.go");
  auto unknown = code->Docs(ctx, partly, stamps);
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(unknown->stamps_as_given);
  EXPECT_EQ(Rels(*unknown), (std::vector<std::string>{"a.go"}));
  // As many files as before, but one is another: read, and stamped anew.
  ASSERT_TRUE(base::Remove(base::Join(t.Root(), "b.go")));
  t.Put("c.go", "package c\n");
  Settle(base::Join(t.Root(), "c.go"));
  auto moved = code->Docs(ctx, known, stamps);
  ASSERT_TRUE(moved);
  EXPECT_FALSE(moved->stamps_as_given);
  EXPECT_EQ(Rels(*moved), (std::vector<std::string>{"c.go"}));
  EXPECT_EQ(moved->stamps.count("code:c.go"), 1u);
  EXPECT_EQ(moved->stamps.count("code:b.go"), 0u);
  // A saved stamp more than the files there are is no answer as given either.
  auto more = stamps;
  more["code:gone.go"] = "1:1";
  auto fewer = code->Docs(ctx, known, more);
  ASSERT_TRUE(fewer);
  EXPECT_FALSE(fewer->stamps_as_given);
}

TEST(Code, ALookWithAMemoTakesWhatItHoldsAndAddsWhatItAsked) {
  Tree t({{"a.go", "package a\n"}, {"b.go", "package b\n"}});
  auto memo = std::make_shared<StatMemo>();
  // What another walk was told of a.go a moment ago stands.
  memo->Put(base::Join(t.Root(), "a.go"), {true, 10, 7'000'000'000});
  Context ctx;
  auto code = NewCode(t.Root());
  code->Prefetch(ctx, memo);
  auto d = code->Docs(ctx, {});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->stamps["code:a.go"], "10:7000000000");
  auto b = memo->Find(base::Join(t.Root(), "b.go"));
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->regular);
  EXPECT_EQ(b->size, 10);
  EXPECT_EQ(d->stamps["code:b.go"], fmt::format("10:{}", b->mtime_ns));
  // A memo that says a file is not a regular one keeps it out.
  memo->Put(base::Join(t.Root(), "b.go"), {false, 0, 0});
  code->Prefetch(ctx, memo);
  auto without = code->Docs(ctx, {});
  ASSERT_TRUE(without);
  EXPECT_EQ(Rels(*without), (std::vector<std::string>{"a.go"}));
}

TEST(DocsSource, MarkdownOfOneFolder) {
  Tree t({{"a.md", "alpha\n"},
          {"deep/B.MD", "beta\n"},
          {".git/c.md", "no\n"},
          {"node_modules/d.md", "yes: no folder is left out but .git\n"},
          {"e.txt", "no\n"}});
  Context ctx;
  auto src = NewDocs(t.Root());
  EXPECT_EQ(src->ID(), "docs");
  auto d = src->Docs(ctx, {{"docs:a.md", Hash("alpha\n")}});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->unchanged, std::vector<std::string>{"a.md"});
  EXPECT_EQ(Rels(*d), (std::vector<std::string>{"deep/B.MD", "node_modules/d.md"}));
  auto missing = NewDocs(base::Join(t.Root(), "none"))->Docs(ctx, {});
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->docs.empty());
}


// An index job runs on a thread of its own and may still walk a tree while
// the process that started it exits: the name tables the walk consults must
// outlast the exit handlers. The handler registered here runs after every
// table built later is torn down, and holds the exit open while the walk
// goes on.
void ExitWhileAWalkRuns() {
  char tmpl[] = "/tmp/recall-exit-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) std::exit(2);
  const std::string root = tmpl;
  for (int i = 0; i < 200; ++i) {
    const std::string dir = base::Join(root, fmt::format("pkg{}", i % 10));
    if (!base::MkdirAll(dir)) std::exit(2);
    const char* names[] = {"a.md", "b.go", "go.sum", "c.json", "d.txt"};
    if (!base::WriteFileAtomic(base::Join(dir, fmt::format("{}{}", i, names[i % 5])), "text\n")) std::exit(2);
  }
  // The source is made on the walking thread, after the exit handler.
  testutil::ExitWhileRunning(
      [root, src = std::shared_ptr<Source>()]() mutable {
        if (!src) src = NewFiles([root] { return std::vector<std::string>{root}; });
        (void)src->Docs(Context(), {});
      },
      [root] { (void)base::RemoveAll(root); });
}

TEST(Files, AWalkStillRunningAsTheProcessExitsReadsNoFreedTable) {
  // A fresh process: the handler must be registered before any table is built.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(ExitWhileAWalkRuns(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qvl::recall
