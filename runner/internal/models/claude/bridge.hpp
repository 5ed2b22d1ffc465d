// The tool bridge: the conversation's tools lent to Claude Code for one
// turn, as a small MCP server over HTTP on the loopback address.
//
// The bridge serves one path, "/<token>/mcp", where the token is 32
// lower-case hexadecimal digits from the secure random source, so only a
// holder of the configuration can call. Tool calls run one at a time
// through the conversation's call function, with its gates.
//
//   auto bridge = qvl::claude::ToolBridge::Start(tools, call);
//   if (!bridge) return qvl::Fail(bridge.error());
//   write (*bridge)->Config() to a private file for --mcp-config
//   ... run the turn ...
//   (*bridge)->Close();    // also done when it is destroyed
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/net/http.hpp"
#include "runner/internal/models/message/message.hpp"

namespace qvl::claude {

class ToolBridge {
 public:
  // Listens on 127.0.0.1:0, draws the token and starts serving in a
  // background task. `call` may be empty: then no tool is served.
  [[nodiscard]] static Result<std::unique_ptr<ToolBridge>> Start(std::vector<message::ToolDef> tools,
                                                                 message::CallFunc call);

  ~ToolBridge();
  ToolBridge(const ToolBridge&) = delete;
  ToolBridge& operator=(const ToolBridge&) = delete;

  // "http://127.0.0.1:<port>/<token>/mcp".
  [[nodiscard]] std::string URL() const;
  // The MCP configuration: {"mcpServers":{"qvl":{"type":"http","url":URL}}}.
  [[nodiscard]] std::string Config() const;
  // Closes the server and its listener; open connections are dropped.
  void Close();

  // Answers one JSON-RPC method: the result, or an error object
  // {code, message} in `error`.
  struct Answer {
    base::Json result;
    base::Json error;  // null when there is none
  };
  [[nodiscard]] Answer Respond(const Context& ctx, const std::string& method, const base::Json& params);

  struct Impl;

 private:
  ToolBridge() = default;
  void Serve(net::ResponseWriter& w, net::Request& r);

  std::vector<message::ToolDef> tools_;
  message::CallFunc call_;
  std::string token_;
  int port_ = 0;
  std::mutex mu_;  // one tool call at a time
  int calls_ = 0;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qvl::claude
