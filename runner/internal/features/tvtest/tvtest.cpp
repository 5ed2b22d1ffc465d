/*
 * Answers a client's WebSocket messages from a fixed script. Impl makes a certificate, hands it to
 * the listener, and the listener calls Serve with a stream. Serve settles registrations against
 * known_key and answers other messages by their uri, keeping a copy of each under mu_ for Requests
 * to read from another thread. URL and Pin describe that same running instance: the port the
 * listener reports and the hash of the certificate it was given.
 */
#include "runner/internal/features/tvtest/tvtest.hpp"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <mutex>

#include "platform/base/crypto.hpp"
#include "platform/net/tls_test_listener.hpp"

namespace qvl::tvtest {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using Stream = net::testing::TLSTestListener::Stream;
using base::Json;

// Owns both OpenSSL objects through raw pointers, so it must not be copied: a copy would free them
// twice. It is only held by unique_ptr. Both free functions accept null.
struct Made {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  std::string der;
  ~Made() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

// A self-signed certificate, as a television makes its own.
inline std::unique_ptr<Made> SelfSigned() {
  auto m = std::make_unique<Made>();
  m->key = EVP_RSA_gen(2048);
  m->cert = X509_new();
  // The version field counts from zero, so 2 means X.509 v3.
  X509_set_version(m->cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(m->cert), 7);
  // Valid from an hour ago to a day ahead, so a clock slightly behind still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(m->cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(m->cert), 86400);
  X509_set_pubkey(m->cert, m->key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(m->cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("tv"), -1, -1, 0);
  // Issuer equals subject, which is what makes it self-signed. Signing comes last because the
  // signature covers every field set above.
  X509_set_issuer_name(m->cert, X509_get_subject_name(m->cert));
  X509_sign(m->cert, m->key, EVP_sha256());
  // With a null pointer i2d_X509 allocates the buffer itself and returns its length, so the bytes
  // are copied out and the buffer goes back to OPENSSL_free.
  unsigned char* der = nullptr;
  const int n = i2d_X509(m->cert, &der);
  m->der.assign(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return m;
}

}  // namespace

// Members are built in the order declared: made_ has to exist before listener_, whose constructor
// takes its certificate and key.
struct Television::Impl {
  Television* owner;
  std::string known_key = "k-old";
  std::unique_ptr<Made> made_;
  std::string address_;
  std::mutex mu_;
  std::vector<Json> requests_;
  // Last: it serves from its thread until it goes, and goes first.
  net::testing::TLSTestListener listener_;

  Impl(Television* o, const std::string& address, int port)
      : owner(o),
        made_(SelfSigned()),
        address_(address),
        listener_(made_->cert, made_->key, address, port, [this](Stream& ws) { Serve(ws); }) {}

  void Serve(Stream& ws) {
    beast::error_code ec;
    ws.text(true);
    const auto say = [&](const std::string& s) { ws.write(asio::buffer(s), ec); };
    for (;;) {
      // A new buffer for each message, because read appends to what the buffer already holds.
      beast::flat_buffer buf;
      ws.read(buf, ec);
      if (ec) return;
      auto j = base::Unmarshal(beast::buffers_to_string(buf.data()));
      if (!j) return;
      const std::string id = (*j)["id"].is_string() ? (*j)["id"].as_string() : "";
      if ((*j)["type"] == "register") {
        const Json& p = (*j)["payload"];
        if (p["client-key"].is_string() && p["client-key"].as_string() == known_key) {
          say(R"({"id":"qvl_register","type":"registered","payload":{"client-key":")" + known_key + "\"}}");
          continue;
        }
        // The prompt is on the screen; other messages come first.
        say(R"({"id":"qvl_register","type":"response","payload":{"pairingType":"PROMPT"}})");
        // Noise before the real answer: text that does not parse, then a grant under another id. A
        // client that does not match on the id would keep the key "wrong".
        say("not json at all");
        say(R"({"id":"other","type":"registered","payload":{"client-key":"wrong"}})");
        if (owner->accept.load()) {
          known_key = "k-new";  // the key it granted is the one it knows from now on
          say(R"({"id":"qvl_register","type":"registered","payload":{"client-key":"k-new"}})");
        } else {
          say(R"({"id":"qvl_register","type":"error","error":"rejected by user"})");
        }
        continue;
      }
      {
        std::lock_guard lock(mu_);
        requests_.push_back(*j);
      }
      const std::string uri = (*j)["uri"].as_string();
      std::string payload = R"({"returnValue":true})";
      if (uri == "ssap://system/getSystemInfo") payload = R"({"modelName":"Model X-55"})";
      if (uri == "ssap://com.webos.service.connectionmanager/getinfo") {
        // The two addresses differ, so a test can tell which one the client picked.
        payload = R"({"wiredInfo":{"macAddress":"aa:bb:cc:00:00:02"},"wifiInfo":{"macAddress":"aa:bb:cc:00:00:01"}})";
      }
      if (uri == "ssap://audio/getVolume") payload = R"({"volumeStatus":{"volume":12,"muteStatus":true}})";
      if (uri == "ssap://com.webos.applicationManager/getForegroundAppInfo") payload = R"({"appId":"netflix"})";
      if (uri == "ssap://com.webos.applicationManager/listLaunchPoints") {
        payload = R"({"launchPoints":[{"id":"netflix","title":"Netflix","icon":"x"}]})";
      }
      if (uri == "ssap://tv/getExternalInputList") {
        payload = R"({"devices":[{"id":"HDMI_1","label":"Console","connected":true}]})";
      }
      // This failure sits inside the payload of an ordinary "response", unlike the rejected
      // registration, whose type is "error".
      if (uri == "ssap://tv/switchInput") payload = R"({"returnValue":false,"errorText":"no such input"})";
      // A reply under a foreign id goes first, so a client that takes whatever arrives next gets
      // an empty payload.
      say(R"({"id":"ignored","type":"response","payload":{}})");
      say(R"({"id":")" + id + R"(","type":"response","payload":)" + payload + "}");
    }
  }

};

// accept is declared before impl_ and is therefore already set when the listener can first call
// Serve.
Television::Television(const std::string& address, int port) : impl_(std::make_unique<Impl>(this, address, port)) {}
// Defaulted here because unique_ptr needs the complete Impl to delete it.
Television::~Television() = default;

std::string Television::URL() const {
  return "wss://" + impl_->address_ + ":" + std::to_string(impl_->listener_.port()) + "/";
}
std::string Television::Pin() const { return base::Sha256Hex(impl_->made_->der); }
std::vector<Json> Television::Requests() {
  std::lock_guard lock(impl_->mu_);
  return impl_->requests_;
}

}  // namespace qvl::tvtest
