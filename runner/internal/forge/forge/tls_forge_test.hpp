// A forge for tests: git's smart HTTP served over TLS on 127.0.0.1 by
// `git http-backend`, behind Basic credentials of one login and token. It
// can also stand behind an HTTP CONNECT proxy address, so that git talks to
// it under any host name (github.com included) with a certificate made for
// that name.
//
//   auto cert = MakeCert(dir, "github.com");
//   TlsForge forge(root, cert.cert, cert.key, "ann", token);
//   forge.actAsProxy();   // git -c http.proxy=http://127.0.0.1:<port>
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/base/base64.hpp"
#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/net/request_reader.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/procnet.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/git/gittest/gittest.hpp"
#include "runner/internal/forge/forge/askpass.hpp"

namespace qvl::forge::testing {

using namespace std::chrono_literals;

// Started by git as its askpass program, a test program answers and leaves
// before any test runs: `const int kAskpass = AnswerAskpassIfAsked();`.
inline int AnswerAskpassIfAsked() {
  const char* mode = std::getenv("QUORVEL_ASKPASS");
  if (mode == nullptr || std::string_view(mode) != "1") return 0;
  auto cmdline = base::ReadFile("/proc/self/cmdline");
  std::string prompt;
  if (cmdline) {
    auto parts = base::Split(*cmdline, std::string_view("\0", 1));
    if (parts.size() > 1) prompt = parts[1];
  }
  std::_Exit(RunAskpass(prompt, stdout));
}

// A self-signed certificate for 127.0.0.1 and `dns` (when given).
struct Cert {
  std::string cert;
  std::string key;
};
inline Cert MakeCert(const testutil::TempDir& dir, const std::string& dns = "") {
  Cert c{.cert = dir.sub("cert.pem"), .key = dir.sub("key.pem")};
  const std::string san = "subjectAltName=IP:127.0.0.1" + (dns.empty() ? "" : ",DNS:" + dns);
  proc::Command gen{.argv = {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1",
                             "-addext", san, "-days", "1", "-keyout", c.key, "-out", c.cert},
                    .timeout = 60s};
  auto made = proc::Run(Context::Background(), gen);
  EXPECT_TRUE(made && made->exit_code == 0) << (made ? made->err : made.error().Message());
  return c;
}

// Accepts connections on `fd` until `st` asks to stop or the socket
// closes. Each one `admit` lets through that completes a TLS handshake goes
// to `handle`, and is then shut and closed.
template <class Admit, class Handle>
void ServeTLS(int fd, SSL_CTX* ctx, const std::stop_token& st, Admit admit, Handle handle) {
  while (!st.stop_requested()) {
    const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    if (!admit(c)) {
      ::close(c);
      continue;
    }
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, c);
    if (SSL_accept(ssl) == 1) handle(ssl);
    SSL_shutdown(ssl);
    SSL_free(ssl);
    ::close(c);
  }
}

// One request a forge received.
struct SeenRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;
  [[nodiscard]] std::string header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k == name) return v;
    }
    return "";
  }
};

// A request's head as read from a connection: its text (request line and
// headers), the request parsed from it with what followed the head as the
// start of its body, and the body's whole length.
struct RequestHead {
  std::string text;
  SeenRequest request;
  size_t length = 0;
};

// Reads from `ssl` until a request's head is whole and parses it; none
// when the connection ended first or the head does not parse.
inline std::optional<RequestHead> ReadRequestHead(SSL* ssl) {
  net::RequestReader reader;
  std::string in;
  size_t head_end = 0;
  char buf[16384];
  for (;;) {
    size_t used = 0;
    const auto status = reader.ReadHeader(std::string_view(in).substr(head_end), &used);
    head_end += used;
    if (status == net::RequestReader::Status::kDone) break;
    if (status != net::RequestReader::Status::kNeedMore) return std::nullopt;
    const int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    in.append(buf, static_cast<size_t>(n));
  }
  RequestHead h;
  h.text = std::string(base::TrimSuffix(in.substr(0, head_end), "\r\n\r\n"));
  h.request.method = reader.Method();
  h.request.target = reader.Target();
  for (size_t i = 0; i < reader.FieldCount(); ++i) {
    h.request.headers.emplace_back(base::ToLower(reader.FieldName(i)), std::string(reader.FieldValue(i)));
  }
  h.request.body = in.substr(head_end);
  h.length = static_cast<size_t>(std::max<int64_t>(reader.ContentLength(), 0));
  return h;
}

// Reads the rest of a body from `ssl` until `body` holds `length` bytes;
// false when the connection ended first.
inline bool ReadBody(SSL* ssl, std::string& body, size_t length) {
  char buf[16384];
  while (body.size() < length) {
    const int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) return false;
    body.append(buf, static_cast<size_t>(n));
  }
  return true;
}

// A TLS server on 127.0.0.1 with one certificate, serving on its own
// thread from Start until it ends.
class TlsListener {
 public:
  TlsListener(const std::string& cert, const std::string& key, int backlog) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    EXPECT_EQ(SSL_CTX_use_certificate_file(ctx_, cert.c_str(), SSL_FILETYPE_PEM), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM), 1);
    fd_ = testutil::ListenLoopback(backlog, &port_);
    EXPECT_GE(fd_, 0);
  }
  TlsListener(const TlsListener&) = delete;
  TlsListener& operator=(const TlsListener&) = delete;
  ~TlsListener() {
    thread_.request_stop();
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (thread_.joinable()) thread_.join();
    SSL_CTX_free(ctx_);
  }
  // Serves connections as ServeTLS does with `admit` and `handle`.
  template <class Admit, class Handle>
  void Start(Admit admit, Handle handle) {
    thread_ = std::jthread([this, admit, handle](std::stop_token st) { ServeTLS(fd_, ctx_, st, admit, handle); });
  }
  [[nodiscard]] int port() const { return port_; }

 private:
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::jthread thread_;
};

// The forge's repository owner/repo: a bare repository under `root`
// holding one commit on main. The commit's id, or empty when the folder
// could not be made.
inline std::string SeedForgeRepo(const std::string& root) {
  if (auto made = base::MkdirAll(root + "/owner", 0755); !made) {
    ADD_FAILURE() << made.error().Message();
    return "";
  }
  gittest::RunGit(root + "/owner", {"init", "-q", "--bare", "-b", "main", "repo.git"});
  gittest::Repo seed;
  std::string head = seed.Commit("first");
  seed.Git({"push", "-q", root + "/owner/repo.git", "main"});
  return head;
}

// A TLS forge on 127.0.0.1: one request per connection, each handed to git
// http-backend as a CGI request once its Basic credentials match.
class TlsForge {
 public:
  TlsForge(std::string root, const std::string& cert, const std::string& key, std::string login, std::string token)
      : root_(std::move(root)), want_auth_("Basic " + base::Base64Encode(login + ":" + token)), listener_(cert, key, 16) {
    listener_.Start([this](int c) { return skipConnect(c); }, [this](SSL* ssl) { handle(ssl); });
  }
  int port() const { return listener_.port(); }
  int refused() const { return refused_.load(); }
  int served() const { return served_.load(); }
  // Every request line and header block the forge received.
  std::string seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 // Whether connections begin with an HTTP proxy's CONNECT request (git's
  // http.proxy pointed here): the forge then answers for any host name.
  void actAsProxy() { proxy_ = true; }
  // The CONNECT targets seen, one per line.
  std::string connects() {
    std::lock_guard lock(mu_);
    return connects_;
  }

 private:
  // Reads a CONNECT preamble byte by byte (so that nothing of the TLS
  // handshake behind it is consumed) and answers it; true without proxying.
  bool skipConnect(int c) {
    if (!proxy_) return true;
    std::string head;
    char ch = 0;
    while (head.size() < 8192 && head.find("\r\n\r\n") == std::string::npos) {
      if (::read(c, &ch, 1) != 1) return false;
      head.push_back(ch);
    }
    auto first = base::Fields(head.substr(0, head.find("\r\n")));
    if (first.size() < 2 || first[0] != "CONNECT") return false;
    {
      std::lock_guard lock(mu_);
      connects_ += first[1] + "\n";
    }
    const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    return ::write(c, ok.data(), ok.size()) == static_cast<ssize_t>(ok.size());
  }

  void handle(SSL* ssl) {
    auto head = ReadRequestHead(ssl);
    if (!head) return;
    {
      std::lock_guard lock(mu_);
      seen_ += head->text + "\n\n";
    }
    const SeenRequest& req = head->request;
    if (!ReadBody(ssl, head->request.body, head->length)) return;
    if (req.header("authorization") != want_auth_) {
      ++refused_;
      const std::string r =
          "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"forge\"\r\nContent-Length: 0\r\n"
          "Connection: close\r\n\r\n";
      SSL_write(ssl, r.data(), static_cast<int>(r.size()));
      return;
    }
    ++served_;
    const size_t q = req.target.find('?');
    proc::Command cgi;
    cgi.argv = {"/usr/lib/git-core/git-http-backend"};
    cgi.env = std::vector<std::string>{"GIT_PROJECT_ROOT=" + root_,
                                       "GIT_HTTP_EXPORT_ALL=1",
                                       "REQUEST_METHOD=" + req.method,
                                       "PATH_INFO=" + req.target.substr(0, q),
                                       "QUERY_STRING=" + (q == std::string::npos ? "" : req.target.substr(q + 1)),
                                       "CONTENT_TYPE=" + req.header("content-type"),
                                       "CONTENT_LENGTH=" + std::to_string(req.body.size()),
                                       "REMOTE_USER=ann",
                                       "PATH=/usr/bin:/bin"};
    cgi.stdin_data = req.body;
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
  std::atomic<int> refused_{0};
  std::atomic<int> served_{0};
  std::mutex mu_;
  std::string seen_;
  std::string connects_;
  bool proxy_ = false;
  // Last, so that it stops serving before the rest goes.
  TlsListener listener_;
};

}  // namespace qvl::forge::testing
