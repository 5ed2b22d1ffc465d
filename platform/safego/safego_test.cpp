/*
 * Checks each way of running a step by what the caller and the log get to see: the returned error,
 * the trimmed stack, the written lines and the crash report. Tests that look at lines install a
 * collector first; the line function belongs to the whole process, so the collector puts the
 * standard log back when it goes. Tasks on detached threads are awaited through a log line, a
 * latch or their group, as nothing else tells when they are done.
 */
#include "platform/safego/safego.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/crash/crash.hpp"
#include "platform/net/test_support.hpp"
#include "platform/testutil/testutil.hpp"

namespace qvl::safego {

// Named, so that the stack of a caught exception can name it.
void ThrowBoom();
void ThrowBoom() { throw std::runtime_error("boom"); }

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Collects the package's lines; waits for a number of them.
class Lines {
 public:
  // The function runs on whichever thread logs, so the list is locked and waiters are woken after
  // each line.
  Lines() {
    SetLogf([this](std::string_view l) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(l);
      cv_.notify_all();
    });
  }
  ~Lines() { SetLogf(nullptr); }
  // Lines that came before the call count too. It gives up with false after ten seconds, so that a
  // missing line fails the test instead of hanging it.
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return lines_.size() >= n; });
  }
  std::vector<std::string> Get() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

using net::testing::Latch;

TEST(Run, CatchesAThrowAndNamesTheThrowingFunction) {
  Lines lines;
  PanicError caught;
  Result<> r = safego::Run(Context::Background(), "workspace/script-run/run",
                   [](const Context&) -> Result<> {
                     ThrowBoom();
                     return Ok();
                   },
                   &caught);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrPanic));
  EXPECT_EQ(r.error().Message(), "task workspace/script-run/run panicked: boom");
  EXPECT_EQ(caught.Name, "workspace/script-run/run");
  EXPECT_EQ(caught.Value, "boom");
  ASSERT_TRUE(caught.Raised);
  // Raised keeps the exception's own type, which the text in Value has lost.
  EXPECT_THROW(std::rethrow_exception(caught.Raised), std::runtime_error);

  // The header line, then the frame of the function that threw: the raise
  // frame and everything above it are trimmed away.
  std::vector<std::string> stack = base::Split(caught.Stack, "\n");
  // A frame takes two lines, function and location, so the header and one frame make three.
  ASSERT_GE(stack.size(), 3u);
  EXPECT_THAT(stack[0], ::testing::MatchesRegex("thread [0-9]+ \\[task workspace/script-run/run\\]:"));
  EXPECT_THAT(stack[1], StartsWith("qvl::safego::ThrowBoom()"));
  EXPECT_THAT(stack[2], StartsWith("\t/"));
  EXPECT_EQ(caught.Stack.find("panic("), std::string::npos);

  // Unarmed recorder: exactly one line.
  std::vector<std::string> got = lines.Get();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], "safego: task workspace/script-run/run panicked and was stopped, the runner keeps going: boom\n" +
                        caught.Stack);
}

TEST(Run, ValuesOfAnyType) {
  Lines lines;
  struct Odd {};
  struct Case {
    std::function<void()> raise;
    std::string want;
  };
  // The type of the thrown value decides the text: strings, numbers and errors give their content,
  // while a type with no text of its own gives its name.
  const std::vector<Case> cases = {
      {[] { throw std::string("text value"); }, "text value"},
      {[] { throw "c text"; }, "c text"},
      {[] { throw 42; }, "42"},
      {[] { throw Error("an error value"); }, "an error value"},
      {[] { throw Odd{}; }, "exception of type qvl::safego::(anonymous namespace)::Run_ValuesOfAnyType_Test::TestBody()::Odd"},
  };
  for (const auto& c : cases) {
    PanicError caught;
    Result<> r = safego::Run(Context::Background(), "t", [&](const Context&) -> Result<> {
      c.raise();
      return Ok();
    }, &caught);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(caught.Value, c.want);
  }
}

TEST(Run, PassesTheStepsOwnErrorAndLabelsTheThread) {
  Lines lines;
  std::string seen;
  Result<> r = safego::Run(Context(), "relay/pong", [&](const Context&) -> Result<> {
    // Copied, because the view points into a label that is gone once the step ends.
    seen = std::string(CurrentTask());
    return Failf("no pong");
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(Is(r.error(), ErrPanic));
  EXPECT_EQ(r.error().Message(), "no pong");
  EXPECT_EQ(seen, "relay/pong");
  EXPECT_EQ(CurrentTask(), "");
  EXPECT_TRUE(lines.Get().empty());
}

TEST(Run, RecordsACrashReportWhenArmed) {
  testutil::TempDir dir("safego-crash-");
  crash::ArmRecorder({.dir = dir.path(), .version = "1.0", .os_version = "", .home = "/nohome", .log_file = ""});
  Lines lines;
  Result<> r = safego::Run(Context(), "knowledge/harvest", [](const Context&) -> Result<> {
    ThrowBoom();
    return Ok();
  });
  // Comes before the assertions, since a failed ASSERT returns at once and would leave the
  // recorder armed for later tests.
  crash::DisarmRecorder();
  ASSERT_FALSE(r.has_value());
  std::vector<std::string> got = lines.Get();
  // The panic itself is the first line and the recorded report the second.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_THAT(got[1], ::testing::MatchesRegex("safego: panic of knowledge/harvest recorded as crash report [0-9a-f]{8}"));
  std::vector<std::string> pending = crash::Pending(dir.path());
  ASSERT_EQ(pending.size(), 1u);
  auto text = base::ReadFile(pending[0]);
  ASSERT_TRUE(text.has_value());
  EXPECT_THAT(*text, HasSubstr(R"("where":"runner:recovered")"));
  EXPECT_THAT(*text, HasSubstr(R"("message":"panic in knowledge/harvest: boom")"));
  EXPECT_THAT(*text, HasSubstr("ThrowBoom"));
}

TEST(Go, ATaskThatThrowsEndsAndTheProcessGoesOn) {
  Lines lines;
  Go(Context::Background(), "recall/kicker", [](const Context&) -> Result<> {
    ThrowBoom();
    return Ok();
  });
  // Go hands back nothing to wait on, so the line is the sign that the throw was caught.
  ASSERT_TRUE(lines.WaitFor(1));
  EXPECT_THAT(lines.Get()[0], StartsWith("safego: task recall/kicker panicked and was stopped"));
  // Still here, and still starting tasks.
  Latch ran;
  Go(Context::Background(), "second", [&](const Context&) -> Result<> {
    ran.Set();
    return Ok();
  });
  EXPECT_TRUE(ran.Wait());
}

TEST(Go, LogsAnOrdinaryErrorOnce) {
  Lines lines;
  Go(Context::Background(), "envstate/ports", [](const Context&) -> Result<> { return Failf("lsof failed"); });
  ASSERT_TRUE(lines.WaitFor(1));
  EXPECT_EQ(lines.Get(), std::vector<std::string>{"safego: envstate/ports: lsof failed"});
}

TEST(LogResult, QuietForSuccessCancellationDeadlinesAndPanics) {
  Lines lines;
  LogResult("a", Ok());
  LogResult("b", Fail(Error(ErrCanceled)));
  // A wrapped kind counts as well: the text gains "poll", but Is still finds the deadline beneath
  // it.
  LogResult("c", Fail(Wrap(Error(ErrDeadlineExceeded), "poll")));
  LogResult("d", Fail(Wrap(PanicError{.Name = "d", .Value = "x", .Raised = nullptr, .Stack = ""}.AsError(), "outer")));
  EXPECT_TRUE(lines.Get().empty());
  LogResult("e", Fail(Wrap(Error("refused"), "dial")));
  EXPECT_EQ(lines.Get(), std::vector<std::string>{"safego: e: dial: refused"});
}

TEST(Go, ACancelledTaskReturnsTheContextsError) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled before the step starts, so the step's first look at its context finds the error; Run
  // itself does not check the context.
  cancel();
  Result<> r = safego::Run(ctx, "usage", [](const Context& c) -> Result<> {
    if (auto e = c.Err()) return Fail(*e);
    return Ok();
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrCanceled));
}

TEST(TrimStack, Table) {
  struct Case {
    std::string in, want;
  };
  // In the third case "panic(" is on the last line, with nothing after it, so the text stays
  // whole. In the fourth it is at index 2 of 4, so copying would begin at index 4 and only the
  // header remains. The last two set the bare six characters, which match, against "panic" without
  // the parenthesis, which does not.
  const std::vector<Case> cases = {
      {"thread 1 [x]:\nf()\n\t/a:1", "thread 1 [x]:\nf()\n\t/a:1"},
      {"thread 1 [x]:\ncapture()\n\t/c:1\npanic(std::runtime_error)\n\t/p:1\nfailing()\n\t/f:1",
       "thread 1 [x]:\nfailing()\n\t/f:1"},
      {"thread 1 [x]:\nf()\n\t/a:1\npanic(x)", "thread 1 [x]:\nf()\n\t/a:1\npanic(x)"},
      {"thread 1 [x]:\nf()\npanic(x)\n\t/p:1", "thread 1 [x]:"},
      {"head\npanic(\n\t/p\nnext", "head\nnext"},
      {"head\npanic\n\t/p\nnext", "head\npanic\n\t/p\nnext"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimStack(c.in), c.want) << c.in;
}

TEST(Group, TryGoAtTheCapStartsNothing) {
  Group g(1);
  Latch release, started;
  // Holds the only slot until release is set, so the next try meets a full group.
  g.Go(Context(), "relay/request", [&](const Context&) -> Result<> {
    started.Set();
    release.Wait();
    return Ok();
  });
  ASSERT_TRUE(started.Wait());
  bool ran = false;
  EXPECT_FALSE(g.TryGo(Context(), "relay/request", [&](const Context&) -> Result<> {
    ran = true;
    return Ok();
  }));
  release.Set();
  EXPECT_TRUE(g.Wait().has_value());
  // Read after Wait, which would also have waited for a second step had one been started, so the
  // check cannot come too early.
  EXPECT_FALSE(ran);
}

TEST(Group, WaitGivesTheFirstErrorReturned) {
  // Declared before the group, so the group is destroyed, and its tasks are done, before the
  // collector goes.
  Lines lines;
  // A cap of one: the second task starts only after the first has ended
  // and its error was taken, so the order is fixed.
  Group g(1);
  g.Go(Context(), "one", [](const Context&) -> Result<> { return Failf("first"); });
  g.Go(Context(), "two", [](const Context&) -> Result<> {
    ThrowBoom();
    return Ok();
  });
  Result<> r = g.Wait();
  ASSERT_FALSE(r.has_value());
  // The panic of the second task does not replace the error already kept.
  EXPECT_EQ(r.error().Message(), "first");
  ASSERT_TRUE(lines.WaitFor(1));
  EXPECT_THAT(lines.Get()[0], StartsWith("safego: task two panicked"));
}

TEST(Group, WaitReturnsOnceTheStepsAreLetGo) {
  // What a step captures may point into its owner; once Wait returns the
  // owner may go, so nothing of the step may be left.
  auto held = std::make_shared<int>(1);
  // Watches the value without owning it, so it expires only when the step's own reference is gone.
  std::weak_ptr<int> seen = held;
  Group g;
  g.Go(Context(), "holder", [held = std::move(held)](const Context&) -> Result<> { return Ok(); });
  ASSERT_TRUE(g.Wait().has_value());
  // Holds because a task clears its step before it is uncounted, and only the uncounting lets Wait
  // return.
  EXPECT_TRUE(seen.expired());
}

}  // namespace
}  // namespace qvl::safego
