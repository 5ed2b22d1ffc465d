// The one way the runner starts named background tasks and runs named steps
// whose unexpected failures must not take the process down.
//
// A step is a function of a Context returning Result<>. If an exception
// escapes it (of any type), the exception is caught at the step's boundary,
// logged with a trimmed stack, recorded as a crash report (package crash)
// and handed back as an ordinary error of kind `ErrPanic`; the task ends and
// the process goes on. Tasks run on their own std::jthread.
//
//   qvl::safego::SetLogf([&](std::string_view l) { svc.LogLine(l); });
//   qvl::safego::Go(root, "usage", [&](const qvl::Context& ctx) { return loop(ctx); });
//
//   qvl::safego::PanicError caught;
//   auto r = qvl::safego::Run(ctx, "workspace/script-run/run", step, &caught);
//   if (!r && qvl::Is(r.error(), qvl::safego::ErrPanic)) { /* caught.Value, caught.Stack */ }
//
//   qvl::safego::Group g(256);                 // at most 256 at once
//   if (!g.TryGo(ctx, "relay/request", step)) { /* busy */ }
//   auto first = g.Wait();
//
// The stack of a caught exception is the stack at the point where it was
// thrown: the package records the throwing thread's frames on every throw
// that happens inside a step (a wrapped __cxa_throw), and the catch
// reports the last one. An exception that was rethrown with
// std::rethrow_exception from another thread shows the stack of the last
// throw on this thread.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"

namespace qvl::safego {

// The kind of the error that `Run` returns for a caught exception.
inline constexpr Sentinel ErrPanic{"panicked"};

// A step run under the starter.
using Step = std::function<Result<>(const Context& ctx)>;
// A printf-style line function, the line already formatted.
using LineFunc = std::function<void(std::string_view line)>;

// A caught exception.
struct PanicError {
  // The task label given to Run or Go.
  std::string Name;
  // The exception as text: what() of a std::exception, the text of a thrown
  // string or C string, the number of a thrown arithmetic value, else the
  // name of its type.
  std::string Value;
  // The exception itself.
  std::exception_ptr Raised;
  // The trimmed stack of the failing task (see TrimStack).
  std::string Stack;

  // "task <name> panicked: <value>".
  [[nodiscard]] std::string Message() const;
  // The error `Run` returns: Message() with the kind ErrPanic.
  [[nodiscard]] Error AsError() const;
};

// Runs `step` with `ctx` on the calling thread and returns what it returns.
// If an exception escapes the step, it is reported (one log line with the
// stack, and a crash report when the recorder is armed) and `Run` returns a
// PanicError as an error of kind ErrPanic; when `caught` is given it is
// filled in as well. While the step runs, CurrentTask() names `name`.
[[nodiscard]] Result<> Run(const Context& ctx, std::string_view name, const Step& step,
                           PanicError* caught = nullptr);

// Starts a task (a detached std::jthread) that calls Run with the same
// arguments, then logs the result: nothing for success, for a caught
// exception (already reported) or for the context's cancellation or
// deadline; "safego: <name>: <error>" for any other error. Returns at once.
void Go(const Context& ctx, std::string name, Step step);

// Logs the result of a task started with Go, as Go does: nothing for
// success, for an error of kind ErrPanic (already reported), ErrCanceled or
// ErrDeadlineExceeded; "safego: <name>: <error>" for any other error.
void LogResult(std::string_view name, const Result<>& r);

// Installs the line function for all of the package's lines; null sends
// them to the standard log again. Safe while tasks run.
void SetLogf(LineFunc fn);

// The label of the step running on this thread ("" outside any step).
[[nodiscard]] std::string_view CurrentTask();

// Trims a stack text to the header line and the frames from the failing
// function on: with i the first line of at least six characters that begins
// with "panic(" and has a line after it, the result is line 0 and lines i+2
// to the end; without such a line the text is returned unchanged.
[[nodiscard]] std::string TrimStack(std::string_view stack);

// The text of the exception `e` as PanicError::Value gives it.
[[nodiscard]] std::string DescribeException(const std::exception_ptr& e);

// A set of tasks started together whose first error is collected. An
// object that starts background work keeps a Group and waits for it when it
// is destroyed (after ending the tasks' Context), so no task outlives it:
//
//   ~Owner() { stop_(); (void)tasks_.Wait(); }
class Group {
 public:
  // A group running at most `limit` tasks at once (0: no cap).
  explicit Group(size_t limit = 0);
  // Waits for the group's tasks.
  ~Group();
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  // Starts `step` under Run as a task of the group; at the cap, waits until
  // one of the group's tasks ends. False when the system would make no
  // thread for it: the step never runs (Wait reports it), and a caller
  // whose work must still happen does it another way.
  bool Go(const Context& ctx, std::string name, Step step);
  // As Go, but at the cap starts nothing and returns false.
  [[nodiscard]] bool TryGo(const Context& ctx, std::string name, Step step);
  // Waits for every task of the group, and for each to have let go of its
  // step and what the step captured; the first error any of them returned
  // (a caught exception counts as its PanicError), or success.
  [[nodiscard]] Result<> Wait();

  struct State;

 private:
  bool start(const Context& ctx, std::string name, Step step);
  void startThread(const Context& ctx, std::string name, Step step);
  std::shared_ptr<State> state_;
};

// For tests: the next `n` tasks that any group starts get no thread, as
// when the system has none left to give.
void FailThreadStartsForTesting(size_t n);

}  // namespace qvl::safego
