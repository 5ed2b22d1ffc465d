#include "runner/internal/sharing/deskhost/host.hpp"

#include <fmt/format.h>

#include "platform/net/websocket.hpp"

namespace qvl::deskhost {

namespace {

using base::Json;

std::string strOf(const Json& j, std::string_view key) {
  const Json* v = j.find(key);
  return v && v->is_string() ? v->as_string() : std::string();
}

}  // namespace

Host::Host(Options o) : o_(std::move(o)) {}

Json Host::Caps() const {
  const bool x11 = o_.hands != nullptr && o_.hands->X11();
  return Json::object({{"type", "caps"}, {"inject", x11 ? "x11" : ""}, {"clipboard", false}});
}

void Host::toViewer(const std::string& session, const Json& msg) const {
  if (o_.viewer) o_.viewer(session, msg);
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
  std::lock_guard lock(mu_);
  sessions_.clear();
  controlled_.clear();
}

void Host::Handle(std::string_view text, const std::function<void(const Json&)>& send) {
  auto j = base::DecodeFirst(text, kMessageLimit);
  if (!j || !j->is_object()) return;
  const Json* s = j->find("session");
  // The keepalive names no session, and is thereby ignored.
  if (s == nullptr || !s->is_string() || s->as_string().empty()) return;
  const std::string id = s->as_string();
  const std::string type = strOf(*j, "type");
  if (type == "open") {
    std::lock_guard lock(mu_);
    sessions_.insert(id);
    return;
  }
  {
    std::lock_guard lock(mu_);
    if (!sessions_.contains(id)) return;
  }
  if (type == "close") {
    std::lock_guard lock(mu_);
    sessions_.erase(id);
    controlled_.erase(id);
    return;
  }
  if (type == "signal") {
    const Json* data = j->find("data");
    if (data == nullptr || !data->is_object() || strOf(*data, "kind") != "offer") return;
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
                               {"code", strOf(*j, "code")},
                               {"clipboard", clip != nullptr && clip->is_bool() && clip->as_bool()}}));
    return;
  }
  const Json* seq_j = j->find("seq");
  const int64_t seq = seq_j != nullptr && seq_j->is_number() ? seq_j->as_int() : 0;
  if (type == "result") {
    toViewer(id, Json::object({{"type", "ack"}, {"seq", seq}, {"code", strOf(*j, "code")}}));
    return;
  }
  if (type != "do" || o_.hands == nullptr) return;
  auto answer = [this, id, seq](Outcome out) {
    if (seq <= 0) return;  // releases get no answer
    Json ack = Json::object({{"type", "ack"}, {"seq", seq}, {"code", out.code}});
    if (out.text) ack["text"] = *out.text;
    toViewer(id, ack);
  };
  const Json* ev = j->find("event");
  auto remote = ev != nullptr ? screenshare::RemoteFromJSON(*ev) : Result<screenshare::Remote>(Fail(Error("no event")));
  if (!remote) return o_.hands->QueueAnswer(Outcome{.code = std::string(kInputInvalid), .text = std::nullopt}, answer);
  o_.hands->Queue(std::move(*remote), strOf(*j, "keys"), answer);
}

Result<> Host::Run(const Context& ctx) {
  size_t tries = 0;
  while (!ctx.Done()) {
    net::DialOptions opts;
    opts.header.Set("Authorization", "Bearer " + std::string(kBearer));
    opts.unix_socket = o_.socket;
    auto [dctx, dcancel] = WithTimeout(ctx, std::chrono::seconds(10));
    auto ws = net::DialWebSocket(dctx, "ws://desk/screen/rtc/host", opts);
    dcancel();
    if (ws) {
      tries = 0;
      std::shared_ptr<net::WebSocket> sock = std::move(*ws);
      sock->SetReadLimit(kMessageLimit);
      auto reg = ctx.OnDone([sock] { sock->Drop(); });
      const auto send = [sock](const Json& m) { (void)sock->Write(base::Marshal(m)); };
      send(Caps());
      while (true) {
        auto m = sock->Read();
        if (!m) break;
        if (!m->binary) Handle(m->data, send);
      }
      Reset();
      if (o_.log) o_.log("desk host: the runner's socket closed");
    } else if (o_.log) {
      o_.log(fmt::format("desk host: {}", ws.error().Message()));
    }
    const auto& delays = o_.retry;
    const base::Duration wait = delays.empty() ? std::chrono::seconds(1) : delays[std::min(tries, delays.size() - 1)];
    ++tries;
    if (ctx.WaitFor(wait)) break;
  }
  return {};
}

}  // namespace qvl::deskhost
