// The provider-neutral words in which the coding agent talks to any model
// road: the conversation as `Message`s made of `Part`s, the tools offered as
// `ToolDef`s, the calls that come back as `ToolCall`s, streamed pieces as
// `Delta`s, one finished answer as a `Reply`, and the `Model` interface that
// every road implements.
//
// The JSON form of `Message`, `Part` and `ToolDef` is also the wire format of
// the model facade's request body and of the message lists kept with the
// conversation, so it is exact: `type`, `role`, `content` and `name` are
// always written, every other empty field and a false `isError` are left out,
// and a call's arguments are embedded as JSON, not as a string.
//
//   std::vector<qvl::message::Message> convo = {
//       qvl::message::Message::Text("system", "You edit code."),
//       qvl::message::Message::Text("user", "rename foo"),
//   };
//   auto got = road->Stream(ctx, convo, tools, [&](const qvl::message::Delta& d) {
//     screen << d.Text;
//     return qvl::Ok();
//   });
//   if (auto answer = qvl::message::AnswerMessage(got.reply)) convo.push_back(*answer);
//   if (got.error) return qvl::Fail(*got.error);   // the partial reply still counted
//
// A road never changes the message list it is given and never retries.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"

namespace qvl::message {

// Roles of a message.
inline constexpr std::string_view kSystem = "system";
inline constexpr std::string_view kUser = "user";
inline constexpr std::string_view kAssistant = "assistant";

// Types of a part.
inline constexpr std::string_view kText = "text";
inline constexpr std::string_view kToolCall = "tool_call";
inline constexpr std::string_view kToolResult = "tool_result";

// Why an answer ended, as `Reply::Stop` names it.
inline constexpr std::string_view kStopStop = "stop";
inline constexpr std::string_view kStopToolCall = "tool_call";
inline constexpr std::string_view kStopLength = "length";
inline constexpr std::string_view kStopRefusal = "refusal";
inline constexpr std::string_view kStopOther = "other";

// No credential was found for the model facade. Provider-specific refusals
// carry their own text under this kind, so one check recognises them all.
inline constexpr Sentinel ErrNoCredentials{
    "qvl code has no credentials: put your Anthropic key in QUORVEL_LLM_KEY or ANTHROPIC_API_KEY, or sign this "
    "machine in with `qvl login`; a service token in QUORVEL_M2M_TOKEN or ~/.quorvel/m2m.token also opens the door"};

// Nobody pays for the model, or there is nothing to think with: the one
// failure on which a spare road takes the turn over. Roads carry their own
// sentence under this kind (`NoSource`).
inline constexpr Sentinel ErrNobodyPays{"nobody pays for this model behind the door"};

// An error of kind ErrNobodyPays whose text is `text`.
[[nodiscard]] inline Error NoSource(std::string text) { return Error(std::move(text), ErrNobodyPays); }
// An error of kind ErrNoCredentials whose text is `text`.
[[nodiscard]] inline Error NoCredentials(std::string text) { return Error(std::move(text), ErrNoCredentials); }

// One piece of a message. Which fields a part uses depends on its `Type`;
// the others stay empty and are left out of the JSON.
struct Part {
  // "text", "tool_call" or "tool_result".
  std::string Type;
  // The words of a "text" part.
  std::string Text;
  // The road's identifier of a tool call; a "tool_result" carries the ID of
  // the call it answers.
  std::string ID;
  // The tool's name, in "tool_call" and "tool_result" parts.
  std::string Name;
  // The call's arguments as raw JSON text, exactly as the model gave them;
  // only in "tool_call" parts. Empty means none.
  std::string Args;
  // The tool's answer, or why it was not run; only in "tool_result" parts.
  std::string Content;
  // True when a "tool_result" reports a failure, a refusal or a call that
  // was not run.
  bool IsError = false;

  // A "text" part.
  [[nodiscard]] static Part TextPart(std::string text);
  // A "tool_call" part; `args` is raw JSON.
  [[nodiscard]] static Part CallPart(std::string id, std::string name, std::string args);
  // A "tool_result" part answering the call `id` of tool `name`.
  [[nodiscard]] static Part ResultPart(std::string id, std::string name, std::string content, bool is_error = false);

  friend bool operator==(const Part&, const Part&) = default;
};

// One message of the conversation.
struct Message {
  // "system", "user" or "assistant".
  std::string Role;
  // The pieces of the message, in order.
  std::vector<Part> Content;

  // A message of one "text" part.
  [[nodiscard]] static Message Text(std::string_view role, std::string text);
  // The text of every "text" part, joined with nothing between them.
  [[nodiscard]] std::string JoinedText() const;

  friend bool operator==(const Message&, const Message&) = default;
};

// One tool as offered to a model.
struct ToolDef {
  // The tool's name, as the model must use it in a call.
  std::string Name;
  // What the tool does, for the model; left out of the JSON when empty.
  std::string Description;
  // The JSON Schema object of the tool's arguments; written as {} when null.
  base::Json Parameters;

  friend bool operator==(const ToolDef&, const ToolDef&) = default;
};

// One tool call asked for by the model.
struct ToolCall {
  // The road's call identifier.
  std::string ID;
  // The tool's name.
  std::string Name;
  // The arguments object as raw JSON text.
  std::string Args;

  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};

// One streamed piece of an answer: either the next piece of text (only
// `Text` set), or one finished tool call (`ToolName` and `ToolArgs` set,
// `Text` empty).
struct Delta {
  std::string Text;
  std::string ToolName;
  // Raw JSON.
  std::string ToolArgs;
};

// One finished answer of a road.
struct Reply {
  // The whole answer text.
  std::string Text;
  // The tool calls asked for, in the model's order.
  std::vector<ToolCall> Calls;
  // Why the answer ended: "stop", "tool_call", "length", "refusal" or
  // "other"; "tool_call" whenever `Calls` is not empty.
  std::string Stop;
  // The model that answered, as the provider reports it.
  std::string Model;
  // The provider prefix of the road ("anthropic", "openai", "local", ...).
  std::string Provider;
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  // Input tokens served from the provider's prompt cache.
  int64_t CacheReadTokens = 0;
  // Input tokens written to the provider's prompt cache.
  int64_t CacheCreationTokens = 0;
};

// Receives each streamed piece; an error ends the stream with that error.
using DeltaFunc = std::function<Result<>(const Delta&)>;

// What `Model::Stream` gives back: the reply assembled so far and, when the
// stream failed, the error that ended it. A failed stream still carries the
// text, calls and token counts gathered before the failure.
struct [[nodiscard]] StreamResult {
  Reply reply;
  std::optional<Error> error;

  [[nodiscard]] bool ok() const { return !error.has_value(); }
};

// A road to a model: one request, one streamed answer per `Stream`.
class Model {
 public:
  virtual ~Model() = default;

  // Sends `messages` and `tools` to the model and streams the answer: each
  // text piece goes to `on_delta` as it arrives (and, where the dialect
  // allows, each finished call), synchronously on the calling thread.
  // `on_delta` may be empty. Returns promptly with an error when `ctx` ends.
  // Never changes `messages`.
  [[nodiscard]] virtual StreamResult Stream(const Context& ctx, const std::vector<Message>& messages,
                                            const std::vector<ToolDef>& tools, const DeltaFunc& on_delta) = 0;
};

// Runs one tool call in the conversation (gated and recorded as a call of
// the session's own loop would be) and returns its "tool_result" part.
using CallFunc = std::function<Part(const Context& ctx, const ToolCall& call)>;

// A road whose model runs the tool loop itself and calls back for each tool.
class ToolBinder {
 public:
  virtual ~ToolBinder() = default;
  // Called once at the start of each request loop, before the first
  // request: `root` is the repository root, `tools` the turn's tools and
  // `call` the session's per-call step (empty: no tools on this turn).
  virtual void BindTools(std::string root, std::vector<ToolDef> tools, CallFunc call) = 0;
};

// A road that keeps a conversation of its own and can resume one.
class Resumer {
 public:
  virtual ~Resumer() = default;
  // The road's own conversation id once it has started, else "".
  [[nodiscard]] virtual std::string ModelMark() const = 0;
  // Resumes from `mark` on the next turn; "" starts afresh.
  virtual void ResumeFrom(std::string mark) = 0;
};

// An output that wants to be told, instead of printing a line, how many
// times the version left had changed the working copy.
class Mover {
 public:
  virtual ~Mover() = default;
  virtual void Moved(int count) = 0;
};

// A road that forwards to another (the spare wrapper). Tests for the
// optional interfaces look through it.
class Forwarder {
 public:
  virtual ~Forwarder() = default;
  // The road requests go to now; never null.
  [[nodiscard]] virtual Model* Current() = 0;
};

// The road that answers for `m`: `m` itself, or what a forwarder currently
// forwards to (followed through any number of forwarders).
[[nodiscard]] Model* InUse(Model* m);

// `m`, or the road it forwards to, as the optional interface `I`; null when
// that road does not offer it.
template <class I>
[[nodiscard]] I* As(Model* m) {
  return dynamic_cast<I*>(InUse(m));
}

// True when `s` is empty or only white space.
[[nodiscard]] bool IsBlank(std::string_view s);

// The assistant message that records `reply` in the conversation: a "text"
// part when the text is not blank, then one "tool_call" part per call in
// order. None when there is no call and the text is blank.
[[nodiscard]] std::optional<Message> AnswerMessage(const Reply& reply);

// ---- JSON ----

// The JSON forms described above. A part whose `Args` is not valid JSON is
// written with its arguments as one JSON string, so the document stays
// valid.
[[nodiscard]] base::Json ToJSON(const Part& p);
[[nodiscard]] base::Json ToJSON(const Message& m);
[[nodiscard]] base::Json ToJSON(const ToolDef& t);
// A list of messages as a JSON array.
[[nodiscard]] base::Json ToJSON(const std::vector<Message>& messages);

// Readers of the same forms; `args` is kept as its compact JSON text.
[[nodiscard]] Result<> FromJSON(const base::Json& v, Part& p);
[[nodiscard]] Result<> FromJSON(const base::Json& v, Message& m);
[[nodiscard]] Result<> FromJSON(const base::Json& v, ToolDef& t);
// A JSON array of messages.
[[nodiscard]] Result<std::vector<Message>> MessagesFromJSON(const base::Json& v);

// The raw JSON text `args` as a value: parsed when it is valid JSON, an
// empty object when it is blank, else the text as one JSON string.
[[nodiscard]] base::Json ArgsValue(std::string_view args);

}  // namespace qvl::message
