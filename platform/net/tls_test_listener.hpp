// For tests: a TLS WebSocket server of the test's own. It listens on the
// calling thread's network, takes each connection through the TLS handshake
// and the WebSocket upgrade on a thread of its own, and hands the stream to
// the test's function, one connection at a time; a connection that fails
// either step is dropped. The server stops when it goes.
//
//   TLSTestListener hub(cert, key, "127.0.0.1", 0, [](TLSTestListener::Stream& ws) { ... });
//   hub.port();
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <functional>
#include <string>
#include <thread>
#include <utility>

namespace qvl::net::testing {

class TLSTestListener {
 public:
  using Stream = boost::beast::websocket::stream<boost::beast::ssl_stream<boost::asio::ip::tcp::socket>>;

  // Serves with `cert` and `key` on `address`:`port` (0: a free one).
  TLSTestListener(X509* cert, EVP_PKEY* key, const std::string& address, int port, std::function<void(Stream&)> serve)
      : ssl_(boost::asio::ssl::context::tls_server), acceptor_(ioc_), address_(address), serve_(std::move(serve)) {
    SSL_CTX_use_certificate(ssl_.native_handle(), cert);
    SSL_CTX_use_PrivateKey(ssl_.native_handle(), key);
    tcp::endpoint ep(boost::asio::ip::make_address(address), static_cast<unsigned short>(port));
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::jthread([this](std::stop_token st) {
      while (!st.stop_requested()) {
        boost::beast::error_code ec;
        tcp::socket sock(ioc_);
        acceptor_.accept(sock, ec);
        if (ec || st.stop_requested()) return;
        Stream ws(std::move(sock), ssl_);
        ws.next_layer().handshake(boost::asio::ssl::stream_base::server, ec);
        if (ec) continue;
        ws.accept(ec);
        if (ec) continue;
        serve_(ws);
      }
    });
  }
  ~TLSTestListener() {
    thread_.request_stop();
    // Wake the blocked accept with one connection of our own.
    boost::beast::error_code ec;
    tcp::socket poke(ioc_);
    poke.connect(tcp::endpoint(boost::asio::ip::make_address(address_), static_cast<unsigned short>(port_)), ec);
    thread_.join();
  }
  TLSTestListener(const TLSTestListener&) = delete;
  TLSTestListener& operator=(const TLSTestListener&) = delete;

  [[nodiscard]] int port() const { return port_; }

 private:
  using tcp = boost::asio::ip::tcp;

  boost::asio::io_context ioc_;
  boost::asio::ssl::context ssl_;
  tcp::acceptor acceptor_;
  std::string address_;
  int port_ = 0;
  std::function<void(Stream&)> serve_;
  std::jthread thread_;
};

}  // namespace qvl::net::testing
