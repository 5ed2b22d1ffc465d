/*
 * Answers the HTTP routes over a working copy's git state: blame, identity, outgoing commits,
 * status, a live event stream and the clearing of the index lock. Each handler first calls
 * ws_dir_, which the constructor wraps to refuse folders that are no repository; when it gives
 * nothing, the reply has been written and the handler must only return. Handlers that need
 * checked-out files then ask refusedWithoutWorkTree. The git work is done by gitops, gitrepo and
 * gitwatch, whose results and errors are turned into JSON replies here.
 */
#include "runner/internal/forge/githttp/githttp.hpp"

#include <atomic>

#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/net/http.hpp"
#include "platform/runnerkit/reply.hpp"
#include "runner/internal/git/gitops/history.hpp"
#include "runner/internal/git/gitrun/gitrun.hpp"
#include "runner/internal/git/gitrun/pathform.hpp"
#include "runner/internal/git/gitops/plans.hpp"
#include "runner/internal/git/gitrepo/repo.hpp"
#include "runner/internal/git/gitrepo/status.hpp"
#include "runner/internal/git/gitwatch/gitwatch.hpp"

namespace qvl::githttp {

namespace {

using base::Json;
using namespace std::chrono_literals;

// Nanoseconds between two pings of an event stream, shared by all streams and atomic because it
// can be set while they run.
std::atomic<int64_t> g_ping_ns{std::chrono::nanoseconds(20s).count()};

}  // namespace

// The note is made when the guard is destroyed, after the wrapped handler has finished. It is
// therefore also made when the handler answers with an error or throws, since a failed operation
// may already have changed files.
Handler treeWrite(Handler h) {
  return [h = std::move(h)](net::ResponseWriter& w, net::Request& r) {
    struct Note {
      ~Note() { gitrepo::noteTreeWrite(); }
    } note;
    h(w, r);
  };
}

// Keeps a time limit apart from other failures: 504 with git_timeout against 500 with git_failed.
void writeGitFailed(net::ResponseWriter& w, const Error& err) {
  if (Is(err, ErrDeadlineExceeded)) {
    (void)runnerkit::WriteErr(w, 504, "git_timeout", err.Message());
    return;
  }
  (void)runnerkit::WriteErr(w, 500, "git_failed", err.Message());
}

// Reaches only streams opened afterwards, because handleGitEvents reads the interval once at its
// start.
void setEventPingInterval(base::Duration d) { g_ping_ns.store(d.count()); }

Handlers::Handlers(WorkspaceDirFn ws_dir)
    // A folder under the root that is no repository is a state a person
    // can be in, answered as such; git is never asked about it (from inside
    // another repository's tree it would answer for that one).
    : ws_dir_([inner = std::move(ws_dir)](net::ResponseWriter& w, net::Request& r) -> std::optional<std::string> {
        auto dir = inner(w, r);
        if (!dir) return dir;
        if (auto refused = gitrepo::workTreeRefusal(*dir, true)) {
          (void)runnerkit::WriteErr(w, 409, "not_a_repo", refused->Message());
          return std::nullopt;
        }
        return dir;
      }),
      blame_limit_(gitrun::kDefaultTimeout) {}

// True means the 409 has been written and the caller must return. It is stricter than the check in
// the constructor, so a folder that passed ws_dir_ can still be refused here.
bool refusedWithoutWorkTree(net::ResponseWriter& w, std::string_view dir) {
  if (auto refused = gitrepo::workTreeRefusal(dir)) {
    (void)runnerkit::WriteErr(w, 409, "not_a_repo", refused->Message());
    return true;
  }
  return false;
}

// Settles the folder before it reads the body, so a bad workspace is answered first. Each empty
// result means that a reply has already been written.
std::optional<Handlers::FolderAndBody> Handlers::folderAndBody(net::ResponseWriter& w, net::Request& r,
                                                               bool work_tree) const {
  auto dir = ws_dir_(w, r);
  if (!dir || (work_tree && refusedWithoutWorkTree(w, *dir))) return std::nullopt;
  auto read = runnerkit::DecodeMaybeObject(w, r);
  if (read.answered) return std::nullopt;
  return FolderAndBody{.dir = std::move(*dir), .body = std::move(read.object)};
}

void Handlers::setAccounts(gitops::AccountLookup accounts) { accounts_ = std::move(accounts); }

void Handlers::setBlameLimit(base::Duration limit) { blame_limit_ = limit; }

void Handlers::handleGitBlame(net::ResponseWriter& w, net::Request& r) const {
  auto dir = ws_dir_(w, r);
  if (!dir) return;
  auto taken = gitrun::TakePath(r.Query("path"), r.Query("pathB64"), "path");
  if (runnerkit::WriteFailed(w, taken, 400, "bad_request")) return;
  const std::string path = std::move(*taken);
  if (path.empty()) {
    (void)runnerkit::WriteErr(w, 400, "bad_request", "path is required");
    return;
  }
  // Without a revision the file blamed is the one in the working tree.
  if (base::TrimSpace(r.Query("ref")).empty() && refusedWithoutWorkTree(w, *dir)) return;
  bool cut = false;
  auto lines = gitops::blameFileJSON(r.Context(), *dir, path, r.Query("ref"), blame_limit_, &cut);
  if (!lines) {
    // The order of the checks decides the reply: bad input is 400, a time limit is 504, and any
    // other failure is a 200 with an empty list and the first line of the error as a note.
    if (gitops::isInputErr(lines.error())) {
      (void)runnerkit::WriteErr(w, 400, "bad_request", lines.error().Message());
      return;
    }
    // Cut off by its time limit, the blame is not known: that is not a file
    // without lines.
    if (Is(lines.error(), ErrDeadlineExceeded)) {
      (void)runnerkit::WriteErr(w, 504, "git_timeout",
                                fmt::format("git blame did not finish within {}", base::FormatDuration(blame_limit_)));
      return;
    }
    Json body = Json::object();
    body["lines"] = Json::array();
    body["note"] = gitops::firstLineOfText(lines.error().Message());
    (void)runnerkit::WriteJSONValue(w, 200, body);
    return;
  }
  // {"lines":[...]}, the list's text made as git wrote it: a blame answers
  // tens of thousands of lines.
  std::string text = R"({"lines":)";
  // The text is already a JSON list and goes in without quoting. A cut blame ends up as
  // {"lines":[...],"truncated":true}.
  text += *lines;
  // A file longer than a blame answers says so: its later lines are not
  // lines without an author.
  if (cut) text += R"(,"truncated":true)";
  text += "}";
  (void)runnerkit::WriteJSONText(w, 200, std::move(text));
}

void Handlers::handleGitIdentity(net::ResponseWriter& w, net::Request& r) const {
  auto dir = ws_dir_(w, r);
  if (!dir) return;
  (void)runnerkit::WriteJSONValue(w, 200, gitops::ToJSON(gitops::effectiveIdentity(r.Context(), *dir, accounts_)));
}

void Handlers::handleGitOutgoing(net::ResponseWriter& w, net::Request& r) const {
  auto dir = ws_dir_(w, r);
  if (!dir) return;
  const std::string remote = r.Query("remote");
  const std::string branch = r.Query("branch");
  for (auto [label, value] : {std::pair{"remote: ", &remote}, std::pair{"branch: ", &branch}}) {
    // Both parameters may be left out, so an empty one skips the name check and is passed on as it
    // is.
    if (value->empty()) continue;
    if (auto ok = gitops::plainBranch(*value); !ok) {
      (void)runnerkit::WriteErr(w, 400, "bad_request", std::string(label) + ok.error().Message());
      return;
    }
  }
  auto out = gitops::outgoingOf(r.Context(), *dir, remote, branch, 200);
  if (!out) {
    writeGitFailed(w, out.error());
    return;
  }
  (void)runnerkit::WriteJSONValue(w, 200, gitops::ToJSON(*out));
}

void Handlers::handleGitStatusCached(net::ResponseWriter& w, net::Request& r) const {
  auto dir = ws_dir_(w, r);
  if (!dir || refusedWithoutWorkTree(w, *dir)) return;
  auto st = gitrepo::cachedStatus(r.Context(), *dir);
  if (!st) {
    writeGitFailed(w, st.error());
    return;
  }
  w.Header().Set("ETag", "\"" + st->Rev + "\"");
  std::string tag = base::TrimSpace(r.Header().Get("If-None-Match"));
  while (!tag.empty() && tag.front() == '"') tag.erase(0, 1);
  while (!tag.empty() && tag.back() == '"') tag.pop_back();
  // The header "abc" with its quotes becomes abc and is compared with Rev. A stale status is sent
  // in full even when the tag matches, so the client learns that it is stale.
  if (!tag.empty() && tag == st->Rev && !st->Stale) {
    w.WriteHeader(304);
    return;
  }
  (void)runnerkit::WriteJSONValue(w, 200, gitrepo::ToJSON(*st));
}

void Handlers::handleGitEvents(net::ResponseWriter& w, net::Request& r) const {
  auto dir = ws_dir_(w, r);
  if (!dir) return;
  const Context& ctx = r.Context();
  // Subscribes before any header goes out, because a failure can only be answered with 409 until
  // the 200 is written.
  auto sub = gitwatch::subscribeGitEvents(ctx, *dir);
  if (runnerkit::WriteFailed(w, sub, 409, "not_a_repo")) return;
  // Ends the subscription on every way out of the handler, an exception included.
  struct Cancel {
    std::function<void()> fn;
    ~Cancel() { fn(); }
  } cancel{sub->cancel};
  w.Header().Set("Content-Type", "text/event-stream");
  w.Header().Set("Cache-Control", "no-cache");
  w.WriteHeader(200);
  (void)w.Write("retry: 3000\n: ready\n\n");
  (void)w.Flush();
  const base::Duration ping(g_ping_ns.load());
  auto next_ping = std::chrono::steady_clock::now() + ping;
  // Write failures do not end the stream; the request's context does.
  while (!ctx.Done()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= next_ping) {
      (void)w.Write(": ping\n\n");
      (void)w.Flush();
      next_ping = now + ping;
      continue;
    }
    // Waits no longer than the next ping is away: with 20 s between pings, an event after 15 s
    // leaves a wait of 5 s. Events do not move the ping. An empty result means that the wait ended
    // without an event, and the loop's conditions decide what follows.
    auto ev = sub->queue->Pop(ctx, std::chrono::duration_cast<base::Duration>(next_ping - now));
    if (!ev) continue;
    (void)w.Write("data: " + base::Marshal(gitwatch::ToJSON(*ev)) + "\n\n");
    (void)w.Flush();
  }
}

void Handlers::handleGitLockClear(net::ResponseWriter& w, net::Request& r) const {
  auto dir = ws_dir_(w, r);
  if (!dir) return;
  gitrepo::ClearOutcome c = gitrepo::clearIndexLock(r.Context(), *dir);
  // A lock still in use is a conflict, reported with the reason, the process ids and the age so
  // that a person can decide.
  if (c.busy) {
    Json pids = Json::array();
    for (int64_t p : c.busy->Pids) pids.push_back(Json(p));
    Json body = Json::object();
    body["error"] = "lock_busy";
    body["reason"] = c.busy->Reason;
    body["message"] = c.busy->Message();
    body["pids"] = std::move(pids);
    body["ageSec"] = c.busy->AgeSec;
    (void)runnerkit::WriteJSONValue(w, 409, body);
    return;
  }
  if (c.error) {
    (void)runnerkit::WriteErr(w, 500, "git_failed", c.error->Message());
    return;
  }
  Json body = Json::object();
  // False when no lock was removed, which is still a 200 and no error.
  body["cleared"] = c.removed;
  body["ageSec"] = c.age_sec;
  (void)runnerkit::WriteJSONValue(w, 200, body);
}

}  // namespace qvl::githttp
