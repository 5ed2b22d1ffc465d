/*
 * Fetches a release manifest over HTTP, decodes it and picks the artifact for a platform. Fetch
 * checks the name, caps the body and passes the decoded JSON to FromJSON, which checks the types
 * of fields but not their values. Values are checked later: Fetch refuses an unusable version or
 * an empty artifact map, and Manifest::For checks an entry when it is asked for. One malformed sum
 * therefore does not stop a manifest from loading; only that platform is then not found.
 */
#include "runner/internal/core/release/manifest.hpp"

#include <fmt/format.h>

#include "platform/base/text.hpp"
#include "platform/net/client.hpp"
#include "platform/net/keep_body.hpp"

namespace qvl::release {

namespace {

bool IsHex64(std::string_view s) { return s.size() == 64 && base::IsLowerHex(s); }

// A missing or null field gives an empty string, so only a wrong type is an error here. An empty
// version, file or sum is refused later by ValidName or ValidArtifact.
Result<std::string> StringField(const base::Json& obj, std::string_view name) {
  const base::Json* v = base::Field(obj, name);
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) return Failf("field {} is not a string", name);
  return v->as_string();
}

const net::Client& DefaultClient() {
  // Never deleted, so it stays usable while other static objects are destroyed at exit. The
  // language makes its first use from several threads initialise it once.
  static const net::Client* client = new net::Client();
  return *client;
}

}  // namespace

bool ValidName(std::string_view name) {
  // Only the whole names "." and ".." are refused: "a..b" passes here, though ValidArtifact
  // refuses it in a file name.
  if (name.empty() || name.size() > 64 || name == "." || name == "..") return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
              c == '_';
    if (!ok) return false;
  }
  return true;
}

bool ValidArtifact(const Artifact& a) {
  const std::string& f = a.file;
  if (f.empty() || f.size() > 128 || f.front() == '.') return false;
  // A slash would add a path segment to the download URL, and '?' or '#' would end its path early.
  if (f.find_first_of("/\\?#") != std::string::npos) return false;
  if (f.find("..") != std::string::npos) return false;
  return IsHex64(a.sha256);
}

std::pair<Artifact, bool> Manifest::For(std::string_view os, std::string_view arch) const {
  auto it = artifacts.find(fmt::format("{}-{}", os, arch));
  if (it == artifacts.end() || !ValidArtifact(it->second)) return {Artifact{}, false};
  return {it->second, true};
}

Result<Manifest> FromJSON(const base::Json& j) {
  if (!j.is_object()) return Failf("a manifest is a JSON object, not {}", j.type_name());
  Manifest m;
  // Each field name is paired with a pointer into `m`, so the loop fills the manifest directly and
  // stops at the first field of a wrong type.
  for (auto [name, dest] : {std::pair{"channel", &m.channel}, std::pair{"version", &m.version},
                            std::pair{"published", &m.published}}) {
    auto v = StringField(j, name);
    if (!v) return Fail(v.error());
    *dest = std::move(*v);
  }
  const base::Json* arts = base::Field(j, "artifacts");
  if (arts != nullptr && !arts->is_null()) {
    if (!arts->is_object()) return Failf("field artifacts is not an object");
    for (const auto& [key, val] : arts->items()) {
      if (!val.is_object()) return Failf("artifact {} is not an object", key);
      Artifact a;
      auto file = StringField(val, "file");
      if (!file) return Fail(file.error());
      auto sum = StringField(val, "sha256");
      if (!sum) return Fail(sum.error());
      a.file = std::move(*file);
      a.sha256 = std::move(*sum);
      // A missing or null size stays 0.
      if (const base::Json* size = base::Field(val, "size"); size != nullptr && !size->is_null()) {
        if (!size->is_integer()) return Failf("field size of artifact {} is not a whole number", key);
        a.size = size->as_int();
      }
      m.artifacts[key] = std::move(a);
    }
  }
  return m;
}

base::Json ToJSON(const Manifest& m) {
  base::Json arts = base::Json::object();
  for (const auto& [key, a] : m.artifacts) {
    arts[key] = base::Json{{"file", a.file}, {"sha256", a.sha256}, {"size", a.size}};
  }
  return base::Json{{"channel", m.channel}, {"version", m.version}, {"published", m.published}, {"artifacts", arts}};
}

Result<Manifest> Fetch(const Context& ctx, const net::Client* client, std::string_view base, std::string_view name) {
  if (!ValidName(name)) return Failf("release: {} is not a manifest name", base::Quote(name));
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string url = fmt::format("{}/{}.json", base, name);
  const net::Client& c = client != nullptr ? *client : DefaultClient();

  net::ClientRequest req;
  req.url = url;
  std::string body;
  req.on_body = net::KeepUpTo(body, kMaxManifestBytes);
  auto resp = c.Do(ctx, req);
  if (!resp) return Fail(resp.error());
  if (resp->status != 200) return Failf("release: {} answered {}", url, resp->status);
  auto j = base::DecodeFirst(body, kMaxManifestBytes);
  if (!j) return Fail(Wrapf(j.error(), "release: {} is not a manifest", url));
  auto m = FromJSON(*j);
  if (!m) return Fail(Wrapf(m.error(), "release: {} is not a manifest", url));
  // The version is the host's own text and is not compared with the name asked for: "stable" may
  // well answer with "0.3.7".
  if (!ValidName(m->version)) return Failf("release: manifest without a usable version");
  if (m->artifacts.empty()) return Failf("release: manifest lists no artifacts");
  return m;
}

}  // namespace qvl::release
