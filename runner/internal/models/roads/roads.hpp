// The roads to a model, opened by a "<provider>/<model>" id.
//
// The route table says what each prefix means: a direct road that talks to
// a server or program itself (Claude Code, a local OpenAI-compatible server
// such as Ollama, a compatible server the person names), or the control
// plane's model facade, paid by the person's own provider key or by the
// platform behind a service token.
//
//   auto road = qvl::roads::Open("openai/gpt-5.1", "");
//   if (!road) {
//     if (qvl::Is(road.error(), qvl::message::ErrNoCredentials)) ...   // hand over to the spare
//     return qvl::Fail(road.error());
//   }
//   auto got = (*road)->Stream(ctx, messages, tools, on_delta);
//   std::string where = qvl::roads::Where(road->get());   // "via https://app.quorvel.com"
//
// Roads print nothing and never retry; every failure is a whole sentence
// that names the way out, and callers branch on its kind, never its text.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/net/http.hpp"
#include "platform/qvlauth/qvlauth.hpp"
#include "runner/internal/models/message/message.hpp"
#include "runner/internal/models/ratelimit/ratelimit.hpp"
#include "runner/internal/models/stream/stream.hpp"

namespace qvl::roads {

// ---- Route table ----

// One row of the route table.
struct Route {
  // The provider the prefix leads to: credentials, rate limits and the
  // reply's provider go by it. Equal to the prefix except for "ollama".
  std::string provider;
  // The stream dialect; null for the Claude Code road.
  stream::Decoder decode = nullptr;
  // The road talks to its server or program itself, never through the facade.
  bool direct = false;
  // Variables that may hold the person's own key, in the order tried.
  std::vector<std::string> keyEnv;
  // The header that carries that key to the facade; "" means the default.
  std::string keyHeader;
};

// The route table, keyed by prefix (the text before the first "/").
[[nodiscard]] const std::map<std::string, Route, std::less<>>& RouteTable();

// Prefixes known to have no road yet, with the reason given to the person.
[[nodiscard]] const std::map<std::string, std::string, std::less<>>& NotServed();

// Every prefix of the route table followed by "/", sorted.
[[nodiscard]] std::vector<std::string> Prefixes();

// The route of an id and the model name after its first "/".
struct Routed {
  const Route* route = nullptr;
  std::string model;
};

// Finds the route of `id` (blanks around it trimmed). An id without "/", an
// empty prefix or model name, or an unknown or unserved prefix is refused
// with "qvl code cannot use %q: %s. Models with a tool loop start with %s
// (set QUORVEL_LLM_MODEL or pass --model)".
[[nodiscard]] Result<Routed> RouteFor(std::string_view id);

// Every environment variable that may hold a model road's credential: the
// key variables of the route table, the compatible server's key and the
// service token. Children that are not the roads themselves never see them.
[[nodiscard]] std::vector<std::string> CredentialVars();

// ---- Credentials for the facade ----

// The facade credential in general: QUORVEL_LLM_KEY, then
// ANTHROPIC_API_KEY, and the bearer token; ErrNoCredentials itself when
// neither half is found.
[[nodiscard]] Result<qvlauth::Credential> Resolve();

// The credential for one provider of the route table (the row's provider,
// not the prefix): "anthropic" is `Resolve`; a direct or unknown provider is
// refused with "%s/ does not go through the facade and needs no Quorvel
// credential"; any other provider tries its own key variables only, and
// without a key or a token gives an ErrNoCredentials error naming them.
[[nodiscard]] Result<qvlauth::Credential> ResolveFor(std::string_view provider);

// ---- Roads ----

// The seller of a bought access, attached to a facade road: its headers go
// with every request and its reading of refusals comes first.
struct SellerRoad {
  // The seller's host as shown in messages.
  std::string host;
  // The access's base URL.
  std::string base;
  // The access's auth kind; only "bearer" changes anything.
  std::string auth;
  // The bought key.
  std::string key;
  // Requests a minute the seller states; 0 or less: not stated.
  int rpm = 0;

  // Adds the seller headers to a facade request.
  void Apply(net::Header& header) const;
  // The seller's own reading of a refusal of the facade, or none.
  [[nodiscard]] std::optional<Error> Refusal(int status, std::string_view code, std::string_view detail) const;
};

// The road through the control plane's model facade.
class FacadeModel final : public message::Model {
 public:
  // `base` is the control plane's base URL; `model` the whole id, prefix
  // included; `decode` null reads the answer as the Anthropic dialect.
  FacadeModel(std::string base, qvlauth::Credential cred, std::string model, stream::Decoder decode,
              ratelimit::Client http, std::optional<SellerRoad> seller = std::nullopt);

  [[nodiscard]] message::StreamResult Stream(const Context& ctx, const std::vector<message::Message>& messages,
                                             const std::vector<message::ToolDef>& tools,
                                             const message::DeltaFunc& on_delta) override;

  // A ceiling on the answer's tokens, sent when above 0.
  void SetMaxTokens(int n) { max_tokens_ = n; }

  [[nodiscard]] const std::string& Base() const { return base_; }
  [[nodiscard]] const std::string& ModelID() const { return model_; }
  [[nodiscard]] const qvlauth::Credential& Cred() const { return cred_; }
  [[nodiscard]] const std::optional<SellerRoad>& Seller() const { return seller_; }
  [[nodiscard]] const ratelimit::Client& HTTP() const { return http_; }

  // The request body: model, messages, tools (left out when none),
  // maxTokens (left out when 0) and cache "auto", in that order.
  [[nodiscard]] static base::Json Request(std::string_view model, const std::vector<message::Message>& messages,
                                          const std::vector<message::ToolDef>& tools, int max_tokens);

 private:
  std::string base_;
  qvlauth::Credential cred_;
  std::string model_;
  stream::Decoder decode_;
  ratelimit::Client http_;
  int max_tokens_ = 0;
  std::optional<SellerRoad> seller_;
};

// The error for an answer of the facade that is not 200: `body` is what was
// read of it (at most 64 KiB).
[[nodiscard]] Error DoorErrorFor(int status, std::string_view body, std::string_view model_id,
                                 const std::optional<SellerRoad>& seller);

// The ErrNobodyPays error for a model nobody pays for, naming its provider
// and key variables.
[[nodiscard]] Error NoSourceFor(std::string_view model_id);

// The direct road to an OpenAI-compatible Chat Completions server.
class ChatModel final : public message::Model {
 public:
  // `base` without a trailing "/" or "/chat/completions"; `key` may be
  // empty; `model` is the name the server knows; `local` for a server on
  // this machine (provider "local").
  ChatModel(std::string base, std::string key, std::string model, bool local, ratelimit::Client http);

  [[nodiscard]] message::StreamResult Stream(const Context& ctx, const std::vector<message::Message>& messages,
                                             const std::vector<message::ToolDef>& tools,
                                             const message::DeltaFunc& on_delta) override;

  void SetMaxTokens(int n) { max_tokens_ = n; }

  [[nodiscard]] const std::string& Base() const { return base_; }
  [[nodiscard]] const std::string& ModelName() const { return model_; }
  [[nodiscard]] bool Local() const { return local_; }

  // The request body, keys in ascending order.
  [[nodiscard]] static base::Json Request(std::string_view model, const std::vector<message::Message>& messages,
                                          const std::vector<message::ToolDef>& tools, int max_tokens);

 private:
  std::string base_;
  std::string key_;
  std::string model_;
  bool local_;
  ratelimit::Client http_;
  int max_tokens_ = 0;
};

// The text form of a call's arguments for Chat Completions: "{}" for none,
// a JSON string's text, else the raw JSON.
[[nodiscard]] std::string ArgumentsString(std::string_view raw);

// What the bought-access step of `Open` settled: when `taken`, `road` or
// `error` is final and no other road is tried.
struct Bought {
  bool taken = false;
  std::unique_ptr<message::Model> road;
  std::optional<Error> error;
};

// The seller road for an "anthropic" id while a bought access is chosen on
// this machine: the facade with the machine's bearer token only (the
// person's own key is never sent on it) and the seller attached. Not taken
// for any other provider or when no access is chosen.
[[nodiscard]] Bought OpenBought(const Context& ctx, const Route& route, std::string_view id);

// The road for an id: a direct road for a direct provider (`base_url`,
// which may be empty, applies to the local and compatible servers), else
// the bought access when one is active, else the facade with the
// provider's credential.
[[nodiscard]] Result<std::unique_ptr<message::Model>> Open(std::string_view id, std::string_view base_url);

// The road for an id with a given credential instead of the resolved one;
// an empty id means the default model.
[[nodiscard]] Result<std::unique_ptr<message::Model>> ModelWith(const qvlauth::Credential& cred, std::string_view id);

// Builds a direct road.
[[nodiscard]] Result<std::unique_ptr<message::Model>> DirectModel(const Route& route, std::string_view model_name,
                                                                  std::string_view base_url);

// The sentence that says where a model runs (looking through a spare
// wrapper to the road in use).
[[nodiscard]] std::string Where(message::Model* road);

}  // namespace qvl::roads
