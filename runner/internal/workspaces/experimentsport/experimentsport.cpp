/*
 * Connects experiments to project creation, the script runs and the approvals book, translating
 * their outcomes into forms an HTTP route can answer with. Refusals from `Create` are packed into
 * an `Error` together with their status and code, and `WriteErr` unpacks them when the reply is
 * written. The run methods return door errors directly instead. `Gate` only reports the book's
 * verdict; acting on it is left to the caller.
 */
#include "runner/internal/workspaces/experimentsport/experimentsport.hpp"

#include <unistd.h>

#include "platform/base/json.hpp"
#include "platform/net/http.hpp"
#include "runner/internal/flows/effects/effects.hpp"
#include "runner/internal/workspaces/workspace/projects.hpp"

namespace qvl::experimentsport {

namespace {

// The door error travels in the message as "<status>\x1f<code>\x1f<text>"
// behind the ErrDoor kind; `doorErrorOf` reads it back.
Error doorError(int status, std::string_view code, std::string_view message) {
  return Error(std::to_string(status) + "\x1f" + std::string(code) + "\x1f" + std::string(message), ErrDoor);
}

}  // namespace

Error doorErrorFrom(const runnerkit::DoorError& d) { return doorError(d.status, d.code, d.message); }

// Only the first two separators count, so the text may contain one but the code must not.
// "404\x1fnot_found\x1fgone" has them at 3 and 13, which gives 404, the nine characters from 4,
// and "gone". An error of another kind, or one with fewer separators, yields nothing.
std::optional<runnerkit::DoorError> doorErrorOf(const Error& err) {
  if (!Is(err, ErrDoor)) return std::nullopt;
  const std::string& m = err.Message();
  const auto a = m.find('\x1f');
  const auto b = a == std::string::npos ? a : m.find('\x1f', a + 1);
  if (b == std::string::npos) return std::nullopt;
  return runnerkit::DoorError{std::atoi(m.substr(0, a).c_str()), m.substr(a + 1, b - a - 1), m.substr(b + 1)};
}

Result<Verdict> raisePlugin(effects::Book* book, std::string_view feature, std::string_view action,
                            std::string_view target, std::string_view project, std::string_view risk,
                            std::string_view session) {
  // Nothing is allowed without the book.
  if (book == nullptr) return Fail(Error("the approvals book is not open on this runner"));
  // The buffer starts zeroed and the call is told of one byte less, so the name stays terminated
  // even if it was cut. A failed lookup leaves the machine name empty and does not stop the
  // request.
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  approve::Request req;
  req.who = approve::WhoAsks{.kind = "plugin", .id = std::string(feature), .session = std::string(session)};
  req.what = approve::WhatIsDone{.action = std::string(action), .target = std::string(target)};
  req.where = approve::WhereItRuns{.machine = host, .project = std::string(project)};
  req.risk = std::string(risk);
  effects::Outcome raised = book->Raise(req, approve::Context{});
  // A question the book could not keep is no question to wait on.
  if (raised.error && !raised.ask) return Fail(*raised.error);
  Verdict v{.outcome = raised.verdict.outcome, .rule = raised.verdict.rule, .reason = raised.verdict.reason,
            .ask_id = "", .question = "", .expires_at = 0};
  // Without an ask these fields keep their empty values, so an empty `ask_id` tells the caller
  // that the verdict is already final.
  if (raised.ask) {
    v.ask_id = raised.ask->id;
    v.question = raised.ask->question;
    v.expires_at = raised.ask->expiresAt;
  }
  return v;
}

Result<Made> ExperimentsPort::Create(const Context& ctx, std::string_view parent, std::string_view name,
                                     const std::map<std::string, std::string>& files) const {
  auto made = workspace::CreateLocal(ctx, manager, parent, name, files);
  if (!made) {
    // Only refusals the person can act on become door errors. Any other error passes unchanged and
    // ends as the general 500 in `WriteErr`.
    const Error& e = made.error();
    if (Is(e, workspace::ErrBadInput)) return Fail(doorError(400, "bad_request", e.Message()));
    if (Is(e, workspace::ErrNotFound)) return Fail(doorError(404, "not_found", e.Message()));
    // Both kinds mean that the folder is taken, so they share one answer with a text of its own in
    // place of the underlying message.
    if (Is(e, workspace::ErrAlreadyGitRepo) || Is(e, workspace::ErrFolderNotEmpty)) {
      return Fail(doorError(409, "folder_exists", "an experiment with this name already exists: pick another name"));
    }
    return Fail(e);
  }
  return Made{made->ensured.ID, made->ensured.Dir, made->ensured.Branch, made->Commit};
}

// The port's book may be null; `raisePlugin` then fails, so a missing book is never read as
// consent.
Result<Verdict> ExperimentsPort::Gate(std::string_view action, std::string_view target, std::string_view project,
                                      std::string_view risk, std::string_view session) const {
  return raisePlugin(book.get(), "experiments", action, target, project, risk, session);
}

std::variant<scriptruns::ScriptRun, runnerkit::DoorError> ExperimentsPort::RunStart(
    const std::string& folder, std::string_view name, std::string_view cmd,
    const std::map<std::string, std::string>& env, bool unbounded) const {
  // Starting needs the registry, so its absence is an error here, while `RunCancel` and
  // `RunFollow` treat it as having no run to act on.
  if (runs == nullptr) return runnerkit::DoorError{503, "runs_off", "script runs are not available"};
  base::Json vars = base::Json::object();
  for (const auto& [k, v] : env) vars[k] = v;
  // An unbounded run passes -1 as the last argument, any other passes 0.
  return runs->Start(folder, name, cmd, "", vars, unbounded ? -1 : 0);
}

std::optional<runnerkit::DoorError> ExperimentsPort::RunCancel(std::string_view id) const {
  if (runs == nullptr) return std::nullopt;
  auto got = runs->Cancel(id);
  // A 404 is dropped because the wanted state, no such run, already holds; a refusal with any
  // other status reaches the caller.
  if (auto* e = std::get_if<runnerkit::DoorError>(&got); e != nullptr && e->status != 404) return *e;
  return std::nullopt;
}

std::pair<std::string, bool> ExperimentsPort::RunFollow(
    const Context& ctx, std::string_view id, const std::function<void(const std::vector<std::string>&)>& on_lines) const {
  // Without a registry `on_lines` is never called, and the pair is an empty string with false.
  if (runs == nullptr) return {"", false};
  return runs->Follow(ctx, id, on_lines);
}

void ExperimentsPort::WriteErr(net::ResponseWriter& w, const Error& err) const {
  if (auto d = doorErrorOf(err)) {
    (void)runnerkit::WriteDoorError(w, *d);
    // Returning here keeps the general 500 from being written after the door error. That last
    // answer has a fixed text, so the inner error's message does not reach the client.
    return;
  }
  (void)runnerkit::WriteErr(w, 500, "internal", "the experiment could not be made");
}

}  // namespace qvl::experimentsport
