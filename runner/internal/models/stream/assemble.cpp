/*
 * Folds a provider's stream of events into one Reply while passing text and finished tool calls on
 * to the caller as deltas. The Assembler gives Fold to the decoder as its emit function, so bytes
 * go in through Write, come back as events, and a refusal by the delta callback travels out
 * through the decoder. The first error is kept and returned by later Write and Close calls. Finish
 * closes the run if needed and returns what was gathered, even beside an error.
 */
#include <algorithm>
#include <utility>

#include "platform/base/text.hpp"
#include "runner/internal/models/stream/stream.hpp"

namespace qvl::stream {

using message::Delta;
using message::Reply;
using message::StreamResult;
using message::ToolCall;

// Makes the arguments valid JSON in each case: blank becomes {}, and broken text such as `{"a":1`
// becomes a JSON string holding it. Repeating it changes nothing, which matters because decoder
// and Fold both apply it.
std::string WholeArgs(std::string_view raw) {
  std::string trimmed = base::TrimSpace(raw);
  if (trimmed.empty()) return "{}";
  if (base::Unmarshal(trimmed)) return trimmed;
  std::string out;
  base::AppendJSONString(out, trimmed);
  return out;
}

Error StreamError(std::string_view message, const EmitFunc& emit) {
  std::string text = message.empty() ? std::string("the provider reported an error mid-stream") : std::string(message);
  StreamEvent ev;
  ev.Kind = std::string(kError);
  ev.Message = text;
  // If the consumer refuses the event, its own error wins over the provider's.
  if (auto r = emit(ev); !r) return r.error();
  return Error("model stream error: " + text);
}

std::string ErrorText(const base::Json& v) {
  if (v.is_string()) return v.as_string();
  if (v.is_object()) {
    const base::Json& m = v["message"];
    if (m.is_string() && !m.as_string().empty()) return m.as_string();
  }
  return base::TrimSpace(base::Marshal(v));
}

Assembler::Assembler(Decoder decode, message::DeltaFunc on_delta) : on_delta_(std::move(on_delta)) {
  // The lambda holds this, so the Assembler must stay at its address while run_ lives.
  run_ = decode([this](const StreamEvent& ev) { return Fold(ev); });
}

Result<> Assembler::Fold(const StreamEvent& ev) {
  auto cache = [&] {
    // The larger count wins, so a later event reporting 0 does not wipe out 200 from the start.
    reply_.CacheReadTokens = std::max(reply_.CacheReadTokens, ev.CacheReadTokens);
    reply_.CacheCreationTokens = std::max(reply_.CacheCreationTokens, ev.CacheCreationTokens);
  };
  if (ev.Kind == kText) {
    // Added before the callback runs, so refused text is still in the reply.
    reply_.Text += ev.Text;
    if (on_delta_) {
      Delta d;
      d.Text = ev.Text;
      return on_delta_(d);
    }
  } else if (ev.Kind == kStart) {
    if (!ev.Model.empty()) reply_.Model = ev.Model;
    if (ev.InputTokens > 0) reply_.InputTokens = ev.InputTokens;
    cache();
  } else if (ev.Kind == kUsage) {
    if (ev.InputTokens > 0) reply_.InputTokens = ev.InputTokens;
    if (ev.OutputTokens > 0) reply_.OutputTokens = ev.OutputTokens;
    if (!ev.Model.empty()) reply_.Model = ev.Model;
    cache();
  } else if (ev.Kind == kStop) {
    if (!ev.Stop.empty()) reply_.Stop = ev.Stop;
  } else if (ev.Kind == kToolEnd) {
    ToolCall call{ev.ToolID, ev.ToolName, WholeArgs(ev.Args)};
    reply_.Calls.push_back(call);
    if (on_delta_) {
      Delta d;
      d.ToolName = call.Name;
      d.ToolArgs = call.Args;
      return on_delta_(d);
    }
  }
  return Ok();
}

Result<> Assembler::Write(std::string_view chunk) {
  if (error_) return Fail(*error_);
  auto r = run_->Write(chunk);
  if (!r) error_ = r.error();
  return r;
}

Result<> Assembler::Close(const Error* read_error) {
  if (error_) return Fail(*error_);
  if (closed_) return Ok();
  closed_ = true;
  auto r = run_->Close(read_error);
  if (!r) error_ = r.error();
  return r;
}

StreamResult Assembler::Finish(const Error* read_error) {
  // The result can be ignored because Close also stores it in error_.
  if (!closed_ && !error_) (void)Close(read_error);
  StreamResult out;
  out.reply = reply_;
  out.error = error_;
  // A gathered call outranks the provider's stop reason.
  if (!out.reply.Calls.empty()) {
    out.reply.Stop = std::string(message::kStopToolCall);
  } else if (out.reply.Stop.empty() && !out.error) {
    out.reply.Stop = std::string(message::kStopStop);
  }
  return out;
}

StreamResult Assemble(Decoder decode, std::string_view body, const message::DeltaFunc& on_delta) {
  Assembler a(decode, on_delta);
  (void)a.Write(body);
  // Reports a failed Write too, through the kept error.
  return a.Finish();
}

}  // namespace qvl::stream
