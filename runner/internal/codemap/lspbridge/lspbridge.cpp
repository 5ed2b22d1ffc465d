#include "runner/internal/codemap/lspbridge/lspbridge.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/base/json.hpp"
#include "platform/net/websocket.hpp"
#include "platform/proc/proc.hpp"
#include "runner/internal/codemap/lspclient/lspclient.hpp"
#include "platform/safego/safego.hpp"

namespace qvl::lspbridge {
namespace {

// The most the socket layer reads of one message before it drops the
// connection: past the editor's limit, so that a message over that limit
// still gets a clean close 1009 from the bridge itself.
constexpr size_t kReadCeiling = size_t{1} << 20;

// Sends the notice and closes with 1000, also when sending failed.
void unavailable(net::WebSocket& ws, std::string_view lang, std::string_view message, std::string_view hint) {
  (void)ws.Write(UnavailableNotice(lang, message, hint));
  (void)ws.Close(net::kCloseNormal, "language server unavailable");
}

// How the bridge ended.
enum class End { kDone, kTooBig };

// How long the end of the bridge waits for the server's side to finish
// its last write before the socket is dropped under it.
constexpr auto kLastWrite = std::chrono::seconds(2);

// Both directions until either stops; cancelling drops the socket, which
// ends the editor side's read. The server is ended before this returns,
// whatever the editor does with its socket.
End bridge(const Context& ctx, const std::function<void()>& cancel, net::WebSocket& ws, proc::Child& child) {
  // The socket layer holds at most kReadCeiling of one message; the
  // editor's own limit is checked on what it read (see below).
  ws.SetReadLimit(kReadCeiling);
  auto drop = ctx.OnDone([&ws] { ws.Drop(); });
  const int in = child.StdinFd();
  if (in >= 0) (void)::fcntl(in, F_SETFL, ::fcntl(in, F_GETFL) | O_NONBLOCK);
  struct Finished {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  } out_done;
  std::jthread from_server([&] {
    (void)safego::Run(ctx, "lsp/bridge-out", [&](const Context&) -> Result<> {
      // The same bounded reader as the client: an announced length past
      // the cap ends this bridge, it allocates nothing.
      lspclient::FrameReader frames;
      const auto forward = [&ws](const std::string& body) { return ws.Write(body).has_value(); };
      while (true) {
        auto chunk = child.ReadStdout(64 * 1024);
        if (!chunk || !frames.FeedEach(*chunk, forward)) break;
      }
      return Ok();
    });
    cancel();
    std::lock_guard lock(out_done.mu);
    out_done.done = true;
    out_done.cv.notify_all();
  });
  End end = End::kDone;
  while (!ctx.Done()) {
    auto msg = ws.Read();
    if (!msg) break;
    if (msg->data.size() > kMaxEditorMessage) {
      end = End::kTooBig;
      break;
    }
    if (msg->binary) continue;
    if (in < 0 || !lspclient::WriteAll(in, lspclient::Frame(msg->data), ctx, std::chrono::milliseconds(50))) break;
  }
  // A socket closed for a message too big keeps its connection for the
  // closing handshake, which comes only once the server is gone: an
  // editor that never answers it must not keep a server alive.
  if (end == End::kTooBig) drop.Cancel();
  cancel();
  // The server goes with its whole group; its output then ends, and so
  // does the task reading it.
  child.CloseStdin();
  (void)child.Kill();
  {
    std::unique_lock lock(out_done.mu);
    if (!out_done.cv.wait_for(lock, kLastWrite, [&] { return out_done.done; })) {
      // Its last write waits on an editor that reads nothing.
      lock.unlock();
      ws.Drop();
    }
  }
  from_server.join();
  return end;
}

}  // namespace

std::string UnavailableNotice(std::string_view lang, std::string_view message, std::string_view hint) {
  base::Json params = base::Json::object();
  params["lang"] = lang;
  params["message"] = message;
  params["hint"] = hint;
  base::Json j = base::Json::object();
  j["jsonrpc"] = "2.0";
  j["method"] = kUnavailable;
  j["params"] = std::move(params);
  return base::Marshal(j);
}

void Serve(const Context& ctx, net::WebSocket& ws, const std::string& folder, std::string_view lang) {
  auto spec = lspclient::ServerFor(lang);
  if (!spec) {
    unavailable(ws, lang, "language " + std::string(lang) + " has no language server in this runner", "");
    return;
  }
  auto prepared = lspclient::CommandFor(*spec);
  if (!prepared) {
    unavailable(ws, lang, spec->program + " is not installed", spec->hint);
    return;
  }
  auto cleanup = [&] {
    if (prepared->cleanup) prepared->cleanup();
  };
  auto [bctx, cancel] = WithCancel(ctx);
  auto child = lspclient::StartServerProcess(bctx, prepared->argv, folder, prepared->env);
  if (!child) {
    cleanup();
    cancel();
    unavailable(ws, lang, "could not start " + spec->program + ": " + child.error().Message(), spec->hint);
    return;
  }
  const End end = bridge(bctx, cancel, ws, *child);
  (void)child->Wait();
  cleanup();
  cancel();
  // Our own close handshake reads the peer's remaining bytes, so the
  // editor sees the 1009 rather than a reset connection.
  if (end == End::kTooBig) (void)ws.Close(net::kCloseTooBig, "message too big");
}

}  // namespace qvl::lspbridge
