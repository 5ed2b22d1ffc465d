// The browser-pool client over the runner's /browser/sessions routes.
#include "platform/base/text.hpp"
#include "platform/net/client.hpp"
#include "platform/net/keep_body.hpp"
#include "runner/internal/foundation/runnerdoor/runnerdoor.hpp"
#include "runner/internal/foundation/secretmask/secretmask.hpp"
#include "runner/internal/qa/qarun/qarun.hpp"

namespace qvl::qarun {

using base::Json;

namespace {

// The most of an answer body kept; the rest is dropped.
constexpr size_t kMaxAnswer = size_t{32} << 20;

// The session id as one path segment: everything but the unreserved
// characters is escaped, so "/", "?", "#" and dot segments can never turn
// the request into another route of the runner.
Result<std::string> segment(const std::string& id) {
  if (id.empty() || id == "." || id == "..") return Failf("browser session id {} is not valid", base::Quote(id));
  std::string out;
  for (unsigned char c : id) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '~') {
      out += static_cast<char>(c);
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string field(std::string_view body, std::string_view key) {
  auto j = base::Unmarshal(body);
  return j ? j->value(key, "") : "";
}

}  // namespace

HTTPBrowser DefaultBrowser() {
  runnerdoor::Door door = runnerdoor::Discover();
  HTTPBrowser b;
  b.Base = door.Base;
  b.Token = door.Token;
  return b;
}

Result<std::string> HTTPBrowser::call(const Context& ctx, std::string_view method, std::string_view path,
                                      const std::string& id, const Json* body) {
  net::ClientRequest req;
  req.method = std::string(method);
  std::string p(path);
  if (size_t at = p.find("{id}"); at != std::string::npos) {
    auto seg = segment(id);
    if (!seg) return Fail(seg.error());
    p.replace(at, 4, *seg);
  }
  req.url = Base + p;
  req.path_as_is = true;
  if (body != nullptr) req.body = base::Marshal(*body);
  if (!Token.empty()) req.header.Set("Authorization", "Bearer " + Token);
  req.header.Set("Content-Type", "application/json");
  req.timeout = Timeout;
  std::string kept;
  req.on_body = net::KeepUpTo(kept, kMaxAnswer);
  auto resp = net::Client().Do(ctx, req);
  if (!resp) {
    // A login in the address (a proxy in front of the runner) is not shown.
    return Failf("the Quorvel runner is not answering at {}: start Quorvel on this machine, then try again",
                 secretmask::Mask(Base).text);
  }
  if (resp->status < 400) return kept;
  std::string reason;
  if (auto j = base::Unmarshal(kept); j && j->is_object()) {
    reason = base::TrimSpace(field(kept, "message"));
    if (reason.empty()) reason = base::TrimSpace(field(kept, "error"));
  }
  if (reason.empty()) reason = resp->status_text;
  return Fail(Error(reason));
}

Result<std::string> HTTPBrowser::Open(const Context& ctx, const std::string& owner, const std::string& purpose) {
  Json body = Json::object({{"owner", owner}, {"purpose", purpose}});
  auto got = call(ctx, "POST", "/browser/sessions", "", &body);
  if (!got) return Fail(got.error());
  std::string id = field(*got, "id");
  if (id.empty()) return Failf("the browser pool did not return a session id");
  return id;
}

Result<std::string> HTTPBrowser::Act(const Context& ctx, const std::string& id, const Json& action) {
  auto got = call(ctx, "POST", "/browser/sessions/{id}/act", id, &action);
  if (!got) return Fail(got.error());
  return field(*got, "url");
}

Result<std::string> HTTPBrowser::Text(const Context& ctx, const std::string& id) {
  auto got = call(ctx, "GET", "/browser/sessions/{id}/read?kind=text", id, nullptr);
  if (!got) return Fail(got.error());
  return field(*got, "text");
}

Result<std::string> HTTPBrowser::URL(const Context& ctx, const std::string& id) {
  auto got = call(ctx, "GET", "/browser/sessions", "", nullptr);
  if (!got) return Fail(got.error());
  auto j = base::Unmarshal(*got);
  if (j && j->is_object()) {
    if (const Json* list = j->find("sessions"); list != nullptr && list->is_array()) {
      for (const Json& s : list->as_array()) {
        const Json* sid = s.find("id");
        if (sid != nullptr && sid->is_string() && sid->as_string() == id) return s.value("url", "");
      }
    }
  }
  return Failf("session {} is gone", id);
}

Result<std::string> HTTPBrowser::Shot(const Context& ctx, const std::string& id) {
  return call(ctx, "GET", "/browser/sessions/{id}/shot", id, nullptr);
}

Result<> HTTPBrowser::Close(const Context& ctx, const std::string& id) {
  auto got = call(ctx, "DELETE", "/browser/sessions/{id}", id, nullptr);
  if (!got) return Fail(got.error());
  return Ok();
}

}  // namespace qvl::qarun
