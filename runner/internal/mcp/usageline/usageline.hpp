// One small usage event (this action ran, with this outcome, in this much
// time), sent to the product's events endpoint when the person agreed to
// share usage data and the machine's privacy zones let metrics leave. The
// MCP server counts the use of a few tools with it (`mcplocal::lined`).
//
//   mcplocal::SetUsageSink(usageline::Line);   // at start of `qvl mcp serve`
//   usageline::Line("decision", "decision", "ok", elapsed);
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "platform/base/context.hpp"

namespace qvl::usageline {

// The events endpoint when QUORVEL_EVENTS_URL is blank.
inline constexpr std::string_view kDefaultEventsURL = "https://quorvel.dev/api/e";

// Whether a line may be sent at all; by default the consent rule: not when
// QUORVEL_LEARNING is "0"; the metrics egress verdict when it is "1";
// otherwise the verdict only with the person's consent file.
using EnableCheck = std::function<bool()>;
// Sends the body to the URL before the context's deadline; failures are
// ignored. By default a POST on a client of its own limited to 3 s, after
// asking the metrics egress verdict again.
using Poster = std::function<void(const Context& ctx, const std::string& url, const std::string& body)>;

// Installs a hook (null restores the default) and returns the previous one.
EnableCheck SetEnableCheck(EnableCheck fn);
Poster SetPoster(Poster fn);

// The event as sent: {name "action", platform "runner", props {code,
// feature, kind, ms when the duration is above zero}}, keys sorted.
[[nodiscard]] std::string EventBody(std::string_view kind, std::string_view feature, std::string_view code,
                                    std::chrono::nanoseconds elapsed);

// True for a feature or code the events endpoint accepts.
[[nodiscard]] bool ValidName(std::string_view s);

// Sends one usage line in a background task of its own and returns at
// once; never fails. Nothing is sent for a feature or code of the wrong
// shape, or when the enable check says no.
void Line(std::string_view kind, std::string_view feature, std::string_view code, std::chrono::nanoseconds elapsed);

}  // namespace qvl::usageline
