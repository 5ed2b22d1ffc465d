// The pulse of the built qvl-runner asks another of the person's machines
// when its own has no room for its model: the machine is found through a
// loopback control plane's machine list and node proxy, and the model is
// asked there with the service token. Without a service token the look is
// skipped and says so.
#include <gtest/gtest.h>
#include <signal.h>

#include <mutex>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/testutil/testutil.hpp"
#include "tests/e2e_support.hpp"

namespace qvl {
namespace {

using namespace std::chrono_literals;
using base::Json;

constexpr const char* kToken = "pulse-elsewhere-token";

// This machine's model server: it has the pulse's model installed, far too
// big for any memory, and nothing loaded.
struct LocalOllama {
  e2e::LoopbackHost host;
  LocalOllama() {
    (void)host.mux().Handle("GET /api/version", [](net::ResponseWriter& w, net::Request&) {
      (void)w.Write(R"({"version":"0.9.0"})");
    });
    (void)host.mux().Handle("GET /api/tags", [](net::ResponseWriter& w, net::Request&) {
      (void)w.Write(R"({"models":[{"name":"huge:1","model":"huge:1","size":1125899906842624}]})");
    });
    (void)host.mux().Handle("GET /api/ps", [](net::ResponseWriter& w, net::Request&) { (void)w.Write(R"({"models":[]})"); });
    (void)host.mux().Handle("POST /api/chat", [this](net::ResponseWriter& w, net::Request&) {
      std::lock_guard l(mu);
      ++chats;
      (void)w.Write(R"({"message":{"role":"assistant","content":"[]"},"done":true})");
    });
    host.Start();
  }
  std::mutex mu;
  int chats = 0;
};

// The control plane: one other personal machine with a small model loaded
// and room to spare, reached through the node proxy.
struct Plane {
  struct Chat {
    std::string auth, model;
  };
  e2e::LoopbackHost host;
  std::mutex mu;
  std::vector<std::string> paths;
  std::vector<Chat> chats;
  Plane() {
    auto note = [this](net::Request& r) {
      std::lock_guard l(mu);
      paths.push_back(r.Method() + " " + r.Path());
    };
    (void)host.mux().Handle("GET /api/nodes", [note](net::ResponseWriter& w, net::Request& r) {
      note(r);
      (void)w.Write(R"({"devices":[{"id":"m2","name":"studio","status":"approved","online":true,"state":"awake",)"
                    R"("privacy":"personal"}]})");
    });
    (void)host.mux().Handle("GET /api/nodes/m2/proxy/{rest...}", [note](net::ResponseWriter& w, net::Request& r) {
      note(r);
      const std::string rest = r.PathValue("rest");
      if (rest == "computes") {
        (void)w.Write(R"({"machine":{"cpus":8,"memTotalKb":33554432,"load1":0.2,"memAvailKb":25165824}})");
      } else if (rest == "local-ai/runtime") {
        (void)w.Write(R"({"hardware":{"accel":{"kind":"apple"}}})");
      } else {
        (void)w.Write(R"({"models":[{"name":"llama3.1:latest","size":4920753328}]})");
      }
    });
    (void)host.mux().Handle("POST /api/nodes/m2/proxy/local-llm/api/chat", [this](net::ResponseWriter& w, net::Request& r) {
      auto body = base::Unmarshal(r.ReadBody(1 << 20).value_or("")).value_or(Json());
      {
        std::lock_guard l(mu);
        paths.push_back("POST " + r.Path());
        chats.push_back({r.Header().Get("Authorization"), body["model"].as_string()});
      }
      (void)w.Write(R"({"message":{"role":"assistant","content":"[]"},"done":true})");
    });
    host.Start();
  }
};

// A home with a workspace that has uncommitted work (something for the
// pulse to look at) and a night window that is never on.
void prepare(const testutil::TempDir& home) {
  const std::string repo = home.path() + "/ws/app";
  ASSERT_TRUE(base::MkdirAll(repo, 0755));
  e2e::Git(repo, {"init", "-q", "-b", "main"});
  e2e::Git(repo, {"commit", "-q", "--allow-empty", "-m", "start"});
  ASSERT_TRUE(base::WriteFileAtomic(repo + "/notes.txt", "half done\n", 0644));
  ASSERT_TRUE(base::MkdirAll(home.path() + "/.quorvel", 0700));
  ASSERT_TRUE(base::WriteFileAtomic(home.path() + "/.quorvel/night.json", R"({"start":"00:00","end":"00:00"})", 0644));
}

std::vector<std::string> env(const testutil::TempDir& home, const LocalOllama& local, const Plane& plane,
                             std::string token) {
  return {"WORKSPACES_DIR=" + home.path() + "/ws", "OLLAMA_HOST=" + local.host.url(), "QUORVEL_PULSE_MODEL=huge:1",
          "QUORVEL_CONTROL_URL=" + plane.host.url(), "QUORVEL_M2M_TOKEN=" + token, "RUNNER_SELF_SWAP=off",
          "QVL_WIPGUARD=0", "QUORVEL_RUNS=off", "QUORVEL_DELEGATE=off"};
}

Json tick(const e2e::RunnerProcess& r) {
  auto resp = e2e::Call(r, kToken, "POST", "/companion/pulse/tick", "", 120s);
  return base::Unmarshal(resp.body).value_or(Json(resp.body));
}

TEST(PulseElsewhere, AMachineWithoutRoomAsksAnotherOfThePersonsMachines) {
  LocalOllama local;
  Plane plane;
  testutil::TempDir home("pulse-elsewhere-");
  prepare(home);
  e2e::RunnerProcess runner(e2e::RunnerOptions{
      .home = home.path(), .token = kToken, .env = env(home, local, plane, "svc-token"), .pipe_stderr = true});
  ASSERT_TRUE(runner.WaitHealthy());
  const Json got = tick(runner);
  {
    std::lock_guard l(plane.mu);
    ASSERT_EQ(plane.chats.size(), 1u) << base::Marshal(got) << "\n" << base::Join(plane.paths, "\n");
    EXPECT_EQ(plane.chats[0].auth, "Bearer svc-token");
    EXPECT_EQ(plane.chats[0].model, "llama3.1:latest");
    EXPECT_NE(std::find(plane.paths.begin(), plane.paths.end(), "GET /api/nodes/m2/proxy/local-llm/api/ps"),
              plane.paths.end());
  }
  {
    std::lock_guard l(local.mu);
    EXPECT_EQ(local.chats, 0) << "the model this machine has no room for was asked";
  }
  ASSERT_TRUE(runner.child().Signal(SIGTERM));
  const std::string log = runner.DrainStderr();
  EXPECT_NE(log.find("asking llama3.1:latest on studio"), std::string::npos) << log;
}

TEST(PulseElsewhere, WithoutAServiceTokenTheLookIsSkippedSayingWhy) {
  LocalOllama local;
  Plane plane;
  testutil::TempDir home("pulse-elsewhere-off-");
  prepare(home);
  e2e::RunnerProcess runner(
      e2e::RunnerOptions{.home = home.path(), .token = kToken, .env = env(home, local, plane, "")});
  ASSERT_TRUE(runner.WaitHealthy());
  const Json got = tick(runner);
  EXPECT_EQ(got["tick"]["outcome"], Json("memory tight")) << base::Marshal(got);
  EXPECT_NE(got["tick"]["reason"].as_string().find("; no service token to reach other machines"), std::string::npos)
      << base::Marshal(got);
  std::lock_guard l(plane.mu);
  EXPECT_TRUE(plane.paths.empty()) << base::Join(plane.paths, "\n");
}

}  // namespace
}  // namespace qvl
