/*
 * Answers a tool-gate request: the body is read up to a cap, parsed, turned into a ToolCall,
 * judged and sent back as JSON. HandleToolGate holds the HTTP side and AnswerToolGate the
 * decision. A judge is obtained anew for each request, while the cache in ToolGateRoute is handed
 * to each of them. Without a judge, a fallback drawn from the hook's permission mode becomes the
 * answer. An answer of "ask" may then be settled by the route's remember function.
 */
#include "runner/internal/foundation/decide/route.hpp"

#include <unistd.h>

#include <climits>

#include "platform/base/files.hpp"
#include "platform/base/hostname.hpp"
#include "platform/base/json_fields.hpp"
#include "platform/base/json_string_member.hpp"
#include "platform/base/text.hpp"
#include "platform/homedir/homedir.hpp"
#include "platform/net/http.hpp"
#include "platform/runnerkit/reply.hpp"
#include "platform/qvlauth/qvlauth.hpp"
#include "runner/internal/foundation/secretmask/secretmask.hpp"
#include "runner/internal/foundation/zones/zones.hpp"

namespace qvl::decide {

namespace {

// How long the runner's judges wait for the control plane.
constexpr base::Duration kRouteDoorTimeout = std::chrono::milliseconds(1500);

// Reads at most `max` bytes of the body; a longer body arrives cut.
qvl::Result<std::string> ReadCapped(net::Request& r, size_t max) {
  std::string out;
  char buf[16384];
  while (out.size() < max) {
    // Asking for no more than what is left keeps the result within max: with max at 20000, the
    // first read asks for 16384 bytes and, if that came back full, the next for 3616.
    size_t want = std::min(sizeof buf, max - out.size());
    auto n = r.Body().Read(buf, want);
    if (!n) return qvl::Fail(n.error());
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

void WriteSentence(net::ResponseWriter& w, int status, std::string_view sentence) {
  (void)runnerkit::WriteJSON(w, status, base::Json{{"error", std::string(sentence)}});
}

}  // namespace

namespace {

// Mode, serious and final are sent even when empty or false; the other keys vanish when their text
// is empty.
constexpr auto kToolGateFields = base::JsonFields(
    base::Key("mode", &ToolGateAnswer::Mode), base::Key("serious", &ToolGateAnswer::Serious),
    base::OmitEmpty("would", &ToolGateAnswer::Would), base::OmitEmpty("rule", &ToolGateAnswer::Rule),
    base::OmitEmpty("reason", &ToolGateAnswer::Reason), base::Key("final", &ToolGateAnswer::Final),
    base::OmitEmpty("failure", &ToolGateAnswer::Failure));

}  // namespace

base::Json ToJSON(const ToolGateAnswer& a) { return base::EncodeFields(a, kToolGateFields); }

std::string RepoRootOf(std::string_view dir) {
  if (dir.empty()) return "";
  std::string d = base::Clean(dir);
  for (;;) {
    // Lstat finds a ".git" file as well as a folder, so a linked worktree counts as a root too.
    if (base::Lstat(base::Join(d, ".git"))) return d;
    std::string parent = base::Dir(d);
    // At the top, Dir gives the same path back; without this test the loop would not end for a
    // folder outside a repository.
    if (parent == d) return "";
    d = parent;
  }
}

qvl::Result<ToolGateRequest> ParseToolGateRequest(std::string_view body) {
  auto parsed = base::Unmarshal(body);
  if (!parsed || !parsed->is_object()) return Failf("the body must carry tool_name");
  ToolGateRequest req;
  auto text = [&](std::string_view key, std::string& out) {
    return base::ReadStringMember(base::Field(*parsed, key), out);
  };
  if (!text("tool_name", req.Tool) || !text("cwd", req.Cwd) || !text("permission_mode", req.PermissionMode) ||
      !text("session_id", req.SessionID)) {
    return Failf("the body must carry tool_name");
  }
  if (const base::Json* in = base::Field(*parsed, "tool_input"); in != nullptr) {
    // The input is kept as text, which HookCall parses again. With HTML escaping off, characters
    // such as & and > stay as they are for the command patterns that scan this text.
    req.Input = base::Marshal(*in, base::MarshalOptions{.escape_html = false, .indent = 0});
  }
  if (req.Tool.empty()) return Failf("the body must carry tool_name");
  return req;
}

std::optional<ToolJudge> ToolJudgeFor(const std::string& cwd, const std::shared_ptr<Cache>& cache) {
  Mode mode = ModeFor("tool-gate");
  if (mode == kOff) return std::nullopt;
  auto home = base::UserHomeDir();
  if (!home || home->empty()) return std::nullopt;
  std::string bearer;
  // A missing credential does not stop the judge: the bearer just stays empty.
  if (auto cred = qvlauth::ResolveWith({"QUORVEL_LLM_KEY", "ANTHROPIC_API_KEY"}, "",
                                       qvl::Error("no model credential on this machine"))) {
    bearer = cred->Bearer;
  }
  auto client = New(qvlauth::ControlURL(), bearer, kRouteDoorTimeout, std::nullopt, zones::For(cwd), "",
                    LocalFromOS());
  auto judge = NewToolJudge(mode, std::move(client), base::Join(homedir::ProductHome(*home), "decide.jsonl"));
  if (!judge) return std::nullopt;
  if (cache) judge->Cache = cache;
  judge->Mask = [](std::string_view text) {
    auto m = secretmask::Mask(text);
    return std::make_pair(std::move(m.text), m.changed);
  };
  return judge;
}

ToolGateAnswer AnswerToolGate(const ToolGateRequest& hook, const ToolGateRoute& route) {
  // Mode "bypassPermissions" falls back to "allow"; any other mode, an empty one included, falls
  // back to "ask".
  std::string fallback = hook.PermissionMode == "bypassPermissions" ? "allow" : "ask";
  ToolCall call = HookCall(hook.Tool, hook.Input, hook.Cwd, RepoRootOf(hook.Cwd));
  std::optional<ToolJudge> judge = route.judge_for ? route.judge_for(hook.Cwd, route.cache)
                                                   : ToolJudgeFor(hook.Cwd, route.cache);
  ToolGateAnswer answer;
  if (judge) {
    auto [out, later] = judge->JudgeLater(call, fallback);
    answer.Mode = judge->Mode;
    answer.Serious = out.Serious;
    answer.Would = out.Decision.Action;
    answer.Rule = out.Decision.Rule;
    answer.Reason = out.Decision.Reason;
    answer.Final = out.Final;
    answer.Failure = out.Failure;
  } else {
    answer.Mode = std::string(kOff);
    answer.Serious = false;
    answer.Final = fallback;
  }
  // This also runs when the gate is off and the fallback was "ask". Answers of "allow" and "deny"
  // skip it and go out as they are.
  if (route.remember && answer.Final == "ask") {
    std::string host = route.hostname ? route.hostname() : base::HostName();
    answer = route.remember(call.Effect(hook.SessionID, host), hook, std::move(answer));
  }
  return answer;
}

void HandleToolGate(net::ResponseWriter& w, net::Request& r, const ToolGateRoute& route) {
  auto body = ReadCapped(r, runnerkit::kMaxBodyBytes);
  if (!body) return WriteSentence(w, 400, "the body could not be read");
  auto hook = ParseToolGateRequest(*body);
  if (!hook) return WriteSentence(w, 400, "the body must carry tool_name");
  (void)runnerkit::WriteJSON(w, 200, AnswerToolGate(*hook, route));
}

}  // namespace qvl::decide
