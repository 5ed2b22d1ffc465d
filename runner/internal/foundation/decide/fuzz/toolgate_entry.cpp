#include "runner/internal/foundation/decide/fuzz/toolgate_entry.hpp"

#include <cstdlib>
#include <string>
#include <string_view>

#include "runner/internal/foundation/decide/route.hpp"
#include "runner/internal/foundation/decide/toolcall.hpp"

namespace qvl::decide {

namespace {

// Everything the gate works out of one call before any model is asked;
// the kept arguments stay within their bound.
void JudgeUnasked(const ToolCall& call, const Contract* contract) {
  if (call.Args.size() > kMaxHookArgs + std::string_view(" [cut]").size()) std::abort();
  (void)call.Serious();
  (void)ToolFloor(call);
  (void)call.Effect("session", "machine");
  const State state = call.State();
  if (contract != nullptr) (void)StateKey(state, *contract);
}

}  // namespace

int fuzzToolGate(const uint8_t* data, size_t size) {
  static const auto contract = Load("tool-gate", 1);
  const Contract* c = contract ? &*contract : nullptr;
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  // The whole input as the hook's body, as the route reads it.
  if (auto hook = ParseToolGateRequest(in)) {
    JudgeUnasked(HookCall(hook->Tool, hook->Input, hook->Cwd, "/repo"), c);
    (void)AgentOf(hook->Tool);
  }
  // The input as a command line, a tool name and a path.
  (void)Rules(Facts{std::string(in), "/repo", "/repo", true});
  (void)NeedsTreeState(in);
  (void)KindOfTool(in);
  (void)McpVerb(in);
  (void)CredentialFile(in);
  // The first byte picks a tool of each kind; the rest is its input.
  if (size > 0) {
    static constexpr std::string_view kTools[] = {"Bash", "Write", "Read", "mcp__github__create_issue",
                                                  "mcp__pay__charge", "rm", "deploy", "something_else"};
    const std::string_view tool = kTools[data[0] % std::size(kTools)];
    JudgeUnasked(HookCall(tool, in.substr(1), "/repo/sub", (data[0] & 0x80) != 0 ? "/repo" : ""), c);
  }
  return 0;
}

}  // namespace qvl::decide
