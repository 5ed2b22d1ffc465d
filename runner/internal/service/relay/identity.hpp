// Who this machine is: the fingerprints the hello carries, the identity
// refusal record `node-identity.json` written when the hub says these
// credentials live on another machine, and the node status lines that
// `qvl machine status` prints.
//
//   auto prints = relay::Fingerprints();          // once per process
//   if (auto [rec, blocked] = relay::IdentityBlocked(state); blocked) ...
//   for (auto& line : relay::StatusLines(state)) std::cout << line << "\n";
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"

namespace qvl::relay {

struct Credentials;

// The close status by which the hub says the identity lives elsewhere.
inline constexpr int kCloseIdentityRefused = 4423;

// The reason recorded when the hub gave none.
inline constexpr std::string_view kDefaultRefusalReason =
    "this identity already lives on another machine: pair this machine anew";

// The machine's fingerprints: 32 lowercase hex digits each, or empty.
struct FingerprintSet {
  std::string Legacy;
  std::string Stable;
  std::vector<std::string> Alt;
};

// One fingerprint of `a` and `b` (trimmed, lower-cased): the first 16
// bytes of a domain-separated SHA-256, in hex; empty when both are empty.
[[nodiscard]] std::string fingerprintFrom(std::string_view a, std::string_view b);

// The fingerprint set for the operating system `os` ("darwin", "linux",
// ...), the platform UUID, the host name and the other machine names.
[[nodiscard]] FingerprintSet printsFor(std::string_view os, std::string_view uuid, std::string_view host,
                                       const std::vector<std::string>& names);

// This machine's fingerprint set, computed on first use and then shared.
// On Linux the UUID is /sys/class/dmi/id/product_uuid, else /etc/machine-id.
[[nodiscard]] const FingerprintSet& Fingerprints();

// The readers of macOS's answers, kept testable on recorded text:
// `betweenQuotes` finds `key`'s quoted value in ioreg's output;
// `darwinNames` turns scutil's LocalHostName and HostName answers (nullopt
// for a failed command) into the list of machine names.
[[nodiscard]] std::string betweenQuotes(std::string_view text, std::string_view key);
[[nodiscard]] std::vector<std::string> darwinNames(const std::optional<std::string>& local_host_name,
                                                   const std::optional<std::string>& host_name);

// A recorded refusal; a record without DeviceID counts as none.
struct IdentityRefusal {
  int64_t At = 0;
  std::string DeviceID;
  std::string Fingerprint;
  std::string Reason;
};

// `node-identity.json` in the folder of the credentials path (the default
// path when blank), or "" when there is no path.
[[nodiscard]] std::string identityPath(const std::string& state_path);
// Writes the record (indented JSON and a newline, 0600, folder 0700)
// through a temporary file and a rename.
[[nodiscard]] Result<> saveRefusal(const std::string& state_path, const IdentityRefusal& rec);
[[nodiscard]] std::optional<IdentityRefusal> loadRefusal(const std::string& state_path);
void clearRefusal(const std::string& state_path);

// The record while it names the device of the stored credentials; a record
// of another device (or with no credentials) is deleted and does not block.
[[nodiscard]] std::optional<IdentityRefusal> IdentityBlocked(const std::string& state_path);

// Waits, looking every 2 s, until the identity no longer blocks or a
// pairing drop waits: true then, false when `ctx` ended first.
[[nodiscard]] bool WaitIdentityCleared(const Context& ctx, const std::string& state_path);

// Turns the close status that ended a connection into a recorded refusal:
// for 4423 saves the record (a failure to save is ignored) and returns
// ErrIdentityRefused wrapped with the reason; otherwise nothing.
[[nodiscard]] std::optional<Error> noteIdentityRefusal(int close_code, std::string_view close_reason,
                                                       const Credentials& used, const std::string& state_path);

// The node status text, line by line.
[[nodiscard]] std::vector<std::string> StatusLines(const std::string& state_path);

// Whether StatusLines reported the identity as refused.
[[nodiscard]] bool StatusRefused(const std::vector<std::string>& lines);

}  // namespace qvl::relay
