// The road through the control plane's model facade, and its refusals.
#include <utility>

#include "platform/base/text.hpp"
#include "runner/internal/models/roads/exchange.hpp"
#include "runner/internal/models/roads/roads.hpp"

namespace qvl::roads {

using base::Json;

// Adds the headers that tell the facade to use the seller's server and key. An auth other than
// "bearer" and an rpm of 0 are expressed by leaving their headers out.
void SellerRoad::Apply(net::Header& header) const {
  header.Set("X-QX-Billing-Mode", "byok");
  header.Set("X-QX-Compatible-Key", key);
  header.Set("X-QX-Compatible-Base-Url", base);
  header.Set("X-QX-Compatible-Format", "anthropic");
  if (auth == "bearer") header.Set("X-QX-Compatible-Auth", "bearer");
  if (rpm > 0) header.Set("X-QX-Compatible-Rpm", std::to_string(rpm));
}

// Words a refusal that comes from the seller's side, or returns nothing to let DoorErrorFor word
// it as the facade's own. The code is looked at before the status, because the two codes below can
// come with any status. Statuses such as 400 or 402 with another code return nothing.
std::optional<Error> SellerRoad::Refusal(int status, std::string_view code, std::string_view detail) const {
  if (code == "bought_unavailable" || code == "untrusted_route_refused") return Error(std::string(detail));
  if (status == 429) {
    std::string limit = rpm > 0 ? fmt::format("its limit is {} a minute and qvl code keeps under it, so other clients "
                                              "of the same key count too",
                                              rpm)
                                : std::string("it did not say its limit");
    return Errorf("the seller {} asks to wait (429; {}). No other model was used instead", host, limit);
  }
  if (status == 401 || status == 403) {
    // "unauthorized" is the facade refusing the person's own token.
    if (code == "unauthorized") return std::nullopt;
    return Errorf("the seller {} refused the key ({}). Check the access in QOR; no other model was used instead", host,
                  status);
  }
  if (status >= 500) return Errorf("the seller {} is not answering ({}). No other model was used instead", host, status);
  return std::nullopt;
}

FacadeModel::FacadeModel(std::string base, qvlauth::Credential cred, std::string model, stream::Decoder decode,
                         ratelimit::Client http, std::optional<SellerRoad> seller)
    : base_(std::move(base)),
      cred_(std::move(cred)),
      model_(std::move(model)),
      decode_(decode != nullptr ? decode : stream::DecodeAnthropic),
      http_(std::move(http)),
      seller_(std::move(seller)) {
  while (!base_.empty() && base_.back() == '/') base_.pop_back();
}

// The facade's own request shape, not the Chat Completions one: messages keep their parts, the
// limit is `maxTokens`, and the model id keeps its provider prefix, as in "openai/gpt-5.1". Empty
// tools and a limit of 0 or less are left out. The tests compare the body as text, so the order of
// the keys matters.
Json FacadeModel::Request(std::string_view model, const std::vector<message::Message>& messages,
                          const std::vector<message::ToolDef>& tools, int max_tokens) {
  Json::Object o;
  o.emplace_back("model", std::string(model));
  o.emplace_back("messages", message::ToJSON(messages));
  if (!tools.empty()) {
    Json::Array defs;
    for (const auto& t : tools) defs.push_back(message::ToJSON(t));
    o.emplace_back("tools", Json(std::move(defs)));
  }
  if (max_tokens > 0) o.emplace_back("maxTokens", max_tokens);
  o.emplace_back("cache", "auto");
  return Json(std::move(o));
}

message::StreamResult FacadeModel::Stream(const Context& ctx, const std::vector<message::Message>& messages,
                                          const std::vector<message::ToolDef>& tools,
                                          const message::DeltaFunc& on_delta) {
  message::StreamResult out;
  auto req = internal::StreamRequest(base_ + "/api/llm/stream", Request(model_, messages, tools, max_tokens_));
  if (!req) {
    out.error = req.error();
    return out;
  }
  cred_.Apply(req->header);
  // The seller's headers are added to the person's own credential, which still has to open the
  // facade.
  if (seller_) seller_->Apply(req->header);

  auto ex = internal::Send(ctx, http_, std::move(*req), decode_, on_delta);
  if (ex.status == 0) {
    out.error = Wrap(*ex.no_answer, "could not reach the model");
    return out;
  }
  if (ex.status != 200) {
    out.error = DoorErrorFor(ex.status, ex.refusal, model_, seller_);
    return out;
  }
  out = std::move(ex.got);
  // The provider is taken from the model id. If the id has no route, the reply keeps what the
  // decoder left there.
  if (auto routed = RouteFor(model_)) out.reply.Provider = routed->route->provider;
  return out;
}

// Picks one sentence for a refusal, and the order of the checks decides which. The seller is asked
// first, then the body's code, then the status. With a seller a 429 is therefore the seller's
// limit, without one it is the daily limit.
Error DoorErrorFor(int status, std::string_view body, std::string_view model_id,
                   const std::optional<SellerRoad>& seller) {
  std::string code;
  std::string message;
  // The body {"error":"limit_exceeded","message":"100 a day"} gives that code and the detail "100
  // a day". A body that is not a JSON object leaves the code empty and becomes the detail itself.
  if (auto v = base::Unmarshal(body); v && v->is_object()) {
    if ((*v)["error"].is_string()) code = (*v)["error"].as_string();
    if ((*v)["message"].is_string()) message = (*v)["message"].as_string();
  }
  std::string detail = base::TrimSpace(message);
  if (detail.empty()) detail = base::TrimSpace(body);
  detail = internal::CutDetail(detail);
  if (seller) {
    if (auto err = seller->Refusal(status, code, detail)) return *err;
  }
  if (code == "llm_unconfigured") return NoSourceFor(model_id);
  // Either sign is enough: a 403 with the code `limit_exceeded` gets the same sentence as a bare
  // 429.
  if (status == 429 || code == "limit_exceeded") {
    return Errorf("the daily request limit is spent: {} (your own provider key does not use this budget)", detail);
  }
  if (code == "model_not_allowed") {
    return Errorf("{} does not run on Quorvel's key: put your own provider key in the environment, or pick a lighter "
                  "model with /model",
                  model_id);
  }
  if (status == 401) {
    return Errorf("the facade refused the credentials: {} (a service token belongs in QUORVEL_M2M_TOKEN or "
                  "~/.quorvel/m2m.token)",
                  detail);
  }
  return Errorf("the model door answered {}: {}", status, detail);
}

// Names the provider and the variables that could hold its key. An id without a route falls back
// to "this model" and QUORVEL_LLM_KEY; a route that lists no variables keeps that variable but
// uses its provider's name.
Error NoSourceFor(std::string_view model_id) {
  std::string name = "this model";
  std::string vars = "QUORVEL_LLM_KEY";
  if (auto routed = RouteFor(model_id)) {
    name = routed->route->provider;
    if (!routed->route->keyEnv.empty()) {
      // The default must go first, because the loop takes an empty `vars` as the sign that no
      // separator is due. Two names A and B give "A or B".
      vars.clear();
      for (const auto& v : routed->route->keyEnv) vars += (vars.empty() ? "" : " or ") + v;
    }
  }
  return message::NoSource(fmt::format(
      "nobody pays for {} behind the Quorvel door: the platform has no key for it and you have not added yours. Put "
      "your own key in {} (or add it in the AI Console), or think on this machine with --model local/<model>. `qvl "
      "lanes` shows which roads are open",
      name, vars));
}

}  // namespace qvl::roads
