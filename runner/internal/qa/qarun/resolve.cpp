// Address resolution by RFC 3986 (Boost.URL stays inside this file).
#include <boost/url.hpp>
#include <boost/url/src.hpp>

#include "platform/base/text.hpp"
#include "runner/internal/qa/qarun/qarun.hpp"

namespace qvl::qarun {

namespace {

namespace urls = boost::urls;

Result<urls::url> resolveURL(std::string_view base, std::string_view ref) {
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
  // The env's own host, whatever host the app's link names.
  u->set_scheme(root->scheme());
  u->set_encoded_authority(root->encoded_authority());
  return std::string(u->buffer());
}

}  // namespace qvl::qarun
