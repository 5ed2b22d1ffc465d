#include "runner/internal/workspaces/runroutes/runroutes.hpp"

#include <chrono>

#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/net/http.hpp"
#include "platform/net/mux.hpp"
#include "platform/runnerkit/reply.hpp"
#include "runner/internal/capacity/accounts/runaccount.hpp"
#include "runner/internal/foundation/secretmask/secretmask.hpp"
#include "runner/internal/git/gitrepo/status.hpp"
#include "runner/internal/git/gitrun/gitrun.hpp"
#include "runner/internal/workspaces/workspace/dispatcher.hpp"

namespace qvl::runroutes {

namespace {

using namespace std::chrono_literals;
using base::Json;
using workspace::Dispatcher;

constexpr std::string_view kDecodedCreateKey = "runroutes.decoded-create";

void fleetOff(net::ResponseWriter& w) { (void)runnerkit::WriteErr(w, 503, "fleet_disabled", "dispatcher not configured"); }

// The run the path names; or the 503 (no dispatcher) or 404 answered.
std::optional<workspace::Run> runOf(Dispatcher* d, net::ResponseWriter& w, const net::Request& r) {
  if (d == nullptr) {
    fleetOff(w);
    return std::nullopt;
  }
  auto run = d->reg().get(r.PathValue("id"));
  if (!run) runnerkit::Refuse(w, 404, "not_found", "run not found");
  return run;
}

void handleList(Dispatcher* d, net::ResponseWriter& w) {
  Json list = Json::array();
  if (d != nullptr) {
    for (const auto& run : d->reg().list()) list.push_back(workspace::ToJSON(run));
  }
  (void)runnerkit::WriteJSONValue(w, 200, list);
}

// Starts a run; with `account_bound`, one that names an account and its
// computer.
void createRun(Dispatcher* d, net::ResponseWriter& w, net::Request& r, bool account_bound) {
  if (d == nullptr) return fleetOff(w);
  workspace::RunRequest req;
  if (const workspace::RunRequest* judged = DecodedCreate(r.Context())) {
    req = *judged;
  } else {
    auto bytes = runnerkit::ReadBodyPrefix(r, runnerkit::kMaxBodyBytes + 1);
    auto decoded = bytes ? DecodeCreate(*bytes) : Result<workspace::RunRequest>(Fail(bytes.error()));
    if (runnerkit::WriteTooLarge(w, decoded)) return;
    if (!decoded) {
      (void)runnerkit::WriteErr(w, 400, "bad_request", "invalid JSON body");
      return;
    }
    req = std::move(*decoded);
  }
  if (account_bound && (req.AccountID.empty() || req.MachineID.empty())) {
    (void)runnerkit::WriteErr(w, 400, "account_required", accounts::kChooseBoth);
    return;
  }
  auto run = d->Start(r.Context(), std::move(req));
  if (!run) {
    runnerkit::RefuseError(w, run.error(),
                           {{workspace::ErrBadInput, 400, "bad_request"}, {ErrNotExist, 404, "not_found"}},
                           500, "start_failed");
    return;
  }
  (void)runnerkit::WriteJSONValue(w, 200, workspace::ToJSON(*run));
}

// The changes between `base` and the working tree: name and status of each
// path with its added and deleted lines; an empty list when git cannot say.
Json changesSince(const Context& ctx, const std::string& folder, const std::string& base_commit) {
  Json files = Json::array();
  auto names = gitrun::gitDiffOut(ctx, folder, {"diff", "--name-status", base_commit, "--"});
  auto numstat = gitrun::gitDiffOut(ctx, folder, {"diff", "--numstat", base_commit, "--"});
  if (!names || !numstat) return files;
  const gitrun::Numstat counts = gitrun::parseNumstat(*numstat);
  for (const auto& line : base::Split(*names, "\n")) {
    const std::vector<std::string> parts = base::Split(line, "\t");
    if (parts.size() < 2 || parts[0].empty()) continue;
    gitrepo::GitChange c;
    c.Status = std::string(1, parts[0][0]);
    if (c.Status == "C") c.Status = "R";  // renames and copies read as renames
    c.Path = gitrun::unquotePath(parts.back());
    c.Staged = true;
    if (auto it = counts.find(c.Path); it != counts.end()) {
      c.Add = it->second.first;
      c.Del = it->second.second;
    }
    files.push_back(gitrepo::ToJSON(c));
  }
  return files;
}

void handleCreate(Dispatcher* d, net::ResponseWriter& w, net::Request& r) { createRun(d, w, r, false); }

void handleGet(Dispatcher* d, net::ResponseWriter& w, net::Request& r) {
  auto run = runOf(d, w, r);
  if (!run) return;
  std::string folder = run->WorktreePath;
  if (folder.empty()) folder = d->manager().dir(run->RepoID).value_or("");
  Json reply = Json::object();
  reply["run"] = workspace::ToJSON(*run);
  // The status record of the tree; what cannot be read stays empty. A run
  // whose folder is not known reads nothing (git would otherwise look at
  // the runner's own folder).
  if (folder.empty()) {
    reply["git"] = gitrepo::ToJSON(gitrepo::Status{});
    reply["diff"] = "";
    (void)runnerkit::WriteJSONValue(w, 200, reply);
    return;
  }
  auto status = gitrepo::statusOf(r.Context(), folder);
  reply["git"] = status ? gitrepo::ToJSON(*status) : gitrepo::ToJSON(gitrepo::Status{});
  if (!run->BaseCommit.empty()) {
    reply["diff"] = gitrun::gitDiffOut(r.Context(), folder, {"diff", run->BaseCommit, "--"}).value_or("");
    reply["files"] = changesSince(r.Context(), folder, run->BaseCommit);
  } else {
    // "--" ends the revision, so a file named HEAD is not taken for it.
    reply["diff"] = gitrun::gitDiffOut(r.Context(), folder, {"diff", "HEAD", "--"}).value_or("");
  }
  (void)runnerkit::WriteJSONValue(w, 200, reply);
}

void handlePrune(Dispatcher* d, net::ResponseWriter& w, net::Request& r) {
  if (d == nullptr) return fleetOff(w);
  if (auto p = d->Prune(r.Context(), r.PathValue("id")); !p) {
    (void)runnerkit::WriteErr(w, 409, "prune_failed", p.error().Message());
    return;
  }
  w.WriteHeader(204);
}

void handleEvents(Dispatcher* d, net::ResponseWriter& w, net::Request& r) {
  if (!runOf(d, w, r)) return;
  const std::string id = r.PathValue("id");
  int64_t since = 0;
  if (auto n = base::ParseInt(r.Query("since"), 10, 64)) since = *n;
  if (since < 0) since = 0;
  // Positions count every line the run ever had; lines no longer kept in
  // memory are stood for by one marker line at the front of the page.
  workspace::EventPage got = d->reg().eventPage(id, static_cast<size_t>(since));
  auto run = d->reg().get(id);
  Json page = Json::array();
  for (auto& l : got.lines) page.push_back(std::move(l));
  Json reply = Json::object();
  reply["status"] = run ? run->Status : "";
  reply["next"] = static_cast<int64_t>(got.next);
  reply["lines"] = std::move(page);
  reply["historyError"] = run ? run->HistoryError : "";
  (void)runnerkit::WriteJSONValue(w, 200, reply);
}

void handleStream(Dispatcher* d, net::ResponseWriter& w, net::Request& r) {
  if (!runOf(d, w, r)) return;
  const std::string id = r.PathValue("id");
  w.Header().Set("Content-Type", "text/event-stream");
  w.Header().Set("Cache-Control", "no-cache");
  w.WriteHeader(200);
  auto [queue, unsubscribe] = d->reg().subscribe(id);
  struct Drop {
    std::function<void()>& f;
    ~Drop() { f(); }
  } drop{unsubscribe};
  size_t pos = 0;
  const auto sendNew = [&]() -> bool {
    workspace::EventPage page = d->reg().eventPage(id, pos);
    pos = std::max(pos, page.next);
    if (page.lines.empty()) return true;
    std::string chunk;
    for (const auto& l : page.lines) chunk += runnerkit::TextEvent("line", l);
    return static_cast<bool>(w.Write(chunk));
  };
  std::string status;
  while (true) {
    if (!sendNew()) return;
    auto run = d->reg().get(id);
    status = run ? run->Status : "";
    if (status == workspace::kSucceeded || status == workspace::kFailed || status == workspace::kCancelled) break;
    if (!w.Flush()) return;
    (void)queue->Wait(r.Context(), 2s);
    if (r.Context().Done()) return;
  }
  if (!sendNew()) return;
  auto run = d->reg().get(id);
  std::string tail;
  if (status == workspace::kFailed && run) {
    if (std::string f = runFailureText(run->Error); !f.empty()) tail += runnerkit::TextEvent("failure", f);
  }
  tail += runnerkit::TextEvent("done", status);
  (void)w.Write(tail);
  (void)w.Flush();
}

void handleCancel(Dispatcher* d, net::ResponseWriter& w, net::Request& r) {
  if (d == nullptr) return fleetOff(w);
  if (!d->Cancel(r.PathValue("id"))) {
    (void)runnerkit::WriteErr(w, 404, "not_found", "run not found or already done");
    return;
  }
  w.WriteHeader(204);
}

void handleToolResult(Dispatcher* d, net::ResponseWriter& w, net::Request& r) {
  if (d == nullptr) return fleetOff(w);
  auto body = runnerkit::DecodeJSONValue(r);
  if (runnerkit::WriteTooLarge(w, body)) return;
  const Json* call = body ? body->find("callId") : nullptr;
  if (!body || !body->is_object() || call == nullptr || !call->is_string() || call->as_string().empty()) {
    (void)runnerkit::WriteErr(w, 400, "bad_request", "callId and result are required");
    return;
  }
  const Json* result = body->find("result");
  const Json* is_error = body->find("isError");
  // A body whose members are not the kinds they name does not decode.
  if ((result != nullptr && !result->is_string() && !result->is_null()) ||
      (is_error != nullptr && !is_error->is_bool() && !is_error->is_null())) {
    (void)runnerkit::WriteErr(w, 400, "bad_request", "callId and result are required");
    return;
  }
  const std::string text = result != nullptr && result->is_string() ? result->as_string() : "";
  if (auto done = d->tools().Resolve(r.PathValue("id"), call->as_string(), text,
                                  is_error != nullptr && is_error->is_bool() && is_error->as_bool());
      !done) {
    (void)runnerkit::WriteErr(w, 404, "not_found", done.error().Message());
    return;
  }
  w.WriteHeader(204);
}

}  // namespace

Result<workspace::RunRequest> DecodeCreate(std::string_view bytes) {
  auto body = base::DecodeFirst(bytes, runnerkit::kMaxBodyBytes);
  if (!body) return Fail(body.error());
  if (!body->is_object()) return Failf("json: a run request is an object, not {}", body->type_name());
  workspace::RunRequest req;
  if (auto read = workspace::FromJSON(*body, req); !read) return Fail(read.error());
  return req;
}

Context WithDecodedCreate(const Context& ctx, const workspace::RunRequest& req) {
  return WithValue(ctx, std::string(kDecodedCreateKey), req);
}

const workspace::RunRequest* DecodedCreate(const Context& ctx) {
  return ctx.Value<workspace::RunRequest>(kDecodedCreateKey);
}

std::string runFailureText(std::string_view error) {
  std::string collapsed;
  bool space = false;
  for (char c : error) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      space = true;
      continue;
    }
    if (space && !collapsed.empty()) collapsed.push_back(' ');
    space = false;
    collapsed.push_back(c);
  }
  if (collapsed.empty()) return "";
  std::string masked = secretmask::Mask(collapsed).text;
  if (masked.size() <= 400) return masked;
  return std::string(base::TruncateBytes(masked, 400)) + "...";
}

void CreateAccountRun(workspace::Dispatcher* disp, net::ResponseWriter& w, net::Request& r) {
  createRun(disp, w, r, true);
}

const std::vector<std::string_view>& Patterns() {
  static const std::vector<std::string_view> kPatterns = {"/runs",        "/runs/{id}",        "/runs/{id}/stream",
                                                          "/runs/{id}/events", "/runs/{id}/cancel", "/runs/{id}/tool-results"};
  return kPatterns;
}

Result<> Register(net::Mux& mux, const Guard& guard, Dispatcher* d) {
  using W = net::ResponseWriter;
  using R = net::Request;
  const std::pair<std::string_view, runnerkit::Methods> table[] = {
      {"/runs",
       {{"GET", [d](W& w, R&) { handleList(d, w); }}, {"POST", [d](W& w, R& r) { handleCreate(d, w, r); }}}},
      {"/runs/{id}",
       {{"GET", [d](W& w, R& r) { handleGet(d, w, r); }}, {"DELETE", [d](W& w, R& r) { handlePrune(d, w, r); }}}},
      {"/runs/{id}/stream", {{"GET", [d](W& w, R& r) { handleStream(d, w, r); }}}},
      {"/runs/{id}/events", {{"GET", [d](W& w, R& r) { handleEvents(d, w, r); }}}},
      {"/runs/{id}/cancel", {{"POST", [d](W& w, R& r) { handleCancel(d, w, r); }}}},
      {"/runs/{id}/tool-results", {{"POST", [d](W& w, R& r) { handleToolResult(d, w, r); }}}},
  };
  for (const auto& [pattern, methods] : table) {
    if (auto r = mux.Handle(std::string(pattern), guard(methods)); !r) return r;
  }
  return Ok();
}

}  // namespace qvl::runroutes
