/*
 * Serves one runner connection at a time and turns each text message into calls on the media
 * engine and the hands. Run dials, sets send_, sends the caps, feeds Handle until reading fails,
 * then clears send_, resets the sessions and waits before the next try. Signalling and statuses go
 * back through ToRunner, acknowledgements through toViewer. mu_ guards the two session sets and is
 * released before the media or the hands are called; send_mu_ guards send_ and is held during a
 * write.
 */
#include "runner/internal/sharing/deskhost/host.hpp"

#include <fmt/format.h>

#include "platform/net/websocket.hpp"

namespace qvl::deskhost {

namespace {

using base::Json;

// A status code the media may pass on: "screen_" and a lower-case word.
bool statusCode(std::string_view code) {
  // The word after the seven characters of "screen_" has 1 to 48 characters.
  // "screen_rtc_capture_failed" passes; a digit or a capital does not.
  if (!code.starts_with("screen_") || code.size() < 8 || code.size() > 7 + 48) return false;
  for (char c : code.substr(7)) {
    if (!((c >= 'a' && c <= 'z') || c == '_')) return false;
  }
  return true;
}

}  // namespace

Host::Host(Options o) : o_(std::move(o)) {
  if (o_.media == nullptr) return;
  // The callbacks hold `this`, so the host must outlive the media's use of them.
  o_.media->SetEvents({
      .signal =
          [this](const std::string& session, const Json& data) {
            if (!data.is_object()) return;
            ToRunner(Json::object({{"type", "signal"}, {"session", session}, {"data", data}}));
          },
      .status = [this](const std::string& session, std::string_view code) { MediaStatus(session, code); },
      .runner = [this](const std::string&, const Json& msg) { ToRunner(msg); },
  });
}

void Host::ToRunner(const Json& msg) {
  // Held across the write, so messages from the media's callbacks and from the reading loop do not
  // interleave. send_ must not call ToRunner itself, or it would deadlock.
  std::lock_guard lock(send_mu_);
  if (send_) send_(msg);
}

void Host::MediaStatus(const std::string& session, std::string_view code) {
  // A malformed code is dropped whole: the session stays and the runner hears nothing.
  if (!statusCode(code)) return;
  {
    std::lock_guard lock(mu_);
    // Forgotten before the runner is told, so Handle ignores later messages for this session until
    // it is opened again.
    sessions_.erase(session);
    controlled_.erase(session);
  }
  ToRunner(Json::object({{"type", "status"}, {"session", session}, {"code", code}}));
}

Json Host::Caps() const {
  // Empty until Hands::Detect has succeeded. Run sends the caps once per connection, so Detect
  // belongs before Run.
  const bool x11 = o_.hands != nullptr && o_.hands->X11();
  return Json::object({{"type", "caps"}, {"inject", x11 ? "x11" : ""}, {"clipboard", false}});
}

void Host::toViewer(const std::string& session, const Json& msg) const {
  if (o_.viewer) o_.viewer(session, msg);
  if (o_.media != nullptr) o_.media->ToViewer(session, msg);
}

std::set<std::string> Host::Sessions() {
  std::lock_guard lock(mu_);
  return sessions_;
}

std::set<std::string> Host::Controlled() {
  std::lock_guard lock(mu_);
  return controlled_;
}

void Host::Reset() {
  std::set<std::string> gone;
  {
    std::lock_guard lock(mu_);
    // Swapped out under the lock and closed after it, so a media engine that reports a status from
    // within Close does not deadlock on mu_.
    gone.swap(sessions_);
    controlled_.clear();
  }
  if (o_.media == nullptr) return;
  for (const std::string& id : gone) o_.media->Close(id);
}

// Checks go from general to specific: a JSON object, a session name, then "open", and only then
// the test that the session is known. Whatever fails a check is dropped without an answer.
void Host::Handle(std::string_view text, const std::function<void(const Json&)>& send) {
  auto j = base::DecodeFirst(text, kMessageLimit);
  if (!j || !j->is_object()) return;
  const Json* s = j->find("session");
  // The keepalive names no session, and is thereby ignored.
  if (s == nullptr || !s->is_string() || s->as_string().empty()) return;
  const std::string id = s->as_string();
  const std::string type = j->value("type", "");
  if (type == "open") {
    {
      std::lock_guard lock(mu_);
      sessions_.insert(id);
    }
    if (o_.media != nullptr) o_.media->Open(id);
    return;
  }
  {
    std::lock_guard lock(mu_);
    // Only "open" creates a session, so a message arriving after its close has no effect.
    if (!sessions_.contains(id)) return;
  }
  if (type == "close") {
    {
      std::lock_guard lock(mu_);
      sessions_.erase(id);
      controlled_.erase(id);
    }
    if (o_.media != nullptr) o_.media->Close(id);
    return;
  }
  if (type == "signal") {
    const Json* data = j->find("data");
    if (data == nullptr || !data->is_object()) return;
    if (o_.media != nullptr) return o_.media->Signal(id, *data);
    // Without media, other signalling kinds are ignored, so one attempt by a viewer yields one
    // status.
    if (data->value("kind", "") != "offer") return;
    // No media engine here: the session cannot be answered with a picture.
    {
      std::lock_guard lock(mu_);
      sessions_.erase(id);
      controlled_.erase(id);
    }
    send(Json::object({{"type", "status"}, {"session", id}, {"code", "screen_rtc_capture_failed"}}));
    return;
  }
  if (type == "control") {
    const Json* on = j->find("on");
    // A missing or non-boolean `on` counts as off, and so takes control away.
    const bool is_on = on != nullptr && on->is_bool() && on->as_bool();
    {
      std::lock_guard lock(mu_);
      if (is_on) {
        controlled_.insert(id);
      } else {
        controlled_.erase(id);
      }
    }
    const Json* clip = j->find("clipboard");
    toViewer(id, Json::object({{"type", "control"},
                               {"on", is_on},
                               {"code", j->value("code", "")},
                               {"clipboard", clip != nullptr && clip->is_bool() && clip->as_bool()}}));
    return;
  }
  const Json* seq_j = j->find("seq");
  // A missing or non-numeric number becomes 0, which for a "do" means that no answer is wanted.
  const int64_t seq = seq_j != nullptr && seq_j->is_number() ? seq_j->as_int() : 0;
  if (type == "result") {
    toViewer(id, Json::object({{"type", "ack"}, {"seq", seq}, {"code", j->value("code", "")}}));
    return;
  }
  if (type != "do" || o_.hands == nullptr) return;
  // Runs later, usually on the thread in Hands::Drain, so it copies the id and number; the host
  // must outlive the queued items. A key event with seq 7 that succeeds gives the viewer an "ack"
  // with seq 7 and an empty code.
  auto answer = [this, id, seq](Outcome out) {
    if (seq <= 0) return;  // releases get no answer
    Json ack = Json::object({{"type", "ack"}, {"seq", seq}, {"code", out.code}});
    if (out.text) ack["text"] = *out.text;
    toViewer(id, ack);
  };
  const Json* ev = j->find("event");
  auto remote = ev != nullptr ? screenshare::RemoteFromJSON(*ev) : Result<screenshare::Remote>(Fail(Error("no event")));
  // The reason the event could not be read is not passed on; the viewer sees just the
  // invalid-input code.
  if (!remote) return o_.hands->QueueAnswer(Outcome{.code = std::string(kInputInvalid), .text = std::nullopt}, answer);
  o_.hands->Queue(std::move(*remote), j->value("keys", ""), answer);
}

Result<> Host::Run(const Context& ctx) {
  size_t tries = 0;
  while (!ctx.Done()) {
    net::DialOptions opts;
    opts.header.Set("Authorization", "Bearer " + std::string(kBearer));
    opts.unix_socket = o_.socket;
    // The ten seconds bound the dialling alone; an open connection has no such limit.
    auto [dctx, dcancel] = WithTimeout(ctx, std::chrono::seconds(10));
    auto ws = net::DialWebSocket(dctx, "ws://desk/screen/rtc/host", opts);
    dcancel();
    if (ws) {
      tries = 0;
      std::shared_ptr<net::WebSocket> sock = std::move(*ws);
      sock->SetReadLimit(kMessageLimit);
      // Read below blocks, so the end of `ctx` drops the socket to make it return.
      auto reg = ctx.OnDone([sock] { sock->Drop(); });
      {
        std::lock_guard lock(send_mu_);
        send_ = [sock](const Json& m) { (void)sock->Write(base::Marshal(m)); };
      }
      // Must follow the setting of send_, since ToRunner drops messages while it is empty.
      ToRunner(Caps());
      const auto send = [this](const Json& m) { ToRunner(m); };
      while (true) {
        auto m = sock->Read();
        if (!m) break;
        if (!m->binary) Handle(m->data, send);
      }
      {
        std::lock_guard lock(send_mu_);
        // Cleared before Reset, so what the media says while its sessions close is not written to
        // the dead socket.
        send_ = nullptr;
      }
      Reset();
      if (o_.log) o_.log("desk host: the runner's socket closed");
    } else if (o_.log) {
      o_.log(fmt::format("desk host: {}", ws.error().Message()));
    }
    const auto& delays = o_.retry;
    // With the default delays, failed dials wait 1, 2, 5 and then 10 s each time. A successful
    // connection sets `tries` back to 0, so the first wait after a lost socket is 1 s again.
    const base::Duration wait = delays.empty() ? std::chrono::seconds(1) : delays[std::min(tries, delays.size() - 1)];
    ++tries;
    if (ctx.WaitFor(wait)) break;
  }
  return {};
}

}  // namespace qvl::deskhost
