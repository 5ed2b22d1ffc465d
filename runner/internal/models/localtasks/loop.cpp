/*
 * Runs a chat model step by step, executing the tools it asks for, until it replies in plain text.
 * The only state is the conversation list: each step sends it whole, then appends the model's
 * reply and one tool message per call. Calls recovered from text join the structured ones early,
 * so both take the same path afterwards. A failed chat, a refused slot or a cancelled context ends
 * the run, while an ordinary tool failure goes back to the model as text.
 */
#include "runner/internal/models/localtasks/loop.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "platform/base/text.hpp"
#include "runner/internal/foundation/secretmask/secretmask.hpp"
#include "runner/internal/models/localtasks/tools.hpp"

namespace qvl::localtasks {

using base::Json;

// The prompt names tools in prose, so renaming one of them means changing this text as well.
std::string SystemPrompt(std::string_view workspace) {
  return "You are a careful coding assistant working in the repository \"" + std::string(workspace) +
         "\" on the user's machine.\n"
         "You can only act through the tools. Paths are relative to the repository root.\n"
         "How to work:\n"
         "1. Explore first: list_files, search_repo and read_file. Never guess a path or an API; look it up.\n"
         "2. You cannot write files. To change code, call propose_edit (exact unique snippet replace) or "
         "propose_file (whole file). The human reviews and applies the diff.\n"
         "3. When a check helps, call run_command with a whitelisted test or build command. The repository is "
         "read-only inside that container.\n"
         "4. Call one tool at a time and read its result before the next step.\n"
         "5. When done, reply without a tool call: a short summary of what you found and what you proposed, and "
         "anything the human should check.";
}

// Any failed check returns nullopt, and RunLoop then takes the text as the model's final answer.
// Prose before or after the object is enough to refuse it.
std::optional<SalvagedCall> salvageCall(std::string_view content) {
  std::string text = base::TrimSpace(content);
  std::string_view t = text;
  // The longer opening is tested first, otherwise "json" would stay in front of the object. For
  // "```json\n```" the prefix and suffix both go, and the trimmed rest is empty, so there is no
  // call.
  if (t.starts_with("```json")) t.remove_prefix(7);
  if (t.starts_with("```")) t.remove_prefix(3);
  if (t.ends_with("```")) t.remove_suffix(3);
  const std::string body = base::TrimSpace(t);
  // The empty test has to come first, since front() and back() need at least one character.
  if (body.empty() || body.front() != '{' || body.back() != '}') return std::nullopt;
  auto doc = base::Unmarshal(body);
  if (!doc || !doc->is_object()) return std::nullopt;
  const Json* name = doc->find("name");
  if (name == nullptr || !name->is_string() || name->as_string().empty()) return std::nullopt;
  const std::vector<std::string> names = ToolNames();
  if (std::find(names.begin(), names.end(), name->as_string()) == names.end()) return std::nullopt;
  // A member of the wrong kind does not decode into the record's object.
  const Json* args = doc->find("arguments");
  const Json* params = doc->find("parameters");
  // Null counts as absent. Any other kind, such as an array, refuses the whole call even when the
  // second member is a usable object.
  if ((args != nullptr && !args->is_object() && !args->is_null()) ||
      (params != nullptr && !params->is_object() && !params->is_null())) {
    return std::nullopt;
  }
  SalvagedCall out{.name = name->as_string(), .arguments = Json::object()};
  // Presence decides, not content: an empty `arguments` object still wins over a filled
  // `parameters`.
  if (args != nullptr && args->is_object()) {
    out.arguments = *args;
  } else if (params != nullptr && params->is_object()) {
    out.arguments = *params;
  }
  return out;
}

Result<std::string> RunLoop(const Context& ctx, localai::Chat& chat, std::string_view model,
                            std::string_view workspace, std::string_view task, Tools& tools, int max_steps,
                            const LoopHooks& hooks) {
  std::vector<localai::ChatMessage> conversation = {
      {.Role = "system", .Content = SystemPrompt(workspace), .ToolCalls = {}, .ToolName = ""},
      {.Role = "user", .Content = std::string(task), .ToolCalls = {}, .ToolName = ""}};
  const Json defs = Definitions();
  const int limit = max_steps < 1 ? 16 : max_steps;
  for (int step = 1; step <= limit; ++step) {
    if (auto err = ctx.Err()) return Fail(*err);
    // Starts as a no-op so that it can be called below without a check, whether the hook is
    // missing or hands back an empty function.
    std::function<void()> release = [] {};
    if (hooks.acquire) {
      auto slot = hooks.acquire(ctx);
      if (!slot) return Fail(slot.error());
      if (*slot) release = std::move(*slot);
    }
    auto reply = chat.Ask(ctx, {.Model = std::string(model),
                                .Messages = conversation,
                                .Tools = defs,
                                .Stream = false,
                                .Options = {{"temperature", Json(0.2)}, {"num_ctx", Json(16384)}},
                                .Format = "",
                                .KeepAlive = ""});
    // The slot is given back before the reply is looked at, so a failed request frees it too and
    // tools run without holding it.
    release();
    if (!reply) return Fail(reply.error());
    localai::ChatMessage msg = std::move(*reply);
    if (msg.ToolCalls.empty()) {
      if (auto call = salvageCall(msg.Content)) {
        msg.ToolCalls.push_back({.Name = call->name, .Arguments = std::move(call->arguments)});
        // The call now stands in ToolCalls; leaving the text as well would put it in the history
        // twice and report it through onMessage.
        msg.Content.clear();
      }
    }
    msg.Role = "assistant";
    msg.ToolName.clear();
    // Appended before the tools run, because their answers have to follow the message that called
    // them.
    conversation.push_back(msg);
    const std::string said = base::TrimSpace(msg.Content);
    if (msg.ToolCalls.empty()) {
      if (hooks.onMessage) hooks.onMessage(step, said);
      return said;
    }
    if (!said.empty() && hooks.onMessage) hooks.onMessage(step, said);
    for (const localai::ToolCall& call : msg.ToolCalls) {
      // Hooks and tools get an object in every case; arguments of another kind become an empty
      // one.
      const Json args = call.Arguments.is_object() ? call.Arguments : Json::object();
      if (hooks.onCall) hooks.onCall(step, call.Name, args);
      const auto began = std::chrono::steady_clock::now();
      auto answer = tools.Call(ctx, call.Name, args);
      const auto took =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
      std::string text;
      if (answer) {
        text = std::move(*answer);
        if (hooks.onResult) hooks.onResult(step, call.Name, text, nullptr, took);
      } else {
        if (hooks.onResult) hooks.onResult(step, call.Name, "", &answer.error(), took);
        // A failure that is not a tool error, under a cancelled context, is taken as the
        // cancellation and ends the run. Otherwise the model reads the error and can try something
        // else.
        if (!IsToolError(answer.error()) && ctx.Done()) return Fail(*ctx.Err());
        text = "ERROR: " + answer.error().Message();
      }
      // The model may run on another machine (OLLAMA_HOST): what a tool read
      // reaches it with its secrets masked; the task's own record keeps it raw.
      conversation.push_back(
          {.Role = "tool", .Content = secretmask::Mask(text).text, .ToolCalls = {}, .ToolName = call.Name});
    }
  }
  // Reached only when the last permitted step still called tools; those calls have already run.
  return Failf("stopped after {} steps without a final answer; the proposals so far are kept", limit);
}

}  // namespace qvl::localtasks
