/*
 * Checks both roads to the model and the handling of its answers without reaching a real one. A
 * scripted summarizer returns fixed text and records what it was asked, small shell scripts take
 * the place of the agent, and a local server plays the API. The prompts are checked as well as the
 * results, because they decide what the model is told. The last test replays stored fuzz inputs
 * through the fuzz entry point.
 */
#include "runner/internal/codemap/digest/digest.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>

#include "platform/base/files.hpp"
#include "platform/base/fuzz_corpus.hpp"
#include "platform/base/test_paths.hpp"
#include "platform/net/mux.hpp"
#include "platform/net/test_support.hpp"
#include "platform/testutil/testutil.hpp"

// Declared here so that the corpus test can call it as a plain function; its definition has to be
// linked into this test program.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::digest {
namespace {

// The second node starts as a copy of the first, so both are Go packages. The one edge makes `api`
// use `store`.
importer::Map twoPackages() {
  importer::Map m;
  importer::Node a;
  a.ID = "pkg:go:api";
  a.Level = "pkg";
  a.Path = "api";
  a.Lang = "go";
  importer::Node b = a;
  b.ID = "pkg:go:store";
  b.Path = "store";
  m.Nodes = {a, b};
  m.Edges = {{a.ID, b.ID, "uses"}};
  return m;
}

// Gives the same answer to each prompt. `prompt_` holds the last prompt, and `calls_` lets a test
// prove that the model wasn't asked at all.
class Scripted : public Summarizer {
 public:
  explicit Scripted(std::string answer) : answer_(std::move(answer)) {}
  Result<std::string> Summarize(const Context&, const std::string& prompt) override {
    prompt_ = prompt;
    ++calls_;
    return answer_;
  }
  std::string answer_, prompt_;
  int calls_ = 0;
};

TEST(Subsystems, KeepsRealPackagesAndRefusesProse) {
  // Prose comes before the JSON. The first group mixes a real package with an invented one and
  // keeps `api`; the second has just an invented one, ends up empty and is dropped, which leaves
  // one group.
  Scripted s(
      "Here you go:\n{\"groups\": [{\"name\": \"Serving\", \"does\": \"answers\", \"packages\": [\"api\", \"ghost\"], "
      "\"outward\": [\"net/http\"]}, {\"name\": \"Made up\", \"does\": \"x\", \"packages\": [\"nowhere\"]}]}");
  auto got = Subsystems(Context::Background(), s, twoPackages());
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].name, "Serving");
  EXPECT_EQ((*got)[0].packages, std::vector<std::string>{"api"});
  EXPECT_EQ((*got)[0].outward, std::vector<std::string>{"net/http"});
  EXPECT_NE(s.prompt_.find("- api [go] uses: store\n"), std::string::npos) << s.prompt_;

  Scripted prose("I would rather not.");
  auto bad = Subsystems(Context::Background(), prose, twoPackages());
  ASSERT_FALSE(bad);
  // A result of 0 from `rfind` with start 0 means that the message begins with this text.
  EXPECT_EQ(bad.error().Message().rfind("the model did not answer with the JSON it was asked for (", 0), 0u);
  EXPECT_NE(bad.error().Message().find("; it said: I would rather not."), std::string::npos);

  // `{}` would fail for want of a groups list, so success here shows that the empty map returned
  // before the answer was read.
  Scripted never("{}");
  auto none = Subsystems(Context::Background(), never, importer::Map{});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(never.calls_, 0);
}

TEST(Pick, KeyThenSubscriptionThenNone) {
  testutil::ScopedEnv env;
  // A key in either variable would win over the agent and turn the cases below into mode "key".
  env.Unset("QUORVEL_LLM_KEY");
  env.Unset("ANTHROPIC_API_KEY");
  testutil::TempDir dir;
  auto none = Pick("", "", "", dir.path());
  EXPECT_EQ(none.mode, "none");
  EXPECT_EQ(none.summarizer, nullptr);
  EXPECT_EQ(none.reason,
            "naming is off: nothing here can answer — install the `claude` agent and sign in, or put your own API key "
            "in QUORVEL_LLM_KEY");
  const std::string stuck = dir.sub("claude");
  // Mode 0644 has no execute bit: the file exists but can't be run.
  ASSERT_TRUE(base::WriteFileAtomic(stuck, "#!/bin/sh\n", 0644));
  auto cannot = Pick("", "", stuck, dir.path());
  EXPECT_EQ(cannot.mode, "none");
  EXPECT_TRUE(cannot.reason.starts_with("naming is off: `" + stuck + "` cannot be run (exec: ")) << cannot.reason;
  EXPECT_TRUE(cannot.reason.ends_with(")")) << cannot.reason;
  // The spaces must be gone from the message, and a name without a slash is searched for on the
  // path.
  auto bare = Pick("", "", "  no-such-claude-here ", dir.path());
  EXPECT_EQ(bare.mode, "none");
  EXPECT_EQ(bare.reason,
            "naming is off: `no-such-claude-here` cannot be run (exec: \"no-such-claude-here\": executable file not "
            "found in $PATH)");

  // The same file, now executable. The script reads all its input before it answers, so the prompt
  // isn't written to a pipe that has already closed.
  ASSERT_TRUE(base::WriteFileAtomic(stuck, "#!/bin/sh\ncat >/dev/null\necho '{\"groups\": []}'\n", 0755));
  auto sub = Pick("", "", stuck, dir.path());
  ASSERT_EQ(sub.mode, "subscription");
  auto said = sub.summarizer->Summarize(Context::Background(), "hello");
  ASSERT_TRUE(said) << said.error().Message();
  // The newline comes from `echo`: the agent's output is handed on untrimmed.
  EXPECT_EQ(*said, "{\"groups\": []}\n");
  // What the program reads has its secrets masked.
  const std::string echo = dir.sub("echo-claude");
  // `cat` ignores the flags it isn't given here and sends its input back, so the answer is the
  // very prompt the program received.
  ASSERT_TRUE(base::WriteFileAtomic(echo, "#!/bin/sh\ncat\n", 0755));
  auto echoed = Pick("", "", echo, dir.path()).summarizer->Summarize(Context::Background(),
                                                                     "path src/a.ts password=hunter2-long-secret");
  ASSERT_TRUE(echoed) << echoed.error().Message();
  EXPECT_EQ(echoed->find("hunter2"), std::string::npos) << *echoed;
  // Masking must leave the path readable, or the model would have nothing to go by.
  EXPECT_NE(echoed->find("src/a.ts"), std::string::npos);

  // The program at `stuck` can be run by now, so this shows that a key from the environment still
  // comes first.
  env.Set("ANTHROPIC_API_KEY", "  from-env  ");
  EXPECT_EQ(Pick("", "", stuck, dir.path()).mode, "key");
}

TEST(Pick, KeyTalksToTheMessagesAPI) {
  // The handler may run on a server thread, so the strings it fills are written and read under
  // this lock.
  std::mutex mu;
  std::string key, version, body;
  net::Mux mux;
  (void)mux.Handle("POST /v1/messages", [&](net::ResponseWriter& w, net::Request& r) {
    // The reply below splits one JSON object over two text blocks, to check that they are joined
    // without a separator.
    std::lock_guard lock(mu);
    key = r.Header().Get("x-api-key");
    version = r.Header().Get("anthropic-version");
    body = r.ReadBody(1 << 20).value_or("");
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    (void)w.Write(R"({"content":[{"type":"text","text":"{\"groups\":"},{"type":"text","text":"[]}"}]})");
  });
  (void)mux.Handle("POST /echo/v1/messages", [&](net::ResponseWriter& w, net::Request& r) {
    w.Header().Set("Content-Type", "application/json");
    // This route puts the key it received into its error message, as a careless server might.
    w.WriteHeader(401);
    (void)w.Write(R"({"error":{"message":"bad key )" + r.Header().Get("x-api-key") + R"("}})");
  });
  net::testing::TestServer server(mux.AsHandler());
  testutil::ScopedEnv env;
  // The base ends in `/echo`, and the client adds `/v1/messages` to it, which selects the second
  // route.
  auto echoed = Pick("sk-echoed", "", "", "/tmp", server.URL("/echo")).summarizer->Summarize(Context::Background(), "x");
  ASSERT_FALSE(echoed);
  EXPECT_EQ(echoed.error().Message(), "the model API answered 401 Unauthorized: bad key [key]");
  // Set to show that the key passed as an argument wins over the environment; the argument's
  // spaces are trimmed.
  env.Set("QUORVEL_LLM_KEY", "env-key");
  auto pick = Pick(" sk-given ", "", "", "/tmp", server.URL(""));
  ASSERT_EQ(pick.mode, "key");
  auto said = pick.summarizer->Summarize(Context::Background(), "group these");
  ASSERT_TRUE(said) << said.error().Message();
  EXPECT_EQ(*said, "{\"groups\":[]}");
  std::lock_guard lock(mu);
  EXPECT_EQ(key, "sk-given");
  EXPECT_EQ(version, "2023-06-01");
  auto sent = base::Unmarshal(body);
  ASSERT_TRUE(sent);
  // Pick was given an empty model, so the default must be in the request.
  EXPECT_EQ((*sent)["model"].as_string(), DefaultModel());
  EXPECT_EQ((*sent)["messages"].as_array().at(0)["content"].as_string(), "group these");
}

// `billing` is inferred and has 13 members, more than the prompt shows. `auth` is declared but has
// an inferred child, so a walk that stopped at declared features would miss `auth-tokens`.
featuremap::Doc threeFeatures() {
  featuremap::Doc d;
  d.Version = 1;
  d.Generated = "2026-01-01T00:00:00Z";
  featuremap::Feature billing{.ID = "billing", .Name = "billing", .Does = "", .Source = "inferred",
                              .Outward = {"stripe"}, .Members = {}, .Children = {}};
  for (int i = 0; i < 12; ++i) billing.Members.push_back("src/billing/f" + std::to_string(i) + ".ts");
  billing.Members.push_back("src/billing/README.md");
  featuremap::Feature kept{.ID = "auth", .Name = "Sign-in", .Does = "lets people in", .Source = "declared",
                           .Outward = {}, .Members = {"src/auth.ts"}, .Children = {}};
  kept.Children.push_back({.ID = "auth-tokens", .Name = "tokens", .Does = "", .Source = "inferred", .Outward = {},
                           .Members = {"src/auth/tokens.ts"}, .Children = {}});
  d.Features = {billing, kept};
  d.Links = {{.From = "billing", .To = "auth", .Kind = "imports", .Weight = 2}};
  return d;
}

TEST(NameFeatures, NamesInferredFeaturesAtAnyDepth) {
  // One entry for each rule: `billing` is accepted, `auth` is refused as declared, `made-up` is
  // unknown, and the blank name for `auth-tokens` is passed over in favour of the entry after it.
  // The fence and the greeting test the search for the JSON.
  Scripted s(
      "Sure.\n```json\n[{\"id\":\"billing\",\"name\":\"Payments\",\"does\":\"takes the money\"},"
      "{\"id\":\"auth\",\"name\":\"Not me\",\"does\":\"declared\"},{\"id\":\"made-up\",\"name\":\"X\"},"
      "{\"id\":\"auth-tokens\",\"name\":\"  \",\"does\":\"blank\"},"
      "{\"id\":\"auth-tokens\",\"name\":\"Session keys\",\"does\":\"keeps sessions\"}]\n```\n");
  auto named = NameFeatures(Context::Background(), s, threeFeatures());
  ASSERT_TRUE(named) << named.error().Message();
  EXPECT_EQ(s.calls_, 1);
  // The prompt lists every inferred feature, at most ten paths each, the
  // documents first; the declared one is not asked about.
  EXPECT_NE(s.prompt_.find("- answer with JSON only: [{\"id\":\"...\",\"name\":\"...\",\"does\":\"...\"}]"),
            std::string::npos);
  EXPECT_NE(s.prompt_.find("\"paths\": [\n      \"src/billing/README.md\""), std::string::npos) << s.prompt_;
  // Ten paths are the README and nine others in text order: f0, f1, f10, f11, f2, f3, f4, f5 and
  // f6. So f9 is cut, while the count of files stays 13.
  EXPECT_EQ(s.prompt_.find("src/billing/f9.ts"), std::string::npos);
  EXPECT_NE(s.prompt_.find("\"files\": 13"), std::string::npos);
  // The closing quote matters: without it the search would also match `auth-tokens`, which is
  // rightly in the prompt.
  EXPECT_EQ(s.prompt_.find("\"id\": \"auth\""), std::string::npos);
  const auto& f = named->Features;
  EXPECT_EQ(f[0].Name, "Payments");
  EXPECT_EQ(f[0].Does, "takes the money");
  EXPECT_EQ(f[0].Source, "described");
  EXPECT_EQ(f[1].Name, "Sign-in");
  EXPECT_EQ(f[1].Source, "declared");
  EXPECT_EQ(f[1].Children[0].Name, "Session keys");
  EXPECT_EQ(f[1].Children[0].Source, "described");
  // Naming has to leave the rest of the document as it was.
  EXPECT_EQ(named->Generated, "2026-01-01T00:00:00Z");
  EXPECT_EQ(named->Links.size(), 1u);
}

TEST(NameFeatures, NothingInferredAsksNothingAndBadAnswersFail) {
  featuremap::Doc declared = threeFeatures();
  // With `billing` gone, `auth` moves to index 0; clearing its children removes the last inferred
  // feature.
  declared.Features.erase(declared.Features.begin());
  declared.Features[0].Children.clear();
  Scripted none("[]");
  auto same = NameFeatures(Context::Background(), none, declared);
  ASSERT_TRUE(same);
  EXPECT_EQ(none.calls_, 0);
  EXPECT_EQ(same->Features[0].Name, "Sign-in");

  // Valid JSON of the wrong shape: a single object isn't accepted in place of an array.
  Scripted object("{\"id\":\"billing\",\"name\":\"Payments\"}");
  auto failed = NameFeatures(Context::Background(), object, threeFeatures());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Message().starts_with("the model did not answer with the JSON it was asked for ("))
      << failed.error().Message();
  // The answer has no white space and is far below 160 bytes, so the error quotes it whole.
  EXPECT_TRUE(failed.error().Message().ends_with("; it said: {\"id\":\"billing\",\"name\":\"Payments\"}"));
}

TEST(NameFeatures, JsonPayloadAndFirstWords) {
  struct Case {
    std::string answer, payload;
  };
  // The fourth case shows that the last closer wins, even one in the prose. In the last case the
  // closer at 7 lies before the opener at 16, so nothing is cut out and the text comes back whole.
  for (const Case& c : std::vector<Case>{
           {"```json\n[1, 2]\n```", "[1, 2]"},
           {"```\n[1]\n```", "[1]"},
           {"Here: [1, [2]] done.", "[1, [2]]"},
           {"  [1] and then ] more", "[1] and then ]"},
           {"no json here", "no json here"},
           {"", ""},
           {"closer ] before [ opener", "closer ] before [ opener"},
       }) {
    EXPECT_EQ(jsonPayload(c.answer), c.payload) << c.answer;
  }
  EXPECT_EQ(firstWords("  a\n\tb  c "), "a b c");
  EXPECT_EQ(firstWords(" \n "), "(nothing at all)");
  // The words joined make 201 bytes. The cut at 160 keeps the 100 x, the space and 59 y, and the
  // ellipsis is added on top.
  const std::string long_one = firstWords(std::string(100, 'x') + " " + std::string(100, 'y'));
  EXPECT_EQ(long_one, std::string(100, 'x') + " " + std::string(59, 'y') + "…");
}

TEST(DigestFuzz, CorpusReplays) {
  auto n = base::ReplayCorpus(base::BuiltPath("QVL_SOURCE_DIR") + "/fuzz/corpus/digest", LLVMFuzzerTestOneInput);
  ASSERT_TRUE(n) << n.error().Message();
  // An empty corpus would otherwise pass without having tested anything.
  EXPECT_GT(*n, 0);
}

}  // namespace
}  // namespace qvl::digest
