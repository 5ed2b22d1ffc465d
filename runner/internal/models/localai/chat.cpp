/*
 * Sends one chat question as a single POST and turns the answer into a message or an error. Ask
 * has ChatBody build the JSON, sends it through the shared client, and passes only a status-200
 * body to DecodeChatReply. Any other status becomes an error made from the server's own text or
 * from the status line. No state changes between calls, so each request carries the whole
 * conversation in its messages.
 */
#include "runner/internal/models/localai/chat.hpp"

#include "platform/base/text.hpp"
#include "platform/net/client.hpp"
#include "platform/net/http.hpp"

namespace qvl::localai {

// Optional keys are left out when unset, not sent as null or empty. Keys are added in the order
// they are to appear in the body.
base::Json ChatBody(const ChatRequest& req) {
  base::Json j = base::Json::object();
  j["model"] = req.Model;
  base::Json msgs = base::Json::array();
  for (const ChatMessage& m : req.Messages) {
    base::Json one{{"role", m.Role}, {"content", m.Content}};
    if (!m.ToolCalls.empty()) {
      base::Json calls = base::Json::array();
      for (const ToolCall& c : m.ToolCalls) {
        // Arguments that are not an object, null included, go out as {} so that the key is present
        // with an object in it.
        calls.push_back(base::Json{
            {"function", base::Json{{"name", c.Name},
                                    {"arguments", c.Arguments.is_object() ? c.Arguments : base::Json::object()}}}});
      }
      one["tool_calls"] = std::move(calls);
    }
    if (!m.ToolName.empty()) one["tool_name"] = m.ToolName;
    msgs.push_back(std::move(one));
  }
  j["messages"] = std::move(msgs);
  if (!req.Tools.is_null()) j["tools"] = req.Tools;
  // The request's own Stream flag is ignored: DecodeChatReply parses the body as one document,
  // which a streamed answer would not be.
  j["stream"] = false;
  if (!req.Options.empty()) j["options"] = base::Json(req.Options);
  if (!req.Format.empty()) j["format"] = req.Format;
  if (!req.KeepAlive.empty()) j["keep_alive"] = req.KeepAlive;
  return j;
}

// Strict about the message object, lenient inside it: a role or content that is missing or not a
// string stays empty, and the reply still succeeds.
Result<ChatMessage> DecodeChatReply(std::string_view body) {
  auto doc = base::Unmarshal(body);
  if (!doc) return Fail(Wrapf(doc.error(), "ollama: unreadable reply"));
  const base::Json* msg = doc->is_object() ? doc->find("message") : nullptr;
  if (msg == nullptr || !msg->is_object()) return Fail(Errorf("ollama: unreadable reply: no message"));
  ChatMessage m;
  if (const base::Json* r = msg->find("role"); r != nullptr && r->is_string()) m.Role = r->as_string();
  if (const base::Json* c = msg->find("content"); c != nullptr && c->is_string()) m.Content = c->as_string();
  if (const base::Json* calls = msg->find("tool_calls"); calls != nullptr && calls->is_array()) {
    for (const base::Json& call : calls->as_array()) {
      const base::Json* fn = call.is_object() ? call.find("function") : nullptr;
      if (fn == nullptr || !fn->is_object()) continue;
      ToolCall tc;
      if (const base::Json* n = fn->find("name"); n != nullptr && n->is_string()) tc.Name = n->as_string();
      if (tc.Name.empty()) continue;
      const base::Json* args = fn->find("arguments");
      tc.Arguments = args != nullptr && args->is_object() ? *args : base::Json::object();
      m.ToolCalls.push_back(std::move(tc));
    }
  }
  return m;
}

OllamaChat::OllamaChat(std::string base, std::shared_ptr<const net::Client> http, std::string token)
    : base_(std::string(base::TrimSuffix(base, "/"))), http_(std::move(http)), token_(std::move(token)) {
  if (!http_) http_ = std::make_shared<net::Client>();
}

Result<ChatMessage> OllamaChat::Ask(const Context& ctx, const ChatRequest& req) {
  net::ClientRequest r;
  r.method = "POST";
  r.url = base_ + "/api/chat";
  r.body = base::Marshal(ChatBody(req));
  r.header.Set("Content-Type", "application/json");
  if (!token_.empty()) r.header.Set("Authorization", "Bearer " + token_);
  r.timeout = std::chrono::seconds(600);
  r.max_body = kMaxChatReply;
  auto resp = http_->Do(ctx, r);
  if (!resp) return Fail(Wrapf(resp.error(), "local model unreachable at {}", base_));
  if (resp->status == 200) return DecodeChatReply(resp->body);
  // An error body such as {"error":"x"} becomes "ollama: x". A body that is not JSON, or has no
  // non-empty error string, falls through to the status code and its text.
  auto doc = base::Unmarshal(resp->body);
  if (doc && doc->is_object()) {
    if (const base::Json* e = doc->find("error"); e != nullptr && e->is_string() && !e->as_string().empty()) {
      return Fail(Error("ollama: " + e->as_string()));
    }
  }
  return Fail(Errorf("ollama answered {} {}", resp->status, net::StatusText(resp->status)));
}

}  // namespace qvl::localai
