// What the JSON dialect decoders share: lenient readers of decoded event
// fields (a missing key or a value of another kind reads as empty or 0),
// and the reading of a stream whose events each carry one JSON object.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "platform/base/json.hpp"
#include "runner/internal/models/stream/stream.hpp"

namespace qvl::stream::internal {

inline std::string Str(const base::Json& v) { return v.is_string() ? v.as_string() : std::string(); }
inline int64_t Int(const base::Json& v) { return v.is_number() ? v.as_int() : 0; }

// A decoder of an event stream whose events each carry one JSON object.
// Data that is not an object is not the dialect's to read and is skipped;
// a body that ends inside an event, or carried no event, fails (CheckWhole).
class JsonEvents : public BodySink {
 public:
  explicit JsonEvents(EmitFunc emit)
      : emit_(std::move(emit)), sse_([this](std::string_view data) { return Data(data); }) {}

  Result<> Write(std::string_view chunk) final { return sse_.Write(chunk); }
  Result<> Close(const Error* read_error) final {
    if (auto r = sse_.Close(read_error); !r) return r;
    if (auto r = CheckWhole(sse_, unread_, emit_); !r) return r;
    return Finish();
  }

 protected:
  // One event's object.
  virtual Result<> Event(const base::Json& f) = 0;
  // The body was read to its end.
  virtual Result<> Finish() { return Ok(); }
  // Emits a piece of answer text; an empty piece is no event.
  Result<> EmitText(std::string text) {
    if (text.empty()) return Ok();
    if (auto r = Spend(text.size()); !r) return r;
    StreamEvent ev;
    ev.Kind = std::string(kText);
    ev.Text = std::move(text);
    return emit_(ev);
  }

  // Appends a fragment of a call's arguments to what `into` gathered.
  Result<> Gather(std::string& into, std::string_view part) {
    if (auto r = Spend(part.size()); !r) return r;
    into.append(part);
    return Ok();
  }

  // Counts a call the run holds (its record, id and name) against the
  // answer's bound: a stream may open calls for ever, each one kept until
  // the answer ends.
  Result<> SpendCall(std::string_view id, std::string_view name) {
    if (auto r = Spend(kCallCost); !r) return r;
    if (auto r = Spend(id.size()); !r) return r;
    return Spend(name.size());
  }

  // What holding one call costs beyond its id, name and arguments.
  static constexpr size_t kCallCost = 64;

  // Counts `n` more bytes of text or arguments against the answer's bound
  // (kMaxAnswer). Each event is bounded, but a stream may send events for
  // ever, and the text and the arguments are held until the answer ends.
  Result<> Spend(size_t n) {
    if (n > kMaxAnswer - gathered_) {
      return Fail(Wrap(Error("the answer is longer than 64 MiB", ErrTooLarge), "reading the model stream"));
    }
    gathered_ += n;
    return Ok();
  }

  EmitFunc emit_;

 private:
  Result<> Data(std::string_view data) {
    auto parsed = base::Unmarshal(data);
    unread_ = !parsed;
    if (!parsed || !parsed->is_object()) return Ok();
    return Event(*parsed);
  }

  SSEReader sse_;
  bool unread_ = false;  // the last event's data was not whole JSON
  size_t gathered_ = 0;  // text and argument bytes of the answer so far
};

}  // namespace qvl::stream::internal
