// The route table, the lookup of an id and the facade credentials.
#include <algorithm>
#include <utility>

#include "platform/base/text.hpp"
#include "runner/internal/models/roads/roads.hpp"

namespace qvl::roads {

// Built once on first use and never freed, so the Route pointers that RouteFor hands out stay
// valid until the process ends.
const std::map<std::string, Route, std::less<>>& RouteTable() {
  static const auto* table = new std::map<std::string, Route, std::less<>>{
      {"claude", {"claude", nullptr, true, {}, ""}},
      {"anthropic", {"anthropic", stream::DecodeAnthropic, false, {"QUORVEL_LLM_KEY", "ANTHROPIC_API_KEY"}, ""}},
      {"openai", {"openai", stream::DecodeResponses, false, {"OPENAI_API_KEY"}, "X-QX-OpenAI-Key"}},
      {"xai", {"xai", stream::DecodeResponses, false, {"XAI_API_KEY"}, "X-QX-Xai-Key"}},
      {"deepseek", {"deepseek", stream::DecodeChatCompletions, false, {"DEEPSEEK_API_KEY"}, "X-QX-DeepSeek-Key"}},
      {"openrouter",
       {"openrouter", stream::DecodeChatCompletions, false, {"OPENROUTER_API_KEY"}, "X-QX-OpenRouter-Key"}},
      {"local", {"local", stream::DecodeChatCompletions, true, {}, ""}},
      {"ollama", {"local", stream::DecodeChatCompletions, true, {}, ""}},
      {"compatible", {"compatible", stream::DecodeChatCompletions, true, {}, ""}},
  };
  return *table;
}

const std::map<std::string, std::string, std::less<>>& NotServed() {
  static const auto* table = new std::map<std::string, std::string, std::less<>>{
      {"google", "the Gemini stream has no decoder in qvl code yet"},
      {"cloudflare", "Workers AI needs an account header qvl code does not send yet"},
  };
  return *table;
}

std::vector<std::string> Prefixes() {
  std::vector<std::string> out;
  for (const auto& [prefix, route] : RouteTable()) out.push_back(prefix + "/");  // the map is sorted
  return out;
}

// Splits at the first slash and looks the prefix up. Only when that fails does it work out a
// reason, starting from the general one and replacing it where the prefix tells more.
Result<Routed> RouteFor(std::string_view id) {
  const std::string trimmed = base::TrimSpace(id);
  const size_t slash = trimmed.find('/');
  const bool has_slash = slash != std::string::npos;
  // Without a slash this holds the whole id, such as "gpt-5"; the has_slash checks below keep it
  // from being reported as an unknown provider.
  const std::string prefix = has_slash ? trimmed.substr(0, slash) : trimmed;
  const std::string model = has_slash ? trimmed.substr(slash + 1) : std::string();
  const auto& table = RouteTable();
  if (has_slash && !model.empty()) {
    if (auto it = table.find(prefix); it != table.end()) return Routed{&it->second, model};
  }
  std::string reason = "it is not a <provider>/<model> id";
  // The unserved table comes first, so "google/" gets its own reason even without a model name. A
  // known prefix with an empty name, such as "anthropic/", matches neither branch and keeps the
  // general reason.
  if (has_slash) {
    if (auto it = NotServed().find(prefix); it != NotServed().end()) {
      reason = it->second;
    } else if (!prefix.empty() && !table.contains(prefix)) {
      reason = "no provider is called " + prefix;
    }
  }
  std::string known;
  for (const auto& p : Prefixes()) known += (known.empty() ? "" : ", ") + p;
  return Failf("qvl code cannot use {}: {}. Models with a tool loop start with {} (set QUORVEL_LLM_MODEL or pass --model)",
               base::Quote(id), reason, known);
}

std::vector<std::string> CredentialVars() {
  std::vector<std::string> out;
  for (const auto& [prefix, r] : RouteTable()) {
    for (const auto& v : r.keyEnv) {
      if (std::find(out.begin(), out.end(), v) == out.end()) out.push_back(v);
    }
  }
  // These two are in no row's keyEnv, so the loop above cannot find them.
  for (const char* v : {"OPENAI_COMPAT_API_KEY", "QUORVEL_M2M_TOKEN"}) out.emplace_back(v);
  return out;
}

Result<qvlauth::Credential> Resolve() {
  return qvlauth::ResolveWith({"QUORVEL_LLM_KEY", "ANTHROPIC_API_KEY"}, "", Error(message::ErrNoCredentials));
}

Result<qvlauth::Credential> ResolveFor(std::string_view provider) {
  // Handled first so that a failure gives the general error itself instead of the sentence with
  // variable names built below.
  if (provider == "anthropic") return Resolve();
  const Route* route = nullptr;
  for (const auto& [prefix, r] : RouteTable()) {
    // Compares the provider, not the prefix: "ollama" matches no row and is refused as unknown,
    // while "local" finds a direct row and gets the same refusal.
    if (r.provider == provider) {
      route = &r;
      break;
    }
  }
  if (route == nullptr || route->direct) {
    return Failf("{}/ does not go through the facade and needs no Quorvel credential", provider);
  }
  std::string vars;
  for (const auto& v : route->keyEnv) vars += (vars.empty() ? "" : " or ") + v;
  // The error is built up front and passed along for the case where neither key nor token turns
  // up. Only this row's variables are tried, so another provider's key is not picked up.
  return qvlauth::ResolveWith(
      route->keyEnv, route->keyHeader,
      message::NoCredentials(fmt::format("qvl code has no credentials for {}/: put your own key in {}, or a service "
                                         "token in QUORVEL_M2M_TOKEN or ~/.quorvel/m2m.token",
                                         provider, vars)));
}

}  // namespace qvl::roads
