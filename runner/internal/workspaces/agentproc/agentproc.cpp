#include "runner/internal/workspaces/agentproc/agentproc.hpp"

#include <signal.h>

#include "platform/proc/childenv.hpp"
#include "platform/proc/proc.hpp"
#include "runner/internal/core/safego/safego.hpp"

namespace qvl::agentproc {

const std::vector<std::string_view>& RunnerSecrets() {
  // The child-process layer already strips the runner's token and the
  // control plane's; the orchestrator's token is the lane worker's own.
  static const std::vector<std::string_view> kSecrets = {"TERMINAL_TOKEN", "QUORVEL_M2M_TOKEN", "LINEAR_API_KEY",
                                                         "ORCHESTRATOR_TOKEN"};
  return kSecrets;
}

std::vector<std::string> StripSecrets(std::vector<std::string> env) {
  env = proc::childenv::Strip(env);
  for (auto name : RunnerSecrets()) env = proc::UnsetEnv(std::move(env), name);
  return env;
}

std::vector<std::string> AgentEnv() { return StripSecrets(proc::ChildEnv()); }

std::vector<std::string> SetVar(std::vector<std::string> env, std::string_view key, std::string_view value) {
  return proc::SetEnv(std::move(env), key, value);
}

// ---- lines ----

void LineSplitter::emit(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (sink_) sink_(line);
}

bool LineSplitter::Feed(std::string_view bytes) {
  if (overflow_) return false;
  while (!bytes.empty()) {
    const size_t nl = bytes.find('\n');
    if (nl == std::string_view::npos) {
      if (pending_.size() + bytes.size() >= max_) {
        overflow_ = true;
        pending_.clear();
        return false;
      }
      pending_.append(bytes);
      return true;
    }
    if (pending_.size() + nl >= max_) {
      overflow_ = true;
      pending_.clear();
      return false;
    }
    if (pending_.empty()) {
      emit(bytes.substr(0, nl));
    } else {
      pending_.append(bytes.substr(0, nl));
      emit(pending_);
      pending_.clear();
    }
    bytes.remove_prefix(nl + 1);
  }
  return true;
}

void LineSplitter::Finish() {
  if (overflow_ || pending_.empty()) return;
  std::string last = std::move(pending_);
  pending_.clear();
  emit(last);
}

// ---- running ----

std::string Outcome::AbnormalText() const {
  if (exit_code == 0) return "";
  proc::ExitStatus st{.exit_code = exit_code, .term_signal = term_signal};
  return proc::ExitText(st);
}

Result<Outcome> Stream(const Context& ctx, const Command& cmd,
                       const std::function<void(std::string_view)>& on_line) {
  proc::Command pc{.argv = cmd.argv, .dir = cmd.dir, .env = StripSecrets(cmd.env ? *cmd.env : proc::ChildEnv())};
  proc::StartOptions opts;
  opts.stdout_mode = proc::Stdio::kPipe;
  opts.stderr_to_stdout = true;
  opts.stdin_mode = cmd.stdin_data ? proc::Stdio::kPipe : proc::Stdio::kNull;
  auto started = proc::Start(ctx, pc, opts);
  if (!started) return Fail(started.error());
  proc::Child child = std::move(*started);

  Outcome out;
  {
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
    LineSplitter lines([&](std::string_view line) {
      out.lines.emplace_back(line);
      if (on_line) on_line(line);
    });
    while (true) {
      auto chunk = child.ReadStdout(256 * 1024);
      if (!chunk) {
        if (!Is(chunk.error(), ErrEOF)) out.read_error = chunk.error();
        break;
      }
      if (!lines.Feed(*chunk)) {
        out.read_error = Error(std::string(kTooLongMessage));
        break;
      }
    }
    if (out.read_error) {
      (void)child.Kill();
    } else {
      lines.Finish();
    }
    auto st = child.Wait();
    (void)feeding.Wait();
    if (!st) return Fail(st.error());
    out.exit_code = st->exit_code;
    out.term_signal = st->term_signal;
  }
  out.canceled = ctx.Done();
  return out;
}

}  // namespace qvl::agentproc
