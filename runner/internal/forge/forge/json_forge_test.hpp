// A forge's REST API for tests: an HTTPS server on 127.0.0.1 whose
// certificate is signed by a CA the test makes, answering each request
// (one per connection) with what the test's handler says, and keeping
// every request it saw. Point the forge client at the CA with
// QUORVEL_FORGE_CA_FILE (`trust()`), and the public GitHub settings at it
// with `actAsGitHub()`.
#pragma once

#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/testutil.hpp"
#include "runner/internal/forge/forge/tls_forge_test.hpp"

namespace qvl::forge::testing {

// What the handler answers.
struct Reply {
  int status = 200;
  std::string body = "{}";
  std::vector<std::pair<std::string, std::string>> headers;
  static Reply Of(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    r.headers = std::move(headers);
    return r;
  }
};

// A CA and a leaf certificate for 127.0.0.1 signed by it.
struct TestCA {
  std::string ca;
  std::string cert;
  std::string key;
};
inline TestCA MakeTestCA(const testutil::TempDir& dir) {
  using namespace std::chrono_literals;
  TestCA t{.ca = dir.sub("ca.pem"), .cert = dir.sub("leaf.pem"), .key = dir.sub("leaf.key")};
  const std::string ca_key = dir.sub("ca.key"), csr = dir.sub("leaf.csr"), ext = dir.sub("leaf.ext");
  auto run = [](std::vector<std::string> argv) {
    auto r = proc::Run(Context::Background(), proc::Command{.argv = std::move(argv), .timeout = 60s});
    EXPECT_TRUE(r && r->exit_code == 0) << (r ? r->err : r.error().Message());
  };
  run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=Test forge CA", "-days", "1",
       "-keyout", ca_key, "-out", t.ca});
  run({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", t.key, "-out", csr});
  EXPECT_TRUE(base::WriteFileAtomic(ext, "subjectAltName=IP:127.0.0.1\n", 0600));
  run({"openssl", "x509", "-req", "-in", csr, "-CA", t.ca, "-CAkey", ca_key, "-CAcreateserial", "-days", "1",
       "-extfile", ext, "-out", t.cert});
  return t;
}

class JsonForge {
 public:
  using Handler = std::function<Reply(const SeenRequest&)>;

  JsonForge(const TestCA& ca, Handler handler)
      : ca_file_(ca.ca), handler_(std::move(handler)), listener_(ca.cert, ca.key, 64) {
    listener_.Start([](int) { return true; }, [this](SSL* ssl) { handle(ssl); });
  }
  ~JsonForge() {
    for (const auto& [k, v] : saved_) {
      if (v) {
        ::setenv(k.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(k.c_str());
      }
    }
  }
  [[nodiscard]] int port() const { return listener_.port(); }
  [[nodiscard]] std::string host() const { return "127.0.0.1:" + std::to_string(port()); }
  [[nodiscard]] std::string base() const { return "https://" + host(); }
  // Trusts the forge's CA for forge requests (until the forge ends).
  void trust() { set("QUORVEL_FORGE_CA_FILE", ca_file_); }
  // Makes this forge the public GitHub host, its API under /api.
  void actAsGitHub() {
    set("QUORVEL_GITHUB_HOST", host());
    set("QUORVEL_GITHUB_API_URL", base() + "/api");
    set("QUORVEL_GITHUB_WEB_URL", base());
  }
  void set(const std::string& k, const std::string& v) {
    if (saved_.find(k) == saved_.end()) {
      const char* old = std::getenv(k.c_str());
      saved_[k] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    ::setenv(k.c_str(), v.c_str(), 1);
  }
  [[nodiscard]] std::vector<SeenRequest> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // The request targets seen, in order.
  [[nodiscard]] std::vector<std::string> targets() {
    std::vector<std::string> out;
    for (const auto& s : seen()) out.push_back(s.method + " " + s.target);
    return out;
  }
  void clear() {
    std::lock_guard lock(mu_);
    seen_.clear();
  }

 private:
  void handle(SSL* ssl) {
    auto head = ReadRequestHead(ssl);
    if (!head || !ReadBody(ssl, head->request.body, head->length)) return;
    const SeenRequest& req = head->request;
    {
      std::lock_guard lock(mu_);
      seen_.push_back(req);
    }
    const Reply r = handler_(req);
    std::string out = "HTTP/1.1 " + std::to_string(r.status) + " X\r\nContent-Type: application/json\r\n";
    for (const auto& [k, v] : r.headers) out += k + ": " + v + "\r\n";
    out += "Content-Length: " + std::to_string(r.body.size()) + "\r\nConnection: close\r\n\r\n" + r.body;
    SSL_write(ssl, out.data(), static_cast<int>(out.size()));
  }

  std::string ca_file_;
  Handler handler_;
  std::mutex mu_;
  std::vector<SeenRequest> seen_;
  std::map<std::string, std::optional<std::string>> saved_;
  // Last, so that it stops serving before the rest goes.
  TlsListener listener_;
};

}  // namespace qvl::forge::testing
