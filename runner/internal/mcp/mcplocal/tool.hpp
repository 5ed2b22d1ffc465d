// One tool of the local MCP server, and what every tool family shares: the
// `Tool` record, its `Annotations` and the three shared annotation sets, the
// argument readers (`str`, `strs`, `boolArg`, `intArg`, `limitArg`) and the usage
// wrapper `lined`.
//
// A tool never raises a protocol error: its handler answers a text and an
// error flag, and a failure is a whole sentence with the flag set.
//
//   mcplocal::Tool t;
//   t.Name = "notes_read";
//   t.Description = "Read one personal note of a task.";
//   t.InputSchema = mcplocal::ObjectSchema({{"task", mcplocal::StringProp("task key")}}, {"task"});
//   t.Annotations = mcplocal::readOnlyHints();
//   t.Handle = [](const Context&, const base::Json& args) {
//     std::string task = mcplocal::str(args, "task");
//     if (task.empty()) return mcplocal::Failed("task is required");
//     return mcplocal::Answer{"..."};
//   };
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/json.hpp"

namespace qvl::mcplocal {

// What a tool handler answers: the text the agent reads and whether it
// reports a failure.
struct Answer {
  std::string Text;
  bool IsError = false;
};

// A failed answer with `text`.
[[nodiscard]] inline Answer Failed(std::string text) { return Answer{std::move(text), true}; }

// `v` written as JSON under `opts` as the answer; when it cannot be written
// (a number JSON has no form for), a failed answer: `failure` followed by
// the encoder's message.
[[nodiscard]] Answer JSONAnswer(const base::Json& v, const base::MarshalOptions& opts = {},
                                std::string_view failure = {});

// The MCP tool hints. `ReadOnly` is always written; the others only when set.
struct Annotations {
  std::string Title{};              // "title", left out when empty
  bool ReadOnly = false;            // "readOnlyHint"
  std::optional<bool> Destructive{};  // "destructiveHint"
  std::optional<bool> Idempotent{};  // "idempotentHint"
  std::optional<bool> OpenWorld{};  // "openWorldHint"

  friend bool operator==(const Annotations&, const Annotations&) = default;
};

// The annotations as JSON, members in field order.
[[nodiscard]] base::Json ToJSON(const Annotations& a);

// Read-only tools: readOnlyHint true, destructiveHint false, openWorldHint false.
[[nodiscard]] Annotations readOnlyHints();
// Tools that act without destroying: readOnlyHint, destructiveHint and openWorldHint false.
[[nodiscard]] Annotations writeHints();
// Tools that may destroy: readOnlyHint false, destructiveHint true, openWorldHint false.
[[nodiscard]] Annotations destructiveHints();
// A copy of `a` with idempotentHint true.
[[nodiscard]] Annotations idempotent(Annotations a);
// A copy of `a` with openWorldHint true.
[[nodiscard]] Annotations withOpenWorld(Annotations a);

// A tool's handler: the call's arguments (always an object) to an answer.
// It runs on the server loop's thread to completion and must not throw.
using Handler = std::function<Answer(const Context& ctx, const base::Json& args)>;

// One tool the server offers.
struct Tool {
  std::string Name;         // as agents call it; the first of a name wins
  std::string Description;  // what the agent reads in the listing
  base::Json InputSchema;   // a JSON Schema object, listed as it stands (keys sorted)
  mcplocal::Annotations Annotations;
  Handler Handle;
  bool Hidden = false;  // left out of tools/list, still found by tools/call
  // Calls out of this process (the runner, the network): a served loop runs
  // such a call on a task of its own, so a slow or hung peer holds up
  // neither the protocol nor the other tools.
  bool Remote = false;
};

// The tool of these parts, neither hidden nor remote.
[[nodiscard]] Tool MakeTool(std::string name, std::string description, base::Json schema, Annotations hints,
                            Handler handle);

// The listing entry of a tool: {annotations, description, inputSchema, name},
// keys in that (ascending) order, the schema's keys sorted at every depth.
[[nodiscard]] base::Json ListingEntry(const Tool& t);

// ---- Schema builders ----

// {"type": "string", "description": description}.
[[nodiscard]] base::Json StringProp(std::string_view description);
// {"type": "boolean", "description": description}.
[[nodiscard]] base::Json BoolProp(std::string_view description);
// {"type": "integer", "description": description}.
[[nodiscard]] base::Json IntProp(std::string_view description);
// {"type": "number", "description": description}.
[[nodiscard]] base::Json NumberProp(std::string_view description);
// {"type": type, "description": description}, the description left out
// when empty.
[[nodiscard]] base::Json TypeProp(std::string_view type, std::string_view description = {});
// A string that is one of `values`: {"type": "string", "description":
// description (left out when empty), "enum": values}.
[[nodiscard]] base::Json EnumProp(const std::vector<std::string_view>& values, std::string_view description = {});
// The number property `p` with "minimum" and, when given, "maximum".
[[nodiscard]] base::Json Bounded(base::Json p, int64_t minimum, std::optional<int64_t> maximum = std::nullopt);
// {"type": "array", "items": {"type": "string"}, "description": description}.
[[nodiscard]] base::Json StringsProp(std::string_view description);
// A list of `items`: {"type": "array", "description": description (left out
// when empty), "minItems" and "maxItems" (each only when given), "items"}.
[[nodiscard]] base::Json ListOf(base::Json items, std::string_view description = {},
                                std::optional<int64_t> min_items = std::nullopt,
                                std::optional<int64_t> max_items = std::nullopt);
// {"type": "object", "properties": ..., "required": [...] (only when some),
// "additionalProperties": false}.
[[nodiscard]] base::Json ObjectSchema(std::vector<std::pair<std::string, base::Json>> properties,
                                      std::vector<std::string> required = {});

// ---- Argument readers ----

// The string at `key`, trimmed; "" when missing or not a string.
[[nodiscard]] std::string str(const base::Json& args, std::string_view key);
// The string at `key` untrimmed; "" when missing or not a string.
[[nodiscard]] std::string rawStr(const base::Json& args, std::string_view key);
// The non-blank strings of the array at `key`, trimmed, in order; other
// elements are skipped; empty when missing or not an array.
[[nodiscard]] std::vector<std::string> strs(const base::Json& args, std::string_view key);
// The boolean at `key`; false for anything else.
[[nodiscard]] bool boolArg(const base::Json& args, std::string_view key);
// The number at `key` truncated toward zero; 0 for anything else. Numbers
// outside the range of int64 saturate.
[[nodiscard]] int64_t intArg(const base::Json& args, std::string_view key);
// A count the caller may leave out: the number at `key` as `intArg` reads
// it, cut to `most`, when it is above 0; `fallback` for anything else.
[[nodiscard]] int64_t limitArg(const base::Json& args, std::string_view key, int64_t fallback,
                               int64_t most = std::numeric_limits<int64_t>::max());

// ---- Usage lines ----

// Where `lined` reports its usage lines: (kind, feature, code "ok" or
// "fail", elapsed). The sender of the usage events endpoint installs one at
// start; without one, no line is sent anywhere.
using UsageSink = std::function<void(std::string_view kind, std::string_view feature, std::string_view code,
                                     std::chrono::nanoseconds elapsed)>;

// Installs the process-wide sink (null removes it). Call before tools run.
void SetUsageSink(UsageSink sink);

// A handler that times `h`, reports one usage line with `kind`, `feature`
// and "fail" or "ok", and returns the answer of `h` untouched.
[[nodiscard]] Handler lined(Handler h, std::string kind, std::string feature);

}  // namespace qvl::mcplocal
