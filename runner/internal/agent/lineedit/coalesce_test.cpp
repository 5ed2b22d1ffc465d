/*
 * Checks how lines become messages, first with a scripted source in which a pause is an event, so
 * that no real time passes, and then with the threaded queue and short waits. In the script,
 * running out of events counts as the source being closed.
 */
#include "runner/internal/agent/lineedit/coalesce.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace qvl::lineedit {
namespace {

// A source that plays a script: lines, pauses longer than any gap ("|"),
// and then its end.
class Script : public LineSource {
 public:
  explicit Script(std::vector<std::string> events) : events_(std::move(events)) {}
  // Skips pauses, as a reader that waits without limit would see only the next line.
  std::optional<std::string> Next() override {
    while (at_ < events_.size() && events_[at_] == "|") ++at_;
    if (at_ >= events_.size()) return std::nullopt;
    return events_[at_++];
  }
  // The length of the gap is ignored. Reporting a pause uses it up, so the next call goes past it.
  Status NextWithin(std::chrono::milliseconds, std::string& line) override {
    if (at_ >= events_.size()) return Status::kClosed;
    if (events_[at_] == "|") {
      ++at_;
      return Status::kGap;
    }
    line = events_[at_++];
    return Status::kLine;
  }
  void Unget(std::string line) override { events_.insert(events_.begin() + static_cast<long>(at_), std::move(line)); }
  size_t left() const { return events_.size() - at_; }

 private:
  std::vector<std::string> events_;
  size_t at_ = 0;
};

TEST(Coalesce, Table) {
  struct Case {
    std::vector<std::string> events;
    std::string want;
  };
  const std::string q = "\"\"\"";
  // A backslash is kept when the next line follows at once and dropped when a pause comes first.
  // Between the quotes neither a pause nor a backslash has any effect.
  const Case cases[] = {
      {{"one", "|", "two"}, "one"},
      {{"one", "two", "|"}, "one\ntwo"},
      {{"one\r", "|"}, "one"},
      {{"one\\", "|", "two", "|"}, "one\ntwo"},
      {{"a\\", "b", "|"}, "a\\\nb"},
      {{"a\\"}, "a"},
      {{"a\\", "|"}, "a"},
      {{q, "x\\", "y", q, "|"}, "x\\\ny"},
      {{q, "x", "|", "y"}, "x\ny"},
      {{q, "x", q, "after", "|"}, "x\nafter"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    Script s(c.events);
    EXPECT_EQ(Coalesce(s, std::chrono::milliseconds(40)), c.want) << ::testing::PrintToString(c.events);
  }
}

TEST(Coalesce, StopsAtTheGapAndLeavesTheRest) {
  Script s({"one", "|", "two", "|"});
  EXPECT_EQ(Coalesce(s, std::chrono::milliseconds(40)), "one");
  EXPECT_EQ(Coalesce(s, std::chrono::milliseconds(40)), "two");
  EXPECT_EQ(s.left(), 0u);
}

TEST(Coalesce, LinesThatStartTheirOwnMessage) {
  auto slash = [](std::string_view l) { return !l.empty() && l[0] == '/'; };
  Script s({"hello", "/cost", "/exit", "more", "text"});
  EXPECT_EQ(Coalesce(s, std::chrono::milliseconds(40), slash), "hello");
  EXPECT_EQ(Coalesce(s, std::chrono::milliseconds(40), slash), "/cost");
  // The first line of a message is not tested, so "/exit" is taken, and the two lines after it
  // join it because they do not begin with a slash.
  EXPECT_EQ(Coalesce(s, std::chrono::milliseconds(40), slash), "/exit\nmore\ntext");
  Script cont({"a\\", "/b"});
  EXPECT_EQ(Coalesce(cont, std::chrono::milliseconds(40), slash), "a");
}

TEST(LineQueue, WaitsAndCloses) {
  LineQueue q;
  std::string line;
  EXPECT_EQ(q.NextWithin(std::chrono::milliseconds(1), line), LineSource::Status::kGap);
  q.Push("a");
  q.Push("b");
  // Takes both lines and then waits out the gap, which leaves the queue empty for the checks after
  // the close.
  EXPECT_EQ(Coalesce(q, std::chrono::milliseconds(200)).substr(0, 1), "a");
  std::jthread closer([&] { q.Close(); });
  closer.join();
  EXPECT_EQ(q.Next(), std::nullopt);
  EXPECT_EQ(q.NextWithin(std::chrono::milliseconds(1), line), LineSource::Status::kClosed);
}

}  // namespace
}  // namespace qvl::lineedit
