// The stop switch's one record: whether the hotkey is held, the heartbeat
// that tells the runner so every 5 s, and what a press does: the runner
// takes the stop, or, when it does not answer, the stop is written to the
// shared state file.
//
//   stopwatch::Watch w = stopwatch::NewWatch();
//   safego::Go(root, "stop/beat", [&](const Context& ctx) { w.BeatLoop(ctx); return Ok(); });
//   w.Registered(hotkey.Register());
//   hotkey.Run([&] { w.Pressed(root); });
//
// The runner connection, the clock and the log are fields, so tests swap
// them for their own.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/time.hpp"

namespace qvl::stopwatch {

// The combination as people read it.
inline constexpr std::string_view kCombo = "⌃⌥⌘Esc";
// The detail before the hotkey was registered.
inline constexpr std::string_view kNotYet = "сочетание ещё не зарегистрировано";
// How often the heartbeat goes out.
inline constexpr base::Duration kBeatEvery = std::chrono::seconds(5);

// Sends a JSON body to a runner path; any failure, refused token or status
// of 400 or more is an error.
using PostFunc = std::function<Result<>(std::string_view path, const base::Json& body)>;

// The stop switch's state and its runner connection.
class Watch {
 public:
  Watch(PostFunc post, std::string disk, std::function<base::Time()> now,
        std::function<void(std::string_view)> logf, std::string platform);

  // The hotkey's registration result: "ok", or "failed" with the error as
  // the detail; logs it and asks for a heartbeat at once.
  void Registered(const Result<>& registration);

  // The grab that stood is gone (its display went away): "failed" with
  // `why` as the detail; logs it and asks for a heartbeat at once, so the
  // runner does not go on showing a stop switch that no longer works.
  void Lost(const Error& why);

  // One press: logs it and starts a task that does PressNow.
  void Pressed(const Context& ctx);

  // What a press does, on the calling thread: posts /stop; when the runner
  // does not take it, writes the stop to the state file (a stop that
  // stands is written back as read). Presses of this process are taken one
  // at a time, and a lock on the state's folder keeps two programs apart.
  // Fails only when the stop could be neither posted nor written.
  Result<> PressNow();

  // One heartbeat to /stop/watch with the current hotkey state.
  [[nodiscard]] Result<> BeatOnce();

  // Heartbeats at once, then every 5 s or whenever Registered asks, until
  // `ctx` ends.
  void BeatLoop(const Context& ctx);

  // The hotkey state and its detail.
  [[nodiscard]] std::pair<std::string, std::string> Hotkey() const;

  // The path of the shared stop state file.
  [[nodiscard]] const std::string& Disk() const { return disk_; }

 private:
  mutable std::mutex mu_;
  std::string hotkey_ = "failed";
  std::string detail_{kNotYet};
  std::condition_variable beat_cv_;
  bool beat_ = false;  // a heartbeat is asked for; room for one
  std::mutex press_mu_;
  // Sets the state, then asks for a heartbeat.
  void SetHotkey(bool ok, std::string detail);
  PostFunc post_;
  std::string disk_;
  std::function<base::Time()> now_;
  std::function<void(std::string_view)> logf_;
  std::string platform_;
};

// The runner connection of the program: the runner client found anew for
// every call, with a 3 s limit.
[[nodiscard]] Result<> PostRunner(std::string_view path, const base::Json& body);

// One log line on standard error: the local time in RFC 3339, a blank, the
// message.
void LogLine(std::string_view message);

// The watch of this program: the runner connection, the state file of the
// home folder, the clock and the log of standard error.
[[nodiscard]] Watch NewWatch();

}  // namespace qvl::stopwatch
