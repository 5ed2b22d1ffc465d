// The local MCP server's loop: JSON-RPC 2.0, one message per line, read
// from standard input and answered on standard output. Four methods are
// answered (`initialize`, `ping`, `tools/list`, `tools/call`); messages
// without an `id` are notifications and get no answer; a bad line gets the
// JSON-RPC error of its fault and the loop goes on with the next one.
//
//   std::vector<mcplocal::Tool> tools = ...;
//   if (auto r = mcplocal::ServeFD(ctx, STDIN_FILENO, STDOUT_FILENO, tools); !r) {
//     err << "mcp serve: " << r.error().Message() << "\n";
//   }
//
// Every tool's answer text, and every error message, goes out through the
// visible filter (term::Visible), so no control character a tool read
// reaches the agent raw. Masking secrets stays with the families whose
// answers carry outside free text (mcptools::Shielded): a mask over the
// whole answer would rewrite the tools' own sentences.
//
// Replies are compact JSON with keys in ascending order (annotations in
// their field order) and "<", ">", "&" escaped. The request's `id` is
// echoed as sent: strings and numbers of any size keep their value.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "runner/internal/mcp/mcplocal/tool.hpp"

namespace qvl::mcplocal {

// How much one read asks for.
inline constexpr size_t kReadBuffer = size_t{2} << 20;
// The longest message line (without its newline) that is handled; a longer
// one is answered with kTooLargeMessage and skipped without being held.
inline constexpr size_t kMaxMessage = size_t{2} << 20;

// The protocol versions `initialize` agrees to; anything else gets the last.
inline constexpr std::string_view kProtocolVersions[] = {"2025-03-26", "2025-06-18"};

inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;

inline constexpr std::string_view kParseErrorMessage = "parse error: expected one JSON-RPC object per line";
inline constexpr std::string_view kInvalidRequestMessage = "invalid request";
// The answer (id null, code kInvalidRequest) to a line past kMaxMessage.
inline constexpr std::string_view kTooLargeMessage =
    "message too large: one line holds at most 2097152 bytes; it was skipped";

// The server's name and version in `initialize`.
inline constexpr std::string_view kServerName = "quorvel-local";
inline constexpr std::string_view kServerVersion = "0.1.0";

// Runs the loop over the file descriptors until the input ends (success),
// a read fails (that error) or a write fails (that error). Each reply is
// written whole, followed by a newline, before the next line is read.
[[nodiscard]] Result<> ServeFD(const Context& ctx, int in_fd, int out_fd, const std::vector<Tool>& tools);

// The same over streams (tests, in-memory snapshots of the listing).
[[nodiscard]] Result<> Serve(const Context& ctx, std::istream& in, std::ostream& out, const std::vector<Tool>& tools);

// The reply to one line (its newline may be included), compact and without
// a newline, or none when no reply is due.
[[nodiscard]] std::optional<std::string> handle(const Context& ctx, std::string_view line,
                                                const std::vector<Tool>& tools);

// The value to echo for the raw JSON of an `id` member: the value decoded,
// or null when the bytes are empty or do not decode.
[[nodiscard]] base::Json jsonID(std::string_view raw);

// The instructions text `initialize` hands the agent for a tool list: it
// names only tools the list holds (listed or hidden).
[[nodiscard]] std::string Instructions(const std::vector<Tool>& tools);
// The instructions as they read when every tool they name is served.
[[nodiscard]] std::string Instructions();

}  // namespace qvl::mcplocal
