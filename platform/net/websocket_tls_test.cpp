// The WebSocket client against a TLS server of the test's own: a hub whose
// certificate no trusted root signed is refused, and accepted once its
// authority is trusted through SSL_CERT_FILE, for the name it was issued to
// only.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/files.hpp"
#include "platform/net/tls_test_listener.hpp"
#include "platform/net/websocket.hpp"

namespace qvl::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
  ASSERT_NE(ext, nullptr);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `cn`, signed by `issuer` (self-signed when null).
Cert MakeCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, bool ca, const char* san) {
  Cert cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), ca ? 1 : 2);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  AddExt(cert.get(), signer, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
  if (ca) AddExt(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  if (san != nullptr) AddExt(cert.get(), signer, NID_subject_alt_name, san);
  X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256());
  return cert;
}

std::string Pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

// A TLS WebSocket server on 127.0.0.1 that says "hello" to each client
// that completes the handshake.
class TLSHub {
 public:
  TLSHub(X509* cert, EVP_PKEY* key)
      : listener_(cert, key, "127.0.0.1", 0, [this](testing::TLSTestListener::Stream& ws) {
          ++served_;
          beast::error_code ec;
          ws.text(true);
          ws.write(asio::buffer(std::string("hello")), ec);
          beast::flat_buffer buf;
          ws.read(buf, ec);  // until the client closes
        }) {}
  int port() const { return listener_.port(); }
  int served() const { return served_; }

 private:
  std::atomic<int> served_{0};
  testing::TLSTestListener listener_;
};

TEST(WebSocketTLS, UntrustedHubRefusedTrustedOneAcceptedForItsNameOnly) {
  Key ca_key(EVP_RSA_gen(2048));
  Key hub_key(EVP_RSA_gen(2048));
  ASSERT_TRUE(ca_key && hub_key);
  Cert ca = MakeCert(ca_key.get(), "Test hub CA", nullptr, nullptr, true, nullptr);
  Cert hub = MakeCert(hub_key.get(), "localhost", ca.get(), ca_key.get(), false, "DNS:localhost");
  char tmpl[] = "/tmp/ws-tls-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string ca_file = base::Join(tmpl, "ca.pem");
  ASSERT_TRUE(base::WriteFileAtomic(ca_file, Pem(ca.get()), 0600).has_value());

  TLSHub server(hub.get(), hub_key.get());
  const std::string by_name = "wss://localhost:" + std::to_string(server.port()) + "/api/nodes/connect";
  const std::string by_ip = "wss://127.0.0.1:" + std::to_string(server.port()) + "/api/nodes/connect";

  // The machine's own roots never signed this hub.
  const char* saved = ::getenv("SSL_CERT_FILE");
  const std::string restore = saved != nullptr ? saved : "";
  ::unsetenv("SSL_CERT_FILE");
  auto untrusted = DialWebSocket(Context::Background(), by_name);
  ASSERT_FALSE(untrusted);
  EXPECT_NE(untrusted.error().Message().find("tls: "), std::string::npos) << untrusted.error().Message();
  EXPECT_NE(untrusted.error().Message().find("certificate verify failed"), std::string::npos)
      << untrusted.error().Message();

  ASSERT_EQ(::setenv("SSL_CERT_FILE", ca_file.c_str(), 1), 0);
  auto trusted = DialWebSocket(Context::Background(), by_name);
  ASSERT_TRUE(trusted) << trusted.error().Message();
  auto hello = (*trusted)->Read(std::chrono::seconds(30));
  ASSERT_TRUE(hello) << hello.error().Message();
  EXPECT_EQ(hello->data, "hello");
  (void)(*trusted)->Close();

  // The same trusted certificate does not vouch for a name it does not hold.
  auto wrong_name = DialWebSocket(Context::Background(), by_ip);
  EXPECT_FALSE(wrong_name);

  if (saved != nullptr) {
    ::setenv("SSL_CERT_FILE", restore.c_str(), 1);
  } else {
    ::unsetenv("SSL_CERT_FILE");
  }
  EXPECT_EQ(server.served(), 1);
  (void)base::RemoveAll(tmpl);
}

TEST(WebSocketTLS, ACallersCertificateCheckStandsInForChainAndName) {
  Key key(EVP_RSA_gen(2048));
  ASSERT_TRUE(key);
  // A device's own certificate: self-signed, for a name that is not its
  // address; no root and no name check would ever pass it.
  Cert self = MakeCert(key.get(), "device", nullptr, nullptr, false, "DNS:device.invalid");
  unsigned char* der = nullptr;
  const int n = i2d_X509(self.get(), &der);
  ASSERT_GT(n, 0);
  const std::string want(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  TLSHub server(self.get(), key.get());
  const std::string url = "wss://127.0.0.1:" + std::to_string(server.port()) + "/";

  std::vector<std::string> seen;
  auto pinned = DialWebSocket(Context::Background(), url, DialOptions{.check_cert = [&](std::string_view got) {
                                seen.emplace_back(got);
                                return got == want;
                              }});
  ASSERT_TRUE(pinned) << pinned.error().Message();
  auto hello = (*pinned)->Read(std::chrono::seconds(30));
  ASSERT_TRUE(hello) << hello.error().Message();
  EXPECT_EQ(hello->data, "hello");
  (void)(*pinned)->Close();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], want);

  // Refused by the check: the dial fails before the upgrade is sent.
  auto refused = DialWebSocket(Context::Background(), url, DialOptions{.check_cert = [](std::string_view) {
                                 return false;
                               }});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrCertRefused)) << refused.error().Message();
  // Without a check the same server is refused by the chain.
  EXPECT_FALSE(DialWebSocket(Context::Background(), url));
  EXPECT_EQ(server.served(), 1);
}

}  // namespace
}  // namespace qvl::net
