/*
 * Exercises the ask and media routes end to end by sending requests through a real mux and reading
 * back status, body and side effects. A fake retriever and a fake prober and framer stand in for
 * search and media tools, while the episode store is a real file in a temporary folder. One busy
 * meter is shared by the fixture, the host and the retriever, so a test can see the count during a
 * request and after it. The first test registers a bare host instead, to pin the answers when no
 * service is wired.
 */
#include "runner/internal/memory/askroutes/askroutes.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/net/http.hpp"
#include "platform/net/mux.hpp"
#include "platform/runnerkit/test_host.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/memory/media/media.hpp"
#include "runner/internal/memory/memory/memory.hpp"
#include "platform/runnerkit/busy.hpp"

namespace qvl::askroutes {
namespace {

using base::Json;

// A retriever that finds one chunk for every query and counts the busy
// meter while it runs.
class OneChunk : public rag::Retriever {
 public:
  runnerkit::busyMeter* busy = nullptr;
  // Stays -1 until a retrieval runs with a meter set, so a retriever that was never reached
  // differs from one that ran while the meter stood at 0.
  int64_t busy_seen = -1;
  qvl::Result<rag::Retrieval> Retrieve(const Context&, std::string_view query, int) override {
    if (busy) busy_seen = busy->value();
    rag::Retrieval r;
    // Key and reference are built from the query, so a test can tell from a remembered reference
    // which text was searched for: "q" gives "ref/q".
    r.Chunks.push_back(rag::Chunk{.Key = std::string(query), .Source = "files", .Title = "T",
                                  .Ref = "ref/" + std::string(query), .Text = "x", .Score = 1});
    r.Tokens = 1;
    return r;
  }
};

// A prober and framer that is ready or not, and never runs anything.
struct FakeFF : media::Prober, media::Framer {
  bool ready = false;
  qvl::Result<media::Meta> Probe(const Context&, const std::string& path) override {
    // Nothing is read from disk: the kind comes from the path alone, which is why the tests can
    // use files with junk contents.
    return media::Meta{.Path = path, .Kind = media::KindOf(path), .Size = 1, .Duration = 0, .HasAudio = false,
                       .Width = 0, .Height = 0, .ModTime = 0};
  }
  qvl::Result<std::vector<std::string>> Frames(const Context&, const std::string&, const std::vector<int64_t>&,
                                               const std::string&) override {
    return std::vector<std::string>{};
  }
  bool Ready() const override { return ready; }
};

// Two separate folders matter here: `root` is the only place media paths may point into, and
// `state` lies outside it, holding the memory file and media folder and serving as the forbidden
// target. `busy` is handed out as a raw pointer, so it is declared before `retriever` and `mux`
// and is destroyed after them.
struct AskRoutesTest : ::testing::Test {
  testutil::TempDir root{"ask-root-"};
  testutil::TempDir state{"ask-state-"};
  runnerkit::busyMeter busy;
  std::shared_ptr<OneChunk> retriever = std::make_shared<OneChunk>();
  std::shared_ptr<memory::FileStore> store;
  std::shared_ptr<memory::Service> mem;
  std::shared_ptr<FakeFF> ff = std::make_shared<FakeFF>();
  net::Mux mux;

  void SetUp() override {
    retriever->busy = &busy;
    auto s = memory::OpenFile(state.sub("memory.jsonl"));
    ASSERT_TRUE(s);
    store = *s;
    mem = std::make_shared<memory::Service>(memory::Service::Config{.Store = store, .Summarizer = nullptr, .Now = nullptr});
    auto loop = std::make_shared<rag::Loop>();
    // Only a retriever is set, with no planner or answerer, so the results depend on no model.
    loop->Retriever = retriever;
    auto ix = std::make_shared<media::Indexer>();
    ix->Prober = ff;
    ix->Framer = ff;
    ix->Dir = state.sub("media");
    ASSERT_TRUE(Register(mux, Host{.guard = runnerkit::testing::MethodGuard, .loop = loop, .memory = mem, .media = ix,
                                   .mediaDir = state.sub("media"), .root = root.path(), .busy = &busy}));
  }
  net::ResponseRecorder Do(std::string method, std::string target, std::string body = "") {
    return runnerkit::testing::Serve(mux, std::move(method), target, std::move(body));
  }
  // A body that does not parse marks the test as failed but still yields a null value, so the
  // caller carries on.
  static Json json(const net::ResponseRecorder& w) {
    auto v = base::Unmarshal(w.Body());
    EXPECT_TRUE(v) << w.Body();
    return v ? *v : Json();
  }
};

TEST(AskRoutesOff, EveryRouteSaysWhatIsNotWired) {
  net::Mux mux;
  ASSERT_TRUE(Register(mux, Host{.guard = runnerkit::testing::MethodGuard}));
  struct Case {
    std::string method, path, body;
  };
  // Some bodies name no question or path, yet 503 is expected: a route that is not wired says so
  // before it complains about its input.
  for (const auto& c : {Case{"POST", "/ask", "{\"question\":\"q\"}"}, Case{"POST", "/ask/rlm", "{}"},
                        Case{"GET", "/media/plan?path=a.mp4", ""}, Case{"POST", "/media/index", "{}"},
                        Case{"GET", "/media", ""}}) {
    net::Request r(c.method, c.path);
    if (!c.body.empty()) r.SetBody(c.body);
    net::ResponseRecorder w;
    mux.ServeHTTP(w, r);
    EXPECT_EQ(w.Code(), 503) << c.path;
    const bool ask = c.path.starts_with("/ask");
    EXPECT_EQ(w.Body(), ask ? "{\"error\":\"rag_disabled\",\"message\":\"the answering loop is not wired on this "
                              "runner\"}\n"
                            : "{\"error\":\"media_disabled\",\"message\":\"media indexing is not wired on this "
                              "runner\"}\n");
  }
}

TEST_F(AskRoutesTest, AskAnswersRemembersTheEpisodeAndCountsAsBusy) {
  // The padding is trimmed before the search, and a limit of one round makes the stop reason
  // predictable.
  auto w = Do("POST", "/ask", R"({"question":"  where is it ","rounds":1})");
  ASSERT_EQ(w.Code(), 200) << w.Body();
  Json j = json(w);
  EXPECT_EQ(j["question"], "where is it");
  EXPECT_EQ(j["stop_reason"], "max_rounds");
  EXPECT_EQ(j["trace"].size(), 1u);
  // The meter read 1 inside the retriever and is back at 0 once the answer is out, so the job
  // spans the retrieval and is released.
  EXPECT_EQ(retriever->busy_seen, 1);
  EXPECT_EQ(busy.value(), 0);
  auto entries = store->List(0);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].Kind, "episode");
  EXPECT_EQ((*entries)[0].Text, "asked: where is it");
  EXPECT_EQ((*entries)[0].Source, "ask");
  ASSERT_FALSE((*entries)[0].Refs.empty());
  EXPECT_EQ((*entries)[0].Refs[0], "ref/where is it");

  auto blank = json(Do("POST", "/ask", R"({"question":"  "})"));
  EXPECT_EQ(blank["stop_reason"], "empty_question");
  // With nothing to search for, the list must still be an empty array, not null.
  EXPECT_EQ(blank["chunks"], Json::array());

  // Empty input, a non-object, a wrongly typed `question`, a wrongly typed `rounds` and cut-off
  // JSON all get the same refusal.
  for (const std::string body : {"", "[1]", "{\"question\":3}", "{\"question\":\"q\",\"rounds\":\"2\"}", "{"}) {
    auto bad = Do("POST", "/ask", body);
    EXPECT_EQ(bad.Code(), 400) << body;
    EXPECT_EQ(bad.Body(), "{\"error\":\"bad_body\",\"message\":\"body must be JSON with a `question`\"}\n") << body;
  }
  EXPECT_EQ(busy.value(), 0);
}

TEST_F(AskRoutesTest, TheWalkTakesItsBudgetsAndRemembersNothing) {
  // With one branch allowed, the root "b1" is reached and the walk then stops on its branch
  // budget.
  auto w = Do("POST", "/ask/rlm", R"({"question":"q","max_depth":1,"max_branches":1,"token_budget":50,"per_branch":2})");
  ASSERT_EQ(w.Code(), 200) << w.Body();
  Json j = json(w);
  EXPECT_EQ(j["options"], Json::object({{"max_depth", 1}, {"max_branches", 1}, {"token_budget", 50}, {"per_branch", 2}}));
  EXPECT_EQ(j["stop_reason"], "branch_budget");
  EXPECT_EQ(j["root"]["id"], "b1");
  EXPECT_TRUE(store->List(0)->empty());
  EXPECT_EQ(Do("POST", "/ask/rlm", "{\"max_depth\":\"x\"}").Code(), 400);
}

TEST_F(AskRoutesTest, MediaPlanNamesWhatIsMissingAndKeepsToTheRoot) {
  ASSERT_TRUE(base::WriteFileAtomic(root.sub("clip.mp4"), "not really a video"));
  ASSERT_TRUE(base::WriteFileAtomic(root.sub("talk.wav"), "riff"));
  ASSERT_TRUE(base::WriteFileAtomic(state.sub("outside.mp4"), "x"));
  // By name the link lies inside the root; only resolving it shows that it leads out.
  ASSERT_EQ(::symlink(state.sub("outside.mp4").c_str(), root.sub("link.mp4").c_str()), 0);

  Json video = json(Do("GET", "/media/plan?path=clip.mp4"));
  EXPECT_EQ(video["kind"], "video");
  EXPECT_EQ(video["caps"], Json::object({{"ffmpeg", false}, {"speech", false}, {"vision", false}}));
  // Speech is off too, but it is not listed for this clip, whose probe reports no audio.
  EXPECT_EQ(video["missing"], Json::array({"ffmpeg is not installed \u2014 video cannot be opened at all",
                                           "frame descriptions are off \u2014 nothing was sent to a model"}));
  // An absolute path is accepted when it lies beneath the root.
  Json audio = json(Do("GET", "/media/plan?path=" + net::QueryEscape(root.sub("talk.wav"))));
  EXPECT_EQ(audio["kind"], "audio");
  EXPECT_EQ(audio["missing"], Json::array({"no local speech model \u2014 speech was not transcribed"}));
  // The registered indexer holds this same object, so the next request sees the change without
  // registering again, and only the ffmpeg line disappears.
  ff->ready = true;
  EXPECT_EQ(json(Do("GET", "/media/plan?path=clip.mp4"))["missing"],
            Json::array({"frame descriptions are off \u2014 nothing was sent to a model"}));

  // In turn: no path, the root itself, a climb out, an absolute path elsewhere, and a link leading
  // out.
  for (const std::string& p : std::vector<std::string>{"", ".", "../outside.mp4", net::QueryEscape(state.sub("outside.mp4")), "link.mp4"}) {
    auto bad = Do("GET", "/media/plan?path=" + p);
    EXPECT_EQ(bad.Code(), 400) << p;
    EXPECT_EQ(bad.Body(), "{\"error\":\"bad_path\",\"message\":\"path must point inside the workspace root\"}\n") << p;
  }
  // A path that stays inside the root but names nothing is a 404, distinct from the 400 above.
  auto none = Do("GET", "/media/plan?path=gone.mp4");
  EXPECT_EQ(none.Code(), 404);
  EXPECT_EQ(none.Body(), "{\"error\":\"no_file\",\"message\":\"no such file in the workspace\"}\n");
}

TEST_F(AskRoutesTest, MediaIndexAndList) {
  Json empty = json(Do("GET", "/media"));
  EXPECT_EQ(empty, Json::object({{"media", Json::array()}}));
  // Unlike the plan route, indexing reports a missing file as a failed job with 500.
  auto gone = Do("POST", "/media/index", R"({"path":"gone.mp4"})");
  EXPECT_EQ(gone.Code(), 500);
  EXPECT_EQ(json(gone)["error"], "index_failed");
  auto bad = Do("POST", "/media/index", R"({"path":7})");
  EXPECT_EQ(bad.Body(), "{\"error\":\"bad_body\",\"message\":\"body must be JSON with a `path`\"}\n");
  EXPECT_EQ(Do("POST", "/media/index", R"({"path":"../x.mp4"})").Code(), 400);
  // Failed and refused requests must leave the meter at 0 as well.
  EXPECT_EQ(busy.value(), 0);
}

}  // namespace
}  // namespace qvl::askroutes
