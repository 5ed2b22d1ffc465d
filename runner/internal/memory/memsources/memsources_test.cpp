// The memory and cloud sources, alone and inside a recall index.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/base/time.hpp"
#include "platform/net/server.hpp"
#include "platform/testutil/recording_server.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/memory/memsources/memsources.hpp"
#include "runner/internal/memory/recall/text.hpp"

namespace qvl::memsources {
namespace {

using memory::Entry;

std::shared_ptr<memory::FileStore> ledger(const testutil::TempDir& dir, const std::vector<Entry>& entries) {
  auto store = std::make_shared<memory::FileStore>(dir.sub("memory.jsonl"));
  for (const auto& e : entries) EXPECT_TRUE(store->Append(e));
  return store;
}

TEST(AgentMemoryDoc, TitleSummaryLabelLineAndAMaskedBody) {
  memgraph::Note n{.ID = "memory:-home-alice-src-shop/deploy",
                   .Kind = "memory",
                   .Title = "Deploy",
                   .Summary = "how we ship",
                   .Type = "feedback",
                   .Project = "-home-alice-src-shop",
                   .Path = "/h/.claude/projects/-home-alice-src-shop/memory/deploy.md",
                   .At = 42,
                   .Key = "deploy",
                   .Text = "step one\nexport API_TOKEN=ghp_0123456789abcdefghij0123456789abcdef\nstep three"};
  recall::Doc d = AgentMemoryDoc(n);
  EXPECT_EQ(d.Source, "agent_memory");
  EXPECT_EQ(d.ID, "-home-alice-src-shop/deploy");
  EXPECT_EQ(d.Title, "Deploy");
  EXPECT_EQ(d.Ref, n.Path);
  EXPECT_EQ(d.At, 42);
  EXPECT_EQ(d.Text, "Deploy\nhow we ship\n(agent memory, feedback, shop)\n\nstep one\nexport API_TOKEN=\xC2\xABhidden\xC2\xBB\n"
                    "step three");
  // Without a summary or a type: the title, one line feed, the label line.
  n.Summary.clear();
  n.Type.clear();
  n.Project = "-home-alice";
  n.Text = "body";
  EXPECT_EQ(AgentMemoryDoc(n).Text, "Deploy\n(agent memory, home)\n\nbody");
}

// A credential an agent put in a note's heading or in its front matter's
// description is masked as one in the body is: both lead the document's
// text, and the heading is its title too.
TEST(AgentMemoryDoc, MasksTheHeadingAndTheDescriptionAsTheBody) {
  testutil::TempDir dir;
  const std::string mem = dir.sub(".claude/projects/-home-p-app/memory");
  ASSERT_TRUE(base::MkdirAll(mem));
  const std::string token = "ghp_0123456789abcdefghij0123456789abcdef";
  ASSERT_TRUE(base::WriteFileAtomic(mem + "/deploy.md", "---\ndescription: staging token " + token +
                                                            "\n---\n# Deploy with token " + token + "\nbody\n"));
  auto got = NewAgentMemory(dir.path())->Docs(Context::Background(), {});
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->docs.size(), 1u);
  const recall::Doc& d = got->docs[0];
  EXPECT_EQ(d.Text.find("ghp_"), std::string::npos) << d.Text;
  EXPECT_EQ(d.Title.find("ghp_"), std::string::npos) << d.Title;
  EXPECT_TRUE(d.Title.starts_with("Deploy with token ")) << d.Title;
  EXPECT_TRUE(d.Text.starts_with(d.Title + "\nstaging token \xC2\xAB")) << d.Text;
}

TEST(AgentMemorySource, ReadsTheNotesUnderTheHomeAndStopsWithTheContext) {
  testutil::TempDir dir;
  const std::string mem = dir.sub(".claude/projects/-home-p-app/memory");
  ASSERT_TRUE(base::MkdirAll(mem));
  ASSERT_TRUE(base::WriteFileAtomic(mem + "/MEMORY.md", "# index\n"));
  ASSERT_TRUE(base::WriteFileAtomic(mem + "/a.md", "---\ndescription: first\n---\n# Alpha\nalpha body\n"));
  ASSERT_TRUE(base::WriteFileAtomic(mem + "/b.md", "beta body\n"));
  auto src = NewAgentMemory(dir.path());
  EXPECT_EQ(src->ID(), "agent_memory");
  auto got = src->Docs(Context::Background(), {{"agent_memory:-home-p-app/b", recall::Hash("b\n(agent memory, app)\n\nbeta body\n")}});
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->docs.size(), 1u);
  EXPECT_EQ(got->docs[0].ID, "-home-p-app/a");
  EXPECT_EQ(got->docs[0].Text, "Alpha\nfirst\n(agent memory, app)\n\n# Alpha\nalpha body\n");
  EXPECT_EQ(got->unchanged, std::vector<std::string>{"-home-p-app/b"});
  EXPECT_TRUE(NewAgentMemory("")->Docs(Context::Background(), {})->docs.empty());

  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto stopped = src->Docs(ctx, {});
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(Is(stopped.error(), ErrCanceled)) << stopped.error().Message();
}

TEST(MemorySource, LeavesOutCoveredEpisodesAndBlankTexts) {
  testutil::TempDir dir;
  auto store = ledger(dir, {
                               {.ID = "e1", .Kind = "episode", .Text = "asked: a", .At = 100},
                               {.ID = "e2", .Kind = "episode", .Text = "asked: b", .At = 200},
                               {.ID = "e3", .Kind = "episode", .Text = "asked: c", .At = 300},
                               {.ID = "e4", .Kind = "episode", .Text = "asked: d", .At = 400},
                               {.ID = "f1", .Kind = "fact", .Text = "  \t", .At = 400},
                               {.ID = "", .Kind = "summary", .Text = "three questions", .At = 300,
                                .Covers = {"e1", "e2", "e3"}},
                           });
  auto src = NewMemory(store);
  EXPECT_EQ(src->ID(), "memory");
  auto got = src->Docs(Context::Background(), {});
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->docs.size(), 2u);
  EXPECT_EQ(got->docs[0].ID, "e4");
  EXPECT_EQ(got->docs[0].Text, "[episode] asked: d");
  EXPECT_EQ(got->docs[0].Ref, "memory:e4");
  EXPECT_EQ(got->docs[0].At, 400);
  const std::string sum_id = memory::IDIn("summary", "", "three questions");
  EXPECT_EQ(got->docs[1].ID, sum_id);
  EXPECT_EQ(got->docs[1].Source, "memory");

  // A document whose text hash is known is only named.
  auto again = src->Docs(Context::Background(), {{"memory:e4", recall::Hash("[episode] asked: d")},
                                                 {"memory:" + sum_id, "stale"}});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->unchanged, std::vector<std::string>{"e4"});
  ASSERT_EQ(again->docs.size(), 1u);
  EXPECT_EQ(again->docs[0].ID, sum_id);
  EXPECT_TRUE(NewMemory(nullptr)->Docs(Context::Background(), {})->docs.empty());
}

TEST(MemorySource, ALedgerItCannotReadIsTheError) {
  testutil::TempDir dir;
  ASSERT_EQ(::mkfifo(dir.sub("memory.jsonl").c_str(), 0600), 0);
  auto got = NewMemory(std::make_shared<memory::FileStore>(dir.sub("memory.jsonl")))->Docs(Context::Background(), {});
  EXPECT_FALSE(got);
}

TEST(TitleOfEntry, CutsAtSixtyBytesOnACodePointBoundary) {
  const int64_t at = base::Time::FromCivil({.year = 2026, .month = 5, .day = 6, .hour = 12}).Unix();
  const std::string date = base::FormatLocal(base::Time::FromUnix(at), "2006-01-02");
  struct Case {
    std::string text, want;
  };
  const std::string sixty(60, 'a');
  const std::vector<Case> cases = {
      {sixty, sixty},
      {sixty + "b", sixty + "…"},
      // "é" is two bytes and would straddle byte 60: the cut falls before it.
      {std::string(59, 'a') + "é" + "tail", std::string(59, 'a') + "…"},
      {"short", "short"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TitleOfEntry({.Text = c.text, .At = at}), date + " · " + c.want) << c.text;
    EXPECT_TRUE(base::ValidUTF8(TitleOfEntry({.Text = c.text, .At = at})));
  }
}

TEST(MediaSource, OneDocumentPerSavedIndexWithItsLengthInTheTitle) {
  testutil::TempDir dir;
  constexpr int64_t kS = 1000000000;
  media::Indexer ix{.Dir = dir.sub("media")};
  ASSERT_TRUE(ix.Save({.ID = "v1", .Meta = {.Path = "/w/talk.mp4", .Kind = "video", .Duration = 3725 * kS, .ModTime = 9},
                       .Transcript = {{.At = 0, .Text = "hello"}}, .IndexedAt = 2}));
  ASSERT_TRUE(ix.Save({.ID = "a1", .Meta = {.Path = "/w/note.m4a", .Kind = "audio", .Duration = 75 * kS},
                       .IndexedAt = 3}));
  ASSERT_TRUE(ix.Save({.ID = "p1", .Meta = {.Path = "/w/shot.png", .Kind = "image"}, .IndexedAt = 1}));
  auto got = NewMedia({dir.sub("missing"), dir.sub("media")})->Docs(Context::Background(), {});
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->docs.size(), 3u);
  EXPECT_EQ(got->docs[0].Title, "note.m4a · 1:15") << "newest first";
  EXPECT_EQ(got->docs[1].Title, "talk.mp4 · 1:02:05");
  EXPECT_EQ(got->docs[1].Ref, "/w/talk.mp4");
  EXPECT_EQ(got->docs[1].At, 9);
  EXPECT_NE(got->docs[1].Text.find("[0:00] hello"), std::string::npos) << got->docs[1].Text;
  EXPECT_EQ(got->docs[2].Title, "shot.png");
  EXPECT_EQ(got->docs[2].Text, "shot.png (image)");
}

// The control plane on loopback, answering what the test sets.
class ControlPlane {
 public:
  ControlPlane() { server_.Answer(200, R"({"items":[]})"); }
  void Answer(int status, std::string body) { server_.Answer(status, std::move(body)); }
  // The method and path of the last request.
  std::string Asked() { return server_.Last().method + " " + server_.Last().path; }
  std::string Auth() { return server_.Last().header.Get("Authorization"); }
  std::string url() const { return server_.URL(); }

 private:
  testutil::RecordingServer server_;
};

TEST(CloudSource, TurnsItemsIntoDocuments) {
  ControlPlane cp;
  cp.Answer(200, R"({"items":[{"id":"n1","kind":"note","title":"Release plan","text":"ship friday","at":1700000000},)"
                 R"({"id":"n2","title":"Bare","text":"just text"}]})");
  auto src = NewCloud(cp.url() + "/", "cloud-token");
  EXPECT_EQ(src->ID(), "cloud");
  auto got = src->Docs(Context::Background(), {});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(cp.Asked(), "GET /api/ctx/recall-source");
  EXPECT_EQ(cp.Auth(), "Bearer cloud-token");
  ASSERT_EQ(got->docs.size(), 2u);
  EXPECT_EQ(got->docs[0].Text, "Release plan (note)\nship friday");
  EXPECT_EQ(got->docs[0].Title, "Release plan");
  EXPECT_EQ(got->docs[0].Ref, "n1");
  EXPECT_EQ(got->docs[0].At, 1700000000);
  EXPECT_EQ(got->docs[1].Text, "just text");
  EXPECT_EQ(got->docs[1].At, 0);
}

TEST(CloudSource, FailuresSayWhatWentWrong) {
  ControlPlane cp;
  struct Case {
    int status;
    std::string body, prefix;
  };
  for (const auto& c : std::vector<Case>{{401, "{}", "cloud answered 401"},
                                         {200, "not json", "cloud payload: "},
                                         {200, R"({"items":{"id":"x"}})", "cloud payload: "},
                                         {200, R"({"items":[{"id":7}]})", "cloud payload: "},
                                         {200, R"([1])", "cloud payload: "}}) {
    cp.Answer(c.status, c.body);
    auto got = NewCloud(cp.url(), "t")->Docs(Context::Background(), {});
    ASSERT_FALSE(got) << c.body;
    EXPECT_TRUE(base::HasPrefix(got.error().Message(), c.prefix)) << got.error().Message();
  }
  const int dead = [] {
    auto ln = net::Listen("127.0.0.1:0");
    return ln ? ln->Port() : 1;
  }();
  auto gone = NewCloud("http://127.0.0.1:" + std::to_string(dead), "t")->Docs(Context::Background(), {});
  ASSERT_FALSE(gone);
  EXPECT_TRUE(base::HasPrefix(gone.error().Message(), "cloud unreachable: ")) << gone.error().Message();
  auto no_token = NewCloud(cp.url(), "")->Docs(Context::Background(), {});
  ASSERT_TRUE(no_token);
  EXPECT_TRUE(no_token->docs.empty());
}

TEST(CloudSource, ARefusalKeepsThePreviousDocumentsInTheIndex) {
  ControlPlane cp;
  cp.Answer(200, R"({"items":[{"id":"n1","title":"Zephyr runbook","text":"zephyr restarts nightly","at":5}]})");
  recall::Service::Config cfg;
  cfg.Sources = {NewCloud(cp.url(), "t")};
  recall::Service idx(std::move(cfg));
  ASSERT_TRUE(idx.Reindex(Context::Background()));
  auto first = idx.Recall(Context::Background(), "zephyr", 5);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->Chunks.size(), 1u);
  cp.Answer(401, "{}");
  (void)idx.Reindex(Context::Background());
  auto kept = idx.Recall(Context::Background(), "zephyr", 5);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Chunks.size(), 1u);
  EXPECT_NE(idx.Stat().LastError.find("cloud answered 401"), std::string::npos) << idx.Stat().LastError;

}

}  // namespace
}  // namespace qvl::memsources
