#include <cstring>
#include <utility>

#include "platform/base/text.hpp"
#include "runner/internal/models/stream/stream.hpp"

namespace qvl::stream {

namespace {
constexpr std::string_view kDone = "[DONE]";
}  // namespace

SSEReader::SSEReader(DataFunc on_data) : on_data_(std::move(on_data)) {}

Result<> SSEReader::Failed(Error err) {
  failed_ = err;
  return Fail(std::move(err));
}

Result<> SSEReader::Dispatch() {
  if (data_.empty()) return Ok();
  if (data_ == kDone) {
    done_ = true;
    data_.clear();
    return Ok();
  }
  ++delivered_;
  // The callback may keep what it needs; the buffer is reused afterwards.
  auto r = on_data_(data_);
  data_.clear();
  if (!r) return Failed(r.error());
  return Ok();
}

Result<> SSEReader::Line(std::string_view line) {
  // One CR before the LF was dropped by the caller; one more goes here.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty()) return Dispatch();
  if (line.starts_with("data:")) {
    line.remove_prefix(5);
    if (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    // Each line is bounded, but an event may go on for ever; its data is
    // held whole, so it is bounded too.
    if (data_.size() + (data_.empty() ? 0 : 1) + line.size() > kMaxSSEEvent) {
      data_.clear();
      data_.shrink_to_fit();
      return Failed(Wrap(Error("event stream event longer than 8 MiB", ErrTooLarge), "reading the model stream"));
    }
    if (!data_.empty()) data_.push_back('\n');
    data_.append(line);
  }
  // Comments, event:, id:, retry: and anything else carry nothing we read.
  return Ok();
}

Result<> SSEReader::TooLong() {
  // What was read before the over-long line still counts; the line does not.
  partial_.clear();
  if (auto r = Dispatch(); !r) return r;
  return Failed(Wrap(Error("event stream line longer than 8 MiB", ErrTooLarge), "reading the model stream"));
}

Result<> SSEReader::Write(std::string_view chunk) {
  if (failed_) return Fail(*failed_);
  if (head_.size() < kHeadBytes) head_.append(chunk.substr(0, kHeadBytes - head_.size()));
  while (!chunk.empty()) {
    const void* nl = std::memchr(chunk.data(), '\n', chunk.size());
    const size_t n = nl == nullptr ? chunk.size() : static_cast<size_t>(static_cast<const char*>(nl) - chunk.data());
    if (partial_.size() + n > kMaxSSELine) return TooLong();
    if (nl == nullptr) {
      partial_.append(chunk);
      return Ok();
    }
    std::string_view line;
    if (partial_.empty()) {
      line = chunk.substr(0, n);
    } else {
      partial_.append(chunk.substr(0, n));
      line = partial_;
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto r = Line(line);
    partial_.clear();
    if (!r) return r;
    chunk.remove_prefix(n + 1);
  }
  return Ok();
}

Result<> SSEReader::Close(const Error* read_error) {
  if (failed_) return Fail(*failed_);
  if (closed_) return Ok();
  closed_ = true;
  // A last line without its LF is still a line, as is a last event without
  // its blank line.
  if (!partial_.empty()) {
    std::string last = std::move(partial_);
    partial_.clear();
    std::string_view line = last;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto r = Line(line); !r) return r;
  }
  if (auto r = Dispatch(); !r) return r;
  if (read_error != nullptr) return Failed(Wrap(*read_error, "reading the model stream"));
  return Ok();
}

Result<> CheckWhole(const SSEReader& sse, bool last_unread, const EmitFunc& emit) {
  if (sse.Delivered() == 0 && !sse.SawDone()) {
    const std::string head = base::TrimSpace(sse.Head());
    return Fail(StreamError(
        "the model's server answered 200 with something that is not an event stream: " +
            (head.empty() ? std::string("an empty body") : base::Quote(head)),
        emit));
  }
  if (last_unread) {
    return Fail(StreamError(
        "the model's stream stopped before the answer ended: the connection closed in the middle of an event", emit));
  }
  return Ok();
}

Result<> ReadSSE(std::string_view body, const SSEReader::DataFunc& on_data) {
  SSEReader reader(on_data);
  if (auto r = reader.Write(body); !r) return r;
  return reader.Close(nullptr);
}

Result<> Decode(Decoder decode, std::string_view body, EmitFunc emit) {
  auto run = decode(std::move(emit));
  if (auto r = run->Write(body); !r) return r;
  return run->Close(nullptr);
}

}  // namespace qvl::stream
