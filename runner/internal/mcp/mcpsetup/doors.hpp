// The parts of `qvl mcp` that talk to a door over HTTP and snapshot a door
// as a document (format "quorvel.mcp-doc.v1"): what the server says about
// itself, how one signs in, and every tool it lists.
//
//   Doc d = snapshotHTTP(std::string(kOwnerDoor), token, "");
//   std::cout << (json ? MarshalDoc(d) : renderMarkdown(d));
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/net/http.hpp"
#include "runner/internal/mcp/mcplocal/tool.hpp"

namespace qvl::mcpsetup {

// The largest reply read from a door.
inline constexpr size_t kMaxReply = size_t{1} << 20;

// One answer of a door: its status, headers and body.
struct Reply {
  int status = 0;
  net::Header header{};
  std::string body{};
};

// POSTs `body` as JSON-RPC to `address` with the bearer `token` and the
// session id when given; 10 s limit, at most kMaxReply of the reply. Only
// a transport failure is an error.
[[nodiscard]] Result<Reply> rpcPostWith(std::string_view address, std::string_view token, std::string_view session,
                                        std::string_view body);
[[nodiscard]] Result<Reply> rpcPost(std::string_view address, std::string_view token, std::string_view body);

// Shakes hands with the door at `address` and writes one line of findings.
void probeHTTP(std::ostream& out, std::string_view name, std::string_view address, std::string_view token);

// The body up to its first line feed, cut to at most 161 bytes of whole
// characters.
[[nodiscard]] std::string firstLine(std::string_view body);

struct DocSource {
  std::string url{};
  std::string transport{};
  std::string command{};
};

struct DocServer {
  std::string name{};
  std::string version{};
  std::string title{};
  std::string protocolVersion{};
  std::string instructions{};
};

struct DocAuth {
  std::string kind{};
  std::optional<base::Json> resourceMetadata{};
  std::vector<std::string> authorizationServers{};
};

struct DocTool {
  std::string name{};
  std::string title{};
  std::string description{};
  base::Json inputSchema{};
  std::optional<base::Json> outputSchema{};
  std::optional<base::Json> annotations{};
  std::string effect{};
};

// A snapshot of one door.
struct Doc {
  std::string format{};
  std::string takenAt{};
  DocSource source{};
  DocServer server{};
  base::Json capabilities{};
  DocAuth auth{};
  std::optional<base::Json> card{};
  std::vector<DocTool> tools{};
  std::vector<base::Json> resources{};
  std::vector<base::Json> prompts{};
  std::vector<std::string> problems{};
};

// What was gathered from a door, turned into a Doc by buildDoc.
struct Gathered {
  DocSource source{};
  std::string takenAt{};
  base::Json init{};  // the initialize result, null when none
  std::vector<base::Json> tools{};
  std::vector<base::Json> resources{};
  std::vector<base::Json> prompts{};
  DocAuth auth{};
  std::optional<base::Json> card{};
  std::vector<std::string> problems{};
};

[[nodiscard]] Doc buildDoc(Gathered g);
// The local door served in-process with `tools`.
[[nodiscard]] Result<Doc> snapshotLocal(const std::vector<mcplocal::Tool>& tools, std::string_view taken_at);
// The door at `address`; every failure is a problem inside the Doc.
[[nodiscard]] Doc snapshotHTTP(std::string_view address, std::string_view token, std::string_view taken_at);

// The Doc as JSON indented by two spaces, with a final line feed.
[[nodiscard]] std::string MarshalDoc(const Doc& d);
// The Doc as a markdown summary and table.
[[nodiscard]] std::string renderMarkdown(const Doc& d);

// The JSON-RPC result of a reply, or why there is none.
[[nodiscard]] Result<base::Json> rpcResult(std::string_view reply);
// The last "data:" line of an event-stream body, or the body as it is.
[[nodiscard]] std::string sseData(const net::Header& header, std::string_view body);
// The argument names of an input schema: "`a?`, `b`".
[[nodiscard]] std::string argumentsOf(const base::Json& schema);
// Text fit for one markdown table cell.
[[nodiscard]] std::string cell(std::string_view text);
// "pure", "effect" or "unknown" from a tool's annotations.
[[nodiscard]] std::string effectOf(const std::optional<base::Json>& annotations);

// The tools of the working copy at `dir`, journalling to the default
// journal, or why there are none.
[[nodiscard]] Result<std::vector<mcplocal::Tool>> repoTools(const std::string& dir);

// `qvl mcp doc`: the exit code.
[[nodiscard]] int docCmd(const std::string& dir, std::string_view address, bool json, std::string_view taken_at,
                         std::ostream& out, std::ostream& err);

}  // namespace qvl::mcpsetup
