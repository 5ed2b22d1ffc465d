// The signed model registry: one JSON manifest that the maker publishes,
// trusted only when its detached ed25519 signature verifies under a pinned
// public key and every entry passes its checks; a manifest that fails any
// check is refused whole. Nothing is cached between calls.
//
//   qvl::catalog::RegistryTrust trust{.Keys = qvl::catalog::DecodeKeys({key_b64}),
//                                     .Downloads = "https://dl.example"};
//   auto reg = qvl::catalog::FetchRegistry(ctx, client, manifest_url, trust);
//   if (!reg) ...                                   // refused: the catalog is all there is
//   auto e = qvl::catalog::FromRegistry(*reg, "tiny-coder", "");
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "runner/internal/models/catalog/catalog.hpp"

namespace qvl::net {
class Client;
}

namespace qvl::catalog {

// The base model an adapter was trained on.
struct BaseRef {
  std::string ID;
  std::string SHA256;
};

// One model of the registry, the fields the runner reads.
struct RegistryEntry : Source {
  std::string License;
  std::optional<BaseRef> RequiresBase;
};

// The manifest.
struct Registry {
  int64_t Version = 0;
  std::string Issued;
  std::vector<RegistryEntry> Entries;
};

// What a manifest is checked against.
struct RegistryTrust {
  // The pinned ed25519 public keys (32 bytes each), tried in order.
  std::vector<std::string> Keys;
  // The maker's own download location (no trailing "/"); an entry's `url`
  // must lie under it. Empty: no location is set and every `url` is refused.
  std::string Downloads;
};

// The built-in registry key, 44 characters of standard base64. It is the
// maker's and not known here, so it is empty and the built-in list has no
// key: the registry key setting must name one.
inline constexpr std::string_view kBuiltinRegistryKey = "";

// The keys that `b64` holds: each trimmed and decoded as standard base64;
// one that fails or is not 32 bytes is dropped. Order is kept.
[[nodiscard]] std::vector<std::string> DecodeKeys(const std::vector<std::string>& b64);

// The built-in keys, decoded once.
[[nodiscard]] const std::vector<std::string>& BuiltinKeys();

// The keys of the registry key setting: the built-in list while the
// setting is unset, else the keys it names (an empty list pins none).
[[nodiscard]] std::vector<std::string> KeysFromSetting(const std::optional<std::vector<std::string>>& setting);

// The default manifest address under a download location ("" when none).
[[nodiscard]] std::string DefaultRegistryURL(std::string_view downloads);

// What fetching a registry says when no address is configured.
inline constexpr Sentinel ErrNoRegistry{"no model registry is configured on this runner: models come from the compiled catalog"};

// Fetches the manifest at `url` and its signature at `url` + ".sig" (at
// most 4 MiB each) and hands both to VerifyRegistry; ErrNoRegistry for an
// empty `url`.
[[nodiscard]] Result<Registry> FetchRegistry(const Context& ctx, const net::Client& client, std::string_view url,
                                             const RegistryTrust& trust);

// Checks the signature over the exact manifest bytes, then every entry.
[[nodiscard]] Result<Registry> VerifyRegistry(std::string_view manifest, std::string_view signature,
                                              const RegistryTrust& trust);

// The entry of `reg` named `name` as a catalog Entry, checked against `kind`
// when not empty. Fails with ErrNotInRegistry when no entry has the name.
inline constexpr Sentinel ErrNotInRegistry{"the registry has no such model"};
[[nodiscard]] Result<Entry> FromRegistry(const Registry& reg, std::string_view name, std::string_view kind);

// Resolve, and for a bare name that it cannot place (no ":" or "/"), the
// entry of that name in the registry at `registry_url`, fetched and
// verified afresh. When the registry cannot be read the answer is Resolve's
// error followed by "; the model registry was not read either: " and why.
[[nodiscard]] Result<Entry> ResolveWithRegistry(const Context& ctx, const net::Client& client, std::string_view name,
                                                std::string_view kind, const Digests* digests,
                                                std::string_view registry_url, const RegistryTrust& trust);

namespace registry_internal {
// The JSON and entry checks of a manifest whose signature verified; for
// the fuzz target, which cannot sign what it makes up.
[[nodiscard]] Result<Registry> ParseRegistry(std::string_view manifest, std::string_view downloads);
}  // namespace registry_internal

}  // namespace qvl::catalog
