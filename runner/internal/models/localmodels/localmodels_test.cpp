#include "runner/internal/models/localmodels/localmodels.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/base64.hpp"
#include "platform/base/crypto.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/net/server.hpp"
#include "platform/net/test_support.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/corpus.hpp"
#include "platform/testutil/procnet.hpp"
#include "platform/testutil/fixture.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/models/catalog/file_server_test.hpp"
#include "runner/internal/models/catalog/signer_test.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace qvl::localmodels {
namespace {

using namespace std::chrono_literals;

// A stand-in llama-server: /health answers 200 until a file named after
// the model with ".sick" appears; POST /v1/chat/completions streams two
// events.
constexpr std::string_view kLlama = R"(#!/usr/bin/env python3
import http.server, os, sys
args = sys.argv[1:]
model = args[args.index('-m') + 1]
port = int(args[args.index('--port') + 1])
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def log_message(self, *a): pass
    def do_GET(self):
        code = 503 if os.path.exists(model + '.sick') else 200
        body = b'{"status":"ok"}'
        self.send_response(code)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)
http.server.ThreadingHTTPServer(('127.0.0.1', port), H).serve_forever()
)";

int FreePort() {
  const int port = testutil::FreePort();
  EXPECT_NE(port, 0);
  return port;
}

struct ServiceTest : ::testing::Test {
  testutil::TempDir dir{"localmodels"};
  std::vector<std::string> lines;
  std::mutex lines_mu;
  std::unique_ptr<Service> svc;

  std::string models() { return dir.path() + "/models"; }
  std::string engines() { return dir.path() + "/engines"; }

  void Make(int port = 0) {
    Config cfg{.Dir = models(), .EnginesDir = engines(), .LlamaPort = port};
    cfg.Search = [](const std::string&) { return std::string(); };
    cfg.Log = [this](std::string_view l) {
      std::lock_guard lock(lines_mu);
      lines.emplace_back(l);
    };
    cfg.Llama.poll = 50ms;
    cfg.Llama.load_limit = 60s;
    svc = std::make_unique<Service>(std::move(cfg));
  }
  // A model file and its manifest in the store.
  modelstore::Manifest Install(const std::string& id, const std::string& kind, const std::string& file,
                               const std::string& engine) {
    modelstore::Store store(models());
    catalog::Entry e;
    e.ID = id;
    e.Kind = kind;
    e.File = file;
    const std::string path = store.Path(e);
    EXPECT_TRUE(base::MkdirAll(base::Dir(path), 0755));
    EXPECT_TRUE(base::WriteFileAtomic(path, "model bytes", 0644));
    modelstore::Manifest m;
    m.ID = id;
    m.Kind = kind;
    m.Label = id;
    m.File = file;
    m.Size = 11;
    m.SHA256 = "ab";
    m.Verified = "catalog";
    m.Engine = engine;
    m.Path = path;
    m.InstalledAt = "2026-12-19T10:00:00Z";
    EXPECT_TRUE(store.Write(m));
    return m;
  }
  void Engine(const std::string& name, const std::string& body) {
    testutil::WriteScript(engines() + "/" + name + "/" + name, body);
  }
};

TEST(Human, WordsOfSizes) {
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {0, "size unknown"},        {-5, "size unknown"},      {1048575, "1023 KB"},
      {1048576, "1 MB"},          {1073741823, "1024 MB"},   {1073741824, "1.0 GB"},
      {491400032, "469 MB"},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(Human(n), want) << n;
}

TEST(Replies, SpeechAndEmbeddingLines) {
  EXPECT_EQ(*ReadSpeechReply("qvl-voice", R"({"text":"hello","language":"en"})"), "hello");
  auto err = ReadSpeechReply("qvl-voice", R"({"error":"no audio"})");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Message(), "no audio");
  auto junk = ReadSpeechReply("qvl-voice", "oops \"x\"");
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().Message(), R"(qvl-voice answered something that is not JSON: "oops \"x\"")");
  auto e = ReadEmbedReply("qvl-embed", R"({"dim":2,"vectors":[[0.5,1],[2,3]],"error":""})");
  ASSERT_TRUE(e) << e.error().Message();
  EXPECT_EQ(e->dim, 2);
  ASSERT_EQ(e->vectors.size(), 2u);
  EXPECT_FLOAT_EQ(e->vectors[1][0], 2.0f);
  for (std::string_view bad : {R"({"dim":8e80})", R"({"vectors":[[1e300]]})", R"({"vectors":[["x"]]})", "[]"}) {
    EXPECT_FALSE(ReadEmbedReply("qvl-embed", bad)) << bad;
  }
}

TEST(Replies, FuzzCorpusReplays) { testutil::ExpectCorpusReplays("/fuzz/corpus", LLVMFuzzerTestOneInput); }

TEST_F(ServiceTest, RunRefusesWhatCannotRun) {
  Make();
  Install("my-adapter", "adapter", "a.gguf", "llama-server");
  Install("tiny-chat", "llm", "t.gguf", "llama-server");
  struct Case {
    std::string id, want, reason;
  };
  const std::vector<Case> cases = {
      {"whisper-tiny", "whisper-tiny is not installed yet: `qvl models install whisper-tiny`", ""},
      {"nothing-here", "nothing-here is not installed", ""},
      {"my-adapter", "my-adapter is an adapter: it runs inside its base, `qvl models run `", ""},
  };
  for (const auto& c : cases) {
    auto r = svc->Run(Context::Background(), c.id);
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(r.error().Message(), c.want);
  }
  auto missing = svc->Run(Context::Background(), "tiny-chat");
  ASSERT_FALSE(missing);
  EXPECT_NE(engineproc::ReasonOf(missing.error()), "");
  EXPECT_TRUE(base::HasPrefix(missing.error().Message(), "tiny-chat needs llama-server, which is not on this machine: "))
      << missing.error().Message();
  EXPECT_TRUE(svc->Status().running.empty());
}

TEST_F(ServiceTest, SpeechRunsOnceAndTranscribesWithOneChannelForNone) {
  Make();
  Install("whisper-tiny", "speech", "ggml-tiny.bin", "qvl-voice");
  // Echoes each request line back inside `text`.
  Engine("qvl-voice", R"(while IFS= read -r l; do
  esc=$(printf '%s' "$l" | sed 's/\\/\\\\/g; s/"/\\"/g')
  printf '{"text":"%s","language":"en"}\n' "$esc"
done
)");
  auto none = svc->Transcribe(Context::Background(), "AAAA", 16000, 0);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "no speech model is running: `qvl models run whisper-tiny`");
  auto run = svc->Run(Context::Background(), "whisper-tiny");
  ASSERT_TRUE(run) << run.error().Message();
  EXPECT_EQ(run->state, "running");
  EXPECT_EQ(run->engine, "qvl-voice");
  auto again = svc->Run(Context::Background(), "whisper-tiny");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->pid, run->pid) << "a running model was started again";
  auto text = svc->Transcribe(Context::Background(), "AAAA", 16000, 0);
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(*text, R"({"channels":1,"pcm":"AAAA","rate":16000})");
  const Status s = svc->Status();
  ASSERT_TRUE(s.running.contains("speech"));
  bool listed = false;
  for (const auto& m : s.models) {
    if (m.manifest.ID == "whisper-tiny") {
      listed = true;
      EXPECT_EQ(m.state, "running");
      EXPECT_TRUE(m.catalog);
      EXPECT_TRUE(m.engine.Present);
    }
  }
  EXPECT_TRUE(listed);
  EXPECT_FALSE(svc->Stop("other"));
  EXPECT_TRUE(svc->Stop(""));
  EXPECT_FALSE(svc->Stop(""));
}

TEST_F(ServiceTest, AnEmbedEngineThatFailsItsWarmUpIsStoppedAndShownFailed) {
  Make();
  Install("e5-small", "embed", "e5.gguf", "qvl-embed");
  Engine("qvl-embed", R"(read l; echo '{"error":"model file is damaged"}'; cat >/dev/null
)");
  auto run = svc->Run(Context::Background(), "e5-small");
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().Message(), "model file is damaged");
  const Status s = svc->Status();
  ASSERT_TRUE(s.running.contains("embed"));
  EXPECT_EQ(s.running.at("embed").state, "failed");
  auto emb = svc->Embed(Context::Background(), "query", {"x"});
  ASSERT_FALSE(emb);
  EXPECT_EQ(emb.error().Message(), "no embedding model is running: `qvl models run e5-small`");
}

TEST_F(ServiceTest, ATickStopsALlamaServerWhoseHealthFails) {
  const int port = FreePort();
  Make(port);
  auto m = Install("tiny-chat", "llm", "t.gguf", "llama-server");
  ASSERT_TRUE(base::MkdirAll(engines() + "/llama-server", 0755));
  ASSERT_TRUE(base::WriteFileAtomic(engines() + "/llama-server/llama-server", std::string(kLlama), 0755));
  auto run = svc->Run(Context::Background(), "tiny-chat");
  ASSERT_TRUE(run) << run.error().Message();
  EXPECT_EQ(run->endpoint, "http://127.0.0.1:" + std::to_string(port));
  auto at = svc->LlamaEndpoint();
  ASSERT_TRUE(at);
  EXPECT_EQ(at->id, "tiny-chat");
  svc->Tick(Context::Background());
  ASSERT_TRUE(svc->LlamaEndpoint()) << "a healthy engine was stopped";
  ASSERT_TRUE(base::WriteFileAtomic(m.Path + ".sick", "", 0644));
  svc->Tick(Context::Background());
  EXPECT_FALSE(svc->LlamaEndpoint());
  const Status s = svc->Status();
  ASSERT_TRUE(s.running.contains("llm"));
  EXPECT_EQ(s.running.at("llm").state, "failed");
  const std::string& err = s.running.at("llm").error;
  EXPECT_TRUE(base::HasPrefix(err.substr(err.rfind('\n') + 1), "/health stopped answering at ")) << err;
}

// What a process was started with, from the system's own record.
std::vector<std::string> EnvironOf(pid_t pid) {
  auto raw = base::ReadFile("/proc/" + std::to_string(pid) + "/environ");
  EXPECT_TRUE(raw) << pid;
  return raw ? base::Split(base::TrimRightByte(*raw, '\0'), std::string_view("\0", 1)) : std::vector<std::string>{};
}

bool Carries(pid_t pid, const std::string& entry) {
  const std::vector<std::string> env = EnvironOf(pid);
  return std::find(env.begin(), env.end(), entry) != env.end();
}

// The engines carry the store's mark, and a service ends the marked
// engines an earlier runner over the same store left running (it crashed,
// or replaced itself with a new build): nothing else would ever stop them,
// and a llama-server among them holds the port.
TEST_F(ServiceTest, EnginesAnEarlierRunnerLeftAreEndedByTheNextService) {
  const std::string mark = EngineMark(models());
  EXPECT_EQ(mark, "QVL_MODELS_ENGINE=" + models());
  auto started = [](const std::string& entry) {
    proc::Command cmd{.argv = {"sleep", "60"}, .env = proc::WholeEnvironment()};
    cmd.env->push_back(entry);
    auto c = proc::Start(Context::Background(), cmd, proc::StartOptions{});
    EXPECT_TRUE(c) << c.error().Message();
    return c ? std::optional<proc::Child>(std::move(*c)) : std::nullopt;
  };
  auto left = started(mark);
  auto other = started(EngineMark(dir.path() + "/another-store"));
  ASSERT_TRUE(left && other);
  Make();
  std::optional<proc::ExitStatus> end;
  EXPECT_TRUE(testutil::Eventually([&] {
    auto st = left->TryWait();
    if (st && *st) end = **st;
    return end.has_value();
  }, 5s)) << "the engine left over from an earlier runner still runs";
  if (end) EXPECT_EQ(end->term_signal, SIGKILL);
  auto still = other->TryWait();
  ASSERT_TRUE(still);
  EXPECT_FALSE(still->has_value()) << "an engine of another store was ended";
  {
    std::lock_guard lock(lines_mu);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "models: ended 1 engine process(es) an earlier runner left running"),
              lines.end());
  }

  Install("whisper-tiny", "speech", "ggml-tiny.bin", "qvl-voice");
  Engine("qvl-voice", "cat >/dev/null\n");
  Install("e5-small", "embed", "e5.gguf", "qvl-embed");
  Engine("qvl-embed", R"(while IFS= read -r l; do echo '{"dim":1,"vectors":[[1]]}'; done
)");
  const int port = FreePort();
  svc.reset();
  Make(port);
  Install("tiny-chat", "llm", "t.gguf", "llama-server");
  ASSERT_TRUE(base::MkdirAll(engines() + "/llama-server", 0755));
  ASSERT_TRUE(base::WriteFileAtomic(engines() + "/llama-server/llama-server", std::string(kLlama), 0755));
  for (const char* id : {"whisper-tiny", "e5-small", "tiny-chat"}) {
    auto run = svc->Run(Context::Background(), id);
    ASSERT_TRUE(run) << id << ": " << run.error().Message();
    EXPECT_TRUE(Carries(static_cast<pid_t>(run->pid), mark)) << id << " carries no mark to be found by";
  }
}

// A loopback hub with one file and no large-file digest for it.
struct Hub {
  std::string bytes = std::string(300000, 'g');
  net::testing::TestServer server{[this](net::ResponseWriter& w, net::Request& r) {
    if (r.Path() == "/api/models/org/repo/tree/main") {
      (void)w.Write(R"([{"path":"m.gguf","size":)" + std::to_string(bytes.size()) + "}]");
      return;
    }
    if (r.Path() == "/org/repo/resolve/main/m.gguf") {
      w.Header().Set("Content-Length", std::to_string(bytes.size()));
      (void)w.Write(bytes);
      return;
    }
    net::Error(w, "not found", 404);
  }};
};

TEST_F(ServiceTest, AHubFileWithoutADigestInstallsAsUncheckedAndThePlanSaysSo) {
  Hub hub;
  Config cfg{.Dir = models(), .EnginesDir = engines(), .Hub = hub.server.URL("")};
  cfg.Search = [](const std::string&) { return std::string(); };
  cfg.Log = [](std::string_view) {};
  svc = std::make_unique<Service>(std::move(cfg));
  Engine("llama-server", "exit 0\n");
  auto plan = svc->Plan(Context::Background(), "org/repo:m.gguf", "");
  ASSERT_TRUE(plan) << plan.error().Message();
  EXPECT_EQ(plan->bytes, 300000);
  EXPECT_NE(plan->effect.find("m.gguf (292 KB) from 127.0.0.1:"), std::string::npos) << plan->effect;
  EXPECT_NE(plan->effect.find("its bytes cannot be checked"), std::string::npos) << plan->effect;
  auto job = svc->InstallFor("org/repo:m.gguf", "", "");
  ASSERT_TRUE(job) << job.error().Message();
  EXPECT_EQ(job->status, "starting");
  auto same = svc->InstallFor("org/repo:m.gguf", "", "");
  ASSERT_TRUE(same);
  EXPECT_EQ(same->startedAt, job->startedAt);
  Job last;
  for (int i = 0; i < 600; ++i) {
    for (const auto& j : svc->Status().jobs) {
      if (j.id == "org/repo:m.gguf") last = j;
    }
    if (last.done) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(last.done);
  EXPECT_EQ(last.status, "done") << last.error;
  EXPECT_EQ(last.percent, 100);
  auto [m, here] = modelstore::Store(models()).Read("llm", "org/repo:m.gguf");
  ASSERT_TRUE(here);
  EXPECT_EQ(m.Verified, "none");
  EXPECT_EQ(m.Size, 300000);
  auto again = svc->Plan(Context::Background(), "org/repo:m.gguf", "");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->effect, "nothing to download: m.gguf is already here and llama-server is present");
  auto bad_base = svc->InstallFor("org/repo:m.gguf", "", "qwen");
  ASSERT_FALSE(bad_base);
  EXPECT_EQ(bad_base.error().Message(), "only an adapter has a base; org/repo:m.gguf is a llm model");
}

// A signed registry may write a base model's digest in capital letters: the
// bytes are the same, so the adapter installs on that base and keeps the
// base's digest for the check at load time.
TEST_F(ServiceTest, AnAdapterWhoseBaseDigestIsInCapitalsInstallsOnThatBase) {
  catalog::testing::FileServer files;
  catalog::testing::Signer signer;
  const std::string adapter_bytes = "adapter bytes";
  files.Put("/models/style.gguf", adapter_bytes);
  const std::string base_sum = base::Sha256Hex("model bytes");
  const std::string manifest =
      R"({"version":1,"entries":[{"id":"style","kind":"adapter","label":"Style","url":")" +
      files.URL("/models/style.gguf") + R"(","file":"style.gguf","size":)" + std::to_string(adapter_bytes.size()) +
      R"(,"sha256":")" + base::Sha256Hex(adapter_bytes) + R"(","license":"MIT",)" +
      R"("requiresBase":{"id":"base-llm","sha256":")" + base::ToUpper(base_sum) + R"("}}]})";
  files.Put("/models/manifest.json", manifest);
  files.Put("/models/manifest.json.sig", signer.Sign(manifest));
  auto key = base::Base64Decode(signer.PublicBase64());
  ASSERT_TRUE(key);

  modelstore::Manifest b = Install("base-llm", "llm", "b.gguf", "llama-server");
  b.SHA256 = base_sum;
  ASSERT_TRUE(modelstore::Store(models()).Write(b));
  Engine("llama-server", "exit 0\n");
  Config cfg{.Dir = models(),
             .EnginesDir = engines(),
             .Hub = files.URL(""),
             .Registry = files.URL("/models/manifest.json"),
             .Downloads = files.URL(""),
             .RegistryKeys = {*key}};
  cfg.Search = [](const std::string&) { return std::string(); };
  cfg.Log = [](std::string_view) {};
  svc = std::make_unique<Service>(std::move(cfg));

  auto job = svc->InstallFor("style", "", "");
  ASSERT_TRUE(job) << job.error().Message();
  Job last;
  for (int i = 0; i < 600 && !last.done; ++i) {
    for (const auto& j : svc->Status().jobs) {
      if (j.id == "style") last = j;
    }
    if (!last.done) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(last.done);
  EXPECT_EQ(last.status, "done") << last.error;
  auto [m, here] = modelstore::Store(models()).Read("adapter", "style");
  ASSERT_TRUE(here);
  EXPECT_EQ(m.Base, "base-llm");
  EXPECT_EQ(m.BaseSHA256, base_sum);
}

TEST_F(ServiceTest, StatusListsInstalledThenCatalogThenJobsSortedByKind) {
  Make();
  Install("zz-embed", "embed", "z.gguf", "qvl-embed");
  Install("aa-chat", "llm", "a.gguf", "llama-server");
  const Status s = svc->Status();
  ASSERT_GT(s.models.size(), 3u);
  EXPECT_EQ(s.models.front().manifest.ID, "aa-chat");
  EXPECT_EQ(s.models.front().state, "installed");
  EXPECT_FALSE(s.models.front().catalog);
  std::vector<std::string> kinds;
  for (const auto& m : s.models) kinds.push_back(m.manifest.Kind);
  auto rank = [](const std::string& k) { return k == "llm" ? 0 : k == "adapter" ? 1 : k == "speech" ? 2 : 3; };
  EXPECT_TRUE(std::is_sorted(kinds.begin(), kinds.end(), [&](auto& a, auto& b) { return rank(a) < rank(b); }));
  EXPECT_EQ(s.engines.size(), 3u);
  const std::string json = base::Marshal(ToJSON(s));
  EXPECT_TRUE(base::HasPrefix(json, R"({"dir":")")) << json.substr(0, 80);
  EXPECT_NE(json.find(R"("state":"installed","engine":{"name":"llama-server")"), std::string::npos);
}

}  // namespace
}  // namespace qvl::localmodels
