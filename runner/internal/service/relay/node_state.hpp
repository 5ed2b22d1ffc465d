// What a node keeps beside its credentials file `node.json`: the pairing
// drop through which another program hands over a fresh pairing code, the
// rejection mark left when the hub no longer knows the pairing, and the
// computer's own name. The credentials themselves are declared in
// relay.hpp.
#pragma once

#include <string>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/time.hpp"

namespace qvl::relay {

struct Credentials;

// The longest pairing code a drop may hold.
inline constexpr size_t kMaxDropCode = 256;

// Writes `c` to `path` as JSON indented by two spaces and a newline, mode
// 0600, in a folder made 0700, through a temporary file in that folder
// renamed over the target (a failure leaves the old file as it was); then
// deletes the identity refusal record, since new credentials end it.
[[nodiscard]] Result<> saveCredentials(const std::string& path, const Credentials& c);

// Whether a non-empty pairing drop (`path` + ".pair") waits.
[[nodiscard]] bool pairDropWaiting(const std::string& path);

// Takes the pairing drop: moves it to a private name first (a drop written
// meanwhile stays for the next take), reads and deletes it. Returns the
// trimmed code when it is 1 to 256 bytes without blanks, else "" (the drop
// is gone either way). An empty drop is left where it is.
[[nodiscard]] std::string takePairDrop(const std::string& path);

// Waits until a drop waits or `limit` passed (true), looking once a second;
// false as soon as `ctx` ends.
[[nodiscard]] bool waitForPairDrop(const Context& ctx, base::Duration limit, const std::string& path);

// Writes the rejection mark (`path` + ".rejected"): compact JSON {"at":
// RFC 3339 UTC to the second, "reason": `reason`}, mode 0600, through a
// temporary file and a rename. Failures are ignored.
void markRejected(const std::string& path, const std::string& reason, base::Time at);
// Deletes the rejection mark, if any.
void clearRejected(const std::string& path);

// The name the person gave this computer (the host name outside macOS),
// trimmed; computed once per process.
[[nodiscard]] std::string ComputerName();

}  // namespace qvl::relay
