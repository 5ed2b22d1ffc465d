// The hooks that Claude Code runs as `qvl claude <word>`: one short process
// per call, one JSON object on standard input, an answer (or nothing) on
// standard output.
//
//   brief       session start: where the session runs, as extra context
//   inbox       each prompt: what other sessions in the repository said
//   gate        before each tool call: asks the runner about a serious call
//   screen      before a computer-use action: refuses while the screen is paused
//   statusline  each status-line refresh: records the quota windows, marks a
//               grantee's session, and shows the person's own status line
//   slice-gate  each prompt in a grantee's tab: blocks a stopped grantee
//
//   mode::Hooks live = mode::LiveHooks();
//   int code = mode::RunGate(args, std::cin, std::cout, std::cerr, live);
//
// No hook fails Claude Code's work by accident: each reads a bounded input,
// treats a missing runner or an unreadable file as nothing to say and
// returns 0; only the screen hook returns 2, and only when the runner says
// the screen is paused. The live operations are parameters, so tests play
// the runner and the clock.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/time.hpp"
#include "runner/internal/office/agenthub/agenthub.hpp"

namespace qvl::mode {

// The runner's answer to the gate.
struct GateAnswer {
  std::string Mode{};     // `mode`: "off", "shadow" or "live"
  bool Serious = false; // `serious`
  std::string Would{};    // `would`
  std::string Rule{};     // `rule`
  std::string Reason{};   // `reason`
  std::string Final{};    // `final`: "allow", "ask" or "deny"
  std::string Failure{};  // `failure`
};

// The runner's answer to a screen touch.
struct Touch {
  bool Paused = false;  // `paused`
  std::string Reason{};   // `reason`
};

// The operations the hooks reach the world through.
struct Hooks {
  // The working folder ("" when unknown).
  std::function<std::string()> Cwd;
  // An environment variable ("" when unset).
  std::function<std::string(std::string_view)> Env;
  // The home folder ("" when unknown).
  std::string Home;
  std::function<base::Time()> Now;
  // GET /healthz of the local runner within 300 ms answered 200.
  std::function<bool()> RunnerUp;
  // POST /machine/tool-gate with `body`, to be answered by `deadline`.
  std::function<Result<GateAnswer>(base::Time deadline, const base::Json& body)> AskRunner;
  // The decision ledger (`~/.quorvel/decide.jsonl`), "" when none.
  std::string Ledger;
  // POST /screen/agents/touch with `body` within 0.8 s.
  std::function<Result<Touch>(const base::Json& body)> TouchRunner;
  // The last 256 KiB of the file at `path`.
  std::function<Result<std::string>(const std::string& path)> ReadTail;
  // Runs the person's own status line `command` in `folder` with `input`;
  // its standard output.
  std::function<std::string(const std::string& command, const std::string& folder, const std::string& input)>
      RunStatusline;
};

// The hooks' operations on this machine: the process's folder and
// environment, the local runner through the runner client, the real clock.
[[nodiscard]] Hooks LiveHooks();

[[nodiscard]] int RunBrief(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
                           const Hooks& h);
[[nodiscard]] int RunInbox(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
                           const Hooks& h);
// `qvl claude gate --hook`; without `--hook` the caller answers.
[[nodiscard]] int RunGateHook(std::istream& in, std::ostream& out, const Hooks& h);
[[nodiscard]] int RunScreen(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
                            std::ostream& err, const Hooks& h);
[[nodiscard]] int RunStatusline(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
                                const Hooks& h);
[[nodiscard]] int RunSliceGate(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
                               const Hooks& h);

// The text of the last assistant message of a transcript's tail that says
// something: its last non-empty line, stripped of markdown marks.
[[nodiscard]] std::string LastAssistantLine(std::string_view tail);

// The person's own status-line command from the project's and the user's
// settings; "" when there is none or it is this tap itself.
[[nodiscard]] std::string TheirStatusline(std::string_view home, std::string_view config_dir,
                                          std::string_view folder);

// The inbox text for `seat`: the header, the newest of `messages` that fit
// in 4 KiB, and a footer counting those not shown (`skipped` older ones
// and any dropped here).
[[nodiscard]] std::string InboxText(const std::vector<agenthub::Message>& messages, int skipped,
                                    std::string_view seat);

// Whether `args` (the words after `claude`) call one of the hooks: a hook
// word, and for "gate" the flag `--hook`.
[[nodiscard]] bool IsHook(const std::vector<std::string>& args);

// `qvl claude` on this machine: the hook words to their hooks ("gate"
// without `--hook` to the gate's command), every other word to `Run`.
[[nodiscard]] int Claude(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
                         std::ostream& err);

}  // namespace qvl::mode
