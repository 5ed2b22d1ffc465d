// Credentials for the control plane and its model facade, the control-plane
// address and the default model name.
//
// A credential has two independent halves: a provider key that says who
// pays, and a bearer token that says who is asking. The key comes from the
// environment (or, in the runner, from a key the person approved); the
// bearer from `QUORVEL_M2M_TOKEN`, else `~/.quorvel/m2m.token`, else
// `~/.quorvel/session.token`. Everything is read afresh on every call.
//
//   auto cred = qvl::qvlauth::ResolveWith({"QUORVEL_LLM_KEY", "ANTHROPIC_API_KEY"}, "",
//                                         qvl::Error("no credentials: run `qvl login`"));
//   if (!cred) return qvl::Fail(cred.error());
//   if (auto w = cred->Warn(); !w.empty()) std::cerr << w << "\n";
//   cred->Apply(request.header);   // any type with Set(name, value)
//   std::string url = qvl::qvlauth::ControlURL() + "/api/llm/decide";
//
// A token file found open to other accounts is narrowed to 0600 when read,
// and a warning is logged.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.hpp"

namespace qvl::qvlauth {

// The header that carries the key when a credential names none.
inline constexpr std::string_view kDefaultKeyHeader = "X-QX-Anthropic-Key";
// The model used when QUORVEL_LLM_MODEL is not set.
inline constexpr std::string_view kDefaultModel = "anthropic/claude-sonnet-5";
// The control plane used when QUORVEL_CONTROL_URL is not set.
inline constexpr std::string_view kDefaultControlURL = "https://app.quorvel.com";

// A resolved credential; a plain value.
struct Credential {
  // The provider key; empty when none was found.
  std::string Key;
  // The header that carries the key; empty means kDefaultKeyHeader.
  std::string KeyHeader;
  // The bearer token; empty when none was found.
  std::string Bearer;
  // Where the key came from: a variable's name, or the name followed by
  // " (approved in Quorvel)" for a key granted at run time.
  std::string KeySource;
  // Where the bearer came from: "QUORVEL_M2M_TOKEN", "~/.quorvel/m2m.token"
  // or "~/.quorvel/session.token".
  std::string BearerSource;

  // Puts the credential on an outgoing request's headers: the key under
  // KeyHeader (or the default), and "Authorization: Bearer <token>", each
  // replacing an earlier value. An empty credential writes nothing. `H` is
  // any header map with `Set(name, value)`.
  template <class H>
  void Apply(H& header) const {
    for (auto& [name, value] : Headers()) header.Set(name, value);
  }

  // The (name, value) pairs that `Apply` sets, in that order.
  [[nodiscard]] std::vector<std::pair<std::string, std::string>> Headers() const;

  // A warning for a key without a bearer (the facade needs both), else "".
  [[nodiscard]] std::string Warn() const;
};

// Resolves a credential: the key from the first of `names` set in the
// environment (white space trimmed; blank counts as unset), else from a
// provider granted under one of those names; the bearer as described above.
// Gives `missing` unchanged when neither half is found.
[[nodiscard]] Result<Credential> ResolveWith(const std::vector<std::string>& names, std::string_view key_header,
                                             const Error& missing);

// The control-plane base URL: QUORVEL_CONTROL_URL trimmed and without
// trailing "/", or kDefaultControlURL when that leaves nothing.
[[nodiscard]] std::string ControlURL();

// The default model: QUORVEL_LLM_MODEL trimmed, or kDefaultModel.
[[nodiscard]] std::string ModelName();

// A function that returns a key the person approved at run time.
using Provider = std::function<std::string()>;

// Registers `provider` under the variable name `name` (a null provider
// withdraws it). Safe from any thread; providers are called without the
// registry's lock held.
void Grant(const std::string& name, Provider provider);

// Receives the warnings about token files: a message and its attributes in
// order (for example file, was, now).
using WarnFunc =
    std::function<void(std::string_view message, const std::vector<std::pair<std::string, std::string>>& attrs)>;

// Replaces where the warnings go (null restores the default, a structured
// text record on standard error); returns the previous function.
WarnFunc SetWarnFunc(WarnFunc fn);

}  // namespace qvl::qvlauth
