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

// Bytes past ASCII percent-encoded, as a browser sends them: the parser
// takes only ASCII, and this version of it aborts on some such input
// instead of refusing it.
std::string escapeHigh(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

Result<urls::url> resolveURL(std::string_view base_in, std::string_view ref_in) {
  if (auto c = checkControl(base_in); !c) return Fail(c.error());
  if (auto c = checkControl(ref_in); !c) return Fail(c.error());
  const std::string base = escapeHigh(base_in), ref = escapeHigh(ref_in);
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
