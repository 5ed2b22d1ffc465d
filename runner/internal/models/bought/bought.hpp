// The bought access chosen on this machine: a seller's Anthropic-compatible
// endpoint that the person bought and chose in the desktop app. The
// records live in ~/.quorvel/bought-access.json ({"items": [...],
// "active": id}); the keys are kept apart, in the login keychain when the
// machine has one, else in ~/.quorvel/bought-keys/<id> (mode 0600).
//
//   if (auto access = qvl::bought::Active()) {
//     auto key = qvl::bought::Key(ctx, access->ID);
//     ...
//   }
#pragma once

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
  // The seller's base URL.
  std::string BaseURL;
  // The auth kind: "bearer" or the seller's own header.
  std::string Auth;
  // The model the access names; may be empty.
  std::string Model;
  // Requests a minute the seller allows; 0: not stated.
  int RPM = 0;
  // When it was added (RFC 3339).
  std::string AddedAt;

  // The host part of the base URL, or the whole base URL when it has none.
  [[nodiscard]] std::string Host() const;
};

// The access chosen on this machine, read afresh: none when the store is
// missing, unreadable, or names no item as active.
[[nodiscard]] std::optional<Access> Active();

// The chosen access in the store's text, or none.
[[nodiscard]] std::optional<Access> ActiveIn(std::string_view store);

// The key of access `id`. An id that does not match
// ^[A-Za-z0-9][A-Za-z0-9._-]{0,63}$ is refused with "bad id".
[[nodiscard]] Result<std::string> Key(const Context& ctx, std::string_view id);

// The stored accesses as the accounts view lists them: `id`, `label`,
// `host`, `model`, `rpm`, `active`; never a key or the whole base URL.
[[nodiscard]] base::Json Views();

// Clears the chosen access, keeping every stored one, so that Claude Code
// runs on the person's own account again. Nothing to do without a store or
// a chosen access; the store's write error otherwise.
[[nodiscard]] Result<> Release();

// The JSON form of the store's records.
[[nodiscard]] Result<> FromJSON(const base::Json& v, Access& a);

}  // namespace qvl::bought
