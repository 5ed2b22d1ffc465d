// The control plane's completion door, as the summarizer asks it.
#include <fmt/format.h>

#include "platform/base/text.hpp"
#include "platform/net/client.hpp"
#include "runner/internal/memory/memory/memory.hpp"

namespace qvl::memory {

namespace {

// The cap on the answer body held in memory, for error bodies as well as completions.
constexpr size_t kMaxAnswer = size_t{4} << 20;
constexpr auto kTimeout = std::chrono::seconds(90);

// Two error shapes are known. With error and message both strings, message wins:
// {"error":"busy","message":"Try later"} gives "Try later", and an empty message falls back to
// error. With error an object, its message is used. Anything else, an unparsable body included,
// ends in the status number.
std::string errorText(std::string_view body, int status) {
  auto parsed = base::Unmarshal(body);
  if (parsed && parsed->is_object()) {
    const base::Json& j = *parsed;  // read only: a missing key must not be added
    const base::Json& err = j["error"];
    const base::Json& msg = j["message"];
    if (err.is_string() && msg.is_string()) {
      if (!msg.as_string().empty()) return msg.as_string();
      if (!err.as_string().empty()) return err.as_string();
    }
    if (err.is_object() && err["message"].is_string() && !err["message"].as_string().empty()) {
      return err["message"].as_string();
    }
  }
  return fmt::format("provider answered {}", status);
}

}  // namespace

// Tries three answer shapes in turn and returns the first that yields text; "" means none did,
// which Complete turns into a failure.
std::string ParseCompletion(std::string_view body) {
  auto parsed = base::Unmarshal(body);
  if (!parsed || !parsed->is_object()) return "";
  const base::Json& j = *parsed;
  std::string out;
  for (const auto& b : j["content"].as_array()) {
    const std::string& type = b["type"].as_string();
    // Blocks without a type count as text; other types are left out, and the remaining texts are
    // joined with no separator.
    if (type.empty() || type == "text") out += b["text"].as_string();
  }
  if (!out.empty()) return out;
  const base::Json& choices = j["choices"];
  if (choices.is_array() && !choices.empty()) {
    out = choices[0]["message"]["content"].as_string();
    if (!out.empty()) return out;
  }
  const base::Json& cands = j["candidates"];
  if (cands.is_array() && !cands.empty()) {
    for (const auto& p : cands[0]["content"]["parts"].as_array()) out += p["text"].as_string();
  }
  return out;
}

Result<std::string> CloudCompleter::Complete(const Context& ctx, std::string_view system, std::string_view user,
                                             int max_tokens) {
  base::Json msg = base::Json::object();
  msg["role"] = "user";
  msg["content"] = std::string(user);
  base::Json body = base::Json::object();
  body["model"] = model_;
  body["system"] = std::string(system);
  body["messages"] = base::Json::array({msg});
  body["maxTokens"] = max_tokens;
  net::ClientRequest req;
  req.method = "POST";
  req.url = base_ + "/api/llm/complete";
  req.header.Set("Content-Type", "application/json");
  req.header.Set("Authorization", "Bearer " + token_);
  req.header.Set("X-QX-Principal", "person");
  req.header.Set("X-QX-Purpose", "agent_background");
  req.body = base::Marshal(body);
  req.timeout = kTimeout;
  // Past 4 MiB the answer is cut, not refused.
  std::string answer;
  req.on_body = [&answer](std::string_view chunk) {
    // The size never passes kMaxAnswer, so the subtraction cannot wrap; a chunk that crosses the
    // limit adds only its head.
    answer.append(chunk.substr(0, kMaxAnswer - answer.size()));
    return answer.size() < kMaxAnswer;
  };
  auto resp = net::Client().Do(ctx, req);
  if (!resp) return Fail(resp.error());
  // The status is looked at before the body is parsed as a completion, so an error body never
  // becomes an answer.
  if (resp->status >= 400) return Fail(Error("llm: " + errorText(answer, resp->status)));
  std::string text = ParseCompletion(answer);
  // Whitespace alone counts as nothing, but a real answer is returned untrimmed.
  if (base::TrimSpace(text).empty()) return Fail(Error("llm: the model returned nothing"));
  return text;
}

}  // namespace qvl::memory
