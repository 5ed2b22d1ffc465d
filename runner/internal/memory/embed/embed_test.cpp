#include "runner/internal/memory/embed/embed.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/net/test_support.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::embed {
namespace {

using namespace std::chrono_literals;

// A loopback Ollama: /api/tags lists `tags`; /api/embed answers with
// `native_status` and `dim`-wide vectors; /v1/embeddings the OpenAI form.
struct FakeOllama {
  std::vector<std::string> tags{"nomic-embed-text:latest"};
  std::atomic<int> native_status{200};
  std::atomic<int> v1_status{200};
  std::atomic<int> dim{3};
  std::atomic<int> extra_vectors{0};
  std::mutex mu;
  std::vector<std::string> paths;
  std::vector<base::Json> bodies;
  std::vector<std::string> auths;

  net::Handler Handler() {
    return [this](net::ResponseWriter& w, net::Request& r) {
      auto body = r.ReadBody(1 << 20);
      auto j = base::Unmarshal(body ? *body : "");
      {
        std::lock_guard lock(mu);
        paths.push_back(r.Path());
        bodies.push_back(j ? *j : base::Json());
        auths.push_back(r.Header().Get("Authorization"));
      }
      auto vectors = [&](size_t n) {
        base::Json list = base::Json::array();
        for (size_t i = 0; i < n + static_cast<size_t>(extra_vectors.load()); ++i) {
          base::Json v = base::Json::array();
          for (int k = 0; k < dim.load(); ++k) v.as_array().push_back(0.5 * k);
          list.as_array().push_back(v);
        }
        return list;
      };
      size_t n = j ? (*j)["input"].size() : 0;
      if (r.Path() == "/api/tags") {
        base::Json models = base::Json::array();
        for (const auto& t : tags) models.as_array().push_back(base::Json::object({{"name", t}}));
        (void)w.Write(base::Marshal(base::Json::object({{"models", models}})));
      } else if (r.Path() == "/api/embed") {
        w.WriteHeader(native_status.load());
        if (native_status == 200) {
          (void)w.Write(base::Marshal(base::Json::object({{"embeddings", vectors(n)}})));
        } else {
          (void)w.Write("  model not found  ");
        }
      } else if (r.Path().ends_with("/embeddings")) {
        w.WriteHeader(v1_status.load());
        base::Json data = base::Json::array();
        base::Json all = vectors(n);
        for (auto& v : all.as_array()) data.as_array().push_back(base::Json::object({{"embedding", v}}));
        (void)w.Write(v1_status == 200 ? base::Marshal(base::Json::object({{"data", data}})) : "gone");
      } else {
        w.WriteHeader(404);
      }
    };
  }
};

TEST(OllamaTest, BaseAndDefaults) {
  struct Case {
    std::string in, want;
  };
  for (const auto& c : std::vector<Case>{{" http://h:1/v1 ", "http://h:1"},
                                         {"http://h:1/v1/", "http://h:1/v1"},
                                         {"http://h:1//", "http://h:1"},
                                         {"", "http://127.0.0.1:11434"}}) {
    Ollama o(c.in, "", 0);
    EXPECT_EQ(o.Base(), c.want) << c.in;
    EXPECT_EQ(o.Model(), "ollama:nomic-embed-text");
    EXPECT_EQ(o.Dim(), 768);
  }
}

TEST(OllamaTest, ReadyMatchesTagsWithAndWithoutLatest) {
  struct Case {
    std::vector<std::string> tags;
    std::string model;
    bool want;
  };
  const std::vector<Case> cases = {
      {{"nomic-embed-text:latest"}, "nomic-embed-text", true},
      {{"nomic-embed-text:v1.5"}, "nomic-embed-text", true},
      {{"nomic-embed-text"}, "nomic-embed-text:latest", true},
      {{"nomic-embed-textual:latest"}, "nomic-embed-text", false},
      {{}, "nomic-embed-text", false},
  };
  for (const auto& c : cases) {
    FakeOllama fake;
    fake.tags = c.tags;
    net::testing::TestServer srv(fake.Handler());
    Ollama o(srv.URL(""), c.model, 3);
    EXPECT_EQ(o.Ready(), c.want) << c.model;
  }
  Ollama down("http://127.0.0.1:1", "", 3);
  EXPECT_FALSE(down.Ready());
}

TEST(OllamaTest, EmbedsWithPrefixesAndFallsBackToTheOpenAIForm) {
  FakeOllama fake;
  net::testing::TestServer srv(fake.Handler());
  localcompute::Pool pool(1, 8);
  Ollama o(srv.URL("/v1"), "", 3, &pool);
  EXPECT_TRUE(o.Embed(Context::Background(), "passage", {})->empty());
  EXPECT_TRUE(fake.paths.empty());

  auto v = o.Embed(Context::Background(), "query", {"where"});
  ASSERT_TRUE(v.has_value()) << v.error().Message();
  ASSERT_EQ(v->size(), 1u);
  EXPECT_EQ((*v)[0], (std::vector<float>{0, 0.5, 1}));
  EXPECT_EQ(base::Marshal(fake.bodies.back()),
            R"({"input":["search_query: where"],"keep_alive":"1m","model":"nomic-embed-text"})");

  fake.native_status = 404;
  auto alt = o.Embed(Context::Background(), "passage", {"a", "b"});
  ASSERT_TRUE(alt.has_value()) << alt.error().Message();
  EXPECT_EQ(fake.paths.back(), "/v1/embeddings");
  EXPECT_EQ(base::Marshal(fake.bodies.back()),
            R"({"input":["search_document: a","search_document: b"],"model":"nomic-embed-text"})");
  EXPECT_EQ(fake.auths.back(), "");

  fake.v1_status = 500;
  auto both = o.Embed(Context::Background(), "passage", {"a"});
  ASSERT_FALSE(both.has_value());
  EXPECT_EQ(both.error().Message(), "embed " + srv.URL("/v1/embeddings") + ": HTTP 500 gone");

  fake.native_status = 200;
  fake.extra_vectors = 1;
  auto count = o.Embed(Context::Background(), "passage", {"a"});
  ASSERT_FALSE(count.has_value());
  EXPECT_EQ(count.error().Message(), "ollama embed: got 2 vectors for 1 texts");
  fake.extra_vectors = 0;
  fake.dim = 4;
  auto width = o.Embed(Context::Background(), "passage", {"a"});
  ASSERT_FALSE(width.has_value());
  EXPECT_EQ(width.error().Message(), "ollama embed: dim 4, expected 3");
  EXPECT_EQ(pool.Snapshot().active, 0);
}

TEST(OllamaTest, AQueryDoesNotWaitLongForABusyGate) {
  FakeOllama fake;
  net::testing::TestServer srv(fake.Handler());
  localcompute::Pool pool(1, 8);
  auto held = pool.Acquire(Context::Background(), false);
  ASSERT_TRUE(held.has_value());
  Ollama o(srv.URL(""), "", 3, &pool);
  auto q = o.Embed(Context::Background(), "query", {"x"});
  ASSERT_FALSE(q.has_value());
  EXPECT_TRUE(Is(q.error(), ErrDeadlineExceeded)) << q.error().Message();
  (*held)();
  EXPECT_TRUE(o.Embed(Context::Background(), "query", {"x"}).has_value());
}

TEST(OllamaTest, ARoomRefusalIsADeferralAndIsCached) {
  FakeOllama fake;
  net::testing::TestServer srv(fake.Handler());
  localcompute::Pool pool(1, 8);
  Ollama o(srv.URL(""), "", 3, &pool);
  int asked = 0;
  o.room = [&](const Context&, std::string_view, std::string_view model) -> Result<> {
    ++asked;
    EXPECT_EQ(model, "nomic-embed-text");
    return Failf("only 1 GB free");
  };
  auto r = o.Embed(Context::Background(), "passage", {"a"});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), recall::ErrEmbeddingDeferred));
  EXPECT_EQ(r.error().Message(), "no room for the embed model: recall: embedding deferred: only 1 GB free");
  ASSERT_FALSE(o.Embed(Context::Background(), "passage", {"a"}).has_value());
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(fake.paths.empty());
}

// The passages an Ollama server is sent carry no credential, and a server
// on another machine gets them only where they may go: until then it is
// not ready, so the next embedder of a list answers.
TEST(OllamaTest, MasksThePassagesAndKeepsThemHereUnlessAllowed) {
  FakeOllama fake;
  net::testing::TestServer srv(fake.Handler());
  localcompute::Pool pool(1, 8);
  const std::string token = "ghp_0123456789abcdefghij0123456789abcdef";
  Ollama local(srv.URL(""), "", 3, &pool);
  auto v = local.Embed(Context::Background(), "passage", {"export GITHUB_TOKEN=" + token, "plain words"});
  ASSERT_TRUE(v.has_value()) << v.error().Message();
  const std::string sent = base::Marshal(fake.bodies.back());
  EXPECT_EQ(sent.find(token), std::string::npos) << sent;
  EXPECT_NE(sent.find("search_document: plain words"), std::string::npos) << sent;

  Ollama away("http://embed.example.invalid:11434", "", 3, &pool);
  EXPECT_FALSE(away.Ready());
  auto refused = away.Embed(Context::Background(), "query", {"secret text"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "ollama embed: texts may not leave this machine for embed.example.invalid");
  std::vector<std::string> asked;
  away.may_leave = [&](std::string_view host) {
    asked.emplace_back(host);
    return false;
  };
  ASSERT_FALSE(away.Embed(Context::Background(), "query", {"secret text"}).has_value());
  EXPECT_EQ(asked, std::vector<std::string>{"embed.example.invalid"});

  AssembleConfig s;
  s.getenv = [](std::string_view n) {
    return n == "RECALL_OLLAMA_URL" ? std::string("http://embed.example.invalid:11434") : std::string();
  };
  s.may_leave = [](std::string_view) { return false; };
  auto assembled = Assemble(s);
  auto* o = dynamic_cast<Ollama*>(assembled.get());
  ASSERT_NE(o, nullptr);
  auto kept = o->Embed(Context::Background(), "query", {"x"});
  ASSERT_FALSE(kept.has_value());
  EXPECT_EQ(kept.error().Message(), "ollama embed: texts may not leave this machine for embed.example.invalid");
  EXPECT_EQ(fake.bodies.size(), 1u);
}

TEST(OpenAITest, EndpointPrefixesAndWhereTextsMayGo) {
  FakeOllama fake;
  net::testing::TestServer srv(fake.Handler());
  OpenAI full(srv.URL("/custom/embeddings"), "tok", "Nomic-Embed", 3);
  EXPECT_EQ(full.Endpoint(), srv.URL("/custom/embeddings"));
  auto v = full.Embed(Context::Background(), "passage", {"a"});
  ASSERT_TRUE(v.has_value()) << v.error().Message();
  EXPECT_EQ(fake.paths.back(), "/custom/embeddings");
  EXPECT_EQ(fake.auths.back(), "Bearer tok");
  EXPECT_EQ(base::Marshal(fake.bodies.back()), R"({"input":["search_document: a"],"model":"Nomic-Embed"})");

  OpenAI plain(srv.URL("/v1/"), "", "", 3);
  EXPECT_EQ(plain.Endpoint(), srv.URL("/v1/embeddings"));
  EXPECT_EQ(plain.Model(), "openai:text-embedding-3-small");
  ASSERT_TRUE(plain.Embed(Context::Background(), "query", {"q"}).has_value());
  EXPECT_EQ(base::Marshal(fake.bodies.back()), R"({"input":["q"],"model":"text-embedding-3-small"})");
  fake.dim = 5;
  auto width = plain.Embed(Context::Background(), "query", {"q"});
  ASSERT_FALSE(width.has_value());
  EXPECT_EQ(width.error().Message(), "cloud embed: dim 5, expected 3");

  // Off the machine: nothing leaves unless allowed, and the token never
  // goes over plain http. Both are refused before any connection.
  OpenAI away("http://embed.example.invalid", "tok", "", 0);
  auto refused = away.Embed(Context::Background(), "query", {"secret text"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "cloud embed: texts may not leave this machine for embed.example.invalid");
  away.may_leave = [](std::string_view) { return true; };
  auto plain_http = away.Embed(Context::Background(), "query", {"secret text"});
  ASSERT_FALSE(plain_http.has_value());
  EXPECT_EQ(plain_http.error().Message(),
            "cloud embed: embed.example.invalid is plain http; the token is sent only over https");
}

// The passages sent to the endpoint are masked: a token in a file or a
// note does not reach the provider that embeds it.
TEST(OpenAITest, SendsNoCredentialOfThePassages) {
  FakeOllama fake;
  net::testing::TestServer srv(fake.Handler());
  const std::string token = "ghp_0123456789abcdefghij0123456789abcdef";
  for (const char* model : {"", "nomic-embed-text"}) {
    OpenAI cloud(srv.URL("/v1"), "tok", model, 3);
    auto v = cloud.Embed(Context::Background(), "passage", {"export GITHUB_TOKEN=" + token, "plain words"});
    ASSERT_TRUE(v.has_value()) << v.error().Message();
    ASSERT_EQ(v->size(), 2u);
    const std::string sent = base::Marshal(fake.bodies.back());
    EXPECT_EQ(sent.find(token), std::string::npos) << sent;
    EXPECT_NE(sent.find("plain words"), std::string::npos) << sent;
  }
}

TEST(DecodeVectorsTest, RefusesWhatIsNoFloatVector) {
  for (const char* bad : {R"([[1e300]])", R"([["x"]])", R"([1])", R"({"a":1})"}) {
    auto j = base::Unmarshal(bad);
    ASSERT_TRUE(j.has_value());
    EXPECT_FALSE(DecodeVectors("t", *j).has_value()) << bad;
  }
  auto ok = DecodeVectors("t", *base::Unmarshal("[[1,2.5],[]]"));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ((*ok)[0], (std::vector<float>{1, 2.5}));
}

TEST(FirstTest, NoneReadyAndPassingOn) {
  First none({std::make_shared<OpenAI>("", "", "", 0), std::make_shared<Ollama>("http://127.0.0.1:1", "", 0)});
  EXPECT_FALSE(none.Ready());
  EXPECT_EQ(none.Dim(), 0);
  EXPECT_EQ(none.Model(), "");
  auto r = none.Embed(Context::Background(), "query", {"x"});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), recall::ErrNoEmbedder));

  FakeOllama fake;
  net::testing::TestServer srv(fake.Handler());
  First two({std::make_shared<OpenAI>("", "", "", 0), std::make_shared<OpenAI>(srv.URL(""), "", "m", 3)});
  EXPECT_TRUE(two.Ready());
  EXPECT_EQ(two.Model(), "openai:m");
  EXPECT_EQ(two.Dim(), 3);
  EXPECT_TRUE(two.Embed(Context::Background(), "query", {"x"}).has_value());
}

TEST(AssembleTest, OrderAndWidthsFromTheEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string model;  // of the first member
    int cloud_dim;      // 0: no cloud member
  };
  const std::vector<Case> cases = {
      {{}, "ollama:nomic-embed-text", 0},
      {{{"LOCAL_LLM_URL", "http://127.0.0.1:1"}, {"RECALL_OLLAMA_MODEL", "mxbai"}}, "ollama:mxbai", 0},
      {{{"RECALL_OLLAMA_URL", "http://127.0.0.1:1"}, {"RECALL_EMBED_URL", "http://127.0.0.1:2"}}, "ollama:nomic-embed-text", 1536},
      {{{"RECALL_OLLAMA_URL", "http://127.0.0.1:1"}, {"RECALL_EMBED_URL", "http://127.0.0.1:2"}, {"RECALL_EMBED_DIM", "384"}}, "", 384},
      {{{"RECALL_OLLAMA_URL", "http://127.0.0.1:1"}, {"RECALL_EMBED_URL", "http://127.0.0.1:2"}, {"RECALL_EMBED_DIM", "-3"}}, "", 768},
      {{{"RECALL_OLLAMA_URL", "http://127.0.0.1:1"}, {"RECALL_EMBED_URL", "http://127.0.0.1:2"}, {"RECALL_EMBED_DIM", "99999999999999"}}, "", 768},
  };
  for (const auto& c : cases) {
    AssembleConfig s;
    s.getenv = [&](std::string_view n) {
      auto it = c.env.find(std::string(n));
      return it == c.env.end() ? std::string() : it->second;
    };
    auto e = Assemble(s);
    ASSERT_NE(e, nullptr);
    if (c.cloud_dim == 0) {
      auto* o = dynamic_cast<Ollama*>(e.get());
      ASSERT_NE(o, nullptr);
      EXPECT_EQ(o->Model(), c.model);
      if (c.env.contains("LOCAL_LLM_URL")) EXPECT_EQ(o->Base(), "http://127.0.0.1:1");
    } else {
      auto* f = dynamic_cast<First*>(e.get());
      ASSERT_NE(f, nullptr);
      // No Ollama answers here, so the cloud member is the one that is ready.
      EXPECT_EQ(f->Model(), "openai:text-embedding-3-small");
      EXPECT_EQ(f->Dim(), c.cloud_dim);
    }
  }
}

// A stand-in qvl-embed that answers each request line with `reply` (a
// shell word list evaluated per line) and counts its starts in `starts`.
std::string SidecarScript(const testutil::TempDir& dir, const std::string& name, const std::string& reply) {
  const std::string path = dir.path() + "/" + name;
  EXPECT_TRUE(base::WriteFileAtomic(path,
                                    "#!/bin/sh\necho start >> " + dir.path() + "/" + name + ".starts\n"
                                    "while IFS= read -r l; do\n" + reply + "\ndone\n",
                                    0755));
  return path;
}

int Starts(const testutil::TempDir& dir, const std::string& name) {
  auto text = base::ReadFile(dir.path() + "/" + name + ".starts");
  return text ? static_cast<int>(std::count(text->begin(), text->end(), '\n')) : 0;
}

TEST(SidecarTest, ExchangesAndWhatEachFailureDoesToTheChild) {
  testutil::TempDir dir("sidecar");
  Sidecar good;
  good.bin = SidecarScript(dir, "good", R"(case "$l" in
  *three*) echo '{"dim":2,"vectors":[[1,2],[3,4]]}' ;;
  *wide*) echo '{"dim":3,"vectors":[[1,2,3]]}' ;;
  *junk*) echo 'not json' ;;
  *) echo '{"dim":2,"vectors":[[0.5,1]],"error":""}' ;;
esac)");
  good.model = "multilingual-e5-small-q8_0";
  good.dim = 2;
  EXPECT_TRUE(good.Ready());
  auto none = good.Embed(Context::Background(), "query", {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(Starts(dir, "good"), 0) << "no texts started the engine";
  auto one = good.Embed(Context::Background(), "query", {"hello"});
  ASSERT_TRUE(one) << one.error().Message();
  ASSERT_EQ(one->size(), 1u);
  EXPECT_FLOAT_EQ((*one)[0][1], 1.0f);
  const int64_t pid = good.Pid();
  ASSERT_GT(pid, 0);
  // A wrong count or width fails and keeps the child.
  auto count = good.Embed(Context::Background(), "passage", {"three", "b", "c"});
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error().Message(), "embed sidecar returned 2 vectors for 3 texts");
  auto wide = good.Embed(Context::Background(), "passage", {"wide"});
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().Message(), "embed sidecar returned dim 3, expected 2");
  EXPECT_EQ(good.Pid(), pid);
  // Gibberish stops it; the next call starts a new one.
  auto junk = good.Embed(Context::Background(), "passage", {"junk"});
  ASSERT_FALSE(junk);
  EXPECT_TRUE(base::HasPrefix(junk.error().Message(), "embed sidecar spoke gibberish: ")) << junk.error().Message();
  EXPECT_EQ(good.Pid(), 0);
  ASSERT_TRUE(good.Embed(Context::Background(), "query", {"again"}));
  EXPECT_EQ(Starts(dir, "good"), 2);

  Sidecar missing;
  missing.bin = dir.path() + "/nowhere";
  missing.dim = 2;
  EXPECT_FALSE(missing.Ready());
  auto gone = missing.Embed(Context::Background(), "query", {"x"});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(), "embed sidecar not found at " + dir.path() + "/nowhere");
}

TEST(SidecarTest, AnErrorOfTheEngineBreaksItForGoodAndFirstPassesOn) {
  testutil::TempDir dir("sidecar-broken");
  auto side = std::make_shared<Sidecar>();
  side->bin = SidecarScript(dir, "bad", R"(echo '{"error":"model file is damaged"}')");
  side->model = "e5";
  side->dim = 2;
  auto other = std::make_shared<Sidecar>();
  other->bin = SidecarScript(dir, "other", R"(echo '{"dim":2,"vectors":[[7,8]]}')");
  other->model = "other";
  other->dim = 2;
  First first({side, other});
  EXPECT_EQ(first.Model(), "e5");
  auto r = first.Embed(Context::Background(), "query", {"x"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "model file is damaged");
  EXPECT_FALSE(side->Ready());
  EXPECT_EQ(first.Model(), "other");
  auto next = first.Embed(Context::Background(), "query", {"x"});
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_FLOAT_EQ((*next)[0][0], 7.0f);
  auto again = side->Embed(Context::Background(), "query", {"x"});
  ASSERT_FALSE(again);
  EXPECT_EQ(Starts(dir, "bad"), 1) << "a broken sidecar was started again";
}

TEST(SidecarTest, ASilentEngineTimesOutAndALateReplyIsNeverTheNextAnswer) {
  testutil::TempDir dir("sidecar-slow");
  Sidecar slow;
  // The first request is answered late, every later one at once.
  slow.bin = SidecarScript(dir, "slow", R"(case "$l" in
  *late*) sleep 2; echo '{"dim":1,"vectors":[[111]]}' ;;
  *) echo '{"dim":1,"vectors":[[1]]}' ;;
esac)");
  slow.dim = 1;
  slow.timeout = 300ms;
  auto late = slow.Embed(Context::Background(), "query", {"late"});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Message(), "embed sidecar timed out after 300ms");
  EXPECT_EQ(slow.Pid(), 0);
  // A caller that gives up leaves the engine running; what it owed is dropped.
  slow.timeout = 30s;
  auto [ctx, cancel] = WithTimeout(Context::Background(), 300ms);
  auto gave_up = slow.Embed(ctx, "query", {"late"});
  cancel();
  ASSERT_FALSE(gave_up);
  auto next = slow.Embed(Context::Background(), "query", {"now"});
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_FLOAT_EQ((*next)[0][0], 1.0f);
}

TEST(SidecarTest, FindingTheProgram) {
  testutil::TempDir dir("sidecar-find");
  const std::string exe = dir.sub("exe");
  const std::string eng = dir.sub("engines");
  ASSERT_TRUE(base::MkdirAll(exe, 0755));
  ASSERT_TRUE(base::MkdirAll(eng + "/qvl-embed", 0755));
  ASSERT_TRUE(base::WriteFileAtomic(eng + "/qvl-embed/qvl-embed", "#!/bin/sh\n", 0755));
  auto none = [](std::string_view) { return std::string(); };
  EXPECT_EQ(FindSidecar(none, exe, {eng}), eng + "/qvl-embed/qvl-embed");
  ASSERT_TRUE(base::WriteFileAtomic(exe + "/qvl-embed", "#!/bin/sh\n", 0755));
  EXPECT_EQ(FindSidecar(none, exe, {eng}), exe + "/qvl-embed");
  ASSERT_TRUE(base::WriteFileAtomic(dir.path() + "/plain", "x", 0644));
  auto named = [&](std::string_view k) { return k == "RECALL_EMBED_BIN" ? dir.path() + "/plain" : std::string(); };
  EXPECT_EQ(FindSidecar(named, exe, {eng}), "") << "a file that cannot run was taken";

  // Assembled after Ollama (which answers nowhere here), before the cloud.
  AssembleConfig setup{.getenv = [](std::string_view k) {
                         return k == "RECALL_OLLAMA_URL" ? std::string("http://127.0.0.1:1") : std::string();
                       },
                       .room = nullptr,
                       .may_leave = nullptr,
                       .pool = nullptr,
                       .sidecar_bin = exe + "/qvl-embed",
                       .sidecar_model = "/m/e5.gguf"};
  auto e = Assemble(setup);
  ASSERT_NE(dynamic_cast<First*>(e.get()), nullptr);
  EXPECT_EQ(e->Model(), "multilingual-e5-small-q8_0");
  EXPECT_EQ(e->Dim(), 384);
}

}  // namespace
}  // namespace qvl::embed
