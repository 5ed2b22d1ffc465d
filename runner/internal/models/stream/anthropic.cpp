// The Anthropic Messages streaming dialect.
#include <cstdint>
#include <limits>
#include <map>
#include <utility>

#include "platform/base/saturate.hpp"
#include "runner/internal/models/stream/read_json.hpp"
#include "runner/internal/models/stream/stream.hpp"

namespace qvl::stream {

namespace {

using base::Json;

// A tool call whose content block is open.
struct ToolSlot {
  // The id and name arrive only with the block's start. Later deltas carry just the block index,
  // so both are kept here until the stop.
  std::string id;
  std::string name;
  std::string json;  // the argument text gathered so far
};

using internal::Int;
using internal::Str;

// The input a turn used: the fresh tokens plus those read from and written
// to the cache. A count past int64 (a provider's number need not fit) makes
// the sum stop at the limit rather than wrap.
int64_t SumTokens(int64_t fresh, int64_t read, int64_t made) {
  // With 10 fresh, 200 read and 30 written the result is 240. With fresh already at the int64
  // maximum it stays there.
  return base::SatAdd(base::SatAdd(fresh, read), made);
}

// Maps the provider's reasons to the shared stop words. A reason not listed becomes "other", and
// the caller keeps the raw text beside it in RawStop.
std::string AnthropicStop(std::string_view reason) {
  if (reason == "end_turn" || reason == "pause_turn" || reason == "stop_sequence") return "stop";
  if (reason == "tool_use") return "tool_call";
  if (reason == "max_tokens") return "length";
  if (reason == "refusal") return "refusal";
  return "other";
}

class AnthropicRun final : public internal::JsonEvents {
 public:
  using JsonEvents::JsonEvents;

 private:
  // Translates one provider event into zero, one or two StreamEvents. A failure from emit_ is
  // handed straight back, which is how a consumer ends the stream.
  Result<> Event(const Json& f) override {
    const std::string type = Str(f["type"]);
    const int64_t index = Int(f["index"]);
    StreamEvent ev;
    if (type == "error") {
      // The error is emitted as an event and also returned as a failure, so nothing after it
      // counts as a normal end.
      return Fail(StreamError(Str(f["error"]["message"]), emit_));
    }
    if (type == "message_start") {
      const Json& usage = f["message"]["usage"];
      const int64_t read = Int(usage["cache_read_input_tokens"]);
      const int64_t made = Int(usage["cache_creation_input_tokens"]);
      ev.Kind = std::string(kStart);
      ev.Model = Str(f["message"]["model"]);
      // Anthropic's input_tokens leaves out cached tokens, so the cache counts are added to give
      // the whole input.
      ev.InputTokens = SumTokens(Int(usage["input_tokens"]), read, made);
      ev.CacheReadTokens = read;
      ev.CacheCreationTokens = made;
      return emit_(ev);
    }
    if (type == "content_block_start") {
      const Json& block = f["content_block"];
      // Text blocks need no slot, as their deltas are passed on directly.
      if (Str(block["type"]) != "tool_use") return Ok();
      ToolSlot fresh{Str(block["id"]), Str(block["name"]), {}};
      // Asked before the slot exists, so a refused call leaves nothing open.
      if (auto r = SpendCall(fresh.id, fresh.name); !r) return r;
      // A second start on the same index replaces the old slot, including the arguments gathered
      // for it.
      ToolSlot& slot = open_[index];
      slot = std::move(fresh);
      ev.Kind = std::string(kToolStart);
      ev.ToolID = slot.id;
      ev.ToolName = slot.name;
      return emit_(ev);
    }
    if (type == "content_block_delta") {
      const Json& delta = f["delta"];
      const std::string dtype = Str(delta["type"]);
      if (dtype == "text_delta") return EmitText(Str(delta["text"]));
      if (dtype == "input_json_delta") {
        auto it = open_.find(index);
        // Argument text for a block that was not opened as a tool_use is dropped without an error.
        if (it == open_.end()) return Ok();
        std::string part = Str(delta["partial_json"]);
        if (auto r = Gather(it->second.json, part); !r) return r;
        ev.Kind = std::string(kToolArgs);
        ev.ToolID = it->second.id;
        ev.ArgsDelta = std::move(part);
        return emit_(ev);
      }
      return Ok();
    }
    if (type == "content_block_stop") {
      auto it = open_.find(index);
      if (it == open_.end()) return Ok();
      // Moved out first because erase destroys the entry. A second stop for this index then finds
      // nothing, so the call ends once.
      ToolSlot slot = std::move(it->second);
      open_.erase(it);
      ev.Kind = std::string(kToolEnd);
      ev.ToolID = std::move(slot.id);
      ev.ToolName = std::move(slot.name);
      // The pieces `{"a":` and `1}` become {"a":1}, and a tool called without arguments gets {}.
      ev.Args = WholeArgs(slot.json);
      return emit_(ev);
    }
    if (type == "message_delta") {
      const Json& usage = f["usage"];
      const int64_t out = Int(usage["output_tokens"]);
      const int64_t read = Int(usage["cache_read_input_tokens"]);
      const int64_t made = Int(usage["cache_creation_input_tokens"]);
      // An event whose counts are all zero adds nothing, so no usage event is sent for it.
      if (out >= 1 || read >= 1 || made >= 1) {
        StreamEvent u;
        u.Kind = std::string(kUsage);
        u.OutputTokens = out;
        u.CacheReadTokens = read;
        u.CacheCreationTokens = made;
        // Usage goes out before the stop, so a consumer that reacts to the stop already has the
        // final counts.
        if (auto r = emit_(u); !r) return r;
      }
      std::string reason = Str(f["delta"]["stop_reason"]);
      // A message_delta may carry usage only; without a reason there is no stop to report.
      if (reason.empty()) return Ok();
      ev.Kind = std::string(kStop);
      // Mapped before the next line moves the string away.
      ev.Stop = AnthropicStop(reason);
      ev.RawStop = std::move(reason);
      return emit_(ev);
    }
    return Ok();  // pings, message_stop and kinds we do not read
  }

  // Keyed by block index, so blocks that are open together keep their arguments apart.
  std::map<int64_t, ToolSlot> open_;
};

}  // namespace

std::unique_ptr<BodySink> DecodeAnthropic(EmitFunc emit) { return std::make_unique<AnthropicRun>(std::move(emit)); }

}  // namespace qvl::stream
