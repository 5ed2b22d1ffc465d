// Requests from outside against the built runner that must not do more than
// they say: paths reach git as the one file they name, a password in the
// origin's address never shows, a clone token reaches git only through the
// askpass road, a body past the decoder's limit is refused whole, and a
// request that names another host never reaches a route.
#include <gtest/gtest.h>

#include <optional>

#include <dirent.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/net/client.hpp"
#include "platform/net/test_support.hpp"
#include "platform/proc/proc.hpp"
#include "runner/internal/forge/forge/tls_forge_test.hpp"
#include "tests/e2e_support.hpp"

namespace qvl {
namespace {

using namespace std::chrono_literals;

// A runner whose workspaces root holds the repository "r" with a.txt,
// b.txt and a file literally named "*.txt", committed.
struct Outside : e2e::WorkspacesRunner {
  std::string repo = home.sub("ws/r");

  explicit Outside(std::vector<std::string> env = {}, bool pipe_stderr = false) : WorkspacesRunner("outside-e2e-") {
    EXPECT_TRUE(base::MkdirAll(repo, 0755));
    e2e::Git(repo, {"init", "-q", "-b", "main"});
    e2e::Git(repo, {"config", "user.name", "T"});
    e2e::Git(repo, {"config", "user.email", "t@example.com"});
    for (const char* name : {"a.txt", "b.txt", "*.txt", "src/c.txt"}) Write(name, "old\n");
    e2e::Git(repo, {"add", "-A"});
    e2e::Git(repo, {"commit", "-q", "-m", "first"});
    Start(std::move(env), pipe_stderr);
  }
  void Write(const std::string& rel, const std::string& data) const {
    EXPECT_TRUE(base::MkdirAll(base::Dir(repo + "/" + rel), 0755));
    EXPECT_TRUE(base::WriteFileAtomic(repo + "/" + rel, data, 0644));
  }
  std::string Read(const std::string& rel) const { return base::ReadFile(repo + "/" + rel).value_or("<missing>"); }
  net::ClientResponse Do(const std::string& method, const std::string& path, std::string body = "") {
    return Call(method, path, std::move(body), 90s);
  }
};

TEST(OutsideRequests, PathsReachGitAsTheOneFileTheyName) {
  Outside o;
  const std::vector<std::string> files = {"a.txt", "b.txt", "*.txt", "src/c.txt"};
  const auto dirty = [&] {
    for (const auto& f : files) o.Write(f, "new\n");
  };
  // Each restore rolls back the file literally named, and nothing else.
  struct Case {
    std::string path;
    std::string restored;  // the one file that gets its old text back, or ""
  };
  for (const Case& c : std::vector<Case>{{"*.txt", "*.txt"},
                                         {"?.txt", ""},
                                         {"*", ""},
                                         {"src/*.txt", ""},
                                         {":(glob)**/*.txt", ""},
                                         {"a.txt", "a.txt"}}) {
    dirty();
    auto r = o.Do("POST", "/workspaces/r/git/restore", R"({"paths":[")" + c.path + R"("]})");
    EXPECT_TRUE(r.status == 200 || r.status == 400) << c.path << ": " << r.body;
    if (r.status == 200) {
      EXPECT_EQ(r.body, "{\"restored\":1}\n") << c.path;
    }
    for (const auto& f : files) EXPECT_EQ(o.Read(f), f == c.restored ? "old\n" : "new\n") << c.path << " " << f;
  }

  // A diff of "*.txt" is the diff of that one file.
  dirty();
  auto diff = o.Do("GET", "/workspaces/r/git/diff?path=" + net::QueryEscape("*.txt"));
  ASSERT_EQ(diff.status, 200) << diff.body;
  EXPECT_TRUE(base::Contains(diff.body, "b/*.txt")) << diff.body;
  EXPECT_FALSE(base::Contains(diff.body, "a.txt")) << diff.body;

  // A commit of only "*.txt" commits that file; the others stay changed.
  auto commit = o.Do("POST", "/workspaces/r/git/commit", R"({"message":"only the star","paths":["*.txt"],"only":true})");
  ASSERT_EQ(commit.status, 200) << commit.body;
  EXPECT_EQ(e2e::Git(o.repo, {"show", "--name-only", "--format=%s", "HEAD"}), "only the star\n\n*.txt");
  EXPECT_EQ(e2e::Git(o.repo, {"status", "--porcelain"}), "M a.txt\n M b.txt\n M src/c.txt");
  auto log = o.Do("GET", "/workspaces/r/git/log?path=" + net::QueryEscape("?.txt"));
  EXPECT_EQ(log.status, 200) << log.body;
  EXPECT_FALSE(base::Contains(log.body, "first")) << log.body;  // no file is named "?.txt"
}

TEST(OutsideRequests, StatusAndListShowTheOriginsLoginWithoutItsPassword) {
  Outside o;
  e2e::Git(o.repo, {"remote", "add", "origin", "https://ann:hunter2-secret@forge.example/o/r.git"});
  auto status = o.Do("GET", "/workspaces/r/git/status");
  ASSERT_EQ(status.status, 200) << status.body;
  EXPECT_TRUE(base::Contains(status.body, "\"upstream\":\"https://ann@forge.example/o/r.git\"")) << status.body;
  auto list = o.Do("GET", "/workspaces");
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_TRUE(base::Contains(list.body, "\"upstream\":\"https://ann@forge.example/o/r.git\"")) << list.body;
  auto remote = o.Do("GET", "/workspaces/r/git/remote");
  for (const auto* body : {&status.body, &list.body, &remote.body}) {
    EXPECT_FALSE(base::Contains(*body, "hunter2")) << *body;
  }
}

// Every argument vector and environment this user's processes show while
// `busy` holds, scanned until it does not; whether `needle` was ever seen.
class ProcWatch {
 public:
  explicit ProcWatch(std::string needle) : needle_(std::move(needle)) {
    thread_ = std::jthread([this](std::stop_token st) {
      while (!st.stop_requested()) {
        ++passes_;
        DIR* d = ::opendir("/proc");
        if (d == nullptr) return;
        while (dirent* e = ::readdir(d)) {
          if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
          for (const char* what : {"cmdline", "environ"}) {
            auto text = base::ReadFileLimit(std::string("/proc/") + e->d_name + "/" + what, 1 << 20);
            if (text && base::Contains(*text, needle_)) seen_ = true;
          }
        }
        ::closedir(d);
      }
    });
  }
  ~ProcWatch() { Stop(); }
  void Stop() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
  }
  [[nodiscard]] bool seen() const { return seen_.load(); }
  [[nodiscard]] int passes() const { return passes_.load(); }

 private:
  std::string needle_;
  std::atomic<bool> seen_{false};
  std::atomic<int> passes_{0};
  std::jthread thread_;
};

// The bare repository owner/private.git under the forge's folder `root`,
// its branch main one commit of hello.txt holding `hello`, made in a seed
// checkout beside it in `dir`.
void ServePrivateRepo(const testutil::TempDir& dir, const std::string& root, const std::string& hello) {
  ASSERT_TRUE(base::MkdirAll(root + "/owner", 0755));
  e2e::Git(root + "/owner", {"init", "-q", "--bare", "-b", "main", "private.git"});
  const std::string seed = dir.sub("seed");
  ASSERT_NO_FATAL_FAILURE(e2e::CommitFirst(seed, {{"hello.txt", hello}}));
  e2e::Git(seed, {"push", "-q", root + "/owner/private.git", "main"});
}

// A temporary folder `prefix` and in it a forge over TLS with its
// certificate, serving the private repository (ServePrivateRepo, its
// hello.txt holding `hello`) to `login` with `token` alone, and the
// repository's address on it.
struct PrivateForge {
  PrivateForge(std::string_view prefix, const std::string& hello, std::string login, std::string token)
      : dir(prefix),
        cert(forge::testing::MakeCert(dir)),
        root(dir.sub("srv")),
        seeded(Seed(dir, root, hello)),
        forge(root, cert.cert, cert.key, std::move(login), std::move(token)),
        url("https://127.0.0.1:" + std::to_string(forge.port()) + "/owner/private.git") {}

  testutil::TempDir dir;
  forge::testing::Cert cert;
  std::string root;
  // Whether the repository was made (the test has failed when not).
  bool seeded;
  forge::testing::TlsForge forge;
  std::string url;

 private:
  static bool Seed(const testutil::TempDir& dir, const std::string& root, const std::string& hello) {
    ServePrivateRepo(dir, root, hello);
    return !::testing::Test::HasFatalFailure();
  }
};

TEST(OutsideRequests, TheLoginOfACloneTokenGoesWithTheToken) {
  // A forge that checks the user name as well as the token.
  const std::string token = "glpat-" + std::string(20, 'L');
  PrivateForge srv("outside-login-", "for ann only\n", "ann-dev", token);
  ASSERT_TRUE(srv.seeded);
  Outside o({"GIT_SSL_CAINFO=" + srv.cert.cert});
  auto body = [&](const std::string& id, std::optional<std::string> login) {
    base::Json b = base::Json::object();
    b["id"] = id;
    b["gitUrl"] = srv.url;
    b["token"] = token;
    if (login) b["login"] = *login;
    return base::Marshal(b);
  };

  // Without its login the token is sent under the usual name, and refused.
  auto refused = o.Do("POST", "/workspaces", body("c0", std::nullopt));
  EXPECT_EQ(refused.status, 500) << refused.body;
  EXPECT_FALSE(base::Exists(o.ws + "/c0/.git"));
  EXPECT_GE(srv.forge.refused(), 1);
  EXPECT_EQ(srv.forge.served(), 0);

  auto cloned = o.Do("POST", "/workspaces", body("c1", "ann-dev"));
  ASSERT_EQ(cloned.status, 200) << cloned.body;
  EXPECT_EQ(base::ReadFile(o.ws + "/c1/hello.txt").value_or(""), "for ann only\n");
  EXPECT_GE(srv.forge.served(), 1);
  EXPECT_FALSE(base::Contains(base::ReadFile(o.ws + "/c1/.git/config").value_or(""), token));

  // A login with a line break in it never reaches git.
  const int served = srv.forge.served();
  const int asked = srv.forge.refused();
  for (const std::string& bad : {std::string("ann-dev\nx"), std::string("ann\0dev", 7), std::string("ann\r")}) {
    auto no = o.Do("POST", "/workspaces", body("c2", bad));
    EXPECT_EQ(no.status, 400) << no.body;
    EXPECT_FALSE(base::Exists(o.ws + "/c2"));
  }
  EXPECT_EQ(srv.forge.served(), served);
  EXPECT_EQ(srv.forge.refused(), asked);
}

TEST(OutsideRequests, ACloneTokenReachesGitOnlyThroughTheAskpassRoad) {
  const std::string token = "ghp_" + std::string(36, 'Q');
  PrivateForge srv("outside-clone-", "from the forge\n", "x-access-token", token);
  ASSERT_TRUE(srv.seeded);
  const std::string trace = srv.dir.sub("git-trace.log");
  Outside o({"GIT_SSL_CAINFO=" + srv.cert.cert, "GIT_TRACE=" + trace}, true);

  // Without the token git is refused and nothing is left behind.
  auto refused = o.Do("POST", "/workspaces", R"({"id":"c0","gitUrl":")" + srv.url + "\"}");
  EXPECT_EQ(refused.status, 500) << refused.body;
  EXPECT_FALSE(base::Exists(o.ws + "/c0/.git"));

  ProcWatch watch(token);
  auto cloned = o.Do("POST", "/workspaces", R"({"id":"c1","gitUrl":")" + srv.url + R"(","token":")" + token + "\"}");
  watch.Stop();
  ASSERT_EQ(cloned.status, 200) << cloned.body;
  EXPECT_TRUE(base::Contains(cloned.body, "\"branch\":\"main\",\"fresh\":true")) << cloned.body;
  EXPECT_EQ(base::ReadFile(o.ws + "/c1/hello.txt").value_or(""), "from the forge\n");
  EXPECT_GE(srv.forge.served(), 1);
  EXPECT_GE(watch.passes(), 1);

  // The token is in no argument vector or environment seen meanwhile, not
  // in the clone's address or configuration, not in git's trace of every
  // command it ran (askpass included), not in the runner's log.
  EXPECT_FALSE(watch.seen());
  EXPECT_EQ(e2e::Git(o.ws + "/c1", {"remote", "get-url", "origin"}), srv.url);
  EXPECT_FALSE(base::Contains(base::ReadFile(o.ws + "/c1/.git/config").value_or(""), token));
  const std::string traced = base::ReadFile(trace).value_or("");
  EXPECT_TRUE(base::Contains(traced, "clone")) << traced;
  EXPECT_FALSE(base::Contains(traced, token));
  EXPECT_FALSE(base::Contains(srv.forge.seen(), token));  // only its Basic form travelled
  EXPECT_FALSE(base::Contains(cloned.body, token));
  (void)o.runner->child().Signal(SIGTERM);
  EXPECT_FALSE(base::Contains(o.runner->DrainStderr(), token));
}

TEST(OutsideRequests, ABodyPastTheDecodersLimitIsRefusedWhole) {
  Outside o;
  const std::string head = e2e::Git(o.repo, {"rev-parse", "HEAD"});
  o.Write("a.txt", "new\n");
  const std::string big(2 << 20, 'm');
  const std::string too_large = "{\"error\":\"too_large\",\"message\":\"the request body is larger than 1 MiB\"}\n";
  struct Case {
    std::string method, path, body;
  };
  for (const Case& c : std::vector<Case>{
           {"POST", "/workspaces/r/git/commit", R"({"message":")" + big + "\"}"},
           {"POST", "/workspaces/r/git/commit", R"({"paths":["a.txt"],"pad":")" + big + R"(","message":"m"})"},
           {"POST", "/workspaces/r/git/restore", R"({"paths":["a.txt"],"pad":")" + big + "\"}"},
           {"POST", "/workspaces", R"({"id":"n","create":true,"pad":")" + big + "\"}"},
           {"POST", "/workspaces/r/dirs", R"({"path":"d","pad":")" + big + "\"}"},
           {"POST", "/workspaces/r/git/stash", R"({"op":"push","pad":")" + big + "\"}"},
       }) {
    auto r = o.Do(c.method, c.path, c.body);
    EXPECT_EQ(r.status, 413) << c.path;
    EXPECT_EQ(r.body, too_large) << c.path;
  }
  // Nothing was committed, restored, stashed or made.
  EXPECT_EQ(e2e::Git(o.repo, {"rev-parse", "HEAD"}), head);
  EXPECT_EQ(o.Read("a.txt"), "new\n");
  EXPECT_FALSE(base::Exists(o.repo + "/d"));
  EXPECT_FALSE(base::Exists(o.ws + "/n"));
  // A body whose value ends early is read as before, whatever follows it.
  auto small = o.Do("POST", "/workspaces/r/git/commit", R"({"message":"small"})" + std::string(2 << 20, ' '));
  EXPECT_EQ(small.status, 200) << small.body;
  EXPECT_EQ(e2e::Git(o.repo, {"log", "-1", "--format=%s"}), "small");
}

TEST(OutsideRequests, ARequestNamingAnotherHostIsRefusedBeforeAnyRoute) {
  Outside o;
  const std::string port = std::to_string(o.runner->port());
  const std::string refused = "{\"error\":\"host_forbidden\",\"message\":\"this runner answers only requests "
                              "addressed to localhost or a loopback address\"}\n";
  struct Case {
    std::string target, host;
    int status;
  };
  for (const Case& c : std::vector<Case>{
           {"/healthz", "evil.example", 403},
           {"/healthz", "evil.example:" + port, 403},
           {"/phone", "evil.example:" + port, 403},
           {"/workspaces", "localhost.evil.example:" + port, 403},
           {"/healthz", "192.168.1.20:" + port, 403},
           {"/healthz", "localhost:" + port, 200},
           {"/healthz", "LOCALHOST", 200},
           {"/healthz", "127.0.0.1:" + port, 200},
           {"/healthz", "[::1]:" + port, 200},
       }) {
    net::testing::RawClient cl(o.runner->port());
    ASSERT_TRUE(cl.Connected());
    ASSERT_TRUE(cl.Send("GET " + c.target + " HTTP/1.1\r\nHost: " + c.host + "\r\nAuthorization: Bearer t\r\n\r\n"));
    const std::string reply = cl.ReadResponse();
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 " + std::to_string(c.status) + " ")) << c.host << ": " << reply;
    if (c.status == 403) {
      EXPECT_TRUE(reply.ends_with("\r\n\r\n" + refused)) << c.host << ": " << reply;
    }
  }
  // The runner's own clients name it as it listens, and are served.
  EXPECT_EQ(o.Do("GET", "/workspaces").status, 200);
}

}  // namespace
}  // namespace qvl
