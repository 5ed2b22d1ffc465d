#include "runner/internal/capacity/accounts/codex_server.hpp"

#include <utility>
#include <variant>

#include "runner/internal/capacity/accounts/quota_readers.hpp"
#include "runner/internal/capacity/accounts/store.hpp"
#include "runner/internal/capacity/agentprobe/agentprobe.hpp"

namespace qvl::accounts {

using base::Json;
using namespace std::chrono_literals;

CodexAppServer::CodexAppServer(const Context& ctx, std::string_view program, std::string_view home) {
  const std::string bin = agentprobe::resolveBin(program.empty() ? std::string_view("codex") : program);
  if (bin.empty()) return;
  proc::Command cmd;
  cmd.argv = {bin, "app-server"};
  // The child starts from the stripped child environment whatever the
  // account adds: the runner's own credentials never reach it.
  if (auto env = codexAppServerEnv(home); !env.empty()) cmd.env = std::move(env);
  cmd.kill_grace = 1s;
  proc::StartOptions opts;
  opts.stdin_mode = proc::Stdio::kPipe;
  opts.stdout_mode = proc::Stdio::kPipe;
  opts.die_with_parent = true;
  opts.end_group_on_exit = true;
  if (auto child = proc::Start(ctx, cmd, opts)) child_.emplace(std::move(*child));
}

CodexAppServer::~CodexAppServer() {
  if (!child_) return;
  child_->CloseStdin();
  (void)child_->Kill();
  (void)child_->Wait();
}

Result<> CodexAppServer::Send(const Json& msg) {
  if (auto r = child_->WriteStdin(base::Marshal(msg) + "\n"); !r) return Fail(r.error());
  return Ok();
}

Result<> CodexAppServer::Initialize() {
  return Send(Json::object(
      {{"id", 1},
       {"method", "initialize"},
       {"params", Json::object({{"clientInfo", Json::object({{"name", "quorvel_quota"}, {"version", "0.1.0"}})}})}}));
}

std::expected<Json, CodexAppServer::NoAnswer> CodexAppServer::NextAnswer() {
  for (;;) {
    size_t nl;
    while ((nl = buf_.find('\n')) != std::string::npos) {
      if (nl > kMaxCodexLine) return std::unexpected(NoAnswer::kTooLong);
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      auto msg = base::Unmarshal(line);
      if (!msg || !msg->is_object()) continue;
      const Json* id = msg->find("id");
      if (id == nullptr || !id->is_integer()) continue;
      if (const int64_t n = id->as_int(); n != 1 && n != 2) continue;
      return std::move(*msg);
    }
    // A line longer than the limit cannot be an answer we can read.
    if (buf_.size() > kMaxCodexLine) return std::unexpected(NoAnswer::kTooLong);
    auto chunk = child_->ReadStdout(64 * 1024);
    if (!chunk || chunk->empty()) return std::unexpected(NoAnswer::kEnded);
    buf_ += *chunk;
  }
}

std::expected<Json, std::variant<CodexAppServer::NoAnswer, Error>> CodexAppServer::Exchange(
    std::string_view method, const std::optional<Json>& params) {
  Json request = Json::object({{"id", 2}, {"method", std::string(method)}});
  if (params) request["params"] = *params;
  for (;;) {
    auto msg = NextAnswer();
    if (!msg) return std::unexpected(msg.error());
    if (const Json* err = msg->find("error"); err != nullptr && !err->is_null()) return std::move(*msg);
    if ((*msg)["id"].as_int() != 1) return std::move(*msg);
    if (auto r = Send(Json::object({{"method", "initialized"}})); !r) return std::unexpected(r.error());
    if (auto r = Send(request); !r) return std::unexpected(r.error());
  }
}

}  // namespace qvl::accounts
