// The built qvl at work on the person's other machines: the control plane
// is played on loopback (its directory, default machine and hub, and a
// proxy that hands each call to the runner of the machine it names), and
// the machines are two built qvl-runners, each with its own HOME.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <map>
#include <thread>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/test_paths.hpp"
#include "platform/base/text.hpp"
#include "platform/net/test_support.hpp"
#include "platform/net/websocket.hpp"
#include "platform/proc/proc.hpp"
#include "tests/e2e_support.hpp"

namespace qvl {
namespace {

struct Machine : e2e::WorkspacesRunner {
  Machine() : WorkspacesRunner("remote-work-", "runner-t") { Start({"SHELL=/bin/sh"}); }
};

// The control plane: machine d-a is runner A, d-b runner B.
struct Plane {
  Machine a, b;
  std::mutex mu;
  std::string preferred = "d-b";
  std::vector<std::string> seen_auth;
  std::string task_post;
  e2e::LoopbackHost host;

  Plane() {
    auto guard = [this](net::Request& r) {
      std::lock_guard lock(mu);
      seen_auth.push_back(r.Header().Get("Authorization"));
      return r.Header().Get("Authorization") == "Bearer service-t";
    };
    (void)host.mux().Handle("GET /api/nodes", [guard](net::ResponseWriter& w, net::Request& r) {
      if (!guard(r)) return w.WriteHeader(401);
      w.WriteHeader(200);
      (void)w.Write(R"({"devices":[
        {"id":"d-a","name":"studio","os":"linux","arch":"amd64","status":"approved","online":true},
        {"id":"d-b","name":"kestrel","os":"linux","status":"approved","online":true},
        {"id":"d-c","name":"attic","status":"approved","online":false,"state":"asleep"}]})");
    });
    (void)host.mux().Handle("GET /api/nodes/settings", [this, guard](net::ResponseWriter& w, net::Request& r) {
      if (!guard(r)) return w.WriteHeader(401);
      std::lock_guard lock(mu);
      w.WriteHeader(200);
      (void)w.Write(base::Marshal(base::Json(base::Json::Object{{"preferredNodeId", base::Json(preferred)}})));
    });
    (void)host.mux().Handle("PUT /api/nodes/settings", [this, guard](net::ResponseWriter& w, net::Request& r) {
      if (!guard(r)) return w.WriteHeader(401);
      auto body = r.ReadBody(1 << 16);
      auto doc = base::Unmarshal(body ? *body : "");
      std::lock_guard lock(mu);
      preferred = doc ? (*doc)["preferredNodeId"].as_string() : "?";
      w.WriteHeader(204);
    });
    (void)host.mux().Handle("POST /api/nodes/{id}/tasks", [this, guard](net::ResponseWriter& w, net::Request& r) {
      if (!guard(r)) return w.WriteHeader(401);
      auto body = r.ReadBody(1 << 20);
      std::lock_guard lock(mu);
      task_post = body ? *body : "";
      w.WriteHeader(201);
      (void)w.Write(R"({"task":{"id":"k3f9","status":"queued"},"delivered":false,"wake":"magic_packet_sent"})");
    });
    (void)host.mux().Handle("GET /api/nodes/{id}/tasks", [guard](net::ResponseWriter& w, net::Request& r) {
      if (!guard(r)) return w.WriteHeader(401);
      w.WriteHeader(200);
      (void)w.Write(R"({"tasks":[{"id":"k1","kind":"build","note":"build: make","status":"running"},
        {"id":"k2","status":"done"},{"id":"k3","path":"/workspaces/app/dispatch","status":"lost","error":"went quiet"}]})");
    });
    (void)host.mux().Handle("POST /api/nodes/{id}/tasks/{task}/retry", [guard](net::ResponseWriter& w, net::Request& r) {
      if (!guard(r)) return w.WriteHeader(401);
      w.WriteHeader(409);
      (void)w.Write(R"({"error":"already_moved"})");
    });
    // The proxy carries a socket to the runner's own: a port tunnel, or a
    // terminal of a workspace.
    auto bridge = [this, guard](net::ResponseWriter& w, net::Request& r) {
      if (!guard(r)) return w.WriteHeader(401);
      Machine* m = r.PathValue("id") == "d-a" ? &a : &b;
      net::Header header;
      header.Set("Authorization", "Bearer runner-t");
      net::DialRefusal refusal;
      const std::string prefix = "/api/nodes/" + r.PathValue("id") + "/proxy";
      std::string url = m->runner->Base() + r.RawPath().substr(prefix.size()) +
                        (r.RawQuery().empty() ? "" : "?" + r.RawQuery());
      url.replace(0, 4, "ws");
      auto far = net::DialWebSocket(Context::Background(), url, header, &refusal);
      if (!far) {
        w.WriteHeader(refusal.status != 0 ? refusal.status : 502);
        (void)w.Write(refusal.body);
        return;
      }
      auto near = net::AcceptWebSocket(w, r);
      if (!near) return;
      std::shared_ptr<net::WebSocket> n(std::move(*near)), f(std::move(*far));
      std::jthread back([n, f] {
        while (auto msg = f->Read()) {
          if (!n->Write(msg->data, msg->binary)) break;
        }
        n->Drop();
      });
      while (auto msg = n->Read()) {
        if (!f->Write(msg->data, msg->binary)) break;
      }
      f->Drop();
    };
    (void)host.mux().Handle("GET /api/nodes/{id}/proxy/ports/{port}/tunnel", bridge);
    (void)host.mux().Handle("GET /api/nodes/{id}/proxy/workspaces/{ws}/term", bridge);
    // The proxy: the call as it would go to the runner, with the runner's
    // own token in place of the service token.
    (void)host.mux().Handle("/api/nodes/{id}/proxy/", [this, guard](net::ResponseWriter& w, net::Request& r) {
      if (!guard(r)) return w.WriteHeader(401);
      const std::string id = r.PathValue("id");
      Machine* m = id == "d-a" ? &a : id == "d-b" ? &b : nullptr;
      if (m == nullptr) {
        w.WriteHeader(502);
        (void)w.Write("machine is not connected");
        return;
      }
      const std::string prefix = "/api/nodes/" + id + "/proxy";
      net::ClientRequest fwd;
      fwd.method = r.Method();
      fwd.url = m->runner->Base() + r.RawPath().substr(prefix.size()) +
                (r.RawQuery().empty() ? "" : "?" + r.RawQuery());
      fwd.header.Set("Authorization", "Bearer runner-t");
      if (auto t = r.Header().Get("Content-Type"); !t.empty()) fwd.header.Set("Content-Type", t);
      auto body = r.ReadBody(size_t{2} << 20);
      fwd.body = body ? *body : "";
      fwd.timeout = std::chrono::seconds(120);
      auto resp = net::Client().Do(Context::Background(), fwd);
      if (!resp) {
        w.WriteHeader(502);
        (void)w.Write(resp.error().Message());
        return;
      }
      if (auto t = resp->header.Get("Content-Type"); !t.empty()) w.Header().Set("Content-Type", t);
      w.WriteHeader(resp->status);
      (void)w.Write(resp->body);
    });
    host.Start();
  }
};

struct Ran {
  int code = -1;
  std::string out{}, err{};
};

Ran qvl(const Plane& p, const std::string& home, std::vector<std::string> args, std::string token = "service-t") {
  std::vector<std::string> env = e2e::BaseEnv(home);
  env.push_back("QUORVEL_CONTROL_URL=" + p.host.url() + "/");
  if (!token.empty()) env.push_back("QUORVEL_M2M_TOKEN=" + token);
  args.insert(args.begin(), base::BuiltPath("QVL_BIN_DIR") + "/qvl");
  auto res = proc::Run(Context::Background(), proc::Command{.argv = args, .dir = home, .env = env});
  EXPECT_TRUE(res) << res.error().Message();
  if (!res) return {};
  return Ran{res->exit_code, res->out, res->err};
}

void commitRepo(const std::string& repo) {
  ASSERT_TRUE(base::MkdirAll(repo, 0755));
  e2e::Git(repo, {"init", "-q", "-b", "main"});
  e2e::Git(repo, {"-c", "user.email=t@t", "-c", "user.name=t", "commit", "-q", "--allow-empty", "-m", "first"});
  // A file larger than one piece, so the carried archive needs several.
  std::string big;
  uint64_t x = 88172645463325252ull;
  while (big.size() < (size_t{3} << 20)) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    big += fmt::format("{:016x}\n", x);
  }
  ASSERT_TRUE(base::WriteFileAtomic(repo + "/data.txt", big));
}

// Each test's control plane of two machines, and the home qvl runs in.
class QvlRemoteWork : public ::testing::Test {
 protected:
  Plane p;
  testutil::TempDir home{"remote-work-qvl-"};
};

TEST_F(QvlRemoteWork, MachinesDefaultAndOneCommandThroughTheProxy) {
  commitRepo(p.a.ws + "/app");

  Ran list = qvl(p, home.path(), {"on"});
  EXPECT_EQ(list.code, 0) << list.err;
  EXPECT_EQ(list.out,
            "MACHINE  SYSTEM       REACHABLE  ZONE      DEFAULT\n"
            "studio   linux/amd64  yes        personal  \n"
            "kestrel  linux        yes        personal  *\n"
            "attic    –            asleep     personal  \n"
            "\n`qvl on <machine>` opens a shell there; `qvl on <machine> --default` sends work there by default.\n");

  Ran remember = qvl(p, home.path(), {"on", "stud", "--default"});
  EXPECT_EQ(remember.code, 0) << remember.err;
  EXPECT_EQ(remember.out, "Work goes to studio by default now, on every surface of yours.\n");
  {
    std::lock_guard lock(p.mu);
    EXPECT_EQ(p.preferred, "d-a");
  }

  Ran ran = qvl(p, home.path(), {"on", "studio", "--run", "printf 'hi from %s' \"$(basename \"$PWD\")\""});
  EXPECT_EQ(ran.code, 0) << ran.err;
  EXPECT_EQ(ran.out, "hi from app\n[exit 0]\n");
  EXPECT_EQ(ran.err, "on: running on studio in app; the answer comes when it finishes\n");

  Ran asleep = qvl(p, home.path(), {"on", "attic", "--run", "ls"});
  EXPECT_EQ(asleep.code, 1);
  EXPECT_EQ(asleep.err, "on: attic is asleep: wake it from Devices (or `qvl` on your phone) and try again\n");

  Ran notoken = qvl(p, home.path(), {"on"}, "");
  EXPECT_EQ(notoken.code, 1);
  EXPECT_EQ(notoken.err,
            "on: no service token: put it in QUORVEL_M2M_TOKEN or in ~/.quorvel/m2m.token (the same token `qvl "
            "forward` uses)\n");

  Ran usage = qvl(p, home.path(), {"on", "--run", "ls"});
  EXPECT_EQ(usage.code, 2);
  EXPECT_EQ(usage.err.rfind("on: name the machine first: qvl on <machine> …\n\nqvl on — a session on another", 0), 0u)
      << usage.err;

  // The service token never reaches a runner, and nothing prints it.
  for (const Ran* r : {&list, &remember, &ran, &asleep, &usage}) {
    EXPECT_FALSE(base::Contains(r->out + r->err, "service-t"));
  }
}

TEST_F(QvlRemoteWork, WorkThroughTheHubAndTheQueue) {
  commitRepo(p.b.ws + "/app");

  Ran given = qvl(p, home.path(),
                  {"run", "--on", "kes", "--agent", "codex", "--", "deploy", "with", "password=hunter2-secret"});
  EXPECT_EQ(given.code, 0) << given.err;
  EXPECT_EQ(given.out,
            "kestrel is being woken up; it runs this when it is back (work k3f9)\n"
            "`qvl machine queue kestrel` says where it got to.\n");
  {
    std::lock_guard lock(p.mu);
    auto doc = base::Unmarshal(p.task_post);
    ASSERT_TRUE(doc) << p.task_post;
    EXPECT_EQ((*doc)["method"], "POST");
    EXPECT_EQ((*doc)["path"], "/workspaces/app/dispatch");
    EXPECT_EQ((*doc)["kind"], "agent");
    EXPECT_EQ((*doc)["body"], R"({"agent":"codex","command":"deploy with password=hunter2-secret","kind":"agent"})");
    // The note is shown in every queue view: the secret is masked there.
    EXPECT_FALSE(base::Contains((*doc)["note"].as_string(), "hunter2")) << p.task_post;
    EXPECT_TRUE(base::HasPrefix((*doc)["note"].as_string(), "codex: deploy with password=")) << p.task_post;
    // Keys in the order the hub reads them.
    EXPECT_EQ(p.task_post.rfind(R"({"body":)", 0), 0u);
  }

  Ran queue = qvl(p, home.path(), {"machine", "queue", "kestrel", "--to", "studio"});
  EXPECT_EQ(queue.code, 0) << queue.err;
  EXPECT_EQ(queue.out,
            "WORK  KIND   STATE    WHAT\n"
            "k1    build  running  build: make\n"
            "k3    shell  lost     /workspaces/app/dispatch\n"
            "\nk3 was lost: went quiet\n"
            "`qvl machine queue kestrel --retry k3 --to <another machine>` moves it.\n");

  Ran retry = qvl(p, home.path(), {"machine", "queue", "kestrel", "--retry", "k3", "--to", "studio"});
  EXPECT_EQ(retry.code, 1);
  EXPECT_EQ(retry.err, "machine queue: already_moved\n");

  Ran bad = qvl(p, home.path(), {"run", "--on", "kestrel", "pnpm", "build"});
  EXPECT_EQ(bad.code, 2);
  EXPECT_EQ(bad.err.rfind("run: unknown argument \"pnpm\"; the command goes after `--`\n\nqvl run --on", 0), 0u);

  Ran none = qvl(p, home.path(), {"run", "--on", "studio", "--", "ls"});
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.err, "run: that machine has no project open — open one there, or name it with --in\n");
}

TEST_F(QvlRemoteWork, AProjectMovesBetweenTwoRunners) {
  commitRepo(p.a.ws + "/app");

  Ran listed = qvl(p, home.path(), {"project"});
  EXPECT_EQ(listed.code, 0) << listed.err;
  EXPECT_EQ(listed.out,
            "PROJECT  MACHINE  BRANCH  STATE\n"
            "app      studio   main    uncommitted\n"
            "\n`qvl project move <project> --to <machine>` moves one, with its conversations.\n");

  Ran same = qvl(p, home.path(), {"project", "move", "app", "--to", "studio"});
  EXPECT_EQ(same.code, 1);
  EXPECT_EQ(same.err, "project: app is already on studio\n");

  Ran moved = qvl(p, home.path(), {"project", "move", "ap", "--to", "kestrel"});
  ASSERT_EQ(moved.code, 0) << moved.out << moved.err;
  EXPECT_TRUE(base::HasPrefix(moved.out, "Moving app from studio to kestrel.\nPreparing the snapshot… ")) << moved.out;
  EXPECT_TRUE(base::Contains(moved.out, ", 0 conversation(s).\n")) << moved.out;
  EXPECT_TRUE(base::Contains(moved.out, "\r  100%\n")) << moved.out;
  // Pieces of 1 MiB: more than one progress mark for an archive this size.
  EXPECT_GE(base::Split(moved.out, "\r  ").size(), 3u) << moved.out;
  EXPECT_TRUE(base::Contains(moved.out,
                             "\nDone. app is on kestrel as app, with 0 conversation(s).\n"
                             "The copy on studio stays where it was, so coming back costs nothing.\n"
                             "`qvl on \"kestrel\" --in app` opens a shell there.\n"))
      << moved.out;
  // The copy arrived whole, and the source kept its own.
  auto got = base::ReadFile(p.b.ws + "/app/data.txt");
  auto had = base::ReadFile(p.a.ws + "/app/data.txt");
  ASSERT_TRUE(got && had);
  EXPECT_EQ(*got, *had);

  Ran both = qvl(p, home.path(), {"project"});
  EXPECT_TRUE(base::Contains(both.out, "app      kestrel  main    uncommitted\napp      studio   main    uncommitted\n"))
      << both.out;

  // Moving it again lands beside the first copy under a new name only when
  // the target refuses the name; here the restore itself is refused.
  Ran again = qvl(p, home.path(), {"project", "move", "app", "--from", "studio", "--to", "kestrel"});
  EXPECT_EQ(again.code, 1) << again.out;
  EXPECT_TRUE(base::Contains(again.err, "project: kestrel received it but could not restore it: ")) << again.err;
}

// The built qvl with `args`, in `home`, speaking to the plane as the
// service; its output piped, and its input too when `with_stdin`.
Result<proc::Child> StartQvl(const Plane& p, const testutil::TempDir& home, std::vector<std::string> args,
                             bool with_stdin) {
  std::vector<std::string> env = e2e::BaseEnv(home.path());
  env.push_back("QUORVEL_CONTROL_URL=" + p.host.url());
  env.push_back("QUORVEL_M2M_TOKEN=service-t");
  proc::StartOptions opts;
  if (with_stdin) opts.stdin_mode = proc::Stdio::kPipe;
  opts.stdout_mode = proc::Stdio::kPipe;
  opts.stderr_mode = proc::Stdio::kPipe;
  args.insert(args.begin(), base::BuiltPath("QVL_BIN_DIR") + "/qvl");
  return proc::Start(Context::Background(), proc::Command{.argv = std::move(args), .dir = home.path(), .env = env},
                     opts);
}

// Kills and waits for a child when the test ends, unless the test waited
// for it itself.
struct KillUnlessWaited {
  proc::Child& c;
  bool waited = false;
  ~KillUnlessWaited() {
    if (waited) return;
    (void)c.Signal(SIGKILL);
    (void)c.Wait();
  }
};

TEST_F(QvlRemoteWork, ASessionOnAnotherMachinesTerminal) {
  commitRepo(p.a.ws + "/app");
  auto child = StartQvl(p, home, {"on", "studio"}, /*with_stdin=*/true);
  ASSERT_TRUE(child) << child.error().Message();
  KillUnlessWaited stop{*child};
  ASSERT_TRUE(child->WriteStdin("echo \"remote-$((6*7))\"\n"));
  std::string out;
  for (int i = 0; i < 400 && !base::Contains(out, "remote-42"); ++i) {
    auto chunk = child->ReadStdout();
    if (!chunk || chunk->empty()) break;
    out += *chunk;
  }
  EXPECT_TRUE(base::Contains(out, "remote-42")) << out;
  // The session ends with its input, and says nothing more when input is
  // not a terminal.
  child->CloseStdin();
  out += e2e::DrainStdout(*child);
  const std::string err = e2e::DrainStderr(*child);
  auto status = child->Wait();
  stop.waited = true;
  ASSERT_TRUE(status);
  EXPECT_EQ(status->exit_code, 0) << err;
  EXPECT_EQ(err, "on: shell on studio:app (exit the program to come back)\n");
}

TEST_F(QvlRemoteWork, AProjectIsPutOnAMachine) {
  Ran empty = qvl(p, home.path(), {"project", "put", "kestrel", "--empty", "scratch", "--ref", "dev"});
  EXPECT_EQ(empty.code, 0) << empty.err;
  EXPECT_TRUE(base::HasPrefix(empty.out, "Putting scratch on kestrel… a clone of a large repository takes minutes.\n"
                                         "scratch is on kestrel now (branch "))
      << empty.out;
  EXPECT_TRUE(base::HasSuffix(empty.out, "`qvl on \"kestrel\" --in scratch` opens a shell in it.\n")) << empty.out;
  EXPECT_TRUE(base::Exists(p.b.ws + "/scratch"));

  // A clone that fails says so in git's words, never with the credential
  // the address carried.
  const std::string secret = "ghp_" + std::string("0123456789abcdefghijABCDEFGHIJ012345");
  Ran clone = qvl(p, home.path(), {"project", "put", "kestrel", "https://me:" + secret + "@127.0.0.1:1/team/app.git"});
  EXPECT_EQ(clone.code, 1) << clone.out;
  EXPECT_TRUE(base::HasPrefix(clone.out, "Putting app on kestrel… ")) << clone.out;
  EXPECT_TRUE(base::HasPrefix(clone.err, "project: kestrel could not take it: ")) << clone.err;
  EXPECT_FALSE(base::Contains(clone.out + clone.err, secret)) << clone.err;

  Ran asleep = qvl(p, home.path(), {"project", "put", "attic", "--empty", "x"});
  EXPECT_EQ(asleep.code, 1);
  EXPECT_EQ(asleep.err, "project: attic is asleep: wake it from Devices and try again\n");

  Ran usage = qvl(p, home.path(), {"project", "put", "kestrel"});
  EXPECT_EQ(usage.code, 2);
  EXPECT_TRUE(base::HasPrefix(usage.err, "project put: name the machine and what to put there\n")) << usage.err;
}

TEST_F(QvlRemoteWork, APortOfTheOtherMachineOpensHere) {
  // The development server on machine A: answers each piece in capitals.
  auto dev = net::Listen("127.0.0.1:0");
  ASSERT_TRUE(dev);
  const int dev_port = dev->Port();
  std::jthread server([fd = dev->Fd()] {
    pollfd pf{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&pf, 1, 20000) != 1) return;
    const int c = ::accept(fd, nullptr, nullptr);
    if (c < 0) return;
    char buf[256];
    for (;;) {
      const ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i) buf[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(buf[i])));
      if (::write(c, buf, static_cast<size_t>(n)) != n) break;
    }
    ::close(c);
  });
  const int local = e2e::FreePort();

  auto child = StartQvl(p, home, {"forward", "studio", std::to_string(dev_port), "--local", std::to_string(local)},
                        /*with_stdin=*/false);
  ASSERT_TRUE(child) << child.error().Message();
  // However the test ends, the forwarding ends with it.
  KillUnlessWaited stop{*child};
  int fd = -1;
  for (int i = 0; i < 200 && fd < 0; ++i) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (!net::testing::ConnectLoopback(fd, local)) {
      ::close(fd);
      fd = -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ASSERT_GE(fd, 0);
  const timeval limit{.tv_sec = 10, .tv_usec = 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ASSERT_EQ(::write(fd, "hot reload", 10), 10);
  std::string got;
  char buf[64];
  while (got.size() < 10) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, "HOT RELOAD");
  ::close(fd);
  ASSERT_TRUE(child->Signal(SIGINT));
  const std::string out = e2e::DrainStdout(*child);
  const std::string err = e2e::DrainStderr(*child);
  auto status = child->Wait();
  stop.waited = true;
  ASSERT_TRUE(status);
  EXPECT_EQ(status->exit_code, 0) << out << err;
  EXPECT_EQ(out, fmt::format("http://127.0.0.1:{}  ->  studio:{}  (Ctrl+C stops it)\nstopped\n", local, dev_port));
  EXPECT_FALSE(base::Contains(err, "did not open a tunnel")) << err;
  dev->Close();
}

}  // namespace
}  // namespace qvl
