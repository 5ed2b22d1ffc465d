// The sidecar: the child process that runs an image model, spoken to in
// JSON lines (one request a line on its standard input, one event a line
// on its standard output; standard error is free text, of which only the
// last 4096 bytes are kept).
//
//   auto sc = Sidecar::Start(go, cmd, log);          // started by its own reader task
//   auto [end, ev] = (*sc)->Events().Recv(ctx, until);
//   (*sc)->Send(R"({"op":"quit"})");
//   (*sc)->Stop();                                  // quit, then SIGKILL to its group after 3 s
//
// The child is started from its reader task with the parent-death signal,
// so it dies with the runner, and its whole process group is ended when it
// is stopped or when the task's context ends.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "features/image-gen/runner/chan.hpp"
#include "features/image-gen/runner/service.hpp"
#include "platform/base/error.hpp"
#include "platform/proc/proc.hpp"

namespace qvl::features::image_gen {

// One event of the sidecar's protocol, with the keys the runner reads.
struct SidecarEvent {
  std::string Event{};
  std::string Kind{};
  std::string Message{};
  std::string Model{};
  bool NetIsolated = false;
  int64_t Scale = 0, Scales = 0, Seed = 0, Width = 0, Height = 0, Ms = 0, PeakMb = 0, VerifyMs = 0, LoadMs = 0;
  std::string Gpu{};
  int64_t VramMb = 0, DoneBytes = 0, TotalBytes = 0;
};

// The event of one output line; nullopt for a line that is not a JSON
// object or names no event. Members of another kind read as empty.
[[nodiscard]] std::optional<SidecarEvent> DecodeSidecarEvent(std::string_view line);

inline constexpr size_t kSidecarEventRoom = 64;
inline constexpr size_t kStderrTail = 4096;
inline constexpr size_t kMaxSidecarLine = 1 << 20;

// Keeps the last bytes written to it.
class TailWriter {
 public:
  explicit TailWriter(size_t keep) : keep_(keep) {}
  void Write(std::string_view data);
  [[nodiscard]] std::string Text() const;

 private:
  const size_t keep_;
  mutable std::mutex mu_;
  std::string buf_;
};

// Splits a byte stream into lines, dropping any line longer than `max`.
class LineSplitter {
 public:
  explicit LineSplitter(size_t max) : max_(max) {}
  // Feeds bytes and calls `on_line` with each whole line (without "\n").
  template <class F>
  void Feed(std::string_view data, F&& on_line) {
    for (char c : data) {
      if (c == '\n') {
        if (!skipping_) on_line(std::string_view(line_));
        line_.clear();
        skipping_ = false;
      } else if (!skipping_) {
        if (line_.size() >= max_) {
          line_.clear();
          skipping_ = true;
        } else {
          line_.push_back(c);
        }
      }
    }
  }

 private:
  const size_t max_;
  std::string line_;
  bool skipping_ = false;
};

class Sidecar {
 public:
  // Starts `cmd` from a reader task started with `go`: standard input and
  // output piped, standard error into the tail, its own process group.
  // Returns once the child has started (or failed to).
  [[nodiscard]] static Result<std::shared_ptr<Sidecar>> Start(const Starter& go, proc::Command cmd);
  ~Sidecar();

  // The events read from the child's output; closed at its end.
  [[nodiscard]] Chan<SidecarEvent>& Events() { return *events_; }
  // Whether the child has exited (its output ended and it was reaped).
  [[nodiscard]] bool Exited() const { return exited_->Closed(); }
  // Waits until the child exited or `until` passed; true when it exited.
  bool WaitExit(std::chrono::steady_clock::time_point until);
  // Writes one line to the child's standard input.
  [[nodiscard]] Result<> Send(std::string_view line);
  // The last line of the trimmed standard error tail.
  [[nodiscard]] std::string Tail() const;
  // Once: sends quit, closes its input, drains its events in a task of
  // their own, waits up to 3 s for its exit and then kills its group.
  void Stop(const Starter& go);

 private:
  Sidecar();
  std::shared_ptr<Chan<SidecarEvent>> events_;
  std::shared_ptr<Chan<int>> exited_;
  std::shared_ptr<TailWriter> tail_;
  std::mutex mu_;
  std::shared_ptr<proc::Child> child_;
  bool stdin_open_ = true;
  std::atomic<bool> stopped_{false};
};

}  // namespace qvl::features::image_gen
