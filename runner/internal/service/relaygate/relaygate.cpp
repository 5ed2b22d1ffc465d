/*
 * Decides whether a request that comes through the relay may reach this machine. relayRefusal
 * parses the target and runs one ordered set of rules over two readings of its path; the first
 * rule that matches gives the refusal, and an empty code means that no rule objected.
 * socketRefused puts WebSocket paths through the same rules. The owner's grants are read from disk
 * when a door that needs one is tried, so an edit to that file counts from the next request. The
 * query helpers stand apart from these rules and split and rebuild query strings.
 */
#include "runner/internal/service/relaygate/relaygate.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/homedir/homedir.hpp"
#include "platform/net/http.hpp"
#include "platform/net/mux.hpp"

namespace qvl::relaygate {

namespace {

// The first segments the relay may reach, with their leading "/".
constexpr std::array<std::string_view, 39> kOpenSections = {
    "/healthz",  "/unpushed", "/pocket",    "/ws",        "/ask",     "/guest",   "/workspaces", "/companion",
    "/fs",       "/journal",  "/sessions",  "/runs",      "/lanes",   "/setup",   "/claude",     "/power",
    "/approvals", "/flows",   "/rooms",     "/recall",    "/local-llm", "/local-ai", "/knowledge", "/media",
    "/memory",   "/brains",   "/docker",    "/github",    "/graph",   "/delivery", "/runner",    "/screen",
    "/manage",   "/stats",    "/computes",  "/machine",   "/ports",   "/work",    "/tv",
};

// Settings that only the machine itself may change (any method but GET).
constexpr std::array<std::string_view, 6> kLocalSettings = {
    "/machine/profile", "/machine/zones", "/machine/model-ladder", "/machine/claude-auth", "/machine/reclaim",
    "/claude/slices",
};

// Closed on a work machine (any method).
constexpr std::array<std::string_view, 5> kPersonalData = {"/journal", "/memory", "/companion/memory", "/recall",
                                                           "/guest"};

// A route that delivers a secret. The path is matched exactly, and confirm is the value the caller
// must repeat for the request to pass.
struct secretRoute {
  std::string_view path;
  std::string_view confirm;
};
constexpr std::array<secretRoute, 2> kSecretRoutes = {{
    {"/claude/subscriptions", "push-subscription"},
    {"/companion/accounts/bought", "push-bought-access"},
}};

// An action that stays shut until the owner grants it. The key is the method, a space and the
// cleaned path; open picks the grant that decides.
struct door {
  std::string_view key;
  bool (*open)(const Grants&);
  std::string_view message;
};
const std::array<door, 2> kDoors = {{
    {"POST /runner/self-update", [](const Grants& g) { return g.SelfUpdate; },
     "updating this machine through Quorvel cloud is off: update it on the machine itself, or allow it there with "
     "\"selfUpdate\": true in ~/.quorvel/relay-grants.json"},
    {"POST /companion/runs", [](const Grants& g) { return g.StartRuns; },
     "starting a long run through Quorvel cloud is off: start it on the machine itself, or allow it there with "
     "\"startRuns\": true in ~/.quorvel/relay-grants.json"},
}};

// The path equals the prefix or continues it with "/".
bool under(std::string_view path, std::string_view prefix) {
  // The "/" check keeps a longer name from matching: "/machine/zones/a" is under "/machine/zones",
  // while "/machine/zonesa" is not.
  return path == prefix || (path.starts_with(prefix) && path.size() > prefix.size() && path[prefix.size()] == '/');
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Characters a path may carry unescaped.
bool pathChar(unsigned char c) {
  if (std::isalnum(c) != 0) return true;
  // "%" is kept because parseRequestURI has already checked that each one starts a valid escape;
  // escaping it again would turn "%2F" into "%252F".
  constexpr std::string_view kKept = "-._~!$&'()*+,;=:@/%";
  return kKept.find(static_cast<char>(c)) != std::string_view::npos;
}

Refusal refuse(std::string code, std::string message) {
  return Refusal{.status = 403, .code = std::move(code), .message = std::move(message)};
}

}  // namespace

// A missing, oversized or malformed file gives default Grants and no error, and so does an empty
// home. Nothing tells the caller which of these happened.
Grants LoadFrom(std::string_view product_home) {
  if (product_home.empty()) return {};
  // Reads one byte past the limit, so that a file of exactly kGrantsLimit bytes is accepted and a
  // longer one can be told apart from it.
  auto data = base::ReadFileLimit(base::Join(product_home, "relay-grants.json"), kGrantsLimit + 1);
  if (!data || data->size() > kGrantsLimit) return {};
  auto doc = base::Unmarshal(*data);
  if (!doc || !doc->is_object()) return {};
  Grants g;
  // A member of the wrong type makes the whole file malformed.
  for (const auto& [key, value] : doc->as_object()) {
    // A null member counts as absent and leaves the default, where another wrong type would
    // discard the file.
    if (value.is_null()) continue;
    if (base::EqualFold(key, "selfUpdate")) {
      if (!value.is_bool()) return {};
      g.SelfUpdate = value.as_bool();
    } else if (base::EqualFold(key, "startRuns")) {
      if (!value.is_bool()) return {};
      g.StartRuns = value.as_bool();
    } else if (base::EqualFold(key, "maxAccess")) {
      if (!value.is_string()) return {};
      g.MaxAccess = value.as_string();
    }
  }
  return g;
}

Grants Load() {
  auto home = base::UserHomeDir();
  if (!home) return {};
  return LoadFrom(homedir::ProductHome(*home));
}

std::optional<requestURI> parseRequestURI(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }
  // The fragment goes first, so a "?" or ":" after the "#" cannot be taken for a query or a
  // scheme.
  if (const size_t hash = s.find('#'); hash != std::string_view::npos) s = s.substr(0, hash);
  requestURI u;
  // A scheme: a letter, then letters, digits, "+", "-" or "." up to ":".
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (std::isalpha(c) != 0) continue;
    if (i > 0 && (std::isdigit(c) != 0 || c == '+' || c == '-' || c == '.')) continue;
    if (c == ':') {
      if (i == 0) return std::nullopt;
      u.has_scheme = true;
      s.remove_prefix(i + 1);
    }
    break;
  }
  std::string_view rest = s;
  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  // Reached for a text such as "1a:b": the leading digit ended the scheme scan, so the colon is
  // still there and the text is rejected.
  if (!u.has_scheme && !rest.empty() && rest.front() != '/') {
    // A colon in the first segment of a relative path reads as a scheme.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) return std::nullopt;
  }
  if ((u.has_scheme || !rest.starts_with("///")) && rest.starts_with("//")) {
    rest.remove_prefix(2);
    const size_t slash = rest.find('/');
    u.has_host = slash != 0 && !rest.empty();
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  for (size_t i = 0; i < rest.size(); ++i) {
    // Both hex digits must lie inside the text, so "%2" at the end is rejected as well as "%zz".
    if (rest[i] == '%' && (i + 2 >= rest.size() || !isHex(rest[i + 1]) || !isHex(rest[i + 2]))) return std::nullopt;
  }
  auto decoded = net::Unescape(rest);
  if (!decoded) return std::nullopt;
  u.path = std::move(*decoded);
  // The same path is kept in two forms: path is fully decoded, while escaped_path keeps the
  // escapes as sent and adds those that were missing, a space becoming "%20".
  u.escaped_path.reserve(rest.size());
  for (char c : rest) {
    if (pathChar(static_cast<unsigned char>(c))) {
      u.escaped_path.push_back(c);
    } else {
      u.escaped_path += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return u;
}

std::string cleanRelayPath(std::string_view path) {
  auto u = parseRequestURI(path);
  if (!u) return std::string(path);
  // Decodes before cleaning, so an escaped "/" or dot takes part in the cleaning. The added "/"
  // roots a relative or empty path: "/fs//a%2F../b/" ends up as "/fs/b". A text that does not
  // parse was returned unchanged above.
  std::string cleaned = net::CleanPath("/" + u->path);
  if (cleaned.size() > 1 && cleaned.back() == '/') cleaned.pop_back();
  return cleaned;
}

bool relaySectionOpen(std::string_view cleaned) {
  // "/fs/a/b" is cut at its second "/" and gives "/fs". A bare "/" stays whole, matches no section
  // and is therefore closed.
  const size_t second = cleaned.size() > 1 ? cleaned.find('/', 1) : std::string_view::npos;
  const std::string_view first = cleaned.substr(0, second);
  return std::find(kOpenSections.begin(), kOpenSections.end(), first) != kOpenSections.end();
}

namespace {

// The path as the router routes it: cleaned as sent, escapes kept, so an
// escaped "/" or dot stays inside its segment, and only then decoded.
std::string routedPath(const requestURI& u) {
  const std::string cleaned = net::CleanPath(u.escaped_path);
  auto decoded = net::Unescape(cleaned);
  // For "/fs/x/..%2F..%2Fdocker" the last segment is not a plain ".." when the path is cleaned, so
  // the result still starts with "/fs"; cleanRelayPath reads the same text as "/docker".
  std::string out = decoded ? std::move(*decoded) : cleaned;
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

Refusal refusalOf(std::string_view method, const std::string& cleaned, std::string_view profile,
                  std::string_view confirm) {
  if (!relaySectionOpen(cleaned)) {
    return refuse("relay_door_closed", "this door of the machine is not reachable through Quorvel cloud: use it on "
                                       "the machine itself");
  }
  const std::string key = std::string(method) + " " + cleaned;
  for (const door& d : kDoors) {
    // The grants file is read only when the key matches, so other requests do not touch the disk
    // here.
    if (key == d.key && !d.open(Load())) return refuse("relay_grant_required", std::string(d.message));
  }
  // Every method other than GET counts as a change, HEAD included. The comparison is exact.
  if (method != "GET") {
    for (std::string_view prefix : kLocalSettings) {
      if (under(cleaned, prefix)) {
        return refuse("machine_setting_local_only",
                      "change this on the machine itself: Quorvel desktop settings or qvl machine profile");
      }
    }
    for (const secretRoute& r : kSecretRoutes) {
      if (cleaned == r.path && base::TrimSpace(confirm) != r.confirm) {
        return refuse("confirmation_required",
                      fmt::format("this sends a secret to this machine: repeat the request with X-QX-Confirm: {}, "
                                  "which the surface sets only after the person confirms it",
                                  r.confirm));
      }
    }
  }
  // Any profile but exactly "personal" is treated as a work machine, an empty or unknown one too,
  // so a profile that could not be determined keeps personal data closed.
  if (profile != "personal") {
    for (std::string_view prefix : kPersonalData) {
      if (under(cleaned, prefix)) {
        return refuse("machine_is_work",
                      "this is a work machine: personal journal, memory, recall and guests do not live here");
      }
    }
  }
  return {};
}

}  // namespace

Refusal relayRefusal(std::string_view method, std::string_view path, std::string_view profile,
                     std::string_view confirm) {
  // Only an absolute path or an absolute URL is a request's target; an
  // empty or relative one is the caller's to answer as a bad path.
  auto uri = parseRequestURI(path);
  if (!uri || (!uri->has_scheme && !path.starts_with('/'))) return {};
  // Judged as decoded whole, where an escaped "/" separates, and as the
  // router routes it, where it does not: "/browser/x/..%2F..%2Fworkspaces"
  // reads as an open section decoded whole but reaches a closed one. Either
  // reading that refuses refuses.
  if (Refusal r = refusalOf(method, cleanRelayPath(path), profile, confirm); !r.code.empty()) return r;
  // Runs when the first reading raised no objection, so if both would refuse, the caller gets the
  // first one's code and message.
  return refusalOf(method, routedPath(*uri), profile, confirm);
}

bool socketRefused(std::string_view path, std::string_view profile, bool journal_private) {
  // Closes the journal even on a personal machine, where the rules below would let it through.
  if (journal_private && cleanRelayPath(path).starts_with("/journal")) return true;
  // A socket is judged as a GET, so the rules for local settings and confirmations do not apply
  // and the empty confirm is never compared.
  return !relayRefusal("GET", path, profile, "").code.empty();
}

std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!raw.empty()) {
    const size_t amp = raw.find('&');
    std::string_view piece = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    // Empty pieces, pieces holding ";" and pieces with a bad escape are skipped one by one without
    // failing the rest: "a=1&&b&c;d=2&e=x=y" gives a with "1", b with an empty value and e with
    // "x=y".
    if (piece.empty() || piece.find(';') != std::string_view::npos) continue;
    const size_t eq = piece.find('=');
    auto key = net::Unescape(piece.substr(0, eq), true);
    auto value = net::Unescape(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1), true);
    if (!key || !value) continue;
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

std::string encodeQuery(std::vector<std::pair<std::string, std::string>> pairs) {
  // Sorted by key, with a stable sort so that repeated keys keep the order of their values: b=2,
  // a=1, b=1 becomes "a=1&b=2&b=1". A key without a value is written with its "=".
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out += '&';
    out += net::QueryEscape(k);
    out += '=';
    out += net::QueryEscape(v);
  }
  return out;
}

}  // namespace qvl::relaygate
