#include "runner/internal/workspaces/lanework/lanework.hpp"

#include <fmt/format.h>

#include "platform/base/text.hpp"
#include "platform/net/client.hpp"

namespace qvl::lanework {

namespace {

void setHeaders(const OrchClient& c, net::Header& h) {
  if (!c.Token.empty()) h.Set("Authorization", "Bearer " + c.Token);
  if (!c.Org.empty()) h.Set("X-QX-Org-Id", c.Org);
}

std::string bodyHead(const std::string& body) { return base::TrimSpace(base::TruncateBytes(body, 512)); }

// A task is one small object; anything past this is not one.
constexpr size_t kMaxTask = size_t{16} << 20;

}  // namespace

std::shared_ptr<OrchClient> NewOrchClient(const EnvLookup& env) {
  auto c = std::make_shared<OrchClient>();
  std::string base_url = env("ORCHESTRATOR_URL").value_or("");
  if (base_url.empty()) base_url = "http://localhost:8081";
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  c->BaseURL = base_url;
  c->Token = env("ORCHESTRATOR_TOKEN").value_or("");
  c->Org = env("QX_ORG_ID").value_or("");
  return c;
}

Result<std::optional<Task>> OrchClient::Next(const Context& ctx) {
  net::ClientRequest req;
  req.url = BaseURL + "/tasks/next";
  req.timeout = Timeout;
  setHeaders(*this, req.header);
  auto resp = net::Client().Do(ctx, req);
  if (!resp) return Fail(resp.error());
  if (resp->status == 204) return std::optional<Task>();
  if (resp->status != 200) return Failf("next: unexpected status {}: {}", resp->status, bodyHead(resp->body));
  if (resp->body.size() > kMaxTask) return Failf("decode task: the task is too large");
  auto j = base::Unmarshal(resp->body);
  if (!j) return Fail(Wrap(j.error(), "decode task"));
  if (!j->is_object()) return Failf("decode task: the task is not a JSON object");
  Task t;
  t.id = j->value("id", "");
  t.blockId = j->value("blockId", "");
  t.side = j->value("side", "");
  if (const base::Json* it = j->find("payload"); it != nullptr && it->is_object()) t.payload = *it;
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

Result<std::unique_ptr<drivers::Executor>> NewExecutor(std::string_view driver, const Programs& bins,
                                                       const std::string& workdir) {
  if (driver == "claude-cli" || driver == "claude-p") {
    auto c = std::make_unique<drivers::Claude>();
    c->Bin = bins.Claude.empty() ? "claude" : bins.Claude;
    c->WorkDir = workdir;
    return std::unique_ptr<drivers::Executor>(std::move(c));
  }
  if (driver == "codex-cli") {
    auto c = std::make_unique<drivers::Codex>();
    c->Bin = bins.Codex.empty() ? "codex" : bins.Codex;
    c->WorkDir = workdir;
    c->Sandbox = "workspace-write";
    return std::unique_ptr<drivers::Executor>(std::move(c));
  }
  return Failf("unsupported AGENT_DRIVER {} (want claude-cli, claude-p, or codex-cli)", base::Quote(driver));
}

Result<bool> Once(const Context& ctx, TaskSource& src, drivers::Executor& exec, const Logf& log) {
  auto next = src.Next(ctx);
  if (!next) return Fail(next.error());
  if (!next->has_value()) return false;
  const Task& task = **next;
  if (log) log(fmt::format("task {} ({}) picked up", task.id, task.side));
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
  if (auto r = src.PostResult(ctx, task.id, body); !r) return Fail(r.error());
  if (log) log(fmt::format("task {} result posted", task.id));
  return true;
}

Result<> Run(const Context& ctx, TaskSource& src, drivers::Executor& exec, const Logf& log,
             base::Duration interval) {
  while (!ctx.Done()) {
    auto handled = Once(ctx, src, exec, log);
    if (handled && *handled) continue;
    if (!handled) {
      if (ctx.Done()) break;
      if (log) log(fmt::format("loop error: {}", handled.error().Message()));
    }
    if (ctx.WaitFor(interval)) break;
  }
  return Fail(ctx.Err().value_or(Error(ErrCanceled)));
}

}  // namespace qvl::lanework
