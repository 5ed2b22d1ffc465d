// The network path of one provider account's agent processes: direct, or
// through an HTTP or SOCKS5 proxy, checked and turned into a proxy URL and
// the eight proxy variables of a child's environment.
//
//   accounts::Setting s{.Kind = "http", .Host = "proxy.lan", .Port = 3128, .CredentialRef = "PROXY_WORK"};
//   if (auto r = accounts::Validate(s); !r) ...          // "proxy port: 1 to 65535"
//   auto url = accounts::URL(s);                          // "http://user:pw@proxy.lan:3128"
//   env.insert(env.end(), ...accounts::SettingEnv(s));    // HTTPS_PROXY=..., ..., no_proxy=...
//
// The proxy login is never stored: the setting names an environment
// variable of the runner, looked up when a URL or an environment is built.
// The name may not be one of the runner's own credentials (its token, the
// control plane's, the model providers' keys and tokens, anything named
// TERMINAL_, QUORVEL_, QVL_ or RUNNER_), so no setting can send one of
// those to a proxy that the setting itself chose.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"

namespace qvl::accounts {

// One egress setting.
struct Setting {
  std::string Kind;           // "direct", "http" or "socks5"
  std::string Host;           // left out when empty
  int Port = 0;               // left out when 0
  std::string CredentialRef;  // the NAME of the secret, never its value; left out when empty
};

// The setting as the accounts routes show it: the setting's fields at the
// top level, then whether a proxy URL can be built now.
struct View {
  Setting setting;
  bool Ready = false;
};

// A secret lookup: the value and whether it was found.
using SecretLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The runner's environment variable `name`, when set and not empty.
[[nodiscard]] std::optional<std::string> FromEnv(std::string_view name);

// Kind trimmed and lowered ("direct" when empty), host and name trimmed; a
// direct setting keeps nothing but its kind.
[[nodiscard]] Setting Normalize(Setting s);
// The first problem of the normalized setting, or nothing.
[[nodiscard]] Result<> Validate(const Setting& s);
// The proxy URL; "" for a direct setting. A null lookup means FromEnv.
[[nodiscard]] Result<std::string> URL(const Setting& s, const SecretLookup& lookup = nullptr);
// The eight proxy lines, in the order HTTPS_PROXY, https_proxy, HTTP_PROXY,
// http_proxy, ALL_PROXY, all_proxy, NO_PROXY, no_proxy. A proxy that cannot
// be built points at the loopback discard port, so traffic fails instead
// of leaving directly; a direct setting empties all eight.
[[nodiscard]] std::vector<std::string> SettingEnv(const Setting& s, const SecretLookup& lookup = nullptr);
// The normalized setting, ready exactly when URL builds without an error
// (a direct setting always is). A null lookup means FromEnv.
[[nodiscard]] View ViewOf(const Setting& s, const SecretLookup& lookup = nullptr);
// True for a name that belongs to the runner's own credentials.
[[nodiscard]] bool runnerCredentialName(std::string_view name);
// "localhost,127.0.0.1,::1" and the runner's NO_PROXY and no_proxy
// entries, each once (compared without case), in the order met.
[[nodiscard]] std::string noProxyList();

[[nodiscard]] base::Json ToJSON(const Setting& s);
[[nodiscard]] Result<> FromJSON(const base::Json& v, Setting& s);
// {"kind": ..., "host": ..., "port": ..., "credentialRef": ..., "ready": ...}
[[nodiscard]] base::Json ToJSON(const View& v);

}  // namespace qvl::accounts
