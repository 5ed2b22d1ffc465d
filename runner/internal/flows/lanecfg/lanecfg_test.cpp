/*
 * Checks the lane configuration from its source to a running lane. The early tests make a Config
 * from a fixed set of variables, a JSON or YAML file or literal text, and compare the fields, the
 * laws and the exact error texts. The later ones build a registry and run small blocks through its
 * router against real shell commands, a loopback HTTP server and an approval queue answered from
 * another thread. Variables reach the code through From, so results do not hang on the caller's
 * shell, except where a test replaces the home folder itself. The report and the replay of the
 * fuzz corpus come last.
 */
#include "runner/internal/flows/lanecfg/lanecfg.hpp"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include <atomic>
#include <thread>

#include "platform/base/files.hpp"
#include "platform/testutil/corpus.hpp"
#include "platform/testutil/recording_server.hpp"
#include "platform/testutil/testutil.hpp"

// Declared at global scope with C linkage because that is the unmangled name libFuzzer's entry
// point has. The corpus test at the end passes its address, so the signature must match the
// definition linked in.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::lanecfg {
namespace {

// Makes a Getenv over a fixed map. The transparent comparator std::less<> is what lets find take a
// string_view; with the default comparator the lookup would not compile.
Getenv From(std::map<std::string, std::string, std::less<>> vars) {
  // The map is moved into the closure, so the returned function owns its variables and may outlive
  // the call that made it.
  return [vars = std::move(vars)](std::string_view k) {
    auto it = vars.find(k);
    // A name that is not in the map reads as "", as the Getenv contract asks, so a test cannot
    // tell an unset variable from an empty one.
    return it == vars.end() ? std::string() : it->second;
  };
}

// Success when a run through the router gave `want` on its output `port`;
// otherwise a failure with the run's error, or with what the port held.
::testing::AssertionResult Gave(const lane::ClassRun& run, const std::string& port, const base::Json& want) {
  // The error is looked at first: outputs is a Result, and only a successful one may be
  // dereferenced in the lines below.
  if (!run.outputs) return ::testing::AssertionFailure() << run.outputs.error().Message();
  auto it = run.outputs->find(port);
  if (it == run.outputs->end()) return ::testing::AssertionFailure() << "no output " << port;
  if (!(it->second == want)) {
    return ::testing::AssertionFailure() << "output " << port << " is " << base::Marshal(it->second) << ", expected "
                                         << base::Marshal(want);
  }
  return ::testing::AssertionSuccess();
}

TEST(Defaults, LanesFromTheEnvironment) {
  EXPECT_TRUE(DefaultConfig(From({})).lanes.empty());

  // Only the model is set, so the endpoint must come from the built-in default. The class list
  // splits at its commas into " a", " ", "b ", "" and " "; trimming each and dropping the blanks
  // leaves a and b.
  Config local = DefaultConfig(From({{"LOCAL_LLM_MODEL", "qwen2.5"}, {"LOCAL_LLM_CLASSES", " a, ,b ,, "}}));
  ASSERT_EQ(local.lanes.size(), 1u);
  EXPECT_EQ(local.lanes[0].id, "on-device-model");
  EXPECT_EQ(local.lanes[0].endpoint, "http://127.0.0.1:11434/v1");
  EXPECT_EQ(local.lanes[0].model, "qwen2.5");
  EXPECT_EQ(local.lanes[0].classes, (std::vector<std::string>{"a", "b"}));
  // Load does not check the laws, so a default that broke one would surface only when the registry
  // is built.
  EXPECT_TRUE(local.Validate().empty());

  Config cloud = DefaultConfig(From({{"CLOUD_LLM_URL", " https://models.example/v1 "}}));
  ASSERT_EQ(cloud.lanes.size(), 1u);
  const Lane& c = cloud.lanes[0];
  EXPECT_EQ(c.id, "shared-service");
  EXPECT_EQ(c.model, "unset");
  EXPECT_EQ(c.where, "a shared service");
  EXPECT_EQ(c.apiKeyEnv, "CLOUD_LLM_API_KEY");
  EXPECT_TRUE(c.egress);
  // Comparing the whole text pins the key order as well as the values. It also shows that the
  // blanks around the URL are gone and that the empty optional keys (command, timeoutSeconds, who)
  // are left out.
  EXPECT_EQ(base::Marshal(ToJSON(c)),
            R"({"id":"shared-service","effects":["llm.infer"],"classes":["classify","reasoning","summarize","vision"],)"
            R"("egress":true,"where":"a shared service","driver":"openai-http","endpoint":"https://models.example/v1",)"
            R"("model":"unset","apiKeyEnv":"CLOUD_LLM_API_KEY"})");
}

TEST(Load, FileAndItsFailures) {
  testutil::TempDir dir;
  // A named file that cannot be read is an error, not a reason to fall back to the defaults;
  // otherwise a mistyped path would quietly run other lanes than the ones asked for.
  auto missing = Load(From({{"LANES_FILE", dir.sub("none.json")}}));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("lane config: ")) << missing.error().Message();
  // YAML by the file's suffix, as the engine reads its documents.
  ASSERT_TRUE(base::WriteFileAtomic(dir.sub("l.yaml"), "name: y\nlanes:\n  - id: c\n    effects: [x.run]\n"
                                                       "    driver: command\n    command: [/bin/true]\n"));
  auto yaml = Load(From({{"LANES_FILE", dir.sub("l.yaml")}}));
  ASSERT_TRUE(yaml) << yaml.error().Message();
  EXPECT_EQ(yaml->name, "y");
  EXPECT_EQ(yaml->lanes[0].command, std::vector<std::string>{"/bin/true"});
  // The unclosed bracket can be read but not parsed, so the message has the parse prefix and not
  // the "lane config: " of an unreadable file. The name also covers the second YAML suffix,
  // ".yml".
  ASSERT_TRUE(base::WriteFileAtomic(dir.sub("bad.yml"), "lanes: [\n"));
  auto bad_yaml = Load(From({{"LANES_FILE", dir.sub("bad.yml")}}));
  ASSERT_FALSE(bad_yaml);
  EXPECT_TRUE(bad_yaml.error().Message().starts_with("lane config does not parse: ")) << bad_yaml.error().Message();
  // Blank is unset.
  auto blank = Load(From({{"LANES_FILE", "   "}, {"LOCAL_LLM_URL", "http://x"}}));
  ASSERT_TRUE(blank);
  // The single lane comes from LOCAL_LLM_URL, which shows that the blank file name fell through to
  // the environment instead of being opened as a path.
  EXPECT_EQ(blank->lanes.size(), 1u);

  // LANES and ID are in capitals on purpose: keys match their fields whatever the letter case, in
  // the outer record and in the nested one.
  ASSERT_TRUE(base::WriteFileAtomic(dir.sub("l.json"), R"({"name":"n","LANES":[{"ID":"h","effects":["human.approval"],)"
                                                       R"("classes":["c"],"driver":"human","who":"Ann"}]})"));
  auto ok = Load(From({{"LANES_FILE", dir.sub("l.json")}}));
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->lanes[0].who, "Ann");
  EXPECT_TRUE(ok->Validate().empty());

  // The unknown key sits inside a lane, so refusal has to work below the top level. Were it
  // ignored, a lane written with "url" instead of "endpoint" would load with no endpoint.
  auto unknown = ParseConfig(R"({"lanes":[{"id":"a","effects":["x"],"driver":"openai-http","url":"u"}]})");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "lane config does not parse: json: unknown field \"url\"");
  auto trailing = ParseConfig(R"({"lanes":[]}])");
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().Message(), "lane config does not parse: trailing content after the document");
}

TEST(Laws, DriverLawsInOrder) {
  // Each lane breaks its own set of laws, yet the document parses, even with a timeout of -5:
  // parsing judges the shape and Validate judges the meaning.
  auto cfg = ParseConfig(R"({"lanes":[
      {"id":"p","effects":["x"]},
      {"id":"h","effects":["llm.infer"],"driver":"human"},
      {"id":"l","effects":["x"],"driver":"local","egress":true},
      {"id":"o","effects":["x"],"driver":"openai-http","endpoint":" "},
      {"id":"c","effects":["x"],"driver":"command"},
      {"id":"t","effects":["x"],"driver":"command","command":["true"],"timeoutSeconds":-5}]})");
  ASSERT_TRUE(cfg) << cfg.error().Message();
  // The exact list pins that problems are all collected, not cut off at the first, and that they
  // come lane by lane. Lane h alone gives three, and the endpoint " " of lane o counts as missing.
  EXPECT_EQ(cfg->Validate(),
            (std::vector<std::string>{
                "lanes[0] p: driver is required (openai-http, command, human)",
                "lanes[1] h: driver human needs who it is (shown by the approval queue)",
                "lanes[1] h: driver human must declare the classes it covers — a person covering nothing unblocks "
                "nothing",
                "lanes[1] h: driver human must cover human.approval — a person is a gate, not a substitute for a model",
                "lanes[2] l: unknown driver local",
                "lanes[2] l: a lane that leaves this machine must name where it goes",
                "lanes[3] o: driver openai-http needs an endpoint",
                "lanes[3] o: driver openai-http needs a model id (the ANSWER to the block's class)",
                "lanes[4] c: driver command needs a command",
                "lanes[5] t: timeoutSeconds must be 0 (the driver's own limit) or more, not -5",
            }));
  // BuildWith runs the same laws itself, so a caller that skipped Validate is still refused. The
  // expected prefix reaches into the second problem to pin the newline and two spaces between
  // them.
  auto view = BuildWith(*cfg, From({}));
  ASSERT_FALSE(view);
  EXPECT_TRUE(view.error().Message().starts_with(
      "lane config violates its laws:\n  lanes[0] p: driver is required (openai-http, command, human)\n  lanes[1] h:"))
      << view.error().Message();
}

TEST(Build, KeysStayOnTheMachineOrGoOverTLS) {
  struct Case {
    std::string name, endpoint, key_env;
    std::map<std::string, std::string, std::less<>> env;
    std::string problem;  // "" when lawful
  };
  // The first two rows are refused for the variable's name alone; the second has no value set at
  // all. The third and fourth share an endpoint and differ only in whether K has a value, so this
  // law needs the environment and cannot be part of Validate.
  const std::vector<Case> cases = {
      {"runner's token as key", "https://m.example/v1", "TERMINAL_TOKEN", {{"TERMINAL_TOKEN", "t"}},
       "lanes[0] m: apiKeyEnv TERMINAL_TOKEN names one of the runner's own credentials, which never leave it"},
      {"session marker as key", "https://m.example/v1", "CLAUDE_CODE_SESSION_ID", {},
       "lanes[0] m: apiKeyEnv CLAUDE_CODE_SESSION_ID names one of the runner's own credentials, which never leave it"},
      {"key over plain http", "http://m.example/v1", "K", {{"K", "sk"}},
       "lanes[0] m: an API key is never sent over plain http to another machine (m.example); use https"},
      {"plain http without a key", "http://m.example/v1", "K", {}, ""},
      {"key to loopback", "http://127.0.0.1:9/v1", "K", {{"K", "sk"}}, ""},
      {"key over https", "https://m.example/v1", "K", {{"K", "sk"}}, ""},
  };
  for (const Case& c : cases) {
    // The rest of the lane is lawful, so the one expected problem must be the entire message. A
    // new law that this lane breaks would fail every row here.
    Config cfg;
    cfg.lanes.push_back(Lane{.id = "m", .effects = model::List<std::string>{"llm.infer"}, .classes = {"c"},
                             .egress = true, .where = "elsewhere", .driver = "openai-http", .endpoint = c.endpoint,
                             .model = "x", .apiKeyEnv = c.key_env});
    auto reg = BuildWith(cfg, From(c.env));
    if (c.problem.empty()) {
      // GoogleTest evaluates the streamed text only when the check fails, so error() is not called
      // on a successful result.
      EXPECT_TRUE(reg) << c.name << ": " << reg.error().Message();
    } else {
      ASSERT_FALSE(reg) << c.name;
      EXPECT_EQ(reg.error().Message(), "lane config violates its laws:\n  " + c.problem) << c.name;
    }
  }
}

model::Port StringPort(std::string name) {
  return model::Port{.name = std::move(name), .type = "string", .required = false, .description = "", .fields = {}};
}

// A block `id` that needs `effect` in `scope`, with these ports.
model::BlockDef Needing(std::string id, std::string effect, std::string scope, std::vector<model::Port> inputs,
                        std::vector<model::Port> outputs) {
  model::BlockDef d;
  d.id = std::move(id);
  d.inputs = std::move(inputs);
  d.outputs = std::move(outputs);
  // One capability per block keeps placement down to a single effect and scope. The scope names a
  // class, as in "class:classify", or is empty for an effect that is asked for without one.
  d.capabilities = {model::Capability{.effect = std::move(effect), .scope = std::move(scope), .notes = ""}};
  return d;
}

TEST(Build, OneExecutorPerLaneAndOneQueuePerPerson) {
  testutil::TempDir dir;
  // The echo command upper-cases its whole input, keys included, so "text":"abc" becomes
  // "TEXT":"ABC"; sed then matches the upper-case key and prints {"up":"ABC"}.
  auto cfg = ParseConfig(R"({"name":"desk","lanes":[
      {"id":"ann","effects":["human.approval"],"classes":["release"],"driver":"human","who":"Ann"},
      {"id":"bob","effects":["human.approval"],"classes":["budget"],"driver":"human","who":"Bob"},
      {"id":"echo","effects":["text.upper"],"driver":"command",
       "command":["/bin/sh","-c","tr a-z A-Z | sed 's/.*\"TEXT\":\"\\([A-Z]*\\)\".*/{\"up\":\"\\1\"}/'"]}]})");
  ASSERT_TRUE(cfg) << cfg.error().Message();
  std::vector<std::string> asked;
  // The maker is asked once for each human lane, in configured order, and not for the command
  // lane, as `asked` shows below. Null for bob is a valid answer and leaves his queue in memory.
  auto reg = BuildWith(*cfg, From({}), nullptr, [&](std::string_view id) -> std::shared_ptr<execlanes::QueueStore> {
    asked.emplace_back(id);
    if (id != "ann") return nullptr;
    return std::make_shared<execlanes::FileQueueStore>(dir.sub("approvals-ann.json"));
  });
  ASSERT_TRUE(reg) << reg.error().Message();
  EXPECT_EQ((*reg)->Name(), "desk");
  EXPECT_EQ(asked, (std::vector<std::string>{"ann", "bob"}));
  ASSERT_EQ((*reg)->Queues().size(), 2u);
  EXPECT_NE((*reg)->Queues().at("ann"), (*reg)->Queues().at("bob"));
  EXPECT_EQ((*reg)->Offers().size(), 3u);
  EXPECT_EQ((*reg)->Preference().prefer, "local");

  const model::BlockDef upper = Needing(
      "up", "text.upper", "",
      {model::Port{.name = "text", .type = "string", .required = true, .description = "", .fields = {}}},
      {StringPort("up")});
  auto run = (*reg)->Router().Run(Context::Background(), {{"text", base::Json("abc")}}, upper);
  ASSERT_TRUE(Gave(run, "up", base::Json("ABC")));
  EXPECT_EQ(run.placement.lane, "echo");
}

// A limit in seconds past what nanoseconds hold is the longest limit, not a
// wrap into a negative one: the lane is built and its command answers.
TEST(Build, ATimeoutPastTheDurationRangeIsTheLongestLimit) {
  // The value is the largest a signed 64-bit integer holds. As 64-bit nanoseconds the longest span
  // is about 9,223,372,036 seconds, so a plain multiplication by a billion would overflow.
  auto cfg = ParseConfig(R"({"lanes":[
      {"id":"echo","effects":["text.upper"],"driver":"command","timeoutSeconds":9223372036854775807,
       "command":["/bin/sh","-c","echo '{\"up\":\"ABC\"}'"]}]})");
  ASSERT_TRUE(cfg) << cfg.error().Message();
  auto reg = BuildWith(*cfg, From({}));
  ASSERT_TRUE(reg) << reg.error().Message();
  const model::BlockDef upper = Needing("up", "text.upper", "", {}, {StringPort("up")});
  auto run = (*reg)->Router().Run(Context::Background(), {}, upper);
  EXPECT_TRUE(Gave(run, "up", base::Json("ABC")));
}

// Without a home folder a person's lane has no file for its queue: it waits
// in memory, and the runner is told why instead of losing the reason.
TEST(Build, LoadedPersonLaneWithoutAHomeSaysItsQueueStaysInMemory) {
  testutil::TempDir dir;
  ASSERT_TRUE(base::WriteFileAtomic(dir.sub("lanes.json"),
                                    R"({"lanes":[{"id":"ann","effects":["human.approval"],"classes":["release"],)"
                                    R"("driver":"human","who":"Ann"}]})"));
  // HOME is removed from the process environment itself; the Getenv passed below knows LANES_FILE
  // only.
  testutil::ScopedEnv no_home("HOME", std::nullopt);
  std::vector<std::string> told;
  auto reg = LoadRegistry(From({{"LANES_FILE", dir.sub("lanes.json")}}), nullptr,
                          [&](const Error& e) { told.push_back(e.Message()); });
  ASSERT_TRUE(reg) << reg.error().Message();
  // The Result and the pointer in it need separate checks, because a configuration without lanes
  // succeeds with a null registry.
  ASSERT_TRUE(*reg);
  EXPECT_EQ((*reg)->Queues().size(), 1u);
  EXPECT_EQ(told, (std::vector<std::string>{"$HOME is not defined"}));
}

// Through the registry's class router: a model lane asks a loopback
// OpenAI-compatible server, and a person's lane waits for the answer that
// comes from another task.
TEST(Build, ModelAndPersonLanesRunThroughTheRouter) {
  // The model's answer is JSON inside a Markdown code fence, so the lane has to take the fence off
  // before it can read the label.
  const std::string reply = R"({"choices":[{"message":{"content":"```json\n{\"label\":\"spam\"}\n```"}}]})";
  testutil::RecordingServer server;
  server.Answer(200, reply);
  Config cfg;
  // The endpoint ends in a slash while the path expected below is /v1/chat/completions, so joining
  // them must not double it. No key variable is named, hence no Authorization header.
  cfg.lanes.push_back(Lane{.id = "local", .effects = model::List<std::string>{"llm.infer"}, .classes = {"classify"},
                           .where = "this machine", .driver = "openai-http", .endpoint = server.URL("/v1/"),
                           .model = "m"});
  cfg.lanes.push_back(Lane{.id = "you", .effects = model::List<std::string>{"human.approval"}, .classes = {"release"},
                           .where = "this machine", .driver = "human", .who = "the person here"});
  auto reg = BuildWith(cfg, From({}));
  ASSERT_TRUE(reg) << reg.error().Message();

  const model::BlockDef classify = Needing("classify", "llm.infer", "class:classify", {}, {StringPort("label")});
  auto label = (*reg)->Router().Run(Context::Background(), {}, classify);
  ASSERT_TRUE(Gave(label, "label", base::Json("spam")));
  {
    std::vector<std::string> auth;
    for (const auto& r : server.Requests()) {
      EXPECT_EQ(r.method + " " + r.path, "POST /v1/chat/completions");
      auth.push_back(r.header.Get("Authorization"));
    }
    // One empty string says two things: exactly one request was made, and it carried no key.
    EXPECT_EQ(auth, std::vector<std::string>{""});
    // The body stays the same good answer, so the next call can fail only because of the status.
    server.Answer(500, reply);
  }
  auto failed = (*reg)->Router().Run(Context::Background(), {}, classify);
  ASSERT_FALSE(failed.outputs);
  EXPECT_EQ(failed.outputs.error().Message(), "lane local: model endpoint returned 500 Internal Server Error");

  const model::BlockDef ship = Needing("ship", "human.approval", "class:release", {StringPort("subject")},
                                       {StringPort("approved"), StringPort("changes")});
  std::atomic<bool> done{false};
  std::optional<lane::ClassRun> decided;
  // Run blocks until somebody answers, so it needs a thread of its own. `decided` is a plain
  // object written there and read only after join; `done` is atomic because it is read while the
  // thread may still run.
  std::jthread person([&] {
    decided = (*reg)->Router().Run(Context::Background(), {{"subject", base::Json("v2")}}, ship);
    done = true;
  });
  const auto& queue = (*reg)->Queues().at("you");
  // The question appears in the queue some time after the thread starts, so the test polls for it;
  // reading Pending()[0] at once could find an empty list.
  ASSERT_TRUE(testutil::Eventually([&] { return queue->Pending().size() == 1; }));
  EXPECT_FALSE(done.load());
  ASSERT_TRUE(queue->Answer(queue->Pending()[0].id, true, ""));
  person.join();
  // An approval passes the subject on: the approved port holds "v2", not true.
  ASSERT_TRUE(Gave(*decided, "approved", base::Json("v2")));
  EXPECT_EQ(decided->placement.lane, "you");
}

// A lane that leaves the machine gets block inputs only while the machine
// profile and the privacy zones let them leave.
TEST(Build, LeavingLanesAskThePrivacyZones) {
  testutil::TempHome home;
  Config cfg;
  cfg.lanes.push_back(Lane{.id = "away", .effects = model::List<std::string>{"text.send"}, .egress = true,
                           .where = "a shared service", .driver = "command",
                           .command = {"/bin/sh", "-c", "echo '{\"sent\":\"yes\"}'"}});
  auto reg = BuildWith(cfg, From({}));
  ASSERT_TRUE(reg) << reg.error().Message();
  const model::BlockDef send = Needing("send", "text.send", "", {}, {StringPort("sent")});
  auto personal = (*reg)->Router().Run(Context::Background(), {}, send);
  ASSERT_TRUE(Gave(personal, "sent", base::Json("yes")));

  // The profile is written after the registry was built, and the same registry then refuses the
  // same block. The zone must therefore be asked at each call; an answer kept from build time
  // would let this one through.
  ASSERT_TRUE(base::MkdirAll(home.sub(".quorvel"), 0700));
  ASSERT_TRUE(base::WriteFileAtomic(home.sub(".quorvel/profile.json"), "{\"privacy\":\"work\"}\n", 0600));
  auto work = (*reg)->Router().Run(Context::Background(), {}, send);
  ASSERT_FALSE(work.outputs);
  EXPECT_EQ(work.outputs.error().Message(), "lane away: block inputs may not leave this machine: the work zone keeps them here");
}

TEST(Report, LaneTableOrPrivacyMap) {
  auto env = From({{"LOCAL_LLM_MODEL", "m"}});
  std::istringstream blank(" \n\t");
  std::ostringstream table;
  ASSERT_TRUE(PrintLanes(blank, table, env));
  // The table shows what a lane offers and leaves out how it is reached: no driver, endpoint or
  // model. An egress of false is left out as well.
  EXPECT_EQ(table.str(), R"({
  "denyEgress": false,
  "lanes": [
    {
      "id": "on-device-model",
      "effects": [
        "llm.infer"
      ],
      "classes": [
        "classify",
        "reasoning",
        "summarize"
      ],
      "where": "this machine"
    }
  ],
  "prefer": "local"
}
)");
  // The block asks for llm.infer in the class summarize, which the default local lane covers, so
  // its place on the map is local.
  std::istringstream graph(R"({"id":"g","root":"b","blocks":[{"id":"b","side":"effect",)"
                           R"("capabilities":[{"effect":"llm.infer","scope":"class:summarize"}]}]})");
  std::ostringstream map;
  auto r = PrintLanes(graph, map, env);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_NE(map.str().find("\"status\": \"local\""), std::string::npos) << map.str();
  // This is valid JSON with a number where the id belongs, so the graph reader refuses it, not the
  // JSON parser. Nothing may reach `out` on failure, or a caller could take a partial report for a
  // whole one.
  std::istringstream bad("{\"id\": 3}");
  std::ostringstream none;
  auto refused = PrintLanes(bad, none, env);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Message().starts_with("stdin is not a block graph: ")) << refused.error().Message();
  EXPECT_EQ(none.str(), "");
}

// Hands the corpus folder and the fuzz entry to the replay helper, so saved inputs are tried in an
// ordinary test run.
TEST(LanecfgFuzz, CorpusReplays) { testutil::ExpectCorpusReplays("/fuzz/corpus/lanecfg", LLVMFuzzerTestOneInput); }

}  // namespace
}  // namespace qvl::lanecfg
