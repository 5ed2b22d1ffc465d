#include "runner/internal/sharing/deskhost/signal.hpp"

#include <cctype>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

namespace qvl::deskhost {

namespace {

using base::Json;

constexpr size_t kUrlLimit = 512;
constexpr size_t kCandidateLimit = 1024;
constexpr double kMaxSafeInteger = 9007199254740991.0;

std::string percentEncode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// "host[:port]" of a host name, IPv4 or bracketed IPv6 address and a port
// of 1..65535 (3478 when none is given), or empty.
std::string hostPort(std::string_view hp) {
  std::string_view host = hp;
  std::string_view port;
  if (hp.starts_with('[')) {
    const size_t close = hp.find(']');
    if (close == std::string_view::npos) return {};
    host = hp.substr(0, close + 1);
    std::string_view rest = hp.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return {};
      port = rest.substr(1);
    }
    for (char c : host.substr(1, host.size() - 2)) {
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return {};
    }
    if (host.size() < 3) return {};
  } else {
    const size_t colon = hp.find(':');
    if (colon != std::string_view::npos) {
      host = hp.substr(0, colon);
      port = hp.substr(colon + 1);
    }
    if (host.empty()) return {};
    for (char c : host) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-') return {};
    }
  }
  int p = 3478;
  if (!port.empty()) {
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
    if (ec != std::errc() || end != port.data() + port.size() || p < 1 || p > 65535) return {};
  } else if (hp.find(':') != std::string_view::npos && !hp.starts_with('[')) {
    return {};
  }
  return fmt::format("{}:{}", host, p);
}

void addServer(const std::string& url, const std::string& user, const std::string& pass, IceUris& out,
               size_t& count) {
  if (count >= kIceServerLimit || url.size() > kUrlLimit) return;
  std::string_view u = url;
  std::string_view scheme;
  for (std::string_view s : {"stun:", "turns:", "turn:"}) {
    if (u.starts_with(s)) {
      scheme = s.substr(0, s.size() - 1);
      u.remove_prefix(s.size());
      break;
    }
  }
  if (scheme.empty()) return;
  std::string_view transport;
  if (const size_t q = u.find('?'); q != std::string_view::npos) {
    std::string_view query = u.substr(q + 1);
    u = u.substr(0, q);
    if (query == "transport=udp") {
      transport = "udp";
    } else if (query == "transport=tcp") {
      transport = "tcp";
    } else {
      return;
    }
  }
  const std::string hp = hostPort(u);
  if (hp.empty()) return;
  if (scheme == "stun") {
    if (!transport.empty()) return;
    if (out.stun.empty()) {
      out.stun = "stun://" + hp;
      ++count;
    }
    return;
  }
  if (user.empty() || pass.empty() || user.size() > kUrlLimit || pass.size() > kUrlLimit) return;
  std::string uri = fmt::format("{}://{}:{}@{}", scheme, percentEncode(user), percentEncode(pass), hp);
  if (!transport.empty()) uri += fmt::format("?transport={}", transport);
  out.turn.push_back(std::move(uri));
  ++count;
}

}  // namespace

std::optional<Offer> ReadOffer(const Json& data) {
  if (!data.is_object() || data.value("kind", "") != "offer") return std::nullopt;
  Offer o;
  o.sdp = data.value("sdp", "");
  if (o.sdp.empty() || o.sdp.size() > kSdpLimit || o.sdp.find('\0') != std::string::npos) return std::nullopt;
  const Json* servers = data.find("iceServers");
  if (servers == nullptr || !servers->is_array()) return o;
  size_t count = 0;
  size_t looked = 0;
  for (const Json& s : servers->as_array()) {
    if (++looked > 4 * kIceServerLimit) break;
    if (!s.is_object()) continue;
    const std::string user = s.value("username", "");
    const std::string pass = s.value("credential", "");
    const Json* urls = s.find("urls");
    if (urls == nullptr) continue;
    if (urls->is_string()) {
      addServer(urls->as_string(), user, pass, o.ice, count);
    } else if (urls->is_array()) {
      size_t n = 0;
      for (const Json& u : urls->as_array()) {
        if (++n > kIceServerLimit) break;
        if (u.is_string()) addServer(u.as_string(), user, pass, o.ice, count);
      }
    }
  }
  return o;
}

std::optional<Candidate> ReadCandidate(const Json& data, const std::vector<std::string>& mids) {
  if (!data.is_object() || data.value("kind", "") != "candidate") return std::nullopt;
  const Json* c = data.find("candidate");
  if (c == nullptr || !c->is_object()) return std::nullopt;
  Candidate out;
  out.candidate = c->value("candidate", "");
  if (out.candidate.empty() || out.candidate.size() > kCandidateLimit) return std::nullopt;
  // The engine takes the text with or without the attribute's "a=".
  std::string_view text = out.candidate;
  if (text.starts_with("a=")) text.remove_prefix(2);
  if (!text.starts_with("candidate:")) return std::nullopt;
  for (char ch : out.candidate) {
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F) return std::nullopt;
  }
  const Json* idx = c->find("sdpMLineIndex");
  if (idx != nullptr && idx->is_integer() && idx->as_int() >= 0 && idx->as_int() < 64) {
    out.mline = static_cast<unsigned>(idx->as_int());
    return out;
  }
  const std::string mid = c->value("sdpMid", "");
  for (size_t i = 0; i < mids.size() && !mid.empty(); ++i) {
    if (mids[i] == mid) {
      out.mline = static_cast<unsigned>(i);
      return out;
    }
  }
  return std::nullopt;
}

ViewerMessage ReadViewer(const std::string& session, std::string_view text) {
  ViewerMessage out;
  if (text.size() > kChannelLimit) return out;
  auto j = base::Unmarshal(text);
  if (!j || !j->is_object()) return out;
  const std::string type = j->value("type", "");
  if (type == "ping") {
    const Json* t = j->find("t");
    out.kind = ViewerMessage::Kind::kPong;
    out.msg = Json::object({{"type", "pong"}, {"t", t != nullptr ? *t : Json()}});
    return out;
  }
  if (type == "control") {
    const Json* on = j->find("on");
    if (on == nullptr || !on->is_bool()) return out;
    out.kind = ViewerMessage::Kind::kRunner;
    out.msg = Json::object({{"type", "control"}, {"session", session}, {"on", on->as_bool()}});
    return out;
  }
  if (type == "in") {
    const Json* seq = j->find("seq");
    const Json* e = j->find("e");
    if (seq == nullptr || !seq->is_number() || e == nullptr || !e->is_object()) return out;
    const double v = seq->as_double();
    if (!std::isfinite(v) || v < 1 || v > kMaxSafeInteger || std::floor(v) != v) return out;
    out.kind = ViewerMessage::Kind::kRunner;
    out.msg = Json::object(
        {{"type", "input"}, {"session", session}, {"seq", static_cast<int64_t>(v)}, {"event", *e}});
    return out;
  }
  return out;
}

}  // namespace qvl::deskhost
