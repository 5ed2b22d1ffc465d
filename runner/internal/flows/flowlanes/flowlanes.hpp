// The lanes of flow runs.
//
//   flowrun::Lanes lanes{
//       {"agent.claude", std::make_shared<flowlanes::AgentLane>(agents_dir, send, pack)},
//       {"human", std::make_shared<flowlanes::HumanLane>()},
//       {"shell.local", std::make_shared<flowlanes::ShellLane>()},
//   };
//
// The agent lane loads the step's agent definition, writes one instruction,
// masks the secrets in it and sends it through the caller's `Send`, keeping
// only the declared keys of the reply. The human and navigate lanes make the
// step wait for a person. The shell lane runs the body's command with
// `sh -lc` in the runner's environment with the runner's own credentials
// stripped; it keeps the first MiB of the output and, past that, says at its
// end that it was cut.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/base/context.hpp"
#include "runner/internal/flows/agentdef/agentdef.hpp"
#include "runner/internal/flows/flowrun/flowrun.hpp"

namespace qvl::flowlanes {

// One call to an agent.
struct AgentCall {
  agentdef::Def Def{};
  std::string Prompt{};
  std::vector<std::string> Outs{};
  std::string Dir{};
};

// What the agent answered.
struct AgentReply {
  flowrun::ValueMap Values{};
  bool Failed = false;
  std::string Reason{};
};

// Calls an agent; an error means it could not be called at all.
using Send = std::function<Result<AgentReply>(const Context& ctx, const AgentCall& call)>;
// Gathers the context for a task in a folder.
using Pack = std::function<Result<std::string>(const Context& ctx, const std::string& dir, const std::string& task)>;

class AgentLane : public flowrun::Lane {
 public:
  AgentLane(std::string agents, flowlanes::Send send, flowlanes::Pack pack = {})
      : Agents(std::move(agents)), Send(std::move(send)), Pack(std::move(pack)) {}
  [[nodiscard]] std::string ID() const override { return "agent.claude"; }
  [[nodiscard]] Result<flowrun::Out> Run(const Context& ctx, const flowrun::In& in) override;

  std::string Agents;  // the folder of agent definitions
  flowlanes::Send Send;
  flowlanes::Pack Pack;
};

class HumanLane : public flowrun::Lane {
 public:
  [[nodiscard]] std::string ID() const override { return "human"; }
  [[nodiscard]] Result<flowrun::Out> Run(const Context& ctx, const flowrun::In& in) override;
};

class NavigateLane : public flowrun::Lane {
 public:
  [[nodiscard]] std::string ID() const override { return "navigate"; }
  [[nodiscard]] Result<flowrun::Out> Run(const Context& ctx, const flowrun::In& in) override;
};

class ShellLane : public flowrun::Lane {
 public:
  [[nodiscard]] std::string ID() const override { return "shell.local"; }
  [[nodiscard]] Result<flowrun::Out> Run(const Context& ctx, const flowrun::In& in) override;
};

// The instruction an agent step sends: the definition's prompt, the
// gathered context, the inputs as JSON and the reply format.
[[nodiscard]] std::string Instruction(const agentdef::Def& def, const flowrun::In& in, const std::string& context);

// The text the context pack is asked for: the body's ask and its paths, or
// the step name when it has neither.
[[nodiscard]] std::string PackTask(const flowrun::In& in);

}  // namespace qvl::flowlanes
