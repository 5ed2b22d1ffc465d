// The provider quota readers: each takes one reading of one provider's
// quota windows where that provider's own tools expose it, and turns it
// into the capacity broker's pools.
//
//   Codex   the program's own server mode (`codex app-server`), asked over
//           JSON-RPC lines on its standard input and output;
//   Claude  the last status-line reading Claude Code handed to the tap;
//   Gemini  Google's Code Assist service, with the access token the Gemini
//           program keeps in ~/.gemini/oauth_creds.json.
//
//   accounts::QuotaReading r = accounts::readCodexQuotaReading(ctx, "codex", "");
//   if (r.Pools.empty()) ... r.Why   // "not-installed", "timeout", ...
//
// Readers never fail: a failure is a reason word or simply no pools. The
// quota cache calls them from a background task with a 12 s deadline.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/json.hpp"
#include "platform/base/time.hpp"
#include "runner/internal/capacity/broker/capacity.hpp"
#include "runner/internal/capacity/claudequota/claudequota.hpp"

namespace qvl::accounts {

// What one reading brought.
struct QuotaReading {
  std::vector<broker::QuotaPool> Pools{};
  std::optional<broker::ProviderQuotaInfo> Info{};
  std::string Why{};  // a reason word when there are no pools, else ""
};

// The longest line the Codex server may send, and the largest Code Assist
// answer read.
inline constexpr size_t kMaxCodexLine = size_t{1} << 20;
inline constexpr size_t kMaxGoogleAnswer = size_t{1} << 20;

// A pool from a used percentage; none for a used percentage that is not
// finite or is negative, or without both a percentage and a reset time.
[[nodiscard]] std::optional<broker::QuotaPool> percentPool(std::string id, std::string kind,
                                                           std::optional<double> used,
                                                           std::optional<base::Time> resets_at,
                                                           base::Time observed);

// The Codex answer of "account/rateLimits/read" as pools and info.
[[nodiscard]] QuotaReading parseCodexQuotaReading(const base::Json& result, base::Time observed);
// The info of one Codex bucket (may be null) with the answer's
// `ordinaryUsageAllowed` (null when absent).
[[nodiscard]] std::optional<broker::ProviderQuotaInfo> codexQuotaInfo(const base::Json* bucket,
                                                                      const base::Json* ordinary);
// A string, an object's `type`, or "".
[[nodiscard]] std::string codexRateLimitReachedType(const base::Json& raw);
// "no-credentials" for an error about signing in, else "provider-error".
[[nodiscard]] std::string codexErrorWhy(const base::Json& error);
// One reading of the Codex login kept in `home` ("" for the machine's),
// through `program` ("" means "codex").
[[nodiscard]] QuotaReading readCodexQuotaReading(const Context& ctx, std::string_view program, std::string_view home);

// Whether Claude Code's status-line tap is installed on this machine.
using TapCheck = std::function<bool()>;
// The pools of a Claude reading: five_hour, seven_day, spend_limit.
[[nodiscard]] std::vector<broker::QuotaPool> claudeTapPools(const claudequota::Reading& r);
// The reading of the Claude configuration folder `home` ("" means the
// runner's CLAUDE_CONFIG_DIR).
[[nodiscard]] QuotaReading readClaudeQuotaReading(const Context& ctx, std::string_view home, const TapCheck& tap);

// Where the Code Assist service is: QUORVEL_CODE_ASSIST_URL, else Google's
// public endpoint.
[[nodiscard]] std::string codeAssistBase();
// POSTs `body` to <base>/v1internal:<method> with the bearer token; the
// answer's body on 200, else nothing. No redirect is followed.
[[nodiscard]] std::optional<std::string> googleQuotaRequest(const Context& ctx, std::string_view method,
                                                            std::string_view token, const base::Json& body);
// The pools of a "retrieveUserQuota" answer.
[[nodiscard]] std::vector<broker::QuotaPool> parseGeminiQuota(std::string_view answer, base::Time observed);
// One Gemini reading (pools only; no reason word). `now` gives the time the
// token's expiry is judged by.
[[nodiscard]] std::vector<broker::QuotaPool> readGeminiQuota(const Context& ctx,
                                                             const std::function<base::Time()>& now = base::Time::Now);

}  // namespace qvl::accounts
