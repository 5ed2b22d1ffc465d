// Opening a road for an id, and wording where it runs.
#include <cstdlib>
#include <utility>

#include "platform/base/text.hpp"
#include "runner/internal/models/bought/bought.hpp"
#include "runner/internal/models/claude/claude.hpp"
#include "runner/internal/models/roads/roads.hpp"

namespace qvl::roads {

namespace {

// An unset variable and a blank one both come back empty, so callers need a single test.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : base::TrimSpace(v);
}

}  // namespace

// Builds a model that does not go through the facade. The address is the argument if given, then
// the environment, then, for `local` only, a default; a `compatible` model without an address is
// an error. The Claude road returns first and ignores the address.
Result<std::unique_ptr<message::Model>> DirectModel(const Route& route, std::string_view model_name,
                                                    std::string_view base_url) {
  if (route.provider == "claude") return claude::NewClaudeModel(model_name);
  std::string url = base::TrimSpace(base_url);
  std::string key;
  if (route.provider == "local") {
    if (url.empty()) url = Env("LOCAL_LLM_URL");
    // Ollama's usual port, with the path of its OpenAI-compatible API.
    if (url.empty()) url = "http://127.0.0.1:11434/v1";
  } else {
    if (url.empty()) url = Env("OPENAI_COMPAT_BASE_URL");
    if (url.empty()) {
      return Fail(Error("a compatible/ model needs an address: set OPENAI_COMPAT_BASE_URL or pass --base-url"));
    }
    key = Env("OPENAI_COMPAT_API_KEY");
  }
  while (!url.empty() && url.back() == '/') url.pop_back();
  if (url.ends_with("/chat/completions")) url.resize(url.size() - std::string_view("/chat/completions").size());
  auto http = ratelimit::ClientFor(route.provider);
  if (!http) return Fail(http.error());
  return std::unique_ptr<message::Model>(
      new ChatModel(std::move(url), std::move(key), std::string(model_name), route.provider == "local", *http));
}

// Opens a road for a credential the caller has already chosen. A blank id means the configured
// model. Direct routes do not use the credential at all.
Result<std::unique_ptr<message::Model>> ModelWith(const qvlauth::Credential& cred, std::string_view id) {
  std::string want = base::TrimSpace(id);
  if (want.empty()) want = qvlauth::ModelName();
  auto routed = RouteFor(want);
  if (!routed) return Fail(routed.error());
  const Route& route = *routed->route;
  if (route.direct) {
    if (route.provider == "compatible") {
      return Failf("{} reads its key from OPENAI_COMPAT_API_KEY, so it cannot run on a chosen rail", want);
    }
    return DirectModel(route, routed->model, "");
  }
  if (cred.Key.empty() && cred.Bearer.empty()) return Fail(Error(message::ErrNoCredentials));
  // A key without a header name is taken for an Anthropic key. For "openai/gpt-5.1" it is refused
  // here, before anything is sent, even if a token is present too.
  if (!cred.Key.empty() && cred.KeyHeader.empty() && route.provider != "anthropic") {
    std::string vars;
    for (const auto& v : route.keyEnv) vars += (vars.empty() ? "" : " or ") + v;
    return Failf("the key in {} is an Anthropic key and cannot pay for {}: put your {} key in {}, or leave only a "
                 "service token",
                 cred.KeySource, want, route.provider, vars);
  }
  auto http = ratelimit::ClientFor(route.provider);
  if (!http) return Fail(http.error());
  return std::unique_ptr<message::Model>(new FacadeModel(qvlauth::ControlURL(), cred, want, route.decode, *http));
}

// Tries the roads in a fixed order: direct, bought access, then the person's own credential.
Result<std::unique_ptr<message::Model>> Open(std::string_view id, std::string_view base_url) {
  auto routed = RouteFor(id);
  if (!routed) return Fail(routed.error());
  const Route& route = *routed->route;
  if (route.direct) return DirectModel(route, routed->model, base_url);
  // Once a bought access has claimed the id, its error is final. Falling through would quietly
  // spend the person's own login instead.
  if (Bought b = OpenBought(Context::Background(), route, id); b.taken) {
    if (b.error) return Fail(*b.error);
    return std::move(b.road);
  }
  auto cred = ResolveFor(route.provider);
  if (!cred) return Fail(cred.error());
  return ModelWith(*cred, base::TrimSpace(id));
}

// Only Anthropic routes with an active access are claimed; otherwise the result comes back with
// `taken` false and Open goes on.
Bought OpenBought(const Context& ctx, const Route& route, std::string_view id) {
  Bought out;
  if (route.provider != "anthropic") return out;
  auto access = bought::Active();
  if (!access) return out;
  // From here each return carries either an error or a road, which Open relies on when it moves
  // the road out.
  out.taken = true;
  const std::string host = access->Host();
  auto key = bought::Key(ctx, access->ID);
  if (!key || key->empty()) {
    out.error = Errorf("the bought access {} is chosen on this machine, but its key could not be read; choose it again "
                       "in QOR, or stop it there to work with your own login",
                       host);
    return out;
  }
  auto cred = Resolve();
  if (!cred || cred->Bearer.empty()) {
    out.error = Errorf("qvl code reaches the bought access {} through the Quorvel door, and this machine is not signed "
                       "in: run `qvl login`",
                       host);
    return out;
  }
  // Only the token is copied. The person's own provider key stays out of a request that goes to a
  // seller.
  qvlauth::Credential bearer_only;
  bearer_only.Bearer = cred->Bearer;
  bearer_only.BearerSource = cred->BearerSource;
  std::string model = base::TrimSpace(id);
  // A blank or default id gives way to the model named by the access, if it names one. Another id
  // the person asked for is kept.
  if ((model.empty() || model == qvlauth::kDefaultModel) && !access->Model.empty()) model = "anthropic/" + access->Model;
  ratelimit::Client http;
  // The limit is named after the access, so it is counted apart from the person's own Anthropic
  // traffic. Without a limit the ordinary Anthropic client is used.
  if (access->RPM > 0) {
    http = ratelimit::LimitedClient("bought:" + access->ID, access->RPM);
  } else {
    auto plain = ratelimit::ClientFor("anthropic");
    if (!plain) {
      out.error = plain.error();
      return out;
    }
    http = *plain;
  }
  // SellerRoad is filled by position: host, address, auth, key, limit. Four of them are strings,
  // so a swap would still compile.
  out.road = std::make_unique<FacadeModel>(qvlauth::ControlURL(), bearer_only, model, route.decode, http,
                                           SellerRoad{host, access->BaseURL, access->Auth, *key, access->RPM});
  return out;
}

// Tells the person where requests go. The type is tested on what InUse returns, not on `road`
// itself. A null or a type not listed here ends at the control address in the last line.
std::string Where(message::Model* road) {
  message::Model* m = message::InUse(road);
  if (auto* chat = dynamic_cast<ChatModel*>(m)) return chat->Base();
  if (dynamic_cast<claude::ClaudeModel*>(m) != nullptr) return "through Claude Code on this machine";
  if (auto* facade = dynamic_cast<FacadeModel*>(m)) {
    // A seller is named together with the facade address, and the warning is part of the text, so
    // whoever prints it shows both.
    if (facade->Seller()) {
      return "through the bought access " + facade->Seller()->host + " via " + facade->Base() +
             ". Seller access: your key and every request go through someone else's server, and the model can be "
             "swapped.";
    }
    return "via " + facade->Base();
  }
  return "via " + qvlauth::ControlURL();
}

}  // namespace qvl::roads
