// The probe socket over a WebSocket: one reader task hands the hub's
// acknowledgements over through a bounded queue and never blocks on it.
#include <atomic>
#include <condition_variable>
#include <thread>
#include <deque>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "platform/base/json.hpp"
#include "platform/base/wake.hpp"
#include "platform/net/websocket.hpp"
#include "platform/safego/safego.hpp"
#include "runner/internal/remote/bench/bench.hpp"

namespace qvl::remotebench {
namespace {

using namespace std::chrono_literals;

constexpr size_t kQueue = 16;
// The most of one hub message that is read; an acknowledgement is small.
constexpr size_t kMaxMessage = size_t{64} << 10;
constexpr size_t kMaxRefusal = size_t{64} << 10;

class wsConn final : public Conn {
 public:
  explicit wsConn(std::unique_ptr<net::WebSocket> ws) : ws_(std::move(ws)) {
    ws_->SetReadLimit(kMaxMessage);
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    reader_.Go(ctx, "remotebench/reader", [this](const Context& c) { return Read(c); });
  }
  ~wsConn() override {
    Close();
    (void)closer_.Wait();
    (void)reader_.Wait();
  }
  wsConn(const wsConn&) = delete;
  wsConn& operator=(const wsConn&) = delete;

  Result<> Send(const Context& ctx, int64_t seq, base::Time sent) override {
    if (ctx.Done()) return Fail(*ctx.Err());
    base::Json::Object o;
    o.emplace_back("sentAt", sent.UnixMilli());
    o.emplace_back("seq", seq);
    o.emplace_back("type", "probe");
    // A peer that stopped reading must not hold the bench: the write gets
    // 10 s, then the socket is dropped.
    std::mutex mu;
    std::condition_variable cv;
    bool finished = false;
    Result<> wrote;
    safego::Group writer(1);
    writer.Go(Context::Background(), "remotebench/write", [&](const Context&) -> Result<> {
      Result<> r = ws_->Write(base::Marshal(base::Json(std::move(o))));
      std::lock_guard lock(mu);
      wrote = r;
      finished = true;
      cv.notify_all();
      return Ok();
    });
    {
      std::unique_lock lock(mu);
      if (!cv.wait_for(lock, 10s, [&] { return finished; })) ws_->Drop();
    }
    (void)writer.Wait();
    return wrote;
  }

  Wake Next(const Context& ctx, base::Time until, ack* out) override {
    // Registered with the lock free, and so dropped after the lock: a
    // context that has already ended runs the wake-up at once, here, and
    // one that ends meanwhile has its wake-up waited for as it is dropped.
    Registration reg = WakeOnDone(ctx, mu_, cv_);
    std::unique_lock lock(mu_);
    for (;;) {
      if (!queue_.empty()) {
        *out = queue_.front();
        queue_.pop_front();
        return Wake::kAck;
      }
      if (done_) return Wake::kDone;
      if (ctx.Done()) return Wake::kCanceled;
      const base::Duration left = until.Sub(base::Time::Now());
      if (left <= base::Duration::zero()) return Wake::kTimeout;
      cv_.wait_for(lock, left);
    }
  }

  void Close() override {
    std::call_once(closed_, [this] {
      // The close handshake is polite, not needed: a road that went silent
      // would hold it for the library's whole time-out, and every drop
      // closes the dead socket before the bench reaches the machine again.
      auto said = std::make_shared<std::atomic<bool>>(false);
      closer_.Go(Context::Background(), "remotebench/close", [this, said](const Context&) -> Result<> {
        (void)ws_->Close(net::kCloseNormal, "bench");
        said->store(true);
        return Ok();
      });
      for (int i = 0; i < 100 && !said->load(); ++i) std::this_thread::sleep_for(10ms);
      cancel_();
      ws_->Drop();
    });
  }

 private:
  Result<> Read(const Context& ctx) {
    while (!ctx.Done()) {
      auto msg = ws_->Read();
      if (!msg) break;
      if (msg->binary) continue;
      auto a = decodeAck(msg->data);
      if (!a) continue;
      a->at = base::Time::Now();
      std::lock_guard lock(mu_);
      if (queue_.size() < kQueue) queue_.push_back(std::move(*a));
      cv_.notify_all();
    }
    std::lock_guard lock(mu_);
    done_ = true;
    cv_.notify_all();
    return Ok();
  }

  std::unique_ptr<net::WebSocket> ws_;
  std::function<void()> cancel_;
  std::once_flag closed_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ack> queue_;
  bool done_ = false;
  // Last: their tasks end before the fields they use go.
  safego::Group closer_{1};
  safego::Group reader_{1};
};

}  // namespace

std::optional<ack> decodeAck(std::string_view message) {
  auto doc = base::Unmarshal(message);
  if (!doc || !doc->is_object()) return std::nullopt;
  const base::Json& type = (*doc)["type"];
  if (!type.is_string() || type.as_string() != "probe_ack") return std::nullopt;
  for (const char* key : {"seq", "sentAt", "hubIn", "runnerAt", "hubOut"}) {
    if (const base::Json* v = doc->find(key); v != nullptr && !v->is_integer() && !v->is_null()) return std::nullopt;
  }
  ack a;
  a.Type = type.as_string();
  a.Seq = doc->value("seq", int64_t{0});
  a.SentAt = doc->value("sentAt", int64_t{0});
  a.HubIn = doc->value("hubIn", int64_t{0});
  a.RunnerAt = doc->value("runnerAt", int64_t{0});
  a.HubOut = doc->value("hubOut", int64_t{0});
  return a;
}

std::string refusalText(int status, std::string_view body, const Error& cause) {
  std::string code, message;
  if (auto doc = base::Unmarshal(body.substr(0, kMaxRefusal)); doc && doc->is_object()) {
    if (const base::Json& m = (*doc)["message"]; m.is_string()) message = m.as_string();
    if (const base::Json& e = (*doc)["error"]; e.is_string()) code = e.as_string();
  }
  if (!message.empty()) return fmt::format("HTTP {}: {}", status, message);
  if (!code.empty()) return fmt::format("HTTP {}: {}", status, code);
  if (status == 404) return "HTTP 404: the control plane has no probe door yet";
  return fmt::format("HTTP {}: {}", status, cause.Message());
}

Dialer WebSocketDialer(std::string token, std::string url) {
  return [token = std::move(token), url = std::move(url)](const Context& ctx) -> Result<std::unique_ptr<Conn>> {
    auto [dial_ctx, cancel] = WithTimeout(ctx, 30s);
    net::DialRefusal refused;
    net::DialOptions opts;
    opts.header.Set("Authorization", "Bearer " + token);
    opts.refusal = &refused;
    auto ws = net::DialWebSocket(dial_ctx, url, opts);
    cancel();
    if (!ws) {
      if (refused.status == 0) return Fail(ws.error());
      return Fail(Error(refusalText(refused.status, refused.body, ws.error())));
    }
    return std::unique_ptr<Conn>(std::make_unique<wsConn>(std::move(*ws)));
  };
}

}  // namespace qvl::remotebench
