// The client tool bridge: tools that live in the window that started a run
// (the desktop app), served to the run's agent program as a small MCP server
// over HTTP on 127.0.0.1, to a caller that presents the bridge's random key
// as a bearer token. The key never rides in an argument of the agent's
// (which every local user may read): Claude Code reads it from a private
// configuration file, Codex from its environment. Each tool call becomes one
// event line of the run ({"type":"qvl_client_tool","callId":"qor-1",...});
// the window runs the tool and posts the answer, which `Registry::Resolve`
// hands back to the waiting call.
//
//   auto bridge = clichat::Start(defs, [&](std::string line) { reg.appendEvent(id, line); });
//   if (!bridge) return fail("QOR tools: " + bridge.error().Message());
//   tools.Put(id, *bridge);
//   argv += (*bridge)->ClaudeArgs();       // or CodexArgs(), env += CodexEnv()
//   ...
//   (*bridge)->Close();                    // waiting calls get "turn ended"
//   tools.Drop(id);
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/net/fwd.hpp"

namespace qvl::clichat {

// One client tool as the window offers it.
struct ToolDef {
  std::string Name{};
  std::string Description{};
  // The input schema, passed on unchanged; null when none.
  base::Json Parameters{};
};

// The tool list of a request: an array of objects with `name`, and
// optionally `description` and `parameters`.
[[nodiscard]] Result<std::vector<ToolDef>> FromJSON(const base::Json& list);
// At most 64 tools, each named by "^[a-z][a-z0-9_]{0,63}$", no name twice.
[[nodiscard]] Result<> Validate(const std::vector<ToolDef>& defs);

// The answer text a call gets once the run's turn ended.
inline constexpr std::string_view kTurnEnded = "the QOR turn ended before the window answered";
// The largest request body the bridge reads.
inline constexpr size_t kMaxBody = size_t{4} << 20;
// The variable Codex reads the bridge's key from.
inline constexpr std::string_view kKeyEnv = "QVL_QOR_BRIDGE_KEY";

// One JSON-RPC request as the bridge reads it; a notification has no id.
struct RPCRequest {
  std::optional<base::Json> id;
  std::string method;
  base::Json params;
};
// Reads one JSON-RPC request (never a batch); an error for anything else.
[[nodiscard]] Result<RPCRequest> parseRequest(std::string_view body);

class Bridge {
 public:
  // Appends one event line to the run.
  using Emit = std::function<void(std::string)>;

  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // "http://127.0.0.1:<port>/mcp": no secret in it.
  [[nodiscard]] std::string URL() const;
  // The key a caller presents ("Authorization: Bearer <key>").
  [[nodiscard]] const std::string& Key() const { return token_; }
  // --mcp-config <file> --allowedTools mcp__qor, where the file (mode 0600,
  // in a folder of its own with mode 0700, both gone at Close) holds
  // {"mcpServers":{"qor":{"type":"http","url":...,"headers":{"Authorization":"Bearer <key>"}}}}.
  [[nodiscard]] std::vector<std::string> ClaudeArgs() const;
  // The path of that file.
  [[nodiscard]] const std::string& ClaudeConfig() const { return claude_config_; }
  // Four "-c" settings of the server "qor": its url, the variable its
  // bearer token is read from (kKeyEnv), its tool time-out (Wait plus
  // 30 s) and its start-up time-out (30 s).
  [[nodiscard]] std::vector<std::string> CodexArgs() const;
  // The environment entry that gives Codex the key: kKeyEnv=<key>.
  [[nodiscard]] std::vector<std::string> CodexEnv() const;
  // Hands the window's answer to the call `call_id`; false when no such
  // call waits.
  [[nodiscard]] bool Resolve(std::string_view call_id, std::string text, bool is_error);
  // Ends every waiting call with kTurnEnded and stops the server.
  void Close();

  // The JSON-RPC result or error object for one request (the relay of a
  // call waits for the window until `done` ends the request's context).
  [[nodiscard]] base::Json answer(const RPCRequest& req, const Context& ctx);
  // How long one call waits for the window; zero or less means 10 minutes.
  std::chrono::milliseconds Wait{std::chrono::minutes(10)};

 private:
  friend Result<std::shared_ptr<Bridge>> Start(std::vector<ToolDef> defs, Emit emit);
  Bridge() = default;
  void serve(net::ResponseWriter& w, net::Request& r);
  base::Json relay(const ToolDef& def, const base::Json& args, const Context& ctx);
  [[nodiscard]] std::chrono::milliseconds wait() const;

  struct Slot;
  // Whether the request names this bridge as its host, comes from no
  // foreign page and presents the key.
  [[nodiscard]] bool admitted(const net::Request& r) const;

  std::string addr_;
  std::string token_;
  std::string config_dir_;
  std::string claude_config_;
  std::vector<ToolDef> defs_;
  Emit emit_;
  std::mutex mu_;
  uint64_t seq_ = 0;
  std::map<std::string, std::shared_ptr<Slot>, std::less<>> pending_;
  bool closed_ = false;
  std::unique_ptr<net::Server> server_;
  struct Serving;
  std::unique_ptr<Serving> serving_;
};

// Listens on 127.0.0.1 (a port the system picks) under a random path and
// serves the tools until Close.
[[nodiscard]] Result<std::shared_ptr<Bridge>> Start(std::vector<ToolDef> defs, Bridge::Emit emit);

// The bridges of a dispatcher's runs, by run id.
class Registry {
 public:
  void Put(std::string_view run_id, std::shared_ptr<Bridge> b);
  void Drop(std::string_view run_id);
  // "no QOR tools are served on this run" or "no such call is waiting on
  // this run" when the answer finds nobody.
  [[nodiscard]] Result<> Resolve(std::string_view run_id, std::string_view call_id, std::string text, bool is_error);

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Bridge>, std::less<>> runs_;
};

}  // namespace qvl::clichat
