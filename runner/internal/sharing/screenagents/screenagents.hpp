// The agents that touch the machine's real screen: each announces itself
// before a computer-use tool call, and is told whether it must keep its
// hands off the screen now (a 30-minute pause of the person's, or the
// stop switch's hold).
//
//   auto list = std::make_shared<screenagents::List>();
//   halt.SetScreen(list);                                  // the stop switch holds it
//   auto [paused, until] = list->touch("s1", "Claude Code", "site", "click", "opens the menu");
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/time.hpp"
#include "runner/internal/core/stopswitch/halt.hpp"

namespace qvl::screenagents {

// The length of the person's pause.
inline constexpr base::Duration kPauseFor = std::chrono::minutes(30);

class List : public stopswitch::ScreenAgents {
 public:
  // Records an announcement; (paused, the end of a timed pause).
  std::pair<bool, base::Time> touch(std::string session, std::string agent, std::string project, std::string tool,
                                    std::string doing);
  struct View {
    std::vector<stopswitch::ScreenAgent> agents{};
    bool paused = false;
    base::Time until{};  // a timed pause's end, zero while held
  };
  // The announcements of the last 30 seconds, newest first.
  [[nodiscard]] View view();
  [[nodiscard]] std::vector<stopswitch::ScreenAgent> recent(base::Duration window) override;
  // Counts the touches; 0 once the list runs on a clock of its own, whose
  // times the wall clock cannot judge.
  [[nodiscard]] uint64_t Stamp() override;
  std::pair<bool, base::Time> pause(bool on);
  void hold(bool held) override;
  [[nodiscard]] bool paused();
  // Replaces the clock (tests).
  void SetClock(std::function<base::Time()> now);

 private:
  [[nodiscard]] base::Time clock() const;
  [[nodiscard]] bool pausedLocked(base::Time now) const;
  [[nodiscard]] std::vector<stopswitch::ScreenAgent> within(base::Time now, base::Duration window) const;

  std::mutex mu_;
  std::map<std::string, stopswitch::ScreenAgent> seen_;
  base::Time until_{};
  bool held_ = false;
  std::function<base::Time()> now_;
  std::atomic<uint64_t> touches_{1};
  std::atomic<bool> clocked_{false};
};

// The tool an agent's tool name stands for ("click", "drag", "screen"...).
[[nodiscard]] std::string Tool(std::string_view name);

// The stop switch's sentence for agents: (pressed stop, watch silent).
[[nodiscard]] std::string Halt(bool stopped, bool watch_dead);

}  // namespace qvl::screenagents
