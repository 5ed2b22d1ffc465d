#include "runner/internal/foundation/runnerdoor/runnerdoor.hpp"

#include <cstdlib>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/homedir/homedir.hpp"
#include "platform/net/client.hpp"
#include "runner/internal/foundation/secretmask/secretmask.hpp"

namespace qvl::runnerdoor {

namespace {

constexpr size_t kReasonBytes = 4096;

// The address as a message shows it: a login written into it
// ("https://user:password@proxy") is the person's, not the reader's.
std::string shown(std::string_view text) { return secretmask::Mask(text).text; }

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : base::TrimSpace(v);
}

// A request URL that cannot be sent as it stands (Go's net/url refuses
// control characters).
Result<> checkURL(std::string_view url) {
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) {
      return Failf("parse {}: net/url: invalid control character in URL", base::Quote(shown(url)));
    }
  }
  return Ok();
}

// The `message` of an error reply, else its `error`; "" when neither.
std::string reasonOf(std::string_view body) {
  auto j = base::Unmarshal(body.substr(0, std::min(body.size(), kReasonBytes)));
  if (!j || !j->is_object()) return "";
  for (std::string_view key : {"message", "error"}) {
    auto it = j->find(key);
    if (it != nullptr && it->is_string() && !it->as_string().empty()) return it->as_string();
  }
  return "";
}

Result<net::ClientResponse> send(const Door& d, const Context& ctx, net::ClientRequest req) {
  if (auto r = checkURL(req.url); !r) return Fail(r.error());
  if (!d.Token.empty()) req.header.Set("Authorization", "Bearer " + d.Token);
  req.timeout = d.HTTP ? d.HTTP->Timeout : kDefaultTimeout;
  auto resp = net::Client().Do(ctx, req);
  if (!resp) return Fail(Silent{d.Base}.AsError());
  if (resp->status == 401 || resp->status == 403) {
    return Failf("the runner at {} refused this token (looked in {})", shown(d.Base), base::Join(TokenPaths(), ", "));
  }
  return resp;
}

Result<> decodeInto(std::string_view body, base::Json* dest) {
  if (dest == nullptr) return Ok();
  auto j = base::Unmarshal(body);
  if (!j) return Fail(j.error());
  *dest = std::move(*j);
  return Ok();
}

}  // namespace

std::string Silent::Text() const { return "the Quorvel runner is not answering at " + shown(Base); }

qvl::Error Silent::AsError() const { return qvl::Error(Text(), ErrSilent); }

Result<> Door::GetJSON(const Context& ctx, std::string_view path, base::Json* dest) const {
  net::ClientRequest req;
  req.method = "GET";
  req.url = Base + std::string(path);
  auto resp = send(*this, ctx, std::move(req));
  if (!resp) return Fail(resp.error());
  if (resp->status < 400) return decodeInto(resp->body, dest);
  if (std::string reason = reasonOf(resp->body); !reason.empty()) {
    return Failf("the runner at {} answered {} for {}: {}", shown(Base), resp->status_text, path, reason);
  }
  return Failf("the runner at {} answered {} for {}", shown(Base), resp->status_text, path);
}

Result<> Door::PostJSON(const Context& ctx, std::string_view path, const base::Json& value,
                        base::Json* dest) const {
  auto body = base::MarshalChecked(value);
  if (!body) return Fail(body.error());
  net::ClientRequest req;
  req.method = "POST";
  req.url = Base + std::string(path);
  req.body = std::move(*body);
  req.header.Set("Content-Type", "application/json");
  auto resp = send(*this, ctx, std::move(req));
  if (!resp) return Fail(resp.error());
  if (resp->status < 400) return decodeInto(resp->body, dest);
  if (std::string reason = reasonOf(resp->body); !reason.empty()) {
    return Failf("the runner at {} refused {}: {}", shown(Base), path, reason);
  }
  return Failf("the runner at {} answered {} for {}", shown(Base), resp->status_text, path);
}

Door Discover() {
  Door d;
  std::string base = env("QUORVEL_RUNNER_URL");
  if (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty()) {
    std::string port = env("QUORVEL_PORT");
    if (port.empty()) port = "7681";
    base = "http://127.0.0.1:" + port;
  }
  d.Base = std::move(base);
  d.Token = env("TERMINAL_TOKEN");
  if (d.Token.empty()) d.Token = Token();
  d.HTTP = HTTPClient{.Timeout = kDefaultTimeout};
  return d;
}

std::string Token() {
  for (const auto& path : TokenPaths()) {
    auto data = base::ReadFileLimit(path, 1 << 16);
    if (!data) continue;
    std::string t = base::TrimSpace(*data);
    if (!t.empty()) return t;
  }
  return "";
}

std::vector<std::string> TokenPaths() {
  auto home = base::UserHomeDir();
  if (!home || home->empty()) return {};
  auto both = homedir::Candidates(*home, "runner-token");
  return {base::Join(*home, "Library/Application Support/com.quorvel.desktop/runner-token"), both[0], both[1]};
}

}  // namespace qvl::runnerdoor
