#include "runner/internal/mcp/mcplocal/runner_client.hpp"

#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/net/client.hpp"
#include "platform/net/keep_body.hpp"
#include "runner/internal/foundation/runnerdoor/runnerdoor.hpp"
#include "runner/internal/foundation/secretmask/secretmask.hpp"

namespace qvl::mcplocal {

namespace {

bool badURL(std::string_view url) {
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f || c == ' ') return true;
  }
  return false;
}

// Whether the path (before its query) has a "." or ".." segment: the
// request would resolve it and reach another route of the runner than
// the one its caller built, however the segment's bytes were escaped.
bool dotSegment(std::string_view path) {
  path = path.substr(0, path.find('?'));
  for (const std::string& seg : base::Split(path, "/")) {
    if (seg == "." || seg == "..") return true;
  }
  return false;
}

// Why a request for `path`, at `url`, is not sent: a dot segment would
// reach another route, a control character or space is no URL. Nothing
// when it may go.
std::optional<Error> unsendable(std::string_view path, const std::string& url) {
  if (dotSegment(path)) {
    return Errorf("{} has a . or .. segment, which would ask the runner another route: nothing was sent",
                  base::Quote(path));
  }
  if (badURL(url)) {
    return Errorf("parse {}: net/url: invalid control character in URL", base::Quote(secretmask::Mask(url).text));
  }
  return std::nullopt;
}

std::string messageOf(const base::Json& body, const std::string& status_text) {
  const base::Json& m = body["message"];
  if (m.is_string() && !m.as_string().empty()) return m.as_string();
  return status_text;
}

}  // namespace

std::string runnerClient::NotAnswering() const {
  // The address may hold the login of a proxy in front of the runner
  // ("http://user:password@host"): the message names it without the password.
  return "the Quorvel runner is not answering at " + secretmask::Mask(base).text + " (start it, then try again)";
}

net::ClientRequest RunnerRequest(const runnerClient& c, std::string_view method, std::string_view path,
                                 size_t max_body) {
  net::ClientRequest req;
  req.method = std::string(method);
  req.url = c.base + std::string(path);
  if (!c.token.empty()) req.header.Set("Authorization", "Bearer " + c.token);
  req.header.Set("Content-Type", "application/json");
  req.timeout = c.timeout;
  req.max_body = max_body;
  return req;
}

RunnerReply runnerClient::Do(const Context& ctx, std::string_view method, std::string_view path,
                             const base::Json* body) const {
  RunnerReply out;
  net::ClientRequest req = RunnerRequest(*this, method, path);
  if (body != nullptr) {
    auto text = base::MarshalChecked(*body);
    if (!text) {
      out.Err = text.error();
      return out;
    }
    req.body = std::move(*text);
  }
  if (auto refused = unsendable(path, req.url)) {
    out.Err = std::move(refused);
    return out;
  }
  auto resp = net::Client().Do(ctx, req);
  if (!resp) {
    if (qvl::Is(resp.error(), ErrTooLarge)) {
      out.Err = Errorf("the runner's answer to {} is larger than {} bytes", path, kMaxRunnerReply);
      return out;
    }
    out.Err = Error(NotAnswering());
    return out;
  }
  out.Status = resp->status;
  if (auto j = base::Unmarshal(resp->body); j && j->is_object()) {
    out.Body = std::move(*j);
  } else if (j && j->is_array()) {
    out.List = std::move(*j);
  }
  if (resp->status >= 400) out.Err = Error(messageOf(out.Body, resp->status_text));
  return out;
}

RunnerText runnerClient::Text(const Context& ctx, std::string_view method, std::string_view path) const {
  RunnerText out;
  net::ClientRequest req = RunnerRequest(*this, method, path);
  req.header.Del("Content-Type");
  if (auto refused = unsendable(path, req.url)) {
    out.Err = std::move(refused);
    return out;
  }
  std::string body;
  req.on_body = net::KeepUpTo(body, kMaxTextReply);
  auto resp = net::Client().Do(ctx, req);
  if (!resp) {
    out.Err = Error(NotAnswering());
    return out;
  }
  out.Status = resp->status;
  if (resp->status >= 400) {
    out.Err = Error(resp->status_text);
    return out;
  }
  out.Body = std::move(body);
  return out;
}

runnerClient defaultRunner() {
  // The same runner and token every other client of it finds; the limit of
  // a request stays this client's own.
  runnerdoor::Door d = runnerdoor::Discover();
  return runnerClient{.base = std::move(d.Base), .token = std::move(d.Token)};
}

runnerClient runnerOr(std::optional<runnerClient> given) { return given ? std::move(*given) : defaultRunner(); }

std::string machineToken() { return runnerdoor::Token(); }

namespace {
bool unreservedByte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}
std::string escape(std::string_view s, bool query) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (unreservedByte(c) || (!query && (c == '$' || c == '&' || c == '+' || c == ',' || c == ':' || c == ';' ||
                                         c == '=' || c == '@'))) {
      out += static_cast<char>(c);
    } else if (query && c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}
}  // namespace

std::string PathEscape(std::string_view s) { return escape(s, false); }
std::string QueryEscape(std::string_view s) { return escape(s, true); }

std::string plainText(const base::Json& v) {
  if (v.is_string()) return v.as_string();
  if (v.is_integer()) return base::Marshal(v);
  if (v.is_double()) {
    const double d = v.as_double();
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e18) return std::to_string(static_cast<int64_t>(d));
  }
  return base::Marshal(v);
}

std::string sortedJSON(const base::Json& v) { return base::Marshal(base::SortKeys(v)); }

std::string workspaceOf(const Context& ctx, const runnerClient& rc, std::string_view folder) {
  RunnerReply r = rc.Do(ctx, "GET", "/workspaces", nullptr);
  if (r.Err) return "";
  const base::Json& body = std::as_const(r.Body);
  const base::Json& items = body["items"].is_array()        ? body["items"]
                            : body["workspaces"].is_array() ? body["workspaces"]
                                                            : std::as_const(r.List);
  const std::string want = base::Clean(folder);
  for (const base::Json& w : items.as_array()) {
    const base::Json& p = w["path"];
    if (!p.is_string() || p.as_string().empty()) continue;
    if (base::Clean(p.as_string()) == want) return plainText(w["id"]);
  }
  return "";
}

}  // namespace qvl::mcplocal
