/*
 * Fetches a JSON manifest and its detached signature, verifies the signature over the raw bytes,
 * and only then parses and checks the entries. ResolveWithRegistry tries the local catalog first,
 * then goes through FetchRegistry and VerifyRegistry to ParseRegistry, and FromRegistry turns the
 * matching entry into a catalog Entry. The order matters: fetched bytes reach the JSON reader only
 * after a pinned key has verified them. Failures come back as Result errors, and the only state
 * kept between calls is the decoded built-in key list.
 */
#include "runner/internal/models/catalog/registry.hpp"

#include <set>
#include <utility>

#include "platform/base/base64.hpp"
#include "platform/base/crypto.hpp"
#include "platform/base/json_fields.hpp"
#include "platform/base/json_map.hpp"
#include "platform/base/text.hpp"
#include "platform/base/unmarshal_as.hpp"
#include "platform/net/client.hpp"
#include "platform/net/keep_answer.hpp"

namespace qvl::catalog {

namespace {

// 4 << 20 is 4,194,304 bytes. The limit holds for the manifest and the signature separately, since
// each is its own FetchSmall call.
constexpr size_t kRegistryLimit = size_t{4} << 20;
constexpr base::MapRules kRegistryRules{};

}  // namespace

// The readers of the manifest's records, found by the mapper by argument
// lookup, so they live in the records' namespace.

constexpr auto kBaseRefFields = base::JsonFields(base::Key("id", &BaseRef::ID), base::Key("sha256", &BaseRef::SHA256));

Result<> FromJSON(const base::Json& v, BaseRef& b) {
  return base::DecodeFields(v, b, "BaseRef", kBaseRefFields, kRegistryRules);
}

constexpr auto kRegistryEntryFields = base::JsonFields(base::Key("license", &RegistryEntry::License),
                                                       base::Key("requiresBase", &RegistryEntry::RequiresBase));

Result<> FromJSON(const base::Json& v, RegistryEntry& e) {
  // One mapper runs over both field tables, because the source fields, the license and the base
  // sit side by side in one JSON object. Done() comes last, after both tables have been applied.
  base::ObjectMapper m(v, "RegistryEntry", kRegistryRules);
  return base::MapFields(base::MapFields(m, e, kSourceFields), e, kRegistryEntryFields).Done();
}

constexpr auto kRegistryFields =
    base::JsonFields(base::Key("version", &Registry::Version), base::Key("issued", &Registry::Issued),
                     base::Key("entries", &Registry::Entries));

Result<> FromJSON(const base::Json& v, Registry& r) {
  return base::DecodeFields(v, r, "Registry", kRegistryFields, kRegistryRules);
}

namespace {

// GET `url`, at most kRegistryLimit bytes of a 200 answer.
Result<std::string> FetchSmall(const Context& ctx, const net::Client& client, const std::string& url) {
  net::ClientRequest req;
  req.url = url;
  auto resp = net::DoKeeping(ctx, client, std::move(req), kRegistryLimit);
  if (!resp) return Fail(resp.error());
  // The body of an error page must not go on as a manifest or a signature, so any status but 200
  // ends here.
  if (resp->status != 200) return Failf("GET {}: {}", url, resp->status_text);
  return std::move(resp->body);
}

}  // namespace

std::vector<std::string> DecodeKeys(const std::vector<std::string>& b64) {
  std::vector<std::string> out;
  for (const std::string& s : b64) {
    auto raw = base::Base64Decode(base::TrimSpace(s));
    // An ed25519 public key is 32 bytes. Bad keys drop out silently, so a setting with no usable
    // key gives an empty list, which VerifyRegistry refuses.
    if (raw && raw->size() == 32) out.push_back(std::move(*raw));
  }
  return out;
}

const std::vector<std::string>& BuiltinKeys() {
  // The function-local static is initialised once, even under concurrent first calls, and the
  // returned reference stays valid afterwards.
  static const std::vector<std::string> kKeys = DecodeKeys({std::string(kBuiltinRegistryKey)});
  return kKeys;
}

std::vector<std::string> KeysFromSetting(const std::optional<std::vector<std::string>>& setting) {
  // Only an unset setting falls back to the built-in list; one that is set but empty stays empty.
  return setting ? DecodeKeys(*setting) : BuiltinKeys();
}

std::string DefaultRegistryURL(std::string_view downloads) {
  if (downloads.empty()) return "";
  std::string_view d = downloads;
  while (!d.empty() && d.back() == '/') d.remove_suffix(1);
  return std::string(d) + "/models/manifest.json";
}

Result<Registry> FetchRegistry(const Context& ctx, const net::Client& client, std::string_view url,
                               const RegistryTrust& trust) {
  // The maker's download location is not known to this build, so without
  // an address of its own the runner has no registry to ask.
  if (base::TrimSpace(url).empty()) return Fail(Error(ErrNoRegistry));
  auto manifest = FetchSmall(ctx, client, std::string(url));
  if (!manifest) return Fail(manifest.error());
  auto sig = FetchSmall(ctx, client, std::string(url) + ".sig");
  if (!sig) return Fail(sig.error());
  return VerifyRegistry(*manifest, *sig, trust);
}

Result<Registry> VerifyRegistry(std::string_view manifest, std::string_view signature, const RegistryTrust& trust) {
  if (trust.Keys.empty()) {
    return Failf("no registry key is pinned in this runner yet: models come from the compiled catalog");
  }
  auto sig = base::Base64Decode(base::TrimSpace(signature));
  if (!sig || sig->size() != 64) return Failf("the registry signature is not an ed25519 signature in base64");
  for (const std::string& key : trust.Keys) {
    // The caller may have filled trust.Keys without DecodeKeys, so the length is checked again
    // before the key is used.
    if (key.size() != 32) continue;
    // The first key that verifies settles the answer: if parsing then fails, that error is
    // returned and no further key is tried.
    if (base::Ed25519Verify(key, manifest, *sig)) return registry_internal::ParseRegistry(manifest, trust.Downloads);
  }
  return Failf("the registry signature does not match a pinned key: the manifest is refused");
}

namespace registry_internal {

Result<Registry> ParseRegistry(std::string_view manifest, std::string_view downloads_in) {
  auto parsed = base::UnmarshalAs<Registry>(manifest);
  if (!parsed) return Fail(Wrap(parsed.error(), "the registry is not valid JSON"));
  Registry& reg = *parsed;
  // A manifest without a version keeps the default 0 and is refused here too.
  if (reg.Version != 1) return Failf("registry version {} is not one this runner reads", reg.Version);
  std::string_view downloads = downloads_in;
  while (!downloads.empty() && downloads.back() == '/') downloads.remove_suffix(1);
  const std::string prefix = std::string(downloads) + "/";
  std::set<std::string, std::less<>> seen;
  for (const RegistryEntry& e : reg.Entries) {
    // This check comes first because the later messages name the entry by its id. Unique ids also
    // let FromRegistry stop at the first match.
    if (e.ID.empty() || seen.contains(e.ID)) return Failf("registry entry {} has no id or repeats one", base::Quote(e.ID));
    if (e.Kind != kLLM && e.Kind != kEmbed && e.Kind != kSpeech && e.Kind != kAdapter) {
      return Failf("registry entry {} has kind {}, which no engine runs", e.ID, base::Quote(e.Kind));
    }
    if (e.SHA256.empty() || e.Size < 1) {
      return Failf("registry entry {} has no sha256 or size: its bytes could not be checked", e.ID);
    }
    // Without a download location of the maker's, no address is ours.
    if (!e.URL.empty() && (downloads.empty() || !base::HasPrefix(e.URL, prefix) || base::Contains(e.URL, ".."))) {
      return Failf("registry entry {} points outside {}: only our own files come by url", e.ID,
                   downloads.empty() ? std::string("the maker's download location (none is set)") : prefix);
    }
    // A repo or a url is enough as the source. The file must be a bare name, so both kinds of
    // slash and ".." are refused.
    if ((e.Repo.empty() && e.URL.empty()) || e.File.empty() || e.File.find_first_of("/\\") != std::string::npos ||
        base::Contains(e.File, "..")) {
      return Failf("registry entry {} has no usable source", e.ID);
    }
    if (e.Kind == kAdapter && (!e.RequiresBase || e.RequiresBase->ID.empty() || e.RequiresBase->SHA256.empty())) {
      return Failf("registry adapter {} does not name the base it was trained on", e.ID);
    }
    seen.insert(e.ID);
  }
  return parsed;
}

}  // namespace registry_internal

Result<Entry> FromRegistry(const Registry& reg, std::string_view name_in, std::string_view kind) {
  const std::string name = base::TrimSpace(name_in);
  for (const RegistryEntry& r : reg.Entries) {
    if (r.ID != name) continue;
    // This is not ErrNotInRegistry, so ResolveWithRegistry hands the kind mismatch to its caller
    // instead of the catalog's error.
    if (!kind.empty() && kind != r.Kind) return Failf("{} is a {} model, not {}", r.ID, r.Kind, kind);
    Entry e;
    // Assigns only the Source part; the license and the base are carried over by hand below.
    static_cast<Source&>(e) = r;
    e.Note = "from the Quorvel model registry, " + r.License;
    e.Engine = EngineOf(r.Kind);
    if (r.RequiresBase) {
      e.Base = r.RequiresBase->ID;
      e.BaseSHA256 = r.RequiresBase->SHA256;
    }
    return e;
  }
  return Fail(Error(ErrNotInRegistry));
}

Result<Entry> ResolveWithRegistry(const Context& ctx, const net::Client& client, std::string_view name,
                                  std::string_view kind, const Digests* digests, std::string_view registry_url,
                                  const RegistryTrust& trust) {
  auto local = Resolve(name, kind, digests);
  // A name the catalog can place costs no request, and wins over a registry entry with the same
  // id.
  if (local) return local;
  const std::string trimmed = base::TrimSpace(name);
  if (trimmed.empty() || trimmed.find_first_of(":/") != std::string::npos) return local;
  auto reg = FetchRegistry(ctx, client, registry_url, trust);
  if (!reg) {
    return Failf("{}; the model registry was not read either: {}", local.error().Message(), reg.error().Message());
  }
  auto e = FromRegistry(*reg, trimmed, kind);
  // The registry was read but lacks the name too, so the catalog's own error is the answer.
  if (!e && Is(e.error(), ErrNotInRegistry)) return local;
  return e;
}

}  // namespace qvl::catalog
