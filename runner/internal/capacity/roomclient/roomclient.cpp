#include "runner/internal/capacity/roomclient/roomclient.hpp"

#include <fmt/format.h>

#include "platform/base/text.hpp"
#include "platform/base/time.hpp"
#include "platform/net/http.hpp"
#include "platform/net/keep_answer.hpp"

namespace qvl::roomclient {

namespace {

using base::Json;
using namespace std::chrono_literals;

std::vector<std::string> stringsAt(const Json& o, std::string_view key) {
  std::vector<std::string> out;
  const Json* v = o.is_object() ? o.find(key) : nullptr;
  if (v == nullptr || !v->is_array()) return out;
  for (const auto& e : v->as_array()) {
    if (e.is_string()) out.push_back(e.as_string());
  }
  return out;
}

}  // namespace

std::string Claimed::Text() const {
  const base::Time at = base::Time::FromUnixMilli(ExpiresAt);
  return fmt::format("{} holds {} until {}", Holder, base::Join(Paths, ", "),
                     base::FormatLocal(at, "2006-01-02T15:04:05Z07:00"));
}

Result<std::vector<Proposal>> parseProposals(std::string_view body) {
  auto doc = base::Unmarshal(body);
  if (!doc) return Fail(doc.error());
  std::vector<Proposal> out;
  const Json* list = doc->is_object() ? doc->find("proposals") : nullptr;
  if (list == nullptr || !list->is_array()) return out;
  for (const auto& p : list->as_array()) {
    if (!p.is_object()) continue;
    Proposal q;
    q.ID = p.value("id", "");
    q.ParticipantID = p.value("participantId", "");
    q.Branch = p.value("branch", "");
    q.Summary = p.value("summary", "");
    q.Paths = stringsAt(p, "paths");
    const Json* green = p.find("green");
    q.Green = green != nullptr && green->is_bool() && green->as_bool();
    q.Conflicts = stringsAt(p, "conflicts");
    q.Status = p.value("status", "");
    out.push_back(std::move(q));
  }
  return out;
}

Error answerError(int status, std::string_view body) {
  auto doc = base::Unmarshal(body);
  const Json o = doc && doc->is_object() ? *doc : Json::object();
  const std::string code = o.value("error", "");
  if (status == 409 && code == "claimed") {
    Claimed c{.Holder = o.value("holder", ""), .Paths = stringsAt(o, "paths")};
    if (const Json* at = o.find("expiresAt"); at != nullptr && at->is_number()) c.ExpiresAt = at->as_int();
    return Error(c.Text());
  }
  const std::string message = o.value("message", "");
  if (!message.empty()) return Errorf("room: {} ({})", message, code);
  return Errorf("room: {}", base::TrimSpace(body));
}

Client::Client(std::string base, std::string token, std::shared_ptr<const net::Client> http)
    : base_(std::move(base)), token_(std::move(token)), http_(std::move(http)) {}

Result<std::string> Client::call(const Context& ctx, std::string_view method, std::string path,
                                 std::optional<std::string> body) const {
  net::ClientRequest req;
  req.method = std::string(method);
  req.url = base_ + path;
  req.header.Set("Authorization", "Bearer " + token_);
  if (body) {
    req.header.Set("Content-Type", "application/json");
    req.body = std::move(*body);
  }
  req.timeout = 20s;
  req.max_body = kMaxAnswer;
  // A longer answer is cut at the limit rather than refused: the caller
  // then reads what the room said in its first megabyte.
  auto resp = net::DoKeeping(ctx, *http_, std::move(req), kMaxAnswer);
  if (!resp) return Fail(resp.error());
  if (resp->status >= 300) return Fail(answerError(resp->status, resp->body));
  return std::move(resp->body);
}

Result<> Client::Say(const Context& ctx, std::string_view topic, std::string_view author, std::string_view kind,
                     std::string_view text, const std::map<std::string, std::string>& ref) const {
  Json body = Json::object();
  body["authorId"] = std::string(author);
  body["kind"] = std::string(kind);
  body["text"] = std::string(text);
  if (!ref.empty()) {
    Json r = Json::object();
    for (const auto& [k, v] : ref) r[k] = v;
    body["ref"] = std::move(r);
  }
  auto got = call(ctx, "POST", "/api/rooms/" + net::PathEscape(topic) + "/post", base::Marshal(body));
  if (!got) return Fail(got.error());
  return Ok();
}

Result<std::vector<Proposal>> Client::Proposals(const Context& ctx, std::string_view topic) const {
  auto got = call(ctx, "GET", "/api/rooms/" + net::PathEscape(topic) + "/proposals", std::nullopt);
  if (!got) return Fail(got.error());
  return parseProposals(*got);
}

std::shared_ptr<const Client> New(std::string_view base, std::string_view token,
                                  std::shared_ptr<const net::Client> http) {
  std::string b = base::TrimSpace(base);
  const std::string t = base::TrimSpace(token);
  if (b.empty() || t.empty()) return nullptr;
  while (!b.empty() && b.back() == '/') b.pop_back();
  if (!http) http = std::make_shared<const net::Client>();
  return std::make_shared<const Client>(std::move(b), t, std::move(http));
}

}  // namespace qvl::roomclient
