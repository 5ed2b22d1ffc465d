#include "runner/internal/flows/flowlanes/flowlanes.hpp"

#include <fmt/format.h>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/proc/proc.hpp"
#include "platform/safego/safego.hpp"
#include "runner/internal/core/workmark/workmark.hpp"
#include "runner/internal/foundation/secretmask/secretmask.hpp"

namespace qvl::flowlanes {
namespace {

// The most of a command's output a step keeps; the rest is read and dropped.
constexpr size_t kMaxOutput = 1 << 20;

std::string quoted(const std::vector<std::string>& keys) {
  std::vector<std::string> q;
  q.reserve(keys.size());
  for (const std::string& k : keys) q.push_back(base::Quote(k));
  return base::Join(q, ", ");
}

std::string jsonBlock(const flowrun::ValueMap& values) {
  // Keys come sorted and once each: appended, never searched for.
  base::Json obj = base::Json::object();
  obj.as_object().reserve(values.size());
  for (const auto& [k, v] : values) obj.as_object().emplace_back(k, v);
  auto text = base::MarshalChecked(obj, base::MarshalOptions{.escape_html = false, .indent = 2});
  if (text) return *text;
  // A value JSON cannot carry (NaN, an infinity): one line per input.
  std::string out;
  for (const auto& [k, v] : values) out += fmt::format("{}: {}\n", k, base::Marshal(v));
  return out;
}

}  // namespace

std::string PackTask(const flowrun::In& in) {
  std::vector<std::string> parts;
  const std::string ask = std::string(base::TrimSpace(in.Body.Ask));
  if (!ask.empty()) parts.push_back(ask);
  if (!in.Body.Paths.empty()) parts.push_back(base::Join(in.Body.Paths, " "));
  if (parts.empty()) return in.Step;
  return base::Join(parts, " ");
}

std::string Instruction(const agentdef::Def& def, const flowrun::In& in, const std::string& context) {
  std::string out = std::string(base::TrimSpace(def.Prompt)) + "\n\n";
  if (!context.empty()) out += "Context for this step, already gathered from the repository:\n" + context + "\n\n";
  if (in.Inputs && !in.Inputs->empty()) out += "Inputs by port (JSON):\n" + jsonBlock(*in.Inputs) + "\n\n";
  if (!in.Outs.empty()) {
    out += "Reply with ONLY a JSON object having exactly these keys: " + quoted(in.Outs) +
           ". No prose, no code fences.";
  } else {
    out += "This step declares no output ports. Reply with a short report of what you did.";
  }
  return out;
}

Result<flowrun::Out> AgentLane::Run(const Context& ctx, const flowrun::In& in) {
  const std::string name = std::string(base::TrimSpace(in.Body.Agent));
  if (name.empty()) return Failf("step {} on the agent.claude lane does not name an agent", base::Quote(in.Step));
  if (!Send) return Failf("step {}: the agent.claude lane was built without a sender", base::Quote(in.Step));
  auto def = agentdef::Load(Agents, name);
  if (!def) return Fail(def.error());
  std::string context;
  if (Pack) {
    if (auto packed = Pack(ctx, in.Dir, PackTask(in))) context = std::string(base::TrimSpace(*packed));
  }
  // The instruction carries what earlier steps printed and what the pack
  // quoted from the repository; it leaves the machine for the agent, so it
  // goes through the secret mask first.
  AgentCall call{.Def = *def, .Prompt = secretmask::Mask(Instruction(*def, in, context)).text, .Outs = in.Outs,
                 .Dir = in.Dir};
  auto reply = Send(ctx, call);
  if (!reply) return Fail(Wrapf(reply.error(), "agent {} was not called", base::Quote(name)));
  flowrun::Out out;
  out.Failed = reply->Failed;
  std::string reason = std::string(base::TrimSpace(reply->Reason));
  if (out.Failed && reason.empty()) reason = "the run failed and the fleet did not say why";
  std::vector<std::string> missing;
  for (const std::string& key : in.Outs) {
    if (auto it = reply->Values.find(key); it != reply->Values.end()) {
      out.Values[key] = it->second;
    } else {
      missing.push_back(key);
    }
  }
  if (!missing.empty() && !out.Failed) {
    out.Failed = true;
    reason = "reply without the declared key " + quoted(missing);
  }
  if (out.Failed) out.Reason = fmt::format("agent {}: {}", base::Quote(name), reason);
  return out;
}

Result<flowrun::Out> HumanLane::Run(const Context&, const flowrun::In&) {
  return flowrun::Out{.Values = {}, .Failed = false, .Reason = {}, .Waiting = true};
}

Result<flowrun::Out> NavigateLane::Run(const Context&, const flowrun::In&) {
  return flowrun::Out{.Values = {}, .Failed = false, .Reason = {}, .Waiting = true};
}

Result<flowrun::Out> ShellLane::Run(const Context& ctx, const flowrun::In& in) {
  const std::string line = std::string(base::TrimSpace(in.Body.Run));
  if (line.empty()) return Failf("step {} on the {} lane has no command to run", base::Quote(in.Step), ID());
  std::string dir = in.Dir;
  if (!in.Body.Cwd.empty()) dir = base::IsAbs(in.Body.Cwd) ? in.Body.Cwd : base::Join(in.Dir, in.Body.Cwd);
  proc::Command cmd;
  cmd.argv = {"sh", "-lc", line};
  cmd.dir = dir;
  // The runner's environment without its own credentials, so a flow file
  // an agent wrote cannot hand them to its command. The shell ends with
  // the thread that runs the step, what it started does not: that carries
  // the mark by which the next runner ends it.
  cmd.env = workmark::Carry(proc::ChildEnv());
  auto child = proc::Start(ctx, cmd, proc::ReadToItsEnd());
  if (!child) return Fail(child.error());
  // When the shell ends, what it left in its group is ended at once, so
  // that the reading below sees the output's end.
  safego::Group ending;
  {
    const pid_t pid = child->Pid();
    ending.Go(Context::Background(), "flows/shell-end", [pid](const Context&) -> Result<> {
      proc::EndGroupOnceItEnds(pid);
      return Ok();
    });
  }
  std::string output;
  uint64_t written = 0;
  while (true) {
    auto chunk = child->ReadStdout();
    if (!chunk) break;  // the end of the output, or the pipe is gone
    written += chunk->size();
    if (output.size() < kMaxOutput) output.append(*chunk, 0, std::min(chunk->size(), kMaxOutput - output.size()));
  }
  // A cut output is said to be one: the steps it is wired to must not take
  // the first part for the whole.
  if (written > output.size()) {
    output += fmt::format("\n[output cut: the command wrote {} bytes; the first {} are kept]\n", written, kMaxOutput);
  }
  (void)ending.Wait();
  auto status = child->Wait();
  if (!status) return Fail(status.error());
  flowrun::Out out;
  for (const std::string& key : in.Outs) out.Values[key] = output;
  if (status->exit_code != 0) {
    out.Failed = true;
    out.Reason = fmt::format("command exited with code {}", status->exit_code);
  }
  return out;
}

}  // namespace qvl::flowlanes
