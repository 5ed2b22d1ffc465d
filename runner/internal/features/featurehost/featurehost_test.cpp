#include "runner/internal/features/featurehost/featurehost.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "features/atlas/runner/atlas.hpp"
#include "features/nodes/runner/nodes.hpp"
#include "features/tv/runner/tv.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/net/http.hpp"
#include "platform/net/mux.hpp"
#include "platform/net/server.hpp"
#include "platform/runnerkit/reply.hpp"
#include "runner/internal/core/safego/safego.hpp"
#include "runner/internal/core/server/server.hpp"
#include "runner/internal/foundation/zones/zones.hpp"

namespace qvl::featurehost {
namespace {

constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

std::string Bearer() { return "Bearer " + std::string(kToken); }

// A temporary folder removed at the end of the test.
struct TempDir {
  std::string path;
  TempDir() {
    auto d = base::MakeTempDir("featurehost-test-");
    EXPECT_TRUE(d);
    path = d ? *d : "/tmp";
  }
  ~TempDir() { (void)base::RemoveAll(path); }
};

// Sets environment variables for one test and restores them afterwards.
class Env {
 public:
  void Set(const std::string& key, const std::string& value) {
    remember(key);
    ::setenv(key.c_str(), value.c_str(), 1);
  }
  void Unset(const std::string& key) {
    remember(key);
    ::unsetenv(key.c_str());
  }
  ~Env() {
    for (auto& [k, v] : saved_) {
      if (v) ::setenv(k.c_str(), v->c_str(), 1);
      else ::unsetenv(k.c_str());
    }
  }

 private:
  void remember(const std::string& key) {
    if (saved_.contains(key)) return;
    const char* v = ::getenv(key.c_str());
    saved_[key] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

// A runner whose own route groups are registered and the features mounted
// after them, on one router, as the service wiring does it.
struct Runner {
  TempDir root;
  std::unique_ptr<server::Server> srv;
  net::Mux mux;

  explicit Runner(Options opts = {}) {
    srv = server::NewServer(workspace::Manager{.Root = root.path}, std::string(kToken), {}, nullptr, {});
    auto reg = srv->Register(mux);
    EXPECT_TRUE(reg) << (reg ? "" : reg.error().Message());
    auto m = Mount(mux, *srv, std::move(opts));
    EXPECT_TRUE(m) << (m ? "" : m.error().Message());
  }

  net::ResponseRecorder Do(const std::string& method, const std::string& target, bool token = true) {
    net::Request r(method, target);
    if (token) r.Header().Set("Authorization", Bearer());
    net::ResponseRecorder w;
    mux.ServeHTTP(w, r);
    return w;
  }
};

base::Json Body(const net::ResponseRecorder& w) {
  auto j = base::Unmarshal(w.Body());
  EXPECT_TRUE(j) << w.Body();
  return j ? *j : base::Json();
}

// ---- the table ----

TEST(Features, TwentyTwoInFixedOrderWhateverOptionsHold) {
  Options with_life;
  with_life.Lifetime = Context::Background();
  for (const Options& opts : {Options{}, with_life}) {
    auto table = Features(opts);
    ASSERT_EQ(table.size(), 22u);
    for (size_t i = 0; i < table.size(); ++i) {
      EXPECT_EQ(table[i].Name, kFeatureNames[i]) << i;
      EXPECT_TRUE(table[i].Routes) << table[i].Name;
    }
    EXPECT_EQ(table[9].Name, "body");
  }
}

// ---- mounting ----

TEST(Mount, AllTwentyTwoAfterRegisterOnTheSameMux) {
  TempDir root;
  auto srv = server::NewServer(workspace::Manager{.Root = root.path}, std::string(kToken), {}, nullptr, {});
  net::Mux mux;
  ASSERT_TRUE(srv->Register(mux));
  const size_t own = mux.Patterns().size();
  auto r = Mount(mux, *srv, {});
  ASSERT_TRUE(r) << r.error().Message();
  auto patterns = mux.Patterns();
  EXPECT_GT(patterns.size(), own);
  const std::set<std::string> all(patterns.begin(), patterns.end());
  EXPECT_EQ(all.size(), patterns.size()) << "a pattern was registered twice";
  // The host's own routes and a pattern of several rows are all there.
  for (std::string p : {"/runs/account-bound", "/claude/slices", "/tune", "/tune/consent", "/tune/feedback",
                        "/tune/dataset", "/tune/dataset/build", "/tune/jobs", "/tune/jobs/{id}", "/focus",
                        "/tv/{id}/act", "/docker/containers/{id}/{action}", "/workspaces/{id}/atlas"}) {
    EXPECT_TRUE(all.contains(p)) << p;
  }
  // The account-bound route comes right after the agents feature's own.
  auto at = std::find(patterns.begin(), patterns.end(), "/runs/account-bound");
  ASSERT_NE(at, patterns.begin());
  EXPECT_EQ(*(at - 1), "/contracts/reject");
}

TEST(Mount, ASecondMountCollidesAndIsRefused) {
  Runner runner;
  auto again = Mount(runner.mux, *runner.srv, {});
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().Message().find("feature board"), std::string::npos) << again.error().Message();
}

TEST(Mount, FeatureRoutesAnswer503WithTheirCode) {
  Runner runner;
  struct Case {
    std::string method, target, code;
  };
  const std::vector<Case> cases = {
      {"GET", "/tv", std::string(features::tv::kOffCode)},
      {"POST", "/tv/abc/act", "tv_off"},
      {"GET", "/focus", "focus_off"},
      {"POST", "/contracts/confirm", "agents_off"},
      {"GET", "/docker/status", std::string(features::nodes::kOffCode)},
      {"POST", "/memory/remember", "memory_unavailable"},
      {"GET", "/workspaces/w1/atlas", "atlas_unavailable"},
      {"GET", "/workspaces/w1/estate", "estate_unavailable"},
      {"GET", "/workspaces/w1/git/status", "git_off"},
      {"GET", "/github/accounts/device/h1", "from_github_off"},
      {"PUT", "/claude/slices", "usage_off"},
      {"GET", "/tune/jobs/j1", "tune_off"},
      {"DELETE", "/image-gen/jobs/j1", "image_gen_off"},
  };
  for (const auto& c : cases) {
    auto w = runner.Do(c.method, c.target);
    EXPECT_EQ(w.Code(), 503) << c.method << " " << c.target << " " << w.Body();
    auto body = Body(w);
    EXPECT_EQ(body.value("error", ""), c.code) << c.target;
    EXPECT_FALSE(body.value("message", "").empty()) << c.target;
  }
}

TEST(Mount, FeatureRoutesAreGuarded) {
  Runner runner;
  auto w = runner.Do("GET", "/tv", false);
  EXPECT_EQ(w.Code(), 401);
  EXPECT_EQ(Body(w).value("error", ""), "unauthorized");
  // A method outside the route's table is the guard's 405.
  auto m = runner.Do("DELETE", "/tv");
  EXPECT_EQ(m.Code(), 405);
  EXPECT_EQ(Body(m).value("error", ""), "method_not_allowed");
  // The server's own groups still answer as before.
  EXPECT_EQ(runner.Do("GET", "/healthz", false).Code(), 200);
}

TEST(Mount, AccountBoundWithoutPortIsFleetDisabled) {
  Runner runner;
  auto w = runner.Do("POST", "/runs/account-bound");
  EXPECT_EQ(w.Code(), 503);
  auto body = Body(w);
  EXPECT_EQ(body.value("error", ""), "fleet_disabled");
  EXPECT_EQ(body.value("message", ""), "Run support is unavailable on this computer.");
}

struct FakeRuns : features::agents::AccountRunsPort {
  std::atomic<int> calls{0};
  void CreateAccountRun(net::ResponseWriter& w, net::Request&) override {
    ++calls;
    (void)runnerkit::WriteJSONValue(w, 200, base::Json{{"id", "run-1"}});
  }
};

TEST(Mount, AccountBoundGoesToTheGivenPort) {
  auto runs = std::make_shared<FakeRuns>();
  Options opts;
  opts.AccountRuns = runs;
  Runner runner(opts);
  auto w = runner.Do("POST", "/runs/account-bound");
  EXPECT_EQ(w.Code(), 200);
  EXPECT_EQ(Body(w).value("id", ""), "run-1");
  EXPECT_EQ(runs->calls.load(), 1);
}

// A feature host server that counts which ports it was asked for and
// offers account-bound runs itself.
struct CountingServer : Server, features::agents::AccountRunsPort {
  std::map<std::string, int> asked;
  std::shared_ptr<features::memory::Port> memory = std::make_shared<features::memory::Port>();
  std::string root = "/srv/ws";

  std::shared_ptr<features::ai::Port> AI() override { return count("AI"), nullptr; }
  std::shared_ptr<features::calls::Machine> Calls() override { return count("Calls"), nullptr; }
  std::shared_ptr<features::qor::ChatsPort> Chats() override { return count("Chats"), nullptr; }
  std::shared_ptr<features::delivery::Port> Delivery() override { return count("Delivery"), nullptr; }
  std::shared_ptr<features::nodes::DockerPort> Docker() override { return count("Docker"), nullptr; }
  std::shared_ptr<features::editor::Port> Editor() override { return count("Editor"), nullptr; }
  std::shared_ptr<features::experiments::Port> Experiments() override { return count("Experiments"), nullptr; }
  std::shared_ptr<features::from_github::Port> GitHub() override { return count("GitHub"), nullptr; }
  std::shared_ptr<features::git::Repo> GitRepo() override { return count("GitRepo"), nullptr; }
  runnerkit::Handler Guard(runnerkit::Methods methods) override {
    auto table = std::make_shared<runnerkit::Methods>(std::move(methods));
    return [table](net::ResponseWriter& w, net::Request& r) {
      auto it = table->find(r.Method());
      if (it == table->end()) return net::Error(w, "no", 405);
      it->second(w, r);
    };
  }
  std::shared_ptr<features::qor::JournalPort> JournalStream() override { return count("JournalStream"), nullptr; }
  std::shared_ptr<features::qor::Life> Life() override { return count("Life"), nullptr; }
  std::shared_ptr<features::memory::Port> Memory() override { return count("Memory"), memory; }
  std::shared_ptr<features::calls::Port> ScreenAgents() override { return count("ScreenAgents"), nullptr; }
  std::shared_ptr<features::terminal::Port> Terminal() override { return count("Terminal"), nullptr; }
  std::shared_ptr<features::git::Port> Unpushed() override { return count("Unpushed"), nullptr; }
  std::optional<std::string> Workspace(net::ResponseWriter&, std::string_view) override { return root; }
  std::optional<std::string> WorkspaceDir(net::ResponseWriter&, net::Request&) override { return root; }
  std::string WorkspacesRoot() override { return root; }

  void CreateAccountRun(net::ResponseWriter& w, net::Request&) override {
    (void)runnerkit::WriteJSONValue(w, 200, base::Json{{"by", "server"}});
  }

 private:
  void count(const std::string& name) { ++asked[name]; }
};

TEST(Mount, FillsEmptyPortsOnceAndKeepsGivenOnes) {
  CountingServer srv;
  Options opts;
  opts.GitHub = std::make_shared<features::from_github::Port>();
  opts.Docker = std::make_shared<features::nodes::DockerPort>();
  net::Mux mux;
  ASSERT_TRUE(Mount(mux, srv, opts));
  EXPECT_EQ(srv.asked.count("GitHub"), 0u);
  EXPECT_EQ(srv.asked.count("Docker"), 0u);
  for (std::string op : {"Memory", "Chats", "JournalStream", "ScreenAgents", "Unpushed", "GitRepo", "Life", "AI",
                         "Terminal", "Editor", "Delivery", "Calls", "Experiments"}) {
    EXPECT_EQ(srv.asked[op], 1) << op;
  }
  // The server that offers account-bound runs becomes AccountRuns.
  net::Request r("POST", "/runs/account-bound");
  net::ResponseRecorder w;
  mux.ServeHTTP(w, r);
  EXPECT_EQ(w.Code(), 200);
  EXPECT_EQ(Body(w).value("by", ""), "server");
}

// ---- the workspace side ----

TEST(Host, WorkspaceLookups) {
  TempDir root;
  ASSERT_TRUE(base::MkdirAll(base::Join(root.path, "w1")));
  auto srv = server::NewServer(workspace::Manager{.Root = root.path}, std::string(kToken), {}, nullptr, {});
  auto fh = ServerOf(*srv);
  auto host = NewHost(*fh);
  const std::string real_root = base::EvalSymlinks(root.path).value_or(root.path);

  net::ResponseRecorder w0;
  auto empty = host->Workspace(w0, "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, root.path);
  EXPECT_FALSE(w0.HeaderWritten());

  net::ResponseRecorder w1;
  auto ok = host->Workspace(w1, "w1");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, base::Join(real_root, "w1"));

  net::ResponseRecorder w2;
  EXPECT_FALSE(host->Workspace(w2, "../etc"));
  EXPECT_EQ(w2.Code(), 400);
  EXPECT_EQ(Body(w2).value("error", ""), "bad_request");

  net::ResponseRecorder w3;
  EXPECT_FALSE(host->Workspace(w3, "missing"));
  EXPECT_EQ(w3.Code(), 404);
  EXPECT_EQ(Body(w3).value("message", ""), "workspace not found");

  EXPECT_EQ(host->WorkspacesRoot(), root.path);

  auto bare = server::NewServer(workspace::Manager{}, std::string(kToken), {}, nullptr, {});
  EXPECT_EQ(ServerOf(*bare)->WorkspacesRoot(), "");
}

TEST(Host, DataDirUnderTheSecondRoot) {
  TempDir home;
  Env env;
  env.Set("HOME", home.path);
  auto machine = NewMachine();
  EXPECT_EQ(machine->DataDir("tv"), base::Join(home.path, ".qvl", "tv"));
  // The legacy root counts only when the first does not exist.
  ASSERT_TRUE(base::MkdirAll(base::Join(home.path, ".qx", "tv")));
  EXPECT_EQ(machine->DataDir("tv"), base::Join(home.path, ".qx", "tv"));
}

TEST(Host, GitRunsInTheFolder) {
  TempDir repo;
  auto machine = NewMachine();
  auto init = machine->Git(Context::Background(), repo.path, {"init", "-q"});
  if (!init && init.error().Message().find("not found") != std::string::npos) GTEST_SKIP() << "no git";
  ASSERT_TRUE(init) << init.error().Message();
  auto top = machine->Git(Context::Background(), repo.path, {"rev-parse", "--show-toplevel"});
  ASSERT_TRUE(top) << top.error().Message();
  EXPECT_EQ(*top, base::EvalSymlinks(repo.path).value_or(repo.path));  // trimmed, no newline
  auto bad = machine->Git(Context::Background(), repo.path, {"no-such-command"});
  EXPECT_FALSE(bad);
}

TEST(Host, GitAndItsHooksGetNoCredentials) {
  TempDir home, repo;
  Env env;
  env.Set("HOME", home.path);  // no person's git settings
  env.Set("GIT_CONFIG_NOSYSTEM", "1");
  env.Set("TERMINAL_TOKEN", "terminal-secret");
  env.Set("QUORVEL_M2M_TOKEN", "m2m-secret");
  env.Set("QVL_FEATUREHOST_ORDINARY", "passes");
  auto machine = NewMachine();
  auto init = machine->Git(Context::Background(), repo.path, {"init", "-q"});
  if (!init && init.error().Message().find("not found") != std::string::npos) GTEST_SKIP() << "no git";
  ASSERT_TRUE(init) << init.error().Message();

  // A pre-commit hook writes the environment git hands it.
  const std::string hooks = base::Join(home.path, "hooks");
  const std::string seen = base::Join(home.path, "hook-env");
  ASSERT_TRUE(base::MkdirAll(hooks));
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(hooks, "pre-commit"), "#!/bin/sh\nenv > \"" + seen + "\"\n", 0755));
  auto commit = machine->Git(Context::Background(), repo.path,
                             {"-c", "core.hooksPath=" + hooks, "-c", "user.name=t", "-c", "user.email=t@example.com",
                              "commit", "-q", "--allow-empty", "-m", "first"});
  ASSERT_TRUE(commit) << commit.error().Message();

  auto text = base::ReadFile(seen);
  ASSERT_TRUE(text) << "the hook did not run";
  std::set<std::string> lines;
  for (const auto& l : base::Split(*text, "\n")) lines.insert(l);
  EXPECT_TRUE(lines.contains("QVL_FEATUREHOST_ORDINARY=passes")) << *text;
  EXPECT_TRUE(lines.contains("GIT_TERMINAL_PROMPT=0")) << *text;  // the runner's git settings still apply
  EXPECT_FALSE(lines.contains("TERMINAL_TOKEN=terminal-secret")) << *text;
  EXPECT_FALSE(lines.contains("QUORVEL_M2M_TOKEN=m2m-secret")) << *text;
}

TEST(Host, GoRunsPanicSafeTasksThatEndWithTheMachine) {
  std::mutex mu;
  std::vector<std::string> lines;
  safego::SetLogf([&](std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  });
  std::atomic<bool> waited_out = false;
  auto machine = NewMachine();
  machine->Go(Context::Background(), "feature/wait", [&](const Context& ctx) -> Result<> {
    ctx.WaitFor(std::chrono::hours(1));  // until the machine goes
    waited_out = true;
    return Fail(ctx.Err().value_or(Error("not ended")));
  });
  machine->Go(Context::Background(), "feature/broken", [](const Context&) -> Result<> { return Failf("broken"); });
  machine->Go(Context::Background(), "feature/boom", [](const Context&) -> Result<> {
    throw std::runtime_error("boom");
  });
  machine.reset();  // ends the tasks' Context and waits for all three
  safego::SetLogf(nullptr);

  EXPECT_TRUE(waited_out);
  std::lock_guard lock(mu);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "safego: feature/broken: broken"), lines.end());
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.starts_with("safego: task feature/boom panicked"); }),
            1);
  // A task ended by its Context is not an error worth a line.
  for (const auto& l : lines) EXPECT_EQ(l.find("feature/wait"), std::string::npos) << l;
}

// ---- the egress rule ----

class MayLeaveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = base::Join(dir_.path, "zones.json");
    old_path_ = zones::SetPathFunc([this]() -> Result<std::string> { return file_; });
    old_profile_ = zones::SetProfileFunc([] { return std::string("personal"); });
  }
  void TearDown() override {
    zones::SetPathFunc(old_path_);
    zones::SetProfileFunc(old_profile_);
  }
  void WriteZones(std::string_view mode) {
    std::string body = fmt::format(R"({{"mode":"{}","entries":[{{"prefix":"/src/acme","zone":"work",)"
                                   R"("addedAt":"2026-01-01T00:00:00Z"}}]}})",
                                   mode);
    ASSERT_TRUE(base::WriteFileAtomic(file_, body + "\n", 0600));
  }

  TempDir dir_;
  std::string file_;
  zones::PathFunc old_path_;
  zones::ProfileFunc old_profile_;
};

TEST_F(MayLeaveTest, KindsZonesAndModes) {
  struct Case {
    std::string mode, kind, folder;
    bool want;
  };
  const std::vector<Case> cases = {
      {"strict", "code", "/home/me/p", true},     {"linked", "code", "/home/me/p", true},
      {"strict", "code", "/src/acme/x", false},   {"linked", "code", "/src/acme/x", false},
      {"strict", "paths", "/src/acme/x", false},  {"linked", "paths", "/src/acme/x", true},
      {"strict", "metrics", "/src/acme", true},   {"strict", "notes", "/src/acme", false},
      {"linked", "notes", "/src/acme", true},     {"linked", "recordings", "/src/acme", false},
      {"strict", "screen", "/home/me/p", false},  {"linked", "screen", "/src/acme", false},
  };
  for (const auto& c : cases) {
    WriteZones(c.mode);
    EXPECT_EQ(MayLeave(c.kind, c.folder), c.want) << c.mode << " " << c.kind << " " << c.folder;
    EXPECT_EQ(NewMachine()->MayLeave(c.kind, c.folder), c.want);
  }
}

TEST_F(MayLeaveTest, UnreadableZonesFileIsStrictAndWork) {
  ASSERT_TRUE(base::WriteFileAtomic(file_, "not json", 0600));
  EXPECT_FALSE(MayLeave("paths", "/home/me/p"));  // every folder counts as work
  EXPECT_TRUE(MayLeave("presence", "/home/me/p"));
  // The file is read on every call.
  WriteZones("linked");
  EXPECT_TRUE(MayLeave("paths", "/src/acme/x"));
}

// ---- control-plane calls ----

// A control plane played on loopback: records what it received and answers
// with a fixed status and body.
struct FakeControlPlane {
  struct Seen {
    std::string method, path, body;
    net::Header header;
  };
  std::mutex mu;
  std::vector<Seen> seen;
  int status = 200;
  std::string reply = R"({"ok":true})";
  std::unique_ptr<net::Server> server;
  std::jthread thread;
  int port = 0;

  FakeControlPlane() {
    server = std::make_unique<net::Server>([this](net::ResponseWriter& w, net::Request& r) {
      auto body = r.ReadBody(16 << 20);
      {
        std::lock_guard lock(mu);
        seen.push_back({r.Method(), r.Path(), body ? *body : "", r.Header()});
      }
      w.WriteHeader(status);
      (void)w.Write(reply);
    });
    auto ln = net::Listen("127.0.0.1:0");
    EXPECT_TRUE(ln);
    port = ln->Port();
    server->AddListener(std::move(*ln));
    thread = std::jthread([this] { (void)server->Serve(Context::Background()); });
  }
  ~FakeControlPlane() {
    server->Close();
    thread.join();
  }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port); }
  size_t Count() {
    std::lock_guard lock(mu);
    return seen.size();
  }
};

// An isolated home and credential environment pointed at the fake.
struct CloudEnv {
  TempDir home;
  Env env;
  explicit CloudEnv(const FakeControlPlane& cp, std::string base_suffix = "") {
    env.Set("HOME", home.path);
    env.Set("QUORVEL_CONTROL_URL", "  " + cp.Base() + base_suffix + "  ");
    env.Unset("QUORVEL_M2M_TOKEN");
    env.Unset("QUORVEL_LLM_KEY");
    env.Unset("ANTHROPIC_API_KEY");
  }
};

TEST(CloudDo, SendsThePartsHeadersAndBody) {
  FakeControlPlane cp;
  CloudEnv ce(cp, "/");
  ce.env.Set("QUORVEL_M2M_TOKEN", "dev-token");
  ce.env.Set("QUORVEL_LLM_KEY", "sk-model");
  EXPECT_EQ(ControlBase(), cp.Base());

  net::Header extra;
  extra.Set("X-QVL-Agent", "qvl-tasks");
  extra.Set("X-QX-Anthropic-Key", "caller-wins");
  auto r = CloudDo(Context::Background(), "POST", "/api/ask", runnerkit::CloudBody::JSON({{"subject", "a<b"}}),
                   &extra);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"ok":true})");
  ASSERT_EQ(cp.Count(), 1u);
  const auto& s = cp.seen[0];
  EXPECT_EQ(s.method, "POST");
  EXPECT_EQ(s.path, "/api/ask");
  EXPECT_EQ(s.body, R"({"subject":"a\u003cb"})");
  EXPECT_EQ(s.header.Get("Authorization"), "Bearer dev-token");
  EXPECT_EQ(s.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(s.header.Get("X-QVL-Agent"), "qvl-tasks");
  EXPECT_EQ(s.header.Values("X-QX-Anthropic-Key"), std::vector<std::string>{"caller-wins"});
}

TEST(CloudDo, BytesUnchangedAndNoContentTypeWithoutBody) {
  FakeControlPlane cp;
  CloudEnv ce(cp);
  ce.env.Set("QUORVEL_M2M_TOKEN", "dev-token");
  ASSERT_TRUE(CloudDo(Context::Background(), "PATCH", "/api/admin/notes/7", runnerkit::CloudBody::Raw("not json"),
                      nullptr));
  ASSERT_TRUE(CloudDo(Context::Background(), "GET", "/api/ctx/tree", {}, nullptr));
  ASSERT_EQ(cp.Count(), 2u);
  EXPECT_EQ(cp.seen[0].body, "not json");
  EXPECT_EQ(cp.seen[0].header.Get("Content-Type"), "application/json");
  EXPECT_EQ(cp.seen[1].body, "");
  EXPECT_FALSE(cp.seen[1].header.Has("Content-Type"));
}

TEST(CloudDo, AnyStatusComesBackWithItsBody) {
  FakeControlPlane cp;
  cp.status = 404;
  cp.reply = R"({"error":"nope"})";
  CloudEnv ce(cp);
  ce.env.Set("QUORVEL_M2M_TOKEN", "dev-token");
  auto r = CloudDo(Context::Background(), "GET", "/api/x", {}, nullptr);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, R"({"error":"nope"})");
}

TEST(CloudDo, CapsTheReplyAtEightMiB) {
  FakeControlPlane cp;
  cp.reply = std::string(kCloudReplyLimit + 12345, 'x');
  CloudEnv ce(cp);
  ce.env.Set("QUORVEL_M2M_TOKEN", "dev-token");
  auto r = CloudDo(Context::Background(), "GET", "/api/big", {}, nullptr);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body.size(), kCloudReplyLimit);
}

TEST(CloudDo, UnreachableControlPlaneIsAnError) {
  Env env;
  TempDir home;
  env.Set("HOME", home.path);
  env.Set("QUORVEL_M2M_TOKEN", "dev-token");
  env.Set("QUORVEL_CONTROL_URL", "http://127.0.0.1:1");
  auto r = CloudDo(Context::Background(), "GET", "/api/x", {}, nullptr);
  EXPECT_FALSE(r);
}

TEST(CloudDo, WithoutBearerNotLinkedAndNothingSent) {
  FakeControlPlane cp;
  CloudEnv ce(cp);
  auto cloud = NewCloud();
  for (bool model_key : {false, true}) {
    if (model_key) ce.env.Set("ANTHROPIC_API_KEY", "sk-only-a-key");
    auto r = cloud->Do(Context::Background(), "GET", "/api/x", {}, nullptr);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), runnerkit::ErrNotLinked)) << r.error().Message();
    EXPECT_EQ(r.error().Message(),
              "this machine is not linked to an account: put the device token in QUORVEL_M2M_TOKEN or "
              "~/.quorvel/m2m.token");
    // Linked agrees with Do: a model key alone is no link.
    auto linked = cloud->Linked();
    ASSERT_FALSE(linked) << "model key " << model_key;
    EXPECT_TRUE(Is(linked.error(), runnerkit::ErrNotLinked));
  }
  EXPECT_EQ(cp.Count(), 0u);

  ce.env.Set("QUORVEL_M2M_TOKEN", "dev-token");
  EXPECT_TRUE(cloud->Linked());
}

TEST(CloudDo, DeviceTokenFileLinksTheMachine) {
  FakeControlPlane cp;
  CloudEnv ce(cp);
  ASSERT_TRUE(base::MkdirAll(base::Join(ce.home.path, ".quorvel"), 0700));
  ASSERT_TRUE(base::WriteFileAtomic(base::Join(ce.home.path, ".quorvel", "m2m.token"), "file-token\n", 0600));
  auto cloud = NewCloud();
  EXPECT_TRUE(cloud->Linked());
  ASSERT_TRUE(cloud->Do(Context::Background(), "GET", "/api/x", {}, nullptr));
  ASSERT_EQ(cp.Count(), 1u);
  EXPECT_EQ(cp.seen[0].header.Get("Authorization"), "Bearer file-token");
}

TEST(CloudDo, CloudPassThroughTheMachine) {
  FakeControlPlane cp;
  cp.status = 201;
  CloudEnv ce(cp);
  auto machine = NewMachine();
  {
    net::Request r("GET", "/feedback/notes/1");
    net::ResponseRecorder w;
    ASSERT_TRUE(runnerkit::CloudPass(w, r, *machine, "GET", "/api/admin/notes/1", std::nullopt));
    EXPECT_EQ(w.Code(), 409);
    EXPECT_EQ(Body(w).value("error", ""), "device_not_linked");
  }
  ce.env.Set("QUORVEL_M2M_TOKEN", "dev-token");
  net::Request r("GET", "/feedback/notes/1");
  net::ResponseRecorder w;
  ASSERT_TRUE(runnerkit::CloudPass(w, r, *machine, "GET", "/api/admin/notes/1", std::nullopt));
  EXPECT_EQ(w.Code(), 201);
  EXPECT_EQ(w.Body(), R"({"ok":true})");
}

TEST(CloudDo, MountedFeedPassesThroughTheHostsCloud) {
  FakeControlPlane cp;
  cp.reply = R"({"projects":[]})";
  CloudEnv ce(cp);
  Runner runner;
  auto w = runner.Do("GET", "/connect/projects");
  EXPECT_EQ(w.Code(), 409);
  EXPECT_EQ(Body(w).value("error", ""), "device_not_linked");
  EXPECT_EQ(cp.Count(), 0u);
  ce.env.Set("QUORVEL_M2M_TOKEN", "dev-token");
  auto ok = runner.Do("GET", "/connect/events/p1?limit=3");
  EXPECT_EQ(ok.Code(), 200);
  EXPECT_EQ(ok.Body(), R"({"projects":[]})");
  ASSERT_EQ(cp.Count(), 1u);
  EXPECT_EQ(cp.seen[0].path, "/api/admin/notes/projects/p1/events");
  EXPECT_EQ(cp.seen[0].header.Get("Authorization"), "Bearer dev-token");
}

TEST(CloudDo, CloudCallAddsTheTasksAgent) {
  FakeControlPlane cp;
  CloudEnv ce(cp);
  ce.env.Set("QUORVEL_M2M_TOKEN", "dev-token");
  ASSERT_TRUE(cloudCall(Context::Background(), "GET", "/api/board", {}));
  ASSERT_EQ(cp.Count(), 1u);
  EXPECT_EQ(cp.seen[0].header.Get("X-QVL-Agent"), "qvl-tasks");
}

}  // namespace
}  // namespace qvl::featurehost
