#include "runner/internal/capacity/accounts/egress_setting.hpp"

#include <set>

#include "platform/base/json_fields.hpp"
#include "platform/base/json_map.hpp"
#include "platform/base/lazy_regex.hpp"
#include "platform/base/text.hpp"
#include "platform/proc/childenv.hpp"
#include "platform/proc/proc.hpp"

namespace qvl::accounts {

namespace {

constexpr std::string_view kDiscardProxy = "http://127.0.0.1:9";

constinit const base::LazyRegex kHostPattern(R"(^[A-Za-z0-9]([A-Za-z0-9.-]{0,251}[A-Za-z0-9])?$)");

constinit const base::LazyRegex kCredentialPattern(R"(^[A-Z][A-Z0-9_]{1,63}$)");

// Percent-encodes what URL user information cannot hold as it is.
std::string escapeUserinfo(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~' || c == '$' || c == '&' || c == '+' || c == ',' || c == ';' ||
                       c == '=';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

constexpr std::string_view kProxyVars[] = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy",
                                           "ALL_PROXY",   "all_proxy",   "NO_PROXY",   "no_proxy"};

}  // namespace

std::optional<std::string> FromEnv(std::string_view name) {
  auto v = proc::LookupEnv(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

Setting Normalize(Setting s) {
  s.Kind = base::ToLower(base::TrimSpace(s.Kind));
  if (s.Kind.empty()) s.Kind = "direct";
  if (s.Kind == "direct") return Setting{.Kind = "direct", .Host = "", .Port = 0, .CredentialRef = ""};
  s.Host = base::TrimSpace(s.Host);
  s.CredentialRef = base::TrimSpace(s.CredentialRef);
  return s;
}

Result<> Validate(const Setting& given) {
  const Setting s = Normalize(given);
  if (s.Kind == "direct") return Ok();
  if (s.Kind != "http" && s.Kind != "socks5") return Failf("egress kind must be \"direct\", \"http\" or \"socks5\"");
  if (!kHostPattern->Match(s.Host)) {
    return Failf("proxy host: a name or an IPv4 address, without a scheme, a login or a path");
  }
  if (s.Port < 1 || s.Port > 65535) return Failf("proxy port: 1 to 65535");
  if (!s.CredentialRef.empty() &&
      (!kCredentialPattern->Match(s.CredentialRef) || runnerCredentialName(s.CredentialRef))) {
    return Failf("credential: the NAME of a Doppler secret, like PROXY_WORK (capital letters, digits, underscores)");
  }
  return Ok();
}

Result<std::string> URL(const Setting& given, const SecretLookup& lookup) {
  const Setting s = Normalize(given);
  if (auto r = Validate(s); !r) return Fail(r.error());
  if (s.Kind != "http" && s.Kind != "socks5") return std::string();
  std::string login;
  if (!s.CredentialRef.empty()) {
    auto secret = lookup ? lookup(s.CredentialRef) : FromEnv(s.CredentialRef);
    if (!secret) {
      return Failf("the proxy credential {} is not on this computer: add it to the runner's Doppler config, or set "
                   "the account to direct",
                   s.CredentialRef);
    }
    const size_t colon = secret->find(':');
    if (colon == std::string::npos) {
      login = escapeUserinfo(*secret) + "@";
    } else {
      login = escapeUserinfo(secret->substr(0, colon)) + ":" + escapeUserinfo(secret->substr(colon + 1)) + "@";
    }
  }
  return s.Kind + "://" + login + s.Host + ":" + std::to_string(s.Port);
}

bool runnerCredentialName(std::string_view name) {
  for (std::string_view prefix : {"TERMINAL_", "QUORVEL_", "QVL_", "RUNNER_"}) {
    if (base::HasPrefix(name, prefix)) return true;
  }
  return proc::childenv::IsNamedCredential(name);
}

View ViewOf(const Setting& given, const SecretLookup& lookup) {
  View v{.setting = Normalize(given), .Ready = false};
  v.Ready = URL(v.setting, lookup).has_value();
  return v;
}

std::vector<std::string> SettingEnv(const Setting& given, const SecretLookup& lookup) {
  const Setting s = Normalize(given);
  std::vector<std::string> out;
  if (s.Kind != "http" && s.Kind != "socks5") {
    for (auto name : kProxyVars) out.push_back(std::string(name) + "=");
    return out;
  }
  auto url = URL(s, lookup);
  const std::string proxy = url ? *url : std::string(kDiscardProxy);
  const std::string bypass = noProxyList();
  for (auto name : kProxyVars) {
    const bool no_proxy = base::EqualFoldASCII(name, "NO_PROXY");
    out.push_back(std::string(name) + "=" + (no_proxy ? bypass : proxy));
  }
  return out;
}

std::string noProxyList() {
  std::vector<std::string> kept;
  std::set<std::string> seen;
  for (const std::string& source :
       {std::string("localhost,127.0.0.1,::1"), proc::Getenv("NO_PROXY"), proc::Getenv("no_proxy")}) {
    for (const auto& part : base::Split(source, ",")) {
      std::string entry = base::TrimSpace(part);
      if (entry.empty()) continue;
      if (!seen.insert(base::ToLower(entry)).second) continue;
      kept.push_back(std::move(entry));
    }
  }
  return base::Join(kept, ",");
}

using base::Json;

constexpr auto kSettingFields = base::JsonFields(
    base::Key("kind", &Setting::Kind), base::OmitEmpty("host", &Setting::Host), base::OmitEmpty("port", &Setting::Port),
    base::OmitEmpty("credentialRef", &Setting::CredentialRef));
base::Json ToJSON(const Setting& s) { return base::EncodeFields(s, kSettingFields); }

Result<> FromJSON(const base::Json& v, Setting& s) { return base::DecodeFields(v, s, "Setting", kSettingFields); }

Json ToJSON(const View& v) {
  Json o = ToJSON(v.setting);
  o["ready"] = v.Ready;
  return o;
}

}  // namespace qvl::accounts
