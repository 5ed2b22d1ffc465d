#include "platform/net/proxy.hpp"

#include <fmt/format.h>

#include "platform/base/text.hpp"
#include "platform/net/client.hpp"

namespace qvl::net {
namespace {

// Fields that belong to one connection, never forwarded either way.
constexpr std::string_view kHopByHop[] = {"Connection", "Keep-Alive",        "Proxy-Authenticate",
                                          "Proxy-Authorization", "Proxy-Connection", "Te",
                                          "Trailer",    "Transfer-Encoding", "Upgrade"};

// `h` without the hop-by-hop fields and the ones its Connection field names.
Header WithoutHopByHop(const Header& h) {
  Header out = h;
  for (const auto& v : h.Values("Connection")) {
    for (const auto& name : base::Split(v, ",")) {
      if (std::string n = base::TrimSpace(name); !n.empty()) out.Del(n);
    }
  }
  for (std::string_view k : kHopByHop) out.Del(k);
  return out;
}

bool Unreserved(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=:@/").find(static_cast<char>(c)) != std::string_view::npos;
}

// The most of a reply held back for the next send.
constexpr size_t kMaxPending = size_t{64} << 10;

}  // namespace

std::string EscapePathKeepSlash(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    if (Unreserved(c)) {
      out.push_back(ch);
    } else {
      fmt::format_to(std::back_inserter(out), "%{:02X}", c);
    }
  }
  return out;
}

std::optional<ProxyFailure> Proxy(ResponseWriter& w, Request& r, const ProxyTarget& to, const Client& client) {
  ClientRequest req;
  req.method = r.Method();
  req.url = to.base + EscapePathKeepSlash(to.path.empty() ? "/" : to.path);
  if (const std::string& q = to.query ? *to.query : r.RawQuery(); !q.empty()) req.url += "?" + q;
  req.path_as_is = true;
  req.follow_redirects = false;
  req.header = WithoutHopByHop(r.Header());
  for (std::string_view k : {"Host", "Content-Length", "Expect"}) req.header.Del(k);
  for (const auto& k : to.drop_request_fields) req.header.Del(k);
  if (to.request_fields) to.request_fields(req.header);
  if (to.keep_host) {
    if (std::string host = r.Host().empty() ? r.Header().Get("Host") : r.Host(); !host.empty()) {
      req.header.Set("Host", host);
    }
  }
  int64_t sent = 0;  // of the client's body, against max_body
  if (to.body) {
    req.body = *to.body;
  } else if (r.ContentLength() != 0) {
    BodyReader& in = r.Body();
    req.body_source = [&in, &sent, max = to.max_body](char* buf, size_t n) -> Result<size_t> {
      auto got = in.Read(buf, n);
      if (!got) return got;
      sent += static_cast<int64_t>(*got);
      if (max >= 0 && sent > max) return Fail(qvl::Error("http: request body too large", ErrTooLarge));
      return got;
    };
    req.body_size = r.ContentLength();
  }
  bool replied = false;
  std::optional<qvl::Error> write_err;
  req.on_response = [&](int status, const Header& h) {
    Header out = WithoutHopByHop(h);
    if (to.reply_fields) to.reply_fields(out);
    for (const auto& [k, values] : out) {
      w.Header().Del(k);
      for (const auto& v : values) w.Header().Add(k, v);
    }
    w.WriteHeader(status);
    replied = true;
    // The head goes out now: a stream that is slow to begin still shows
    // its status at once. From here on every write is sent as it comes.
    if (auto f = w.Flush(); !f) {
      write_err = f.error();
      return false;
    }
    return true;
  };
  // Pieces that come close together go out together: what arrives within
  // `flush_every` of the last send waits (at most that long, and at most
  // kMaxPending bytes) for the next one.
  std::string pending;
  auto last_send = std::chrono::steady_clock::now() - to.flush_every;
  auto send = [&] {
    if (pending.empty() || write_err) return;
    if (auto wr = w.Write(pending); !wr) write_err = wr.error();
    pending.clear();
    last_send = std::chrono::steady_clock::now();
  };
  req.on_body = [&](std::string_view chunk) {
    pending.append(chunk);
    if (pending.size() >= kMaxPending || std::chrono::steady_clock::now() - last_send >= to.flush_every) send();
    return !write_err;
  };
  req.on_tick = [&] {
    if (!pending.empty() && std::chrono::steady_clock::now() - last_send >= to.flush_every) send();
  };
  req.tick = to.flush_every / 5;
  auto resp = client.Do(r.Context(), req);
  send();
  if (write_err) return ProxyFailure{.err = *write_err, .replied = replied};
  if (!resp) return ProxyFailure{.err = resp.error(), .replied = replied};
  if (!replied) {
    // A reply that ended before its head reached the callback.
    w.WriteHeader(resp->status);
  }
  return std::nullopt;
}

}  // namespace qvl::net
