// The whole road of a stored token to git: a forge on loopback over TLS
// serving real repositories through git http-backend, which asks for Basic
// credentials; git run by the git runner, with this test program itself as
// its askpass answerer (as the runner's own executable is in production).
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "platform/base/base64.hpp"
#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/forge/forge/askpass.hpp"
#include "runner/internal/forge/forge/resolver.hpp"
#include "runner/internal/git/githttp/githttp.hpp"
#include "platform/net/http.hpp"
#include "runner/internal/git/gitrun/gitrun.hpp"
#include "runner/internal/git/gittest/gittest.hpp"

namespace {

// Started by git as its askpass program: answer and leave before any test runs.
const int kAskpassMode = [] {
  const char* mode = std::getenv("QUORVEL_ASKPASS");
  if (mode == nullptr || std::string_view(mode) != "1") return 0;
  auto cmdline = qvl::base::ReadFile("/proc/self/cmdline");
  std::string prompt;
  if (cmdline) {
    auto parts = qvl::base::Split(*cmdline, std::string_view("\0", 1));
    if (parts.size() > 1) prompt = parts[1];
  }
  std::_Exit(qvl::forge::RunAskpass(prompt, stdout));
}();

}  // namespace

namespace qvl::forge {
namespace {

using namespace std::chrono_literals;

// A TLS forge on 127.0.0.1: one request per connection, each handed to git
// http-backend as a CGI request once its Basic credentials match.
class TlsForge {
 public:
  TlsForge(std::string root, std::string cert, std::string key, std::string login, std::string token)
      : root_(std::move(root)), want_auth_("Basic " + base::Base64Encode(login + ":" + token)) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    EXPECT_EQ(SSL_CTX_use_certificate_file(ctx_, cert.c_str(), SSL_FILETYPE_PEM), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM), 1);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::jthread([this](std::stop_token st) { loop(st); });
  }
  ~TlsForge() {
    thread_.request_stop();
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    SSL_CTX_free(ctx_);
  }
  int port() const { return port_; }
  int refused() const { return refused_.load(); }
  int served() const { return served_.load(); }
  // Every request line and header block the forge received.
  std::string seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void loop(std::stop_token st) {
    while (!st.stop_requested()) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      if (SSL_accept(ssl) == 1) handle(ssl);
      SSL_shutdown(ssl);
      SSL_free(ssl);
      ::close(c);
    }
  }

  void handle(SSL* ssl) {
    std::string in;
    char buf[16384];
    while (in.find("\r\n\r\n") == std::string::npos) {
      const int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
    }
    const size_t end = in.find("\r\n\r\n");
    const std::string head = in.substr(0, end);
    std::string body = in.substr(end + 4);
    {
      std::lock_guard lock(mu_);
      seen_ += head + "\n\n";
    }
    std::string method, target, auth, content_type;
    size_t length = 0;
    auto lines = base::Split(head, "\r\n");
    auto first = base::Fields(lines[0]);
    if (first.size() >= 2) {
      method = first[0];
      target = first[1];
    }
    for (size_t i = 1; i < lines.size(); ++i) {
      const size_t colon = lines[i].find(':');
      if (colon == std::string::npos) continue;
      const std::string k = base::ToLower(lines[i].substr(0, colon));
      const std::string v = base::TrimSpace(lines[i].substr(colon + 1));
      if (k == "authorization") auth = v;
      if (k == "content-type") content_type = v;
      if (k == "content-length") length = static_cast<size_t>(std::atoll(v.c_str()));
    }
    while (body.size() < length) {
      const int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) return;
      body.append(buf, static_cast<size_t>(n));
    }
    if (auth != want_auth_) {
      ++refused_;
      const std::string r =
          "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"forge\"\r\nContent-Length: 0\r\n"
          "Connection: close\r\n\r\n";
      SSL_write(ssl, r.data(), static_cast<int>(r.size()));
      return;
    }
    ++served_;
    const size_t q = target.find('?');
    proc::Command cgi;
    cgi.argv = {"/usr/lib/git-core/git-http-backend"};
    cgi.env = std::vector<std::string>{"GIT_PROJECT_ROOT=" + root_,
                                       "GIT_HTTP_EXPORT_ALL=1",
                                       "REQUEST_METHOD=" + method,
                                       "PATH_INFO=" + target.substr(0, q),
                                       "QUERY_STRING=" + (q == std::string::npos ? "" : target.substr(q + 1)),
                                       "CONTENT_TYPE=" + content_type,
                                       "CONTENT_LENGTH=" + std::to_string(body.size()),
                                       "REMOTE_USER=ann",
                                       "PATH=/usr/bin:/bin"};
    cgi.stdin_data = body;
    cgi.timeout = 30s;
    auto out = proc::Run(Context::Background(), cgi);
    std::string status = "200 OK", headers, payload;
    if (out) {
      const size_t sep = out->out.find("\r\n\r\n") != std::string::npos ? out->out.find("\r\n\r\n") : out->out.find("\n\n");
      const size_t skip = out->out.compare(sep, 4, "\r\n\r\n") == 0 ? 4 : 2;
      for (const auto& l : base::Split(out->out.substr(0, sep), "\n")) {
        std::string line = base::TrimSpace(l);
        if (base::HasPrefix(base::ToLower(line), "status:")) {
          status = base::TrimSpace(line.substr(7));
        } else if (!line.empty()) {
          headers += line + "\r\n";
        }
      }
      payload = out->out.substr(sep + skip);
    }
    const std::string r = "HTTP/1.1 " + status + "\r\n" + headers + "Content-Length: " +
                          std::to_string(payload.size()) + "\r\nConnection: close\r\n\r\n" + payload;
    SSL_write(ssl, r.data(), static_cast<int>(r.size()));
  }

  std::string root_;
  std::string want_auth_;
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> refused_{0};
  std::atomic<int> served_{0};
  std::mutex mu_;
  std::string seen_;
  std::jthread thread_;
};

TEST(ForgeHTTPS, LsRemoteAuthenticatesWithTheStoredTokenWhichNeverShows) {
  testutil::TempDir dir("forge-https-");
  // A certificate for 127.0.0.1 that git is told to trust.
  proc::Command gen{.argv = {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1",
                             "-addext", "subjectAltName=IP:127.0.0.1", "-days", "1", "-keyout", dir.sub("key.pem"),
                             "-out", dir.sub("cert.pem")},
                    .timeout = 60s};
  auto made = proc::Run(Context::Background(), gen);
  ASSERT_TRUE(made && made->exit_code == 0) << (made ? made->err : made.error().Message());

  // The forge's repository owner/repo with one commit.
  const std::string root = dir.sub("srv");
  ASSERT_TRUE(base::MkdirAll(root + "/owner", 0755));
  gittest::RunGit(root + "/owner", {"init", "-q", "--bare", "-b", "main", "repo.git"});
  gittest::Repo seed;
  const std::string head = seed.Commit("first");
  seed.Git({"push", "-q", root + "/owner/repo.git", "main"});

  const std::string token = "ghp_" + std::string(36, 'Z');
  TlsForge forge(root, dir.sub("cert.pem"), dir.sub("key.pem"), "ann", token);
  const std::string host = "127.0.0.1:" + std::to_string(forge.port());
  const std::string url = "https://" + host + "/owner/repo.git";

  // The stored account, and the runner's credential road.
  auto store = std::make_shared<AccountStore>(dir.sub("home"), std::make_shared<FileVault>(dir.sub("home")));
  GitHubAccount a;
  a.host = host;
  a.login = "ann";
  ASSERT_TRUE(store->Add(Context::Background(), token, a));
  installCredentialStep();
  setGitCredentialResolver(credentialResolverFor(store));
  setExecutableFinder([]() -> Result<std::string> { return base::EvalSymlinks("/proc/self/exe"); });

  gittest::Repo work;
  work.Git({"remote", "add", "origin", url});
  const std::string trace = dir.sub("trace.log");
  gitrun::Exec e = gitrun::gitExecEnv(Context::Background(), work.path(), gitrun::kNetworkTimeout,
                                      {"GIT_SSL_CAINFO=" + dir.sub("cert.pem"), "GIT_TRACE=" + trace},
                                      {"ls-remote", "origin"});
  ASSERT_TRUE(e.ok()) << e.error->Message() << "\n" << e.err;
  EXPECT_TRUE(base::Contains(e.out, head + "\trefs/heads/main")) << e.out;
  EXPECT_GE(forge.refused(), 1);  // git first asked without credentials
  EXPECT_GE(forge.served(), 1);

  // The token is in nothing the runner or git wrote: not the answer, not
  // git's trace of the commands it ran (arguments and askpass included),
  // not the accounts file.
  auto traced = base::ReadFile(trace);
  ASSERT_TRUE(traced);
  EXPECT_TRUE(base::Contains(*traced, "git-remote-https")) << *traced;
  for (const std::string* text : {&e.out, &e.err, &*traced}) EXPECT_FALSE(base::Contains(*text, token));
  EXPECT_FALSE(base::Contains(*base::ReadFile(store->path()), token));
  EXPECT_FALSE(base::Contains(forge.seen(), token));  // only its Basic form travels

  // A push through the push route signs in the same way and says which
  // account carried it.
  gittest::RunGit(root + "/owner/repo.git", {"config", "http.receivepack", "true"});
  work.Identify();
  work.Git({"fetch", "-q", root + "/owner/repo.git", "main"});
  work.Git({"checkout", "-q", "-b", "main", "FETCH_HEAD"});
  work.Write("new.txt", "pushed\n");
  work.Commit("to push");
  // The machine may name its own CA file in the environment; it wins over
  // configuration, so the test names its certificate there.
  testutil::ScopedEnv ca("GIT_SSL_CAINFO", dir.sub("cert.pem"));
  githttp::Handlers h([&](net::ResponseWriter&, net::Request&) { return std::optional<std::string>(work.path()); });
  h.setAccountStore(store);
  net::Request req("POST", "/workspaces/w1/git/push");
  req.SetBody("{}");
  net::ResponseRecorder w;
  h.handleGitPush(w, req);
  ASSERT_EQ(w.Code(), 200) << w.Body();
  EXPECT_TRUE(base::Contains(w.Body(), "\"account\":\"ann\",\"accountHost\":\"" + host + "\"")) << w.Body();
  EXPECT_FALSE(base::Contains(w.Body(), token));
  EXPECT_EQ(gittest::RunGit(root + "/owner/repo.git", {"rev-parse", "main"}), work.Git({"rev-parse", "HEAD"}));

  // Without an account for the host, git gets no session and is refused.
  setGitCredentialResolver(nullptr);
  gitrun::Exec refused = gitrun::gitExecEnv(Context::Background(), work.path(), gitrun::kNetworkTimeout,
                                            {"GIT_SSL_CAINFO=" + dir.sub("cert.pem")}, {"ls-remote", "origin"});
  EXPECT_FALSE(refused.ok());
  setExecutableFinder(nullptr);
  gitrun::setGitCredentialStep(nullptr);
}

}  // namespace
}  // namespace qvl::forge
