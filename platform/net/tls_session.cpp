#include "platform/net/tls_session.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

#include "platform/base/crypto.hpp"

namespace qvl::net {

namespace {

constexpr size_t kPairBuffer = 64 * 1024;
constexpr size_t kChunk = 16 * 1024;

std::string sslErrorText() {
  unsigned long e = ERR_get_error();
  if (e == 0) return "handshake failed";
  const char* reason = ERR_reason_error_string(e);
  ERR_clear_error();
  return reason != nullptr ? std::string(reason) : std::string("error ") + std::to_string(e);
}

// The client context of every session, one checking the peer against the
// system's certificate authorities and one checking nothing: loading the
// authorities reads and parses the whole bundle, which each handshake paid
// before. Made once each, and again when the authorities' place
// (SSL_CERT_FILE, SSL_CERT_DIR) has changed, and kept for the life of the
// process (a session's SSL holds its own reference too).
SSL_CTX* sessionContext(bool verify) {
  static std::mutex mu;
  // Never destroyed: the contexts stay for sessions still open at exit.
  static auto* const made = new std::map<std::string, SSL_CTX*>();
  std::string key = "-";
  if (verify) {
    const char* file = std::getenv("SSL_CERT_FILE");
    const char* dir = std::getenv("SSL_CERT_DIR");
    key = std::string("+") + (file != nullptr ? file : "") + "\n" + (dir != nullptr ? dir : "");
  }
  std::lock_guard lock(mu);
  SSL_CTX*& c = (*made)[key];
  if (c == nullptr) {
    c = SSL_CTX_new(TLS_client_method());
    if (c != nullptr && verify) {
      (void)SSL_CTX_set_default_verify_paths(c);
      SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
    }
  }
  return c;
}

}  // namespace

struct TlsSession::State {
  SSL* ssl = nullptr;
  BIO* net = nullptr;  // our end of the pair; the session owns the other
  std::string pending;  // bytes from the socket not yet taken by the pair

  ~State() {
    if (ssl != nullptr) SSL_free(ssl);
    if (net != nullptr) BIO_free(net);
  }

  // Sends whatever the session has written into the pair.
  Result<> flush(TlsSocket& sock) {
    char buf[kChunk];
    while (BIO_ctrl_pending(net) > 0) {
      int n = BIO_read(net, buf, sizeof(buf));
      if (n <= 0) break;
      if (auto w = sock.Write(std::string_view(buf, static_cast<size_t>(n))); !w) return w;
    }
    return Ok();
  }

  // Hands the session more bytes from the socket.
  Result<> fill(TlsSocket& sock) {
    if (pending.empty()) {
      char buf[kChunk];
      auto n = sock.Read(buf, sizeof(buf));
      if (!n) return Fail(n.error());
      pending.assign(buf, *n);
    }
    int w = BIO_write(net, pending.data(), static_cast<int>(pending.size()));
    if (w > 0) pending.erase(0, static_cast<size_t>(w));
    return Ok();
  }

  // After an SSL call returned `rc`: moves bytes as the session asks, or
  // fails.
  Result<> pump(TlsSocket& sock, int rc) {
    int err = SSL_get_error(ssl, rc);
    if (auto f = flush(sock); !f) return f;
    if (err == SSL_ERROR_WANT_READ) return fill(sock);
    if (err == SSL_ERROR_WANT_WRITE) return Ok();
    if (err == SSL_ERROR_ZERO_RETURN) return Fail(qvl::Error("tls: connection closed", ErrEOF));
    return Failf("tls: {}", sslErrorText());
  }
};

TlsSession::TlsSession(std::unique_ptr<State> st) : st_(std::move(st)) {}
TlsSession::~TlsSession() = default;

Result<std::unique_ptr<TlsSession>> TlsSession::Handshake(TlsSocket& sock, const std::string& host,
                                                          bool skip_verify) {
  auto st = std::make_unique<State>();
  ERR_clear_error();
  SSL_CTX* ctx = sessionContext(!skip_verify);
  if (ctx == nullptr) return Failf("tls: cannot load OpenSSL");
  st->ssl = SSL_new(ctx);
  if (st->ssl == nullptr) return Failf("tls: {}", sslErrorText());
  BIO* inner = nullptr;
  if (BIO_new_bio_pair(&inner, kPairBuffer, &st->net, kPairBuffer) != 1) return Failf("tls: {}", sslErrorText());
  SSL_set_bio(st->ssl, inner, inner);
  // The server's name for SNI (not for an address).
  (void)SSL_set_tlsext_host_name(st->ssl, host.c_str());
  for (;;) {
    int rc = SSL_connect(st->ssl);
    if (rc == 1) break;
    if (auto p = st->pump(sock, rc); !p) return Fail(p.error());
  }
  if (auto f = st->flush(sock); !f) return Fail(f.error());
  if (!skip_verify) {
    X509* cert = SSL_get1_peer_certificate(st->ssl);
    if (cert == nullptr) return Failf("tls: the server sent no certificate");
    bool ok = X509_check_host(cert, host.data(), host.size(), 0, nullptr) == 1 ||
              X509_check_ip_asc(cert, host.c_str(), 0) == 1;
    X509_free(cert);
    if (!ok) return Failf("tls: the certificate is not valid for {}", host);
  }
  return std::unique_ptr<TlsSession>(new TlsSession(std::move(st)));
}

Result<size_t> TlsSession::Read(TlsSocket& sock, char* buf, size_t n) {
  for (;;) {
    ERR_clear_error();
    int rc = SSL_read(st_->ssl, buf, static_cast<int>(std::min<size_t>(n, kChunk)));
    if (rc > 0) return static_cast<size_t>(rc);
    if (auto p = st_->pump(sock, rc); !p) return Fail(p.error());
  }
}

Result<> TlsSession::Write(TlsSocket& sock, std::string_view data) {
  while (!data.empty()) {
    ERR_clear_error();
    int rc = SSL_write(st_->ssl, data.data(), static_cast<int>(std::min<size_t>(data.size(), kChunk)));
    if (rc > 0) {
      data.remove_prefix(static_cast<size_t>(rc));
      if (auto f = st_->flush(sock); !f) return f;
      continue;
    }
    if (auto p = st_->pump(sock, rc); !p) return p;
  }
  return Ok();
}

std::string TlsSession::PeerCertificateSHA256() const {
  X509* cert = SSL_get1_peer_certificate(st_->ssl);
  if (cert == nullptr) return "";
  unsigned char* der = nullptr;
  const int n = i2d_X509(cert, &der);
  X509_free(cert);
  if (n <= 0 || der == nullptr) return "";
  std::string out = base::Sha256Hex(std::string_view(reinterpret_cast<const char*>(der), static_cast<size_t>(n)));
  OPENSSL_free(der);
  return out;
}

}  // namespace qvl::net
