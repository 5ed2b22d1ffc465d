#include "platform/net/link.hpp"

#include <cctype>
#include <optional>

#include "platform/base/text.hpp"

namespace qvl::net {

namespace {

// What of an address decides where a request goes.
struct Origin {
  std::string scheme;  // "http" or "https"
  std::string host;    // lower case; an IPv6 literal keeps its brackets
  int port = 0;        // the scheme's own port when none is written
  // "scheme://authority" as written, for a link that is only a path.
  std::string_view written;
};

bool SameOrigin(const Origin& a, const Origin& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

bool IsHostChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.' || c == '_';
}

// The origin of an absolute http(s) address; nothing for any other text,
// for bytes no address holds, and for an address with user information,
// which a link has no business carrying.
std::optional<Origin> OriginOf(std::string_view url) {
  for (char c : url) {
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f) return std::nullopt;
  }
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  Origin o;
  o.scheme = base::ToLower(url.substr(0, sep));
  if (o.scheme != "http" && o.scheme != "https") return std::nullopt;
  const std::string_view rest = url.substr(sep + 3);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  o.written = url.substr(0, sep + 3 + authority.size());
  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    for (char c : host.substr(1, host.size() - 2)) {
      if (std::isxdigit(static_cast<unsigned char>(c)) == 0 && c != ':' && c != '.') return std::nullopt;
    }
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after.front() != ':') return std::nullopt;
    if (!after.empty()) port = after.substr(1);
  } else {
    if (const size_t colon = authority.find(':'); colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
    for (char c : host) {
      if (!IsHostChar(c)) return std::nullopt;
    }
  }
  if (host.empty() || host == "[]") return std::nullopt;
  o.host = base::ToLower(host);
  if (port.empty()) {
    o.port = o.scheme == "https" ? 443 : 80;
  } else {
    if (port.size() > 5) return std::nullopt;
    for (char c : port) {
      if (c < '0' || c > '9') return std::nullopt;
      o.port = o.port * 10 + (c - '0');
    }
    if (o.port < 1 || o.port > 65535) return std::nullopt;
  }
  return o;
}

bool IsTokenChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

void SkipBlanks(std::string_view s, size_t& i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
}

// The target of the first link in a Link header whose rel holds "next"
// ("" when no link's does), or nothing when the header is not a list of
// `<target>; name=value; ...` links. A value is a token or a quoted
// string, which may hold commas, semicolons and escaped quotes; a link's
// rel is a blank-separated list of relation names in any letter case, and
// only its first rel counts.
std::optional<std::string> NextTarget(std::string_view s) {
  std::string next;
  bool have_next = false;
  size_t i = 0;
  for (;;) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == ',')) ++i;
    if (i == s.size()) break;
    if (s[i] != '<') return std::nullopt;
    const size_t close = s.find('>', i + 1);
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view target = s.substr(i + 1, close - i - 1);
    i = close + 1;
    bool rel_seen = false;
    bool is_next = false;
    for (;;) {
      SkipBlanks(s, i);
      if (i == s.size() || s[i] == ',') break;
      if (s[i] != ';') return std::nullopt;
      ++i;
      SkipBlanks(s, i);
      const size_t name_at = i;
      while (i < s.size() && IsTokenChar(s[i])) ++i;
      if (i == name_at) return std::nullopt;
      const std::string_view name = s.substr(name_at, i - name_at);
      SkipBlanks(s, i);
      std::string value;
      if (i < s.size() && s[i] == '=') {
        ++i;
        SkipBlanks(s, i);
        if (i < s.size() && s[i] == '"') {
          ++i;
          bool closed = false;
          while (i < s.size()) {
            char c = s[i++];
            if (c == '"') {
              closed = true;
              break;
            }
            if (c == '\\') {
              if (i == s.size()) return std::nullopt;
              c = s[i++];
            }
            value.push_back(c);
          }
          if (!closed) return std::nullopt;
        } else {
          const size_t value_at = i;
          while (i < s.size() && IsTokenChar(s[i])) ++i;
          if (i == value_at) return std::nullopt;
          value = std::string(s.substr(value_at, i - value_at));
        }
      }
      if (!base::EqualFoldASCII(name, "rel") || rel_seen) continue;
      rel_seen = true;
      for (const std::string& rel : base::Fields(value)) {
        if (base::EqualFoldASCII(rel, "next")) is_next = true;
      }
    }
    if (is_next && !have_next) {
      next = std::string(target);
      have_next = true;
    }
  }
  return next;
}

}  // namespace

std::string NextPageLink(std::string_view link, std::string_view base) {
  const auto target = NextTarget(link);
  if (!target || target->empty()) return "";
  const auto want = OriginOf(base);
  if (!want) return "";
  std::string url = *target;
  // A path (not "//host...", which names a host) is a page of `base` itself.
  if (url.front() == '/' && (url.size() == 1 || url[1] != '/')) url = std::string(want->written) + url;
  const auto got = OriginOf(url);
  if (!got || !SameOrigin(*got, *want)) return "";
  return url;
}

}  // namespace qvl::net
