// The direct road to an OpenAI-compatible Chat Completions server.
#include <utility>

#include "platform/base/text.hpp"
#include "runner/internal/models/roads/exchange.hpp"
#include "runner/internal/models/roads/roads.hpp"

namespace qvl::roads {

using base::Json;

// Turns a tool call's stored arguments into the string this dialect wants in `arguments`. Blank
// input becomes "{}", so the field is never empty. Input that is itself a JSON string is unwrapped
// once: "\"{\\\"a\\\":1}\"" gives {"a":1}. Anything else, broken JSON included, goes out as it
// came, outer spaces too.
std::string ArgumentsString(std::string_view raw) {
  std::string trimmed = base::TrimSpace(raw);
  if (trimmed.empty()) return "{}";
  if (auto v = base::Unmarshal(trimmed); v && v->is_string()) return v->as_string();
  return std::string(raw);
}

ChatModel::ChatModel(std::string base, std::string key, std::string model, bool local, ratelimit::Client http)
    : base_(std::move(base)), key_(std::move(key)), model_(std::move(model)), local_(local), http_(std::move(http)) {}

// One stored message can become several here, since each tool result is its own message. Results
// are pushed during the walk over the parts and the message's text or calls after it, so a message
// holding both sends its results first. A message with neither text nor calls adds nothing more.
// Object keys are written in alphabetical order throughout; keep that when adding one.
Json ChatModel::Request(std::string_view model, const std::vector<message::Message>& messages,
                        const std::vector<message::ToolDef>& tools, int max_tokens) {
  Json::Array out;
  for (const auto& m : messages) {
    std::string text;
    Json::Array calls;
    for (const auto& p : m.Content) {
      if (p.Type == message::kText) {
        text += p.Text;
      } else if (p.Type == message::kToolCall) {
        calls.push_back(Json{{"function", Json{{"arguments", ArgumentsString(p.Args)}, {"name", p.Name}}},
                             {"id", p.ID},
                             {"type", "function"}});
      } else if (p.Type == message::kToolResult) {
        // A result is a message of its own, sent at once; its error flag
        // has no place in this dialect.
        out.push_back(Json{{"content", p.Content}, {"role", "tool"}, {"tool_call_id", p.ID}});
      }
    }
    if (!calls.empty()) {
      // Calls without any text send a null content, not an empty string.
      out.push_back(Json{{"content", text.empty() ? Json() : Json(text)},
                         {"role", m.Role},
                         {"tool_calls", Json(std::move(calls))}});
    } else if (!text.empty()) {
      out.push_back(Json{{"content", text}, {"role", m.Role}});
    }
  }
  Json::Object o;
  if (max_tokens > 0) o.emplace_back("max_tokens", max_tokens);
  o.emplace_back("messages", Json(std::move(out)));
  o.emplace_back("model", std::string(model));
  o.emplace_back("stream", true);
  // Without this option a streamed answer carries no token counts.
  o.emplace_back("stream_options", Json{{"include_usage", true}});
  if (!tools.empty()) {
    Json::Array defs;
    for (const auto& t : tools) {
      Json::Object fn;
      if (!t.Description.empty()) fn.emplace_back("description", t.Description);
      fn.emplace_back("name", t.Name);
      // A tool without parameters still sends an object, {}, because the field is always present
      // here.
      fn.emplace_back("parameters", t.Parameters.is_null() ? Json::object() : base::SortKeys(t.Parameters));
      defs.push_back(Json{{"function", Json(std::move(fn))}, {"type", "function"}});
    }
    o.emplace_back("tools", Json(std::move(defs)));
  }
  return Json(std::move(o));
}

// Sends the conversation and turns each way it can fail into a sentence for the person. The result
// holds either an error set here or whatever the decoder gathered.
message::StreamResult ChatModel::Stream(const Context& ctx, const std::vector<message::Message>& messages,
                                        const std::vector<message::ToolDef>& tools,
                                        const message::DeltaFunc& on_delta) {
  message::StreamResult out;
  auto req = internal::StreamRequest(base_ + "/chat/completions", Request(model_, messages, tools, max_tokens_));
  if (!req) {
    out.error = req.error();
    return out;
  }
  // DirectModel gives a local model no key, so such a request goes out without the header.
  if (!key_.empty()) req->header.Set("Authorization", "Bearer " + key_);

  auto ex = internal::Send(ctx, http_, std::move(*req), stream::DecodeChatCompletions, on_delta);
  if (ex.status == 0) {
    // A cancelled context is not the server's fault, so the hint about starting Ollama is kept for
    // a real failure to connect.
    if (local_ && !ctx.Done()) {
      out.error = Errorf(
          "could not reach the local model at {}: {} (is Ollama running? `ollama serve`, or point LOCAL_LLM_URL / "
          "--base-url at your server)",
          base_, ex.no_answer->Message());
    } else {
      out.error = Wrap(*ex.no_answer, fmt::format("could not reach the model at {}", base_));
    }
    return out;
  }
  if (ex.status != 200) {
    std::string detail = base::TrimSpace(ex.refusal);
    // A JSON refusal is reduced to the text of its `error` field. If the body is no object, or
    // `error` is absent, null or has no text, the trimmed body stays as the detail.
    if (auto v = base::Unmarshal(ex.refusal); v && v->is_object()) {
      if (const Json* e = v->find("error"); e != nullptr && !e->is_null()) {
        std::string text = stream::ErrorText(*e);
        if (!text.empty()) detail = text;
      }
    }
    detail = internal::CutDetail(detail);
    // This comes before the status checks, since the advice to pick another model helps whatever
    // status the server chose.
    if (detail.find("does not support tools") != std::string::npos) {
      out.error = Errorf("{}: {}. qvl code needs a model with tool calling; `ollama list` and pick one whose "
                         "capabilities include tools (for example qwen2.5-coder)",
                         model_, detail);
    } else if (ex.status == 401 && !key_.empty()) {
      // Only said when a key was sent; a 401 without one gets the general sentence below.
      out.error = Errorf("the model at {} refused the key: {}", base_, detail);
    } else {
      out.error = Errorf("the model at {} answered {}: {}", base_, ex.status, detail);
    }
    return out;
  }
  // A stream that broke after its 200 also comes this way, with its error and the part that
  // arrived.
  out = std::move(ex.got);
  out.reply.Provider = local_ ? "local" : "compatible";
  return out;
}

}  // namespace qvl::roads
