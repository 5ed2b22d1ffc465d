#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cmath>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/net/test_support.hpp"
#include "platform/testutil/fixture.hpp"
#include "platform/testutil/procnet.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/models/ai/ai.hpp"
#include "runner/internal/models/engines/engines.hpp"
#include "runner/internal/models/engines/tar_test.hpp"
#include "runner/internal/models/localai/classes.hpp"
#include "runner/internal/models/localai/routes.hpp"
#include "runner/internal/models/localai/fit.hpp"
#include "runner/internal/models/localai/room.hpp"
#include "runner/internal/models/localai/runtime.hpp"
#include "runner/internal/service/stats/machine.hpp"

namespace qvl::localai {
namespace {

using base::Json;

// ---- classes from the registry ----

// The runtime's small records as the routes and the settings file hold them:
// keys in field order, the empty optional texts left out, and the settings
// read back from what they write.
TEST(RuntimeRecords, JSONOrderAndLeftOutMembers) {
  Settings set{.image = "ollama/ollama:0.5", .port = 11434, .gpu = true, .model = "", .wantRunning = true};
  EXPECT_EQ(base::Marshal(ToJSON(set)),
            R"({"image":"ollama/ollama:0.5","port":11434,"gpu":true,"model":"","wantRunning":true})");
  Settings back;
  ASSERT_TRUE(FromJSON(ToJSON(set), back));
  EXPECT_EQ(base::Marshal(ToJSON(back)), base::Marshal(ToJSON(set)));
  auto wrong = FromJSON(*base::Unmarshal(R"({"port":"11434"})"), back);
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().Message().find("port"), std::string::npos) << wrong.error().Message();

  Progress pull{.status = "pulling", .completed = 5, .total = 9, .error = "", .done = false};
  EXPECT_EQ(base::Marshal(ToJSON(pull)), R"({"status":"pulling","completed":5,"total":9,"done":false})");
  pull.error = "gone";
  pull.done = true;
  EXPECT_EQ(base::Marshal(ToJSON(pull)), R"({"status":"pulling","completed":5,"total":9,"error":"gone","done":true})");

  EXPECT_EQ(base::Marshal(ToJSON(HostOllama{})), R"({"running":false})");
  HostOllama host;
  host.binary = "/usr/bin/ollama";
  host.running = true;
  host.endpoint = "http://127.0.0.1:11434";
  host.reason = "older than 0.3";
  host.blocked = true;
  EXPECT_EQ(base::Marshal(ToJSON(host)), R"({"binary":"/usr/bin/ollama","running":true,)"
                                         R"("endpoint":"http://127.0.0.1:11434","reason":"older than 0.3"})");
}

// An OLLAMA_HOST behind a proxy may carry a login: the answers that show
// the address keep the user and the host and hide the password.
TEST(Codecs, TheShownAddressesHideALoginsPassword) {
  const std::string login = "http://ann:pw-Xyz987@10.0.0.5:11434";
  const std::string shown = "http://ann:\xC2\xABhidden\xC2\xBB@10.0.0.5:11434";
  HostOllama host;
  host.endpoint = login;
  EXPECT_EQ(ToJSON(host)["endpoint"].as_string(), shown);
  Status st;
  st.endpoint = login;
  st.host = host;
  const Json j = ToJSON(st);
  EXPECT_EQ(j["endpoint"].as_string(), shown);
  EXPECT_EQ(j["host"]["endpoint"].as_string(), shown);
  EXPECT_EQ(base::Marshal(j).find("pw-Xyz987"), std::string::npos) << base::Marshal(j);
  // Without a login the address is shown as it is.
  host.endpoint = "http://127.0.0.1:11434";
  EXPECT_EQ(ToJSON(host)["endpoint"].as_string(), "http://127.0.0.1:11434");
}

TEST(Classes, ComeFromTheRegistrysLocalProfiles) {
  auto reg = ai::Models();
  ASSERT_TRUE(reg) << reg.error().Message();
  const auto classes = Classes();
  ASSERT_EQ(classes.size(), reg->Profiles.size());
  const std::vector<std::string> ids = {"local-xl", "local-l", "local-m", "local-s"};
  for (size_t i = 0; i < classes.size(); ++i) EXPECT_EQ(classes[i].ID, ids[i]);
  EXPECT_EQ(classes[0].Heavy.Tag, "qwen3-coder:30b-a3b-q4_K_M");
  EXPECT_EQ(classes[0].Heavy.WeightsGb, 19);
  EXPECT_EQ(classes[2].Light.Tag, "granite4:tiny-h");
  EXPECT_EQ(classes[2].Light.WeightsGb, 4.2);
  EXPECT_EQ(classes[3].Note,
            "A small card, or no accelerator at all. One small model does every role: Granite 4 tiny-h, 7B in all but "
            "1B active per token, so a CPU still answers at a readable pace. Expect a fallback, not a workplace.");
}

TEST(Classes, AnEditedRegistryIsOneEditAway) {
  // A registry whose profiles come in another order, one slot naming a
  // model the registry lacks: the table follows the document.
  auto reg = ai::ParseRegistry(R"({
    "version": 1, "startTag": "x",
    "defaults": {"tiers": {"anthropic": {"flagship": "a", "balanced": "b", "fast": "c"}}, "planner": "p"},
    "profiles": [
      {"id": "tiny", "minBudgetGb": 2, "note": "n1", "slots": {"heavy": "local/a:1", "light": "local/ghost"}},
      {"id": "big", "minBudgetGb": 10, "note": "n2", "slots": {"heavy": "local/b:2", "light": "local/a:1"}}
    ],
    "models": [
      {"id": "local/a:1", "provider": "local", "weightsGb": 1.5},
      {"id": "local/b:2", "provider": "local", "weightsGb": 9, "builtFrom": "base:7b"}
    ]
  })",
                               "test.json");
  ASSERT_TRUE(reg) << reg.error().Message();
  const auto in_order = ClassesFrom(*reg);
  ASSERT_EQ(in_order.size(), 2u);
  EXPECT_EQ(in_order[0].Light.Tag, "ghost");
  EXPECT_EQ(in_order[0].Light.WeightsGb, 0);
  EXPECT_EQ(in_order[1].Heavy.BuiltFrom, "base:7b");
  EXPECT_EQ(SortedClasses(in_order)[0].ID, "big");
  EXPECT_EQ(ClassIn(in_order, 10).ID, "big");
  EXPECT_EQ(ClassIn(in_order, 3).ID, "tiny");
  // Below every minimum: the last profile in registry order.
  EXPECT_EQ(ClassIn(in_order, 1).ID, "big");
}

TEST(Classes, BudgetEdges) {
  for (auto [budget, id] : std::vector<std::pair<double, std::string>>{
           {13, "local-l"}, {12.9, "local-m"}, {0, "local-s"}, {19, "local-xl"}}) {
    EXPECT_EQ(ClassFor(budget).ID, id) << budget;
  }
}

// ---- fit and body rewrites ----

stats::Machine Mem(int64_t total_kb, int64_t avail_kb) {
  stats::Machine m;
  m.MemTotalKb = total_kb;
  m.MemAvailKb = avail_kb;
  return m;
}

TEST(ForegroundFit, Table) {
  constexpr int64_t kGB = 1048576;  // kB
  struct Case {
    const char* name;
    stats::Machine machine;
    bool loaded;
    int64_t size_kb;
    bool fits;
    double need, free;
  };
  const Case cases[] = {
      {"leaves under 20 percent", Mem(16 * kGB, 8 * kGB), false, 5 * kGB, false, 5, 8},
      {"leaves exactly 20 percent", Mem(10 * kGB, 8 * kGB), false, 6 * kGB, true, 6, 8},
      {"already loaded", Mem(16 * kGB, 1 * kGB), true, 12 * kGB, true, 12, 1},
      {"unknown total", Mem(0, 8 * kGB), false, 50 * kGB, true, 50, 8},
      {"unknown available", Mem(16 * kGB, 0), false, 50 * kGB, true, 50, 0},
      {"no size counts as 6 GB", Mem(16 * kGB, 8 * kGB), false, 0, false, 6, 8},
      // Larger than what is free: a negative remainder, never a wrap.
      {"far larger than free", Mem(16 * kGB, 8 * kGB), false, int64_t{1} << 62, false, 1073741824, 8},
      {"negative figures", Mem(-5, -5), false, -1, true, 6, 0},
  };
  for (const Case& c : cases) {
    const Fit f = ForegroundFit(c.machine, c.loaded, c.size_kb);
    EXPECT_EQ(f.fits, c.fits) << c.name;
    EXPECT_EQ(f.needGb, c.need) << c.name;
    EXPECT_EQ(f.freeGb, c.free) << c.name;
    EXPECT_EQ(f.sentence.empty(), c.fits) << c.name;
  }
  EXPECT_EQ(ForegroundFit(Mem(16 * kGB, 8 * kGB), false, 5 * kGB).sentence,
            "this model needs 5.0 GB, 8.0 GB free here; loading it would leave the machine less than 20% and it would "
            "start swapping");
}

TEST(BodyRewrites, KeepAliveAndContext) {
  testutil::ScopedEnv env;
  env.Unset("OLLAMA_CONTEXT_LENGTH");
  struct Case {
    const char* name;
    std::string body;
    int64_t loaded;
    std::string want;  // empty: unchanged
  };
  const Case keep[] = {
      {"added", R"({"model":"m"})", 0, R"({"model":"m","keep_alive":"5m"})"},
      {"kept even when 0", R"({"model":"m","keep_alive":0})", 0, ""},
      {"null", "null", 0, ""},
      {"not JSON", "{", 0, ""},
      {"a list", "[1]", 0, ""},
  };
  for (const Case& c : keep) {
    auto [out, changed] = WithKeepAlive(c.body, "5m");
    EXPECT_EQ(changed, !c.want.empty()) << c.name;
    EXPECT_EQ(out, c.want.empty() ? c.body : c.want) << c.name;
  }
  const Case ctx[] = {
      {"nothing asked, loaded larger", R"({"messages":[]})", 32768, R"({"messages":[],"options":{"num_ctx":32768}})"},
      {"nothing asked, nothing loaded", R"({"prompt":"p"})", 0, R"({"prompt":"p","options":{"num_ctx":8192}})"},
      {"asked 4096, nothing loaded", R"({"prompt":"p","options":{"num_ctx":4096}})", 0, ""},
      {"asked less than loaded", R"({"prompt":"p","options":{"num_ctx":4096,"t":1}})", 16384,
       R"({"prompt":"p","options":{"num_ctx":16384,"t":1}})"},
      {"embed body", R"({"input":"x"})", 32768, ""},
      {"options not an object", R"({"prompt":"p","options":3})", 32768, ""},
  };
  for (const Case& c : ctx) {
    auto [out, changed] = WithContext(c.body, c.loaded);
    EXPECT_EQ(changed, !c.want.empty()) << c.name;
    EXPECT_EQ(out, c.want.empty() ? c.body : c.want) << c.name;
  }
  env.Set("OLLAMA_CONTEXT_LENGTH", " 16384 ");
  EXPECT_EQ(LogContext(), (std::pair<int64_t, bool>{16384, true}));
  EXPECT_FALSE(WithContext(R"({"prompt":"p","options":{"num_ctx":16384}})", 32768).second);
  EXPECT_EQ(WithContext(R"({"prompt":"p"})", 32768).first, R"({"prompt":"p","options":{"num_ctx":16384}})");
  env.Set("OLLAMA_CONTEXT_LENGTH", "0");
  EXPECT_EQ(LogContext(), (std::pair<int64_t, bool>{8192, false}));
}

// ---- model choice ----

TEST(ModelChoice, PreferredAndValid) {
  EXPECT_EQ(PreferredModel({"nomic-embed-text", "llama3:8b", "qwen2.5-coder:7b"}), "qwen2.5-coder:7b");
  EXPECT_EQ(PreferredModel({"bge-m3", "all-minilm"}), "");
  EXPECT_EQ(PreferredModel({"phi3", "Mistral:7b"}), "Mistral:7b");
  EXPECT_EQ(PreferredModel({"phi3", "tinyllm"}), "phi3");
  EXPECT_EQ(PreferredModel({}), "");
  for (const char* bad : {"-rf", "a b", "a;b", "", "é"}) EXPECT_FALSE(validModel(bad)) << bad;
  EXPECT_FALSE(validModel(std::string(121, 'a')));
  EXPECT_TRUE(validModel(std::string(120, 'a')));
  EXPECT_TRUE(validModel("library/qwen2.5-coder:7b"));
  EXPECT_TRUE(validModel("hf.co/org/model_x:Q4_K_M"));
}

TEST(Host, VersionOrderAndTheProgramSearch) {
  EXPECT_TRUE(versionLess("0.40.9", "0.40.10"));
  EXPECT_FALSE(versionLess("1.0", "1.0.0"));
  EXPECT_FALSE(versionLess("1.0.0", "1.0"));
  EXPECT_TRUE(versionLess("0.9.0", "0.10.0"));
  EXPECT_TRUE(versionLess("x.1", "0.2"));

  testutil::TempHome home;
  testutil::ScopedEnv env;
  env.Set("PATH", home.path());
  const std::string folder = home.sub("a-folder");
  ASSERT_TRUE(base::MkdirAll(folder));
  const std::string plain = home.sub("plain");
  ASSERT_TRUE(base::WriteFileAtomic(plain, "x", 0644));
  const std::string local = base::Join(home.path(), ".local", "bin", "ollama");
  ASSERT_TRUE(testutil::WriteFixture(local, "#!/bin/sh\n", 0755));
  // A folder or a file without execute permission is passed over.
  for (const std::string& named : {folder, plain}) {
    env.Set("OLLAMA_BIN", " " + named + " ");
    const std::string found = FindHostBinary();
    // A copy in the machine's own places would win over the home folder.
    if (found.rfind("/opt/", 0) == 0 || found.rfind("/usr/", 0) == 0 || found.rfind("/Applications", 0) == 0) continue;
    EXPECT_EQ(found, local) << named;
  }
  env.Set("OLLAMA_BIN", local);
  EXPECT_EQ(FindHostBinary(), local);
}

TEST(FreeBytes, MeasuresTheNearestExistingFolder) {
  testutil::TempDir dir;
  const int64_t here = FreeBytes(dir.path());
  EXPECT_GT(here, 0);
  EXPECT_GT(FreeBytes(base::Join(dir.path(), "not", "yet")), 0);
}

// ---- the runtime against a played Ollama ----

// Ollama played on loopback: /api/version answers `version_status`, and
// /api/tags and /api/ps their bodies.
struct FakeOllama {
  std::mutex mu;
  int version_status = 200;
  std::string tags = R"({"models":[{"name":"zeta:1","size":2147483648},{"name":"granite4:tiny-h:latest","size":4509715660}]})";
  std::string ps = R"({"models":[{"name":"zeta:1","model":"zeta:1","size":3221225472,"expires_at":"2026-12-19T10:00:00Z"}]})";
  std::atomic<int> versions{0};
  std::string pull = "{\"status\":\"pulling\",\"completed\":1,\"total\":2}\n{\"status\":\"success\"}\n";
  int pull_status = 200;
  std::atomic<int> pulls{0};
  net::testing::TestServer server{[this](net::ResponseWriter& w, net::Request& r) {
    std::lock_guard lock(mu);
    if (r.Path() == "/api/version") {
      ++versions;
      w.WriteHeader(version_status);
      (void)w.Write(R"({"version":"0.9.0"})");
      return;
    }
    if (r.Path() == "/api/tags") {
      (void)w.Write(tags);
      return;
    }
    if (r.Path() == "/api/ps") {
      (void)w.Write(ps);
      return;
    }
    if (r.Path() == "/api/pull") {
      ++pulls;
      w.WriteHeader(pull_status);
      (void)w.Write(pull);
      return;
    }
    w.WriteHeader(404);
  }};
  std::string Base() { return server.URL(""); }
};

// The container engine played in memory.
struct FakeDocker : Docker {
  std::mutex mu;
  std::optional<Error> fail;
  std::optional<Container> container;
  int lookups = 0;
  Result<std::pair<Container, bool>> FindByName(const Context&, std::string_view) override {
    std::lock_guard lock(mu);
    ++lookups;
    if (fail) return Fail(*fail);
    if (!container) return std::pair<Container, bool>{{}, false};
    return std::pair<Container, bool>{*container, true};
  }
};

RuntimeHooks Hooks(int64_t free_bytes = int64_t{500} << 30) {
  RuntimeHooks h;
  h.hardware = [] {
    Hardware hw;
    hw.Platform = "linux";
    hw.RAMGb = 16;
    hw.Accel = {"none", "CPU only", 0, "cpu", "none"};
    hw.Load = "balanced";
    hw.BudgetGb = 4;
    hw.Reason = "CPU only: no accelerator found, so the weights budget is capped at 4 GB, load balanced";
    return hw;
  };
  h.machine = [](const Context&) { return Mem(16777216, 8388608); };
  h.freeSpace = [free_bytes](const std::string&) { return free_bytes; };
  h.warmSecs = [] { return std::map<std::string, double>{}; };
  return h;
}

RuntimeConfig Config(const testutil::TempDir& dir, std::string host_base) {
  RuntimeConfig c;
  c.StatePath = dir.sub("local-ai/runtime.json");
  c.HostBase = std::move(host_base);
  c.HostBinary = [] { return std::string(); };
  return c;
}

// A loopback port where nothing listens, held for the whole program so no
// other test's server is given it meanwhile.
std::string DeadBase() {
  static const testutil::RefusedPort refused;
  EXPECT_NE(refused.port(), 0);
  return "http://127.0.0.1:" + std::to_string(refused.port());
}

TEST(Runtime, StartAndStopRefuseWhatTheyCannotDo) {
  testutil::TempDir dir;
  auto none = NewRuntime(Config(dir, DeadBase()), nullptr, Hooks());
  auto r = none->Start("img:1", 0, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrDockerUnreachable));
  EXPECT_TRUE(Is(none->Stop(Context::Background()).error(), ErrDockerUnreachable));
  EXPECT_FALSE(none->Settings().wantRunning);

  auto docker = std::make_shared<FakeDocker>();
  auto rt = NewRuntime(Config(dir, DeadBase()), docker, Hooks());
  rt->noteContainer("pulling", "");
  auto busy = rt->Start("other:2", 12000, true);
  ASSERT_FALSE(busy);
  EXPECT_TRUE(Is(busy.error(), ErrAlreadyStarting));
  EXPECT_EQ(rt->Settings().image, "ollama/ollama:latest");  // unchanged
  EXPECT_FALSE(rt->Settings().gpu);
  // Stopping with no container is no error and remembers the wish.
  ASSERT_TRUE(rt->Stop(Context::Background()));
  EXPECT_FALSE(rt->Settings().wantRunning);
  EXPECT_EQ(rt->Status(Context::Background()).state, "absent");
}

TEST(Runtime, ModelPullsEndInSuccessOrAPlainFailure) {
  FakeOllama ollama;
  testutil::TempDir dir;
  auto rt = NewRuntime(Config(dir, ollama.Base()), nullptr, Hooks());
  auto wait_done = [&](const std::string& tag) {
    for (int i = 0; i < 600; ++i) {
      auto st = rt->Status(Context::Background());
      if (auto it = st.modelPulls.find(tag); it != st.modelPulls.end() && (it->second.done || !it->second.error.empty())) {
        return it->second;
      }
      (void)Context::Background().WaitFor(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "pull of " << tag << " never ended";
    return Progress{};
  };
  EXPECT_FALSE(rt->PullModel(Context::Background(), "-bad"));
  ASSERT_TRUE(rt->PullModel(Context::Background(), "a:1"));
  Progress p = wait_done("a:1");
  EXPECT_TRUE(p.done);
  EXPECT_EQ(p.status, "success");
  EXPECT_EQ(rt->Settings().model, "a:1");  // none was chosen before

  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"{\"status\":\"pulling\"}\n", 200, "the download stream ended before Ollama reported success"},
           {"{\"status\":\"pulling\"}\n{\"error\":\"pull model manifest: file does not exist\"}\n", 200,
            "pull model manifest: file does not exist"},
           {"{\"status\":\"pulling\"}\nnot json\n{\"status\":\"success\"}\n", 200,
            "the download stream ended before Ollama reported success"},
           {"", 500, "ollama answered 500 Internal Server Error"},
       }) {
    {
      std::lock_guard lock(ollama.mu);
      ollama.pull = c.body;
      ollama.pull_status = c.status;
    }
    ASSERT_TRUE(rt->PullModel(Context::Background(), "b:1"));
    p = wait_done("b:1");
    EXPECT_EQ(p.status, "failed") << c.body;
    EXPECT_EQ(p.error, c.error) << c.body;
  }
  EXPECT_EQ(rt->Settings().model, "a:1");
}

TEST(HostServer, EnvironmentDefaults) {
  auto env = HostServeEnv({"PATH=/bin", "OLLAMA_KEEP_ALIVE=10m"}, 16);
  EXPECT_EQ(env, (std::vector<std::string>{"PATH=/bin", "OLLAMA_KEEP_ALIVE=10m", "OLLAMA_CONTEXT_LENGTH=8192",
                                           "OLLAMA_MAX_LOADED_MODELS=1"}));
  env = HostServeEnv({}, 32);
  EXPECT_EQ(env, (std::vector<std::string>{"OLLAMA_KEEP_ALIVE=3m", "OLLAMA_CONTEXT_LENGTH=8192"}));
  EXPECT_EQ(HostServeEnv({}, 0).size(), 2u);  // unknown memory: no cap
}

TEST(HostServer, StartsOnlyWhenNoneAnswersAndLogsBesideTheSettings) {
  testutil::TempDir dir;
  const std::string marker = dir.sub("started");
  const std::string bin = dir.sub("bin/ollama");
  ASSERT_TRUE(testutil::WriteFixture(bin, "#!/bin/sh\necho \"$1 $OLLAMA_KEEP_ALIVE\" > " + marker +
                                              "\necho serving-log-line\nexit 0\n",
                                     0755));
  {
    FakeOllama ollama;
    auto cfg = Config(dir, ollama.Base());
    cfg.HostBinary = [bin] { return bin; };
    auto rt = NewRuntime(cfg, nullptr, Hooks());
    ASSERT_TRUE(rt->StartHost(Context::Background()));
    EXPECT_FALSE(base::Exists(marker));  // one answers already: nothing started
  }
  auto cfg = Config(dir, DeadBase());
  auto rt = NewRuntime(cfg, nullptr, Hooks());
  EXPECT_TRUE(Is(rt->StartHost(Context::Background()).error(), ErrNoHostBinary));
  cfg.HostBinary = [bin] { return bin; };
  rt = NewRuntime(cfg, nullptr, Hooks());
  auto r = rt->StartHost(Context::Background());
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrHostNoAnswer)) << r.error().Message();
  auto said = base::ReadFile(marker);
  ASSERT_TRUE(said);
  EXPECT_EQ(*said, "serve 3m\n");
  auto log = base::ReadFile(dir.sub("local-ai/ollama-host.log"));
  ASSERT_TRUE(log);
  EXPECT_NE(log->find("serving-log-line"), std::string::npos);
}

TEST(Room, TheRuleInSigned64Bit) {
  constexpr int64_t kGiB = 1048576;  // in kB
  struct Case {
    int64_t total, avail;
    bool loaded;
    int64_t size, heavy;
    bool ok, unload;
    std::string reason;
  };
  for (const Case& c : std::vector<Case>{
           {16 * kGiB, 1572864, true, 0, 0, false, true, "memory tight: 9% free with the model loaded, unloading it"},
           {100, 15, true, 0, 1, false, true, "1 heavy agent command(s) running and 15% free, unloading the model"},
           {100, 15, true, 0, 0, true, false, ""},
           {16 * kGiB, 8 * kGiB, false, 0, 0, false, false,
            "memory tight: 50% free, loading the model (6.0 GB) would leave less than 20%"},
           {16 * kGiB, 8 * kGiB, false, 0, 2, false, false,
            "memory tight: 50% free, loading the model (6.0 GB) would leave less than 40% while 2 heavy agent "
            "command(s) run"},
           {100, 30, false, 10, 0, true, false, ""},  // exactly 20 % left is allowed
           {0, 5, false, 0, 0, true, false, ""},       // unknown figures
           // Figures that would wrap in a narrower or unchecked product.
           {INT64_MAX, INT64_MAX, false, INT64_MAX, 0, false, false, ""},
           {INT64_MAX / 2, INT64_MAX / 3, false, -5, 0, true, false, ""},
       }) {
    stats::Machine m;
    m.MemTotalKb = c.total;
    m.MemAvailKb = c.avail;
    const RoomVerdict v = Room(m, c.loaded, c.size, c.heavy);
    EXPECT_EQ(v.ok, c.ok) << c.total << " " << c.avail << " " << c.size;
    EXPECT_EQ(v.unload, c.unload) << c.total << " " << c.avail;
    if (!c.reason.empty()) {
      EXPECT_EQ(v.reason, c.reason);
    }
  }
  EXPECT_TRUE(sameModel("qwen", "qwen:latest"));
  EXPECT_FALSE(sameModel("qwen", "qwen:7b"));
  EXPECT_FALSE(sameModel("", ""));
}

TEST(Room, HeavySlotsCountLiveRecentHolders) {
  testutil::TempDir dir;
  const std::string dot = dir.sub(".quorvel");
  ASSERT_TRUE(base::MkdirAll(dot + "/heavy", 0700));
  const base::Time now = base::Time::FromUnixMilli(int64_t{1800000000000});
  const int64_t ms = now.UnixMilli();
  const int64_t live = ::getpid();
  auto put = [](const std::string& p, const std::string& text) { ASSERT_TRUE(base::WriteFileAtomic(p, text, 0600)); };
  put(dot + "/turbo.lock", fmt::format(R"({{"pid":{}}})", live));                                  // counts, no age
  put(dot + "/heavy/slot-a", fmt::format(R"({{"pid":{},"at":{}}})", live, ms - 3 * 3600 * 1000));  // exactly 3 h
  put(dot + "/heavy/slot-old", fmt::format(R"({{"pid":{},"at":{}}})", live, ms - 3 * 3600 * 1000 - 1000));
  put(dot + "/heavy/slot-dead", R"({"pid":2147483646})");
  put(dot + "/heavy/slot-zero", R"({"pid":0})");
  put(dot + "/heavy/slot-bad", "not json");
  put(dot + "/heavy/slot-empty", "");
  put(dot + "/heavy/other", fmt::format(R"({{"pid":{}}})", live));  // not a slot name
  ASSERT_EQ(::mkfifo((dot + "/heavy/slot-fifo").c_str(), 0600), 0);  // read as missing, never blocks
  auto alive = [live](int64_t pid) { return pid == live; };
  EXPECT_EQ(heavyHeld(dir.path(), now, alive), 2);
  EXPECT_EQ(heavyHeld("", now, alive), 0);
  EXPECT_TRUE(pidAlive(live));
  EXPECT_FALSE(pidAlive(0));
  EXPECT_FALSE(pidAlive(int64_t{1} << 40));
  EXPECT_TRUE(pidAlive(1));  // another user's process: refused, yet alive
}

TEST(Runtime, NothingAnywhereIsTheAbsentStatus) {
  testutil::TempDir dir;
  auto rt = NewRuntime(Config(dir, DeadBase()), nullptr, Hooks());
  const Status s = rt->Status(Context::Background());
  EXPECT_EQ(s.state, "absent");
  EXPECT_FALSE(s.dockerAvailable);
  EXPECT_EQ(s.dockerReason, "no docker socket on this machine");
  EXPECT_EQ(s.endpointKind, "none");
  EXPECT_EQ(s.situation, "absent");
  EXPECT_EQ(s.host.reason, "no ollama binary in the usual places on this machine");
  EXPECT_FALSE(s.memory.has_value());
  // A 4 GB budget: the smallest class, its light model to be fetched.
  EXPECT_EQ(s.suggest.Class, "local-s");
  EXPECT_EQ(s.model, "");
  ASSERT_TRUE(s.plan);
  EXPECT_EQ(s.plan->model, "granite4:tiny-h");
  EXPECT_EQ(s.plan->modelBytes, static_cast<int64_t>(4.2 * 1073741824.0));
  EXPECT_EQ(s.plan->needBytes, 167470715 + 571473920 + s.plan->modelBytes);
  EXPECT_TRUE(s.plan->start);
  EXPECT_EQ(s.plan->installDir, dir.sub("local-ai/ollama"));
  EXPECT_TRUE(s.plan->enough);

  const Json j = ToJSON(s);
  EXPECT_EQ(base::Marshal(j["models"]), "[]");
  EXPECT_EQ(base::Marshal(j["modelPulls"]), "{}");
  EXPECT_EQ(base::Marshal(j["room"]), R"({"totalGb":16,"freeGb":8,"reservePct":20})");
  EXPECT_EQ(j["foregroundKeepAlive"].as_string(), "5m");
  EXPECT_EQ(base::Marshal(j["plan"]["install"]), R"({"version":"0.40.1","bytes":167470715,"unpackedBytes":571473920})");
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"dockerAvailable", "dockerReason", "container", "image", "port", "gpu",
                                            "state", "endpoint", "endpointKind", "model", "models", "modelPulls",
                                            "situation", "host", "hardware", "suggest", "plan", "room",
                                            "foregroundKeepAlive"}));
}

TEST(Runtime, TheHostServerIsFollowed) {
  testutil::TempDir dir;
  FakeOllama ollama;
  auto rt = NewRuntime(Config(dir, ollama.Base() + "/"), nullptr, Hooks());
  const Status s = rt->Status(Context::Background());
  EXPECT_EQ(s.endpoint, ollama.Base());
  EXPECT_EQ(s.endpointKind, "host");
  EXPECT_EQ(s.situation, "running");
  EXPECT_EQ(s.models, (std::vector<std::string>{"granite4:tiny-h:latest", "zeta:1"}));
  // The light pick of the smallest class is installed: it is the model.
  EXPECT_EQ(s.model, "granite4:tiny-h");
  EXPECT_TRUE(s.suggest.Light.Present);
  EXPECT_TRUE(s.host.running);
  EXPECT_TRUE(s.host.reason.empty());
  ASSERT_TRUE(s.memory);
  EXPECT_EQ(base::Marshal(ToJSON(*s.memory)),
            R"({"loaded":[{"name":"zeta:1","sizeGb":3,"expiresAt":"2026-12-19T10:00:00Z"}],)"
            R"("sizesGb":{"granite4:tiny-h:latest":4.2,"zeta:1":2}})");
  // Nothing to set up: a server answers and has models.
  EXPECT_FALSE(s.plan);

  // An answer that does not decode leaves the rest of the status whole.
  {
    std::lock_guard lock(ollama.mu);
    ollama.tags = R"({"models":"oops"})";
    ollama.ps = "[";
  }
  const Status broken = rt->Status(Context::Background());
  EXPECT_EQ(broken.endpointKind, "host");
  EXPECT_TRUE(broken.models.empty());
  ASSERT_TRUE(broken.memory);
  EXPECT_TRUE(broken.memory->loaded.empty());
  EXPECT_EQ(broken.situation, "running");
  EXPECT_EQ(broken.suggest.Class, "local-s");
}

TEST(Runtime, ContainerWinsAndItsStatesAreRead) {
  testutil::TempDir dir;
  FakeOllama container;
  FakeOllama host;
  auto docker = std::make_shared<FakeDocker>();
  docker->container = Container{"c1", "ollama/ollama:latest", "running"};
  RuntimeConfig cfg = Config(dir, host.Base());
  cfg.Port = container.server.Port();
  auto rt = NewRuntime(cfg, docker, Hooks());

  Status s = rt->Status(Context::Background());
  EXPECT_TRUE(s.dockerAvailable);
  EXPECT_EQ(s.state, "running");
  EXPECT_EQ(s.endpointKind, "container");
  EXPECT_EQ(s.endpoint, container.Base());
  EXPECT_EQ(rt->Endpoint(Context::Background()).second, "container");

  // The container runs but its server does not answer: the host serves.
  container.version_status = 503;
  s = rt->Status(Context::Background());
  EXPECT_EQ(s.state, "running");
  EXPECT_EQ(s.endpointKind, "host");
  EXPECT_EQ(s.situation, "running");

  // A start under way while the container runs: "starting", and only the
  // host can be the endpoint.
  container.version_status = 200;
  rt->noteContainer("starting", "");
  s = rt->Status(Context::Background());
  EXPECT_EQ(s.state, "starting");
  EXPECT_EQ(s.endpointKind, "host");

  // The last start failed and the container is stopped: "error" with it.
  docker->container->State = "exited";
  rt->noteContainer("", "port is taken");
  s = rt->Status(Context::Background());
  EXPECT_EQ(s.state, "error");
  EXPECT_EQ(s.error, "port is taken");

  // The engine fails its lookup: its text, and the host is still probed.
  rt->noteContainer("", "");
  docker->fail = Error("docker: engine gone");
  s = rt->Status(Context::Background());
  EXPECT_FALSE(s.dockerAvailable);
  EXPECT_EQ(s.dockerReason, "docker: engine gone");
  EXPECT_EQ(s.state, "absent");
  EXPECT_EQ(s.endpointKind, "host");

  // Only the engine: the container can be had.
  docker->fail.reset();
  docker->container.reset();
  RuntimeConfig no_host = Config(dir, "");
  auto only_docker = NewRuntime(no_host, docker, Hooks());
  s = only_docker->Status(Context::Background());
  EXPECT_EQ(s.situation, "container_available");
  EXPECT_EQ(s.host.endpoint, "http://127.0.0.1:11434");
}

TEST(Runtime, InstalledButNotRunningAndAManagedInstall) {
  testutil::TempDir dir;
  RuntimeConfig cfg = Config(dir, DeadBase());
  cfg.HostBinary = nullptr;
  auto rt = NewRuntime(cfg, nullptr, Hooks());
  // Managed installs of 0.9.0 and 0.10.0, and a staging folder left over.
  const std::string root = dir.sub("local-ai/ollama");
  for (const char* v : {"0.9.0", "0.10.0", "0.10.0.staging", "0.11.0"}) {
    ASSERT_TRUE(base::MkdirAll(base::Join(root, v)));
    if (std::string(v) != "0.11.0") {  // 0.11.0 holds no program
      ASSERT_TRUE(base::WriteFileAtomic(base::Join(root, v, "ollama"), "#!/bin/sh\n", 0755));
    }
  }
  const Status s = rt->Status(Context::Background());
  const std::string machine_copy = FindHostBinary();
  if (!machine_copy.empty()) GTEST_SKIP() << "this machine has an Ollama program: " << machine_copy;
  EXPECT_EQ(s.host.binary, base::Join(root, "0.10.0", "ollama"));
  EXPECT_EQ(s.situation, "installed_not_running");
  EXPECT_EQ(s.host.reason, "ollama is installed but its server is not running");
  // A program is there: the setup would only start it and fetch a model.
  ASSERT_TRUE(s.plan);
  EXPECT_FALSE(s.plan->install);
  EXPECT_TRUE(s.plan->start);
  EXPECT_EQ(s.plan->needBytes, s.plan->modelBytes);
}

TEST(Runtime, PlanMeasuresTheDiskWithRoomToSpare) {
  testutil::TempDir dir;
  constexpr int64_t kGiB = int64_t{1} << 30;
  // What the plan needs with nothing installed, plus 1 GiB: short of the
  // 2 GiB that must stay free.
  const int64_t need = 167470715 + 571473920 + static_cast<int64_t>(4.2 * 1073741824.0);
  auto tight = NewRuntime(Config(dir, DeadBase()), nullptr, Hooks(need + kGiB));
  auto s = tight->Status(Context::Background());
  ASSERT_TRUE(s.plan);
  EXPECT_EQ(s.plan->freeBytes, need + kGiB);
  EXPECT_FALSE(s.plan->enough);
  auto roomy = NewRuntime(Config(dir, DeadBase()), nullptr, Hooks(need + 2 * kGiB));
  EXPECT_TRUE(roomy->Status(Context::Background()).plan->enough);
  // Without a state folder: no install folder, hence no plan at all.
  RuntimeConfig none = Config(dir, DeadBase());
  none.StatePath.clear();
  EXPECT_FALSE(NewRuntime(none, nullptr, Hooks())->Status(Context::Background()).plan);
}

TEST(Runtime, SettingsFileRoundTripsPrivately) {
  testutil::TempDir dir;
  RuntimeConfig cfg = Config(dir, "");
  cfg.Image = "my/ollama:1";
  {
    auto rt = NewRuntime(cfg, nullptr, Hooks());
    auto bad = rt->SetModel("qwen; rm -rf /");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Message(), "model must be an Ollama tag like qwen2.5-coder:7b");
    EXPECT_FALSE(base::Exists(cfg.StatePath));  // a refused name writes nothing
    ASSERT_TRUE(rt->SetModel("  qwen2.5-coder:7b "));
  }
  auto data = base::ReadFile(cfg.StatePath);
  ASSERT_TRUE(data);
  EXPECT_EQ(*data,
            "{\n  \"image\": \"my/ollama:1\",\n  \"port\": 11435,\n  \"gpu\": false,\n  \"model\": "
            "\"qwen2.5-coder:7b\",\n  \"wantRunning\": false\n}\n");
  auto st = base::Stat(cfg.StatePath);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->mode & 0777, 0600u);
  EXPECT_EQ(base::Stat(base::Dir(cfg.StatePath))->mode & 0777, 0700u);
  // No temporary stays behind.
  auto entries = base::ReadDir(base::Dir(cfg.StatePath));
  ASSERT_TRUE(entries);
  EXPECT_EQ(entries->size(), 1u);

  // Read back: a file without image and port takes the configured ones.
  ASSERT_TRUE(base::WriteFileAtomic(cfg.StatePath, R"({"model":"m:1","gpu":true})", 0600));
  auto again = NewRuntime(cfg, nullptr, Hooks());
  const Settings s = again->Settings();
  EXPECT_EQ(s.image, "my/ollama:1");
  EXPECT_EQ(s.port, 11435);
  EXPECT_TRUE(s.gpu);
  EXPECT_EQ(s.model, "m:1");
  EXPECT_FALSE(s.wantRunning);
  // A name in the file that is not a tag is no choice.
  ASSERT_TRUE(base::WriteFileAtomic(cfg.StatePath, R"x({"model":"$(reboot)"})x", 0600));
  EXPECT_EQ(NewRuntime(cfg, nullptr, Hooks())->Settings().model, "");
  // A file that is not JSON leaves the defaults.
  ASSERT_TRUE(base::WriteFileAtomic(cfg.StatePath, "not json", 0600));
  EXPECT_EQ(NewRuntime(cfg, nullptr, Hooks())->Settings().model, "");
  EXPECT_EQ(again->Status(Context::Background()).model, "m:1");
}

TEST(Runtime, ASettingsFileThatDoesNotReadIsKeptAsideWhenReplaced) {
  testutil::TempDir dir;
  RuntimeConfig cfg = Config(dir, "");
  const std::string kept = cfg.StatePath + ".broken";
  for (const std::string& broken : {std::string(R"({"model":"qwen2.5-coder:7b","gpu":tr)"), std::string("[1,2]"),
                                   std::string(size_t{2} << 20, ' ')}) {
    SCOPED_TRACE(broken.substr(0, 20));
    (void)base::Remove(kept);
    ASSERT_TRUE(base::MkdirAll(base::Dir(cfg.StatePath), 0700));
    ASSERT_TRUE(base::WriteFileAtomic(cfg.StatePath, broken, 0600));
    auto rt = NewRuntime(cfg, nullptr, Hooks());
    EXPECT_EQ(rt->Settings().model, "");
    ASSERT_TRUE(rt->SetModel("llama3.2:3b"));
    ASSERT_TRUE(rt->SetModel("llama3.2:1b"));
    EXPECT_EQ(NewRuntime(cfg, nullptr, Hooks())->Settings().model, "llama3.2:1b");
    auto aside = base::ReadFile(kept);
    ASSERT_TRUE(aside) << "the person's file was overwritten";
    EXPECT_EQ(*aside, broken);
  }
  // A missing file is no broken one.
  (void)base::Remove(kept);
  (void)base::Remove(cfg.StatePath);
  ASSERT_TRUE(NewRuntime(cfg, nullptr, Hooks())->SetModel("llama3.2:1b"));
  EXPECT_FALSE(base::Exists(kept));
}

TEST(Runtime, CachedEndpointProbesOncePerFiveSeconds) {
  testutil::TempDir dir;
  FakeOllama ollama;
  auto rt = NewRuntime(Config(dir, ollama.Base()), nullptr, Hooks());
  EXPECT_EQ(rt->CachedEndpoint(Context::Background()), (std::pair<std::string, std::string>{ollama.Base(), "host"}));
  EXPECT_EQ(rt->CachedEndpoint(Context::Background()).second, "host");
  EXPECT_EQ(ollama.versions.load(), 1);
  rt->forgetEndpoint();
  (void)rt->CachedEndpoint(Context::Background());
  EXPECT_EQ(ollama.versions.load(), 2);
}

TEST(Runtime, HardwareIsReadOnce) {
  testutil::TempDir dir;
  std::atomic<int> reads{0};
  RuntimeHooks h = Hooks();
  auto inner = h.hardware;
  h.hardware = [&reads, inner] {
    ++reads;
    return inner();
  };
  auto rt = NewRuntime(Config(dir, ""), nullptr, h);
  (void)rt->Status(Context::Background());
  (void)rt->Status(Context::Background());
  EXPECT_EQ(reads.load(), 1);
}

}  // namespace
}  // namespace qvl::localai

namespace qvl::localai {
namespace {

// The real programs of this machine: what `lspci` says of its graphics
// adapter is what the hardware reading reports, unless a card program
// answered first.
TEST(Hardware, ThisMachineThroughItsOwnPrograms) {
  if (RunningPlatform() != "linux") GTEST_SKIP() << "a Linux reading";
  const Hardware hw = ReadHardware("linux");
  EXPECT_GT(hw.RAMGb, 0);
  EXPECT_GT(hw.CPUCores, 0);
  EXPECT_FALSE(hw.Reason.empty());
  const auto [card, card_ok] = ExecRunner("nvidia-smi", {"--query-gpu=name,memory.total", "--format=csv,noheader,nounits"});
  const auto [rocm, rocm_ok] = ExecRunner("rocm-smi", {"--showproductname", "--showmeminfo", "vram", "--json"});
  if (card_ok || rocm_ok) GTEST_SKIP() << "a card program answers here";
  const auto [vga, vga_ok] = ExecRunner("sh", {"-c", "lspci | grep -iE 'vga|3d controller'"});
  if (vga_ok && !base::TrimSpace(vga).empty()) {
    EXPECT_EQ(hw.Accel.Source, "lspci");
    EXPECT_TRUE(base::Contains(vga, hw.Accel.Kind == "none" ? hw.Accel.Name.substr(27, 4) : hw.Accel.Name.substr(0, 4)))
        << vga << " / " << hw.Accel.Name;
  } else {
    EXPECT_EQ(hw.Accel.Kind, "none");
    EXPECT_EQ(hw.Accel.Source, "none");
    EXPECT_EQ(hw.BudgetGb, std::min(std::trunc(0.4 * hw.RAMGb * 10 + 0.5) / 10, 4.0));
  }
}

}  // namespace
}  // namespace qvl::localai

#include "platform/net/client.hpp"
#include "runner/internal/models/localai/routes.hpp"

namespace qvl::localai {
namespace {

// Serves one route's method table on loopback.
struct Route {
  runnerkit::Methods methods;
  net::testing::TestServer server{[this](net::ResponseWriter& w, net::Request& r) { methods.at(r.Method())(w, r); }};
  net::ClientResponse Do(std::string method, std::string body = "") {
    net::ClientRequest req;
    req.method = std::move(method);
    req.url = server.URL("/");
    req.body = std::move(body);
    req.timeout = std::chrono::seconds(30);
    auto resp = net::Client().Do(Context::Background(), req);
    EXPECT_TRUE(resp) << resp.error().Message();
    return resp ? *resp : net::ClientResponse{};
  }
};

// A request body and the answer it must get: the status and, when given,
// the message of the reply.
struct BodyCase {
  std::string body;
  int status;
  std::string message;
};

// Posts each body to `route` and checks the answer.
void ExpectBodies(Route& route, std::initializer_list<BodyCase> cases) {
  for (const BodyCase& c : cases) {
    auto r = route.Do("POST", c.body);
    const std::string shown = c.body.substr(0, 60);
    EXPECT_EQ(r.status, c.status) << shown;
    if (!c.message.empty()) {
      EXPECT_EQ(base::Unmarshal(r.body)->value("message", ""), c.message) << shown;
    }
  }
}

TEST(Routes, WithoutARuntimeTheyAnswerUnavailable) {
  Route status{RuntimeRoute(nullptr)};
  auto r = status.Do("GET");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, R"({"error":"local_ai_unavailable","message":"this runner was started without local AI tools"})"
                    "\n");
  Route model{ModelRoute(nullptr)};
  EXPECT_EQ(model.Do("POST", R"({"model":"a:1"})").status, 503);
}

TEST(Routes, ModelBodies) {
  testutil::TempDir dir;
  std::shared_ptr<Runtime> rt = NewRuntime(Config(dir, ""), nullptr, Hooks());
  Route model{ModelRoute(rt)};
  ExpectBodies(model, {
                          {"", 400, "body must be JSON with model"},
                          {R"({"model":7})", 400, "body must be JSON with model"},
                          {R"({"model":"-x"})", 400, "model must be an Ollama tag like qwen2.5-coder:7b"},
                          {R"({"model":"a\u0000b"})", 400, "model must be an Ollama tag like qwen2.5-coder:7b"},
                          {R"({"model":"qwen2.5-coder:7b","other":1})", 200, ""},
                      });
  EXPECT_EQ(rt->Settings().model, "qwen2.5-coder:7b");
  // A body past the decoder's limit is answered as too large.
  EXPECT_EQ(model.Do("POST", R"({"model":")" + std::string(size_t{2} << 20, 'a') + R"("})").status, 413);
}

TEST(Routes, AControlBodyMayBeLeftOutButNotMalformed) {
  testutil::TempDir dir;
  Route stop{StopRoute(NewRuntime(Config(dir, ""), nullptr, Hooks()), nullptr)};
  // Up to 64 KiB is read: a padded body just inside it counts, one byte more is refused.
  const std::string object = R"({"by":"x"})";
  const std::string at_limit = object + std::string((size_t{64} << 10) - object.size(), ' ');
  const std::string ask = "repeat with {\"confirm\":true} to stop the local model container";
  ExpectBodies(stop, {
                         {"", 409, ask},
                         {" \n\t", 409, ask},
                         {at_limit, 409, ask},
                         {at_limit + " ", 400, "body must be JSON"},
                         {"[1]", 400, "body must be JSON"},
                         {R"("x")", 400, "body must be JSON"},
                         {"{", 400, "body must be JSON"},
                         {R"({"confirm":"yes"})", 400, "body must be JSON"},
                     });
}

// ---- the one-step setup ----

TEST(Setup, OnlyAPackageWithAPinnedDigestIsInstallable) {
  const std::string sum(64, 'a');
  struct Case {
    RuntimePackage p;
    bool ok;
  };
  const Case cases[] = {
      {{.Version = "1.2.3", .URL = "https://h/o.tgz", .SHA256 = sum}, true},
      {{.Version = "1.2.3", .URL = "http://127.0.0.1:9/o.tgz", .SHA256 = base::ToUpper(sum)}, true},
      {DefaultPackage(), false},  // its digest is not pinned in this build
      {{.Version = "1.2.3", .URL = "https://h/o.tgz", .SHA256 = sum.substr(1)}, false},
      {{.Version = "1.2.3", .URL = "https://h/o.tgz", .SHA256 = std::string(63, 'a') + "g"}, false},
      {{.Version = "1.2.3", .URL = "file:///tmp/o.tgz", .SHA256 = sum}, false},
      {{.Version = "1.2.3", .URL = "https://h/o .tgz", .SHA256 = sum}, false},
      {{.Version = "..", .URL = "https://h/o.tgz", .SHA256 = sum}, false},
      {{.Version = "a/b", .URL = "https://h/o.tgz", .SHA256 = sum}, false},
      {{.Version = "", .URL = "https://h/o.tgz", .SHA256 = sum}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(Installable(c.p), c.ok) << c.p.Version << " " << c.p.URL << " " << c.p.SHA256;
}

TEST(Setup, UnpackKeepsEverythingInsideAndPrivate) {
  using engines::tartest::Member;
  testutil::TempDir dir;
  const std::string archive = dir.sub("o.tgz");
  auto unpack = [&](const std::vector<Member>& members) {
    EXPECT_TRUE(base::WriteFileAtomic(archive, engines::tartest::TarGz(members), 0600));
    (void)base::RemoveAll(dir.sub("out"));
    return UnpackTgz(archive, dir.sub("out"));
  };
  ASSERT_TRUE(unpack({{"./ollama", '0', "#!/bin/sh\n", 0751},
                      {"lib", '5', "", 0755},
                      {"lib/a.so", '0', "a", 0644},
                      {"lib/cur", '2', "", 0777, "a.so"},
                      {"up", '2', "", 0777, "lib/../lib/a.so"}}));
  struct stat st {};
  ASSERT_EQ(::stat(dir.sub("out/ollama").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(dir.sub("out/lib/a.so").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.sub("out/lib").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(*base::ReadFile(dir.sub("out/up")), "a");

  const std::string unsafe(errUnsafeArchivePath.message);
  struct Case {
    std::string what;
    std::vector<Member> members;
  };
  const std::vector<Case> refused = {
      {"a leading ..", {{"../x", '0', "evil"}}},
      {"a climbing name", {{"a/../../x", '0', "evil"}}},
      {"an absolute name", {{"/tmp/x", '0', "evil"}}},
      {"an absolute link", {{"etc", '2', "", 0777, "/etc"}}},
      {"a link that climbs out", {{"d", '5'}, {"d/up", '2', "", 0777, "../../x"}}},
      {"a hard link", {{"f", '0', "f"}, {"h", '1', "", 0644, "f"}}},
      {"a FIFO", {{"p", '6'}}},
      {"a write through its own link", {{"d", '5'}, {"l", '2', "", 0777, "d"}, {"l/f", '0', "x"}}},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    auto r = unpack(c.members);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), errUnsafeArchivePath));
    EXPECT_EQ(r.error().Message(), unsafe);
    EXPECT_FALSE(base::Exists(dir.sub("x")));
  }

  // Not gzip, or cut short.
  ASSERT_TRUE(base::WriteFileAtomic(archive, engines::tartest::Tar({{"ollama", '0', "x"}}), 0600));
  auto plain = UnpackTgz(archive, dir.sub("out2"));
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().Message(), "the Ollama archive is not a gzip archive: gzip: invalid header");
  const std::string whole = engines::tartest::TarGz({{"ollama", '0', std::string(100000, 'x')}});
  ASSERT_TRUE(base::WriteFileAtomic(archive, whole.substr(0, whole.size() / 2), 0600));
  auto cut = UnpackTgz(archive, dir.sub("out3"));
  ASSERT_FALSE(cut);
  EXPECT_TRUE(base::HasPrefix(cut.error().Message(), "the Ollama archive is damaged: ")) << cut.error().Message();
}

TEST(Setup, UpRefusesWhatItCannotDoBeforeAnythingStarts) {
  testutil::TempDir dir;
  constexpr int64_t kGiB = int64_t{1} << 30;
  const int64_t model_bytes = static_cast<int64_t>(4.2 * static_cast<double>(kGiB));
  // 10 GiB needed and 11 GiB free: short of the 2 GiB that stay free.
  RuntimeConfig cfg = Config(dir, DeadBase());
  cfg.Package = RuntimePackage{.Version = "1.0.0",
                               .URL = "http://127.0.0.1:9/o.tgz",
                               .SHA256 = std::string(64, 'b'),
                               .Bytes = 10 * kGiB - 4096 - model_bytes,
                               .UnpackedBytes = 4096};
  auto tight = NewRuntime(cfg, nullptr, Hooks(11 * kGiB));
  ASSERT_EQ(tight->Status(Context::Background()).plan->needBytes, 10 * kGiB);
  auto r = tight->Up(Context::Background(), "person");
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrNoSpace));
  EXPECT_EQ(r.error().Message(),
            "not enough free disk space to turn on the local model: it needs 12 GB and this disk has 11 GB free");
  EXPECT_FALSE(tight->Status(Context::Background()).setup);

  // The built-in package has no pinned digest here: nothing is fetched.
  auto unpinned = NewRuntime(Config(dir, DeadBase()), nullptr, Hooks());
  r = unpinned->Up(Context::Background(), "person");
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrNoPackage));
  EXPECT_TRUE(base::Contains(r.error().Message(), "(" + engines::BuildKey() + ")")) << r.error().Message();
  EXPECT_FALSE(unpinned->Status(Context::Background()).setup);
  EXPECT_FALSE(base::Exists(dir.sub("local-ai/ollama")));
  // On a disk too full as well, the missing package is what is said: no
  // free space would make it installable.
  r = NewRuntime(Config(dir, DeadBase()), nullptr, Hooks(kGiB))->Up(Context::Background(), "person");
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrNoPackage)) << r.error().Message();

  // Everything in place: already on. Nothing and nowhere to install: no
  // program.
  FakeOllama ollama;
  RuntimeConfig on = Config(dir, ollama.Base());
  on.HostBinary = [] { return std::string("/opt/ollama"); };
  r = NewRuntime(on, nullptr, Hooks())->Up(Context::Background(), "person");
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrAlreadyOn));
  RuntimeConfig nowhere = Config(dir, DeadBase());
  nowhere.StatePath.clear();
  r = NewRuntime(nowhere, nullptr, Hooks())->Up(Context::Background(), "person");
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrNoHostBinary));
}

TEST(Setup, UpRouteAsksFirstAndNamesItsRefusals) {
  testutil::TempDir dir;
  std::shared_ptr<Runtime> rt = NewRuntime(Config(dir, DeadBase()), nullptr, Hooks());
  Route up{UpRoute(rt, nullptr)};
  auto ask = up.Do("POST", "");
  ASSERT_EQ(ask.status, 409) << ask.body;
  auto asked = base::Unmarshal(ask.body);
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->value("error", ""), "needs_confirmation");
  EXPECT_EQ(asked->value("action", ""), "up");
  EXPECT_EQ((*asked)["plan"]["install"]["version"].as_string(), "0.40.1");
  EXPECT_EQ(up.Do("POST", R"({"confirm":"yes"})").status, 400);
  EXPECT_EQ(up.Do("POST", R"({"by":7})").status, 400);
  auto refused = up.Do("POST", R"({"confirm":true,"by":"night shift"})");
  EXPECT_EQ(refused.status, 503) << refused.body;
  EXPECT_EQ(base::Unmarshal(refused.body)->value("error", ""), "no_package");
  // Nothing to do: the status, without asking.
  FakeOllama ollama;
  RuntimeConfig on = Config(dir, ollama.Base());
  on.HostBinary = [] { return std::string("/opt/ollama"); };
  Route done{UpRoute(NewRuntime(on, nullptr, Hooks()), nullptr)};
  auto st = done.Do("POST", "");
  EXPECT_EQ(st.status, 200) << st.body;
  EXPECT_EQ(base::Unmarshal(st.body)->value("situation", ""), "running");
}

// ---- the room check the runner hands out ----

TEST(Room, TheCheckUnloadsAModelThatMustGoAndSaysWhy) {
  testutil::TempDir home;
  std::mutex mu;
  std::vector<std::string> unloads;
  int unload_status = 200;
  std::string ps = R"({"models":[{"name":"zeta:1","size":3221225472,"context_length":8192}]})";
  net::testing::TestServer ollama{[&](net::ResponseWriter& w, net::Request& r) {
    std::lock_guard lock(mu);
    if (r.Path() == "/api/ps") {
      (void)w.Write(ps);
    } else if (r.Path() == "/api/tags") {
      (void)w.Write(R"({"models":[{"name":"zeta:1","size":3221225472}]})");
    } else if (r.Path() == "/api/generate") {
      auto b = r.ReadBody(4096);
      unloads.push_back(b ? *b : "");
      w.WriteHeader(unload_status);
    } else {
      w.WriteHeader(404);
    }
  }};
  stats::Machine m = Mem(10000000, 1500000);  // 15 % free
  std::vector<std::string> failed;
  auto check = NewRoomCheck(
      home.path(), [&](const Context&) { return m; },
      [&](std::string_view model, const Error& e) { failed.push_back(std::string(model) + ": " + e.Message()); });
  const std::string base = ollama.URL("");

  // Loaded at 15 % free: fine alone, unloaded while a heavy command runs.
  EXPECT_TRUE(check(Context::Background(), base, "zeta:1").ok);
  ASSERT_TRUE(base::MkdirAll(home.sub(".quorvel/heavy"), 0700));
  ASSERT_TRUE(base::WriteFileAtomic(home.sub(".quorvel/heavy/slot-1"), fmt::format(R"({{"pid":{}}})", ::getpid())));
  RoomVerdict v = check(Context::Background(), base, "zeta:1");
  EXPECT_FALSE(v.ok);
  EXPECT_TRUE(v.unload);
  EXPECT_EQ(v.reason, "1 heavy agent command(s) running and 15% free, unloading the model");
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(unloads.size(), 1u);
    EXPECT_EQ(unloads[0], R"({"keep_alive":0,"model":"zeta:1"})");
  }
  EXPECT_TRUE(failed.empty());
  // An unload the server refuses is handed back to the caller.
  {
    std::lock_guard lock(mu);
    unload_status = 500;
  }
  (void)check(Context::Background(), base, "zeta:1");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0], "zeta:1: unload zeta:1: 500 Internal Server Error");

  // Not loaded: the size from the list decides; nothing is unloaded.
  {
    std::lock_guard lock(mu);
    ps = R"({"models":[]})";
    unloads.clear();
  }
  m = Mem(16777216, 12582912);  // 75 % free, 3 GB to load
  v = check(Context::Background(), base, "zeta:1");
  EXPECT_TRUE(v.ok) << v.reason;
  m = Mem(16777216, 4194304);
  v = check(Context::Background(), base, "zeta:1");
  EXPECT_FALSE(v.ok);
  EXPECT_FALSE(v.unload);
  EXPECT_EQ(v.reason,
            "memory tight: 25% free, loading the model (3.0 GB) would leave less than 40% while 1 heavy agent "
            "command(s) run");
  std::lock_guard lock(mu);
  EXPECT_TRUE(unloads.empty());
}

}  // namespace
}  // namespace qvl::localai

namespace qvl::localai {
namespace {

TEST(Runtime, SituationFirstMatchWins) {
  struct Case {
    std::string state, endpoint_kind, binary;
    bool blocked, docker;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {"running", "", "", true, true, "running"},
           {"absent", "host", "", true, false, "running"},
           {"absent", "none", "/usr/bin/ollama", true, true, "blocked"},
           {"absent", "", "/usr/bin/ollama", false, true, "installed_not_running"},
           {"absent", "none", "", false, true, "container_available"},
           {"error", "none", "", false, false, "absent"},
       }) {
    Status st;
    st.state = c.state;
    st.endpointKind = c.endpoint_kind;
    st.dockerAvailable = c.docker;
    HostOllama host;
    host.binary = c.binary;
    host.blocked = c.blocked;
    EXPECT_EQ(Situation(st, host), c.want) << c.state << "/" << c.endpoint_kind << "/" << c.blocked;
  }
}

}  // namespace
}  // namespace qvl::localai
