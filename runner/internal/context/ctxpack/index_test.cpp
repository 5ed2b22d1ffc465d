#include "runner/internal/context/ctxpack/index.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <thread>

#include "platform/base/fd.hpp"
#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/testutil/corpus.hpp"
#include "platform/testutil/fixture.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/context/ctxpack/namescan.hpp"
#include "runner/internal/context/ctxpack/test_support.hpp"
#include "runner/internal/git/gittest/gittest.hpp"
#include "runner/internal/memory/recall/index.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::ctxpack {
namespace {

using testing::Age;
using testing::AgeAll;
using testing::MakeRepo;
using testing::Put;

std::vector<std::string> Paths(const Index& idx) {
  std::vector<std::string> out;
  for (const auto& f : idx.Files()) out.push_back(f.Path);
  return out;
}

std::vector<std::string> EdgeStrings(const Index& idx) {
  std::vector<std::string> out;
  for (const auto& e : idx.Edges()) out.push_back(e.From + " " + e.Kind + " " + e.To);
  return out;
}

class IndexTest : public ::testing::Test {
 protected:
  testutil::TempHome home_{"ctx-home-"};
  testutil::TempDir repo_{"ctx-repo-"};
  Context ctx_;

  std::shared_ptr<Index> Open() {
    auto idx = OpenIndex(ctx_, repo_.path());
    EXPECT_TRUE(idx) << idx.error().Message();
    return *idx;
  }
};

TEST(SymbolID, Splits) {
  auto p = SplitSymbolID("sym:a.go#T#m");
  EXPECT_TRUE(p.ok);
  EXPECT_EQ(p.path, "a.go");
  EXPECT_EQ(p.name, "T#m");
  for (const char* bad : {"sym:#x", "sym:a.go#", "file:a.go", "sym:a.go", "a.go#x"})
    EXPECT_FALSE(SplitSymbolID(bad).ok) << bad;
}

TEST_F(IndexTest, FirstRefreshIndexesSourceAndWritesTheFourFiles) {
  MakeRepo(repo_.path());
  auto idx = Open();
  EXPECT_EQ(idx->Dir(), base::Join(repo_.path(), ".quorvel", "context"));
  auto changed = idx->Refresh();
  ASSERT_TRUE(changed);
  EXPECT_TRUE(*changed);
  EXPECT_EQ(Paths(*idx), (std::vector<std::string>{"build.go", "cmd/tool/main.go", "internal/store/pool.go",
                                                   "native/lib.cpp", "tools/gen.py", "tools/helpers.py",
                                                   "web/api/client.ts", "web/util.ts"}));
  EXPECT_EQ(EdgeStrings(*idx), (std::vector<std::string>{
                                   "file:cmd/tool/main.go imports dir:internal/store",
                                   "file:tools/gen.py imports file:tools/helpers.py",
                                   "file:web/api/client.ts imports file:web/util.ts",
                               }));
  FileRec f;
  ASSERT_TRUE(idx->File("cmd/tool/main.go", &f));
  EXPECT_EQ(f.Lang, "go");
  EXPECT_EQ(f.Imports, (std::vector<std::string>{"fmt", "example.com/m/internal/store"}));
  EXPECT_EQ(f.Hash.size(), 16u);
  EXPECT_NE(f.Mod, 0);
  ASSERT_TRUE(idx->Save());
  for (const char* name : {"files.jsonl", "symbols.jsonl", "edges.jsonl", "manifest.json"})
    EXPECT_TRUE(base::Exists(base::Join(idx->Dir(), name))) << name;
  auto manifest = base::ReadFile(base::Join(idx->Dir(), "manifest.json"));
  ASSERT_TRUE(manifest);
  EXPECT_TRUE(base::HasPrefix(*manifest, "{\n  \"version\": 1,\n  \"root\": ")) << *manifest;
  EXPECT_FALSE(base::Contains(*manifest, "\"symbols\"")) << "no symbols stored yet";
  EXPECT_TRUE(base::HasSuffix(idx->Built(), "Z"));
  EXPECT_EQ(idx->Built().size(), 20u);
}

TEST_F(IndexTest, EmptyRepositoryHasTheHashOfEmptyInput) {
  auto idx = Open();
  ASSERT_TRUE(idx->Refresh());
  EXPECT_TRUE(idx->Empty());
  EXPECT_EQ(idx->RootHash(), "e3b0c44298fc1c14");
  Error e = NotIndexed("some/root");
  EXPECT_EQ(e.Message(), "this repository has no context index yet: some/root");
  EXPECT_TRUE(Is(e, ErrNotIndexed));
}

TEST_F(IndexTest, RefreshFollowsTouchAddAndDelete) {
  MakeRepo(repo_.path());
  for (const auto& f : {"build.go", "web/util.ts", "tools/helpers.py"}) Age(base::Join(repo_.path(), f), 10);
  auto idx = Open();
  ASSERT_TRUE(idx->Refresh());
  const std::string built = idx->Built();
  const std::string hash = idx->RootHash();
  idx->PutSymbols("web/util.ts", {{"sym:web/util.ts#retry", "func", "retry", "rt", 0, 16, 0, 26, ""}});
  idx->PutSymbols("build.go", {{"sym:build.go#x", "var", "x", "x", 0, 0, 0, 1, ""}});
  idx->AddEdges({{"sym:web/util.ts#retry", "sym:build.go#x", "uses"}});

  // Nothing changed.
  auto again = idx->Refresh();
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(idx->Built(), built);

  // Touched, same content: no change.
  Age(base::Join(repo_.path(), "web/util.ts"), 5);
  again = idx->Refresh();
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(idx->RootHash(), hash);

  // Changed content of one file, an added file and a deleted file.
  Put(repo_.path(), "web/util.ts", "export function retry(n: number) {}\n");
  Put(repo_.path(), "web/new.ts", "export const n = 1\n");
  ASSERT_TRUE(base::Remove(base::Join(repo_.path(), "build.go")));
  again = idx->Refresh();
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again);
  EXPECT_NE(idx->RootHash(), hash);
  EXPECT_TRUE(idx->HasFile("web/new.ts"));
  EXPECT_FALSE(idx->HasFile("build.go"));
  EXPECT_TRUE(idx->Symbols("web/util.ts").empty()) << "stale symbols go with the change";
  EXPECT_TRUE(idx->Symbols("build.go").empty());
  EXPECT_FALSE(idx->ManifestCopy().Symbols.count("web/util.ts"));
  // The "uses" edge stays although both of its files changed.
  auto out = idx->Out("sym:web/util.ts#retry");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Kind, "uses");
}

// A tree with as many files as the manifest holds is still a changed tree
// when one file's content or one name differs: the refresh publishes it and
// its digest moves.
TEST_F(IndexTest, RefreshSeesOneChangeAmongAsManyFiles) {
  const std::vector<std::function<void(const std::string&)>> changes = {
      [](const std::string& root) { Put(root, "web/util.ts", "export function retry(n: number) {}\n"); },
      [](const std::string& root) {
        auto text = base::ReadFile(base::Join(root, "build.go"));
        ASSERT_TRUE(text);
        ASSERT_TRUE(base::Remove(base::Join(root, "build.go")));
        Put(root, "built.go", *text);
      },
  };
  for (size_t i = 0; i < changes.size(); ++i) {
    testutil::TempDir repo{"ctx-one-"};
    MakeRepo(repo.path());
    AgeAll(repo.path());
    auto opened = OpenIndex(ctx_, repo.path());
    ASSERT_TRUE(opened) << opened.error().Message();
    auto idx = *opened;
    ASSERT_TRUE(idx->Refresh());
    const std::string hash = idx->RootHash();
    const size_t files = idx->ManifestCopy().Files.size();
    changes[i](repo.path());
    auto again = idx->Refresh();
    ASSERT_TRUE(again) << i;
    EXPECT_TRUE(*again) << i;
    EXPECT_NE(idx->RootHash(), hash) << i;
    EXPECT_EQ(idx->ManifestCopy().Files.size(), files) << i;
    // Asked again, the changed tree stands.
    again = idx->Refresh();
    ASSERT_TRUE(again) << i;
    EXPECT_FALSE(*again) << i;
  }
}

TEST_F(IndexTest, AMemoSharedWithAnotherWalkIsFilledAndTaken) {
  MakeRepo(repo_.path());
  AgeAll(repo_.path());
  auto idx = Open();
  ASSERT_TRUE(idx->Refresh());
  auto memo = std::make_shared<recall::StatMemo>();
  auto same = idx->Refresh(memo);
  ASSERT_TRUE(same);
  EXPECT_FALSE(*same);
  // Filled with what the system said of each file looked at.
  const std::string build = base::Join(idx->Root(), "build.go");
  auto seen = memo->Find(build);
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->regular);
  EXPECT_EQ(seen->size, static_cast<int64_t>(base::ReadFile(build)->size()));
  // Taken: a file another walk found not to be a regular one is left out.
  memo->Put(build, {false, 0, 0});
  auto changed = idx->Refresh(memo);
  ASSERT_TRUE(changed);
  EXPECT_TRUE(*changed);
  const auto paths = Paths(*idx);
  EXPECT_EQ(std::find(paths.begin(), paths.end(), "build.go"), paths.end());
  // Without the memo the file is there again.
  changed = idx->Refresh();
  ASSERT_TRUE(changed);
  EXPECT_TRUE(*changed);
  const auto back = Paths(*idx);
  EXPECT_NE(std::find(back.begin(), back.end(), "build.go"), back.end());
}

TEST_F(IndexTest, OpenedAndRefreshedInOneGoAsOpenedThenRefreshed) {
  MakeRepo(repo_.path());
  AgeAll(repo_.path());
  auto first = Index::OpenRefreshed(ctx_, repo_.path(), nullptr);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_TRUE(first->changed) << "nothing was saved before";
  ASSERT_TRUE(first->index->Save());
  const auto paths = Paths(*first->index);
  // Read again by another process: nothing changed, and `beside` sees the
  // index as saved before the walk's answer is taken.
  std::vector<std::string> seen;
  auto again = Index::OpenRefreshed(ctx_, repo_.path(), [&](const Index& read) { seen = Paths(read); });
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->changed);
  EXPECT_EQ(seen, paths);
  EXPECT_EQ(Paths(*again->index), paths);
  EXPECT_EQ(again->index->RootHash(), first->index->RootHash());
  // A file changed since is read, as a refresh of an open index reads it.
  Put(repo_.path(), "build.go", "package m\n\nfunc Build() {}\n");
  Age(base::Join(repo_.path(), "build.go"), 60);
  auto changed = Index::OpenRefreshed(ctx_, repo_.path(), nullptr);
  ASSERT_TRUE(changed);
  EXPECT_TRUE(changed->changed);
  EXPECT_NE(changed->index->RootHash(), first->index->RootHash());
  auto reopened = Open();
  auto refreshed = reopened->Refresh();
  ASSERT_TRUE(refreshed);
  EXPECT_TRUE(*refreshed);
  EXPECT_EQ(reopened->RootHash(), changed->index->RootHash());
}

TEST_F(IndexTest, RecentlyModifiedFileIsReadAgainEvenWithSameSizeAndTime) {
  Put(repo_.path(), "a.go", "package a\n");
  auto idx = Open();
  ASSERT_TRUE(idx->Refresh());
  // Same size, same content length: only a fresh read sees the new bytes.
  Put(repo_.path(), "a.go", "package b\n");
  FileRec before;
  ASSERT_TRUE(idx->File("a.go", &before));
  auto changed = idx->Refresh();
  ASSERT_TRUE(changed);
  EXPECT_TRUE(*changed);
  FileRec after;
  ASSERT_TRUE(idx->File("a.go", &after));
  EXPECT_NE(before.Hash, after.Hash);
}

TEST_F(IndexTest, ASecondProcessReadsWhatTheFirstWrote) {
  MakeRepo(repo_.path());
  testing::AgeAll(repo_.path());
  auto first = Open();
  ASSERT_TRUE(first->Refresh());
  first->PutSymbols("internal/store/pool.go", {{"sym:internal/store/pool.go#Get", "func", "Get", "gt", 3, 5, 5, 1, ""}});
  ASSERT_TRUE(first->Save());
  auto second = Open();
  EXPECT_EQ(second->RootHash(), first->RootHash());
  EXPECT_EQ(second->Files().size(), first->Files().size());
  EXPECT_EQ(second->Edges(), first->Edges());
  auto changed = second->Refresh();
  ASSERT_TRUE(changed);
  EXPECT_FALSE(*changed) << "a fresh open of a current index does not rebuild";
  SymbolRec s;
  ASSERT_TRUE(second->Symbol("sym:internal/store/pool.go#Get", &s));
  EXPECT_EQ(s.Line, 3);
  EXPECT_EQ(second->StaleSymbols({"internal/store/pool.go"}), std::vector<std::string>{});
}

// An index written when overloads shared one id: that file's symbols cannot
// be told apart, and are read again; the other files' stay.
TEST_F(IndexTest, SymbolsStoredUnderOneIdForSeveralAreReadAgain) {
  Put(repo_.path(), "w.hpp", "struct W {\n  int get();\n  int get() const;\n};\n");
  Put(repo_.path(), "a.go", "package a\n\nfunc F() {}\n");
  testing::Age(base::Join(repo_.path(), "w.hpp"), 10);
  testing::Age(base::Join(repo_.path(), "a.go"), 10);
  auto first = Open();
  ASSERT_TRUE(first->Refresh());
  first->PutSymbols("w.hpp", {{"sym:w.hpp#W.get", "method", "W.get", "gt", 1, 6, 1, 16, ""},
                              {"sym:w.hpp#W.get", "method", "W.get", "gt", 2, 6, 2, 22, ""}});
  first->PutSymbols("a.go", {{"sym:a.go#F", "func", "F", "f", 2, 5, 2, 11, ""}});
  ASSERT_TRUE(first->Save());
  auto second = Open();
  EXPECT_EQ(second->Symbols("w.hpp").size(), 0u);
  std::string version;
  EXPECT_FALSE(second->SymbolVersion("w.hpp", &version));
  EXPECT_EQ(second->StaleSymbols({"w.hpp", "a.go"}), std::vector<std::string>{"w.hpp"});
  EXPECT_EQ(second->Symbols("a.go").size(), 1u);
}

// The name filter of every text the refresh reads is kept beside the index
// and read by the next process; a text no file has any more drops out.
TEST_F(IndexTest, NameFiltersAreKeptForTheTextsTheFilesHave) {
  Put(repo_.path(), "a.go", "package a\n\nfunc Alpha() {}\n");
  Put(repo_.path(), "b.go", "package a\n\nfunc Beta() {}\n");
  auto first = Open();
  ASSERT_TRUE(first->Refresh());
  ASSERT_TRUE(first->Save());
  EXPECT_TRUE(base::Exists(base::Join(first->Dir(), "names.bin")));
  auto second = Open();
  auto filters = second->NameFilters();
  ASSERT_EQ(filters->size(), 2u);
  FileRec a;
  ASSERT_TRUE(second->File("a.go", &a));
  ASSERT_TRUE(filters->count(a.Hash));
  EXPECT_TRUE(FilterMayHold(filters->at(a.Hash), "alpha"));
  EXPECT_FALSE(FilterMayHold(filters->at(a.Hash), "beta") && FilterMayHold(filters->at(a.Hash), "gamma_delta"));
  // b.go goes and a.go changes: their old texts' filters are not kept.
  ASSERT_TRUE(base::Remove(base::Join(repo_.path(), "b.go")));
  Put(repo_.path(), "a.go", "package a\n\nfunc Alpha2() {}\n");
  ASSERT_TRUE(second->Refresh());
  ASSERT_TRUE(second->Save());
  auto third = Open();
  FileRec a2;
  ASSERT_TRUE(third->File("a.go", &a2));
  EXPECT_EQ(third->NameFilters()->size(), 1u);
  EXPECT_TRUE(third->NameFilters()->count(a2.Hash));
}

TEST_F(IndexTest, SaveOfAnUnchangedIndexWritesNothing) {
  Put(repo_.path(), "a.go", "package a\n");
  auto idx = Open();
  ASSERT_TRUE(idx->Refresh());
  ASSERT_TRUE(idx->Save());
  const std::string files = base::Join(idx->Dir(), "files.jsonl");
  ASSERT_TRUE(base::Remove(files));
  ASSERT_TRUE(idx->Save());
  EXPECT_FALSE(base::Exists(files));
}

TEST_F(IndexTest, DamagedFilesOpenEmptyAndUncleanRecordsAreDropped) {
  const std::string dir = base::Join(repo_.path(), ".quorvel", "context");
  Put(repo_.path(), ".quorvel/context/manifest.json", R"({"version":2,"rootHash":"x","files":{"a.go":"1"}})");
  Put(repo_.path(), ".quorvel/context/files.jsonl",
      "{\"path\":\"a.go\",\"lang\":\"go\",\"hash\":\"1\",\"bytes\":3}\n"
      "{\"path\":\"../etc/passwd\",\"lang\":\"go\",\"hash\":\"1\",\"bytes\":3}\n"
      "{\"path\":\"/abs.go\",\"lang\":\"go\",\"hash\":\"1\",\"bytes\":3}\n"
      "not json\n\n"
      "{\"path\":\"b/./c.go\",\"lang\":\"go\",\"hash\":\"1\",\"bytes\":3}\n"
      "{\"path\":\"ok/b.go\",\"lang\":\"go\",\"hash\":\"2\",\"bytes\":4}\n");
  Put(repo_.path(), ".quorvel/context/symbols.jsonl",
      "{\"id\":\"file:a.go\",\"kind\":\"func\",\"name\":\"x\",\"fold\":\"x\",\"line\":0,\"char\":0,\"endLine\":0,"
      "\"endChar\":0}\n"
      "{\"id\":\"sym:../x.go#y\",\"kind\":\"func\",\"name\":\"y\",\"fold\":\"y\",\"line\":0,\"char\":0,\"endLine\":0,"
      "\"endChar\":0}\n"
      "{\"id\":\"sym:a.go#F\",\"kind\":\"func\",\"name\":\"F\",\"fold\":\"f\",\"line\":1,\"char\":0,\"endLine\":2,"
      "\"endChar\":0}\n");
  Put(repo_.path(), ".quorvel/context/edges.jsonl",
      "{\"from\":\"file:a.go\",\"to\":\"file:../../x\",\"kind\":\"imports\"}\n"
      "{\"from\":\"sym:a.go#F\",\"to\":\"sym:ok/b.go#G\",\"kind\":\"uses\"}\n");
  auto idx = Open();
  EXPECT_EQ(Paths(*idx), (std::vector<std::string>{"a.go", "ok/b.go"}));
  EXPECT_EQ(idx->RootHash(), "") << "a manifest of another version is not read";
  EXPECT_EQ(idx->AllSymbols().size(), 1u);
  EXPECT_EQ(idx->Edges().size(), 1u);
  (void)dir;
}

TEST_F(IndexTest, SymbolicLinksAreNeverReadThrough) {
  testutil::TempDir outside("ctx-outside-");
  Put(outside.path(), "secret.go", "package secret\n");
  Put(outside.path(), "d/inner.go", "package d\n");
  Put(repo_.path(), "a.go", "package a\n");
  ASSERT_EQ(::symlink(base::Join(outside.path(), "secret.go").c_str(), base::Join(repo_.path(), "link.go").c_str()), 0);
  ASSERT_EQ(::symlink(base::Join(outside.path(), "d").c_str(), base::Join(repo_.path(), "d").c_str()), 0);
  auto idx = Open();
  ASSERT_TRUE(idx->Refresh());
  EXPECT_EQ(Paths(*idx), std::vector<std::string>{"a.go"});
}

// A source file larger than the index reads (a sparse one costs no disk,
// however large) is listed with its size, from no more of it than the
// index reads, rather than read whole into memory; the rest of the tree is
// indexed as before.
TEST_F(IndexTest, AFileLargerThanTheIndexReadsIsListedFromItsBeginning) {
  Put(repo_.path(), "a.go", "package a\n");
  const off_t huge = off_t{1} << 41;
  for (const char* name : {"huge.go", "sub/huge.go"}) {
    const std::string path = base::Join(repo_.path(), name);
    ASSERT_TRUE(base::MkdirAll(base::Dir(path), 0755));
    base::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::ftruncate(fd.get(), huge), 0);
  }
  Put(repo_.path(), "sub/b.go", "package sub\n");
  auto idx = Open();
  ASSERT_TRUE(idx->Refresh());
  EXPECT_EQ(Paths(*idx), (std::vector<std::string>{"a.go", "huge.go", "sub/b.go", "sub/huge.go"}));
  for (const auto& f : idx->Files()) {
    if (base::HasSuffix(f.Path, "huge.go")) EXPECT_EQ(f.Bytes, int64_t{huge}) << f.Path;
  }
}

// A file dated past 2262 (a copied tree keeps whatever times it had) has
// more nanoseconds since 1970 than 64 bits hold: its time is read as the
// latest count there is, not a wrapped one from before 1970.
TEST_F(IndexTest, AFileDatedPast2262IsIndexedWithTheLatestTime) {
  Put(repo_.path(), {{"far.go", "package far\n"}, {"near.go", "package near\n"}});
  ASSERT_TRUE(testutil::SetFileTime(base::Join(repo_.path(), "far.go"), base::Time::FromCivil({.year = 2300})));
  auto idx = Open();
  ASSERT_TRUE(idx->Refresh());
  ASSERT_EQ(Paths(*idx), (std::vector<std::string>{"far.go", "near.go"}));
  for (const auto& f : idx->Files()) {
    if (f.Path == "far.go") EXPECT_EQ(f.Mod, std::numeric_limits<int64_t>::max());
    if (f.Path == "near.go") EXPECT_GT(f.Mod, 0);
  }
}

TEST_F(IndexTest, AFileCutByTheIndexRulesNoNamePastTheCutOut) {
  Put(repo_.path(), {{"big.go", "package big\n"}, {"small.go", "package small\nfunc Other() {}\n"}});
  {
    base::Fd fd(::open(base::Join(repo_.path(), "big.go").c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    const std::string late = "\nfunc PastTheCut() {}\n";
    ASSERT_EQ(::pwrite(fd.get(), late.data(), late.size(), static_cast<off_t>(kMaxIndexedFile + 1000)),
              static_cast<ssize_t>(late.size()));
  }
  auto idx = Open();
  ASSERT_TRUE(idx->Refresh());
  ASSERT_TRUE(idx->Save());
  auto reopened = Open();
  const auto filters = reopened->NameFilters();
  FileRec big, small;
  ASSERT_TRUE(reopened->File("big.go", &big));
  ASSERT_TRUE(reopened->File("small.go", &small));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto scan = ScanForName(ctx_, repo_.path(), {&big, &small}, "PastTheCut", until, filters.get());
  EXPECT_EQ(scan.filtered, 1u) << "small.go, read whole, has its filter";
  ASSERT_EQ(scan.hits.size(), 1u);
  EXPECT_EQ(scan.hits[0].Path, "big.go");
  EXPECT_EQ(scan.hits[0].Line, 2);
  EXPECT_EQ(scan.hits[0].Text, "func PastTheCut() {}");
}

TEST_F(IndexTest, SymbolFreshnessAndEdges) {
  Put(repo_.path(), "a.go", "package a\n");
  Put(repo_.path(), "b.go", "package b\n");
  auto idx = Open();
  ASSERT_TRUE(idx->Refresh());
  EXPECT_EQ(idx->StaleSymbols({"a.go", "a.go", "missing.go"}), std::vector<std::string>{"a.go"});
  EXPECT_TRUE(idx->StaleSymbols({"a.go"}).empty()) << "busy";
  idx->PutSymbols("a.go", {});
  idx->Release({"a.go"});
  EXPECT_TRUE(idx->StaleSymbols({"a.go"}).empty()) << "fresh even with no symbols";
  EXPECT_FALSE(idx->HasSymbols({"a.go"}));
  EXPECT_FALSE(idx->HasSymbols({}));
  idx->PutSymbols("b.go", {{"sym:b.go#Z", "func", "Z", "z", 4, 0, 4, 1, ""},
                           {"sym:b.go#A", "func", "A", "a", 4, 0, 4, 1, ""},
                           {"sym:b.go#M", "func", "M", "m", 1, 0, 1, 1, ""}});
  auto syms = idx->Symbols("b.go");
  ASSERT_EQ(syms.size(), 3u);
  EXPECT_EQ(syms[0].Name, "M");
  EXPECT_EQ(syms[1].Name, "A");
  EXPECT_FALSE(idx->Symbol("b.go#A", nullptr));
  ASSERT_TRUE(idx->Save());
  idx->AddEdges({{"sym:b.go#A", "sym:b.go#Z", "uses"}, {"sym:b.go#A", "", "uses"}});
  ASSERT_TRUE(idx->Save());
  // Adding what is present, or an edge with an empty end, changes nothing.
  const std::string edges = base::Join(idx->Dir(), "edges.jsonl");
  ASSERT_TRUE(base::Remove(edges));
  idx->AddEdges({{"sym:b.go#A", "sym:b.go#Z", "uses"}, {"", "x", "uses"}});
  ASSERT_TRUE(idx->Save());
  EXPECT_FALSE(base::Exists(edges));
}

TEST_F(IndexTest, WorkMachineKeepsTheIndexUnderTheSecondRoot) {
  ASSERT_TRUE(base::MkdirAll(home_.sub(".quorvel")));
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(home_.sub(".quorvel"), "profile.json"), "{\"privacy\":\"work\"}\n"));
  gittest::RunGit(repo_.path(), {"init", "-q"});
  Put(repo_.path(), "a.go", "package a\n");
  auto idx = Open();
  ASSERT_TRUE(base::HasPrefix(idx->Dir(), base::Join(home_.path(), ".qvl", "context") + "/")) << idx->Dir();
  EXPECT_EQ(base::Base(idx->Dir()).size(), 64u);
  ASSERT_TRUE(idx->Refresh());
  ASSERT_TRUE(idx->Save());
  EXPECT_FALSE(base::Exists(base::Join(repo_.path(), ".quorvel")));
  EXPECT_TRUE(base::Exists(base::Join(idx->Dir(), "manifest.json")));

  // Once git ignores the folder, the index may live in the repository.
  Put(repo_.path(), ".gitignore", ".quorvel\n");
  auto dir = IndexDir(ctx_, repo_.path());
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, base::Join(repo_.path(), ".quorvel", "context"));
}

TEST_F(IndexTest, ChangeDuringSaveKeepsTheIndexDirty) {
  Put(repo_.path(), "a.go", "package a\n");
  auto idx = Open();
  ASSERT_TRUE(idx->Refresh());
  std::jthread writer([&] {
    for (int i = 0; i < 200; ++i) idx->PutSymbols("a.go", {{"sym:a.go#F", "func", "F", "f", i, 0, i, 1, ""}});
  });
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(idx->Save());
  writer.join();
  ASSERT_TRUE(idx->Save());
  auto reread = Open();
  SymbolRec s;
  ASSERT_TRUE(reread->Symbol("sym:a.go#F", &s));
  EXPECT_EQ(s.Line, 199) << "the last change always reaches the disk";
}

// Every input of the fuzz corpus goes through the record readers by the
// fuzz target's own entry point.
TEST(IndexLineFuzz, CorpusReplays) { testutil::ExpectCorpusReplays("/fuzz/corpus/index_line", LLVMFuzzerTestOneInput); }

}  // namespace
}  // namespace qvl::ctxpack
