#include "runner/internal/models/catalog/catalog.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/net/client.hpp"
#include "platform/testutil/corpus.hpp"
#include "runner/internal/models/catalog/file_server_test.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::catalog {
namespace {

TEST(Catalog, HoldsTheEightModelsInOrderWithTheirEngines) {
  std::vector<std::string> ids;
  for (const Entry& e : Catalog()) {
    ids.push_back(e.ID);
    EXPECT_EQ(e.Engine, EngineOf(e.Kind)) << e.ID;
    EXPECT_TRUE(e.URL.empty() && e.Base.empty() && e.SHA256.empty()) << e.ID;
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"qwen2.5-0.5b", "qwen2.5-0.5b-q8", "qwen3.5-0.8b", "qwen3.5-2b",
                                           "qwen3.5-4b", "whisper-tiny", "whisper-base", "e5-small"}));
  EXPECT_EQ(Catalog().back().Dim, 384);
  EXPECT_EQ(base::Marshal(ToJSON(Catalog().back())).find("\"sha256\""), std::string::npos);
}

TEST(Catalog, EntryJSONKeepsItsKeyOrderAndLeavesOutEmptyOptionals) {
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
  struct Case {
    std::string name, kind;
    // On success: id, kind, engine, label, repo, file; on failure: message.
    std::string id, got_kind, engine, label, repo, file, error;
  };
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
      continue;
    }
    ASSERT_TRUE(e) << e.error().Message();
    EXPECT_EQ(e->ID, c.id);
    EXPECT_EQ(e->Kind, c.got_kind);
    EXPECT_EQ(e->Engine, c.engine);
    EXPECT_EQ(e->Label, c.label);
    EXPECT_EQ(e->Repo, c.repo);
    EXPECT_EQ(e->File, c.file);
    if (c.id.find(':') != std::string::npos) {
      EXPECT_EQ(e->Note, kHubNote);
      EXPECT_TRUE(e->URL.empty() && e->SHA256.empty() && e->Size == 0);
    }
  }
  for (const char* bad : {"a/b/c:x.gguf", "org/repo", "org/repo:", "org/repo:../x.gguf", "org/repo:/x.gguf", "plain"}) {
    auto e = Resolve(bad, "");
    ASSERT_FALSE(e) << bad;
    EXPECT_EQ(e.error().Message(),
              "\"" + std::string(bad) + "\" is neither a catalog id nor owner/repo:file; `qvl models` lists the catalog");
  }
}

TEST(Catalog, CatalogDigestSettingFillsTheEntry) {
  const Digests digests = {{"whisper-base", std::string(64, 'c')}};
  auto e = Resolve("whisper-base", "speech", &digests);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->SHA256, std::string(64, 'c'));
  EXPECT_EQ(Resolve("whisper-tiny", "", &digests)->SHA256, "");
}

TEST(Catalog, SlugAndFileURL) {
  EXPECT_EQ(Slug("owner/repo:dir/model 1.gguf"), "owner--repo--dir--model-1.gguf");
  EXPECT_EQ(Slug("a\\b"), "a--b");
  EXPECT_EQ(Slug("whisper-tiny"), "whisper-tiny");
  EXPECT_EQ(FileURL("https://hub.example/", "org/repo", "dir/my model.gguf"),
            "https://hub.example/org/repo/resolve/main/dir/my%20model.gguf");
  EXPECT_EQ(FileURL("https://hub.example", "org/repo", "a#b?.gguf"),
            "https://hub.example/org/repo/resolve/main/a%23b%3F.gguf");
}

TEST(Catalog, LastElementIgnoresTrailingSlashes) {
  struct Case {
    std::string_view path, want;
  };
  const Case cases[] = {
      {"dir/sub/model.gguf", "model.gguf"}, {"dir/sub/", "sub"}, {"model.gguf", "model.gguf"},
      {"/model.gguf//", "model.gguf"},      {"///", ""},         {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(LastElement(c.path), c.want) << c.path;
}

TEST(Catalog, HubRecordReadsSizeAndLfsDigestAlsoInASubFolder) {
  testing::FileServer hub;
  hub.Put("/api/models/org/repo/tree/main",
          R"([{"type":"file","path":"plain.gguf","size":12},)"
          R"({"type":"file","path":"big.gguf","size":5000000000,"lfs":{"oid":"abc123","size":5000000000}}])");
  hub.Put("/api/models/org/repo/tree/main/dir/sub",
          R"([{"path":"dir/sub/m.gguf","size":7,"lfs":{"oid":"d1g3st"}}])");
  net::Client client;
  const std::string base = hub.URL() + "/";

  auto rec = HubRecord(Context::Background(), client, base, "org/repo", "big.gguf");
  ASSERT_TRUE(rec) << rec.error().Message();
  EXPECT_EQ(rec->Size, 5000000000);
  EXPECT_EQ(rec->SHA256, "abc123");

  rec = HubRecord(Context::Background(), client, base, "org/repo", "plain.gguf");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Size, 12);
  EXPECT_EQ(rec->SHA256, "");

  rec = HubRecord(Context::Background(), client, base, "org/repo", "dir/sub/m.gguf");
  ASSERT_TRUE(rec) << rec.error().Message();
  EXPECT_EQ(rec->SHA256, "d1g3st");
  EXPECT_EQ(hub.Requests().back().path, "/api/models/org/repo/tree/main/dir/sub");

  // A folder whose name holds what a URL reads otherwise (a blank, "#",
  // "?", "%") is asked for by that name, as the file itself is fetched.
  hub.Put("/api/models/org/repo/tree/main/my dir #1?/50%",
          R"([{"path":"my dir #1?/50%/m.gguf","size":9,"lfs":{"oid":"e5c4p3d"}}])");
  rec = HubRecord(Context::Background(), client, base, "org/repo", "my dir #1?/50%/m.gguf");
  ASSERT_TRUE(rec) << rec.error().Message();
  EXPECT_EQ(rec->SHA256, "e5c4p3d");

  rec = HubRecord(Context::Background(), client, base, "org/repo", "missing.gguf");
  ASSERT_FALSE(rec);
  EXPECT_EQ(rec.error().Message(), "org/repo has no file named missing.gguf");

  rec = HubRecord(Context::Background(), client, base, "org/other", "x.gguf");
  ASSERT_FALSE(rec);
  EXPECT_EQ(rec.error().Message(), "the hub answered 404 Not Found for org/other");

  hub.Put("/api/models/org/broken/tree/main", "[{\"path\":");
  rec = HubRecord(Context::Background(), client, base, "org/broken", "x.gguf");
  ASSERT_FALSE(rec);
  EXPECT_TRUE(base::HasPrefix(rec.error().Message(), "the hub's file list did not parse: ")) << rec.error().Message();

  rec = HubRecord(Context::Background(), client, "http://127.0.0.1:1", "org/repo", "x.gguf");
  ASSERT_FALSE(rec);
  EXPECT_TRUE(base::HasPrefix(rec.error().Message(), "the hub did not answer: ")) << rec.error().Message();
}

TEST(Catalog, FuzzCorpusReplays) { testutil::ExpectCorpusReplays("/fuzz/corpus", LLVMFuzzerTestOneInput); }

}  // namespace
}  // namespace qvl::catalog
