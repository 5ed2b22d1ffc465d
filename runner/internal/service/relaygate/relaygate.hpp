// What the relay lets through from the control plane to the local runner.
//
// Not everything the runner serves on loopback may be reached from the
// person's other devices: whole sections are closed, two effectful doors
// open only with a grant the person writes on the machine, some machine
// settings change only on the machine, two routes that send a secret need
// the person's confirmation, and a work machine keeps personal data closed.
// The rules judge the path twice, and either reading may refuse: decoded
// whole with dot segments resolved and doubled slashes collapsed, and as
// the router routes it, cleaned as sent and only then decoded, so that an
// escaped "/" or dot stays inside its segment.
//
//   auto r = relaygate::relayRefusal("POST", "/runner/self-update", "personal", "");
//   if (!r.code.empty()) answer(r.status, r.code, r.message);   // 403 relay_grant_required
//
//   relaygate::Grants g = relaygate::Load();   // ~/.quorvel/relay-grants.json, never fails
//
// Its routes, settings and limits, for the person who runs it: docs/security.md.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qvl::relaygate {

// The largest grants file that is read; a bigger one counts as absent.
inline constexpr size_t kGrantsLimit = 65536;

// The grants file `relay-grants.json`, written by the person.
struct Grants {
  // Relayed self-updates of the runner are allowed.
  bool SelfUpdate = false;
  // Relayed starts of long runs are allowed.
  bool StartRuns = false;
  // The access ceiling of relayed agent terminals: "full" keeps "full".
  std::string MaxAccess;
};

// The grants in the product home of the person's home folder. A missing,
// unreadable, oversized or malformed file gives every field off; read anew
// on every call.
[[nodiscard]] Grants Load();
// As Load, with the product home (`~/.quorvel`) given.
[[nodiscard]] Grants LoadFrom(std::string_view product_home);

// A request URI as the hub sends it: path and optional query, read the way
// the relay and the router both read it.
struct requestURI {
  // The path with its escapes decoded.
  std::string path;
  // The path as sent (escapes kept), characters not allowed in a path
  // escaped.
  std::string escaped_path;
  std::string raw_query;
  bool has_scheme = false;
  bool has_host = false;
};
// Reads `s`; nothing for control bytes, a malformed escape, a bad scheme or
// a colon in a relative first segment. "//host/x" has a host.
[[nodiscard]] std::optional<requestURI> parseRequestURI(std::string_view s);

// The path that the rules judge: decoded, query dropped, rooted, cleaned
// lexically, no trailing "/". A path that does not parse comes back as is.
[[nodiscard]] std::string cleanRelayPath(std::string_view path);
// Whether the first segment of a cleaned path is one of the open sections.
[[nodiscard]] bool relaySectionOpen(std::string_view cleaned);

// One refusal: status 403, a code and a sentence; an empty code passes.
struct Refusal {
  int status = 0;
  std::string code;
  std::string message;
};
// The refusal rules for `method` (upper case), the requested `path`
// (request URI), the machine `profile` ("personal" or "work") and the
// confirmation value of `X-QX-Confirm`. Grants are read only when the
// request hits a door.
[[nodiscard]] Refusal relayRefusal(std::string_view method, std::string_view path, std::string_view profile,
                                   std::string_view confirm);
// Whether a relayed socket to `path` is refused: the journal while it is
// private (`journal_private`), else the refusal rules as a GET without
// confirmation.
[[nodiscard]] bool socketRefused(std::string_view path, std::string_view profile, bool journal_private);

// Decoded query pairs in order (Go's url.ParseQuery; malformed pairs
// skipped) and their encoding with keys sorted (Go's Values.Encode).
[[nodiscard]] std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view raw);
[[nodiscard]] std::string encodeQuery(std::vector<std::pair<std::string, std::string>> pairs);

}  // namespace qvl::relaygate
