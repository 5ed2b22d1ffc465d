// run_command: one shell command in the repository root, gated, bounded in
// time and output, in a process group of its own and without credentials.
#include <fmt/format.h>

#include "platform/base/text.hpp"
#include "platform/base/time.hpp"
#include "platform/proc/childenv.hpp"
#include "platform/proc/proc.hpp"
#include "runner/internal/agent/tools/builtin.hpp"
#include "runner/internal/core/workmark/workmark.hpp"

namespace qvl::tools {

namespace {

constexpr size_t kMaxOutput = 16384;
constexpr auto kLimit = std::chrono::seconds(120);

class RunCommand : public Tool, public Planner {
 public:
  std::string Name() const override { return "run_command"; }
  bool Effect() const override { return true; }
  message::ToolDef Schema() const override {
    return {Name(),
            "Run a shell command in the repository root. The person sees the command and confirms it. Say why in "
            "one short sentence \u2014 they read it before deciding.",
            ObjectSchema({{"command", "string", "The command line, run by sh -c.", {}, true},
                          {"why", "string", "One sentence: what this is for.", {}, true}})};
  }

  Result<gate::Action> Plan(const std::string&, std::string_view raw, const term::Palette&) override {
    auto a = Read(raw);
    if (!a) return Fail(a.error());
    gate::Action act;
    act.Kind = "run";
    act.Command = a->first;
    act.Preview = base::TrimSpace(a->second);
    return act;
  }

  Result<std::string> Call(const Context& ctx, const std::string& root, std::string_view raw) override {
    auto a = Read(raw);
    if (!a) return Fail(a.error());
    const auto began = std::chrono::steady_clock::now();
    auto [limited, cancel] = WithTimeout(ctx, kLimit);
    proc::Command cmd;
    cmd.argv = {"sh", "-c", a->first};
    cmd.dir = root;
    // Output and errors through one pipe; what the command puts in the
    // background ends with it, and the shell ends with this thread, so
    // nothing it started runs on unseen once the answer is given. A thread
    // that dies with its process gives no answer: what the command started
    // then runs on, and carries the mark by which a runner ends it.
    cmd.env = workmark::Carry(proc::childenv::WithoutCredentials(proc::ChildEnv()));
    auto child = proc::Start(limited, cmd, proc::ReadToItsEnd());
    if (!child) {
      cancel();
      return Failf("\n{}", child.error().Message());
    }
    // Only the first part of the output is kept; the rest is counted, so
    // the note can say how much was left out and the command never blocks
    // on a full pipe.
    std::string kept;
    size_t total = 0;
    while (true) {
      auto chunk = child->ReadStdout();
      if (!chunk) break;
      total += chunk->size();
      if (kept.size() <= kMaxOutput) kept.append(chunk->substr(0, kMaxOutput + 1 - kept.size()));
    }
    auto status = child->Wait();
    // The turn's own context ending means the person stopped it; the limit
    // alone ending means it ran too long.
    const bool by_person = ctx.Done();
    const bool stopped = limited.Done();
    cancel();
    std::string out = kept;
    if (total > kMaxOutput) {
      // The note counts every byte the command wrote, not only those kept.
      size_t cut = std::string_view(kept).substr(0, kMaxOutput).rfind('\n');
      if (cut == std::string::npos || cut == 0) cut = kMaxOutput;
      const std::string_view head = base::TruncateBytes(kept, cut);
      out = std::string(head) +
            fmt::format("\n\u2026 output truncated at {} bytes ({} more)\n", kMaxOutput, total - head.size());
    }
    if (by_person) {
      const auto ran = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
      // Tenths of a second are enough to say how long it ran.
      const auto shown = std::chrono::milliseconds(ran.count() / 100 * 100);
      return Failf("the person stopped the command after {}\n{}", base::FormatDuration(shown), out);
    }
    if (stopped) return Failf("the command ran longer than 2m0s and was stopped\n{}", out);
    if (!status) return Failf("{}\n{}", out, status.error().Message());
    if (status->exit_code != 0) return Failf("{}\n{}", out, proc::ExitText(*status));
    if (base::TrimSpace(out).empty()) return std::string("(no output)\n");
    return out;
  }

 private:
  static Result<std::pair<std::string, std::string>> Read(std::string_view raw) {
    auto got = Args::Texts(raw, {"command", "why"});
    if (!got) return Fail(got.error());
    const auto& [command, why] = *got;
    if (base::TrimSpace(command).empty()) return Fail(Error("run_command needs a command"));
    return std::make_pair(command, why);
  }
};

}  // namespace

std::shared_ptr<Tool> NewRunCommand() { return std::make_shared<RunCommand>(); }

}  // namespace qvl::tools
