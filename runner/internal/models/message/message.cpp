/*
 * Builds, inspects and converts the messages exchanged with a model road. A finished reply becomes
 * an assistant message through `AnswerMessage`, and the `ToJSON` and `FromJSON` overloads carry
 * messages, parts and tool definitions to JSON and back. A call's arguments change form on the
 * way: raw text in memory, an embedded value in JSON, compact text after reading. The functions
 * keep no state of their own, though `InUse` asks live road objects where they forward to.
 */
#include "runner/internal/models/message/message.hpp"

#include <utility>

#include "platform/base/json_map.hpp"
#include "platform/base/text.hpp"

namespace qvl::message {

using base::Json;

Part Part::TextPart(std::string text) {
  Part p;
  p.Type = std::string(kText);
  p.Text = std::move(text);
  return p;
}

Part Part::CallPart(std::string id, std::string name, std::string args) {
  Part p;
  p.Type = std::string(kToolCall);
  p.ID = std::move(id);
  p.Name = std::move(name);
  p.Args = std::move(args);
  return p;
}

Part Part::ResultPart(std::string id, std::string name, std::string content, bool is_error) {
  Part p;
  p.Type = std::string(kToolResult);
  p.ID = std::move(id);
  p.Name = std::move(name);
  p.Content = std::move(content);
  p.IsError = is_error;
  return p;
}

Message Message::Text(std::string_view role, std::string text) {
  Message m;
  m.Role = std::string(role);
  m.Content.push_back(Part::TextPart(std::move(text)));
  return m;
}

std::string Message::JoinedText() const {
  std::string out;
  for (const auto& p : Content) {
    if (p.Type == kText) out += p.Text;
  }
  return out;
}

Model* InUse(Model* m) {
  // A forwarder that forwards to itself would loop; a bounded walk keeps a
  // wrong wiring from hanging the session.
  for (int i = 0; i < 16 && m != nullptr; ++i) {
    // The cast goes sideways from `Model` to `Forwarder`, two unrelated interfaces, so it finds a
    // forwarder only when the object derives from both.
    auto* f = dynamic_cast<Forwarder*>(m);
    if (f == nullptr) return m;
    Model* next = f->Current();
    if (next == nullptr || next == m) return m;
    m = next;
  }
  // Reached with null when `m` was null, or after 16 hops with the road the walk has come to,
  // which may still be a forwarder.
  return m;
}

bool IsBlank(std::string_view s) {
  while (!s.empty()) {
    auto [r, n] = base::DecodeRune(s);
    if (!base::IsSpace(r)) return false;
    // Advances by the decoded width, so a white-space character of several bytes is taken whole.
    s.remove_prefix(n);
  }
  return true;
}

std::optional<Message> AnswerMessage(const Reply& reply) {
  Message m;
  m.Role = std::string(kAssistant);
  // Blankness decides only whether the text is kept; kept text is not trimmed.
  if (!IsBlank(reply.Text)) m.Content.push_back(Part::TextPart(reply.Text));
  for (const auto& c : reply.Calls) m.Content.push_back(Part::CallPart(c.ID, c.Name, c.Args));
  if (m.Content.empty()) return std::nullopt;
  return m;
}

Json ArgsValue(std::string_view args) {
  std::string trimmed = base::TrimSpace(args);
  if (trimmed.empty()) return Json::object();
  auto v = base::Unmarshal(trimmed);
  if (v) return std::move(*v);
  // The fallback uses `args`, not `trimmed`, so text that does not parse keeps its outer spaces.
  return Json(std::string(args));
}

Json ToJSON(const Part& p) {
  Json::Object o;
  o.reserve(4);
  o.emplace_back("type", p.Type);
  if (!p.Text.empty()) o.emplace_back("text", p.Text);
  if (!p.ID.empty()) o.emplace_back("id", p.ID);
  if (!p.Name.empty()) o.emplace_back("name", p.Name);
  // `Args` holding only spaces is not empty, so it is written as {} and reads back as "{}".
  if (!p.Args.empty()) o.emplace_back("args", ArgsValue(p.Args));
  if (!p.Content.empty()) o.emplace_back("content", p.Content);
  if (p.IsError) o.emplace_back("isError", true);
  return Json(std::move(o));
}

Json ToJSON(const Message& m) {
  Json::Array parts;
  parts.reserve(m.Content.size());
  for (const auto& p : m.Content) parts.push_back(ToJSON(p));
  Json::Object o;
  o.emplace_back("role", m.Role);
  o.emplace_back("content", Json(std::move(parts)));
  return Json(std::move(o));
}

Json ToJSON(const std::vector<Message>& messages) {
  Json::Array out;
  out.reserve(messages.size());
  for (const auto& m : messages) out.push_back(ToJSON(m));
  return Json(std::move(out));
}

Json ToJSON(const ToolDef& t) {
  Json::Object o;
  o.emplace_back("name", t.Name);
  if (!t.Description.empty()) o.emplace_back("description", t.Description);
  o.emplace_back("parameters", t.Parameters.is_null() ? Json::object() : t.Parameters);
  return Json(std::move(o));
}

Result<> FromJSON(const Json& v, Part& p) {
  Json args;
  base::ObjectMapper m(v, "Part");
  m.Map("type", p.Type)
      .Map("text", p.Text)
      .Map("id", p.ID)
      .Map("name", p.Name)
      .Map("args", args)
      .Map("content", p.Content)
      .Map("isError", p.IsError);
  if (auto r = m.Done(); !r) return r;
  // A null value becomes an empty string. Other values are written out compactly, so { "a": 1 } is
  // kept as {"a":1}.
  p.Args = args.is_null() ? std::string() : base::Marshal(args);
  return Ok();
}

Result<> FromJSON(const Json& v, Message& msg) {
  base::ObjectMapper m(v, "Message");
  m.Map("role", msg.Role).Map("content", msg.Content);
  return m.Done();
}

Result<> FromJSON(const Json& v, ToolDef& t) {
  base::ObjectMapper m(v, "ToolDef");
  m.Map("name", t.Name).Map("description", t.Description).Map("parameters", t.Parameters);
  return m.Done();
}

Result<std::vector<Message>> MessagesFromJSON(const Json& v) {
  std::vector<Message> out;
  if (auto r = base::FromJSON(v, out); !r) return Fail(r.error());
  return out;
}

}  // namespace qvl::message
