#include "runner/internal/night/nightshift/brains.hpp"

#include <fmt/format.h>

#include <chrono>

#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/net/client.hpp"
#include "platform/proc/proc.hpp"
#include "platform/sys/lowprio.hpp"

namespace qvl::nightshift {
namespace {

constexpr auto kProbeLimit = std::chrono::seconds(5);
constexpr size_t kStderrTail = 400;
constexpr auto kChatLimit = std::chrono::seconds(600);
// Room for a model's whole answer and a long error; past it the rest is dropped.
constexpr size_t kMaxOutput = size_t{4} << 20;
// How long a program's output may stay open after the program has ended.
constexpr auto kLeftoverGrace = std::chrono::seconds(3);

Result<CLIOutput> RunProgram(const Context& ctx, const std::string& program, const std::vector<std::string>& args,
                             const std::string& input, CLIOutput* partial) {
  proc::Command cmd;
  cmd.argv.push_back(program);
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  if (const auto* dir = ctx.Value<std::string>(kDirKey)) cmd.dir = *dir;
  cmd.stdin_data = input;
  cmd.max_output = kMaxOutput;
  // Once the program has ended, what it left in its group may hold its
  // output open for a moment more; past that the group is ended and the
  // answer read so far stands, instead of the ask waiting on the leftover
  // until the table's context ends.
  cmd.wait_delay = kLeftoverGrace;
  // The child environment stays the layer's default, stripped of the
  // runner's credentials; the group (Claude Code starts children of its
  // own) is ended with the context.
  cmd = sys::lowprio::Lower(std::move(cmd));
  auto out = proc::Run(ctx, cmd);
  if (!out) return Fail(out.error());
  CLIOutput got{.out = std::move(out->out), .err = std::move(out->err)};
  if (out->exit_code != 0 || out->canceled || out->timed_out) {
    Error err(proc::ExitText(*out));
    if (out->canceled) {
      if (auto cerr = ctx.Err()) err = *cerr;
    }
    if (partial != nullptr) *partial = std::move(got);
    return Fail(err);
  }
  return got;
}

}  // namespace

RunCLIFunc& RunCLI() {
  static RunCLIFunc run = RunProgram;
  return run;
}

std::string StderrTail(std::string_view text) {
  std::string t = base::TrimSpace(text);
  // The cut starts on a character; bytes that were no text before it are
  // still shown as U+FFFD.
  return base::ToValidUTF8(base::TailBytes(t, kStderrTail));
}

roundtable::Ask CLIAsk(std::string program, std::vector<std::string> args) {
  return [program = std::move(program), args = std::move(args)](const Context& ctx,
                                                                 const std::string& prompt) -> Result<std::string> {
    CLIOutput partial;
    auto out = RunCLI()(ctx, program, args, prompt, &partial);
    if (!out) {
      const std::string tail = StderrTail(partial.err);
      if (!tail.empty()) return Failf("{}: {}: {}", program, out.error().Message(), tail);
      return Fail(Wrapf(out.error(), "{}", program));
    }
    return base::ToValidUTF8(base::TrimSpace(out->out));
  };
}

std::vector<Brain> HeldTo(const Context& stop, std::vector<Brain> brains) {
  for (Brain& b : brains) {
    if (!b.Ask) continue;
    b.Ask = [stop, ask = std::move(b.Ask)](const Context& ctx, const std::string& prompt) -> Result<std::string> {
      if (stop.Done()) return Fail(Error("night shift: the agents were stopped"));
      auto [bound, cancel] = WithCancel(ctx);
      Registration ended = stop.OnDone(cancel);
      auto answer = ask(bound, prompt);
      ended.Cancel();
      cancel();
      return answer;
    };
  }
  return brains;
}

roundtable::Ask ClaudeCLIHands(std::string program, std::string_view model) {
  std::vector<std::string> args = {"-p"};
  if (!model.empty()) {
    args.emplace_back("--model");
    args.emplace_back(model);
  }
  for (const char* a : {"--output-format", "text", "--permission-mode", "acceptEdits"}) args.emplace_back(a);
  return CLIAsk(std::move(program), std::move(args));
}

roundtable::Ask CodexCLI(std::string program) {
  return CLIAsk(std::move(program), {"exec", "--sandbox", "read-only", "-"});
}

roundtable::Ask Ollama(std::string base_url, std::string model) {
  return [base_url = std::move(base_url), model = std::move(model)](const Context& ctx,
                                                                     const std::string& prompt) -> Result<std::string> {
    base::Json body = {{"model", model},
                       {"messages", base::Json::array({base::Json{{"role", "user"}, {"content", prompt}}})},
                       {"stream", false}};
    net::ClientRequest req;
    req.method = "POST";
    req.url = std::string(base::TrimSuffix(base_url, "/")) + "/api/chat";
    req.header.Set("Content-Type", "application/json");
    req.body = base::Marshal(body);
    req.timeout = kChatLimit;
    req.max_body = kMaxOutput;
    auto resp = net::Client().Do(ctx, req);
    if (!resp) return Fail(Wrap(resp.error(), "ollama chat"));
    if (resp->status != 200) {
      return Failf("ollama chat: status {}: {}", resp->status, StderrTail(resp->body));
    }
    auto j = base::Unmarshal(resp->body);
    if (!j) return Fail(Wrap(j.error(), "ollama chat"));
    const base::Json* msg = base::Field(*j, "message");
    const base::Json* content = msg != nullptr ? base::Field(*msg, "content") : nullptr;
    if (content == nullptr || !content->is_string()) return Failf("ollama chat: the reply holds no message");
    return base::ToValidUTF8(base::TrimSpace(content->as_string()));
  };
}

Probes DefaultProbe(std::string claude_bin, std::string codex_bin, std::string ollama_base) {
  Probes p;
  p.claude = [bin = std::move(claude_bin)](const Context& ctx) {
    auto [pctx, cancel] = WithTimeout(ctx, kProbeLimit);
    auto out = RunCLI()(pctx, bin, {"auth", "status", "--json"}, "", nullptr);
    cancel();
    if (!out) return false;
    auto j = base::Unmarshal(out->out);
    if (!j || !j->is_object()) return false;
    const base::Json* v = j->find("loggedIn");
    return v != nullptr && v->is_bool() && v->as_bool();
  };
  p.codex = [bin = std::move(codex_bin)](const Context& ctx) {
    auto [pctx, cancel] = WithTimeout(ctx, kProbeLimit);
    auto out = RunCLI()(pctx, bin, {"--version"}, "", nullptr);
    cancel();
    return static_cast<bool>(out);
  };
  p.local = [base_url = std::move(ollama_base)](const Context& ctx) {
    if (base_url.empty()) return false;
    net::ClientRequest req;
    req.url = std::string(base::TrimSuffix(base_url, "/")) + "/api/tags";
    req.timeout = kProbeLimit;
    req.max_body = 1 << 20;
    auto resp = net::Client().Do(ctx, req);
    return resp && resp->status == 200;
  };
  return p;
}

std::vector<Brain> Available(const Context& ctx, const Probe& claude, const Probe& codex, const Probe& local,
                             const std::vector<Brain>& brains) {
  std::vector<Brain> out;
  for (const auto& b : brains) {
    const Probe* probe = nullptr;
    if (b.Kind == "claude") probe = &claude;
    if (b.Kind == "codex") probe = &codex;
    if (b.Kind == "local") probe = &local;
    if (probe != nullptr && !(*probe && (*probe)(ctx))) continue;
    out.push_back(b);
  }
  return out;
}

}  // namespace qvl::nightshift
