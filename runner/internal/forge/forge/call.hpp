// The one REST call of the runner to a forge. `forgeCall` sets the
// authorisation and media-type headers of the forge's kind, sends an
// optional JSON body through `forgeHTTP`, keeps at most 1 MiB of the reply
// and turns the statuses that handlers tell apart into errors they can
// test for:
//
//   auto body = qvl::forge::forgeCall(ctx, "github", api, token, "GET", "/repos/o/r/pulls");
//   if (!body && Is(body.error(), ErrNoRepoAccess)) ...   // 403 or 404
//
// The token travels only in the Authorization header: no error text or
// answer carries it. Beside it stand the readers every caller shares for
// what comes back: members, a decoded answer, a list of objects.
//
//   auto issues = readObjects<Issue>(*body, "a list of issues", 50, issueOf);
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/net/client.hpp"
#include "runner/internal/forge/forge/client.hpp"

namespace qvl::forge {

struct prContext;

// One GET of api + path with the forge kind's headers (the reply as it is,
// cut at `max_body` bytes).
[[nodiscard]] Result<net::ClientResponse> forgeGet(const Context& ctx, std::string_view kind, std::string_view api,
                                                   std::string_view token, std::string_view path,
                                                   size_t max_body = kForgeReplyLimit);

// One REST call: the reply body of a 2xx answer; the single-sign-on error
// when X-GitHub-SSO says it is required (whatever the status);
// ErrTokenRejected for 401; ErrNoRepoAccess for 403 and 404; otherwise an
// error with `githubMessage` of the reply.
[[nodiscard]] Result<std::string> forgeCall(const Context& ctx, std::string_view kind, std::string_view api,
                                            std::string_view token, std::string_view method, std::string_view path,
                                            const std::optional<base::Json>& body = std::nullopt);

// The forge's own words for a failed reply: its `message` and the messages
// of its `errors`, joined by ": "; else "github answered " + status line.
[[nodiscard]] std::string githubMessage(std::string_view body, std::string_view status_line);

// A number member of a forge reply object as a whole number (0 when absent).
[[nodiscard]] int64_t memberInt(const base::Json& j, std::string_view key);
// The text member `key` of the object member `outer` (empty when either is
// absent or of another kind).
[[nodiscard]] std::string nestedText(const base::Json& j, std::string_view outer, std::string_view key);

// The REST path of the repository a pull request context names:
// "/repos/<owner>/<repo>".
[[nodiscard]] std::string repoPathOf(const prContext& pc);

// A forge answer decoded; it must be a list when `list` is set and an
// object otherwise. Its errors read "read the forge's answer: ...", with
// "not <what>" for the wrong kind.
[[nodiscard]] Result<base::Json> decodeAnswer(std::string_view body, std::string_view what, bool list);

// The objects of a forge answer that is a list, up to `limit` of them kept,
// each read by `read` (which may return an empty optional to pass one
// over); `what` names the list in the messages, and an entry that is no
// object fails the whole list.
template <class T, class Read>
[[nodiscard]] Result<std::vector<T>> readObjects(std::string_view body, std::string_view what, size_t limit,
                                                 Read read) {
  auto j = decodeAnswer(body, what, true);
  if (!j) return Fail(j.error());
  std::vector<T> out;
  for (const base::Json& g : j->as_array()) {
    if (out.size() >= limit) break;
    if (!g.is_object()) return Failf("read the forge's answer: not {}", what);
    if (std::optional<T> t = read(g)) out.push_back(std::move(*t));
  }
  return out;
}

// One member of a request body and the field it is read into.
struct bodyMember {
  std::string_view key;
  std::variant<std::string*, int64_t*, bool*, std::vector<std::string>*> dest;
};
// Reads `members` of the request body `j`: an absent or null member keeps
// what its field holds (a list of texts is appended). False when `j` is no
// object or a member holds another kind than its field.
[[nodiscard]] bool readBody(const base::Json& j, std::initializer_list<bodyMember> members);

}  // namespace qvl::forge
