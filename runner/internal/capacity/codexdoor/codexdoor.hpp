// The Codex door: a credential door that carries OpenAI Responses API
// turns with the person's Codex sign-in (`auth.json` in the `.codex`
// folder), an API key or a ChatGPT sign-in, which the caged program never
// sees. The program is given CLIArgs(door URL) after its own arguments and
// QUORVEL_CODEX_DOOR_KEY = the door's key, and so presents the key as a
// bearer token.
//
//   auto door = codexdoor::Open(turn, base::Join(home, ".codex", "auth.json"));
//   args.insert(args.end(), ...codexdoor::CLIArgs((*door)->URL()));
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/time.hpp"
#include "platform/net/http.hpp"
#include "runner/internal/capacity/guestdoor/guestdoor.hpp"

namespace qvl::codexdoor {

inline constexpr Sentinel ErrNoLogin{"no Codex login on this machine"};
inline constexpr Sentinel ErrNeedsRefresh{"the Codex login on this machine needs a refresh"};

inline constexpr std::string_view kResting =
    "the owner's Codex on this machine is resting right now, please try again a bit later";
inline constexpr std::string_view kUnreachable = "the owner's Codex could not be reached";
// The OpenAI API's base, and the ChatGPT backend's base for Codex.
inline constexpr std::string_view kAPIBase = "https://api.openai.com/v1";
inline constexpr std::string_view kChatGPTBase = "https://chatgpt.com/backend-api/codex";
// The claim of an OpenAI id token that holds the ChatGPT account.
inline constexpr std::string_view kAuthClaim = "https://api.openai.com/auth";
// The variable the Codex program reads the door's key from.
inline constexpr std::string_view kKeyEnv = "QUORVEL_CODEX_DOOR_KEY";

// Where the door sends its turns (loopback stand-ins in tests).
struct Options {
  std::string APIBase = std::string(kAPIBase);
  std::string ChatGPTBase = std::string(kChatGPTBase);
};

// The sign-in file's text at `now` (ErrNoLogin, ErrNeedsRefresh): the base
// to use and the credential fields.
[[nodiscard]] Result<guestdoor::Login> parseLogin(std::string_view text, base::Time now, const Options& opts = {});
// parseLogin of the file at `path`, read with a bound.
[[nodiscard]] Result<guestdoor::Login> ReadLogin(const std::string& path, base::Time now, const Options& opts = {});

// The claims of a token of three dot-separated parts whose middle is
// URL-safe base64 of a JSON object; nothing for anything else.
[[nodiscard]] std::optional<base::Json> jwtClaims(std::string_view token);
// The claim `exp` of `token` in whole seconds when it is a number above 0.
[[nodiscard]] std::optional<int64_t> jwtExpiry(std::string_view token);

// The ten arguments that point the Codex program at the door at `url`.
[[nodiscard]] std::vector<std::string> CLIArgs(std::string_view url);

[[nodiscard]] guestdoor::Spec DoorSpec(const std::string& path, const Options& opts = {});
[[nodiscard]] Result<std::shared_ptr<guestdoor::Door>> Open(const Context& ctx, const std::string& path,
                                                            const Options& opts = {});

// The OpenAI error body: {"error":{"code":null,"message":...,"type":...}}.
void writeError(net::ResponseWriter& w, int status, std::string_view type, std::string_view message);

}  // namespace qvl::codexdoor
