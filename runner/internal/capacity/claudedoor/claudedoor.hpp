// The Claude door: a credential door that carries Anthropic Messages API
// turns with the person's Claude Code sign-in (`.credentials.json` in the
// `.claude` folder), which the caged program never sees. The program is
// given ANTHROPIC_BASE_URL = the door's URL and ANTHROPIC_API_KEY = its
// key, and so presents the key in X-Api-Key.
//
//   auto door = claudedoor::Open(turn, base::Join(home, ".claude", ".credentials.json"));
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/time.hpp"
#include "platform/net/http.hpp"
#include "runner/internal/capacity/guestdoor/guestdoor.hpp"

namespace qvl::claudedoor {

inline constexpr Sentinel ErrNoLogin{"no Claude login on this machine"};
inline constexpr Sentinel ErrNeedsRefresh{"the Claude login on this machine needs a refresh"};

inline constexpr std::string_view kResting =
    "the owner's Claude on this machine is resting right now, please try again a bit later";
inline constexpr std::string_view kUnreachable = "the owner's Claude could not be reached";
// The Anthropic API's origin.
inline constexpr std::string_view kAnthropicBase = "https://api.anthropic.com";
// The beta flag that lets a Claude Code sign-in talk to the API.
inline constexpr std::string_view kOAuthBeta = "oauth-2025-04-20";

// Where the door sends its turns (a loopback stand-in in tests).
struct Options {
  std::string Base = std::string(kAnthropicBase);
};

// The access token of the sign-in file's text at `now`: ErrNoLogin for
// anything but an object whose `claudeAiOauth` holds a non-empty
// `accessToken`, ErrNeedsRefresh when its `expiresAt` (ms) is within 60 s.
[[nodiscard]] Result<std::string> parseLogin(std::string_view text, base::Time now);
// parseLogin of the file at `path`, read with a bound.
[[nodiscard]] Result<std::string> ReadLogin(const std::string& path, base::Time now);

// The door's spec for the sign-in file at `path`.
[[nodiscard]] guestdoor::Spec DoorSpec(const std::string& path, const Options& opts = {});
// Opens a Claude door; fails with the sign-in's error when there is
// nothing to lend.
[[nodiscard]] Result<std::shared_ptr<guestdoor::Door>> Open(const Context& ctx, const std::string& path,
                                                            const Options& opts = {});

// The Anthropic error body: {"type":"error","error":{"type":...,"message":...}}.
void writeError(net::ResponseWriter& w, int status, std::string_view type, std::string_view message);
// Adds the OAuth beta flag to the outgoing Anthropic-Beta unless the
// incoming one already names it.
void rewrite(const net::Request& in, net::Header& out);

}  // namespace qvl::claudedoor
