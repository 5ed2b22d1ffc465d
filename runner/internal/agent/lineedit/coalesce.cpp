/*
 * Hands typed lines from one thread to another and gathers them into messages. One mutex guards
 * the queue's state and one condition variable wakes its readers, so lines can be added while a
 * reader waits. The gatherer keeps nothing between calls: a line it must not take goes back to the
 * source. Outside a block or a continuation, a message ends when the gap passes, the source closes
 * or such a line comes.
 */
#include "runner/internal/agent/lineedit/coalesce.hpp"

#include <vector>

#include "platform/base/text.hpp"

namespace qvl::lineedit {

void LineQueue::Push(std::string line) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    lines_.push_back(std::move(line));
  }
  cv_.notify_all();
}

void LineQueue::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool LineQueue::Open() {
  std::lock_guard lock(mu_);
  return !closed_ || !lines_.empty();
}

void LineQueue::Unget(std::string line) {
  {
    std::lock_guard lock(mu_);
    lines_.push_front(std::move(line));
    put_back_ = true;
  }
  cv_.notify_all();
}

std::optional<std::string> LineQueue::Next() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !lines_.empty() || closed_; });
  if (lines_.empty()) return std::nullopt;
  std::string l = std::move(lines_.front());
  lines_.pop_front();
  // A line put back sits at the front, so the first one taken after that is it.
  put_back_ = false;
  return l;
}

bool LineQueue::FirstPutBack() {
  std::lock_guard lock(mu_);
  return put_back_ && !lines_.empty();
}

LineSource::Status LineQueue::NextWithin(std::chrono::milliseconds gap, std::string& line) {
  std::unique_lock lock(mu_);
  // Gives the condition's final value, so a line that arrives just as the time runs out still
  // counts.
  if (!cv_.wait_for(lock, gap, [&] { return !lines_.empty() || closed_; })) return Status::kGap;
  if (lines_.empty()) return Status::kClosed;
  line = std::move(lines_.front());
  lines_.pop_front();
  put_back_ = false;
  return Status::kLine;
}

namespace {

std::string Chomp(std::string s) {
  if (!s.empty() && s.back() == '\r') s.pop_back();
  return s;
}

}  // namespace

std::string Coalesce(LineSource& lines, std::chrono::milliseconds gap, const StartsOwn& own) {
  std::vector<std::string> msg;
  auto first = lines.Next();
  if (!first) return "";
  std::string cur = Chomp(std::move(*first));
  while (true) {
    if (cur == "\"\"\"") {
      // Stays true if the source ends before the closing quotes; the lines gathered so far are
      // still returned.
      bool closed = true;
      while (auto l = lines.Next()) {
        std::string s = Chomp(std::move(*l));
        if (s == "\"\"\"") {
          closed = false;
          break;
        }
        msg.push_back(std::move(s));
      }
      if (closed) break;
    } else if (base::HasSuffix(cur, "\\")) {
      std::string next;
      const auto st = lines.NextWithin(gap, next);
      if (st == LineSource::Status::kLine && own && own(Chomp(next))) {
        lines.Unget(std::move(next));
        cur.pop_back();
        msg.push_back(std::move(cur));
        break;
      }
      if (st == LineSource::Status::kLine) {
        // Another line so soon means pasted text, so the backslash is kept: "a\", "b" gives "a\",
        // LF, "b".
        msg.push_back(std::move(cur));
        cur = Chomp(std::move(next));
        continue;
      }
      // The gap passed, so the backslash was a typed continuation: it is dropped and the next line
      // is awaited without limit.
      cur.pop_back();
      msg.push_back(std::move(cur));
      if (st == LineSource::Status::kClosed) break;
      auto l = lines.Next();
      if (!l) break;
      cur = Chomp(std::move(*l));
      continue;
    } else {
      msg.push_back(std::move(cur));
    }
    std::string next;
    if (lines.NextWithin(gap, next) != LineSource::Status::kLine) break;
    if (own && own(Chomp(next))) {
      lines.Unget(std::move(next));
      break;
    }
    cur = Chomp(std::move(next));
  }
  return base::Join(msg, "\n");
}

}  // namespace qvl::lineedit
