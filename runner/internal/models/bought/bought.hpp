// The bought access chosen on this machine: a seller's Anthropic-compatible
// endpoint that the person bought and chose in the desktop app. The
// records live in ~/.quorvel/bought-access.json ({"items": [...],
// "active": id}); the keys are kept apart, in the login keychain when the
// machine has the keychain program, else in ~/.quorvel/bought-keys/<id>
// (mode 0600 in a folder of mode 0700).
//
//   auto chosen = qvl::bought::Choose(ctx, draft);          // checks, stores the key, makes it active
//   if (auto access = qvl::bought::Active()) {
//     auto key = qvl::bought::Key(ctx, access->ID);
//     ...
//   }
//   (void)qvl::bought::Forget(ctx, "seller-1");            // the record and its key
//
// A key is never part of a record, never written to the records file and
// never served.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"

namespace qvl::bought {

// One bought access.
struct Access {
  std::string ID;
  std::string Label;
  // The seller's normalised base URL.
  std::string BaseURL;
  // How the seller takes the key: "x-api-key" or "bearer".
  std::string Auth;
  // The model the access names; may be empty.
  std::string Model;
  // Requests a minute the seller allows; 0: no limit.
  int RPM = 0;
  // When it was stored (RFC 3339, UTC).
  std::string AddedAt;

  // The host (with port) of the base URL, or the whole base URL when it has
  // none; never the user information.
  [[nodiscard]] std::string Host() const;
};

// The JSON form of a record: id, label, baseUrl, auth, model (left out when
// empty), rpm (left out when 0), addedAt.
[[nodiscard]] base::Json ToJSON(const Access& a);
[[nodiscard]] Result<> FromJSON(const base::Json& v, Access& a);

// The body of the route that chooses an access.
struct Draft {
  std::string id, label, baseUrl, format, auth, model;
  int64_t rpm = 0;
  std::string key;
};
[[nodiscard]] Result<> FromJSON(const base::Json& v, Draft& d);

// The access speaks a format other than Anthropic's.
inline constexpr Sentinel ErrFormatUnsupported{
    "this access speaks the OpenAI chat format; Claude Code and qvl code on this machine speak the Anthropic format "
    "only, so the machine keeps its own login"};
// The key store or the records file failed (the draft itself was fine).
inline constexpr Sentinel ErrStore{"the bought access could not be stored"};

// The store of the keys, one per access id.
class KeyStore {
 public:
  virtual ~KeyStore() = default;
  [[nodiscard]] virtual Result<> Delete(const Context& ctx, std::string_view id) = 0;
  // The key; empty when there is none.
  [[nodiscard]] virtual Result<std::string> Get(const Context& ctx, std::string_view id) = 0;
  [[nodiscard]] virtual Result<> Set(const Context& ctx, std::string_view id, std::string_view key) = 0;
};

// Private key files `<dir>/<id>`: written 0600 in a folder made 0700; a
// file or folder that is a link, that group or others can read, or that
// another user owns is refused.
[[nodiscard]] std::unique_ptr<KeyStore> FileKeys(std::string dir);
// One generic-password item per access in the login keychain, through the
// keychain program `program`: service "quorvel-bought-access/<id>", account
// the user's name. The key reaches the program on its standard input only.
[[nodiscard]] std::unique_ptr<KeyStore> KeychainKeys(std::string program);

// The keychain program: QVL_SECURITY_BIN when set, else /usr/bin/security;
// empty when no such file exists.
[[nodiscard]] std::string KeychainProgram();
// The name the keychain items are kept under: the user's name, else USER.
[[nodiscard]] std::string KeychainAccount();
// Whether the keychain program ended as it does for an item it does not
// hold: exit status 44. Its message is in the language of the person's
// system ("could not be found" only in English), so the words alone tell
// nothing; they still count for a program that ends otherwise.
[[nodiscard]] bool KeychainItemMissing(int exit_code, std::string_view said);

// The process's key store, chosen once: the keychain when its program
// exists, else the key files under ~/.quorvel/bought-keys.
[[nodiscard]] KeyStore& Keys();

// A seller address as it is stored: https (http only for a loopback host),
// no login, the path without trailing "/", "/messages" and "/v1", no query
// or fragment.
[[nodiscard]] Result<std::string> NormalizeBase(std::string_view text);
// 8 to 2048 bytes of ASCII letters, digits and "-_.~+/=:".
[[nodiscard]] bool ValidKey(std::string_view key);
// ^[A-Za-z0-9][A-Za-z0-9._-]{0,63}$
[[nodiscard]] bool ValidID(std::string_view id);

// Checks a draft, stores its key in `keys`, stores the record and makes it
// the active access. A refusal of the draft stores nothing; a failing key
// store or records write is of kind ErrStore, and a key stored before a
// failed records write is deleted again.
[[nodiscard]] Result<Access> Choose(const Context& ctx, const Draft& d, KeyStore& keys);
[[nodiscard]] Result<Access> Choose(const Context& ctx, const Draft& d);

// The access chosen on this machine, read afresh: none when the store is
// missing, unreadable, or names no item as active.
[[nodiscard]] std::optional<Access> Active();

// The chosen access in the store's text, or none.
[[nodiscard]] std::optional<Access> ActiveIn(std::string_view store);

// The key of access `id`; "bad id" for an id that fails ValidID.
[[nodiscard]] Result<std::string> Key(const Context& ctx, std::string_view id);

// The stored accesses as the accounts view lists them: `id`, `label`,
// `host`, `model`, `rpm`, `active`; never a key or the whole base URL.
[[nodiscard]] base::Json Views();

// Clears the chosen access, keeping every stored one, so that Claude Code
// runs on the person's own account again. Nothing to do without a store or
// a chosen access; the store's write error otherwise.
[[nodiscard]] Result<> Release();

// Deletes the record and the key of access `id` ("bad id" for an invalid
// one); the active access stays unless it is this one.
[[nodiscard]] Result<> Forget(const Context& ctx, std::string_view id, KeyStore& keys);
[[nodiscard]] Result<> Forget(const Context& ctx, std::string_view id);

}  // namespace qvl::bought
