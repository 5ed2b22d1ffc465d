/*
 * Keeps the latest announcement of each agent session and answers whether agents must stay off the
 * screen, because of a timed pause or a hold. Methods that use the clock read it once under the
 * mutex, so ages and the pause are judged against the same moment. Tool and Halt keep no state:
 * one reduces a tool name to a short kind, the other picks a sentence for agents.
 */
#include "runner/internal/sharing/screenagents/screenagents.hpp"

#include <algorithm>
#include <array>

#include "platform/base/text.hpp"

namespace qvl::screenagents {

using namespace std::chrono_literals;

// Callers hold mu_, so a replacement clock must not call back into the list: the mutex is not
// recursive.
base::Time List::clock() const { return now_ ? now_() : base::Time::Now(); }

void List::SetClock(std::function<base::Time()> now) {
  std::lock_guard lock(mu_);
  now_ = std::move(now);
  clocked_.store(true, std::memory_order_release);
}

uint64_t List::Stamp() {
  // Takes no lock. The counter starts at 1, which leaves 0 to mean a clock of its own.
  return clocked_.load(std::memory_order_acquire) ? 0 : touches_.load(std::memory_order_acquire);
}

// The end is exclusive: a pause set at 12:00 is over at exactly 12:30. A hold has no end.
bool List::pausedLocked(base::Time now) const { return held_ || (!until_.IsZero() && now < until_); }

std::pair<bool, base::Time> List::touch(std::string session, std::string agent, std::string project,
                                        std::string tool, std::string doing) {
  std::lock_guard lock(mu_);
  const base::Time now = clock();
  // An empty `doing` keeps the session's earlier one; this must run before the entry is
  // overwritten.
  if (auto it = seen_.find(session); it != seen_.end() && doing.empty()) doing = it->second.doing;
  seen_[session] = stopswitch::ScreenAgent{.session = session,
                                           .agent = std::move(agent),
                                           .project = std::move(project),
                                           .tool = std::move(tool),
                                           .doing = std::move(doing),
                                           .at = now};
  // Old entries go only when somebody touches, so until then a wide window can still return them.
  std::erase_if(seen_, [&](const auto& kv) { return now.Sub(kv.second.at) > base::Duration(300s); });
  touches_.fetch_add(1, std::memory_order_release);
  return {pausedLocked(now), until_};
}

std::vector<stopswitch::ScreenAgent> List::within(base::Time now, base::Duration window) const {
  std::vector<stopswitch::ScreenAgent> out;
  for (const auto& [id, a] : seen_) {
    if (now.Sub(a.at) <= window) out.push_back(a);
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.at > b.at; });
  return out;
}

List::View List::view() {
  std::lock_guard lock(mu_);
  const base::Time now = clock();
  View v{.agents = within(now, 30s), .paused = pausedLocked(now), .until = {}};
  // Under a hold no end is shown, even if a timed pause is also running.
  if (v.paused && !held_) v.until = until_;
  return v;
}

std::vector<stopswitch::ScreenAgent> List::recent(base::Duration window) {
  std::lock_guard lock(mu_);
  return within(clock(), window);
}

std::pair<bool, base::Time> List::pause(bool on) {
  std::lock_guard lock(mu_);
  if (on) {
    // Pausing again starts the full 30 minutes anew.
    until_ = clock().Add(kPauseFor);
    return {true, until_};
  }
  until_ = base::Time{};
  return {false, until_};
}

void List::hold(bool held) {
  std::lock_guard lock(mu_);
  held_ = held;
}

bool List::paused() {
  std::lock_guard lock(mu_);
  return pausedLocked(clock());
}

std::string Tool(std::string_view name) {
  if (const size_t at = name.rfind("__"); at != std::string_view::npos) name = name.substr(at + 2);
  if (name.starts_with("computer_")) name.remove_prefix(9);
  const std::string lower = base::ToLower(name);
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 13> kTable = {{
      {"screenshot", "screenshot"}, {"zoom", "screenshot"}, {"drag", "drag"},       {"click", "click"},
      {"mouse", "move"},            {"scroll", "scroll"},   {"type", "type"},       {"key", "key"},
      {"clipboard", "clipboard"},   {"open_application", "open"}, {"request_access", "access"},
      {"batch", "batch"},           {"wait", "wait"},
  }};
  // The first key found wins, so table order matters: "left_click_drag" contains both "drag" and
  // "click" and gives "drag".
  for (const auto& [key, tool] : kTable) {
    if (lower.find(key) != std::string::npos) return std::string(tool);
  }
  if (lower.empty() || lower == "computer") return "screen";
  return lower;
}

std::string Halt(bool stopped, bool watch_dead) {
  // A pressed stop outranks a silent watch when both are true.
  if (stopped) {
    return "Человек за этой машиной нажал «Стоп»: агентам не мешать экрану и ничего не делать, пока он сам не "
           "вернёт работу.";
  }
  if (watch_dead) {
    return "Сторож «Стоп» на этой машине не отвечает, поэтому агентам не мешать экрану и не действовать на машине: "
           "работа вслепую запрещена. Попроси человека открыть Quorvel.";
  }
  return "";
}

}  // namespace qvl::screenagents
