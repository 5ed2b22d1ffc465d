// The decision gate: the decision rail in front of the person. It wraps the
// conversation's gate and, before the person is asked about an effect,
// lets the rail's fixed rules and a decision model judge it: "action-gate"
// for commands, "tool-gate" for file writes and borrowed MCP tools.
//
//   auto gate = qvl::decidegate::WithDecideGate(terminal_gate, root);  // reads QUORVEL_DECIDE
//   auto yes = gate->Confirm(action);
//
// In "shadow" the verdict is only written to the decide ledger and the
// person is asked as always; in "live" a rule that denies refuses without
// asking and the model's allow runs without asking. The model never denies
// through this gate, and every failure of the rail ends in the person
// being asked.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"
#include "runner/internal/agent/gate/gate.hpp"
#include "runner/internal/foundation/decide/client.hpp"
#include "runner/internal/foundation/decide/contract.hpp"
#include "runner/internal/foundation/decide/judge.hpp"

namespace qvl::decidegate {

// The settings of the gate.
struct DecideOptions {
  // The mode of "action-gate": "off", "shadow" or "live".
  decide::Mode Mode;
  // The mode of "tool-gate"; empty means the same as `Mode`.
  decide::Mode ToolMode;
  // Who asks the decision model; none means nothing is judged.
  std::optional<decide::Client> Client;
  // The working copy.
  std::string Root;
  // The decide ledger; empty means verdicts are not written.
  std::string Ledger;
  // Whether the working tree has uncommitted changes; empty means
  // TreeDirty(Root).
  std::function<bool()> Dirty;
};

// The gate around `inner`, or `inner` itself when nothing is to be judged
// (no client, both modes off, or the contract does not load).
[[nodiscard]] std::shared_ptr<gate::Gate> WithDecide(std::shared_ptr<gate::Gate> inner, DecideOptions opts);

// WithDecide with the modes from the environment, the machine's bearer
// token and the ledger ~/.quorvel/decide.jsonl; `inner` itself when the
// modes are off or the machine is not signed in.
[[nodiscard]] std::shared_ptr<gate::Gate> WithDecideGate(std::shared_ptr<gate::Gate> inner, const std::string& root);

// Whether `git status --porcelain` in `root` prints anything; false when
// the root is empty or git fails.
[[nodiscard]] bool TreeDirty(const std::string& root);

// The gate itself.
class DecideGate final : public gate::Gate, public gate::Asker {
 public:
  DecideGate(std::shared_ptr<gate::Gate> inner, std::optional<decide::Client> client, decide::Contract contract,
             decide::Mode mode, std::string root, std::string ledger, std::function<bool()> dirty,
             std::optional<decide::ToolJudge> tools);

  [[nodiscard]] Result<bool> Confirm(const gate::Action& a) override;
  // Passed to the inner gate, never judged.
  [[nodiscard]] Result<bool> Ask(std::string_view question) override;

 private:
  void Record(const decide::Line& line) const;

  std::shared_ptr<gate::Gate> inner_;
  std::optional<decide::Client> client_;
  decide::Contract contract_;
  decide::Mode mode_;
  std::string root_;
  std::string ledger_;
  std::function<bool()> dirty_;
  std::optional<decide::ToolJudge> tools_;
};

}  // namespace qvl::decidegate
