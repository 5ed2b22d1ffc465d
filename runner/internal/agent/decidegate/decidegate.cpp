#include "runner/internal/agent/decidegate/decidegate.hpp"

#include <chrono>
#include <utility>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/foundation/decide/toolcall.hpp"
#include "platform/qvlauth/qvlauth.hpp"
#include "runner/internal/foundation/secretmask/secretmask.hpp"
#include "runner/internal/foundation/zones/zones.hpp"
#include "runner/internal/git/gitrun/gitrun.hpp"
#include "runner/internal/models/message/message.hpp"
#include "runner/internal/models/roads/roads.hpp"

namespace qvl::decidegate {

namespace {

bool Blank(std::string_view s) { return base::TrimSpace(s).empty(); }

}  // namespace

bool TreeDirty(const std::string& root) {
  if (root.empty()) return false;
  auto out = gitrun::gitOut(Context::Background(), root, std::chrono::seconds(10), {"status", "--porcelain"});
  return out.ok() && !Blank(out.text);
}

std::shared_ptr<gate::Gate> WithDecide(std::shared_ptr<gate::Gate> inner, DecideOptions opts) {
  const decide::Mode tool_mode = opts.ToolMode.empty() ? opts.Mode : opts.ToolMode;
  if (!inner || !opts.Client || (opts.Mode == decide::kOff && tool_mode == decide::kOff)) return inner;
  auto contract = decide::Load("action-gate", 1);
  if (!contract) return inner;
  std::function<bool()> dirty = opts.Dirty;
  if (!dirty) dirty = [root = opts.Root] { return TreeDirty(root); };
  std::optional<decide::ToolJudge> tools = decide::NewToolJudge(tool_mode, opts.Client, opts.Ledger);
  if (tools) {
    // Secrets in arguments and commands are masked before they leave.
    tools->Mask = [](std::string_view text) {
      auto m = secretmask::Mask(text);
      return std::make_pair(m.text, m.changed);
    };
  }
  return std::make_shared<DecideGate>(std::move(inner), std::move(opts.Client), std::move(*contract), opts.Mode,
                                      opts.Root, opts.Ledger, std::move(dirty), std::move(tools));
}

std::shared_ptr<gate::Gate> WithDecideGate(std::shared_ptr<gate::Gate> inner, const std::string& root) {
  const decide::Mode mode = decide::ModeFor("action-gate");
  const decide::Mode tool_mode = decide::ModeFor("tool-gate");
  if (mode == decide::kOff && tool_mode == decide::kOff) return inner;
  auto cred = roads::Resolve();
  if (!cred || cred->Bearer.empty()) return inner;
  auto home = base::UserHomeDir();
  if (!home || home->empty()) return inner;
  auto client = decide::New(qvlauth::ControlURL(), cred->Bearer, base::Duration(0), std::nullopt, zones::For(root), "",
                            std::nullopt);
  DecideOptions opts;
  opts.Mode = mode;
  opts.ToolMode = tool_mode;
  opts.Client = std::move(client);
  opts.Root = root;
  opts.Ledger = base::Join(*home, ".quorvel/decide.jsonl");
  return WithDecide(std::move(inner), std::move(opts));
}

DecideGate::DecideGate(std::shared_ptr<gate::Gate> inner, std::optional<decide::Client> client,
                       decide::Contract contract, decide::Mode mode, std::string root, std::string ledger,
                       std::function<bool()> dirty, std::optional<decide::ToolJudge> tools)
    : inner_(std::move(inner)),
      client_(std::move(client)),
      contract_(std::move(contract)),
      mode_(std::move(mode)),
      root_(std::move(root)),
      ledger_(std::move(ledger)),
      dirty_(std::move(dirty)),
      tools_(std::move(tools)) {}

void DecideGate::Record(const decide::Line& line) const {
  if (!ledger_.empty()) (void)decide::Append(ledger_, line);  // the ledger never blocks the person
}

Result<bool> DecideGate::Ask(std::string_view question) {
  if (auto* asker = dynamic_cast<gate::Asker*>(inner_.get())) return asker->Ask(question);
  gate::Action a;
  a.Kind = "run";
  a.Command = std::string(question);
  return inner_->Confirm(a);
}

Result<bool> DecideGate::Confirm(const gate::Action& a) {
  // File writes and borrowed tools go to the tool judge.
  if (!a.Borrowed.empty() || (a.Kind == "write" && !a.Path.empty())) {
    if (!tools_) return inner_->Confirm(a);
    decide::ToolCall call;
    if (!a.Borrowed.empty()) {
      call.Tool = a.Borrowed;
      call.Args = a.Preview;
    } else {
      call.Tool = a.By.empty() ? "edit_file" : a.By;
      call.Kind = "write";
      call.Target = a.Path;
    }
    call.Cwd = root_;
    call.RepoRoot = root_;
    decide::ToolOutcome outcome = tools_->Judge(Context::Background(), "ask", call);
    if (outcome.Final == "deny") return false;
    // A borrowed call is judged on its preview; when that leaves part of
    // the arguments out, the rest was never judged and the person decides.
    if (outcome.Final == "allow" && !a.Cut) return true;
    return inner_->Confirm(a);
  }
  if (mode_ == decide::kOff || a.Kind != "run" || Blank(a.Command)) return inner_->Confirm(a);

  decide::Facts facts;
  facts.Command = a.Command;
  facts.Cwd = root_;
  facts.RepoRoot = root_;
  // The tree is looked at only for the commands whose verdict depends on it.
  facts.Dirty = decide::NeedsTreeState(a.Command) && dirty_();
  if (auto rule = decide::Rules(facts)) {
    decide::Line line = decide::NewLine(contract_, mode_, "ask", *rule, nullptr, "");
    line.FloorRule = rule->Rule;
    Record(line);
    if (mode_ == decide::kLive && rule->Action == "deny") return false;
    return inner_->Confirm(a);
  }
  auto got = client_->Ask(Context::Background(), facts.State(), {"code", "paths"}, contract_);
  if (!got) {
    Record(decide::NewLine(contract_, mode_, "ask", decide::Decision{}, nullptr, decide::CodeOf(got.error())));
    return inner_->Confirm(a);
  }
  auto decision = decide::Gate(got->Answers, contract_);
  if (!decision) {
    Record(decide::NewLine(contract_, mode_, "ask", decide::Decision{}, &*got, "shape"));
    return inner_->Confirm(a);
  }
  if (got->ModelMismatch && mode_ == decide::kLive) {
    Record(decide::NewLine(contract_, mode_, "ask", decide::Decision{}, &*got, "shape"));
    return inner_->Confirm(a);
  }
  *decision = decide::UncutOnly(*got, *decision);
  Record(decide::NewLine(contract_, mode_, "ask", *decision, &*got, ""));
  if (mode_ == decide::kLive && decision->Action == "allow") return true;
  return inner_->Confirm(a);
}

}  // namespace qvl::decidegate
