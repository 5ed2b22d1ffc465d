/*
 * Turns one system text and one user text into a POST to the facade and reads the answer back as
 * text, usage and rail. New settles every default and checks the intent once, so the request code
 * can use the stored values as they are. The settings sit behind a shared pointer to const, and a
 * null pointer stands for the missing client. Answers are read by three free functions that accept
 * several providers' JSON forms and treat unreadable input as empty, so malformed bodies end in an
 * ordinary error.
 */
#include "runner/internal/models/llm/llm.hpp"

#include <fmt/format.h>

#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/net/client.hpp"
#include "platform/net/keep_body.hpp"
#include "runner/internal/models/ai/ai.hpp"

namespace qvl::llm {

// Filled in before it is handed to a Client and const from then on, which is what lets copies of a
// client share it without a lock.
struct Client::Data {
  std::string base, token, model, principal, purpose;
  base::Duration timeout{};
  std::shared_ptr<const net::Client> http;
};

namespace {

// CheckIntent uses this list twice, so a purpose added here becomes known and is at once refused
// for "person".
bool ownWork(std::string_view purpose) {
  return purpose == "qa" || purpose == "indexing" || purpose == "telemetry" || purpose == "internal_analysis";
}

}  // namespace

// The static is initialised once, even with concurrent first calls. An unreadable registry or a
// missing tier gives an empty name, and that result is kept for the life of the process.
const std::string& DefaultModel() {
  static const std::string model = [] {
    auto reg = ai::Models();
    if (!reg) return std::string();
    auto it = reg->Defaults.Tiers.find("anthropic");
    return it == reg->Defaults.Tiers.end() ? std::string() : it->second.Balanced;
  }();
  return model;
}

// Both words are checked before the pair, so "admin" with "qa" is refused for its principal. Of
// the known purposes, only "agent_background" is open to both principals.
Result<> CheckIntent(std::string_view principal, std::string_view purpose) {
  if (principal != "person" && principal != "quorvel") return Failf("llm: unknown principal {}", base::Quote(principal));
  if (purpose != "agent_background" && purpose != "person_turn" && !ownWork(purpose)) {
    return Failf("llm: unknown purpose {}", base::Quote(purpose));
  }
  if (principal == "quorvel" && purpose == "person_turn") {
    return Fail(Error("llm: a person turn is always the person's work"));
  }
  if (principal == "person" && ownWork(purpose)) {
    return Failf("llm: {} is Quorvel's own work and never runs on the person's key", purpose);
  }
  return Ok();
}

Client Client::New(std::string_view base_in, std::string_view token_in, std::string_view model,
                   std::string_view principal, std::string_view purpose, base::Duration timeout,
                   std::shared_ptr<const net::Client> http) {
  // Blanks go first, then slashes: " / " becomes "/" and then empty, which yields the missing
  // client.
  std::string base(base::TrimSpace(base_in));
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string token(base::TrimSpace(token_in));
  if (base.empty() || token.empty()) return Client();
  auto d = std::make_shared<Data>();
  d->base = std::move(base);
  d->token = std::move(token);
  d->model = base::TrimSpace(model);
  if (d->model.empty()) d->model = DefaultModel();
  // Zero and negative timeouts fall below one tick, so {} means the default.
  d->timeout = timeout < base::Duration(1) ? kDefaultTimeout : timeout;
  d->http = http ? std::move(http) : std::make_shared<const net::Client>();
  d->principal = base::TrimSpace(principal);
  d->purpose = base::TrimSpace(purpose);
  // Blanks are filled one at a time before the check. "quorvel" with no purpose stays "quorvel"
  // with "agent_background", while "qa" with no principal becomes a refused pair.
  if (d->principal.empty()) d->principal = "person";
  if (d->purpose.empty()) d->purpose = "agent_background";
  // Both halves are replaced together, so "quorvel" with "person_turn" does not turn into a
  // person's turn.
  if (!CheckIntent(d->principal, d->purpose)) {
    d->principal = "person";
    d->purpose = "agent_background";
  }
  return Client(std::move(d));
}

std::string Client::Model() const { return d_ ? d_->model : ""; }
std::string Client::Principal() const { return d_ ? d_->principal : ""; }
std::string Client::Purpose() const { return d_ ? d_->purpose : ""; }
std::string Client::Base() const { return d_ ? d_->base : ""; }
base::Duration Client::Timeout() const { return d_ ? d_->timeout : base::Duration{}; }

Client Client::WithModel(std::string_view model) const {
  const std::string m(base::TrimSpace(model));
  if (!d_ || m.empty()) return *this;
  // The copy holds the same http pointer, so both clients send through one net::Client and the
  // original keeps its model.
  auto d = std::make_shared<Data>(*d_);
  d->model = m;
  return Client(std::move(d));
}

Result<Completion> Client::CompleteWithUsage(const Context& ctx, std::string_view system, std::string_view user,
                                             int64_t max_tokens) const {
  if (!d_) return Fail(Error(ErrNoModel));
  base::Json body = base::Json::object();
  body["model"] = d_->model;
  body["messages"] = base::Json::array({base::Json{{"role", "user"}, {"content", std::string(user)}}});
  // Optional keys are left out rather than sent empty or as zero.
  if (!system.empty()) body["system"] = std::string(system);
  if (max_tokens > 0) body["maxTokens"] = max_tokens;
  net::ClientRequest req;
  req.method = "POST";
  req.url = d_->base + "/api/llm/complete";
  req.header.Set("Content-Type", "application/json");
  req.header.Set("Authorization", "Bearer " + d_->token);
  req.header.Set("X-QX-Principal", d_->principal);
  req.header.Set("X-QX-Purpose", d_->purpose);
  req.body = base::Marshal(body);
  req.timeout = d_->timeout;
  // The body callback writes into this string during Do, so it must outlive the call.
  std::string answer;
  req.on_body = net::KeepUpTo(answer, kMaxAnswer);
  // The same limit is set on the request and on a context derived from the caller's.
  auto [call, cancel] = WithTimeout(ctx, d_->timeout);
  auto resp = d_->http->Do(call, req);
  cancel();
  if (!resp) return Fail(resp.error());
  if (resp->status >= 400) return Fail(Error("llm: " + ErrorText(answer, resp->status)));
  std::string text = ParseCompletion(answer);
  // Only the test uses the trimmed text; the caller gets the blanks too.
  if (base::TrimSpace(text).empty()) return Fail(Error("llm: the model returned nothing"));
  Completion out{.Text = std::move(text), .Usage = ParseUsage(answer)};
  // ParseUsage leaves Rail empty, so it is filled in afterwards, whether or not figures were
  // reported.
  out.Usage.Rail = resp->header.Get("x-qx-rail");
  return out;
}

Result<std::string> Client::Complete(const Context& ctx, std::string_view system, std::string_view user,
                                     int64_t max_tokens) const {
  auto got = CompleteWithUsage(ctx, system, user, max_tokens);
  if (!got) return Fail(got.error());
  return std::move(got->Text);
}

std::string ParseCompletion(std::string_view body) {
  auto parsed = base::Unmarshal(body);
  if (!parsed || !parsed->is_object()) return "";
  const base::Json& j = *parsed;  // read only: a missing key must not be added
  std::string out;
  for (const auto& b : j["content"].as_array()) {
    const std::string& type = b["type"].as_string();
    // A block without a type counts as text, while a typed one such as "tool_use" is skipped even
    // if it has a text member.
    if (type.empty() || type == "text") out += b["text"].as_string();
  }
  if (!out.empty()) return out;
  const base::Json& choices = j["choices"];
  // Indexing [0] needs an element, so an empty list must be ruled out first.
  if (choices.is_array() && !choices.empty()) {
    out = choices[0]["message"]["content"].as_string();
    if (!out.empty()) return out;
  }
  const base::Json& cands = j["candidates"];
  if (cands.is_array() && !cands.empty()) {
    for (const auto& p : cands[0]["content"]["parts"].as_array()) out += p["text"].as_string();
  }
  return out;
}

Usage ParseUsage(std::string_view body) {
  auto parsed = base::Unmarshal(body);
  if (!parsed || !parsed->is_object()) return {};
  const base::Json& j = *parsed;
  // Both figures must be JSON numbers under the same form. With input_tokens 1, prompt_tokens 2
  // and completion_tokens 5, the first form lacks its partner and the second gives 2 and 5.
  auto pair = [](const base::Json& o, std::string_view in, std::string_view out) -> std::optional<Usage> {
    const base::Json* a = o.is_object() ? o.find(in) : nullptr;
    const base::Json* b = o.is_object() ? o.find(out) : nullptr;
    if (a == nullptr || b == nullptr || !a->is_number() || !b->is_number()) return std::nullopt;
    return Usage{.InputTokens = a->as_int(), .OutputTokens = b->as_int(), .Reported = true, .Rail = ""};
  };
  if (auto u = pair(j["usage"], "input_tokens", "output_tokens")) return *u;
  if (auto u = pair(j["usage"], "prompt_tokens", "completion_tokens")) return *u;
  if (auto u = pair(j["usageMetadata"], "promptTokenCount", "candidatesTokenCount")) return *u;
  return {};
}

std::string ErrorText(std::string_view body, int status) {
  auto parsed = base::Unmarshal(body);
  if (parsed && parsed->is_object()) {
    const base::Json& j = *parsed;
    const base::Json& err = j["error"];
    const base::Json& msg = j["message"];
    // The flat form: either member may be missing (it reads as empty),
    // neither may be anything but a string.
    if ((err.is_null() || err.is_string()) && (msg.is_null() || msg.is_string())) {
      if (!msg.as_string().empty()) return msg.as_string();
      if (!err.as_string().empty()) return err.as_string();
    }
    // An object in "error" rules out the flat form even beside a string "message":
    // {"error":{"code":1},"message":"ignored"} has no nested message either, so the status text is
    // used.
    if (err.is_object() && err["message"].is_string() && !err["message"].as_string().empty()) {
      return err["message"].as_string();
    }
  }
  return fmt::format("provider answered {}", status);
}

}  // namespace qvl::llm
