// What a node tells the control plane about itself without being asked:
// the agent programs with their accounts, quota windows, bought accesses
// and found provider keys (the `providers` of the hello), and the open
// projects with their agent sessions (the `snapshot` message). Everything
// is read from the runner's own loopback routes as local calls, bounded in
// numbers, text lengths and bytes, and keeps secrets here: of a provider
// key only the last four characters of its already masked tail leave the
// machine, and session titles leave only a personal one.
//
//   auto [providers, fresh] = relay::providerCapabilities(ctx, cfg);
//   session.send(relay::helloFrame(providers, profile::Load(), cfg));
//   relay::announceProviders(ctx, cfg, providers, fresh, send, clock);   // until ctx ends or a send fails
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/time.hpp"
#include "runner/internal/service/relay/envelope.hpp"
#include "runner/internal/service/relay/relay.hpp"

namespace qvl::relay {

// The byte budget of the hello's providers.
inline constexpr size_t kProvidersBudget = 30000;
// How often the announcers look again, and when they say it again unchanged.
inline constexpr auto kProvidersSettled = std::chrono::seconds(60);
inline constexpr auto kProvidersUnsettled = std::chrono::seconds(3);
inline constexpr auto kHelloResend = std::chrono::seconds(300);
inline constexpr auto kSnapshotEvery = std::chrono::seconds(120);
inline constexpr auto kSnapshotResend = std::chrono::seconds(900);

// `s` trimmed and cut to at most `n` code points.
[[nodiscard]] std::string clipRunes(std::string_view s, size_t n);
// `s` trimmed and cut to at most `n` bytes, never inside a character.
[[nodiscard]] std::string clip(std::string_view s, size_t n);
// The agent's short name from a terminal's command line
// ("/opt/tools/Claude --resume" gives "claude").
[[nodiscard]] std::string agentOf(std::string_view cmd);

// The announced quota windows of an account's `windows` (none: null).
[[nodiscard]] base::Json announceWindows(const base::Json& windows);
// The announced accounts by provider and the announced bought accesses,
// from a decoded answer of /companion/accounts.
struct AnnouncedAccounts {
  std::map<std::string, base::Json> byProvider;  // provider -> list
  base::Json bought = base::Json::array();
};
[[nodiscard]] AnnouncedAccounts announceAccounts(const base::Json& answer);
// The announced keys by agent, from a decoded answer of /companion/discover.
[[nodiscard]] std::map<std::string, base::Json> announceKeys(const base::Json& answer);
// The providers announcement cut to the byte budget in the fixed steps:
// windows, then the accounts' connection, limit and egress, then found
// keys and bought accesses, then halving the longest account lists.
[[nodiscard]] base::Json fitHello(base::Json providers);

// The local reads (empty on any failure).
[[nodiscard]] AnnouncedAccounts readAccountsHello(const Context& ctx, const Config& cfg);
[[nodiscard]] std::map<std::string, base::Json> readFoundKeys(const Context& ctx, const Config& cfg);
// The providers announcement and whether the agents' state was fully known.
[[nodiscard]] std::pair<base::Json, bool> providerCapabilities(const Context& ctx, const Config& cfg);

// The projects and sessions of the snapshot, or none when the workspace
// list could not be read.
struct SnapshotParts {
  base::Json projects = base::Json::array();
  base::Json sessions = base::Json::array();
};
[[nodiscard]] std::optional<SnapshotParts> collectSnapshot(const Context& ctx, const std::string& privacy,
                                                           const Config& cfg);
// The part of a snapshot whose change is worth a new message: everything
// but the sessions' times.
[[nodiscard]] std::string snapshotKey(const SnapshotParts& parts);

// Remembers what an announcer sent last and decides whether to send again:
// on a change, or unchanged once `resend` has passed.
class sendMemory {
 public:
  explicit sendMemory(base::Duration resend) : resend_(resend) {}
  // Whether `encoded` goes out at `now`; when it does, it is remembered.
  [[nodiscard]] bool shouldSend(const std::string& encoded, base::Time now);
  // Remembers what went out without asking (the hello of the connection).
  void remember(const std::string& encoded, base::Time now);

 private:
  base::Duration resend_;
  bool sent_ = false;
  std::string last_;
  base::Time at_;
};

// The announcers' clock: the time now, and a wait that is false when the
// context ended first.
struct AnnounceClock {
  std::function<base::Time()> now;
  std::function<bool(const Context&, base::Duration)> wait;
};
[[nodiscard]] AnnounceClock systemClock();

using SendFunc = std::function<Result<>(const envelope&)>;

// The providers announcer of one session: looks again after 60 s (3 s
// while the agents' state is not yet known) and sends a new hello when
// the providers or the profile changed, or after 300 s unchanged. Ends
// with the context or the first failed send.
void announceProviders(const Context& ctx, const Config& cfg, const base::Json& first, bool fresh,
                       const SendFunc& send, const AnnounceClock& clock);
// The snapshot announcer of one session: at once and every 120 s, a
// `snapshot` when it changed or after 900 s unchanged. Ends with the
// context or the first failed send.
void announceSnapshot(const Context& ctx, const Config& cfg, const SendFunc& send, const AnnounceClock& clock);

}  // namespace qvl::relay
