// The local runner's bearer token and allowed browser origins.
//
// Local clients (`qvl`, the desktop app, the relay on behalf of remote
// callers) present one shared token. It is settled once at start: the
// `TERMINAL_TOKEN` setting when it is not blank, else the desktop app's
// `runner-token` file, else 32 fresh random bytes written there as 64
// lower-case hex digits (file 0600, folder 0700).
//
//   const std::string path = node::sharedTokenPath();
//   auto token = node::terminalAuth(std::getenv("TERMINAL_TOKEN") ?: "", node::sharedToken(path),
//                                   node::randomLocalToken,
//                                   [&](const std::string& t) { node::rememberSharedToken(path, t); });
//   if (!token) return qvl::Fail(qvl::Wrap(token.error(), "mint terminal token"));
//
//   std::vector<std::string> origins = node::allowedOrigins(svc.Env("RUNNER_ALLOWED_ORIGINS", ""));
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"

namespace qvl::node {

// The shared token file inside the home folder: the desktop app's support
// folder. The runner client of `qvl` looks here first.
inline constexpr std::string_view kSharedTokenDir = "Library/Application Support/com.quorvel.desktop";
inline constexpr std::string_view kSharedTokenName = "runner-token";

// The desktop app's origins; the control plane's web app origins come first
// in a deployment that has them (none is built in).
inline constexpr std::string_view kDesktopOrigins[] = {"http://localhost:5199", "http://127.0.0.1:5199"};

// `<home>/Library/Application Support/com.quorvel.desktop/runner-token`, or
// "" when there is no home folder (the token then lives only in the process).
[[nodiscard]] std::string sharedTokenPath();

// The content of the token file at `path` trimmed of blank characters; ""
// when `path` is empty, the file cannot be read or holds only blanks.
[[nodiscard]] std::string sharedToken(const std::string& path);

// Writes `token` (alone, no line end) to `path` with mode 0600, creating its
// folder with mode 0700. Does nothing when either is empty; every failure is
// ignored: the token still holds for this process.
void rememberSharedToken(const std::string& path, const std::string& token);

// 32 bytes from the secure random source as 64 lower-case hex digits.
[[nodiscard]] Result<std::string> randomLocalToken();

// Makes a new token, or fails.
using TokenGenerator = std::function<Result<std::string>()>;
// Keeps a newly made token for later starts.
using TokenRemember = std::function<void(const std::string& token)>;

// The token settlement: `explicit_token` unchanged when it holds any
// non-blank character; else `shared` trimmed when that is not empty; else a
// token from `generate` (its error returned), handed to `remember` when one
// is given.
[[nodiscard]] Result<std::string> terminalAuth(std::string_view explicit_token, std::string_view shared,
                                               const TokenGenerator& generate, const TokenRemember& remember);

// Splits `text` at every ",", trims each item of blank characters and drops
// the empty ones, keeping the order.
[[nodiscard]] std::vector<std::string> splitCSV(std::string_view text);

// The browser origins the route guard accepts: `setting` (the value of
// `RUNNER_ALLOWED_ORIGINS`) when it is not empty, replacing the whole default
// list, else the default list; split with splitCSV either way.
[[nodiscard]] std::vector<std::string> allowedOrigins(std::string_view setting);

}  // namespace qvl::node
