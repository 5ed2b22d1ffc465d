// The one client through which the MCP server's tools call the local
// runner's HTTP API. It finds the runner and its token once, sends one JSON
// request at a time, and brings back the runner's own sentence when it
// refuses, so the agent reads what the runner said.
//
//   mcplocal::runnerClient rc = mcplocal::defaultRunner();
//   mcplocal::RunnerReply r = rc.Do(ctx, "GET", "/terms?waiting=1", nullptr);
//   if (r.Err) return mcplocal::Failed(r.Err->Message());
//   std::string text = r.Body["text"].as_string();
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/time.hpp"
#include "platform/net/client.hpp"

namespace qvl::mcplocal {

// The limit of one request to the runner, body read included.
inline constexpr base::Duration kRunnerTimeout = std::chrono::seconds(60);
// The largest reply body read from the runner.
inline constexpr size_t kMaxRunnerReply = size_t{16} << 20;
// The most of a plain-text reply that `Text` keeps.
inline constexpr size_t kMaxTextReply = 32768;

// What one request brought back. `Body` is the reply decoded as a JSON
// object (empty when it was empty or not an object); `Err` is set when the
// runner did not answer or answered 400 or above.
struct RunnerReply {
  base::Json Body = base::Json::object();
  // The reply decoded when it is a JSON list (empty otherwise).
  base::Json List = base::Json::array();
  std::optional<Error> Err;
  // The HTTP status, 0 when nothing answered.
  int Status = 0;
};

// A plain-text reply (`Text`).
struct RunnerText {
  std::string Body;
  std::optional<Error> Err;
  int Status = 0;
};

// The client of one runner; built once and only read afterwards, so it may
// be used from several threads.
struct runnerClient {
  std::string base{};  // without a trailing "/"
  std::string token{}; // empty: no Authorization header
  base::Duration timeout = kRunnerTimeout;

  // One JSON request: `body` (when given) is sent as compact JSON. The path
  // goes after the base as it stands: callers escape what they put in it.
  [[nodiscard]] RunnerReply Do(const Context& ctx, std::string_view method, std::string_view path,
                               const base::Json* body) const;

  // A request without a body for a route that answers plain text or
  // bytes: at most kMaxTextReply bytes of the body are kept. A status of
  // 400 or above is the error "404 Not Found" (the status line).
  [[nodiscard]] RunnerText Text(const Context& ctx, std::string_view method, std::string_view path) const;

  // "the Quorvel runner is not answering at <base> (start it, then try again)".
  [[nodiscard]] std::string NotAnswering() const;
};

// The request `Do` sends to `c`: the base and `path`, the token as
// Authorization, a JSON content type, the client's time limit, and at most
// `max_body` bytes of reply.
[[nodiscard]] net::ClientRequest RunnerRequest(const runnerClient& c, std::string_view method, std::string_view path,
                                               size_t max_body = kMaxRunnerReply);

// The client the environment and the token files describe: base from
// QUORVEL_RUNNER_URL (trimmed, one trailing "/" cut), else
// "http://127.0.0.1:" and QUORVEL_PORT (trimmed) or 7681; the token from
// TERMINAL_TOKEN (trimmed), else `machineToken`; a 60 s limit per request.
[[nodiscard]] runnerClient defaultRunner();

// `given`, else the client `defaultRunner` finds: the client of a tool
// family that was handed none of its own.
[[nodiscard]] runnerClient runnerOr(std::optional<runnerClient> given);

// The first non-empty (trimmed) runner-token file: the desktop app's, then
// the second home root's; "" when there is none.
[[nodiscard]] std::string machineToken();

// The runner's workspace id whose folder is `folder` (paths compared
// cleaned; the entries under `items`, else `workspaces`, of GET
// /workspaces, or the reply itself when it is a list, as the runner sends it); "" when there is none or the runner cannot be asked.
[[nodiscard]] std::string workspaceOf(const Context& ctx, const runnerClient& rc, std::string_view folder);

// A JSON value in its plain text form: a string unchanged, a whole number
// without a fraction, anything else as JSON.
[[nodiscard]] std::string plainText(const base::Json& v);

// A reply handed on as it stands: compact JSON with the members of every
// object in ascending order of their keys.
[[nodiscard]] std::string sortedJSON(const base::Json& v);

// `s` escaped as one path segment, and as one query value.
[[nodiscard]] std::string PathEscape(std::string_view s);
[[nodiscard]] std::string QueryEscape(std::string_view s);

}  // namespace qvl::mcplocal
