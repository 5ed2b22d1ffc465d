// The conversation of a local AI coding task: a fixed system message and
// the person's task go to the model with the eight tools; each tool call it
// makes runs and its answer goes back; this repeats until the model answers
// without a tool call or the step limit is reached.
//
//   auto answer = localtasks::RunLoop(ctx, chat, "qwen2.5-coder:7b", "proj", task, tools, 16, hooks);
//   if (!answer) ... // the chat failed, the task was cancelled, or the steps ran out
//
// A small model often writes its call into the text instead of the chat
// API's structured field; a reply that is one JSON object (fenced or not)
// naming a known tool is run as that call.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "runner/internal/models/localai/chat.hpp"

namespace qvl::localtasks {

class Tools;

// What the loop reports while it runs; each hook may be empty.
struct LoopHooks {
  // Before a tool runs.
  std::function<void(int step, const std::string& tool, const base::Json& args)> onCall;
  // After it ran: its answer, or its error.
  std::function<void(int step, const std::string& tool, const std::string& answer, const Error* err,
                     std::chrono::milliseconds took)>
      onResult;
  // What the model says in a step (its final answer included).
  std::function<void(int step, const std::string& text)> onMessage;
  // A compute slot held around each model call: the release, or the error
  // that ends the loop.
  std::function<Result<std::function<void()>>(const Context& ctx)> acquire;
};

// The system message for a task in workspace `workspace`.
[[nodiscard]] std::string SystemPrompt(std::string_view workspace);

// Runs the conversation; the final answer, trimmed. A step limit below 1 is
// 16. Running out of steps fails with "stopped after %d steps without a
// final answer; the proposals so far are kept".
[[nodiscard]] Result<std::string> RunLoop(const Context& ctx, localai::Chat& chat, std::string_view model,
                                          std::string_view workspace, std::string_view task, Tools& tools,
                                          int max_steps, const LoopHooks& hooks);

// A tool call written as text: the content, trimmed, without a fence of
// three backquotes (with or without "json"), must be one JSON object whose
// `name` is a known tool; its arguments are `arguments`, else
// `parameters`, else an empty object.
struct SalvagedCall {
  std::string name;
  base::Json arguments;
};
[[nodiscard]] std::optional<SalvagedCall> salvageCall(std::string_view content);

}  // namespace qvl::localtasks
