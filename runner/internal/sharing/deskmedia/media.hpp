// The pictures of the desk's screen host: one capture of the desk's X
// display shared by every viewer, and per session an encoder and a WebRTC
// peer connection that answers the viewer's offer, trades ICE candidates
// and carries the viewer's data channel. Everything runs on one GLib loop
// (Run), which the program gives a task of its own:
//
//   deskmedia::Engine media({.display = ":0", .fps = 30});
//   if (!media.ok()) ...;                              // no engine: offers fail
//   deskhost::Host host({..., .media = &media});
//   tasks.Go(ctx, "desk-host/media", [&](const Context& c) { return media.Run(c); });
//
// Calls from the host only queue work for the loop; nothing blocks them.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "runner/internal/sharing/deskhost/host.hpp"

namespace qvl::deskmedia {

// The code every session ends with when the pictures fail.
inline constexpr std::string_view kCaptureFailed = "screen_rtc_capture_failed";

struct Loop;

class Engine final : public deskhost::Media {
 public:
  struct Options {
    std::string display{};  // the X display to capture, as DISPLAY names it
    int fps = 30;
    // The capture lives on this long after the last session ends.
    std::chrono::milliseconds idle = std::chrono::seconds(30);
    // Peer connections at once; an offer beyond them fails.
    int max_sessions = 8;
    std::chrono::milliseconds stats_every = std::chrono::seconds(2);
    std::function<void(std::string_view)> log{};
  };
  explicit Engine(Options o);
  ~Engine() override;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Whether the media engine and every element it needs are there.
  [[nodiscard]] bool ok() const { return ok_; }
  // What is missing when not ok().
  [[nodiscard]] const std::string& missing() const { return missing_; }

  // Runs the loop until `ctx` ends; then every session and the capture end.
  Result<> Run(const Context& ctx);

  void SetEvents(Events ev) override;
  void Open(const std::string& session) override;
  void Signal(const std::string& session, const base::Json& data) override;
  void Close(const std::string& session) override;
  void ToViewer(const std::string& session, const base::Json& msg) override;

  // For tests: the encoder branches in the pipeline, and whether the
  // capture runs.
  [[nodiscard]] int Branches() const { return branches_.load(); }
  [[nodiscard]] bool Capturing() const { return capturing_.load(); }
  // Ends every session with kCaptureFailed and stops the capture, as a
  // pipeline error does.
  void FailCapture();

  struct State;

 private:
  friend struct Loop;
  void post(std::function<void()> fn);
  // Work for the loop; dropped once the loop has ended.
  void postLoop(std::function<void(Loop&)> fn);

  const Options o_;
  bool ok_ = false;
  std::string missing_;
  std::atomic<int> branches_{0};
  std::atomic<bool> capturing_{false};
  std::unique_ptr<State> st_;
  Loop* loop_ = nullptr;  // the loop's alone
};

}  // namespace qvl::deskmedia
