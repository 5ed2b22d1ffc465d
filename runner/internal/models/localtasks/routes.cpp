/*
 * Maps HTTP requests under /local-ai onto the task service: listing tools, starting and following
 * tasks, cancelling them, and applying or rejecting their proposed changes. The handlers share one
 * set of dependencies and first check that a task service exists. Each then reads its input, calls
 * the service and turns the result or error into a JSON reply. Applying takes two requests, as the
 * first, without a confirmation, only describes what would be written. Helpers that return false
 * have dealt with the reply themselves, so the handler must return at once.
 */
#include "runner/internal/models/localtasks/routes.hpp"

#include <limits>

#include "platform/base/files.hpp"
#include "platform/base/json_map.hpp"
#include "platform/base/text.hpp"
#include "platform/net/http.hpp"
#include "platform/runnerkit/busy.hpp"
#include "platform/runnerkit/reply.hpp"
#include "runner/internal/git/gitrepo/repo.hpp"
#include "runner/internal/models/localai/routes.hpp"
#include "runner/internal/models/localtasks/service.hpp"

namespace qvl::localtasks {
namespace {

using base::Json;

// On false the 503 is already written; a second reply from the caller would spoil it.
bool ready(net::ResponseWriter& w, const RouteDeps& d) {
  if (d.tasks) return true;
  (void)runnerkit::WriteErr(w, 503, "local_ai_unavailable", "this runner was started without local AI tools");
  return false;
}

struct StartBody {
  std::string workspace;
  std::string task;
  std::string model;
  bool allowNetwork = false;
};

// Checks only the shape of the body. The handler itself tests the workspace, while task and model
// go on to Start, which may refuse them.
Result<> FromJSON(const Json& v, StartBody& b) {
  base::ObjectMapper m(v, "task body");
  m.Map("workspace", b.workspace).Map("task", b.task).Map("model", b.model).Map("allowNetwork", b.allowNetwork);
  return m.Done();
}

// Reads a body that may be missing into `confirm`: empty or blank is no
// confirmation; bad JSON answers 400 and returns false.
bool confirmBody(net::ResponseWriter& w, net::Request& r, bool& confirm) {
  const auto j = localai::OptionalObjectBody(w, r);
  if (!j) return false;
  const Json* c = j->find("confirm");
  // Only a JSON boolean can confirm: a string "true" or the number 1 answers 400 instead of being
  // guessed at. A missing member is a plain "not confirmed".
  if (c != nullptr && !c->is_null() && !c->is_bool()) {
    (void)runnerkit::WriteErr(w, 400, "bad_request", "body must be JSON");
    return false;
  }
  confirm = c != nullptr && c->as_bool();
  return true;
}

// Shared by apply and reject. An unknown task is 404, a state that rules out the decision is 409,
// and whatever is not recognised is 500. `paths` reaches the client only for changed files, so
// reject passes an empty list.
void decisionFail(net::ResponseWriter& w, const Error& e, const std::vector<std::string>& paths) {
  if (Is(e, ErrNoSuchTask)) {
    (void)runnerkit::WriteErr(w, 404, "not_found", e.Message());
  } else if (Is(e, ErrFilesChanged)) {
    (void)runnerkit::WriteJSONValue(w, 409, Json{{"error", "files_changed"}, {"message", e.Message()}, {"paths", paths}});
  } else if (Is(e, ErrStillRunning) || Is(e, ErrDecided) || Is(e, ErrNoChanges)) {
    (void)runnerkit::WriteErr(w, 409, "not_decidable", e.Message());
  } else {
    (void)runnerkit::WriteErr(w, 500, "apply_failed", e.Message());
  }
}

// A missing, blank or unreadable `after` gives 0 and not an error: "after=12" yields 12, "after=x"
// yields 0.
int64_t afterOf(const net::Request& r) {
  auto n = base::ParseInt(base::TrimSpace(r.Query("after")), 10, 64);
  return n ? *n : 0;
}

}  // namespace

std::vector<std::pair<std::string, runnerkit::Methods>> Routes(RouteDeps deps) {
  // Each handler captures this pointer by value, which keeps the dependencies alive after Routes
  // has returned and for as long as any handler exists.
  auto d = std::make_shared<RouteDeps>(std::move(deps));
  // The default is set before any handler can run, so the apply route may call treeWritten without
  // testing it.
  if (!d->treeWritten) d->treeWritten = [] { gitrepo::noteTreeWrite(); };
  std::vector<std::pair<std::string, runnerkit::Methods>> out;

  out.push_back({"/local-ai/tools", {{"GET", [d](net::ResponseWriter& w, net::Request&) {
                                       if (!ready(w, *d)) return;
                                       (void)runnerkit::WriteJSONValue(
                                           w, 200, Json{{"tools", ToolNames()}, {"commands", AllowedCommands()}});
                                     }}}});

  out.push_back(
      {"/local-ai/tasks",
       {{"GET",
         [d](net::ResponseWriter& w, net::Request&) {
           if (!ready(w, *d)) return;
           (void)runnerkit::WriteList(w, "tasks", d->tasks->List());
         }},
        {"POST", [d](net::ResponseWriter& w, net::Request& r) {
           if (!ready(w, *d)) return;
           StartBody body;
           if (!runnerkit::DecodeInto(w, r, body, "body must be JSON")) return;
           // The trimmed id is used both for the lookup and in the request, so " proj " and "proj"
           // mean the same workspace.
           const std::string id = base::TrimSpace(body.workspace);
           if (id.empty()) {
             (void)runnerkit::WriteErr(w, 400, "bad_request", "workspace is required");
             return;
           }
           // Without a lookup function every id fails in the same way as an unknown one, with a
           // 400.
           auto dir = d->workspaceDir ? d->workspaceDir(id) : Result<std::string>(Failf("no workspaces here"));
           if (!dir) {
             (void)runnerkit::WriteErr(w, 400, "bad_request", dir.error().Message());
             return;
           }
           // The lookup can succeed for a folder that has since been removed or is not a
           // directory; that answers 404, apart from the 400 for a refused id.
           auto st = base::Stat(*dir);
           if (!st || !st->is_dir) {
             (void)runnerkit::WriteErr(w, 404, "not_found", "workspace not found");
             return;
           }
           std::string folder = *dir;
           // Resolving links is best effort: if it fails, the task gets the path as the lookup
           // gave it.
           if (auto real = base::EvalSymlinks(folder)) folder = *real;
           StartRequest req{.Workspace = id,
                            .Dir = folder,
                            .Task = body.task,
                            .Model = body.model,
                            .AllowNetwork = body.allowNetwork,
                            .Journal = d->journal,
                            .Busy = nullptr};
           if (d->busy != nullptr) {
             // The lambda copies the bare pointer and does not own the meter, which therefore has
             // to outlive every task that may still call it.
             runnerkit::busyMeter* meter = d->busy;
             req.Busy = [meter] { return meter->begin(); };
           }
           // A refusal by Start is answered as the client's error, with its message passed on.
           // Success is 202 and not 200, because the task has been accepted and its outcome is
           // read later through the GET route by id.
           auto view = d->tasks->Start(r.Context(), req);
           if (!view) {
             (void)runnerkit::WriteErr(w, 400, "task_refused", view.error().Message());
             return;
           }
           (void)runnerkit::WriteJSONValue(w, 202, ToJSON(*view));
         }}}});

  out.push_back({"/local-ai/tasks/{id}", {{"GET", [d](net::ResponseWriter& w, net::Request& r) {
                                            if (!ready(w, *d)) return;
                                            // `after` lets a client that polls pass on the
                                            // position it has reached.
                                            auto view = d->tasks->Get(r.PathValue("id"), afterOf(r));
                                            if (!view) {
                                              (void)runnerkit::WriteErr(w, 404, "not_found", view.error().Message());
                                              return;
                                            }
                                            // The view changes while the task runs, so a cached
                                            // copy would show a polling client an old state.
                                            w.Header().Set("Cache-Control", "no-store");
                                            (void)runnerkit::WriteJSONValue(w, 200, ToJSON(*view));
                                          }}}});

  out.push_back({"/local-ai/tasks/{id}/cancel", {{"POST", [d](net::ResponseWriter& w, net::Request& r) {
                                                   if (!ready(w, *d)) return;
                                                   // The only failure reported here is 404, carrying
                                                   // the service's own message.
                                                   if (auto c = d->tasks->Cancel(r.PathValue("id")); !c) {
                                                     (void)runnerkit::WriteErr(w, 404, "not_found", c.error().Message());
                                                     return;
                                                   }
                                                   (void)runnerkit::WriteJSONValue(w, 200, Json{{"ok", true}});
                                                 }}}});

  out.push_back(
      {"/local-ai/tasks/{id}/apply",
       {{"POST", [d](net::ResponseWriter& w, net::Request& r) {
           if (!ready(w, *d)) return;
           // Whatever the outcome, the git status of every repository is
           // computed afresh next time.
           struct Mark {
             const std::function<void()>& f;
             // The destructor runs on every return below, the unconfirmed and failed ones
             // included, but not after the 503 above. The reference stays valid because the
             // handler holds `d`.
             ~Mark() { f(); }
           } mark{d->treeWritten};
           bool confirm = false;
           if (!confirmBody(w, r, confirm)) return;
           const std::string id = r.PathValue("id");
           // Only the changes and the workspace name of this view are used below, so the largest
           // possible `after` is passed.
           auto view = d->tasks->Get(id, std::numeric_limits<int64_t>::max());
           if (!view) {
             (void)runnerkit::WriteErr(w, 404, "not_found", view.error().Message());
             return;
           }
           // Nothing has been written at this point. With changes to a.txt and b.txt in proj, the
           // effect reads "writes 2 files in proj: a.txt, b.txt. Nothing is committed.", and the
           // client repeats the request with the confirmation to go ahead.
           if (!confirm) {
             std::vector<std::string> paths;
             for (const FileChange& c : view->changes) paths.push_back(c.path);
             (void)runnerkit::WriteJSONValue(
                 w, 409,
                 Json{{"error", "needs_confirmation"},
                      {"action", "apply"},
                      {"effect", "writes " + std::to_string(paths.size()) + " files in " + view->workspace + ": " +
                                     base::Join(paths, ", ") + ". Nothing is committed."},
                      {"message", "repeat with {\"confirm\":true} to write the proposal"}});
             return;
           }
           // Handed to Apply to fill and read only on failure, where it names the files behind a
           // files_changed answer.
           std::vector<std::string> changed;
           auto written = d->tasks->Apply(id, d->journal, &changed);
           if (!written) {
             decisionFail(w, written.error(), changed);
             return;
           }
           // Optional, and called only once the files have been written; a failed apply returns
           // before it.
           if (d->recallKick) d->recallKick();
           (void)runnerkit::WriteJSONValue(w, 200, Json{{"written", *written}});
         }}}});

  out.push_back({"/local-ai/tasks/{id}/reject", {{"POST", [d](net::ResponseWriter& w, net::Request& r) {
                                                   if (!ready(w, *d)) return;
                                                   // Unlike apply, this needs no confirmation and does
                                                   // not call treeWritten.
                                                   if (auto rj = d->tasks->Reject(r.PathValue("id"), d->journal); !rj) {
                                                     decisionFail(w, rj.error(), {});
                                                     return;
                                                   }
                                                   (void)runnerkit::WriteJSONValue(w, 200, Json{{"ok", true}});
                                                 }}}});
  return out;
}

}  // namespace qvl::localtasks
