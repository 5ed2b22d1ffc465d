/*
 * Serves the tools offered with a turn to a command-line agent over JSON-RPC on loopback, and
 * passes calls to them out through the `emit` callback. Start checks the tools, listens, writes
 * the agent's configuration and starts the server; serve admits and parses a request, and answer
 * deals with it. A tools/call waits in relay, as a Slot in `pending_`, until Resolve, Close, the
 * time limit or the end of the request frees it. Registry maps a run id to its bridge, so an
 * answer arriving by another route finds the waiting call.
 */
#include "runner/internal/workspaces/clichat/clichat.hpp"

#include <fmt/format.h>

#include <condition_variable>

#include "platform/base/crypto.hpp"
#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/base/wake.hpp"
#include "platform/net/http.hpp"
#include "platform/net/loopback.hpp"
#include "platform/net/server.hpp"
#include "platform/safego/safego.hpp"

namespace qvl::clichat {

namespace {

using base::Json;

constexpr size_t kMaxTools = 64;

// Takes 1 to 64 characters, the first a lowercase letter: "read_file2" passes, while "2files",
// "_x" and "Read" do not. The empty check must come first, as n[0] is read after it.
bool toolName(std::string_view n) {
  if (n.empty() || n.size() > 64 || n[0] < 'a' || n[0] > 'z') return false;
  for (char c : n) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// A tool that fails still gives a normal result, with `isError` set, so the agent can read the
// reason; rpcError is for requests the server cannot carry out at all.
Json textResult(std::string text, bool is_error) {
  Json r = Json::object();
  r["content"] = Json::array({Json{{"type", "text"}, {"text", std::move(text)}}});
  r["isError"] = is_error;
  return r;
}

Json rpcError(int code, std::string message) {
  return Json{{"error", Json{{"code", code}, {"message", std::move(message)}}}};
}

}  // namespace

// Null gives an empty list. A missing name passes here as "" and is refused by Validate, while a
// description that is not text is ignored.
Result<std::vector<ToolDef>> FromJSON(const Json& list) {
  std::vector<ToolDef> out;
  if (list.is_null()) return out;
  if (!list.is_array()) return Failf("clientTools must be a list");
  for (const auto& item : list.as_array()) {
    if (!item.is_object()) return Failf("clientTools: each tool is an object");
    ToolDef d;
    const Json* name = item.find("name");
    if (name != nullptr && !name->is_string()) return Failf("clientTools: a tool's name is text");
    if (name != nullptr) d.Name = name->as_string();
    if (const Json* desc = item.find("description"); desc != nullptr && desc->is_string()) {
      d.Description = desc->as_string();
    }
    if (const Json* p = item.find("parameters"); p != nullptr) d.Parameters = *p;
    out.push_back(std::move(d));
  }
  return out;
}

Result<> Validate(const std::vector<ToolDef>& defs) {
  if (defs.size() > kMaxTools) return Failf("clientTools: at most {} tools per turn", kMaxTools);
  std::set<std::string, std::less<>> seen;
  for (const auto& d : defs) {
    if (!toolName(d.Name)) {
      return Failf("clientTools: {} is not a tool name (lowercase letters, digits and _)", base::Quote(d.Name));
    }
    if (!seen.insert(d.Name).second) return Failf("clientTools: {} offered twice", base::Quote(d.Name));
  }
  return Ok();
}

// A missing id stays unset, which serve reads as a notification. A missing method stays "" and
// ends as an unknown method. `params` may be of any JSON type, so its readers check that it is an
// object.
Result<RPCRequest> parseRequest(std::string_view body) {
  auto j = base::Unmarshal(body);
  if (!j) return Fail(j.error());
  if (!j->is_object()) return Failf("a JSON-RPC request is one object");
  RPCRequest req;
  if (const Json* id = j->find("id"); id != nullptr) req.id = *id;
  if (const Json* m = j->find("method"); m != nullptr) {
    if (!m->is_string()) return Failf("method is text");
    req.method = m->as_string();
  }
  if (const Json* p = j->find("params"); p != nullptr) req.params = *p;
  return req;
}

// One call's answer: given at most once, by whoever took the call out of
// `pending_` under the bridge's lock.
struct Bridge::Slot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::pair<std::string, bool>> answer;
  void put(std::string text, bool is_error) {
    {
      // The answer is stored under the lock that relay holds while it checks for one, so the
      // wake-up cannot slip in between that check and the wait.
      std::lock_guard l(mu);
      answer.emplace(std::move(text), is_error);
    }
    cv.notify_all();
  }
};

// `stop` cancels the context the server runs under, and `group` lets Close wait until that task
// has ended.
struct Bridge::Serving {
  std::function<void()> stop;
  safego::Group group;
};

Bridge::~Bridge() { Close(); }

std::string Bridge::URL() const { return fmt::format("http://{}/mcp", addr_); }

std::vector<std::string> Bridge::ClaudeArgs() const {
  return {"--mcp-config", claude_config_, "--allowedTools", "mcp__qor"};
}

// The key travels in the environment and CodexArgs gives only the variable's name, which keeps the
// key out of the command line.
std::vector<std::string> Bridge::CodexEnv() const { return {std::string(kKeyEnv) + "=" + token_}; }

std::chrono::milliseconds Bridge::wait() const { return Wait.count() <= 0 ? std::chrono::minutes(10) : Wait; }

std::vector<std::string> Bridge::CodexArgs() const {
  // The agent's own limit is 30 seconds longer than the bridge's, so the bridge's time-out reply
  // comes first: the default 10 minutes give 630.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(wait() + std::chrono::seconds(30)).count();
  return {"-c", fmt::format("mcp_servers.qor.url={}", base::Quote(URL())),
          "-c", fmt::format("mcp_servers.qor.bearer_token_env_var={}", base::Quote(kKeyEnv)),
          "-c", fmt::format("mcp_servers.qor.tool_timeout_sec={}", secs),
          "-c", "mcp_servers.qor.startup_timeout_sec=30"};
}

// Taking the call out of `pending_` under the lock decides who answers: a second Resolve for the
// same id finds nothing and returns false. The slot is filled after `mu_` is released, so the two
// locks are never held together.
bool Bridge::Resolve(std::string_view call_id, std::string text, bool is_error) {
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard l(mu_);
    auto it = pending_.find(call_id);
    if (it == pending_.end()) return false;
    slot = std::move(it->second);
    pending_.erase(it);
  }
  slot->put(std::move(text), is_error);
  return true;
}

void Bridge::Close() {
  std::map<std::string, std::shared_ptr<Slot>, std::less<>> taken;
  {
    std::lock_guard l(mu_);
    // Set in the same locked step that empties `pending_`, so relay cannot add a call afterwards
    // that nobody would answer.
    closed_ = true;
    taken.swap(pending_);
  }
  for (auto& [_, slot] : taken) slot->put(std::string(kTurnEnded), true);
  if (server_) {
    // The calls just answered still write their replies; whatever else is
    // open is cut after a few seconds.
    auto [limit, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(5));
    (void)server_->Shutdown(limit);
    cancel();
    server_->Close();
  }
  if (serving_) {
    // The serving task uses a plain pointer to `server_`, so it must have ended before that member
    // is destroyed.
    serving_->stop();
    (void)serving_->group.Wait();
  }
  if (!config_dir_.empty()) {
    (void)base::RemoveAll(config_dir_);
    config_dir_.clear();
  }
}

Json Bridge::relay(const ToolDef& def, const Json& args, const Context& ctx) {
  std::string id;
  auto slot = std::make_shared<Slot>();
  {
    std::lock_guard l(mu_);
    // This check and the insert below share one lock; with a gap between them Close could miss the
    // new call, which would then wait out its full time.
    if (closed_) return textResult(std::string(kTurnEnded), true);
    id = fmt::format("qor-{}", ++seq_);
    pending_[id] = slot;
  }
  Json call = Json::object();
  call["type"] = "qvl_client_tool";
  call["callId"] = id;
  call["name"] = def.Name;
  if (!args.is_null()) call["args"] = args;
  // Sent only after the call is in `pending_`, so even an immediate answer finds it, and with no
  // lock held, so `emit_` may call Resolve itself.
  emit_(base::Marshal(call));
  // The end of the agent's request wakes the wait as an answer would; the
  // wake-up takes the slot's lock, so it cannot fall between the check of
  // Done and the wait.
  auto reg = WakeOnDone(ctx, slot->mu, slot->cv);
  std::unique_lock l(slot->mu);
  // A fixed end point, so early wake-ups of the condition variable do not lengthen the wait.
  const auto deadline = std::chrono::steady_clock::now() + wait();
  while (!slot->answer && !ctx.Done()) {
    if (slot->cv.wait_until(l, deadline) == std::cv_status::timeout) break;
  }
  // An answer that is there wins, even if the request ended at the same moment.
  if (slot->answer) return textResult(slot->answer->first, slot->answer->second);
  l.unlock();
  {
    std::lock_guard g(mu_);
    // From here a late Resolve for this id returns false instead of filling a slot nobody reads.
    pending_.erase(id);
  }
  // An answer put in the same instant as the time-out is dropped.
  return textResult(def.Name + ": the Quorvel window did not answer (closed, or the stream was lost)", true);
}

// Gives an object with either `result` or `error`; serve adds the version and the id around it.
Json Bridge::answer(const RPCRequest& req, const Context& ctx) {
  const std::string& m = req.method;
  if (m == "ping") return Json{{"result", Json::object()}};
  if (m == "initialize") {
    // The client's own protocol version is echoed back; this one serves only when the client names
    // none.
    std::string version = "2025-03-26";
    if (req.params.is_object()) {
      if (const Json* v = req.params.find("protocolVersion"); v != nullptr && v->is_string() && !v->as_string().empty()) {
        version = v->as_string();
      }
    }
    Json r = Json::object();
    r["protocolVersion"] = version;
    r["capabilities"] = Json{{"tools", Json::object()}};
    r["serverInfo"] = Json{{"name", "qor"}, {"version", "1"}};
    return Json{{"result", std::move(r)}};
  }
  if (m == "tools/list") {
    Json list = Json::array();
    for (const auto& d : defs_) {
      Json t = Json::object();
      t["name"] = d.Name;
      t["description"] = d.Description;
      // A tool offered without parameters still gets a schema, one that accepts any object.
      t["inputSchema"] = d.Parameters.is_null() ? Json{{"type", "object"}} : d.Parameters;
      list.push_back(std::move(t));
    }
    return Json{{"result", Json{{"tools", std::move(list)}}}};
  }
  if (m == "tools/call") {
    const Json* name = req.params.is_object() ? req.params.find("name") : nullptr;
    if (name == nullptr || !name->is_string() || name->as_string().empty()) {
      return rpcError(-32602, "tools/call needs a name");
    }
    // `params` is known to be an object here, since a name was found in it.
    const Json* args = req.params.find("arguments");
    for (const auto& d : defs_) {
      if (d.Name == name->as_string()) return Json{{"result", relay(d, args != nullptr ? *args : Json(), ctx)}};
    }
    return Json{{"result", textResult(name->as_string() + ": this tool is not offered on this turn", true)}};
  }
  return rpcError(-32601, "this server does not know " + m);
}

bool Bridge::admitted(const net::Request& r) const {
  // A page in a browser can reach a loopback port too: under a name that
  // resolves here (its Host names that name) or from its own origin.
  if (!net::IsLoopbackHostHeader(r.Host())) return false;
  const std::string origin = r.Header().Get("Origin");
  if (!origin.empty() && origin != "http://" + addr_ &&
      origin != "http://localhost:" + addr_.substr(addr_.rfind(':') + 1)) {
    return false;
  }
  std::string auth = r.Header().Get("Authorization");
  if (!base::HasPrefix(auth, "Bearer ")) return false;
  // The comparison takes the same time wherever the keys differ; 7 is the length of "Bearer ".
  return base::ConstantTimeEqual(base::TrimSpace(auth.substr(7)), token_);
}

void Bridge::serve(net::ResponseWriter& w, net::Request& r) {
  if (!admitted(r)) {
    w.WriteHeader(403);
    return;
  }
  if (r.Path() != "/mcp") {
    w.WriteHeader(404);
    return;
  }
  auto body = net::PostBody(w, r, kMaxBody);
  if (!body) return;
  auto req = parseRequest(*body);
  if (!req) {
    w.WriteHeader(400);
    return;
  }
  // A request without an id expects no reply, so it is accepted with an empty 202 and its method
  // is not run.
  if (!req->id) {
    w.WriteHeader(202);
    return;
  }
  Json reply = Json::object();
  reply["jsonrpc"] = "2.0";
  reply["id"] = *req->id;
  // For tools/call this blocks until relay returns, which can take the whole of wait().
  Json answered = answer(*req, r.Context());
  for (auto& [k, v] : answered.as_object()) reply[k] = std::move(v);
  w.Header().Set("content-type", "application/json");
  w.WriteHeader(200);
  (void)w.Write(base::Marshal(reply) + "\n");
}

Result<std::shared_ptr<Bridge>> Start(std::vector<ToolDef> defs, Bridge::Emit emit) {
  if (auto v = Validate(defs); !v) return Fail(v.error());
  // Only this machine may reach the bridge, and only with its random key.
  auto ln = net::Listen("127.0.0.1:0");
  if (!ln) return Fail(ln.error());
  std::shared_ptr<Bridge> b(new Bridge());
  b->addr_ = fmt::format("127.0.0.1:{}", ln->Port());
  b->token_ = base::RandomHex(16);
  b->defs_ = std::move(defs);
  b->emit_ = std::move(emit);
  // Claude Code's configuration, with the key, in a folder of its own that
  // only this user can enter.
  auto dir = base::MakeTempDir("qvl-qor-");
  if (!dir) return Fail(dir.error());
  b->config_dir_ = *dir;
  b->claude_config_ = base::Join(*dir, "mcp.json");
  Json qor = Json::object();
  qor["type"] = "http";
  qor["url"] = b->URL();
  qor["headers"] = Json{{"Authorization", "Bearer " + b->token_}};
  const Json cfg{{"mcpServers", Json{{"qor", std::move(qor)}}}};
  // The file holds the key, hence mode 0600. On failure the folder is removed and its name
  // cleared, so Close does not remove it again.
  if (auto wrote = base::WriteFileAtomic(b->claude_config_, base::Marshal(cfg), 0600); !wrote) {
    (void)base::RemoveAll(b->config_dir_);
    b->config_dir_.clear();
    return Fail(wrote.error());
  }
  // The handler gets a plain pointer: a shared one, held by a server the bridge owns, would keep
  // the bridge alive for ever.
  Bridge* raw = b.get();
  b->server_ = std::make_unique<net::Server>([raw](net::ResponseWriter& w, net::Request& r) { raw->serve(w, r); });
  b->serving_ = std::make_unique<Bridge::Serving>();
  auto [ctx, stop] = WithCancel(Context::Background());
  b->serving_->stop = stop;
  net::Server* server = b->server_.get();
  b->serving_->group.Go(ctx, "clichat/bridge", [server, listener = std::make_shared<net::Listener>(std::move(*ln))](
                                                   const Context& c) -> Result<> {
    (void)server->Serve(c, std::move(*listener));
    return Ok();
  });
  return b;
}

void Registry::Put(std::string_view run_id, std::shared_ptr<Bridge> b) {
  std::lock_guard l(mu_);
  runs_[std::string(run_id)] = std::move(b);
}

void Registry::Drop(std::string_view run_id) {
  std::lock_guard l(mu_);
  // Only the registry's share is given up; the bridge closes in its destructor once the last
  // holder lets go.
  if (auto it = runs_.find(run_id); it != runs_.end()) runs_.erase(it);
}

Result<> Registry::Resolve(std::string_view run_id, std::string_view call_id, std::string text, bool is_error) {
  std::shared_ptr<Bridge> b;
  {
    std::lock_guard l(mu_);
    auto it = runs_.find(run_id);
    if (it == runs_.end()) return Failf("no QOR tools are served on this run");
    // The copy keeps the bridge alive after the lock is released, even if Drop removes the run
    // meanwhile.
    b = it->second;
  }
  // This covers an unknown id as well as a call already answered, timed out or closed.
  if (!b->Resolve(call_id, std::move(text), is_error)) return Failf("no such call is waiting on this run");
  return Ok();
}

}  // namespace qvl::clichat
