// The lane worker: pulls block tasks from an orchestrator, runs each task's
// payload with an agent program and posts the result back.
#include <fmt/format.h>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/net/client.hpp"
#include "platform/proc/proc.hpp"
#include "runner/cmd/qvl-runner/runner.hpp"

namespace qvl::runner {

namespace {

using namespace std::chrono_literals;

void setHeaders(const OrchClient& c, net::Header& h) {
  if (!c.Token.empty()) h.Set("Authorization", "Bearer " + c.Token);
  if (!c.Org.empty()) h.Set("X-QX-Org-Id", c.Org);
}

std::string bodyHead(const std::string& body) { return base::TrimSpace(std::string_view(body).substr(0, 512)); }

std::string stringAt(const base::Json& obj, std::string_view key) {
  auto it = obj.find(key);
  return it != nullptr && it->is_string() ? it->as_string() : "";
}

// The agent's answer without a surrounding code fence.
std::string stripFences(std::string_view text) {
  std::string s = base::TrimSpace(text);
  if (s.size() <= 2 || !s.starts_with("```")) return s;
  if (auto nl = s.find('\n'); nl != std::string::npos) s = s.substr(nl + 1);
  s = base::TrimSpace(s);
  if (s.size() > 2 && s.ends_with("```")) s.resize(s.size() - 3);
  return s;
}

// Puts the answer into `result`: a JSON object as `outputs`, else the text
// as `output`.
void shapeAnswer(base::Json& result, std::string_view answer) {
  const std::string text = base::TrimSpace(stripFences(answer));
  auto parsed = base::Unmarshal(text);
  if (parsed && parsed->is_object()) {
    result["outputs"] = *parsed;
  } else {
    result["output"] = text;
  }
}

std::string prettyJSON(const base::Json& v) { return base::MarshalIndent(v); }

// The Codex error text of a failed turn.
std::string codexErrorMessage(std::string_view message, const base::Json* raw) {
  if (!base::TrimSpace(message).empty()) return std::string(message);
  if (raw == nullptr || raw->is_null()) return "Codex turn failed";
  if (raw->is_string() && !base::TrimSpace(raw->as_string()).empty()) return raw->as_string();
  if (raw->is_object()) {
    if (std::string m = stringAt(*raw, "message"); !base::TrimSpace(m).empty()) return m;
  }
  return "Codex turn failed: " + base::TrimSpace(base::Marshal(*raw));
}

}  // namespace

// ---- the orchestrator client ----

std::shared_ptr<OrchClient> newOrchClient() {
  auto c = std::make_shared<OrchClient>();
  std::string base_url = proc::Getenv("ORCHESTRATOR_URL");
  if (base_url.empty()) base_url = "http://localhost:8081";
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  c->BaseURL = base_url;
  c->Token = proc::Getenv("ORCHESTRATOR_TOKEN");
  c->Org = proc::Getenv("QX_ORG_ID");
  return c;
}

Result<std::optional<Task>> OrchClient::Next(const Context& ctx) const {
  net::ClientRequest req;
  req.url = BaseURL + "/tasks/next";
  req.timeout = Timeout;
  setHeaders(*this, req.header);
  auto resp = net::Client().Do(ctx, req);
  if (!resp) return Fail(resp.error());
  if (resp->status == 204) return std::optional<Task>();
  if (resp->status != 200) return Failf("next: unexpected status {}: {}", resp->status, bodyHead(resp->body));
  auto j = base::Unmarshal(resp->body);
  if (!j) return Fail(Wrap(j.error(), "decode task"));
  if (!j->is_object()) return Failf("decode task: the task is not a JSON object");
  Task t;
  t.id = stringAt(*j, "id");
  t.blockId = stringAt(*j, "blockId");
  t.side = stringAt(*j, "side");
  if (auto it = j->find("payload"); it != nullptr && it->is_object()) t.payload = *it;
  return std::optional<Task>(std::move(t));
}

Result<> OrchClient::PostResult(const Context& ctx, std::string_view task_id, const base::Json& result) {
  net::ClientRequest req;
  req.method = "POST";
  req.url = BaseURL + "/tasks/" + std::string(task_id) + "/result";
  req.timeout = Timeout;
  req.body = base::Marshal(result);
  setHeaders(*this, req.header);
  req.header.Set("Content-Type", "application/json");
  auto resp = net::Client().Do(ctx, req);
  if (!resp) return Fail(resp.error());
  if (resp->status != 200) return Failf("post result: unexpected status {}: {}", resp->status, bodyHead(resp->body));
  return Ok();
}

// ---- executors ----

std::string buildPrompt(const base::Json& task) {
  std::string p = "You are a Quorvel runner executing ONE block task.\n\n";
  if (std::string instr = stringAt(task, "instruction"); !instr.empty()) p += instr + "\n\n";
  if (auto it = task.find("inputs"); it != nullptr) p += "Inputs (JSON):\n" + prettyJSON(*it) + "\n\n";
  if (auto it = task.find("expectedOutputs"); it != nullptr) {
    p += "Expected output keys:\n" + prettyJSON(*it) + "\n\n";
  }
  if (auto it = task.find("requiresApproval"); it != nullptr && it->is_bool() && it->as_bool()) {
    p += "This is an EFFECT block: prepare the effect and describe the proposed result, but DO NOT COMMIT any "
         "irreversible external action — a human approves it via the review gate first.\n\n";
  }
  p += "Reply with ONLY a JSON object of the expected output keys and their produced values. No prose, no code "
       "fences.";
  return p;
}

Result<base::Json> ClaudeExecutor::Execute(const Context& ctx, const base::Json& task) {
  std::vector<std::string> argv{Bin};
  argv.insert(argv.end(), Args.begin(), Args.end());
  argv.push_back("-p");
  argv.push_back(buildPrompt(task));
  proc::Command cmd{.argv = std::move(argv), .dir = WorkDir, .env = Env.empty() ? childEnv() : Env};
  auto out = proc::Run(ctx, cmd);
  base::Json result = base::Json::object();
  if (!out) {
    result["status"] = "failed";
    result["error"] = out.error().Message();
    result["logs"] = "";
    result["runner"] = "claude-code";
    return result;
  }
  const std::string logs = out->out + out->err;
  if (out->exit_code != 0) {
    result["status"] = "failed";
    result["error"] = proc::ExitText(*out);
    result["logs"] = logs;
    result["runner"] = "claude-code";
    return result;
  }
  result["status"] = "succeeded";
  result["runner"] = "claude-code";
  result["logs"] = logs;
  shapeAnswer(result, out->out);
  return result;
}

Result<base::Json> CodexExecutor::Execute(const Context& ctx, const base::Json& task) {
  std::vector<std::string> argv{Bin, "exec", "--json", "--ephemeral", "--sandbox",
                                Sandbox.empty() ? "workspace-write" : Sandbox};
  argv.insert(argv.end(), Args.begin(), Args.end());
  argv.push_back(buildPrompt(task));
  proc::Command cmd{.argv = std::move(argv), .dir = WorkDir, .env = Env.empty() ? childEnv() : Env};
  auto out = proc::Run(ctx, cmd);
  if (!out) return Fail(out.error());

  const std::string all = out->out + out->err;
  base::Json result = base::Json::object();
  result["status"] = "succeeded";
  result["runner"] = "openai-codex";
  std::vector<std::string> lines = base::Split(all, "\n");
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  result["logs"] = base::Join(lines, "\n");
  std::string failure;
  std::string answer;
  for (const auto& line : lines) {
    auto j = base::Unmarshal(line);
    if (!j || !j->is_object()) continue;
    if (std::string tid = stringAt(*j, "thread_id"); !tid.empty()) result["threadId"] = tid;
    const std::string type = stringAt(*j, "type");
    if (type == "turn.failed" || type == "error") {
      auto err = j->find("error");
      failure = codexErrorMessage(stringAt(*j, "message"), err);
    } else if (type == "item.completed") {
      auto item = j->find("item");
      if (item != nullptr && item->is_object() && stringAt(*item, "type") == "agent_message" &&
          !base::TrimSpace(stringAt(*item, "text")).empty()) {
        answer = stringAt(*item, "text");
      }
    }
  }
  if (!failure.empty()) {
    result["status"] = "failed";
    result["error"] = failure;
  }
  if (!base::TrimSpace(answer).empty()) shapeAnswer(result, answer);
  if (out->exit_code != 0 && result["status"] == "succeeded") {
    result["status"] = "failed";
    result["error"] = proc::ExitText(*out);
  }
  return result;
}

// ---- the work loop ----

Result<bool> loopOnce(const Context& ctx, const Puller& pull, const Poster& post, Executor& exec, const Logf& log) {
  auto next = pull(ctx);
  if (!next) return Fail(next.error());
  if (!next->has_value()) return false;
  const Task& task = **next;
  log(fmt::format("task {} ({}) picked up", task.id, task.side));
  auto result = exec.Execute(ctx, task.payload);
  base::Json body;
  if (result) {
    body = std::move(*result);
  } else {
    body = base::Json::object();
    body["status"] = "failed";
    body["error"] = result.error().Message();
    body["runner"] = "claude-code";
  }
  if (auto r = post(ctx, task.id, body); !r) return Fail(r.error());
  log(fmt::format("task {} result posted", task.id));
  return true;
}

Result<> loopRun(const Context& ctx, const Puller& pull, const Poster& post, Executor& exec, const Logf& log,
                 base::Duration interval) {
  while (!ctx.Done()) {
    auto handled = loopOnce(ctx, pull, post, exec, log);
    if (handled && *handled) continue;
    if (!handled) {
      if (ctx.Done()) break;
      log(fmt::format("loop error: {}", handled.error().Message()));
    }
    if (ctx.WaitFor(interval)) break;
  }
  return Fail(ctx.Err().value_or(Error(ErrCanceled)));
}

// ---- the mode ----

void laneWorker(const Context& root, chassis::Service& svc, const Agents& agents, const std::string& workdir) {
  auto orch = newOrchClient();
  const std::string driver = svc.Env("AGENT_DRIVER", "claude-cli");
  std::unique_ptr<Executor> exec;
  if (driver == "claude-cli" || driver == "claude-p") {
    auto c = std::make_unique<ClaudeExecutor>();
    c->Bin = agents.claude.empty() ? "claude" : agents.claude;
    c->WorkDir = workdir;
    exec = std::move(c);
  } else if (driver == "codex-cli") {
    auto c = std::make_unique<CodexExecutor>();
    c->Bin = agents.codex.empty() ? "codex" : agents.codex;
    c->WorkDir = workdir;
    c->Sandbox = "workspace-write";
    exec = std::move(c);
  } else {
    svc.Fatal(Errorf("unsupported AGENT_DRIVER {} (want claude-cli, claude-p, or codex-cli)", base::Quote(driver)));
    return;
  }
  const base::Duration interval = svc.EnvDuration("POLL_INTERVAL", 2s);
  svc.Logf("lane mode; orchestrator={} org={} driver={} workdir={}", orch->BaseURL, base::Quote(orch->Org), driver,
           base::Quote(workdir));

  Puller pull = [orch](const Context& ctx) { return orch->Next(ctx); };
  Poster post = [orch](const Context& ctx, std::string_view id, const base::Json& result) {
    return orch->PostResult(ctx, id, result);
  };
  Logf log = [&svc](std::string_view line) { svc.LogLine(line); };

  if (!svc.Env("RUN_ONCE", "").empty()) {
    auto handled = loopOnce(root, pull, post, *exec, log);
    if (!handled) svc.Fatal(Wrap(handled.error(), "run-once"));
    if (!*handled) svc.LogLine("run-once: queue idle, nothing to do");
    return;
  }
  auto ended = loopRun(root, pull, post, *exec, log, interval);
  if (!ended && !Is(ended.error(), ErrCanceled) && !Is(ended.error(), ErrDeadlineExceeded)) {
    svc.Logf("stopped: {}", ended.error().Message());
  }
}

}  // namespace qvl::runner
