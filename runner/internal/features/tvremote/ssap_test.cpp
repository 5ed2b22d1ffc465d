// The television's protocol against a television played here: a TLS
// WebSocket server on loopback with a certificate of its own.
#include "runner/internal/features/tvremote/ssap.hpp"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "platform/base/crypto.hpp"

namespace qvl::tvremote {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using base::Json;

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
std::unique_ptr<Made> SelfSigned() {
  auto m = std::make_unique<Made>();
  m->key = EVP_RSA_gen(2048);
  m->cert = X509_new();
  X509_set_version(m->cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(m->cert), 7);
  X509_gmtime_adj(X509_getm_notBefore(m->cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(m->cert), 86400);
  X509_set_pubkey(m->cert, m->key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(m->cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("tv"), -1, -1, 0);
  X509_set_issuer_name(m->cert, X509_get_subject_name(m->cert));
  X509_sign(m->cert, m->key, EVP_sha256());
  unsigned char* der = nullptr;
  const int n = i2d_X509(m->cert, &der);
  m->der.assign(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return m;
}

// The television: knows one client key; a stranger's registration shows
// the prompt, which the person accepts or declines.
class Television {
 public:
  bool accept = true;
  std::string known_key = "k-old";

  Television() : made_(SelfSigned()), ssl_(asio::ssl::context::tls_server), acceptor_(ioc_) {
    SSL_CTX_use_certificate(ssl_.native_handle(), made_->cert);
    SSL_CTX_use_PrivateKey(ssl_.native_handle(), made_->key);
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::jthread([this](std::stop_token st) {
      while (!st.stop_requested()) {
        beast::error_code ec;
        tcp::socket sock(ioc_);
        acceptor_.accept(sock, ec);
        if (ec || st.stop_requested()) return;
        Serve(std::move(sock));
      }
    });
  }
  ~Television() {
    thread_.request_stop();
    beast::error_code ec;
    tcp::socket poke(ioc_);
    poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
    thread_.join();
  }
  std::string URL() const { return "wss://127.0.0.1:" + std::to_string(port_) + "/"; }
  std::string Pin() const { return base::Sha256Hex(made_->der); }
  std::vector<Json> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void Serve(tcp::socket sock) {
    beast::error_code ec;
    beast::websocket::stream<beast::ssl_stream<tcp::socket>> ws(std::move(sock), ssl_);
    ws.next_layer().handshake(asio::ssl::stream_base::server, ec);
    if (ec) return;
    ws.accept(ec);
    if (ec) return;
    ws.text(true);
    const auto say = [&](const std::string& s) { ws.write(asio::buffer(s), ec); };
    for (;;) {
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
        say("not json at all");
        say(R"({"id":"other","type":"registered","payload":{"client-key":"wrong"}})");
        if (accept) {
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
      if (uri == "ssap://tv/switchInput") payload = R"({"returnValue":false,"errorText":"no such input"})";
      say(R"({"id":"ignored","type":"response","payload":{}})");
      say(R"({"id":")" + id + R"(","type":"response","payload":)" + payload + "}");
    }
  }

  std::unique_ptr<Made> made_;
  asio::io_context ioc_;
  asio::ssl::context ssl_;
  tcp::acceptor acceptor_;
  int port_ = 0;
  std::mutex mu_;
  std::vector<Json> requests_;
  std::jthread thread_;
};

TEST(SSAP, PairingWaitsThroughThePromptAndPinsTheCertificate) {
  Television tv;
  auto paired = Pair(Context::Background(), "  " + tv.URL() + " ", "");
  ASSERT_TRUE(paired) << paired.error().Message();
  EXPECT_EQ(paired->Key, "k-new");
  EXPECT_EQ(paired->Pin, tv.Pin());
  EXPECT_EQ(paired->Model, "Model X-55");
  EXPECT_EQ(paired->Name, "Model X-55");
  EXPECT_EQ(paired->MACs, (std::vector<std::string>{"aa:bb:cc:00:00:01", "aa:bb:cc:00:00:02"}));
  // Ids start again on a new connection; the payload-less request sends none.
  auto reqs = tv.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["id"], "qvl_1");
  EXPECT_EQ(reqs[1]["id"], "qvl_2");
  EXPECT_FALSE(reqs[0].contains("payload"));

  tv.accept = false;
  auto declined = Pair(Context::Background(), tv.URL(), "Living");
  ASSERT_FALSE(declined);
  EXPECT_TRUE(Is(declined.error(), ErrKeyRefused));
  EXPECT_EQ(declined.error().Message(), std::string(ErrKeyRefused.message) + " (rejected by user)");
}

TEST(SSAP, StatusAndActionsOverAPairedConnection) {
  Television tv;
  TV paired{.ID = "t", .Name = "n", .Host = tv.URL(), .MACs = {"aa:bb:cc:00:00:01"}, .Key = "k-old", .Pin = tv.Pin()};
  State st = Status(Context::Background(), paired);
  EXPECT_EQ(st.Power, "on") << st.Note;
  EXPECT_EQ(st.Volume, 12);
  EXPECT_TRUE(st.Muted);
  EXPECT_EQ(st.App, "netflix");
  ASSERT_EQ(st.Apps.size(), 1u);
  EXPECT_EQ(st.Apps[0].title, "Netflix");
  ASSERT_EQ(st.Inputs.size(), 1u);
  EXPECT_TRUE(st.Inputs[0].connected);

  const size_t before = tv.Requests().size();
  std::vector<std::string> woke;
  const Waker wake = [&](const std::vector<std::string>& macs) -> Result<> {
    woke = macs;
    return Ok();
  };
  ASSERT_TRUE(Act(Context::Background(), {.Kind = "volume_set", .Level = 30}, paired, wake));
  auto reqs = tv.Requests();
  ASSERT_EQ(reqs.size(), before + 1);
  EXPECT_EQ(base::Marshal(reqs.back()),
            R"({"id":"qvl_1","type":"request","uri":"ssap://audio/setVolume","payload":{"volume":30}})");
  // A refused action sends nothing; power_on wakes and dials nothing.
  auto bad = Act(Context::Background(), {.Kind = "volume_set", .Level = 101}, paired, wake);
  EXPECT_TRUE(!bad && Is(bad.error(), ErrBadAction));
  ASSERT_TRUE(Act(Context::Background(), {.Kind = "power_on"}, paired, wake));
  EXPECT_EQ(woke, paired.MACs);
  EXPECT_EQ(tv.Requests().size(), before + 1);
  auto refused = Act(Context::Background(), {.Kind = "input", .Input = "HDMI_9"}, paired, wake);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "tv refused ssap://tv/switchInput: no such input");
}

TEST(SSAP, KeyRefusedCertificateChangedAndAsleep) {
  Television tv;
  TV revoked{.Host = tv.URL(), .Key = "k-gone", .Pin = tv.Pin()};
  // A stranger's key fails at once, without waiting for the prompt.
  State unpaired = Status(Context::Background(), revoked);
  EXPECT_EQ(unpaired.Power, "unpaired");
  EXPECT_EQ(unpaired.Note, ErrKeyRefused.message);

  // Another certificate than the pinned one: refused before the key is sent.
  Television other;
  TV moved{.Host = other.URL(), .Key = "k-old", .Pin = tv.Pin()};
  auto changed = Act(Context::Background(), {.Kind = "play"}, moved, nullptr);
  ASSERT_FALSE(changed);
  EXPECT_TRUE(Is(changed.error(), ErrCertChanged)) << changed.error().Message();
  EXPECT_EQ(Status(Context::Background(), moved).Power, "error");
  EXPECT_TRUE(other.Requests().empty());

  // Nothing listening: asleep, with nothing else in the state.
  TV off{.Host = "wss://127.0.0.1:1/", .Key = "k-old"};
  State asleep = Status(Context::Background(), off);
  EXPECT_EQ(asleep.Power, "asleep");
  EXPECT_TRUE(asleep.Note.empty());
  EXPECT_TRUE(asleep.Apps.empty());
  EXPECT_TRUE(Is(Act(Context::Background(), {.Kind = "play"}, off, nullptr).error(), ErrAsleep));
  // A plain connection is dialled only on this machine.
  TV clear{.Host = "ws://192.0.2.1:3000/", .Key = "k-old"};
  auto refused = Act(Context::Background(), {.Kind = "play"}, clear, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrAsleep));
  EXPECT_NE(refused.error().Message().find("only on this machine"), std::string::npos);
}

}  // namespace
}  // namespace qvl::tvremote
