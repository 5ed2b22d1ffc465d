#include "runner/internal/workspaces/agentproc/agentproc.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>

#include <algorithm>
#include <deque>

#include "platform/proc/childenv.hpp"
#include "platform/proc/marked.hpp"
#include "platform/proc/proc.hpp"
#include "platform/safego/safego.hpp"

namespace qvl::agentproc {

const std::vector<std::string_view>& RunnerSecrets() {
  // The child-process layer's one table of the runner's own secrets.
  static const std::vector<std::string_view> kSecrets(proc::childenv::RunnerSecrets().begin(),
                                                      proc::childenv::RunnerSecrets().end());
  return kSecrets;
}

std::vector<std::string> StripSecrets(std::vector<std::string> env) { return proc::childenv::Strip(env); }

std::vector<std::string> AgentEnv() { return StripSecrets(proc::ChildEnv()); }

std::vector<std::string> SetVar(std::vector<std::string> env, std::string_view key, std::string_view value) {
  return proc::SetEnv(std::move(env), key, value);
}

std::string RunMark(std::string_view id) { return std::string(kRunMarkVar) + "=" + std::string(id); }

namespace {
constexpr std::string_view kRunTagKey = "agentproc.run";
}  // namespace

Context WithRunTag(const Context& ctx, RunTag tag) { return WithValue(ctx, std::string(kRunTagKey), std::move(tag)); }

// ---- lines ----

void LineSplitter::emit(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (sink_) sink_(line);
}

bool LineSplitter::Feed(std::string_view bytes) {
  if (overflow_) return false;
  const auto fed = reader_.Feed(bytes, [&](std::string_view line) {
    emit(line);
    return true;
  });
  if (fed != base::LineReader::Fed::kTooLong) return true;
  overflow_ = true;
  (void)reader_.TakeRest();
  return false;
}

void LineSplitter::Finish() {
  if (overflow_) return;
  const std::string last = reader_.TakeRest();
  if (!last.empty()) emit(last);
}

// ---- running ----

namespace {

// "exit status 1", "signal: killed", or "" for a clean exit.
std::string abnormalText(int exit_code, int term_signal) {
  if (exit_code == 0) return "";
  return proc::ExitText(proc::ExitStatus{.exit_code = exit_code, .term_signal = term_signal});
}

// How a piped run ended, before its output is interpreted.
struct Ended {
  std::optional<Error> read_error;
  proc::ExitStatus status;
  bool canceled = false;
};

// Starts the program with standard output and standard error on one pipe
// and the input (if any) fed on its own task, and hands every chunk read to
// `chunk` until the end of the output or until `chunk` gives an error, which
// kills the program.
Result<Ended> runPiped(const Context& ctx, const Command& cmd,
                       const std::function<std::optional<Error>(std::string_view)>& chunk) {
  proc::Command pc{.argv = cmd.argv, .dir = cmd.dir, .env = StripSecrets(cmd.env ? *cmd.env : proc::ChildEnv())};
  const RunTag* tag = ctx.Value<RunTag>(kRunTagKey);
  if (tag != nullptr) pc.env = proc::SetEnv(std::move(*pc.env), kRunMarkVar, tag->id);
  // This thread reads the program to its end, so the program may die with
  // it: a runner that is killed takes its agents along.
  proc::StartOptions opts = proc::ReadToItsEnd();
  opts.stdin_mode = cmd.stdin_data ? proc::Stdio::kPipe : proc::Stdio::kNull;
  auto started = proc::Start(ctx, pc, opts);
  if (!started) return Fail(started.error());
  proc::Child child = std::move(*started);
  if (tag != nullptr && tag->started) tag->started(child.Pid());

  Ended end;
  // The prompt goes in on its own task while the output is read, so
  // neither side waits on a full pipe.
  safego::Group feeding;
  if (cmd.stdin_data) {
    proc::Child* c = &child;
    const std::string* data = &*cmd.stdin_data;
    feeding.Go(ctx, "agent/stdin", [c, data](const Context&) -> Result<> {
      (void)c->WriteStdin(*data);
      c->CloseStdin();
      return Ok();
    });
  }
  // When the program ends, what it left behind is ended at once, so that
  // the reading below sees the output's end.
  safego::Group ending;
  {
    const pid_t pid = child.Pid();
    const std::string mark = tag != nullptr ? RunMark(tag->id) : "";
    ending.Go(Context::Background(), "agent/end", [pid, mark](const Context&) -> Result<> {
      proc::EndGroupOnceItEnds(pid);
      if (!mark.empty()) (void)proc::EndMarked(mark);
      return Ok();
    });
  }
  while (true) {
    auto got = child.ReadStdout(256 * 1024);
    if (!got) {
      if (!Is(got.error(), ErrEOF)) end.read_error = got.error();
      break;
    }
    if (auto stop = chunk(*got)) {
      end.read_error = std::move(stop);
      break;
    }
  }
  if (end.read_error) (void)child.Kill();
  (void)ending.Wait();
  auto st = child.Wait();
  (void)feeding.Wait();
  if (!st) return Fail(st.error());
  end.status = *st;
  end.canceled = ctx.Done();
  return end;
}

}  // namespace

Result<Outcome> Stream(const Context& ctx, const Command& cmd,
                       const std::function<void(std::string_view)>& on_line) {
  Outcome out;
  // A flood of output costs at most the budget here: the newest lines are
  // kept (the result line comes last), the caller saw every one.
  std::deque<std::string> kept;
  size_t kept_bytes = 0;
  LineSplitter lines([&](std::string_view line) {
    kept.emplace_back(line);
    kept_bytes += line.size() + 32;
    while (kept_bytes > kKeptOutput && kept.size() > 1) {
      kept_bytes -= kept.front().size() + 32;
      kept.pop_front();
      ++out.dropped_lines;
    }
    if (on_line) on_line(line);
  });
  auto end = runPiped(ctx, cmd, [&](std::string_view bytes) -> std::optional<Error> {
    if (!lines.Feed(bytes)) return Error(std::string(kTooLongMessage));
    return std::nullopt;
  });
  if (!end) return Fail(end.error());
  if (!end->read_error) lines.Finish();
  out.lines.assign(std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()));
  out.read_error = std::move(end->read_error);
  out.exit_code = end->status.exit_code;
  out.term_signal = end->status.term_signal;
  out.canceled = end->canceled;
  return out;
}

Result<Captured> Capture(const Context& ctx, const Command& cmd, size_t max_output) {
  Captured out;
  auto end = runPiped(ctx, cmd, [&](std::string_view bytes) -> std::optional<Error> {
    const size_t room = max_output - std::min(max_output, out.output.size());
    out.output.append(bytes.substr(0, room));
    if (bytes.size() > room) out.truncated = true;
    return std::nullopt;
  });
  if (!end) return Fail(end.error());
  if (end->read_error) return Fail(*end->read_error);
  out.exit_code = end->status.exit_code;
  out.term_signal = end->status.term_signal;
  out.canceled = end->canceled;
  return out;
}

std::string Outcome::AbnormalText() const { return abnormalText(exit_code, term_signal); }

std::string Captured::AbnormalText() const { return abnormalText(exit_code, term_signal); }

}  // namespace qvl::agentproc
