// Background runs through the fleet routes on loopback with the stand-in
// agent: how long from POST /runs until the agent's first line reaches the
// run's events, and so how many runs start per second, in place and in a
// worktree of their own.
#include <benchmark/benchmark.h>

#include <thread>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/net/client.hpp"
#include "platform/net/mux.hpp"
#include "platform/net/server.hpp"
#include "platform/proc/proc.hpp"
#include "runner/internal/workspaces/fakeagent/fakeagent.hpp"
#include "runner/internal/workspaces/runroutes/runroutes.hpp"
#include "runner/internal/workspaces/workspace/dispatcher.hpp"

namespace {

using namespace std::chrono_literals;
using qvl::Context;

// Runs one git command in dir. The author and committer come from the environment, so commits need
// no git configuration. The result is dropped.
void git(const std::string& dir, std::vector<std::string> args) {
  args.insert(args.begin(), "git");
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "GIT_AUTHOR_NAME=B", "GIT_AUTHOR_EMAIL=b@example.com",
                                  "GIT_COMMITTER_NAME=B", "GIT_COMMITTER_EMAIL=b@example.com"};
  (void)qvl::proc::Run(Context::Background(), qvl::proc::Command{.argv = args, .dir = dir, .env = env});
}

// The wrapper given to Register: it turns a route's table of methods into one handler that looks
// up the request's method. The table is moved into the closure because the handler is used long
// after this call returns.
qvl::runnerkit::Handler plain(qvl::runnerkit::Methods m) {
  return [m = std::move(m)](qvl::net::ResponseWriter& w, qvl::net::Request& r) {
    auto it = m.find(r.Method());
    if (it != m.end()) it->second(w, r);
  };
}

// A whole fleet in one process: a workspace with one repository, the dispatcher, and a server on
// its own thread. The routes hold a bare pointer to the dispatcher, so it must outlive the serving
// thread.
struct Fleet {
  std::string dir;
  std::unique_ptr<qvl::workspace::Dispatcher> disp;
  qvl::net::Mux mux;
  std::unique_ptr<qvl::net::Server> server;
  std::jthread serving;
  std::function<void()> stop;
  int port = 0;

  Fleet() {
    dir = *qvl::base::MakeTempDir("fleet-bench-");
    const std::string repo = qvl::base::Join(dir, "ws", "proj");
    (void)qvl::base::MkdirAll(repo, 0755);
    git(repo, {"init", "-q", "-b", "main"});
    (void)qvl::base::WriteFileAtomic(qvl::base::Join(repo, "README"), "hi\n", 0644);
    git(repo, {"add", "-A"});
    // A worktree is checked out from a commit, so the repository needs one before the first run.
    git(repo, {"commit", "-q", "-m", "first"});
    const std::string claude = qvl::fakeagent::Install(qvl::base::Join(dir, "bin"), "claude");
    (void)qvl::base::WriteFileAtomic(qvl::base::Join(dir, "replay"), "{\"type\":\"result\",\"result\":\"ok\"}\n", 0644);
    ::setenv("FAKE_AGENT_REPLAY", qvl::base::Join(dir, "replay").c_str(), 1);
    // The root is the folder above the repository, which is why requests name it "proj". The 3
    // matches the three-client benchmark below.
    disp = qvl::workspace::NewDispatcher(qvl::workspace::Manager{.Root = qvl::base::Join(dir, "ws")}, nullptr, claude,
                                         "", 3, {});
    (void)disp->RestoreHistory(qvl::base::Join(dir, "ws", ".fleet-runs"));
    (void)qvl::runroutes::Register(mux, plain, disp.get());
    // Port 0 lets the system choose a free port. It is read back here, before the listener is
    // moved into the serving thread.
    auto ln = qvl::net::Listen("127.0.0.1:0");
    port = ln->Port();
    server = std::make_unique<qvl::net::Server>(mux.AsHandler());
    auto [ctx, cancel] = qvl::WithCancel(Context::Background());
    stop = cancel;
    serving = std::jthread([this, ctx = ctx, ln = std::move(*ln)]() mutable { (void)server->Serve(ctx, std::move(ln)); });
  }
  ~Fleet() {
    // The order matters: cancelling makes Serve return, the join waits for that, and only then can
    // the dispatcher go, followed by the folder it works in. Left to its own destructor, the
    // thread would be joined only after this body had finished.
    stop();
    serving.join();
    disp.reset();
    (void)qvl::base::RemoveAll(dir);
  }

  // POST /runs, then wait for the agent's first line in the run's events.
  void runOnce(const std::string& isolation) {
    qvl::net::ClientRequest req;
    req.method = "POST";
    req.url = "http://127.0.0.1:" + std::to_string(port) + "/runs";
    // The isolation word is pasted into the JSON unescaped, so it must contain no quotes or
    // backslashes.
    req.body = R"({"repoId":"proj","isolation":")" + isolation + R"(","scope":{"instruction":"go"}})";
    auto resp = qvl::net::Client().Do(Context::Background(), req);
    auto run = qvl::base::Unmarshal(resp->body);
    const std::string id = (*run)["id"].as_string();
    // Subscribes before looking at the events, so a line that arrives between the check and the
    // wait still reaches the queue. The wait lasts at most a second before the events are checked
    // again.
    auto [queue, unsubscribe] = disp->reg().subscribe(id);
    while (disp->reg().eventsFrom(id, 0).empty()) (void)queue->Wait(Context::Background(), 1s);
    unsubscribe();
  }
};

// Shared by all the variants. C++ initialises a local static once even if three threads arrive
// together, and its destructor cleans up at exit.
Fleet& fleet() {
  static Fleet f;
  return f;
}

void BM_PostToFirstByte(benchmark::State& state, const std::string& isolation) {
  Fleet& f = fleet();
  for (auto _ : state) f.runOnce(isolation);
  // Adds the runs started per second to the report.
  state.SetItemsProcessed(state.iterations());
}

// Wall time is used because the work happens in server threads and child processes, which this
// thread's CPU time would miss.
BENCHMARK_CAPTURE(BM_PostToFirstByte, inplace, std::string("inplace"))->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_PostToFirstByte, worktree, std::string("worktree"))->Unit(benchmark::kMillisecond)->UseRealTime();
// Three clients at once, as many as the fleet has slots.
BENCHMARK_CAPTURE(BM_PostToFirstByte, inplace_3_clients, std::string("inplace"))
    ->Threads(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
