/*
 * Start binds a loopback port chosen by the system, puts a random token in the path and runs the
 * HTTP server in a background task. A POST to that path reaches Serve, which checks the JSON-RPC
 * envelope and passes the method to Respond; the Answer goes back under the caller's id. The
 * handler holds a plain pointer to the bridge, so Close stops the server and waits for its task
 * before the members go.
 */
#include "runner/internal/models/claude/bridge.hpp"

#include <utility>

#include "platform/base/crypto.hpp"
#include "platform/net/http.hpp"
#include "platform/net/mux.hpp"
#include "platform/net/server.hpp"
#include "platform/runnerkit/reply.hpp"
#include "platform/safego/safego.hpp"

namespace qvl::claude {

using base::Json;

// The largest request the bridge reads.
constexpr size_t kMaxRequest = size_t{16} << 20;

// Members are destroyed in reverse order: the task group goes before the server its task points
// at, and the server before the mux that handles its requests.
struct ToolBridge::Impl {
  net::Mux mux;
  std::unique_ptr<net::Server> server;
  safego::Group tasks;
  bool closed = false;
};

Result<std::unique_ptr<ToolBridge>> ToolBridge::Start(std::vector<message::ToolDef> tools, message::CallFunc call) {
  auto ln = net::Listen("127.0.0.1:0");
  if (!ln) return Fail(ln.error());
  std::unique_ptr<ToolBridge> b(new ToolBridge());
  b->tools_ = std::move(tools);
  b->call_ = std::move(call);
  b->token_ = base::RandomHex(16);
  // 16 random bytes make 32 hexadecimal digits; another length means the draw failed, and no path
  // may be built on it.
  if (b->token_.size() != 32) return Fail(Error("could not draw a token from the secure random source"));
  b->port_ = ln->Port();
  b->impl_ = std::make_unique<Impl>();
  // The bridge lives on the heap, so this pointer stays good when the unique_ptr is handed to the
  // caller.
  ToolBridge* self = b.get();
  if (auto r = b->impl_->mux.Handle("/" + b->token_ + "/mcp",
                                    [self](net::ResponseWriter& w, net::Request& r) { self->Serve(w, r); });
      !r) {
    return Fail(r.error());
  }
  b->impl_->server = std::make_unique<net::Server>(b->impl_->mux.AsHandler());
  b->impl_->server->AddListener(std::move(*ln));
  net::Server* server = b->impl_->server.get();
  b->impl_->tasks.Go(Context::Background(), "claude/tool-bridge", [server](const Context& ctx) -> Result<> {
    auto r = server->Serve(ctx);
    // This error is the normal end after Close, so the task reports success.
    if (!r && Is(r.error(), net::ErrServerClosed)) return Ok();
    return r;
  });
  return b;
}

ToolBridge::~ToolBridge() { Close(); }

void ToolBridge::Close() {
  if (!impl_ || impl_->closed) return;
  impl_->closed = true;
  // The server must be closed before the wait, since the task ends only when Serve returns.
  impl_->server->Close();
  (void)impl_->tasks.Wait();
}

std::string ToolBridge::URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/" + token_ + "/mcp"; }

std::string ToolBridge::Config() const {
  return base::Marshal(Json{{"mcpServers", Json{{"qvl", Json{{"type", "http"}, {"url", URL()}}}}}});
}

void ToolBridge::Serve(net::ResponseWriter& w, net::Request& r) {
  auto body = net::PostBody(w, r, kMaxRequest);
  if (!body) return;
  auto parsed = base::Unmarshal(*body);
  if (!parsed || !parsed->is_object()) {
    w.WriteHeader(400);
    return;
  }
  const Json& req = *parsed;
  // An absent id differs from a null one: {"id":null} gets a full reply, while a message without
  // the key gets 202 and its method is not run, not even tools/call.
  const Json* id = req.find("id");
  if (id == nullptr) {  // a notification: nothing to answer
    w.WriteHeader(202);
    return;
  }
  const Json& method = req["method"];
  if (!method.is_string()) {
    w.WriteHeader(400);
    return;
  }
  Answer a = Respond(r.Context(), method.as_string(), req["params"]);
  Json::Object reply;
  reply.emplace_back("jsonrpc", "2.0");
  reply.emplace_back("id", *id);
  // A null error marks success, so the reply holds either a result or an error, never both. Both
  // go out with status 200.
  if (a.error.is_null()) {
    reply.emplace_back("result", std::move(a.result));
  } else {
    reply.emplace_back("error", std::move(a.error));
  }
  (void)runnerkit::WriteJSONAs(w, 200, "application/json", Json(std::move(reply)));
}

ToolBridge::Answer ToolBridge::Respond(const Context& ctx, const std::string& method, const Json& params) {
  auto error = [](int code, std::string message) {
    Answer a;
    a.error = Json{{"code", code}, {"message", std::move(message)}};
    return a;
  };
  if (method == "ping") return {Json::object(), Json()};
  if (method == "initialize") {
    std::string version = params["protocolVersion"].is_string() ? params["protocolVersion"].as_string() : "";
    // The client's own version is echoed, so "2024-11-05" comes back as it was sent; this default
    // covers one that is missing, empty or not a string.
    if (version.empty()) version = "2025-03-26";
    return {Json{{"protocolVersion", version},
                 {"capabilities", Json{{"tools", Json::object()}}},
                 {"serverInfo", Json{{"name", "qvl"}, {"version", "1"}}}},
            Json()};
  }
  if (method == "tools/list") {
    Json::Array list;
    for (const auto& t : tools_) {
      list.push_back(Json{{"name", t.Name},
                          {"description", t.Description},
                          {"inputSchema", t.Parameters.is_null() ? Json::object() : t.Parameters}});
    }
    return {Json{{"tools", Json(std::move(list))}}, Json()};
  }
  if (method == "tools/call") {
    const Json& name = params["name"];
    if (!params.is_object() || !name.is_string() || name.as_string().empty()) {
      return error(-32602, "tools/call needs a name");
    }
    if (!call_) return error(-32601, "no tools are served on this turn");
    // The lock is held through call_, which keeps tool calls in single file and makes the ids
    // bridge-1, bridge-2 follow the order in which calls got the lock.
    std::lock_guard lock(mu_);
    ++calls_;
    message::ToolCall tc;
    tc.ID = "bridge-" + std::to_string(calls_);
    tc.Name = name.as_string();
    const Json* args = params.find("arguments");
    tc.Args = args == nullptr || args->is_null() ? std::string() : base::Marshal(*args);
    message::Part part = call_(ctx, tc);
    // A tool that fails is still a JSON-RPC result, with isError true; error objects are for calls
    // that could not be run.
    return {Json{{"content", Json::array({Json{{"type", "text"}, {"text", part.Content}}})}, {"isError", part.IsError}},
            Json()};
  }
  return error(-32601, "this server does not know " + method);
}

}  // namespace qvl::claude
