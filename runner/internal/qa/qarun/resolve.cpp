// Address resolution by RFC 3986 (Boost.URL stays inside this file).
#include <boost/url.hpp>
#include <boost/url/src.hpp>

#include "platform/base/text.hpp"
#include "runner/internal/qa/qarun/qarun.hpp"

namespace qvl::qarun {

namespace {

namespace urls = boost::urls;

// Control characters are refused before parsing, as Go's URL parser does.
Result<> checkControl(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return Failf("parse {}: net/url: invalid control character in URL", base::Quote(s));
  }
  return Ok();
}

// Every byte a URI may not hold as it stands (a space, bytes past ASCII,
// quotes, braces and the like) percent-encoded, as a browser sends it: this
// version of the parser aborts on some such input instead of refusing it.
std::string escapeUnsafe(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  static constexpr std::string_view kKept = "-._~:/?#[]@!$&'()*+,;=%";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      kKept.find(static_cast<char>(c)) != std::string_view::npos;
    if (kept) {
      out.push_back(static_cast<char>(c));
    } else {
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

// The scheme `s` starts with ("" for a relative reference).
std::string_view schemeOf(std::string_view s) {
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (s.empty() || !letter(s[0])) return "";
  for (size_t i = 1; i < s.size(); ++i) {
    const char c = s[i];
    if (c == ':') return s.substr(0, i);
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return "";
  }
  return "";
}

// An address with a scheme is a web address with a host: anything else
// ("mailto:", "q:#") is no page of the app, and this version of the parser
// aborts on some of those instead of refusing them.
Result<> checkWeb(std::string_view s) {
  const std::string_view scheme = schemeOf(s);
  if (scheme.empty()) return Ok();
  const std::string lower = base::ToLower(scheme);
  if ((lower == "http" || lower == "https") && s.substr(scheme.size()).starts_with("://")) return Ok();
  return Failf("parse {}: only http and https addresses with a host are followed", base::Quote(s));
}

Result<urls::url> resolveURL(std::string_view base_in, std::string_view ref_in) {
  if (auto c = checkControl(base_in); !c) return Fail(c.error());
  if (auto c = checkControl(ref_in); !c) return Fail(c.error());
  const std::string base = escapeUnsafe(base_in), ref = escapeUnsafe(ref_in);
  if (schemeOf(base).empty()) return Failf("parse {}: not an absolute address", base::Quote(base));
  if (auto c = checkWeb(base); !c) return Fail(c.error());
  if (auto c = checkWeb(ref); !c) return Fail(c.error());
  auto b = urls::parse_uri(base);
  if (!b) return Failf("parse {}: {}", base::Quote(base), b.error().message());
  auto r = urls::parse_uri_reference(ref);
  if (!r) return Failf("parse {}: {}", base::Quote(ref), r.error().message());
  urls::url out;
  if (auto done = urls::resolve(*b, *r, out); !done) {
    return Failf("resolve {} against {}: {}", base::Quote(ref), base::Quote(base), done.error().message());
  }
  return out;
}

}  // namespace

Result<std::string> Resolve(std::string_view base, std::string_view ref) {
  auto u = resolveURL(base, ref);
  if (!u) return Fail(u.error());
  return std::string(u->buffer());
}

Result<std::string> SigninTarget(std::string_view base, std::string_view link) {
  auto root = resolveURL(base, "/");
  if (!root) return Fail(root.error());
  auto u = resolveURL(root->buffer(), link);
  if (!u) return Fail(u.error());
  // The env's own host, whatever host the app's link names: the root's
  // scheme and authority before the link's path, query and fragment.
  std::string out = std::string(root->scheme()) + "://" + std::string(root->encoded_authority());
  std::string_view path = u->encoded_path();
  if (!path.empty() && path.front() != '/') out += '/';
  out += path;
  if (u->has_query()) out += "?" + std::string(u->encoded_query());
  if (u->has_fragment()) out += "#" + std::string(u->encoded_fragment());
  auto whole = urls::parse_uri(out);
  if (!whole) return Failf("parse {}: {}", base::Quote(out), whole.error().message());
  return std::string(whole->buffer());
}

}  // namespace qvl::qarun
