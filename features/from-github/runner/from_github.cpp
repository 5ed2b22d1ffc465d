#include "features/from-github/runner/from_github.hpp"

#include <charconv>
#include <string>
#include <string_view>
#include <vector>

#include "features/from-github/runner/apps.hpp"
#include "features/from-github/runner/repos.hpp"
#include "features/from-github/runner/standup.hpp"
#include "platform/base/json.hpp"
#include "platform/base/log.hpp"
#include "platform/base/text.hpp"
#include "platform/net/http.hpp"
#include "platform/net/mux.hpp"
#include "platform/runnerkit/feature.hpp"
#include "platform/runnerkit/answer.hpp"
#include "platform/runnerkit/reply.hpp"
#include "runner/internal/features/featurehost/registry.hpp"
#include "runner/internal/forge/forge/actions.hpp"
#include "runner/internal/forge/forge/client.hpp"
#include "runner/internal/forge/forge/hubpulls.hpp"
#include "runner/internal/forge/forge/pulls.hpp"

namespace qvl::features::from_github {

namespace {

using runnerkit::WriteAnswer;

constexpr std::string_view kOffMessage = "the from-github feature does not serve this route on this runner yet";

runnerkit::DoorError offError() {
  return runnerkit::DoorError{.status = 503, .code = std::string(kOffCode), .message = std::string(kOffMessage)};
}

void unavailable(net::ResponseWriter& w, net::Request&) {
  (void)runnerkit::WriteErr(w, 503, "accounts_unavailable", "account profiles are not available on this runner");
}

// A signed 64-bit decimal above 0, or 0.
int64_t positiveID(std::string_view text) {
  int64_t v = 0;
  const auto* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, v);
  if (ec != std::errc() || p != end || v <= 0) return 0;
  return v;
}

// The request's JSON body, read (at most 1 MiB) only when the port asks.
Decode bodyOf(net::Request& r) {
  return [&r]() -> std::optional<base::Json> {
    auto raw = r.ReadBody(runnerkit::kMaxBodyBytes);
    if (!raw) return std::nullopt;
    auto j = base::Unmarshal(*raw);
    if (!j) return std::nullopt;
    return std::move(*j);
  };
}

// The handlers of the hub's table; made once, never changed.
struct hub {
  runnerkit::Host& h;
  std::shared_ptr<Port> port;

  // The workspace folder, or none (the host has answered).
  std::optional<std::string> folder(net::ResponseWriter& w, net::Request& r) const { return h.WorkspaceDir(w, r); }

  void auth(net::ResponseWriter& w, net::Request& r) const {
    auto dir = folder(w, r);
    if (!dir) return;
    WriteAnswer(w, port->Auth(r.Context(), *dir));
  }
  // The pull request's number, or none (the answer is written).
  static std::optional<int64_t> number(net::ResponseWriter& w, net::Request& r) {
    const int64_t n = positiveID(r.PathValue("number"));
    if (n == 0) {
      (void)runnerkit::WriteErr(w, 400, "bad_request", "pull request number must be a positive integer");
      return std::nullopt;
    }
    return n;
  }
  void pulls(net::ResponseWriter& w, net::Request& r) const {
    auto dir = folder(w, r);
    if (!dir) return;
    WriteAnswer(w, port->Pulls(r.Context(), *dir));
  }
  void issues(net::ResponseWriter& w, net::Request& r) const {
    auto dir = folder(w, r);
    if (!dir) return;
    if (r.Method() == "GET") return WriteAnswer(w, port->Issues(r.Context(), *dir));
    WriteAnswer(w, port->IssueCreate(r.Context(), *dir, bodyOf(r)));
  }
  void notifications(net::ResponseWriter& w, net::Request& r) const {
    auto dir = folder(w, r);
    if (!dir) return;
    WriteAnswer(w, port->Notifications(r.Context(), *dir, base::TrimSpace(r.Query("since"))));
  }
  // The workspace folder and the number a route works on.
  struct Target {
    std::string dir;
    int64_t number = 0;
  };
  // The opening of every route of one pull request: the workspace folder
  // and the number, or none (the answer is written).
  std::optional<Target> pull(net::ResponseWriter& w, net::Request& r) const {
    auto dir = folder(w, r);
    if (!dir) return std::nullopt;
    auto n = number(w, r);
    if (!n) return std::nullopt;
    return Target{.dir = std::move(*dir), .number = *n};
  }
  // The workspace folder and the positive id in the query's `key`, or none
  // (the answer is written: the port's error `missing` without an id).
  std::optional<Target> queryID(net::ResponseWriter& w, net::Request& r, std::string_view key,
                                std::string_view missing) const {
    auto dir = folder(w, r);
    if (!dir) return std::nullopt;
    const int64_t id = positiveID(base::TrimSpace(r.Query(key)));
    if (id == 0) {
      port->WriteErr(w, Error(std::string(missing)));
      return std::nullopt;
    }
    return Target{.dir = std::move(*dir), .number = id};
  }
  void pullDraft(net::ResponseWriter& w, net::Request& r) const {
    auto dir = folder(w, r);
    if (!dir) return;
    WriteAnswer(w, port->PullDraft(r.Context(), *dir, r.Query("head"), r.Query("base")));
  }
  void pullDetail(net::ResponseWriter& w, net::Request& r) const {
    if (auto p = pull(w, r)) WriteAnswer(w, port->Pull(r.Context(), p->dir, p->number));
  }
  void pullComment(net::ResponseWriter& w, net::Request& r) const {
    if (auto p = pull(w, r)) WriteAnswer(w, port->PullComment(r.Context(), p->dir, p->number, bodyOf(r)));
  }
  void pullMerge(net::ResponseWriter& w, net::Request& r) const {
    if (auto p = pull(w, r)) WriteAnswer(w, port->PullMerge(r.Context(), p->dir, p->number, bodyOf(r)));
  }
  void pullCheckout(net::ResponseWriter& w, net::Request& r) const {
    if (auto p = pull(w, r)) WriteAnswer(w, port->PullCheckout(r.Context(), p->dir, p->number));
  }
  void pullFiles(net::ResponseWriter& w, net::Request& r) const {
    if (auto p = pull(w, r)) WriteAnswer(w, port->PullFiles(r.Context(), p->dir, p->number));
  }
  void pullCommits(net::ResponseWriter& w, net::Request& r) const {
    if (auto p = pull(w, r)) WriteAnswer(w, port->PullCommits(r.Context(), p->dir, p->number));
  }
  void owners(net::ResponseWriter& w, net::Request& r) const {
    const HubReply out = ownersReply(*port, r.Context());
    (void)runnerkit::WriteJSONValue(w, out.status, out.body);
  }
  void repoCreate(net::ResponseWriter& w, net::Request& r) const {
    auto raw = r.ReadBody(runnerkit::kMaxBodyBytes);
    if (!raw && Is(raw.error(), ErrTooLarge)) {
      (void)runnerkit::WriteErr(w, 413, "too_large", runnerkit::kTooLargeMessage);
      return;
    }
    const HubReply out = createRepoReply(*port, r.Context(), raw ? *raw : std::string(), [this](const Error& e) {
      h.Log(kName).Warn("gate", {{"err", e.Message()}});
    });
    (void)runnerkit::WriteJSONValue(w, out.status, out.body);
  }
  void runs(net::ResponseWriter& w, net::Request& r) const {
    auto dir = folder(w, r);
    if (!dir) return;
    WriteAnswer(w, port->Runs(r.Context(), *dir, r.Query("branch")));
  }
  void runJobs(net::ResponseWriter& w, net::Request& r) const {
    if (auto t = queryID(w, r, "id", "a run id is required")) {
      WriteAnswer(w, port->RunJobs(r.Context(), t->dir, t->number));
    }
  }
  void rerun(net::ResponseWriter& w, net::Request& r) const {
    auto dir = folder(w, r);
    if (!dir) return;
    int64_t id = 0;
    bool failed_only = false;
    // A rerun names a run and a flag: no more than 4096 bytes are read.
    if (auto body = r.ReadBody(4096)) {
      if (auto j = base::Unmarshal(*body); j && j->is_object()) {
        runnerkit::Fields f{*j};
        id = f.integer("id");
        failed_only = f.boolean("failedOnly");
        if (!f.ok) id = 0;
      }
    }
    if (id <= 0) return port->WriteErr(w, Error("a run id is required"));
    WriteAnswer(w, port->Rerun(r.Context(), *dir, id, failed_only));
  }
  void checks(net::ResponseWriter& w, net::Request& r) const {
    auto dir = folder(w, r);
    if (!dir) return;
    const std::string sha = base::TrimSpace(r.Query("sha"));
    if (!forge::isCommitSha(sha)) return port->WriteErr(w, Error("a commit sha is required"));
    WriteAnswer(w, port->Checks(r.Context(), *dir, sha));
  }
  void jobLog(net::ResponseWriter& w, net::Request& r) const {
    if (auto t = queryID(w, r, "job", "a job id is required")) {
      WriteAnswer(w, port->JobLog(r.Context(), t->dir, t->number));
    }
  }

  void accounts(net::ResponseWriter& w, net::Request& r) const { WriteAnswer(w, port->Accounts(r.Context())); }
  void accountAdd(net::ResponseWriter& w, net::Request& r) const {
    if (!port->AccountsReady()) return unavailable(w, r);
    auto body = runnerkit::DecodeMaybeObject(w, r);
    if (body.answered) return;
    std::string token, host;
    const bool ok = ReadMembers(body.object, [&](runnerkit::Fields& f) {
      token = base::TrimSpace(f.str("token"));
      host = base::TrimSpace(f.str("host"));
    });
    if (!ok) {
      (void)runnerkit::WriteErr(w, 400, "bad_request", "invalid JSON body");
      return;
    }
    if (token.empty()) {
      (void)runnerkit::WriteErr(w, 400, "bad_request", "token is required");
      return;
    }
    const std::string pub = forge::githubHost();
    if (host.empty() || base::ToLower(host) == pub) host = pub;
    WriteAnswer(w, port->AccountAdd(r.Context(), host, token));
  }
  void accountRemove(net::ResponseWriter& w, net::Request& r) const {
    auto done = port->AccountRemove(r.Context(), r.PathValue("id"));
    if (!done) {
      (void)runnerkit::WriteDoorError(w, done.error());
      return;
    }
    w.WriteHeader(204);
  }
  void accountAction(net::ResponseWriter& w, net::Request& r) const {
    const std::string action = r.PathValue("action");
    const std::string id = r.PathValue("id");
    if (action != "default" && action != "repos") {
      (void)runnerkit::WriteErr(w, 404, "not_found", "no such account action");
      return;
    }
    if (action == "default" && r.Method() == "POST") return WriteAnswer(w, port->AccountDefault(id));
    if (action == "repos" && r.Method() == "GET") {
      return WriteAnswer(w, port->AccountRepos(r.Context(), id, r.Query("q")));
    }
    (void)runnerkit::WriteErr(w, 405, "method_not_allowed", "method not allowed");
  }
  void machineRepos(net::ResponseWriter& w, net::Request& r) const {
    WriteAnswer(w, port->MachineRepos(r.Context(), r.Query("q")));
  }
  // POST /github/accounts/device {host}: only the public GitHub host (with
  // or without "www.") signs in through the browser.
  void deviceStart(net::ResponseWriter& w, net::Request& r) const {
    if (!port->AccountsReady()) return unavailable(w, r);
    std::string host;
    auto raw = r.ReadBody(runnerkit::kMaxBodyBytes);
    if (!raw && Is(raw.error(), ErrTooLarge)) {
      (void)runnerkit::WriteErr(w, 413, "too_large", runnerkit::kTooLargeMessage);
      return;
    }
    bool ok = raw.has_value();
    // An empty body asks for the public host.
    if (ok && !base::TrimSpace(*raw).empty()) {
      auto body = base::Unmarshal(*raw);
      ok = body && body->is_object();
      if (ok) {
        runnerkit::Fields f{*body};
        host = base::ToLower(base::TrimSpace(f.str("host")));
        ok = f.ok;
      }
    }
    if (!ok) {
      (void)runnerkit::WriteErr(w, 400, "bad_request", "invalid JSON body");
      return;
    }
    const std::string pub = forge::githubHost();
    if (!host.empty() && host != pub && host != "www." + pub) {
      (void)runnerkit::WriteErr(w, 400, "unsupported_host",
                                "Sign-in through the browser works with " + pub + " for now. For " + host +
                                    ", use a token.");
      return;
    }
    WriteAnswer(w, port->DeviceStart(r.Context(), pub));
  }
  void devicePoll(net::ResponseWriter& w, net::Request& r) const {
    WriteAnswer(w, port->DevicePoll(r.Context(), r.PathValue("handle")));
  }
};

using W = net::ResponseWriter;
using R = net::Request;

constexpr char kStandup[] = "/workspaces/{id}/standup";

// The routes in registration order.
const std::vector<runnerkit::MemberRoute<const hub>>& table() {
  static const std::vector<runnerkit::MemberRoute<const hub>> rows = {
      // The summary needs only the host, with or without a port.
      {kStandup, {{"GET", [](const hub& h, W& w, R& r) { serveStandup(h.h, w, r); }}}},
      {"/workspaces/{id}/github/auth", {{"GET", &hub::auth}}},
      {"/workspaces/{id}/github/pulls", {{"GET", &hub::pulls}}},
      {"/workspaces/{id}/github/pulls/draft", {{"GET", &hub::pullDraft}}},
      {"/workspaces/{id}/github/pulls/{number}", {{"GET", &hub::pullDetail}}},
      {"/workspaces/{id}/github/pulls/{number}/conversation", {{"POST", &hub::pullComment}}},
      {"/workspaces/{id}/github/pulls/{number}/merge", {{"PUT", &hub::pullMerge}}},
      {"/workspaces/{id}/github/pulls/{number}/checkout", {{"POST", &hub::pullCheckout}}},
      {"/workspaces/{id}/github/pulls/{number}/files", {{"GET", &hub::pullFiles}}},
      {"/workspaces/{id}/github/pulls/{number}/commits", {{"GET", &hub::pullCommits}}},
      {"/workspaces/{id}/github/issues", {{"GET", &hub::issues}, {"POST", &hub::issues}}},
      {"/workspaces/{id}/github/notifications", {{"GET", &hub::notifications}}},
      {"/workspaces/{id}/github/runs", {{"GET", &hub::runs}}},
      {"/workspaces/{id}/github/runs/jobs", {{"GET", &hub::runJobs}}},
      {"/workspaces/{id}/github/runs/rerun", {{"POST", &hub::rerun}}},
      {"/workspaces/{id}/github/checks", {{"GET", &hub::checks}}},
      {"/workspaces/{id}/github/runs/log", {{"GET", &hub::jobLog}}},
      {"/github/accounts", {{"GET", &hub::accounts}, {"POST", &hub::accountAdd}}},
      {"/github/repos", {{"GET", &hub::machineRepos}, {"POST", &hub::repoCreate}}},
      {"/github/owners", {{"GET", &hub::owners}}},
      {"/github/accounts/{id}", {{"DELETE", &hub::accountRemove}}},
      {"/github/accounts/{id}/{action}", {{"GET", &hub::accountAction}, {"POST", &hub::accountAction}}},
      {"/github/accounts/device", {{"POST", &hub::deviceStart}}},
      {"/github/accounts/device/{handle}", {{"GET", &hub::devicePoll}}},
  };
  return rows;
}

Result<> githubRoutes(net::Mux& mux, runnerkit::Host& host, const std::shared_ptr<Port>& port) {
  std::vector<runnerkit::MemberRoute<const hub>> rows = table();
  if (!port) {
    for (auto& row : rows) {
      if (std::string_view(row.pattern) == kStandup) continue;
      for (auto& [method, op] : row.methods) op = [](const hub&, W& w, R& r) { unavailable(w, r); };
    }
  }
  return runnerkit::Members<const hub>(mux, host, kName, std::make_shared<const hub>(hub{host, port}), rows);
}

}  // namespace

runnerkit::DoorError hubError(const Error& err) {
  if (Is(err, forge::ErrCheckoutFailed)) {
    return runnerkit::DoorError{.status = 409, .code = "checkout_failed", .message = err.Message()};
  }
  const forge::PRErrCode c = forge::prErr(err);
  return runnerkit::DoorError{.status = c.status, .code = std::string(c.code), .message = err.Message()};
}

bool Port::AccountsReady() { return false; }
Answer Port::Accounts(const Context&) { return std::unexpected(offError()); }
Answer Port::AccountAdd(const Context&, std::string_view, std::string_view) { return std::unexpected(offError()); }
Answer Port::AccountRemove(const Context&, std::string_view) { return std::unexpected(offError()); }
Answer Port::AccountDefault(std::string_view) { return std::unexpected(offError()); }
Answer Port::AccountRepos(const Context&, std::string_view, std::string_view) { return std::unexpected(offError()); }
Answer Port::MachineRepos(const Context&, std::string_view) { return std::unexpected(offError()); }
Answer Port::DeviceStart(const Context&, std::string_view) { return std::unexpected(offError()); }
Answer Port::DevicePoll(const Context&, std::string_view) { return std::unexpected(offError()); }
Answer Port::Auth(const Context&, const std::string&) { return std::unexpected(offError()); }
Answer Port::Pulls(const Context&, const std::string&) { return std::unexpected(offError()); }
Answer Port::Issues(const Context&, const std::string&) { return std::unexpected(offError()); }
Answer Port::IssueCreate(const Context&, const std::string&, const Decode&) { return std::unexpected(offError()); }
Answer Port::Notifications(const Context&, const std::string&, std::string_view) {
  return std::unexpected(offError());
}
Answer Port::PullDraft(const Context&, const std::string&, std::string_view, std::string_view) {
  return std::unexpected(offError());
}
Answer Port::Pull(const Context&, const std::string&, int64_t) { return std::unexpected(offError()); }
Answer Port::PullComment(const Context&, const std::string&, int64_t, const Decode&) {
  return std::unexpected(offError());
}
Answer Port::PullMerge(const Context&, const std::string&, int64_t, const Decode&) {
  return std::unexpected(offError());
}
Answer Port::PullCheckout(const Context&, const std::string&, int64_t) { return std::unexpected(offError()); }
Answer Port::PullFiles(const Context&, const std::string&, int64_t) { return std::unexpected(offError()); }
Answer Port::PullCommits(const Context&, const std::string&, int64_t) { return std::unexpected(offError()); }
Answer Port::Runs(const Context&, const std::string&, std::string_view) { return std::unexpected(offError()); }
Answer Port::RunJobs(const Context&, const std::string&, int64_t) { return std::unexpected(offError()); }
Answer Port::Rerun(const Context&, const std::string&, int64_t, bool) { return std::unexpected(offError()); }
Answer Port::Checks(const Context&, const std::string&, std::string_view) { return std::unexpected(offError()); }
Answer Port::JobLog(const Context&, const std::string&, int64_t) { return std::unexpected(offError()); }
SendAnswer sendFailed(Error error) {
  SendAnswer a;
  a.error = std::move(error);
  return a;
}
GateAnswer gateFailed(Error error) {
  GateAnswer g;
  g.error = std::move(error);
  return g;
}
SendAnswer Port::GitHubSend(const Context&, std::string_view, std::string_view, const std::optional<base::Json>&) {
  return sendFailed(Error(std::string(kOffMessage)));
}
GateAnswer Port::Gate(std::string_view, std::string_view, std::string_view, std::string_view, std::string_view) {
  return gateFailed(Error(std::string(kOffMessage)));
}
void Port::WriteErr(net::ResponseWriter& w, const Error& err) { (void)runnerkit::WriteDoorError(w, hubError(err)); }

std::span<const Route> RouteTable() {
  static const runnerkit::OffTable off(table(), kOffCode, kOffMessage);
  return off.Routes();
}

runnerkit::Feature Feature(std::shared_ptr<Port> port) {
  return runnerkit::Feature{.Name = std::string(kName),
                            .Routes = [port](net::Mux& mux, runnerkit::Host& host) -> Result<> {
                              if (auto r = appsRoutes(mux, host); !r) return r;
                              return githubRoutes(mux, host, port);
                            },
                            .Answers = {}};
}

namespace {

// The feature's row in the runner's table.
const featurehost::Registrar kRegistrar(featurehost::OnPort(kName, 80, kGitHubPort, Feature));

}  // namespace

}  // namespace qvl::features::from_github
