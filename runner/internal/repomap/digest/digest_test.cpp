/*
 * Checks the prompts, the parsing and both roads to a model without calling a real one. A canned
 * summarizer records the prompt and returns fixed text, a local HTTP server plays the API, and
 * small shell scripts play the agent. Many expectations compare whole messages or prompt endings,
 * so a change of wording in the code under test has to be repeated here. Tests that depend on the
 * absence of a key first unset the two key variables through `ScopedEnv`.
 */
#include "runner/internal/repomap/digest/digest.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>

#include "platform/base/files.hpp"
#include "platform/net/mux.hpp"
#include "platform/net/test_support.hpp"
#include "platform/testutil/corpus.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/repomap/digest/test_support.hpp"

// Declared at global scope with C linkage, because that is the symbol the fuzz target defines; the
// corpus test at the end passes it on as a function.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::digest {
namespace {

// Two packages joined by one "uses" edge. There are no file nodes, which is why the prompts built
// from it say "0 files".
importer::Map twoPackages() {
  importer::Map m;
  importer::Node a;
  a.ID = "pkg:go:api";
  a.Level = "pkg";
  a.Path = "api";
  a.Lang = "go";
  // Copied from `a`, so level and language are the same and only id and path differ.
  importer::Node b = a;
  b.ID = "pkg:go:store";
  b.Path = "store";
  m.Nodes = {a, b};
  m.Edges = {{a.ID, b.ID, "uses"}};
  return m;
}

using testing::CannedSummarizer;

TEST(Subsystems, KeepsRealPackagesAndRefusesProse) {
  // Prose surrounds the array, so it has to be cut out between the outer brackets. Of its three
  // groups, the first mixes a real path in blanks with an invented one, the second has only an
  // invented one, and the third has no name.
  CannedSummarizer s(
      "Here you go:\n[{\"name\": \"Serving\", \"does\": \"answers\", \"packages\": [\" api \", \"ghost\"], "
      "\"outward\": [\"net/http\"]}, {\"name\": \"Made up\", \"does\": \"x\", \"packages\": [\"nowhere\"]},"
      "{\"does\": \"nameless\", \"packages\": [\"store\"]}]\nThat is all.");
  auto got = Subsystems(Context::Background(), s, twoPackages());
  ASSERT_TRUE(got) << got.error().Message();
  // "Made up" is gone, because its only package, "nowhere", is not on the map.
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].name, "Serving");
  EXPECT_EQ((*got)[0].packages, std::vector<std::string>{"api"});
  EXPECT_EQ((*got)[0].outward, std::vector<std::string>{"net/http"});
  // A group the model left without a name is kept as it wrote it.
  EXPECT_EQ((*got)[1].name, "");
  EXPECT_EQ((*got)[1].does, "nameless");
  EXPECT_EQ((*got)[1].packages, std::vector<std::string>{"store"});
  EXPECT_NE(s.prompt.find("- api (go, 0 files); depends on: store\n"), std::string::npos) << s.prompt;
  EXPECT_NE(s.prompt.find("- Answer with a JSON array and nothing else. No prose, no markdown fence.\n"),
            std::string::npos);
  EXPECT_NE(s.prompt.find("- Each element: {\"name\": string, \"does\": string, \"packages\": [string], "
                           "\"outward\": [string]}\n"),
            std::string::npos);
  // Checks the end of the prompt exactly: packages in path order, and no "depends on" or "doors"
  // part where there is nothing to list.
  EXPECT_TRUE(s.prompt.ends_with("Packages:\n- api (go, 0 files); depends on: store\n- store (go, 0 files)\n"))
      << s.prompt;

  // Each answer fails at a different step: text that is not JSON, an object where an array is
  // expected, and a name that is a number.
  for (const std::string& answer : {std::string("I would rather not."),
                                    std::string("{\"groups\": [{\"name\": \"A\", \"packages\": [\"api\"]}]}"),
                                    std::string("[{\"name\": 1}]")}) {
    CannedSummarizer bad_answer(answer);
    auto bad = Subsystems(Context::Background(), bad_answer, twoPackages());
    ASSERT_FALSE(bad) << answer;
    EXPECT_EQ(bad.error().Message().rfind("the model did not answer with the JSON it was asked for (", 0), 0u)
        << bad.error().Message();
    EXPECT_NE(bad.error().Message().find("; it said: " + firstWords(answer)), std::string::npos)
        << bad.error().Message();
  }

  // The answer "{}" would be refused if it were read, so success together with zero calls shows
  // that an empty map returns before the model is asked.
  CannedSummarizer never("{}");
  auto none = Subsystems(Context::Background(), never, importer::Map{});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(never.calls, 0);
}

TEST(Subsystems, ThePromptCountsFilesAndDoorsUnderEachPackage) {
  importer::Map m;
  // Appends to `m` in the order of the calls, which is deliberately not path order, so the
  // expected prompt also shows the sorting.
  auto node = [&](std::string id, std::string level, std::string path, std::string lang,
                  std::vector<std::string> doors = {}) {
    importer::Node n;
    n.ID = std::move(id);
    n.Level = std::move(level);
    n.Path = std::move(path);
    n.Lang = std::move(lang);
    n.Doors = std::move(doors);
    m.Nodes.push_back(std::move(n));
  };
  node("p:web", "pkg", "web", "ts");
  node("p:db", "pkg", "db", "");
  node("p:auth", "pkg", "auth", "ts", {"env"});
  node("f:web/a", "file", "web/a.ts", "ts", {"net"});
  node("f:web/b", "file", "web/b.ts", "ts");
  node("s:web/b#x", "sym", "web/b.ts", "ts", {"disk", "net"});
  node("f:db/q", "file", "db/q.sql", "");
  // The doors of "web" come from a file one level down and a symbol two levels down; "net" occurs
  // in both and must be listed once. The "uses" edges to a file and to "p:nowhere" must not show
  // up as dependencies.
  m.Edges = {{"p:web", "f:web/a", "contains"}, {"p:web", "f:web/b", "contains"}, {"f:web/b", "s:web/b#x", "contains"},
             // a loop of edges is walked once
             {"s:web/b#x", "p:web", "contains"},
             {"p:web", "p:db", "uses"}, {"p:web", "p:auth", "uses"}, {"p:web", "f:db/q", "uses"},
             {"p:db", "f:db/q", "contains"}, {"p:db", "p:nowhere", "uses"}};
  CannedSummarizer s("[]");
  auto got = Subsystems(Context::Background(), s, m);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(got->empty());
  // "web" counts 2 files because the symbol is not a file. "db" has an empty language and gets the
  // spelled-out text.
  EXPECT_TRUE(s.prompt.ends_with("Packages:\n"
                                  "- auth (ts, 0 files); doors: env\n"
                                  "- db (no recognised language, 1 files)\n"
                                  "- web (ts, 2 files); depends on: auth, db; doors: disk, net\n"))
      << s.prompt;
}

TEST(Pick, KeyThenSubscriptionThenNone) {
  testutil::ScopedEnv env;
  // Both variables have to go, since a key from either of them would win over the agent paths
  // tried below.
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
  // The file exists but has no execute permission, so the lookup has to fail on a path that is
  // there.
  ASSERT_TRUE(base::WriteFileAtomic(stuck, "#!/bin/sh\n", 0644));
  auto cannot = Pick("", "", stuck, dir.path());
  EXPECT_EQ(cannot.mode, "none");
  EXPECT_TRUE(cannot.reason.starts_with("naming is off: `" + stuck + "` cannot be run (exec: ")) << cannot.reason;
  EXPECT_TRUE(cannot.reason.ends_with(")")) << cannot.reason;
  // Blanks around the name are trimmed before the lookup, as the message below, without them,
  // confirms.
  auto bare = Pick("", "", "  no-such-claude-here ", dir.path());
  EXPECT_EQ(bare.mode, "none");
  EXPECT_EQ(bare.reason,
            "naming is off: `no-such-claude-here` cannot be run (exec: \"no-such-claude-here\": executable file not "
            "found in $PATH)");

  // The same path is now executable. The script reads its input to the end before it answers, so
  // the prompt can be written in full, and the blanks around "[]" test the trimming.
  ASSERT_TRUE(base::WriteFileAtomic(stuck, "#!/bin/sh\ncat >/dev/null\necho '  [] '\n", 0755));
  auto sub = Pick("", "", stuck, dir.path());
  ASSERT_EQ(sub.mode, "subscription");
  auto said = sub.summarizer->Summarize(Context::Background(), "hello");
  ASSERT_TRUE(said) << said.error().Message();
  EXPECT_EQ(*said, "[]");
  // What the program reads has its secrets masked.
  const std::string echo = dir.sub("echo-claude");
  // This script prints back what it reads, so the answer shows the prompt exactly as the agent
  // received it.
  ASSERT_TRUE(base::WriteFileAtomic(echo, "#!/bin/sh\ncat\n", 0755));
  auto echoed = Pick("", "", echo, dir.path()).summarizer->Summarize(Context::Background(),
                                                                     "path src/a.ts password=hunter2-long-secret");
  ASSERT_TRUE(echoed) << echoed.error().Message();
  EXPECT_EQ(echoed->find("hunter2"), std::string::npos) << *echoed;
  EXPECT_NE(echoed->find("src/a.ts"), std::string::npos);

  env.Set("ANTHROPIC_API_KEY", "  from-env  ");
  // The agent at `stuck` works by now, so this shows that a key takes precedence over it.
  EXPECT_EQ(Pick("", "", stuck, dir.path()).mode, "key");
}

TEST(Pick, KeyTalksToTheMessagesAPI) {
  // The handler may run on a thread of the server, so the captured values are written and read
  // under this lock.
  std::mutex mu;
  std::string key, version, body;
  net::Mux mux;
  (void)mux.Handle("POST /v1/messages", [&](net::ResponseWriter& w, net::Request& r) {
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
    w.WriteHeader(401);
    (void)w.Write(R"({"error":{"message":"bad key )" + r.Header().Get("x-api-key") + R"("}})");
  });
  net::testing::TestServer server(mux.AsHandler());
  testutil::ScopedEnv env;
  // The base has a path of its own, and the request must arrive at "/echo/v1/messages". That
  // handler puts the key it received into its error body.
  auto echoed = Pick("sk-echoed", "", "", "/tmp", server.URL("/echo")).summarizer->Summarize(Context::Background(), "x");
  ASSERT_FALSE(echoed);
  EXPECT_EQ(echoed.error().Message(),
            "the model provider answered 401 Unauthorized: {\"error\":{\"message\":\"bad key [key]\"}}");
  // Set so that two keys compete: the one passed to `Pick` has to win over this one.
  env.Set("QUORVEL_LLM_KEY", "env-key");
  auto pick = Pick(" sk-given ", "", "", "/tmp", server.URL(""));
  ASSERT_EQ(pick.mode, "key");
  auto said = pick.summarizer->Summarize(Context::Background(), "group these");
  ASSERT_TRUE(said) << said.error().Message();
  // The server sent this in two text blocks, so it also checks that they are joined without a
  // separator.
  EXPECT_EQ(*said, "{\"groups\":[]}");
  std::lock_guard lock(mu);
  // `FromEnv` keeps the blanks around a given key; they are gone once the value has travelled as a
  // header.
  EXPECT_EQ(key, "sk-given");
  EXPECT_EQ(version, "2023-06-01");
  auto sent = base::Unmarshal(body);
  ASSERT_TRUE(sent);
  EXPECT_EQ((*sent)["model"].as_string(), DefaultModel());
  // Ties the test to the registry's current balanced model, so a change there has to be made here
  // too.
  EXPECT_EQ(DefaultModel(), "claude-sonnet-5");
  EXPECT_EQ((*sent)["max_tokens"].as_int(), 4000);
  EXPECT_EQ((*sent)["messages"].as_array().at(0)["content"].as_string(), "group these");
}

TEST(Pick, TheAPIRoadsFailuresSayWhatCameBack) {
  net::Mux mux;
  (void)mux.Handle("POST /long/v1/messages", [](net::ResponseWriter& w, net::Request&) {
    // The body is 400 letters with blanks on both sides. Trimming has to come before the cut: the
    // other way round, the two leading blanks would use up part of the 300 bytes.
    w.WriteHeader(500);
    (void)w.Write("  " + std::string(400, 'e') + "  ");
  });
  (void)mux.Handle("POST /empty/v1/messages", [](net::ResponseWriter& w, net::Request&) {
    (void)w.Write(R"({"content":[{"type":"tool_use","text":"no"}]})");
  });
  (void)mux.Handle("POST /html/v1/messages", [](net::ResponseWriter& w, net::Request&) { (void)w.Write("<html>"); });
  net::testing::TestServer server(mux.AsHandler());
  // The fixed wording of the messages compared below contains no letter "k", so hiding the
  // one-letter key leaves them readable as written.
  auto ask = [&](const std::string& at) {
    // A key that the hidden mark itself holds: every copy is hidden, once.
    auto r = FromEnv("k", "m", server.URL(at)).summarizer->Summarize(Context::Background(), "x");
    return r ? std::string("answered ") + *r : r.error().Message();
  };
  EXPECT_EQ(ask("/long"), "the model provider answered 500 Internal Server Error: " + std::string(300, 'e') + "…");
  // The block carries text, but its type is not "text", so it must not count as an answer.
  EXPECT_EQ(ask("/empty"), "the model returned no text");
  EXPECT_TRUE(ask("/html").starts_with("the model provider's answer did not parse: ")) << ask("/html");
  testutil::ScopedEnv env;
  env.Unset("QUORVEL_LLM_KEY");
  env.Unset("ANTHROPIC_API_KEY");
  EXPECT_EQ(FromEnv("", "").reason,
            "grouping is off: no API key (pass --key, or set QUORVEL_LLM_KEY or ANTHROPIC_API_KEY)");
}

// A stand-in `claude` that writes each run's arguments to a file and
// answers as the script says.
std::string fakeAgent(const testutil::TempDir& dir, const std::string& body) {
  // Named "claude" in the given folder, so a second call with the same folder replaces the script
  // but leaves the recorded arguments in place.
  const std::string path = dir.sub("claude");
  // The recording part runs before `body`, so a script that exits with an error is still recorded.
  // Each run appends one line with every argument in brackets, which keeps an empty argument
  // visible as "[]".
  EXPECT_TRUE(base::WriteFileAtomic(
      path, "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done >> \"$0.args\"; echo >> \"$0.args\"\n" + body,
      0755));
  return path;
}

// One string per run, oldest first. The final line break is trimmed away so that it does not add
// an empty entry, and an agent that was never started gives an empty list.
std::vector<std::string> runs(const std::string& agent) {
  auto text = base::ReadFile(agent + ".args");
  if (!text) return {};
  auto lines = base::Split(base::TrimSpace(*text), "\n");
  return lines;
}

TEST(CLIRoad, TheArgumentLadderStepsDownOnlyForUnknownFlags) {
  testutil::TempDir dir;
  // The expected arguments are written out in full, so a change to a flag in the ladder has to be
  // made here as well.
  const std::string rung1 =
      "[-p][--output-format][text][--tools][][--setting-sources][][--strict-mcp-config][--disable-slash-commands]"
      "[--effort][low][--model][opus]";
  const std::string rung2 = "[-p][--output-format][text][--permission-mode][plan][--model][opus]";
  struct Case {
    const char* name;
    std::string script;
    std::vector<std::string> runs;
    std::string result;
  };
  // Each case gives a script, the runs it should lead to and the final text. The refusing scripts
  // look for a flag among their arguments: `--tools` occurs only on the first rung,
  // `--output-format` on the first two, so they force one and two steps down. "Unrecognized" with
  // a capital checks that case is ignored. A failure that names no flag, such as the login
  // message, must end after one run.
  const std::vector<Case> cases = {
      {"the first rung answers", "cat > /dev/null\necho ' named '\n", {rung1}, "answered named"},
      {"an old agent without --tools",
       "case \"$*\" in *--tools*) echo \"error: unknown option '--tools'\" >&2; exit 1;; esac\ncat >/dev/null\necho two\n",
       {rung1, rung2}, "answered two"},
      {"older still",
       "case \"$*\" in *--output-format*) echo 'Error: Unrecognized option' >&2; exit 2;; esac\n"
       "cat >/dev/null\necho three\n",
       {rung1, rung2, "[-p]"}, "answered three"},
      {"every rung unknown", "echo 'unexpected argument' >&2\nexit 2\n", {rung1, rung2, "[-p]"},
       "exit status 2: unexpected argument"},
      {"not signed in stops at once", "echo 'Please run /login' >&2\nexit 1\n", {rung1},
       "exit status 1: Please run /login"},
      {"blank answer", "cat >/dev/null\necho '   '\necho 'warming up' >&2\n", {rung1},
       "the agent answered with nothing: warming up"},
      {"silent failure", "exit 3\n", {rung1}, "exit status 3"},
  };
  for (const auto& c : cases) {
    // A fresh folder for each case, because the argument file is appended to and would otherwise
    // still hold the runs of the case before.
    testutil::TempDir here;
    const std::string agent = fakeAgent(here, c.script);
    auto road = FromCLI(agent, "opus", here.path());
    ASSERT_TRUE(road.summarizer) << road.reason;
    auto got = road.summarizer->Summarize(Context::Background(), "the prompt");
    // Success and failure are folded into one string; the "answered " prefix keeps an answer from
    // passing for an error message.
    EXPECT_EQ(got ? "answered " + *got : got.error().Message(), c.result) << c.name;
    EXPECT_EQ(runs(agent), c.runs) << c.name;
  }
  // Without a model the first two rungs carry no --model.
  testutil::TempDir plain;
  const std::string agent = fakeAgent(plain, "cat >/dev/null\necho ok\n");
  // The model is a single blank, which has to be treated like no model at all.
  ASSERT_TRUE(FromCLI(agent, " ", plain.path()).summarizer->Summarize(Context::Background(), "p"));
  EXPECT_EQ(runs(agent), std::vector<std::string>{"[-p][--output-format][text][--tools][][--setting-sources][]"
                                                  "[--strict-mcp-config][--disable-slash-commands][--effort][low]"});
}

TEST(CLIRoad, LongLogsAreCutAndTheDeadlineCoversTheCall) {
  testutil::TempDir dir;
  // Writes 1000 letters to the error stream, well over the 400 bytes that are quoted.
  const std::string agent = fakeAgent(dir, "head -c 1000 /dev/zero | tr '\\0' 'x' >&2\nexit 1\n");
  auto got = FromCLI(agent, "", dir.path()).summarizer->Summarize(Context::Background(), "p");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "exit status 1: " + std::string(400, 'x') + "…");

  // `exec` replaces the shell with `sleep`, so the process that the deadline has to end is the
  // sleeping one itself and not a child of it.
  const std::string slow = fakeAgent(dir, "exec sleep 30\n");
  auto road = CLIRoad(slow, "", dir.path(), std::chrono::milliseconds(300));
  const auto start = std::chrono::steady_clock::now();
  auto late = road->Summarize(Context::Background(), "p");
  EXPECT_FALSE(late);
  // The limit is far above the 300 ms deadline, to allow for slow machines, and still below the 30
  // seconds the script would take if it were not stopped.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

// The inferred features sit at two depths: "billing" at the top and "auth-tokens" below the
// declared "auth". The walk therefore has to pass through a feature that it must not rename.
featuremap::Doc threeFeatures() {
  featuremap::Doc d;
  d.Version = 1;
  d.Generated = "2026-01-01T00:00:00Z";
  featuremap::Feature billing{.ID = "billing", .Name = "billing", .Does = "", .Source = "inferred",
                              .Outward = {"stripe"}, .Members = {}, .Children = {}};
  // Twelve source files and one document make 13 members, more than the ten paths a prompt may
  // carry. The document is added last, so its first place in the prompt can only come from
  // sorting.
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
  // Besides two good answers, this holds one for a declared feature, one for an unknown id, and a
  // blank name ahead of a real one for the same id.
  CannedSummarizer s(
      "Sure.\n```json\n[{\"id\":\"billing\",\"name\":\"Payments\",\"does\":\"takes the money\"},"
      "{\"id\":\"auth\",\"name\":\"Not me\",\"does\":\"declared\"},{\"id\":\"made-up\",\"name\":\"X\"},"
      "{\"id\":\"auth-tokens\",\"name\":\"  \",\"does\":\"blank\"},"
      "{\"id\":\"auth-tokens\",\"name\":\"Session keys\",\"does\":\"keeps sessions\"}]\n```\n");
  auto named = NameFeatures(Context::Background(), s, threeFeatures());
  ASSERT_TRUE(named) << named.error().Message();
  EXPECT_EQ(s.calls, 1);
  // The prompt lists every inferred feature, at most ten paths each, the
  // documents first; the declared one is not asked about.
  EXPECT_NE(s.prompt.find("- answer with JSON only: [{\"id\":\"...\",\"name\":\"...\",\"does\":\"...\"}]"),
            std::string::npos);
  EXPECT_NE(s.prompt.find("\"paths\": [\n      \"src/billing/README.md\""), std::string::npos) << s.prompt;
  // In text order the README is followed by f0, f1, f10, f11, f2, f3, f4, f5 and f6, which makes
  // ten. So f7, f8 and f9 are the ones left out.
  EXPECT_EQ(s.prompt.find("src/billing/f9.ts"), std::string::npos);
  // The count covers all members, not just the ten paths that are listed.
  EXPECT_NE(s.prompt.find("\"files\": 13"), std::string::npos);
  EXPECT_EQ(s.prompt.find("\"id\": \"auth\""), std::string::npos);
  const auto& f = named->Features;
  EXPECT_EQ(f[0].Name, "Payments");
  EXPECT_EQ(f[0].Does, "takes the money");
  EXPECT_EQ(f[0].Source, "described");
  // The answer did offer "Not me" for this id, but the feature is declared, so it keeps its own
  // name.
  EXPECT_EQ(f[1].Name, "Sign-in");
  EXPECT_EQ(f[1].Source, "declared");
  EXPECT_EQ(f[1].Children[0].Name, "Session keys");
  EXPECT_EQ(f[1].Children[0].Source, "described");
  EXPECT_EQ(named->Generated, "2026-01-01T00:00:00Z");
  EXPECT_EQ(named->Links.size(), 1u);
}

TEST(NameFeatures, NothingInferredAsksNothingAndBadAnswersFail) {
  featuremap::Doc declared = threeFeatures();
  // Removing "billing" and the nested feature leaves a document with nothing but the declared
  // "auth".
  declared.Features.erase(declared.Features.begin());
  declared.Features[0].Children.clear();
  CannedSummarizer none("[]");
  auto same = NameFeatures(Context::Background(), none, declared);
  ASSERT_TRUE(same);
  EXPECT_EQ(none.calls, 0);
  EXPECT_EQ(same->Features[0].Name, "Sign-in");

  // A single object instead of an array is refused, even though its fields are the right ones.
  CannedSummarizer object("{\"id\":\"billing\",\"name\":\"Payments\"}");
  auto failed = NameFeatures(Context::Background(), object, threeFeatures());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Message().starts_with("the model did not answer with the JSON it was asked for ("))
      << failed.error().Message();
  EXPECT_TRUE(failed.error().Message().ends_with("; it said: {\"id\":\"billing\",\"name\":\"Payments\"}"));
}

TEST(NameFeatures, JsonPayloadAndFirstWords) {
  struct Case {
    std::string answer, payload;
  };
  // The fourth case starts with a bracket, so it is cut at the last "]" even though the array
  // ended earlier. The last case has its closer before the opener, so nothing can be cut and the
  // text comes back as it was.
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
  const std::string long_one = firstWords(std::string(100, 'x') + " " + std::string(100, 'y'));
  // The joined words are 201 bytes long. Cutting to 160 keeps the 100 x, the space and 59 y, and
  // the mark comes on top.
  EXPECT_EQ(long_one, std::string(100, 'x') + " " + std::string(59, 'y') + "…");
}

// Runs the stored fuzz inputs through the fuzz entry point as an ordinary test, so they are
// exercised without a fuzzing build.
TEST(DigestFuzz, CorpusReplays) { testutil::ExpectCorpusReplays("/fuzz/corpus/digest", LLVMFuzzerTestOneInput); }

}  // namespace
}  // namespace qvl::digest
