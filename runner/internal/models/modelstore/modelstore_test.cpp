/*
 * Runs downloads against a local file server and exercises the model store in a temporary folder.
 * The download tests seed a ".part" file, set how the server misbehaves, call `Get`, and then
 * compare the stored bytes, the requests the server saw and the progress reports. The store tests
 * install small fake models through the same path and manifest calls a caller would use, then
 * read, list and remove them. Error messages are compared by their text, so rewording one in the
 * code under test breaks a test here.
 */
#include "runner/internal/models/modelstore/modelstore.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/base/crypto.hpp"
#include "platform/base/files.hpp"
#include "platform/net/client.hpp"
#include "platform/testutil/corpus.hpp"
#include "platform/testutil/fixture.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/models/catalog/file_server_test.hpp"

// Defined in fuzz/manifest_fuzz.cpp, which has to be linked into this test; the C linkage must
// match on both sides.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::modelstore {
namespace {

// One call of the progress callback, kept in order of arrival.
struct Report {
  int64_t so_far;
  int64_t total;
  bool resumed;
};

// A body whose every byte depends on its place, so that a doubled or
// shifted piece changes the digest.
std::string Body(size_t n) {
  std::string s(n, '\0');
  // Offset 0 gives 0 and offset 256 gives 1: the i / 251 term keeps the pattern from repeating
  // every 256 bytes, as i * 131 alone would.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
  return s;
}

class DownloadTest : public ::testing::Test {
 protected:
  Result<std::string> Get(std::string_view sha, int64_t size) {
    // Cleared for each call, so in a test with several downloads `reports` describes the latest
    // one only.
    reports.clear();
    return Download(Context::Background(), client, server.URL("/m.gguf"), dest, sha, size,
                    [this](int64_t a, int64_t b, bool r) { reports.push_back({a, b, r}); });
  }
  void WritePart(std::string_view bytes) {
    // The model's folder is normally made by `Download`, which has not run yet when a part is
    // planted. A failed ASSERT leaves just this helper, not the test that called it.
    ASSERT_TRUE(base::MkdirAll(base::Dir(dest)));
    ASSERT_TRUE(base::WriteFileAtomic(dest + ".part", bytes));
  }
  std::string Stored() {
    auto s = base::ReadFile(dest);
    // The placeholder turns an unreadable file into an ordinary mismatch against `body`.
    return s ? *s : std::string("<missing>");
  }

  testutil::TempDir dir{"download-"};
  // Members are initialised in the order they are declared: `dest` needs `dir` before it, and
  // `sum` needs `body`.
  std::string dest = dir.sub("llm/m/m.gguf");
  catalog::testing::FileServer server;
  net::Client client;
  // 3 MiB is three times the downloader's 1 MiB buffer, so a full transfer flushes while the body
  // is still arriving.
  std::string body = Body(3 << 20);
  std::string sum = base::Sha256Hex(body);
  std::vector<Report> reports;
};

TEST_F(DownloadTest, FreshDownloadIsCheckedAndRenamedIntoPlace) {
  server.Put("/m.gguf", body);
  auto got = Get(sum, static_cast<int64_t>(body.size()));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, sum);
  EXPECT_EQ(Stored(), body);
  EXPECT_FALSE(base::Exists(dest + ".part"));
  // The opening and closing reports are certain; those between depend on how long the transfer
  // takes.
  ASSERT_GE(reports.size(), 2u);
  EXPECT_EQ(reports.front().so_far, 0);
  EXPECT_FALSE(reports.front().resumed);
  EXPECT_EQ(reports.back().so_far, static_cast<int64_t>(body.size()));
  EXPECT_EQ(server.Requests().at(0).range, "");
}

TEST_F(DownloadTest, CutPartIsResumedWithARange) {
  server.Put("/m.gguf", body);
  WritePart(std::string_view(body).substr(0, 1000000));
  // Size 0 leaves the total to be worked out from the answer: 1000000 bytes held plus the 2145728
  // that remain.
  auto got = Get(sum, 0);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(Stored(), body);
  EXPECT_EQ(server.Requests().at(0).range, "bytes=1000000-");
  EXPECT_TRUE(reports.front().resumed);
  EXPECT_EQ(reports.front().so_far, 1000000);
  // With the size unknown, the total is what was there plus what came.
  EXPECT_EQ(reports.back().total, static_cast<int64_t>(body.size()));
  EXPECT_TRUE(reports.back().resumed);
}

TEST_F(DownloadTest, IgnoredRangeStartsOverAndStopsSayingResumed) {
  server.Put("/m.gguf", body);
  server.IgnoreRange(true);
  WritePart(std::string_view(body).substr(0, 4096));
  auto got = Get(sum, static_cast<int64_t>(body.size()));
  ASSERT_TRUE(got) << got.error().Message();
  // Had the old part not been truncated, the stored file would be 4096 bytes too long.
  EXPECT_EQ(Stored(), body);
  // The first report goes out before the server has answered, so it still says resumed; the 200
  // answer then clears the flag.
  EXPECT_TRUE(reports.front().resumed);
  EXPECT_FALSE(reports.back().resumed);
}

// A 206 that starts elsewhere than where the part ends would leave its
// bytes in the wrong place; with no digest and no size to catch it, the
// file would be taken as it is. Such a part is dropped and the next run
// starts over.
TEST_F(DownloadTest, APartialAnswerFromAnotherByteIsNotAppended) {
  server.Put("/m.gguf", body);
  WritePart(std::string_view(body).substr(0, 4096));
  server.ResumeAt(0);
  auto got = Get("", 0);
  ASSERT_FALSE(got) << "stored " << Stored().size() << " bytes";
  EXPECT_EQ(got.error().Message(), "the hub resumed at byte 0, not at byte 4096 where the partial download ends; the "
                                   "partial download was discarded, run the install again");
  EXPECT_FALSE(base::Exists(dest + ".part"));
  EXPECT_FALSE(base::Exists(dest));

  server.ResumeAt(-1);
  // The part is gone, so this run asks for the whole file and has no range to be misplaced.
  got = Get("", 0);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, sum);
  EXPECT_EQ(Stored(), body);
}

TEST_F(DownloadTest, RangeAnsweredWith416TakesThePartAsComplete) {
  server.Put("/m.gguf", body);
  server.RefuseRanges(true);
  WritePart(body);
  auto got = Get("", 0);
  ASSERT_TRUE(got) << got.error().Message();
  // No digest was passed in, so this compares the hash that `Download` computed from the part
  // itself.
  EXPECT_EQ(*got, sum);
  EXPECT_EQ(Stored(), body);
}

TEST_F(DownloadTest, PartOfTheWholeSizeNeedsNoRequestAndALongerOneRestarts) {
  server.Put("/m.gguf", body);
  WritePart(body);
  auto got = Get(sum, static_cast<int64_t>(body.size()));
  ASSERT_TRUE(got) << got.error().Message();
  // A part of exactly the expected size is hashed and renamed without asking the server.
  EXPECT_TRUE(server.Requests().empty());
  // Removed so that the later `Stored` check cannot pass on the file from the first run.
  ASSERT_TRUE(base::Remove(dest));

  WritePart(body + "trailing bytes of another file");
  got = Get(sum, static_cast<int64_t>(body.size()));
  ASSERT_TRUE(got) << got.error().Message();
  // The count spans both downloads; the first made no request, so the single one belongs to the
  // restart.
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests().at(0).range, "");
  EXPECT_FALSE(reports.front().resumed);
  EXPECT_EQ(Stored(), body);
}

TEST_F(DownloadTest, DroppedConnectionKeepsThePartAndTheNextRunResumes) {
  server.Put("/m.gguf", body);
  WritePart(std::string_view(body).substr(0, 1000));
  // 1000 bytes held and 200000 sent before the cut make the 201000 expected below. That is less
  // than one buffer, so the new bytes reach the disk only through the flush done after the
  // transfer fails.
  server.CutAfter(200000);
  auto got = Get(sum, static_cast<int64_t>(body.size()));
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::HasPrefix(got.error().Message(),
                              "the connection dropped after 201000 bytes; run the install again to resume: "))
      << got.error().Message();
  auto part = base::Stat(dest + ".part");
  ASSERT_TRUE(part);
  EXPECT_EQ(part->size, 201000);

  server.CutAfter(-1);
  got = Get(sum, static_cast<int64_t>(body.size()));
  ASSERT_TRUE(got) << got.error().Message();
  // The second run asks from the end of what the first one saved, not from the 1000 bytes planted
  // at the start.
  EXPECT_EQ(server.Requests().back().range, "bytes=201000-");
  EXPECT_EQ(Stored(), body);
}

TEST_F(DownloadTest, WrongBytesAreDiscardedAndADigestMatchesInAnyCase) {
  server.Put("/m.gguf", body);
  const int64_t n = static_cast<int64_t>(body.size());
  const std::string wrong(64, 'a');
  struct Case {
    const char* name;
    std::string sha;
    int64_t size;
    std::string message;  // "" when it succeeds
  };
  // In the first case the digest is right, which shows that a wrong size is enough to reject the
  // file. The body is shorter than that size, so the fault is found after the transfer and not
  // during it.
  const std::vector<Case> cases = {
      {"publisher size larger than the file", sum, n + 10,
       "the file is " + std::to_string(n) + " bytes, the publisher says " + std::to_string(n + 10) +
           "; the partial download was discarded, run the install again"},
      {"digest", wrong, n, "sha256 mismatch: got " + sum + ", expected " + wrong + "; the file was discarded"},
      {"upper case digest", base::ToUpper(sum), n, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)base::Remove(dest);
    auto got = Get(c.sha, c.size);
    if (c.message.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(Stored(), body);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.message);
      EXPECT_FALSE(base::Exists(dest + ".part"));
      EXPECT_FALSE(base::Exists(dest));
    }
  }
}

TEST_F(DownloadTest, ABodyLongerThanThePublisherSaysStopsAtThatSize) {
  // The publisher says 1 MiB; the hub sends 3 MiB, fresh and after a part.
  server.Put("/m.gguf", body);
  // 1048576 bytes allowed against a body of 3145728, so the limit is passed in both rounds.
  const int64_t size = int64_t{1} << 20;
  for (const bool resumed : {false, true}) {
    SCOPED_TRACE(resumed ? "resumed" : "fresh");
    (void)base::Remove(dest);
    if (resumed) WritePart(body.substr(0, 1000));
    auto got = Get("", size);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "the hub sent more than 1048576 bytes the publisher says; the partial download "
                                     "was discarded, run the install again");
    EXPECT_FALSE(base::Exists(dest + ".part"));
    EXPECT_FALSE(base::Exists(dest));
    // The report made before the request guarantees at least one entry, which `back` below needs.
    ASSERT_FALSE(reports.empty());
    // What was read stopped within one piece of the bound.
    EXPECT_LE(reports.back().so_far, size + (int64_t{1} << 20));
  }
}

TEST_F(DownloadTest, RefusedAnswerAndUnreachableServerAreReported) {
  auto got = Get("", 0);  // nothing under that path: 404
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "the hub answered 404 Not Found for " + server.URL("/m.gguf"));
  // No server is expected on port 1, so no status arrives and the error takes the "download
  // failed" wrapping. Leaving out the progress argument also covers an empty callback.
  got = Download(Context::Background(), client, "http://127.0.0.1:1/x", dest, "", 0);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::HasPrefix(got.error().Message(), "download failed: ")) << got.error().Message();
}

TEST_F(DownloadTest, CancelledContextReturnsItsError) {
  server.Put("/m.gguf", body);
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto got = Download(ctx, client, server.URL("/m.gguf"), dest, "", 0);
  ASSERT_FALSE(got);
  // The cancellation may surface wrapped, before an answer, or straight from the context, after
  // one; `Is` has to find it in both.
  EXPECT_TRUE(Is(got.error(), ErrCanceled)) << got.error().Message();
  EXPECT_FALSE(base::Exists(dest));
}

class StoreTest : public ::testing::Test {
 protected:
  // Installs a model file and its manifest in the folder layout.
  void Install(const std::string& kind, const std::string& id, const std::string& file) {
    // `Path` works from the kind, id and file of an entry, so those three are enough here.
    catalog::Entry e;
    e.ID = id;
    e.Kind = kind;
    e.File = file;
    const std::string path = store.Path(e);
    ASSERT_TRUE(testutil::WriteFixture(path, "model bytes"));
    Manifest m;
    m.ID = id;
    m.Kind = kind;
    m.File = file;
    // The length of "model bytes".
    m.Size = 11;
    m.SHA256 = base::Sha256Hex("model bytes");
    m.Verified = "hub";
    m.Engine = catalog::EngineOf(kind);
    // Has to name the file just written, because `Read` and `List` skip a manifest whose file does
    // not exist.
    m.Path = path;
    m.InstalledAt = "2026-12-19T10:00:00Z";
    ASSERT_TRUE(store.Write(m));
  }

  testutil::TempDir dir{"store-"};
  Store store{dir.path()};
};

TEST_F(StoreTest, ManifestIsWrittenIndentedAndReadBack) {
  Install("embed", "org/repo:dir/e 5.gguf", "dir/e 5.gguf");
  // In the folder name "/" and ":" each become "--" and the space becomes "-". The model file
  // itself keeps its space, as the path checked below shows.
  const std::string folder = dir.sub("embed/org--repo--dir--e-5.gguf");
  EXPECT_EQ(store.Folder("embed", "org/repo:dir/e 5.gguf"), folder);
  auto text = base::ReadFile(folder + "/manifest.json");
  ASSERT_TRUE(text);
  EXPECT_TRUE(base::HasPrefix(*text, "{\n  \"id\": \"org/repo:dir/e 5.gguf\",\n  \"kind\": \"embed\",")) << *text;
  // A false `Legacy` is left out of the JSON altogether.
  EXPECT_EQ(text->find("legacy"), std::string::npos);
  auto [m, ok] = store.Read("embed", "org/repo:dir/e 5.gguf");
  ASSERT_TRUE(ok);
  EXPECT_EQ(m.Path, folder + "/e 5.gguf");
  EXPECT_EQ(m.Verified, "hub");
}

TEST_F(StoreTest, ListPutsCatalogModelsFirstAndFindsFlatLayoutFiles) {
  Install("llm", "aaa/x:y.gguf", "y.gguf");
  Install("speech", "whisper-base", "ggml-base.bin");
  Install("adapter", "zz-adapter", "z.gguf");
  // The upper-case name still has to be matched to the catalog's whisper-tiny, while unrelated.bin
  // matches no entry and must stay out of the list.
  ASSERT_TRUE(base::WriteFileAtomic(dir.sub("GGML-TINY.BIN"), "old bytes"));
  ASSERT_TRUE(base::WriteFileAtomic(dir.sub("unrelated.bin"), "x"));
  std::vector<std::string> ids;
  // Held in a variable because `legacy` below refers to one of its elements.
  const auto list = store.List();
  for (const Manifest& m : list) ids.push_back(m.ID);
  // Catalog ids lead even when the file is in the flat layout: whisper-tiny comes before
  // aaa/x:y.gguf, which would sort first by id alone.
  EXPECT_EQ(ids, (std::vector<std::string>{"whisper-base", "whisper-tiny", "aaa/x:y.gguf", "zz-adapter"}));
  const Manifest& legacy = list.at(1);
  EXPECT_TRUE(legacy.Legacy);
  EXPECT_EQ(legacy.Verified, "none");
  EXPECT_EQ(legacy.SHA256, "");
  EXPECT_EQ(legacy.Size, 9);
  EXPECT_EQ(legacy.Path, dir.sub("GGML-TINY.BIN"));

  // Removing it is refused: the runner never deletes a flat-layout file.
  auto r = store.Remove("speech", "whisper-tiny");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "whisper-tiny lives at " + dir.sub("GGML-TINY.BIN") +
                                     " from an older install; remove that file yourself if you mean it");
  EXPECT_TRUE(base::Exists(dir.sub("GGML-TINY.BIN")));

  // Installed in its folder, the same model is no longer listed twice.
  Install("speech", "whisper-tiny", "ggml-tiny.bin");
  ids.clear();
  // The suffix would expose a flat-layout entry; its absence shows that the folder install won,
  // though GGML-TINY.BIN is still on disk.
  for (const Manifest& m : store.List()) ids.push_back(m.ID + (m.Legacy ? " (legacy)" : ""));
  EXPECT_EQ(ids, (std::vector<std::string>{"whisper-base", "whisper-tiny", "aaa/x:y.gguf", "zz-adapter"}));
}

TEST_F(StoreTest, RemoveDeletesOnlyAModelsOwnFolder) {
  Install("llm", "org/r:m.gguf", "m.gguf");
  ASSERT_TRUE(store.Remove("llm", "org/r:m.gguf"));
  EXPECT_FALSE(base::Exists(store.Folder("llm", "org/r:m.gguf")));

  // A manifest that points outside its folder: nothing is deleted.
  Install("llm", "evil", "m.gguf");
  auto [m, ok] = store.Read("llm", "evil");
  ASSERT_TRUE(ok);
  // The file must exist: with a missing one the manifest would not count, and `Remove` would
  // answer "not installed" before it compared the paths.
  ASSERT_TRUE(base::WriteFileAtomic(dir.sub("elsewhere.gguf"), "x"));
  m.Path = dir.sub("elsewhere.gguf");
  // The kind and id are unchanged, so this replaces the manifest in the same folder with one that
  // differs only in its path.
  ASSERT_TRUE(store.Write(m));
  auto r = store.Remove("llm", "evil");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "refusing to remove: the manifest points outside its own folder");
  EXPECT_TRUE(base::Exists(store.Folder("llm", "evil")));
  EXPECT_TRUE(base::Exists(dir.sub("elsewhere.gguf")));

  // Ids and kinds that would name the kind folder, the store or beyond.
  for (auto [kind, id] : std::vector<std::pair<std::string, std::string>>{
           {"llm", "."}, {"llm", ".."}, {"llm", ""}, {"..", "x"}, {"vision", "evil"}}) {
    SCOPED_TRACE(kind + " " + id);
    r = store.Remove(kind, id);
    ASSERT_FALSE(r);
    // All five give the same answer as a model that was never there; for the empty id the message
    // begins with the space.
    EXPECT_EQ(r.error().Message(), id + " is not installed");
  }
  EXPECT_TRUE(base::Exists(dir.sub("llm")));
  EXPECT_TRUE(base::Exists(store.Folder("llm", "evil")));
}

TEST_F(StoreTest, ManifestWithoutItsFileDoesNotCount) {
  Install("llm", "gone", "g.gguf");
  // Takes away the model file alone; manifest.json stays behind in the folder.
  ASSERT_TRUE(base::Remove(store.Folder("llm", "gone") + "/g.gguf"));
  EXPECT_FALSE(store.Read("llm", "gone").second);
  EXPECT_TRUE(store.List().empty());
  auto r = store.Remove("llm", "gone");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "gone is not installed");
}

// Replays the stored inputs in an ordinary test run. The fuzz function aborts on a failed round
// trip, so a bad input ends the whole test process rather than one check.
TEST(ModelStore, FuzzCorpusReplays) { testutil::ExpectCorpusReplays("/fuzz/corpus", LLVMFuzzerTestOneInput); }

}  // namespace
}  // namespace qvl::modelstore
