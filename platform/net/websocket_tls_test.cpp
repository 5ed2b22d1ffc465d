// The WebSocket client over TLS (wss://), through the libssl that is opened
// on first use: a whole session with a server whose certificate the client
// trusts, and a refusal, with OpenSSL's reason, of one it does not.
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <stop_token>
#include <string>
#include <thread>

#include "platform/base/base64.hpp"
#include "platform/base/crypto.hpp"
#include "platform/base/text.hpp"
#include "platform/net/websocket.hpp"
#include "platform/proc/proc.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::net {
namespace {

using namespace std::chrono_literals;

// A self-signed certificate for 127.0.0.1 in `dir`; its key beside it.
std::string MakeTLSCert(const testutil::TempDir& dir, const std::string& name) {
  const std::string cert = dir.sub(name + ".pem");
  proc::Command gen{.argv = {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1",
                             "-addext", "subjectAltName=IP:127.0.0.1", "-days", "1", "-keyout",
                             dir.sub(name + ".key"), "-out", cert},
                    .timeout = 120s};
  auto made = proc::Run(Context::Background(), gen);
  EXPECT_TRUE(made && made->exit_code == 0) << (made ? made->err : made.error().Message());
  return cert;
}

// A one-connection wss server on 127.0.0.1: the TLS handshake, the
// upgrade, one text frame "hello", then the connection closes.
class TLSHello {
 public:
  TLSHello(const std::string& cert, const std::string& key) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    EXPECT_EQ(SSL_CTX_use_certificate_file(ctx_, cert.c_str(), SSL_FILETYPE_PEM), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM), 1);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::jthread([this](std::stop_token st) { serve(st); });
  }
  ~TLSHello() {
    thread_.request_stop();
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    SSL_CTX_free(ctx_);
  }
  [[nodiscard]] int port() const { return port_; }

 private:
  void serve(std::stop_token st) {
    while (!st.stop_requested()) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      if (SSL_accept(ssl) == 1) hello(ssl);
      SSL_shutdown(ssl);
      SSL_free(ssl);
      ::close(c);
    }
  }

  static void hello(SSL* ssl) {
    std::string in;
    char buf[4096];
    while (in.find("\r\n\r\n") == std::string::npos && in.size() < 65536) {
      const int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
    }
    std::string key;
    for (const std::string& line : base::Split(in.substr(0, in.find("\r\n\r\n")), "\r\n")) {
      const size_t colon = line.find(':');
      if (colon != std::string::npos && base::ToLower(line.substr(0, colon)) == "sec-websocket-key") {
        key = base::TrimSpace(line.substr(colon + 1));
      }
    }
    const std::string hex = base::Sha1Hex(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11");
    std::string digest;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) digest.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    const std::string reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Accept: " +
                              base::Base64Encode(digest) + "\r\n\r\n" + std::string("\x81\x05hello", 7);
    (void)SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
    // Wait for the client to go (its close frame, or the connection's end).
    (void)SSL_read(ssl, buf, sizeof buf);
  }

  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::jthread thread_;
};

TEST(WebSocketTLS, TrustedServerGivesAWholeSession) {
  testutil::TempDir dir("ws-tls-");
  const std::string cert = MakeTLSCert(dir, "server");
  TLSHello server(cert, dir.sub("server.key"));
  // The client verifies against the default trust store; OpenSSL reads its
  // file from SSL_CERT_FILE when set.
  testutil::ScopedEnv env("SSL_CERT_FILE", cert);
  auto ws = DialWebSocket(Context::Background(), "wss://127.0.0.1:" + std::to_string(server.port()) + "/", {});
  ASSERT_TRUE(ws) << ws.error().Message();
  auto msg = (*ws)->Read();
  ASSERT_TRUE(msg) << msg.error().Message();
  EXPECT_EQ(msg->data, "hello");
  EXPECT_FALSE(msg->binary);
  (void)(*ws)->Close();
}

TEST(WebSocketTLS, UntrustedCertificateIsRefusedWithTheReason) {
  testutil::TempDir dir("ws-tls-");
  const std::string cert = MakeTLSCert(dir, "server");
  const std::string other = MakeTLSCert(dir, "other");
  TLSHello server(cert, dir.sub("server.key"));
  testutil::ScopedEnv env("SSL_CERT_FILE", other);
  auto ws = DialWebSocket(Context::Background(), "wss://127.0.0.1:" + std::to_string(server.port()) + "/", {});
  ASSERT_FALSE(ws);
  EXPECT_NE(ws.error().Message().find("certificate verify failed"), std::string::npos) << ws.error().Message();
}

}  // namespace
}  // namespace qvl::net
