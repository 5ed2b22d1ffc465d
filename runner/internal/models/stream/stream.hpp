// Reading a model's streamed answer: server-sent events cut into data texts,
// dialect decoders that turn each data text into provider-neutral
// `StreamEvent`s, and the assembly of those events into one `Reply` while
// streamed pieces go to the screen.
//
// Everything is push-driven, so a body is decoded as it arrives from the
// HTTP client, chunk by chunk, with no thread of its own:
//
//   qvl::stream::Assembler assembly(qvl::stream::DecodeAnthropic, on_delta);
//   request.on_body = [&](std::string_view chunk) { return assembly.Write(chunk).has_value(); };
//   auto resp = client.Do(ctx, request);
//   qvl::message::StreamResult got = assembly.Finish(resp ? nullptr : &resp.error());
//
// A `Decoder` starts one decoding run: a `BodySink` that takes the body's
// bytes in pieces of any size and calls its event callback once per event,
// in stream order. The first error the callback returns ends the run and is
// returned unchanged from that `Write` or `Close` and from every later one.
// The same bytes give the same events whether they arrive whole or one at
// a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "runner/internal/models/message/message.hpp"

namespace qvl::stream {

// Kinds of `StreamEvent`.
inline constexpr std::string_view kStart = "start";
inline constexpr std::string_view kText = "text";
inline constexpr std::string_view kToolStart = "tool_start";
inline constexpr std::string_view kToolArgs = "tool_args";
inline constexpr std::string_view kToolEnd = "tool_end";
inline constexpr std::string_view kUsage = "usage";
inline constexpr std::string_view kStop = "stop";
inline constexpr std::string_view kError = "error";

// One event of a streamed answer in provider-neutral form. Which fields an
// event carries depends on its kind; the rest stay empty or 0.
struct StreamEvent {
  // "start", "text", "tool_start", "tool_args", "tool_end", "usage",
  // "stop" or "error".
  std::string Kind;
  // A piece of answer text ("text"; never empty).
  std::string Text;
  // The tool call the event belongs to.
  std::string ToolID;
  std::string ToolName;
  // A fragment of a tool call's JSON arguments ("tool_args").
  std::string ArgsDelta;
  // The complete arguments of a finished call, as raw JSON ("tool_end").
  std::string Args;
  // The normalised stop reason: "stop", "tool_call", "length", "refusal"
  // or "other".
  std::string Stop;
  // The provider's own stop reason, as sent.
  std::string RawStop;
  // The model that answers, as the provider names it.
  std::string Model;
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  int64_t CacheReadTokens = 0;
  int64_t CacheCreationTokens = 0;
  // The text of a stream error ("error").
  std::string Message;

  friend bool operator==(const StreamEvent&, const StreamEvent&) = default;
};

// Receives one event; an error ends the decoding run.
using EmitFunc = std::function<Result<>(const StreamEvent&)>;

// Takes a response body in pieces.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // Takes the next piece of the body (any size, empty included).
  [[nodiscard]] virtual Result<> Write(std::string_view chunk) = 0;
  // The body has ended: normally when `read_error` is null, else because
  // reading it failed with that error. Call once, after the last Write.
  [[nodiscard]] virtual Result<> Close(const Error* read_error) = 0;
};

// Starts one decoding run of a dialect that calls `emit` per event.
using Decoder = std::unique_ptr<BodySink> (*)(EmitFunc emit);

// The Anthropic Messages streaming dialect.
[[nodiscard]] std::unique_ptr<BodySink> DecodeAnthropic(EmitFunc emit);
// The OpenAI Responses event stream.
[[nodiscard]] std::unique_ptr<BodySink> DecodeResponses(EmitFunc emit);
// The OpenAI Chat Completions chunk stream (also every compatible server).
[[nodiscard]] std::unique_ptr<BodySink> DecodeChatCompletions(EmitFunc emit);

// The longest line an event stream may hold.
inline constexpr size_t kMaxSSELine = size_t{8} << 20;
// The most data one event may gather over its data lines.
inline constexpr size_t kMaxSSEEvent = size_t{8} << 20;
// The most answer text and tool-call argument text one decoding run
// gathers, with the ids and names of its calls and a small cost for each
// call held; a longer answer ends the run with ErrTooLarge ("reading the
// model stream: the answer is longer than 64 MiB").
inline constexpr size_t kMaxAnswer = size_t{64} << 20;

// Cuts an event stream into events and hands each event's data text to a
// callback. Lines end at LF; a CR before the LF and one more trailing CR are
// dropped. Only "data:" lines count (one leading blank removed, several
// joined by LF); comments, "event:", "id:", "retry:" and anything else are
// ignored. An empty line ends an event; an event whose data is empty or
// exactly "[DONE]" is not delivered, and reading goes on. At the end of the
// body a pending event is delivered. A failed read, or a line longer than
// kMaxSSELine, ends with "reading the model stream: <cause>" after the
// pending event was delivered; an event whose data grows past kMaxSSEEvent
// ends the same way, without that event.
class SSEReader final : public BodySink {
 public:
  using DataFunc = std::function<Result<>(std::string_view data)>;

  explicit SSEReader(DataFunc on_data);

  [[nodiscard]] Result<> Write(std::string_view chunk) override;
  [[nodiscard]] Result<> Close(const Error* read_error) override;

  // How many events were handed to the callback so far.
  [[nodiscard]] size_t Delivered() const { return delivered_; }
  // Whether the stream said "[DONE]".
  [[nodiscard]] bool SawDone() const { return done_; }
  // The first bytes of the body (at most kHeadBytes), for saying what came
  // instead of a stream.
  [[nodiscard]] std::string_view Head() const { return head_; }
  static constexpr size_t kHeadBytes = 120;

 private:
  Result<> Line(std::string_view line);
  Result<> Dispatch();
  Result<> Failed(Error err);
  Result<> TooLong();

  DataFunc on_data_;
  std::string partial_;  // an unfinished line carried over between writes
  std::string data_;     // the data of the event being read
  std::optional<Error> failed_;
  bool closed_ = false;
  size_t delivered_ = 0;
  bool done_ = false;
  std::string head_;
};

// What a decoder checks once a body was read to its end without a read
// error: a body that carried no event at all is not a stream ("the
// model's server answered 200 with something that is not an event stream:
// %q" and its first bytes), and a body whose last event could not be read
// (`last_unread`: its data was not whole JSON) was cut off in the middle
// of that event ("the model's stream stopped before the answer ended: the
// connection closed in the middle of an event"). Either is reported
// through StreamError; Ok otherwise.
[[nodiscard]] Result<> CheckWhole(const SSEReader& sse, bool last_unread, const EmitFunc& emit);

// Runs `on_data` over a whole body held in memory (an SSEReader written
// once and closed).
[[nodiscard]] Result<> ReadSSE(std::string_view body, const SSEReader::DataFunc& on_data);

// Runs a decoder over a whole body held in memory.
[[nodiscard]] Result<> Decode(Decoder decode, std::string_view body, EmitFunc emit);

// Folds the events of one decoding run into a `Reply`, passing each text
// piece and each finished call to `on_delta` (which may be empty) as it
// arrives. An error from `on_delta` ends the run with that error.
class Assembler final : public BodySink {
 public:
  Assembler(Decoder decode, message::DeltaFunc on_delta);

  [[nodiscard]] Result<> Write(std::string_view chunk) override;
  [[nodiscard]] Result<> Close(const Error* read_error) override;

  // Ends the body (as Close, unless it was closed already) and returns the
  // reply with the error that ended the run, if any. Every field but
  // `Provider` is filled; `Stop` is "tool_call" when there are calls, else
  // "stop" when the stream named no reason and did not fail.
  [[nodiscard]] message::StreamResult Finish(const Error* read_error = nullptr);

  // The reply gathered so far.
  [[nodiscard]] const message::Reply& Partial() const { return reply_; }

 private:
  Result<> Fold(const StreamEvent& ev);

  std::unique_ptr<BodySink> run_;
  message::DeltaFunc on_delta_;
  message::Reply reply_;
  std::optional<Error> error_;
  bool closed_ = false;
};

// Runs `decode` over a whole body and assembles the reply.
[[nodiscard]] message::StreamResult Assemble(Decoder decode, std::string_view body, const message::DeltaFunc& on_delta);

// The complete JSON arguments of a tool call from its gathered text: "{}"
// for blank text, the trimmed text when it is valid JSON, else the trimmed
// text as one JSON string.
[[nodiscard]] std::string WholeArgs(std::string_view raw);

// Reports a stream error: emits "error" with `message` (or "the provider
// reported an error mid-stream" when empty) and returns the callback's
// error, or else "model stream error: <message>".
[[nodiscard]] Error StreamError(std::string_view message, const EmitFunc& emit);

// The readable text of a provider's error value: a string's text, an
// object's non-empty `message`, else the value's JSON text, trimmed.
[[nodiscard]] std::string ErrorText(const base::Json& v);

}  // namespace qvl::stream
