// The recall index through the built runner: at start the runner makes the
// index folder, loads what is saved there and rebuilds it once from the
// workspaces, the saved media indexes, the memory ledger and the agent
// memory notes under the home folder; a later start keeps what was saved
// and adds what is new.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <atomic>
#include <cstdio>
#include <ostream>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/testutil/fixture.hpp"
#include "tests/e2e_support.hpp"

namespace qvl {
namespace {

using namespace std::chrono_literals;

// Waits up to two minutes (a start under the sanitizers on a loaded machine
// is slow) until the index's chunks hold every word.
bool indexHolds(const std::string& dir, const std::vector<std::string>& words) {
  for (int i = 0; i < 1200; ++i) {
    if (base::Exists(dir + "/manifest.json")) {
      auto chunks = base::ReadFile(dir + "/chunks.jsonl");
      bool all = chunks.has_value();
      for (const auto& w : words) all = all && chunks->find(w) != std::string::npos;
      if (all) return true;
    }
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// A HOME of the test's whose workspaces are in ws and whose recall index
// goes to recall-index, and the runner over them once started.
struct RunnerRecall : ::testing::Test {
  testutil::TempDir home{"recall-e2e"};
  const std::string ws = home.sub("ws");
  const std::string index = home.sub("recall-index");

  std::unique_ptr<e2e::RunnerProcess> start(std::vector<std::string> more_env = {}) const {
    auto r = std::make_unique<e2e::RunnerProcess>(e2e::RunnerOptions{
        .exe = "",
        .home = home.path(),
        .token = "recall-token",
        .env = e2e::RunnerEnv(ws, {"RECALL_DIR=" + index}, std::move(more_env)),
        .port = 0,
        .pipe_stderr = true,
        .dir = ""});
    EXPECT_TRUE(r->WaitHealthy());
    return r;
  }

  // Writes `text` to the file `rel` of the workspaces folder, its folders
  // made; whether it did.
  bool put(const std::string& rel, std::string_view text) const {
    const std::string path = ws + "/" + rel;
    return base::MkdirAll(base::Dir(path)) && base::WriteFileAtomic(path, text);
  }
};

TEST_F(RunnerRecall, TheIndexIsMadeAtStartFromTheWorkspacesAndTheMemoryLedger) {
  ASSERT_TRUE(put("shop/NOTES.md", "# Shop\n\nThe quokkaflux checkout retries twice.\n"));
  ASSERT_TRUE(base::MkdirAll(home.sub(".quorvel"), 0700));
  // A line in the companion's older form, as it appends to the same ledger.
  ASSERT_TRUE(base::WriteFileAtomic(
      home.sub(".quorvel/memory.jsonl"),
      R"({"id":"c0ffee","orgTag":"o","kind":"fact","fact":"zebrawing migrations run on fridays","source":"companion","learnedAt":"2026-11-02T10:00:00.5Z"})"
      "\n",
      0600));
  // A media index saved in the workspaces' media folder.
  ASSERT_TRUE(base::MkdirAll(ws + "/.quorvel/media"));
  ASSERT_TRUE(base::WriteFileAtomic(
      ws + "/.quorvel/media/0123456789abcdef.json",
      R"({"id":"0123456789abcdef","meta":{"path":"/w/standup.m4a","kind":"audio","size":10,"duration_ns":75000000000,)"
      R"("has_audio":true},"transcript":[{"at_ns":0,"to_ns":5,"text":"the ocelotron demo slips","from":"proven"}],)"
      R"("indexed_at":5})"));
  ASSERT_FALSE(base::Exists(index));

  auto first = start();
  EXPECT_TRUE(indexHolds(index, {"quokkaflux", "zebrawing", "ocelotron", "standup.m4a · 1:15",
                                 "\"Source\":\"memory\"", "\"Source\":\"files\"", "\"Source\":\"media\""}))
      << "the first pass did not index the workspaces and the ledger";
  const std::string log = first->Stop();
  EXPECT_EQ(log.find("recall: first pass failed"), std::string::npos) << log;
  EXPECT_EQ(log.find("recall: index did not load"), std::string::npos) << log;
  EXPECT_EQ(log.find("not in this build yet"), std::string::npos) << log;

  // The next start loads the saved index and rebuilds it with what is new.
  ASSERT_TRUE(base::WriteFileAtomic(ws + "/shop/LATER.md", "Added later: the wombatrix cache.\n"));
  auto second = start();
  EXPECT_TRUE(indexHolds(index, {"quokkaflux", "zebrawing", "wombatrix"}));
  const std::string log2 = second->Stop();
  EXPECT_EQ(log2.find("recall: index did not load"), std::string::npos) << log2;
}

// A checkout through the git routes changes the files of a workspace, and
// the index is told to look again: what the other branch holds is found
// within the index's wait after a change, not at its next quarter-hourly
// rebuild.
TEST_F(RunnerRecall, ACheckoutThroughTheGitRoutesBringsTheBranchIntoTheIndex) {
  const std::string repo = ws + "/shop";
  e2e::CommitFirst(repo, {{"NOTES.md", "# Shop\n\nThe quokkaflux checkout retries twice.\n"}});
  e2e::Git(repo, {"checkout", "-q", "-b", "later"});
  ASSERT_TRUE(base::WriteFileAtomic(repo + "/LATER.md", "Added on a branch: the wombatrix cache.\n"));
  e2e::Git(repo, {"add", "LATER.md"});
  e2e::Git(repo, {"commit", "-q", "-m", "later"});
  e2e::Git(repo, {"checkout", "-q", "main"});
  ASSERT_FALSE(base::Exists(repo + "/LATER.md"));

  auto run = start();
  ASSERT_TRUE(indexHolds(index, {"quokkaflux"})) << "the first pass did not index the workspace";
  auto moved = e2e::Call(*run, "recall-token", "POST", "/workspaces/shop/git/checkout", R"({"ref":"later"})");
  ASSERT_EQ(moved.status, 200) << moved.body;
  ASSERT_TRUE(base::Exists(repo + "/LATER.md"));
  // The index waits for a quiet spell after a change, and keeps a minute
  // between two rebuilds.
  EXPECT_TRUE(testutil::Eventually(
      [&] {
        auto found = base::Unmarshal(
            e2e::Call(*run, "recall-token", "POST", "/recall", R"({"query":"wombatrix","limit":3})").body);
        return found && (*found)["chunks"].is_array() && (*found)["chunks"].size() > 0;
      },
      std::chrono::seconds(150)))
      << "the checked-out branch never reached the index";
}

// What the workspace routes change reaches the index within its wait after
// a change, not at its next quarter-hourly rebuild: a file written or
// deleted through the files route, a folder opened as a workspace, a
// repository cloned into one.
struct IndexNudge {
  std::string name;
  std::string method;
  std::string path;
  // The body, with "OUTSIDE" standing for a repository outside the
  // workspaces folder.
  std::string body;
  std::string word;
  bool found;
};

void PrintTo(const IndexNudge& c, std::ostream* os) { *os << c.name; }

struct RunnerRecallNudge : RunnerRecall, ::testing::WithParamInterface<IndexNudge> {};

TEST_P(RunnerRecallNudge, TheWorkspaceRouteNudgesTheIndex) {
  const IndexNudge& c = GetParam();
  const std::string outside = home.sub("elsewhere/den");
  e2e::CommitFirst(ws + "/shop", {{"NOTES.md", "# Shop\n\nThe quokkaflux checkout retries twice.\n"},
                                  {"OLD.md", "The dodonaut ledger goes soon.\n"}});
  e2e::CommitFirst(outside, {{"README.md", "The capybarix tide turns at noon.\n"}});
  auto run = start();
  ASSERT_TRUE(indexHolds(index, {"quokkaflux", "dodonaut"})) << "the first pass did not index the workspace";
  std::string body = c.body;
  if (const size_t at = body.find("OUTSIDE"); at != std::string::npos) body.replace(at, 7, outside);
  auto changed = e2e::Call(*run, "recall-token", c.method, c.path, body);
  ASSERT_LT(changed.status, 300) << changed.status << " " << changed.body;
  // The index waits for a quiet spell after a change, and keeps a minute
  // between two rebuilds.
  const std::string query = base::Marshal(base::Json::object({{"query", c.word}, {"limit", 3}}));
  EXPECT_TRUE(testutil::Eventually(
      [&] {
        auto got = base::Unmarshal(e2e::Call(*run, "recall-token", "POST", "/recall", query).body);
        return got && (*got)["chunks"].is_array() && ((*got)["chunks"].size() > 0) == c.found;
      },
      std::chrono::seconds(150)))
      << "the index never saw the change";
}

INSTANTIATE_TEST_SUITE_P(
    Routes, RunnerRecallNudge,
    ::testing::Values(
        IndexNudge{"FileWritten", "PUT", "/workspaces/shop/files/LATER.md", "Added later: the wombatrix cache.\n",
                   "wombatrix", true},
        IndexNudge{"FileDeleted", "DELETE", "/workspaces/shop/files/OLD.md", "", "dodonaut", false},
        IndexNudge{"FolderOpened", "POST", "/workspaces/open-local", R"({"path":"OUTSIDE"})", "capybarix", true},
        IndexNudge{"RepositoryCloned", "POST", "/workspaces", R"({"id":"copy","gitUrl":"OUTSIDE"})", "capybarix",
                   true}),
    [](const ::testing::TestParamInfo<IndexNudge>& info) { return info.param.name; });

// The index's vectors come from the embedder the start-up assembles: with
// RECALL_OLLAMA_URL naming a server that lists the model and has room, every
// chunk is embedded there, its texts prefixed as the model expects.
TEST_F(RunnerRecall, TheIndexEmbedsThroughTheOllamaServerTheStartUpNames) {
  ASSERT_TRUE(put("shop/NOTES.md", "# Shop\n\nThe quokkaflux checkout retries twice.\n"));
  std::atomic<int> embedded{0};
  std::atomic<bool> prefixed{true};
  e2e::LoopbackHost ollama;
  const std::string listed = R"({"models":[{"name":"nomic-embed-text:latest","model":"nomic-embed-text:latest","size":4096}]})";
  (void)ollama.mux().Handle("GET /api/tags", [&](net::ResponseWriter& w, net::Request&) { (void)w.Write(listed); });
  (void)ollama.mux().Handle("GET /api/ps", [&](net::ResponseWriter& w, net::Request&) { (void)w.Write(listed); });
  (void)ollama.mux().Handle("POST /api/embed", [&](net::ResponseWriter& w, net::Request& r) {
    auto body = base::Unmarshal(r.ReadBody(16 << 20).value_or(""));
    base::Json vectors = base::Json::array();
    if (body && (*body)["input"].is_array()) {
      for (const auto& text : (*body)["input"].as_array()) {
        if (!text.is_string() || text.as_string().rfind("search_", 0) != 0) prefixed = false;
        base::Json v = base::Json::array();
        for (int i = 0; i < 768; ++i) v.push_back(i == 0 ? 1.0 : 0.0);
        vectors.push_back(std::move(v));
        ++embedded;
      }
    }
    (void)w.Write(base::Marshal(base::Json{{"model", "nomic-embed-text"}, {"embeddings", std::move(vectors)}}));
  });
  ollama.Start();
  auto run = start({"RECALL_OLLAMA_URL=" + ollama.url()});
  base::Json st;
  bool ready = false;
  for (int i = 0; i < 1200 && !ready; ++i) {
    auto resp = e2e::Call(*run, "recall-token", "GET", "/recall/status");
    auto v = base::Unmarshal(resp.body);
    st = v ? *v : base::Json();
    ready = st["vector_ready"] == true && st["embedded"].as_int() > 0 && st["embedded"] == st["chunks"];
    if (!ready) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(ready) << base::Marshal(st);
  EXPECT_EQ(st["model"], "ollama:nomic-embed-text") << base::Marshal(st);
  EXPECT_GT(embedded.load(), 0);
  EXPECT_TRUE(prefixed.load()) << "a passage reached the model without its search prefix";
  run->Stop();
}

// A memory note as Claude Code keeps it for a project under the home folder.
void writeAgentNote(const testutil::TempDir& home) {
  const std::string dir = home.sub(".claude/projects/-home-person-src-shop/memory");
  ASSERT_TRUE(base::MkdirAll(dir));
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/MEMORY.md", "# Index\n- [deploy](deploy.md)\n"));
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/deploy.md",
                                    "---\nname: deploy\ndescription: how the shop ships\ntype: project\n---\n"
                                    "# Deploy\nThe platypoid release goes out on tuesdays.\n"
                                    "password: hunter2-platypoid\n"));
}

TEST_F(RunnerRecall, AgentMemoryNotesAreIndexedWithTheirSecretsHidden) {
  ASSERT_TRUE(put("app/README.md", "The dugongal service.\n"));
  writeAgentNote(home);
  auto run = start();
  EXPECT_TRUE(indexHolds(index, {"dugongal", "platypoid release", "\"Source\":\"agent_memory\"",
                                 "(agent memory, project, shop)"}))
      << "the first pass did not index the agent memory note";
  run->Stop();
  auto chunks = base::ReadFile(index + "/chunks.jsonl");
  ASSERT_TRUE(chunks);
  EXPECT_EQ(chunks->find("hunter2"), std::string::npos) << "a password in a note reached the index";
  EXPECT_EQ(chunks->find("- [deploy](deploy.md)"), std::string::npos) << "MEMORY.md is an index, not a note";
}

TEST_F(RunnerRecall, AgentMemoryIsLeftOutWhenSwitchedOff) {
  ASSERT_TRUE(put("app/README.md", "The manateek service.\n"));
  writeAgentNote(home);
  auto run = start({"RECALL_AGENT_MEMORY=0"});
  // The workspace's file shows the first pass is done; the note never joins.
  EXPECT_TRUE(indexHolds(index, {"manateek"}));
  run->Stop();
  auto chunks = base::ReadFile(index + "/chunks.jsonl");
  ASSERT_TRUE(chunks);
  EXPECT_EQ(chunks->find("platypoid"), std::string::npos);
}

// Written work among files is picked before the ranking is cut: sixty code
// files saying the word three times each never crowd out the one document.
TEST_F(RunnerRecall, WrittenOnlyFindsTheDocumentBelowTheCode) {
  for (int i = 0; i < 60; ++i) {
    ASSERT_TRUE(put(fmt::format("shop/src/f{:02}.go", i), "// wallabyte wallabyte wallabyte\n"));
  }
  ASSERT_TRUE(put("shop/docs/plan.md", "# Plan\n\nThe wallabyte rollout waits for the audit of the old tables.\n"));
  auto run = start();
  EXPECT_TRUE(indexHolds(index, {"shop/docs/plan.md", "shop/src/f59.go"}));
  struct Case {
    std::string body;
    bool doc_first;
  };
  for (const Case& c : std::vector<Case>{{R"({"query":"wallabyte","limit":2})", false},
                                         {R"({"query":"wallabyte","limit":2,"writtenOnly":true})", true},
                                         {R"({"query":"wallabyte","limit":2,"sources":["files"],"writtenOnly":true})",
                                          true}}) {
    auto r = e2e::Call(*run, "recall-token", "POST", "/recall", c.body);
    ASSERT_EQ(r.status, 200) << r.body;
    auto v = base::Unmarshal(r.body);
    ASSERT_TRUE(v && (*v)["chunks"].size() > 0) << c.body << ": " << r.body;
    EXPECT_EQ((*v)["chunks"][0]["ref"].as_string() == "docs/plan.md", c.doc_first) << c.body << ": " << r.body;
    if (c.doc_first) EXPECT_EQ((*v)["chunks"].size(), 1u) << r.body;
  }
  auto bad = e2e::Call(*run, "recall-token", "POST", "/recall", R"({"query":"wallabyte","writtenOnly":"yes"})");
  EXPECT_EQ(bad.status, 400) << bad.body;
  run->Stop();
}

TEST_F(RunnerRecall, ABrokenSavedIndexIsRebuilt) {
  ASSERT_TRUE(put("app/README.md", "The narwhalix service.\n"));
  ASSERT_TRUE(base::MkdirAll(index));
  ASSERT_TRUE(base::WriteFileAtomic(index + "/manifest.json", "{not json"));
  auto run = start();
  EXPECT_TRUE(indexHolds(index, {"narwhalix"}));
  const std::string log = run->Stop();
  EXPECT_EQ(log.find("recall: first pass failed"), std::string::npos) << log;
}

// A workspace past the index's limits: 10,000 files of two passages each
// fill the index exactly. A file that ranks after them (not code, older
// than every other) and the memory ledger, whose source comes after the
// workspaces, are left out, and a query still finds the words only they
// hold, saying that it searched past the index.
TEST_F(RunnerRecall, AWordOnlyLeftOutFilesHoldIsStillFound) {
  ASSERT_TRUE(base::MkdirAll(ws + "/big/src"));
  ASSERT_TRUE(base::MkdirAll(ws + "/big/zz"));
  for (int f = 0; f < 10000; ++f) {
    std::string text;
    for (int i = 0; i < 20; ++i) text += fmt::format("// header {:05} line {:02} of the generated tree\n", f, i);
    std::FILE* out = std::fopen(fmt::format("{}/big/src/g{:05}.hpp", ws, f).c_str(), "w");
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), out), text.size());
    ASSERT_EQ(std::fclose(out), 0);
  }
  const std::string last = ws + "/big/zz/ledger.cfg";
  ASSERT_TRUE(base::WriteFileAtomic(last, "[ledger]\nclose = quetzalcoatlus\n"));
  ASSERT_TRUE(testutil::SetFileTime(last, base::Time::FromUnix(978307200)));
  ASSERT_TRUE(base::MkdirAll(home.sub(".quorvel"), 0700));
  ASSERT_TRUE(base::WriteFileAtomic(
      home.sub(".quorvel/memory.jsonl"),
      R"({"id":"c0ffee","orgTag":"o","kind":"fact","fact":"the axolotlium migration runs on fridays","source":"companion","learnedAt":"2026-11-02T10:00:00.5Z"})"
      "\n",
      0600));

  auto run = start();
  std::string status;
  for (int i = 0; i < 1200; ++i) {
    status = e2e::Call(*run, "recall-token", "GET", "/recall/status").body;
    auto st = base::Unmarshal(status);
    if (st && (*st)["docs"].as_int() > 0 && !(*st)["indexing"].as_bool() &&
        base::Contains((*st)["last_error"].as_string(), "left out"))
      break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(base::Contains(status, "recall working index limit reached")) << status;
  auto chunks = base::ReadFile(index + "/chunks.jsonl");
  ASSERT_TRUE(chunks);
  ASSERT_EQ(chunks->find("quetzalcoatlus"), std::string::npos) << "the fixture's last file fit the index";
  ASSERT_EQ(chunks->find("axolotlium"), std::string::npos) << "the memory ledger fit the index";

  struct Case {
    std::string body, source, ref;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"query":"quetzalcoatlus"})", "files", "zz/ledger.cfg"},
           {R"({"query":"Quetzalcoatlus","ws":"big","limit":3})", "files", "zz/ledger.cfg"},
           {R"({"query":"axolotlium","sources":["memory"]})", "memory", ""}}) {
    auto r = e2e::Call(*run, "recall-token", "POST", "/recall", c.body);
    ASSERT_EQ(r.status, 200) << r.body;
    auto v = base::Unmarshal(r.body);
    ASSERT_TRUE(v) << r.body;
    ASSERT_EQ((*v)["chunks"].size(), 1u) << c.body << ": " << r.body;
    EXPECT_EQ((*v)["chunks"][0]["source"].as_string(), c.source) << r.body;
    if (!c.ref.empty()) {
      EXPECT_EQ((*v)["chunks"][0]["ref"].as_string(), c.ref) << r.body;
    }
    const base::Json& degraded = (*v)["degraded"];
    ASSERT_TRUE(degraded.is_object()) << r.body;
    EXPECT_GE(degraded["left_out"].as_int(), 2) << r.body;
    EXPECT_EQ(degraded["searched"], degraded["left_out"]) << r.body;
    EXPECT_TRUE(base::Contains(degraded["note"].as_string(), "searched directly for the query's exact words"))
        << r.body;
  }
  // A word no file holds finds nothing, past the index or in it.
  auto none = e2e::Call(*run, "recall-token", "POST", "/recall", R"({"query":"zzyzxnowhere"})");
  EXPECT_EQ((*base::Unmarshal(none.body))["chunks"].size(), 0u) << none.body;
  run->Stop();
}

}  // namespace
}  // namespace qvl
