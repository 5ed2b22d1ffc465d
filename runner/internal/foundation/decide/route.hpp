// The runner's tool-gate route, POST /machine/tool-gate: Claude Code's
// permission hook reports a tool call, the tool judge says what it would
// do, and the answer tells the hook what to do.
//
//   // At start-up, once for the runner's life:
//   qvl::decide::ToolGateRoute gate;
//   gate.cache = qvl::decide::NewCache(qvl::decide::kCacheLife);
//   // gate.remember = ... the effects approvals book, when the runner has one
//   (void)mux.Handle("POST /machine/tool-gate", [&gate](auto& w, auto& r) {
//     qvl::decide::HandleToolGate(w, r, gate);
//   });
//
// The hook body {"tool_name", "tool_input", "cwd", "permission_mode",
// "session_id"} is answered with {"mode", "serious", "would", "rule",
// "reason", "final", "failure"}. Only an unreadable body or one without a
// tool name fails (400 with the single key "error").
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/approve/request.hpp"
#include "platform/base/json.hpp"
#include "platform/net/fwd.hpp"
#include "runner/internal/foundation/decide/judge.hpp"
#include "runner/internal/foundation/decide/toolcall.hpp"

namespace qvl::decide {

// The hook body as Claude Code sends it.
struct ToolGateRequest {
  std::string Tool;            // "tool_name" (required)
  std::string Input;           // "tool_input", as JSON text ("" when absent)
  std::string Cwd{};             // "cwd"
  std::string PermissionMode{};  // "permission_mode"
  std::string SessionID{};       // "session_id"
};

// The route's answer.
struct ToolGateAnswer {
  std::string Mode{};     // "mode": the judge's mode, or "off"
  bool Serious = false; // "serious"
  std::string Would{};    // "would", left out when empty: the judge's action
  std::string Rule{};     // "rule", left out when empty
  std::string Reason{};   // "reason", left out when empty
  std::string Final{};    // "final": "allow", "ask" or "deny"
  std::string Failure{};  // "failure", left out when empty
};

// JSON form of the answer, keys in field order.
[[nodiscard]] base::Json ToJSON(const ToolGateAnswer& a);

// Makes the judge for a call in folder `cwd` that shares `cache`, or none
// when the tool gate is off for it.
using JudgeFactory =
    std::function<std::optional<ToolJudge>(const std::string& cwd, const std::shared_ptr<Cache>& cache)>;

// Lets the effects approvals book settle an answer whose `final` is "ask":
// given the call's approval request, the hook body and the answer so far,
// returns the answer to send.
using RememberFunc =
    std::function<ToolGateAnswer(const approve::Request& effect, const ToolGateRequest& hook, ToolGateAnswer answer)>;

// What the route needs; built once for the runner's life.
struct ToolGateRoute {
  // The verdict cache shared by every judge the route builds (120 s).
  std::shared_ptr<Cache> cache = NewCache(kCacheLife);
  // The judge factory; null means `ToolJudgeFor`.
  JudgeFactory judge_for{};
  // The effects approvals book; null when the runner has none.
  RememberFunc remember{};
  // The machine's host name for the approval request; null means the
  // system's host name.
  std::function<std::string()> hostname;
};

// The judge for folder `cwd`: none when the mode of "tool-gate" is "off" or
// the home folder is unknown; otherwise bound to the control plane (bearer
// credential, 1.5 s limit), the folder's privacy zone, the local model, the
// ledger ~/.quorvel/decide.jsonl, `cache` and secret masking.
[[nodiscard]] std::optional<ToolJudge> ToolJudgeFor(const std::string& cwd, const std::shared_ptr<Cache>& cache);

// The nearest folder at or above `dir` that holds a ".git" entry; "" when
// there is none.
[[nodiscard]] std::string RepoRootOf(std::string_view dir);

// Parses a hook body; fails for a body that is not a JSON object or has no
// tool name.
[[nodiscard]] qvl::Result<ToolGateRequest> ParseToolGateRequest(std::string_view body);

// Judges one hook call and returns the answer (steps after reading the
// body), without the HTTP layer.
[[nodiscard]] ToolGateAnswer AnswerToolGate(const ToolGateRequest& hook, const ToolGateRoute& route);

// The handler of POST /machine/tool-gate.
void HandleToolGate(net::ResponseWriter& w, net::Request& r, const ToolGateRoute& route);

}  // namespace qvl::decide
