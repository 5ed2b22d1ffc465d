// One chat question to a local model server in Ollama's dialect.
//
//   localai::OllamaChat chat(base_url);
//   auto reply = chat.Ask(ctx, {.Model = "granite4:tiny-h",
//                               .Messages = {{.Role = "user", .Content = "hi"}}});
//   if (reply) use(reply->Content);
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"

namespace qvl::net {
class Client;
}

namespace qvl::localai {

// One call of a tool that a model asks for: the tool's name and its
// arguments (an object; an empty object when the model gave none).
struct ToolCall {
  std::string Name{};
  base::Json Arguments{};
};

// One message of a chat. `ToolCalls` are the calls an assistant message
// asks for; `ToolName` names the tool that answers on a "tool" message.
struct ChatMessage {
  std::string Role{};
  std::string Content{};
  std::vector<ToolCall> ToolCalls{};
  std::string ToolName{};
};

// One chat request.
struct ChatRequest {
  std::string Model{};
  std::vector<ChatMessage> Messages{};
  base::Json Tools{};  // null: none
  bool Stream = false;
  std::map<std::string, base::Json> Options{};  // such as num_predict
  std::string Format{};                          // "json", or empty
  std::string KeepAlive{};                       // such as "1m", or empty
};

// A chat with a model.
class Chat {
 public:
  virtual ~Chat() = default;
  // The model's reply message.
  [[nodiscard]] virtual Result<ChatMessage> Ask(const Context& ctx, const ChatRequest& req) = 0;
};

// The most of a chat answer read: 8 MiB.
inline constexpr size_t kMaxChatReply = size_t{8} << 20;

// A chat over a local model server's /api/chat. The stream is always off.
class OllamaChat : public Chat {
 public:
  // `base` without a trailing "/" matters not; `http` null: a client with a
  // 600 s limit; `token` set: sent as a bearer token.
  explicit OllamaChat(std::string base, std::shared_ptr<const net::Client> http = nullptr, std::string token = "");
  [[nodiscard]] Result<ChatMessage> Ask(const Context& ctx, const ChatRequest& req) override;

 private:
  std::string base_;
  std::shared_ptr<const net::Client> http_;
  std::string token_;
};

// The request's JSON body (stream off); a message's `tool_calls` and
// `tool_name` are written only when set.
[[nodiscard]] base::Json ChatBody(const ChatRequest& req);
// The reply message of a status-200 answer, with its tool calls (a call
// without a name is dropped; arguments that are not an object read as an
// empty object): "ollama: unreadable reply: %w" when it has no message
// object.
[[nodiscard]] Result<ChatMessage> DecodeChatReply(std::string_view body);

}  // namespace qvl::localai
