/*
 * Checks the catalog's table, name resolution, JSON form and address building directly, and the
 * hub lookup against small HTTP servers started inside the tests. The servers answer with listings
 * put under a path and log what they were asked, so the tests check the number and order of
 * requests as well as the result. Many cases compare whole error sentences, so rewording a message
 * in the catalog means changing it here too. The last test runs the fuzz entry point over a stored
 * corpus.
 */
#include "runner/internal/models/catalog/catalog.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/net/client.hpp"
#include "platform/testutil/corpus.hpp"
#include "runner/internal/models/catalog/file_server_test.hpp"

// Declared outside the namespace and with C linkage, so that it names the fuzz target's own
// function, which the last test passes on.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::catalog {
namespace {

// Adding, removing or moving a catalog entry must be matched in this list. The checks after the
// loop also count on e5-small being the last entry.
TEST(Catalog, HoldsTheEightModelsInOrderWithTheirEngines) {
  std::vector<std::string> ids;
  for (const Entry& e : Catalog()) {
    ids.push_back(e.ID);
    EXPECT_EQ(e.Engine, EngineOf(e.Kind)) << e.ID;
    // The compiled table carries no digests; they arrive only through the setting that Resolve is
    // given.
    EXPECT_TRUE(e.URL.empty() && e.Base.empty() && e.SHA256.empty()) << e.ID;
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"qwen2.5-0.5b", "qwen2.5-0.5b-q8", "qwen3.5-0.8b", "qwen3.5-2b",
                                           "qwen3.5-4b", "whisper-tiny", "whisper-base", "e5-small"}));
  EXPECT_EQ(Catalog().back().Dim, 384);
  // An unknown digest must be left out of the JSON altogether, not written as an empty string.
  EXPECT_EQ(base::Marshal(ToJSON(Catalog().back())).find("\"sha256\""), std::string::npos);
}

// The two entries differ in their optional fields: `bare` has them all empty and `full` has them
// all set, so between them they pin which keys may vanish and where each one stands when present.
TEST(Catalog, EntryJSONKeepsItsKeyOrderAndLeavesOutEmptyOptionals) {
  // The inner braces fill Source and the rest fill Entry, both by position, so a change in the
  // order of the fields changes what these values mean. Here 7 is the size and the 0 is the vector
  // width.
  const Entry bare{{"tiny", "adapter", "Tiny", "o/r", "d/t.gguf", "", 7, ""}, "n", "llama-server", 0, "", ""};
  EXPECT_EQ(base::Marshal(ToJSON(bare)),
            R"({"id":"tiny","kind":"adapter","label":"Tiny","repo":"o/r","file":"d/t.gguf","size":7,"note":"n",)"
            R"("engine":"llama-server"})");
  const Entry full{{"tiny", "adapter", "Tiny", "o/r", "d/t.gguf", "https://dl.example/t.gguf", 7, "ab"},
                   "n", "llama-server", 3, "b", "cd"};
  EXPECT_EQ(base::Marshal(ToJSON(full)),
            R"({"id":"tiny","kind":"adapter","label":"Tiny","repo":"o/r","file":"d/t.gguf",)"
            R"("url":"https://dl.example/t.gguf","size":7,"sha256":"ab","note":"n","engine":"llama-server","dim":3,)"
            R"("base":"b","baseSha256":"cd"})");
}

TEST(Catalog, ResolveGivesEntriesAndSentences) {
  // A row with a non-empty `error` expects a failure, and its fields from `id` to `file` are then
  // not looked at.
  struct Case {
    std::string name, kind;
    // On success: id, kind, engine, label, repo, file; on failure: message.
    std::string id, got_kind, engine, label, repo, file, error;
  };
  // Neighbouring rows show where a rule turns: "Model.GGUF" is accepted in capitals while
  // "GGML-small.bin" is not, and "model.gguf" follows a given kind such as embed or adapter but
  // fails on "vision". The rows with "/repo", "org /repo" and "org/" have their one slash, so they
  // get the sentence about repository ids and not the general one.
  const std::vector<Case> cases = {
      {"  whisper-tiny \n", "", "whisper-tiny", "speech", "qvl-voice", "Whisper tiny (ggml)", "ggerganov/whisper.cpp",
       "ggml-tiny.bin", ""},
      {"whisper-tiny", "llm", "", "", "", "", "", "", "whisper-tiny is a speech model, not llm"},
      {"Qwen/Qwen2.5-0.5B-Instruct-GGUF:sub/Model.GGUF", "", "Qwen/Qwen2.5-0.5B-Instruct-GGUF:sub/Model.GGUF", "llm",
       "llama-server", "Model.GGUF", "Qwen/Qwen2.5-0.5B-Instruct-GGUF", "sub/Model.GGUF", ""},
      {"org/repo:ggml-small.bin", "", "org/repo:ggml-small.bin", "speech", "qvl-voice", "ggml-small.bin", "org/repo",
       "ggml-small.bin", ""},
      {"org/repo:GGML-small.bin", "", "", "", "", "", "", "", "cannot tell what GGML-small.bin is for; say --kind llm, speech or embed"},
      {"org/repo:model.gguf", "embed", "org/repo:model.gguf", "embed", "qvl-embed", "model.gguf", "org/repo",
       "model.gguf", ""},
      {"org/repo:model.gguf", "adapter", "org/repo:model.gguf", "adapter", "llama-server", "model.gguf", "org/repo",
       "model.gguf", ""},
      {"org/repo:model.gguf", "vision", "", "", "", "", "", "", "kind must be llm, speech or embed, not \"vision\""},
      {"org/repo:x.bin", "", "", "", "", "", "", "", "cannot tell what x.bin is for; say --kind llm, speech or embed"},
      {"", "", "", "", "", "", "", "", "name the model: a catalog id like whisper-tiny, or owner/repo:file from Hugging Face"},
      {"/repo:x.gguf", "", "", "", "", "", "", "", "\"/repo\" is not a Hugging Face repository id (owner/repo)"},
      {"org /repo:x.gguf", "", "", "", "", "", "", "", "\"org /repo\" is not a Hugging Face repository id (owner/repo)"},
      {"org/:x.gguf", "", "", "", "", "", "", "", "\"org/\" is not a Hugging Face repository id (owner/repo)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " / " + c.kind);
    auto e = Resolve(c.name, c.kind);
    if (!c.error.empty()) {
      ASSERT_FALSE(e);
      EXPECT_EQ(e.error().Message(), c.error);
      // The checks below read the entry, which a failed result does not have.
      continue;
    }
    ASSERT_TRUE(e) << e.error().Message();
    EXPECT_EQ(e->ID, c.id);
    EXPECT_EQ(e->Kind, c.got_kind);
    EXPECT_EQ(e->Engine, c.engine);
    EXPECT_EQ(e->Label, c.label);
    EXPECT_EQ(e->Repo, c.repo);
    EXPECT_EQ(e->File, c.file);
    // No catalog id holds a colon, so a colon marks the rows that are hub references. Those must
    // carry the hub note and leave size, digest and address unset.
    if (c.id.find(':') != std::string::npos) {
      EXPECT_EQ(e->Note, kHubNote);
      EXPECT_TRUE(e->URL.empty() && e->SHA256.empty() && e->Size == 0);
    }
  }
  // Six ways to miss the form owner/repo:file, all answered by one sentence: two slashes before
  // the colon, no colon, an empty file, "..", a file that starts with a slash, and a plain word.
  for (const char* bad : {"a/b/c:x.gguf", "org/repo", "org/repo:", "org/repo:../x.gguf", "org/repo:/x.gguf", "plain"}) {
    auto e = Resolve(bad, "");
    ASSERT_FALSE(e) << bad;
    EXPECT_EQ(e.error().Message(),
              "\"" + std::string(bad) + "\" is neither a catalog id nor owner/repo:file; `qvl models` lists the catalog");
  }
}

// The setting names only whisper-base, so that entry gets the digest and whisper-tiny keeps an
// empty one, which is not an error.
TEST(Catalog, CatalogDigestSettingFillsTheEntry) {
  const Digests digests = {{"whisper-base", std::string(64, 'c')}};
  auto e = Resolve("whisper-base", "speech", &digests);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->SHA256, std::string(64, 'c'));
  EXPECT_EQ(Resolve("whisper-tiny", "", &digests)->SHA256, "");
}

TEST(Catalog, SlugAndFileURL) {
  // All the replacements in one id: "/" and ":" become two dashes, the space one. The backslash
  // has its own case below.
  EXPECT_EQ(Slug("owner/repo:dir/model 1.gguf"), "owner--repo--dir--model-1.gguf");
  EXPECT_EQ(Slug("a\\b"), "a--b");
  EXPECT_EQ(Slug("whisper-tiny"), "whisper-tiny");
  // The hub address is given with a trailing slash here and without one below; both must yield a
  // single slash before the repository.
  EXPECT_EQ(FileURL("https://hub.example/", "org/repo", "dir/my model.gguf"),
            "https://hub.example/org/repo/resolve/main/dir/my%20model.gguf");
  // Left as they are, "#" and "?" would end the path early, and the address would name the file
  // "a".
  EXPECT_EQ(FileURL("https://hub.example", "org/repo", "a#b?.gguf"),
            "https://hub.example/org/repo/resolve/main/a%23b%3F.gguf");
}

TEST(Catalog, LastElementIgnoresTrailingSlashes) {
  struct Case {
    std::string_view path, want;
  };
  // "/model.gguf//" needs both steps, dropping the trailing slashes and then cutting at the one in
  // front. "///" is used up by the first step and leaves nothing.
  const Case cases[] = {
      {"dir/sub/model.gguf", "model.gguf"}, {"dir/sub/", "sub"}, {"model.gguf", "model.gguf"},
      {"/model.gguf//", "model.gguf"},      {"///", ""},         {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(LastElement(c.path), c.want) << c.path;
}

// One server plays the hub for the whole test, and each lookup after the first two covers another
// outcome: a sub folder, odd characters, a missing file, an unknown repository, broken JSON and no
// connection.
TEST(Catalog, HubRecordReadsSizeAndLfsDigestAlsoInASubFolder) {
  testing::FileServer hub;
  hub.Put("/api/models/org/repo/tree/main",
          R"([{"type":"file","path":"plain.gguf","size":12},)"
          R"({"type":"file","path":"big.gguf","size":5000000000,"lfs":{"oid":"abc123","size":5000000000}}])");
  hub.Put("/api/models/org/repo/tree/main/dir/sub",
          R"([{"path":"dir/sub/m.gguf","size":7,"lfs":{"oid":"d1g3st"}}])");
  net::Client client;
  // The trailing slash is there on purpose: HubRecord has to drop it, or the request paths would
  // start with two slashes.
  const std::string base = hub.URL() + "/";

  auto rec = HubRecord(Context::Background(), client, base, "org/repo", "big.gguf");
  ASSERT_TRUE(rec) << rec.error().Message();
  // 5000000000 does not fit in 32 bits, so this also shows that the size is kept in full.
  EXPECT_EQ(rec->Size, 5000000000);
  EXPECT_EQ(rec->SHA256, "abc123");

  rec = HubRecord(Context::Background(), client, base, "org/repo", "plain.gguf");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Size, 12);
  // The listing has no lfs object for this file, so the digest stays empty and the lookup still
  // succeeds.
  EXPECT_EQ(rec->SHA256, "");

  rec = HubRecord(Context::Background(), client, base, "org/repo", "dir/sub/m.gguf");
  ASSERT_TRUE(rec) << rec.error().Message();
  EXPECT_EQ(rec->SHA256, "d1g3st");
  // The last request went to the file's own folder, not to the root of the tree.
  EXPECT_EQ(hub.Requests().back().path, "/api/models/org/repo/tree/main/dir/sub");

  // A folder whose name holds what a URL reads otherwise (a blank, "#",
  // "?", "%") is asked for by that name, as the file itself is fetched.
  hub.Put("/api/models/org/repo/tree/main/my dir #1?/50%",
          R"([{"path":"my dir #1?/50%/m.gguf","size":9,"lfs":{"oid":"e5c4p3d"}}])");
  rec = HubRecord(Context::Background(), client, base, "org/repo", "my dir #1?/50%/m.gguf");
  ASSERT_TRUE(rec) << rec.error().Message();
  EXPECT_EQ(rec->SHA256, "e5c4p3d");

  // The root listing is readable and has no Link header, so the answer is final after one page.
  rec = HubRecord(Context::Background(), client, base, "org/repo", "missing.gguf");
  ASSERT_FALSE(rec);
  EXPECT_EQ(rec.error().Message(), "org/repo has no file named missing.gguf");

  // Nothing was put for this repository, so the server answers 404 and the sentence carries that
  // status.
  rec = HubRecord(Context::Background(), client, base, "org/other", "x.gguf");
  ASSERT_FALSE(rec);
  EXPECT_EQ(rec.error().Message(), "the hub answered 404 Not Found for org/other");

  // The JSON is cut off in the middle. Only the start of the message is compared, since the rest
  // comes from the parser.
  hub.Put("/api/models/org/broken/tree/main", "[{\"path\":");
  rec = HubRecord(Context::Background(), client, base, "org/broken", "x.gguf");
  ASSERT_FALSE(rec);
  EXPECT_TRUE(base::HasPrefix(rec.error().Message(), "the hub's file list did not parse: ")) << rec.error().Message();

  // This request gets no HTTP answer at all, which has its own sentence, apart from that for a bad
  // status.
  rec = HubRecord(Context::Background(), client, "http://127.0.0.1:1", "org/repo", "x.gguf");
  ASSERT_FALSE(rec);
  EXPECT_TRUE(base::HasPrefix(rec.error().Message(), "the hub did not answer: ")) << rec.error().Message();
}

// The folder has three pages, and the wanted file moves from the last to the first to none. The
// request log runs through the whole test, so each count below includes the lookups before it.
TEST(Catalog, HubRecordFollowsTheNextPagesOfAFolder) {
  testing::FileServer hub;
  const std::string folder = "/api/models/org/repo/tree/main/dir";
  hub.Put(folder, R"([{"path":"dir/a.gguf","size":1}])");
  // The first page links to the second by a full address, while the second links to the third by
  // path alone; both forms must lead on.
  hub.AddHeader(folder, "Link", "<" + hub.URL(folder) + "?cursor=p2>; rel=\"next\"");
  hub.Put(folder + "?cursor=p2", R"([{"path":"dir/b.gguf","size":2}])");
  // Two fields, several links, quoted values holding "," and ";", a rel
  // list in other letter case and a target that is only a path.
  hub.AddHeader(folder + "?cursor=p2", "Link", "<" + hub.URL(folder) + ">; rel=\"prev first\"");
  hub.AddHeader(folder + "?cursor=p2", "Link",
                "<" + folder + "?cursor=p3>; title=\"page, the third; \\\"c\\\"\"; rel=\"Last NEXT\"");
  hub.Put(folder + "?cursor=p3", R"([{"path":"dir/c.gguf","size":3,"lfs":{"oid":"th1rd"}}])");
  net::Client client;
  const std::string base = hub.URL() + "/";

  auto rec = HubRecord(Context::Background(), client, base, "org/repo", "dir/c.gguf");
  ASSERT_TRUE(rec) << rec.error().Message();
  EXPECT_EQ(rec->Size, 3);
  EXPECT_EQ(rec->SHA256, "th1rd");
  std::vector<std::string> queries;
  for (const testing::Asked& a : hub.Requests()) queries.push_back(a.path + "?" + a.query);
  // The first request has no query, so its line ends in a bare "?". The order shows that each page
  // was asked for once, in turn.
  EXPECT_EQ(queries, (std::vector<std::string>{folder + "?", folder + "?cursor=p2", folder + "?cursor=p3"}));

  // A file on the first page is answered from it alone.
  rec = HubRecord(Context::Background(), client, base, "org/repo", "dir/a.gguf");
  ASSERT_TRUE(rec) << rec.error().Message();
  EXPECT_EQ(rec->Size, 1);
  // Three requests from the first lookup and one from this one.
  EXPECT_EQ(hub.Requests().size(), 4U);

  // Read to the last page, a file that is not there is missing.
  rec = HubRecord(Context::Background(), client, base, "org/repo", "dir/z.gguf");
  ASSERT_FALSE(rec);
  EXPECT_EQ(rec.error().Message(), "org/repo has no file named dir/z.gguf");
  // Four so far, and three more to read every page before the file is called missing.
  EXPECT_EQ(hub.Requests().size(), 7U);

  // A page that fails fails the lookup as the first page would.
  const std::string gone = "/api/models/org/gone/tree/main";
  // The first page is an empty list, so the lookup has to follow the link to reach the broken
  // second page. The rel value has no quotes here, which must be understood as well.
  hub.Put(gone, "[]");
  hub.AddHeader(gone, "Link", "<" + gone + "?cursor=x>; rel=next");
  hub.Put("/api/models/org/gone/tree/main?cursor=x", "[{\"path\":");
  rec = HubRecord(Context::Background(), client, base, "org/gone", "x.gguf");
  ASSERT_FALSE(rec);
  EXPECT_TRUE(base::HasPrefix(rec.error().Message(), "the hub's file list did not parse: ")) << rec.error().Message();
}

// Each page links in a way that must not be followed, and the page behind the link does hold the
// file, so following it would turn the expected failure into a success.
TEST(Catalog, HubRecordWithoutANextLinkReadsOnePage) {
  testing::FileServer hub;
  net::Client client;
  // Links that are not to a next page, and headers that do not read as
  // links, leave the listing at its one page, though the page they name
  // holds the file.
  const std::vector<std::string> links = {
      "<{}?cursor=p2>; rel=\"last\"",
      "<{}?cursor=p2>; rel=\"prev\"; rel=\"next\"",
      "{}?cursor=p2; rel=\"next\"",
      "<{}?cursor=p2>; rel=\"next",
      "<{}?cursor=p2>; rel=\"next\", <elsewhere",
  };
  for (size_t i = 0; i < links.size(); ++i) {
    // Each link gets its own repository, so pages and headers from one round cannot answer the
    // next.
    const std::string repo = "org/r" + std::to_string(i);
    const std::string root = "/api/models/" + repo + "/tree/main";
    std::string link = links[i];
    // The two characters "{}" give way to the path of this round's listing.
    link.replace(link.find("{}"), 2, root);
    SCOPED_TRACE(link);
    hub.Put(root, R"([{"path":"a.gguf","size":1}])");
    hub.AddHeader(root, "Link", link);
    hub.Put(root + "?cursor=p2", R"([{"path":"b.gguf","size":2}])");
    const size_t before = hub.Requests().size();
    auto rec = HubRecord(Context::Background(), client, hub.URL(), repo, "b.gguf");
    ASSERT_FALSE(rec);
    EXPECT_EQ(rec.error().Message(), repo + " has no file named b.gguf");
    // The error alone would not show whether the second page was fetched; the count does.
    EXPECT_EQ(hub.Requests().size(), before + 1);
  }
}

// Five links lead away from the hub's exact scheme, host and port, and none may be requested. Each
// is treated as no next page, so the lookup ends in the ordinary "no file named" answer.
TEST(Catalog, HubRecordFollowsNoLinkOffTheHub) {
  testing::FileServer hub;
  testing::FileServer elsewhere;
  const std::string root = "/api/models/org/repo/tree/main";
  const std::string listing = R"([{"path":"m.gguf","size":9}])";
  // Some of the targets lead back to this same server under another spelling. With the listing in
  // place here, following one of them would find the file and fail the test.
  hub.Put(root + "?cursor=p2", listing);
  elsewhere.Put(root, listing);
  elsewhere.Put(root + "?cursor=p2", listing);
  // The port is what follows the last colon of the server's address; the targets need it to reach
  // this same server under other names.
  const std::string port = hub.URL().substr(hub.URL().rfind(':') + 1);
  net::Client client;
  // Each of these would reach a server that lists the file: another port,
  // another name for the hub's own host, another scheme, a user in front.
  const std::vector<std::string> targets = {
      elsewhere.URL(root) + "?cursor=p2",
      "http://localhost:" + port + root + "?cursor=p2",
      "//localhost:" + port + root + "?cursor=p2",
      "https://127.0.0.1:" + port + root + "?cursor=p2",
      "http://user@127.0.0.1:" + port + root + "?cursor=p2",
  };
  for (size_t i = 0; i < targets.size(); ++i) {
    SCOPED_TRACE(targets[i]);
    const std::string repo = "org/r" + std::to_string(i);
    const std::string page = "/api/models/" + repo + "/tree/main";
    // The page is an empty list, so the answer hangs on the link alone.
    hub.Put(page, "[]");
    hub.AddHeader(page, "Link", "<" + targets[i] + ">; rel=\"next\"");
    hub.Put(page + "?cursor=p2", listing);
    auto rec = HubRecord(Context::Background(), client, hub.URL(), repo, "m.gguf");
    ASSERT_FALSE(rec);
    EXPECT_EQ(rec.error().Message(), repo + " has no file named m.gguf");
  }
  // One request for each target means that only the first pages were read, and the other server's
  // empty log shows that nothing reached it.
  EXPECT_EQ(hub.Requests().size(), targets.size());
  EXPECT_TRUE(elsewhere.Requests().empty());
}

// The page links to itself, so without the bound the lookup would never end. The link is on the
// hub's own address and is therefore followed each time.
TEST(Catalog, HubRecordStopsAtItsBoundOfPages) {
  testing::FileServer hub;
  const std::string root = "/api/models/org/repo/tree/main";
  hub.Put(root, R"([{"path":"other.gguf","size":1}])");
  // A hub whose every page says there is one more.
  hub.AddHeader(root, "Link", "<" + hub.URL(root) + ">; rel=\"next\"");
  net::Client client;
  auto rec = HubRecord(Context::Background(), client, hub.URL(), "org/repo", "m.gguf");
  ASSERT_FALSE(rec);
  EXPECT_EQ(rec.error().Message(),
            "the hub's file list of org/repo runs past 1000 pages without m.gguf; it was not read further");
  // The thousandth page is still read, and the lookup stops before asking for one more.
  EXPECT_EQ(hub.Requests().size(), 1000U);
}

// Inputs kept from fuzzing run as an ordinary test, so they are tried again without a fuzzer.
TEST(Catalog, FuzzCorpusReplays) { testutil::ExpectCorpusReplays("/fuzz/corpus", LLVMFuzzerTestOneInput); }

}  // namespace
}  // namespace qvl::catalog
