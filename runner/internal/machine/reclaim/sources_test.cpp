// The toolchain caches and the Ollama models as sources of a scan, their
// removal with receipts, and the restore that brings models back.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/base/crypto.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/machine/reclaim/fixture_test.hpp"
#include "runner/internal/machine/reclaim/internal.hpp"
#include "runner/internal/machine/reclaim/ollama_fixture_test.hpp"
#include "runner/internal/machine/reclaim/reclaim.hpp"

namespace qvl::reclaim {
namespace {

using namespace std::chrono_literals;
using testing::Age;
using testing::AgeTree;
using testing::FakeOllama;
using testing::kMonth;
using testing::Lines;
using testing::MakeProject;
using testing::Manifest;
using testing::Q;
using testing::Sandbox;
using testing::Seams;
using testing::Write;

using testing::Bg;

// ---- toolchain caches

class CacheTest : public ::testing::Test {
 protected:
  // Every test starts with no file reported open and with the caches' home inside the sandbox, so
  // verdicts do not depend on what runs on the host.
  CacheTest() {
    seams.Open({});
    seams.Uid(1000);
    caches->Home = box.sub("home");
  }
  // A month-old cache of `kind` with two files.
  std::string MakeCache(std::string_view folder) {
    const std::string dir = base::Join(box.sub("home"), "Library", "Caches", folder);
    // The two files add up to 4000 + 96 = 4096 bytes, the size the scan test expects.
    Write(base::Join(dir, "one/blob"), std::string(4000, 'x'));
    Write(base::Join(dir, "two"), std::string(96, 'y'));
    // Must follow the writes, which give the files and their folders fresh times.
    AgeTree(dir, kMonth);
    return dir;
  }
  // Only the caches are asked for: without roots or a client, a scan skips the walk and the
  // models. The pointer is shared, so a change a test makes to the caches shows in options built
  // earlier as well.
  Options Opts() {
    Options o;
    o.Caches = caches;
    o.ReceiptPath = box.sub("receipts/receipts.jsonl");
    return o;
  }
  Sandbox box;
  Seams seams;
  std::shared_ptr<Caches> caches = std::make_shared<Caches>();
};

// Asking for caches where none exist succeeds with an empty list, unlike a scan that was given no
// source at all.
TEST_F(CacheTest, AMachineWithoutCachesHasNoCacheItems) {
  auto items = Scan(Bg(), Opts());
  ASSERT_TRUE(items.has_value()) << items.error().Message();
  EXPECT_TRUE(items->empty());
}

TEST_F(CacheTest, OnlyTheListedPlacesAreItemsAndEachIsJudged) {
  const std::string go = MakeCache("go-build");
  const std::string pods = MakeCache("CocoaPods");
  const std::string fresh = MakeCache("typescript");
  // Overrides the month set by MakeCache, so this cache is too young for the default 14 days of
  // quiet.
  Age(fresh, 2h);
  // Not on the list: never an item, however big.
  MakeCache("Google");
  // A linked cache stays, and what it points at is never measured.
  const std::string outside = box.sub("elsewhere");
  Write(base::Join(outside, "big"), std::string(10000, 'z'));
  const std::string linked = base::Join(box.sub("home"), "Library", "Caches", "dotslash");
  ASSERT_EQ(::symlink(outside.c_str(), linked.c_str()), 0);

  auto items = Scan(Bg(), Opts());
  ASSERT_TRUE(items.has_value()) << items.error().Message();
  // Three real caches and the linked one make four; the unlisted folder adds none.
  ASSERT_EQ(items->size(), 4u);
  std::map<std::string, Item> by_kind;
  for (const auto& it : *items) by_kind[it.Kind] = it;

  const Item& g = by_kind["go-build"];
  EXPECT_EQ(g.Path, go);
  EXPECT_EQ(g.Class(), "cache");
  EXPECT_EQ(g.Bytes, 4096);
  // No file here has a second hard link, so all 4096 bytes count as freed.
  EXPECT_EQ(g.Frees, 4096);
  EXPECT_EQ(g.Keep, "");
  EXPECT_EQ(g.Restore, "go build fills it again (the first build after is slower)");
  EXPECT_EQ(by_kind["cocoapods"].Path, pods);
  EXPECT_EQ(by_kind["cocoapods"].Keep, "");
  EXPECT_EQ(by_kind["typescript"].Keep, "touched 2h ago, offered after 14d of quiet");
  // Being kept does not change the class, which follows from the provider alone.
  EXPECT_EQ(by_kind["typescript"].Class(), "cache");
  // The link is still reported, with its refusal, so the user can see why it stays.
  EXPECT_EQ(by_kind["dotslash"].Keep, "refused " + Q(linked) + ": it is a symlink");
  // The 10000 bytes behind the link must not show up here.
  EXPECT_EQ(by_kind["dotslash"].Bytes, 0);
}

TEST_F(CacheTest, AnOpenFileOrAFailedListingKeepsTheCache) {
  const std::string go = MakeCache("go-build");
  // The open file lies inside the cache, and the verdict names that file, not the cache folder.
  seams.Open({base::Join(go, "two")});
  auto items = Scan(Bg(), Opts());
  ASSERT_TRUE(items.has_value());
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0].Keep, "in use: a process has " + base::Join(go, "two") + " open");

  // Replaces the listing with one that fails. Not knowing what is open has to keep the cache;
  // treating the failure as an empty list would offer it.
  openFiles = [](const Context&) -> Result<std::vector<std::string>> {
    return Fail(Error("cannot list open files: lsof printed nothing"));
  };
  items = Scan(Bg(), Opts());
  ASSERT_TRUE(items.has_value());
  EXPECT_EQ((*items)[0].Keep, "refused " + Q(go) + ": cannot list open files: lsof printed nothing");
}

TEST_F(CacheTest, AMountedCacheStays) {
  const std::string go = MakeCache("go-build");
  cacheWall w = wallOf(*caches);
  // The cache reports another device than its parent.
  w.deviceOf = [go](const std::string& p) -> Result<uint64_t> { return p == go ? 2 : 1; };
  auto r = w.Check(go);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "refused " + Q(go) + ": it is a mount point");
}

TEST_F(CacheTest, PathsComeFromTheResolvedHomeAndReevaluateKnowsOnlyThose) {
  const std::string real_home = box.sub("home");
  const std::string linked_home = box.sub("home-link");
  ASSERT_EQ(::symlink(real_home.c_str(), linked_home.c_str()), 0);
  caches->Home = linked_home;
  // Written through the real home, so this path is the resolved spelling that the scan has to
  // report even though the configured home is a link.
  const std::string go = MakeCache("go-build");

  auto items = Scan(Bg(), Opts());
  ASSERT_TRUE(items.has_value());
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0].Path, go);
  EXPECT_EQ((*items)[0].Keep, "");

  const std::string unresolved = base::Join(linked_home, "Library", "Caches", "go-build");
  // Three ways to be unknown: a real cache spelled through the link, an unlisted folder beside it,
  // and a path outside the home. Matching is on the resolved path, so even the first is refused.
  for (const std::string& p : {unresolved, box.sub("home/Library/Caches/Google"), std::string("/tmp")}) {
    Item it = reevaluateCache(Bg(), *caches, p, Opts());
    EXPECT_EQ(it.Provider, "cache");
    EXPECT_EQ(it.Keep, "refused " + Q(p) + ": not a cache this run knows") << p;
  }
  // The resolved spelling of the same folder passes, which shows that the spelling alone caused
  // the first refusal.
  EXPECT_EQ(reevaluateCache(Bg(), *caches, go, Opts()).Keep, "");
}

TEST_F(CacheTest, CleanRemovesTheCacheButNeverFollowsALinkInsideIt) {
  const std::string go = MakeCache("go-build");
  // A link inside the cache to a folder outside it, and a hard link to a
  // file outside: the removal takes the links, never what they name.
  const std::string outside = box.sub("precious");
  Write(base::Join(outside, "keep.txt"), "mine\n");
  // Two symlinks lead out of the cache, one at its top to a folder and one deeper down to a file,
  // so a removal that followed either would damage the text checked below.
  ASSERT_EQ(::symlink(outside.c_str(), base::Join(go, "out").c_str()), 0);
  ASSERT_EQ(::symlink(base::Join(outside, "keep.txt").c_str(), base::Join(go, "one/file-link").c_str()), 0);
  // Creating the links gave the folders that hold them fresh times, so the tree is aged again.
  AgeTree(go, kMonth);

  // A build folder that could go and a model that could go are left alone.
  const std::string project = MakeProject(box.code(), "app");
  Options opts = Opts();
  // With the root added, the same run also finds the project's node_modules, which it must report
  // but not remove.
  opts.Roots = {box.code()};

  Cleaned done = CleanCache(Bg(), opts);
  ASSERT_FALSE(done.error.has_value()) << done.error->Message();
  ASSERT_EQ(done.removed.size(), 1u);
  EXPECT_EQ(done.removed[0].Path, go);
  EXPECT_TRUE(done.skips.empty());
  ASSERT_EQ(done.left.size(), 1u);
  EXPECT_EQ(done.left[0].Path, base::Join(project, "node_modules"));
  // An empty Keep means this folder was free to go; it is left because it is not a cache, not
  // because a check objected.
  EXPECT_EQ(done.left[0].Keep, "");

  // Lstat looks at the path itself, so the cache entry is really gone and has not been replaced by
  // a link.
  EXPECT_FALSE(base::Lstat(go).has_value());
  EXPECT_EQ(*base::ReadFile(base::Join(outside, "keep.txt")), "mine\n");
  EXPECT_TRUE(base::Lstat(base::Join(project, "node_modules", "b.js")).has_value());

  auto lines = Lines(opts.ReceiptPath);
  // One removal, one receipt: the folder that was left behind must not leave a line.
  ASSERT_EQ(lines.size(), 1u);
  auto doc = base::Unmarshal(lines[0]);
  EXPECT_EQ((*doc)["provider"].as_string(), "cache");
  EXPECT_EQ((*doc)["path"].as_string(), go);
  EXPECT_EQ((*doc)["kind"].as_string(), "go-build");
}

TEST_F(CacheTest, ACacheThatBecameALinkSinceTheScanIsNotRemoved) {
  const std::string go = MakeCache("go-build");
  auto items = Scan(Bg(), Opts());
  ASSERT_TRUE(items.has_value());
  ASSERT_EQ(items->size(), 1u);
  // Swapped for a link to somewhere else between the scan and the apply.
  const std::string outside = box.sub("precious");
  Write(base::Join(outside, "keep.txt"), "mine\n");
  // The real cache moves away and a link takes its path, so the items from the scan now describe
  // something else.
  ASSERT_EQ(::rename(go.c_str(), box.sub("moved").c_str()), 0);
  ASSERT_EQ(::symlink(outside.c_str(), go.c_str()), 0);

  // Passes the old items on purpose: Apply has to judge the path again and not rely on the empty
  // Keep from the scan.
  Applied done = Apply(Bg(), *items, Opts());
  ASSERT_FALSE(done.error.has_value());
  EXPECT_TRUE(done.removed.empty());
  ASSERT_EQ(done.skips.size(), 1u);
  EXPECT_EQ(done.skips[0].Why, "refused " + Q(go) + ": it is a symlink");
  EXPECT_EQ(*base::ReadFile(base::Join(outside, "keep.txt")), "mine\n");
  // A skipped item writes no receipt, so a later restore has nothing false to act on.
  EXPECT_TRUE(Lines(Opts().ReceiptPath).empty());
}

TEST_F(CacheTest, RemoveRefusesNulAndAnythingNotOnTheList) {
  const std::string go = MakeCache("go-build");
  const cacheWall w = wallOf(*caches);
  // The explicit length is essential. Built from the bare literal, the string would end at the NUL
  // and be empty, leaving with_nul equal to the valid cache path.
  const std::string with_nul = go + std::string("\0x", 2);
  // Besides the NUL, a trailing slash, an unlisted neighbour and a relative path are refused:
  // remove takes only the exact path of a listed cache.
  for (const std::string& p : {with_nul, go + "/", box.sub("home/Library/Caches/Google"), std::string("relative")}) {
    auto r = remove(&w, p);
    EXPECT_FALSE(r.has_value()) << p;
  }
  // A system call stops reading at the NUL and would see the plain cache path, so the cache's
  // survival is the point here.
  EXPECT_TRUE(base::Lstat(go).has_value());
  auto nul = w.Check(with_nul);
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().Message(), "refused " + Q(with_nul) + ": it holds a NUL byte");

  // The guard of build folders refuses it the same way, before the disk is
  // asked about the shorter path the system would see.
  const std::string project = MakeProject(box.code(), "app");
  auto guard = NewGuard({box.code()});
  ASSERT_TRUE(guard.has_value());
  const std::string folder = base::Join(project, "node_modules");
  EXPECT_TRUE(guard->Check(folder).has_value());
  // Cut at the NUL this is exactly the folder accepted one line earlier, so only a check on the
  // full string can refuse it.
  auto refused = guard->Check(folder + std::string("\0", 1) + "/x");
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().Message().find(": it holds a NUL byte"), std::string::npos);
}

// ---- Ollama

TEST(LocalAPI, NamesOnlyThisMachine) {
  // An empty err means the call must succeed and return want; otherwise err is the start of the
  // expected message.
  struct Case {
    std::string in, want, err;
  };
  const std::vector<Case> cases = {
      {"", "http://127.0.0.1:11434", ""},
      {"  ", "http://127.0.0.1:11434", ""},
      {"0.0.0.0:9999", "http://127.0.0.1:9999", ""},
      {"localhost", "http://127.0.0.1:11434", ""},
      {"https://127.0.0.1", "http://127.0.0.1:11434", ""},
      {"http://[::1]:8080/x", "http://[::1]:8080", ""},
      {"127.0.0.5:1", "http://127.0.0.5:1", ""},
      {"10.0.0.7:11434", "", "OLLAMA_HOST points at \"10.0.0.7\", which is not this machine; its models are not ours to remove"},
      {"gpu-box", "", "OLLAMA_HOST points at \"gpu-box\", which is not this machine; its models are not ours to remove"},
      {"127.0.0.1:port", "", "OLLAMA_HOST \"127.0.0.1:port\": "},
  };
  for (const auto& c : cases) {
    auto got = localAPI(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got.has_value()) << c.in;
      // Compared by prefix because the bad-port case lists only the beginning of its message.
      EXPECT_TRUE(got.error().Message().starts_with(c.err)) << got.error().Message();
    }
  }
}

TEST(RegistryPath, PlainNamesOnly) {
  // A name without an owner gets "library" in front, and the tag moves behind "manifests". Names
  // that do not fit give an empty string, not an error.
  EXPECT_EQ(registryPath("llama3:8b"), "library/llama3/manifests/8b");
  EXPECT_EQ(registryPath("someone/coder:latest"), "someone/coder/manifests/latest");
  EXPECT_EQ(registryPath("llama3"), "");                       // the tag is required
  EXPECT_EQ(registryPath("hf.co/org/model:q4"), "");           // another registry
  EXPECT_EQ(registryPath("a..b:1"), "");
  EXPECT_EQ(registryPath("Upper:1"), "");
  Ollama o;
  o.ModelsDir = "/m";
  // The path on disk differs from the registry's: the host comes first and there is no "manifests"
  // between name and tag.
  EXPECT_EQ(manifestFile(o, "llama3:8b"), "/m/manifests/registry.ollama.ai/library/llama3/8b");
  // Only the first colon becomes a dash; the second stays in the file name.
  EXPECT_EQ(blobFile(o, "sha256:ab:cd"), "/m/blobs/sha256-ab:cd");
}

class ModelTest : public ::testing::Test {
 protected:
  ModelTest() {
    seams.Open({});
    seams.Uid(1000);
  }
  Options Opts() {
    Options o;
    o.Ollama = fake.Client(ledger);
    o.ReceiptPath = box.sub("receipts/receipts.jsonl");
    return o;
  }
  // Scan sorts by what removal frees, so tests look models up by name and not by position.
  std::map<std::string, Item> ByRef(const std::vector<Item>& items) {
    std::map<std::string, Item> out;
    for (const auto& it : items) out[it.Ref] = it;
    return out;
  }
  // Must stay above the ledger and the fake server: members are initialized in order of
  // declaration, and both take their paths from the sandbox.
  Sandbox box;
  Seams seams;
  std::string ledger = box.sub("usage.jsonl");
  FakeOllama fake{box.sub("models")};
};

TEST_F(ModelTest, OfferedOnlyWhenThePullGivesBackTheSameManifest) {
  // One layer used by both llama3 tags; removing either tag alone cannot free it.
  const std::string shared = "sha256:" + std::string(64, 'a');
  fake.Add("llama3:8b", Manifest({{"sha256:" + std::string(64, 'c'), 10}, {shared, 1000}}));
  fake.Add("llama3:latest", Manifest({{"sha256:" + std::string(64, 'd'), 20}, {shared, 1000}}));
  // The third argument is what the registry offers. Here it is empty, and for the next model it is
  // a different manifest; both must end in the same refusal, since neither pull would restore what
  // is on disk.
  fake.Add("mine:v1", Manifest({{"sha256:" + std::string(64, 'e'), 5}}), "");
  fake.Add("moved:v1", Manifest({{"sha256:" + std::string(64, 'f'), 5}}), Manifest({{"sha256:00", 5}}));
  fake.Add("busy:v1", Manifest({{"sha256:" + std::string(64, '1'), 5}}));
  // Being loaded is the only thing that separates this model from one that could go.
  fake.Load("busy:v1");

  auto items = Scan(Bg(), Opts());
  ASSERT_TRUE(items.has_value()) << items.error().Message();
  auto by = ByRef(*items);
  ASSERT_EQ(by.size(), 5u);
  const Item& a = by["llama3:8b"];
  EXPECT_EQ(a.Keep, "");
  EXPECT_EQ(a.Class(), "restorable");
  EXPECT_EQ(a.Label(), "ollama model llama3:8b");
  EXPECT_EQ(a.Restore, "ollama pull llama3:8b");
  // The weights both tags use count in bytes, not in what removal frees.
  EXPECT_EQ(a.Bytes, 1010);
  // Only its own layer counts, as the other tag still holds the 1000 bytes; the same reasoning
  // gives 20 for llama3:latest.
  EXPECT_EQ(a.Frees, 10);
  EXPECT_EQ(by["llama3:latest"].Frees, 20);
  const std::string gone = "the registry cannot give it back: it was made on this machine, or the tag has moved since the pull";
  EXPECT_EQ(by["mine:v1"].Keep, gone);
  EXPECT_EQ(by["moved:v1"].Keep, gone);
  EXPECT_EQ(by["busy:v1"].Keep, "in use: the model is loaded in memory right now");
}

TEST_F(ModelTest, SizesOfAManifestHoldAtTheBound) {
  // The manifest is Ollama's file: sizes near the top of the range add up
  // to the bound instead of wrapping.
  fake.Add("huge:v1", Manifest({{"sha256:" + std::string(64, 'c'), 10}}));
  Ollama o;
  o.ModelsDir = box.sub("models");
  // Overwrites the file after the server learned of the model, so both sizes and digest change.
  // Two layers of INT64_MAX would overflow a plain signed sum.
  Write(manifestFile(o, "huge:v1"), Manifest({{"sha256:" + std::string(64, '7'), INT64_MAX},
                                              {"sha256:" + std::string(64, '8'), INT64_MAX}}));
  auto items = Scan(Bg(), Opts());
  ASSERT_TRUE(items.has_value()) << items.error().Message();
  auto by = ByRef(*items);
  EXPECT_EQ(by["huge:v1"].Bytes, INT64_MAX);
  EXPECT_EQ(by["huge:v1"].Frees, INT64_MAX);
  // The sizes come from the changed file and are still reported, although the mismatch keeps the
  // model.
  EXPECT_EQ(by["huge:v1"].Keep, "Ollama and its files disagree about what this model is");
}

TEST_F(ModelTest, TheFilesAndTheLedgerProveWhatAndWhen) {
  const std::string m = Manifest({{"sha256:" + std::string(64, 'c'), 10}});
  fake.Add("llama3:latest", m);
  fake.Add("tampered:v1", m);
  fake.Add("hf.co/org/model:q4", m);
  fake.Add("lost:v1", m);
  Ollama o;
  o.ModelsDir = box.sub("models");
  // One added space leaves the JSON meaning the same but changes its bytes, which is enough for
  // the digest to differ.
  Write(manifestFile(o, "tampered:v1"), m + " ");
  // The server still lists this model while its manifest file is gone.
  ASSERT_EQ(::unlink(manifestFile(o, "lost:v1").c_str()), 0);
  // The runner used the model without its tag an hour ago.
  Write(ledger, "not json\n{\"model\":\"llama3\",\"finishedAt\":\"" +
                    base::FormatRFC3339(base::Time::Now().Add(-1h)) + "\"}\n");

  auto items = Scan(Bg(), Opts());
  ASSERT_TRUE(items.has_value());
  auto by = ByRef(*items);
  // The ledger names "llama3" without a tag, and that use counts for "llama3:latest". The broken
  // first line of the ledger is passed over and does not hide the entry after it.
  EXPECT_EQ(by["llama3:latest"].Keep, "touched 1h ago, offered after 14d of quiet");
  EXPECT_EQ(by["tampered:v1"].Keep, "Ollama and its files disagree about what this model is");
  EXPECT_EQ(by["hf.co/org/model:q4"].Keep,
            "not a plain registry.ollama.ai name; this package only knows how to bring those back");
  // The rest of the message depends on the failed file access, so only its start is compared.
  EXPECT_TRUE(by["lost:v1"].Keep.starts_with("its manifest is not where it should be: ")) << by["lost:v1"].Keep;
}

TEST_F(ModelTest, ASilentServerIsOneJudgmentEntry) {
  fake.Down();
  auto items = Scan(Bg(), Opts());
  // A server that does not answer is no scan error, so other sources in the same run would still
  // be reported.
  ASSERT_TRUE(items.has_value());
  ASSERT_EQ(items->size(), 1u);
  const Item& s = (*items)[0];
  EXPECT_EQ(s.Label(), "ollama");
  // "judgment" also shows that the entry has no restore text, as Class would otherwise say
  // "restorable".
  EXPECT_EQ(s.Class(), "judgment");
  EXPECT_EQ(s.Kind, "server");
  EXPECT_EQ(s.Keep, "Ollama does not answer on this machine: /api/tags: 503 Service Unavailable");
}

TEST_F(ModelTest, ApplyRemovesThroughTheServerAndRestoreBringsTheSameDigestBack) {
  const std::string m = Manifest({{"sha256:" + std::string(64, 'c'), 10}});
  fake.Add("llama3:8b", m);
  auto items = Scan(Bg(), Opts());
  ASSERT_TRUE(items.has_value());
  ASSERT_EQ((*items)[0].Keep, "");

  // Without a client the model is not this run's to judge.
  Options bare = Opts();
  bare.Ollama = nullptr;
  Applied skipped = Apply(Bg(), *items, bare);
  ASSERT_EQ(skipped.skips.size(), 1u);
  // The item was offered by the scan, yet Apply skips it when its options hold no client.
  EXPECT_EQ(skipped.skips[0].Why, "this run was not asked to look there");
  EXPECT_TRUE(fake.Listed("llama3:8b"));

  Applied done = Apply(Bg(), *items, Opts());
  ASSERT_FALSE(done.error.has_value());
  ASSERT_EQ(done.removed.size(), 1u);
  EXPECT_FALSE(fake.Listed("llama3:8b"));
  // Ollama's files are the server's to delete, never this library's.
  Ollama o;
  o.ModelsDir = box.sub("models");
  // The fake server only drops the model from its list, so a missing file here would mean that the
  // library had deleted it.
  EXPECT_TRUE(base::Lstat(manifestFile(o, "llama3:8b")).has_value());
  auto lines = Lines(Opts().ReceiptPath);
  ASSERT_EQ(lines.size(), 1u);
  auto doc = base::Unmarshal(lines[0]);
  EXPECT_EQ((*doc)["ref"].as_string(), "llama3:8b");
  // The receipt keeps the SHA-256 of the manifest's bytes as bare hex; the restore compares
  // against it.
  EXPECT_EQ((*doc)["digest"].as_string(), base::Sha256Hex(m));

  auto back = Restore(Bg(), "last", "", Opts());
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  ASSERT_EQ(back->size(), 1u);
  EXPECT_TRUE((*back)[0].OK);
  EXPECT_EQ((*back)[0].Outcome,
            "back, same digest as when it was removed (" + base::Sha256Hex(m).substr(0, 12) + ")");
  EXPECT_TRUE(fake.Listed("llama3:8b"));

  // Present with its old digest: not pulled again.
  const size_t pulls = std::ranges::count(fake.Asked(), std::string("POST /api/pull"));
  back = Restore(Bg(), "last", "", Opts());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ((*back)[0].Outcome, "already here, same digest as when it was removed");
  EXPECT_EQ(std::ranges::count(fake.Asked(), std::string("POST /api/pull")), pulls);
}

TEST_F(ModelTest, AModelThatComesBackDifferentOrNotAtAllIsNotOK) {
  // A hand-made receipt: no manifest in this test hashes to 64 nines, so whatever the pull returns
  // has to count as different.
  Receipt moved{.Run = "20250101T000000Z", .At = base::Time::Now(), .Provider = "ollama", .Path = "",
                .Ref = "moved:v1", .Digest = std::string(64, '9'), .Kind = "model", .Bytes = 1, .Frees = 1,
                .Restore = "ollama pull moved:v1", .Failed = ""};
  // Added and then removed, so the registry can still serve a model that is no longer installed.
  fake.Add("moved:v1", Manifest({{"sha256:" + std::string(64, 'f'), 5}}));
  (void)removeModel(Bg(), *fake.Client(), "moved:v1");
  RestoreLine l = restoreModel(Bg(), fake.Client().get(), moved);
  EXPECT_FALSE(l.OK);
  EXPECT_TRUE(l.Outcome.starts_with(
      "came back different: the registry now serves another build under this tag (removed 999999999999, got "))
      << l.Outcome;

  // Without a client the restore does not fail hard; it gives the user the command to run.
  l = restoreModel(Bg(), nullptr, moved);
  EXPECT_FALSE(l.OK);
  EXPECT_EQ(l.Outcome, "not asked to talk to Ollama; run again with --ollama, or: ollama pull moved:v1");

  // The pull is answered with an error body, which the outcome must quote in full.
  fake.PullReply(R"({"error":"no space left"})");
  moved.Ref = "other:v1";
  l = restoreModel(Bg(), fake.Client().get(), moved);
  EXPECT_FALSE(l.OK);
  EXPECT_EQ(l.Outcome, R"(did not come back: ollama could not pull other:v1: {"error":"no space left"})");

  // A name with path parts is refused before it can pass for a model.
  auto refused = pull(Bg(), *fake.Client(), "../etc:x");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "refused \"../etc:x\": not a plain registry name");
}

}  // namespace
}  // namespace qvl::reclaim
