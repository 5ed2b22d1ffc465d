// The two streaming dialects of the OpenAI family: the Responses event
// stream and the Chat Completions chunk stream.
#include <map>
#include <utility>

#include "platform/base/saturate.hpp"
#include "runner/internal/models/stream/read_json.hpp"
#include "runner/internal/models/stream/stream.hpp"

namespace qvl::stream {

namespace {

using base::Json;

using internal::Int;
using internal::Str;

// Turns a JSON event, picked by its `type`, into at most two stream events. Calls and refusals are
// noted in flags as they pass, because the closing event's status alone does not tell that either
// happened.
class ResponsesRun final : public internal::JsonEvents {
 public:
  using JsonEvents::JsonEvents;

 private:
  // An output item names its call by call_id, else by its id.
  static std::string CallID(const Json& item) {
    std::string id = Str(item["call_id"]);
    return id.empty() ? Str(item["id"]) : id;
  }

  Result<> Event(const Json& f) override {
    const std::string type = Str(f["type"]);
    StreamEvent ev;
    if (type == "error") {
      std::string msg = Str(f["message"]);
      // The message may stand at the top level or inside a nested error object; the top level is
      // tried first.
      if (msg.empty()) msg = Str(f["error"]["message"]);
      return Fail(StreamError(msg, emit_));
    }
    if (type == "response.created") {
      ev.Kind = std::string(kStart);
      ev.Model = Str(f["response"]["model"]);
      return emit_(ev);
    }
    if (type == "response.output_text.delta" || type == "response.refusal.delta") {
      // Refusal text goes out like any other text. The flag is what later turns the stop word into
      // "refusal".
      if (type == "response.refusal.delta") refused_ = true;
      return EmitText(Str(f["delta"]));
    }
    if (type == "response.output_item.added") {
      const Json& item = f["item"];
      if (Str(item["type"]) != "function_call") return Ok();
      std::string call = CallID(item);
      const std::string item_id = Str(item["id"]);
      // Charged before anything is stored, so a call that would pass the answer's bound is refused
      // first. The item id is counted along with the call id because the map holds both.
      if (auto r = SpendCall(item_id + call, Str(item["name"])); !r) return r;
      // Later argument deltas name just the item, so this entry is what leads them back to the
      // call. It must be stored before `call` is moved into the event.
      calls_[item_id] = call;
      ev.Kind = std::string(kToolStart);
      ev.ToolID = std::move(call);
      ev.ToolName = Str(item["name"]);
      return emit_(ev);
    }
    if (type == "response.function_call_arguments.delta") {
      std::string part = Str(f["delta"]);
      if (part.empty()) return Ok();
      auto it = calls_.find(Str(f["item_id"]));
      ev.Kind = std::string(kToolArgs);
      if (it != calls_.end()) ev.ToolID = it->second;
      ev.ArgsDelta = std::move(part);
      return emit_(ev);
    }
    if (type == "response.output_item.done") {
      const Json& item = f["item"];
      if (Str(item["type"]) != "function_call") return Ok();
      // Set when a call is done and not when it is announced, so a call left unfinished does not
      // make the stop word "tool_call".
      called_ = true;
      // The done item carries the arguments whole. The deltas before it were passed on but not
      // gathered here, so this is the text that the reply's call is built from.
      const std::string args = Str(item["arguments"]);
      if (auto r = Spend(args.size()); !r) return r;
      ev.Kind = std::string(kToolEnd);
      ev.ToolID = CallID(item);
      ev.ToolName = Str(item["name"]);
      if (auto r = SpendCall(ev.ToolID, ev.ToolName); !r) return r;
      ev.Args = WholeArgs(args);
      return emit_(ev);
    }
    if (type == "response.completed" || type == "response.incomplete" || type == "response.failed") {
      const Json& resp = f["response"];
      const Json& usage = resp["usage"];
      StreamEvent u;
      u.Kind = std::string(kUsage);
      u.Model = Str(resp["model"]);
      u.InputTokens = Int(usage["input_tokens"]);
      u.OutputTokens = Int(usage["output_tokens"]);
      u.CacheReadTokens = Int(usage["input_tokens_details"]["cached_tokens"]);
      // Sent before the failure check, so a failed response still reports its tokens.
      if (auto r = emit_(u); !r) return r;
      if (type == "response.failed") return Fail(StreamError(Str(resp["error"]["message"]), emit_));
      const std::string status = Str(resp["status"]);
      const std::string reason = Str(resp["incomplete_details"]["reason"]);
      ev.Kind = std::string(kStop);
      // The order is the rule: a finished call beats a refusal, and both beat the status. A call
      // followed by status "incomplete" gives "tool_call", while RawStop still reads
      // "incomplete:max_output_tokens".
      if (called_) {
        ev.Stop = "tool_call";
      } else if (refused_) {
        ev.Stop = "refusal";
      } else if (status == "incomplete") {
        ev.Stop = reason == "max_output_tokens" ? "length" : "other";
      } else {
        ev.Stop = "stop";
      }
      ev.RawStop = reason.empty() ? status : status + ":" + reason;
      return emit_(ev);
    }
    // Event types not handled above are passed over without an error.
    return Ok();
  }

  std::map<std::string, std::string, std::less<>> calls_;  // output item id -> call id
  bool called_ = false;
  bool refused_ = false;
};

// One call being put together from fragments; `args` grows until the call is flushed.
struct ChatSlot {
  std::string id;
  std::string name;
  std::string args;
};

// This dialect does not mark where a call ends, so calls are held in slots. They are ended
// together at the first finish reason or at the end of the body, whichever comes first.
class ChatRun final : public internal::JsonEvents {
 public:
  using JsonEvents::JsonEvents;

 private:
  // Only a body read to its end closes the answer.
  Result<> Finish() override {
    // Call ends must come before the stop event. If a finish reason already flushed them, this
    // does nothing.
    if (auto r = Flush(); !r) return r;
    StreamEvent ev;
    ev.Kind = std::string(kStop);
    // Held calls outrank the finish word: a call with finish "stop" gives Stop "tool_call" and
    // RawStop "stop". Flush leaves the slots in place, which this check relies on.
    if (!slots_.empty()) {
      ev.Stop = "tool_call";
    } else if (finish_.empty() || finish_ == "stop") {
      ev.Stop = "stop";
    } else if (finish_ == "length") {
      ev.Stop = "length";
    } else if (finish_ == "content_filter") {
      ev.Stop = "refusal";
    } else {
      ev.Stop = "other";
    }
    ev.RawStop = finish_;
    return emit_(ev);
  }

  Result<> Flush() {
    if (flushed_) return Ok();
    // Set before the loop, so if an emit fails, a second Flush does not send the same call ends
    // again.
    flushed_ = true;
    for (auto& [index, slot] : slots_) {
      StreamEvent ev;
      ev.Kind = std::string(kToolEnd);
      // A call that never got an id is named by its slot, for example "call_0" for index 0.
      ev.ToolID = slot.id.empty() ? "call_" + std::to_string(index) : slot.id;
      ev.ToolName = slot.name;
      ev.Args = WholeArgs(slot.args);
      if (auto r = emit_(ev); !r) return r;
    }
    return Ok();
  }

  // The slot a fragment belongs to.
  int64_t SlotFor(const Json& frag, const std::string& id) const {
    // An index given by the stream wins over the id, so a different id under the same index
    // replaces the slot's id and opens no new slot.
    if (const Json* i = frag.find("index"); i != nullptr && i->is_number()) return i->as_int();
    if (!id.empty()) {
      // A known id returns to its own slot even when other calls were opened since.
      for (const auto& [index, slot] : slots_) {
        if (slot.id == id) return index;
      }
    }
    // The map is ordered, so its last key is the highest. Starting from -1 makes the first slot 0;
    // with slots 0 and 1 taken, a new id goes to 2.
    int64_t max = slots_.empty() ? -1 : slots_.rbegin()->first;
    // The stream chose the indexes: at the top of the range there is no
    // slot above, and the fragment joins the highest one.
    if (!id.empty() || slots_.empty()) return base::SatAdd(max, 1);
    return max;  // an index-less fragment without id continues the latest call
  }

  Result<> Event(const Json& f) override {
    // A null `error` field counts as no error, and the chunk is read on.
    if (const Json* err = f.find("error"); err != nullptr && !err->is_null()) {
      return Fail(StreamError(ErrorText(*err), emit_));
    }
    // The start event waits for the first chunk that names a model and is then sent once.
    if (!started_) {
      std::string model = Str(f["model"]);
      if (!model.empty()) {
        started_ = true;
        StreamEvent ev;
        ev.Kind = std::string(kStart);
        ev.Model = std::move(model);
        if (auto r = emit_(ev); !r) return r;
      }
    }
    // Read before the choices are checked, so a chunk with usage and an empty choices list still
    // counts.
    if (const Json* usage = f.find("usage"); usage != nullptr && usage->is_object()) {
      StreamEvent ev;
      ev.Kind = std::string(kUsage);
      ev.InputTokens = Int((*usage)["prompt_tokens"]);
      ev.OutputTokens = Int((*usage)["completion_tokens"]);
      ev.CacheReadTokens = Int((*usage)["prompt_tokens_details"]["cached_tokens"]);
      if (auto r = emit_(ev); !r) return r;
    }
    const Json& choices = f["choices"];
    if (!choices.is_array() || choices.empty()) return Ok();
    const Json& choice = choices[0];
    const Json& delta = choice["delta"];
    if (auto r = EmitText(Str(delta["content"])); !r) return r;
    for (const Json& frag : delta["tool_calls"].as_array()) {
      std::string id = Str(frag["id"]);
      int64_t index = SlotFor(frag, id);
      std::string name = Str(frag["function"]["name"]);
      // Has to be asked before slots_[index], which creates the entry. Charging first means that a
      // refused call leaves no slot behind.
      if (!slots_.contains(index)) {
        if (auto r = SpendCall({}, {}); !r) return r;
      }
      ChatSlot& slot = slots_[index];
      // Taken before the name is updated: tool_start is sent on the step from no name to a name,
      // so a repeated or replaced name does not start the call again.
      const bool had_name = !slot.name.empty();
      // A replaced id or name is held anew.
      if (!id.empty() && id != slot.id) {
        if (auto r = Spend(id.size()); !r) return r;
        slot.id = id;
      }
      if (!name.empty() && name != slot.name) {
        if (auto r = Spend(name.size()); !r) return r;
        slot.name = name;
      }
      if (!had_name && !slot.name.empty()) {
        StreamEvent ev;
        ev.Kind = std::string(kToolStart);
        ev.ToolID = slot.id;
        ev.ToolName = slot.name;
        if (auto r = emit_(ev); !r) return r;
      }
      std::string args = Str(frag["function"]["arguments"]);
      if (!args.empty()) {
        // Must run before `args` is moved into the event below, which would leave nothing to
        // gather.
        if (auto r = Gather(slot.args, args); !r) return r;
        StreamEvent ev;
        ev.Kind = std::string(kToolArgs);
        ev.ToolID = slot.id;
        ev.ArgsDelta = std::move(args);
        if (auto r = emit_(ev); !r) return r;
      }
    }
    std::string finish = Str(choice["finish_reason"]);
    if (!finish.empty()) {
      finish_ = std::move(finish);
      // Ends the calls now but leaves the stop event to Finish, so a usage chunk that follows the
      // finish reason still comes before the stop.
      return Flush();
    }
    return Ok();
  }

  // Ordered by index on purpose: Flush ends calls in this order, and SlotFor takes the last key as
  // the latest call.
  std::map<int64_t, ChatSlot> slots_;
  bool started_ = false;
  bool flushed_ = false;
  std::string finish_;
};

}  // namespace

std::unique_ptr<BodySink> DecodeResponses(EmitFunc emit) { return std::make_unique<ResponsesRun>(std::move(emit)); }
std::unique_ptr<BodySink> DecodeChatCompletions(EmitFunc emit) { return std::make_unique<ChatRun>(std::move(emit)); }

}  // namespace qvl::stream
