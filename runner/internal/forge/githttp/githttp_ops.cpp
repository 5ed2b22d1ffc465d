// The git handlers that change a working copy or read its history.
#include <atomic>

#include "platform/base/base64.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/on_exit.hpp"
#include "platform/base/text.hpp"
#include "platform/net/http.hpp"
#include "platform/runnerkit/reply.hpp"
#include "platform/runnerkit/stringfield.hpp"
#include "platform/safego/safego.hpp"
#include "runner/internal/forge/forge/accounts.hpp"
#include "runner/internal/forge/forge/remote.hpp"
#include "runner/internal/forge/githttp/githttp.hpp"
#include "runner/internal/git/gitops/history.hpp"
#include "runner/internal/git/gitops/identity.hpp"
#include "runner/internal/git/gitops/plans.hpp"
#include "runner/internal/git/gitops/rebase.hpp"
#include "runner/internal/git/gitops/sync.hpp"
#include "runner/internal/git/gitrepo/lookups.hpp"
#include "runner/internal/git/gitrepo/repo.hpp"
#include "runner/internal/git/gitrun/gitrun.hpp"
#include "runner/internal/git/gitrun/pathform.hpp"

namespace qvl::githttp {

namespace {

using base::Json;
using namespace std::chrono_literals;

// Longer than the 60 seconds of one command, so a command that uses up its own limit still leaves
// 30 seconds to read the state it left behind and to record an upstream.
constexpr base::Duration kSyncContext = 90s;

// Whether the working copy's review settings ask for a review after a push.
bool reviewOnPush(const std::string& dir);
// Also the limit of the fetch and push routes, which run under the request's own context.
constexpr base::Duration kSyncCommand = 60s;


// A missing key and a value that is not text both give "", which the handlers treat as not given.
std::string str(const Json& o, std::string_view key) {
  const Json* v = base::Field(o, key);
  return v != nullptr && v->is_string() ? v->as_string() : "";
}

// `fallback` stands in for a missing key and for a value of another type alike, so the text
// "false" does not switch off an option whose fallback is true.
bool boolean(const Json& o, std::string_view key, bool fallback = false) {
  const Json* v = base::Field(o, key);
  return v != nullptr && v->is_bool() ? v->as_bool() : fallback;
}

void badRequest(net::ResponseWriter& w, std::string_view message) {
  (void)runnerkit::WriteErr(w, 400, "bad_request", message);
}

// True when `ref` is no revision git may be given, answered 400 with the
// reason after `label`.
bool badRef(net::ResponseWriter& w, std::string_view ref, std::string_view label = "") {
  auto v = gitops::validRef(ref);
  if (v) return false;
  badRequest(w, std::string(label) + v.error().Message());
  return true;
}

void gitFailed(net::ResponseWriter& w, const Error& e) { writeGitFailed(w, e); }

// {"error": code, "output": text}; the text, git's own words as often as
// not, is shown through the mask.
void outputErr(net::ResponseWriter& w, int status, std::string_view code, std::string_view output) {
  Json j = Json::object();
  j["error"] = std::string(code);
  j["output"] = gitrun::shownText(output);
  (void)runnerkit::WriteJSONValue(w, status, j);
}

// The list `got` under `key`, or the git failure that kept it from being read.
template <class T>
void answerList(net::ResponseWriter& w, std::string_view key, const Result<std::vector<T>>& got) {
  if (!got) return gitFailed(w, got.error());
  (void)runnerkit::WriteList(w, key, *got);
}

// The JSON of `got`, or the git failure that kept it from being read.
template <class T>
void answerValue(net::ResponseWriter& w, const Result<T>& got) {
  if (!got) return gitFailed(w, got.error());
  (void)runnerkit::WriteJSON(w, 200, *got);
}

// {"output": text}, the answer of a git command that went through, with
// what git printed shown through the mask.
void writeOutput(net::ResponseWriter& w, const std::string& text) {
  (void)runnerkit::WriteJSONValue(w, 200, Json::object({{"output", gitrun::shownText(text)}}));
}

// 409 {"error": code, "output", "state", "conflicts"}: a pull, merge,
// stash or rebase that stopped, with where it left the working copy.
void writeSyncFailure(net::ResponseWriter& w, std::string_view code, const gitops::syncResult& res) {
  // Built from the JSON a successful operation answers, so output, state and conflicts look the
  // same to the client in both cases.
  Json j = gitops::ToJSON(res);
  Json body = Json::object();
  body["error"] = std::string(code);
  body["output"] = j["output"];
  body["state"] = j["state"];
  body["conflicts"] = j["conflicts"];
  (void)runnerkit::WriteJSONValue(w, 409, body);
}

// Prefers git's own words; the error's message stands in only when git printed nothing. Takes the
// two parts separately so that it serves a plain git run and a gitops::CommandOutcome.
std::string textOf(const std::string& output, const std::optional<Error>& err) {
  if (!output.empty() || !err) return output;
  return err->Message();
}

// The most commits a history route answers.
constexpr int kMaxCount = 500;

// How many commits a history route asks git for: `fallback` when the query
// has none, not a number or one below 1; past `kMaxCount`, one more than
// the most answered, so that the answer can say whether the cap left
// some out.
struct Count {
  // The number given to git, which for a capped request is one above the most that is answered.
  int ask = 0;
  // True only when the query asked for more than the maximum; without it no answer is marked as
  // truncated.
  bool capped = false;
};
// With a fallback of 30: "20" asks for 20, "500" for 500 and uncapped, "800" for 501 and capped,
// while "0", "-3" and "abc" ask for 30.
Count countParam(const net::Request& r, std::string_view key, int fallback) {
  auto v = base::Atoi(r.Query(key));
  if (!v || *v < 1) return {.ask = fallback};
  if (*v > kMaxCount) return {.ask = kMaxCount + 1, .capped = true};
  return {.ask = *v};
}

// Keeps the first `kMaxCount` of `list` when the count was capped; true when
// that cut commits that were asked for, and the answer must say so.
template <class T>
bool capCommits(const Count& c, std::vector<T>& list) {
  // Capped at 501 asked, a list of 501 proves that the history goes on and is cut to 500; a list
  // of 500 or fewer is complete although more were asked for, so nothing is reported.
  if (!c.capped || list.size() <= static_cast<size_t>(kMaxCount)) return false;
  list.resize(static_cast<size_t>(kMaxCount));
  return true;
}

// Answers 200 with {key: text} when `text` is UTF-8; otherwise (a binary
// file, a text in another encoding) with its bytes in base64 and
// "encoding": "base64" beside them, so that a client that keeps the answer
// keeps every byte. Either text goes out in slices as it is escaped or
// encoded, so a file of many megabytes is not held twice more.
void writeTextAnswer(net::ResponseWriter& w, std::string_view key, const std::string& text) {
  // The check covers the whole text, because JSON text must be valid Unicode: one stray byte sends
  // the file or diff out as base64.
  if (base::ValidUTF8(text)) {
    (void)runnerkit::WriteJSONStringField(w, 200, key, text);
    return;
  }
  // The answer is marshalled once with an empty value and then split at that value. For "diff" the
  // head ends in "diff":" and the rest begins with the closing quote, so the encoded bytes can be
  // streamed between them.
  Json frame = Json::object();
  frame[std::string(key)] = "";
  frame["encoding"] = "base64";
  const std::string framed = base::Marshal(frame);
  const std::string open = base::Marshal(Json(std::string(key))) + ":\"";
  const size_t at = framed.find(open);
  // Has to be checked before the headers go out, while a 500 can still be answered.
  if (at == std::string::npos) {
    (void)runnerkit::WriteErr(w, 500, "git_failed", "could not frame the answer");
    return;
  }
  // Just past the value's opening quote, wherever the marshaller placed the key among the others.
  const size_t split = at + open.size();
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(200);
  // From here on the status is sent, so a failed write can only end the answer early.
  if (!w.Write(std::string_view(framed).substr(0, split))) return;
  // A multiple of three bytes a slice: the slices' base64 joined is the
  // whole text's.
  constexpr size_t kSlice = size_t{3} << 18;
  // A slice is 786432 bytes and becomes 1048576 base64 characters. Three bytes make four
  // characters without padding, so "=" can appear only in the last slice, where it is valid.
  for (size_t i = 0; i < text.size(); i += kSlice) {
    if (!w.Write(base::Base64Encode(std::string_view(text).substr(i, kSlice)))) return;
  }
  (void)w.Write(std::string(std::string_view(framed).substr(split)) + "\n");
}

// The path the query gives under `key` (its exact bytes from key + "B64"
// when given); answers 400 itself when that is not base64.
std::optional<std::string> queryPath(net::ResponseWriter& w, const net::Request& r, std::string_view key) {
  auto p = gitrun::TakePath(r.Query(key), r.Query(std::string(key) + std::string(gitrun::kBytesSuffix)), key);
  if (!p) {
    badRequest(w, p.error().Message());
    return std::nullopt;
  }
  return std::move(*p);
}

// The paths a body gives under `key` and key + "B64"; answers 400 itself
// when one of the latter is not base64.
std::optional<std::vector<std::string>> bodyPaths(net::ResponseWriter& w, const Json& body, std::string_view key) {
  auto p = gitrun::TakePaths(body, key);
  if (!p) {
    badRequest(w, p.error().Message());
    return std::nullopt;
  }
  return std::move(*p);
}

// Answers a path that failed the path rules: 400 for a refusal of the path
// itself, 500 for a lookup that could not be made (the runner out of
// descriptors), which says nothing about the path.
void pathFailed(net::ResponseWriter& w, const Error& e) {
  // Keeps the two apart because a client can correct a refused path, while a failed lookup may
  // work when the same request is repeated.
  if (gitops::isInputErr(e)) return badRequest(w, e.Message());
  (void)runnerkit::WriteErr(w, 500, "path_lookup_failed", e.Message());
}

// The first failing path of `paths`, answered as pathFailed answers it;
// false when all pass.
bool badPath(net::ResponseWriter& w, const std::string& dir, const std::vector<std::string>& paths) {
  // An empty list passes, so routes that need at least one path have to check that themselves.
  for (const auto& p : paths) {
    if (auto c = gitops::checkedPath(dir, p); !c) {
      pathFailed(w, c.error());
      return true;
    }
  }
  return false;
}

// Holds `dir`'s write guard for the life of the object. Every handler that
// changes a repository takes it, so two writes to one repository never run
// at once and a status asked for meanwhile is served stale, not half-done.
struct WriteGuard {
  // What beginGitWrite returned; it ends the guarded write and is run by the destructor, on early
  // returns too.
  std::function<void()> release;
  WriteGuard(const std::string& dir, std::string_view kind) : release(gitrepo::beginGitWrite(dir, kind, "")) {}
  ~WriteGuard() { release(); }
  // Not copyable, since a second copy would release the same guard twice.
  WriteGuard(const WriteGuard&) = delete;
  WriteGuard& operator=(const WriteGuard&) = delete;
};

// The output of git `args` run in `dir` (whose write guard the caller
// holds), or nothing once 409 {"error": failed_code, "output"} has told
// what git said.
std::optional<std::string> gitWrite(net::ResponseWriter& w, const Context& ctx, const std::string& dir,
                                    std::string_view failed_code, const std::vector<std::string>& args) {
  // A command that succeeds without printing gives an empty text, not nothing, so callers test the
  // optional and not its content.
  gitrun::Text t = gitrun::gitCombined(ctx, dir, gitrun::kDefaultTimeout, args);
  if (!t) {
    outputErr(w, 409, failed_code, textOf(t.text, t.error));
    return std::nullopt;
  }
  return std::move(t.text);
}

// The folder and the body of an account route; absent once answered: no
// folder, no account store (503) or a body that is not an object.
struct AccountCall {
  std::string dir;
  Json body;
};
std::optional<AccountCall> accountCall(const WorkspaceDirFn& ws_dir, const forge::AccountStore* store,
                                       net::ResponseWriter& w, net::Request& r) {
  // A missing account store is answered before the body is read, so such a runner gives 503
  // whatever was sent. Once this returns a value, callers may use the store without a check of
  // their own.
  auto dir = ws_dir(w, r);
  if (!dir) return std::nullopt;
  if (store == nullptr) {
    (void)runnerkit::WriteErr(w, 503, "accounts_unavailable", "account profiles are not available on this runner");
    return std::nullopt;
  }
  auto body = runnerkit::DecodeObject(w, r);
  if (!body) return std::nullopt;
  return AccountCall{std::move(*dir), std::move(*body)};
}

}  // namespace

// The meter is not owned and has to outlive the handlers' use of it; null means that operations
// are not counted.
void Handlers::setJobs(runnerkit::busyMeter* jobs) { jobs_ = jobs; }
// Finds the account by its id, takes its token from the vault and has saveToken store it for git
// on this machine. The answer names the helper, the host and the login, never the token itself.
void Handlers::handleGitAccountExport(net::ResponseWriter& w, net::Request& r) const {
  auto call = accountCall(ws_dir_, store_.get(), w, r);
  if (!call) return;
  const auto& [dir, body] = *call;
  auto list = store_->List();
  if (runnerkit::WriteFailed(w, list, 500, "accounts_unreadable")) return;
  const std::string id = base::TrimSpace(str(body, "accountId"));
  // `it` points into `list`, which therefore has to stay alive until the answer is built.
  auto it = std::find_if(list->begin(), list->end(), [&](const forge::GitHubAccount& a) { return a.id == id; });
  if (it == list->end()) {
    (void)runnerkit::WriteErr(w, 404, "not_found", "no such account");
    return;
  }
  auto token = store_->vault().Get(r.Context(), it->host, it->login);
  if (!token) {
    (void)runnerkit::WriteErr(w, 409, "needs_sign_in",
                              "The token for this account is gone from the vault \u2014 sign in again.");
    return;
  }
  auto helper = forge::saveToken(r.Context(), dir, it->host, it->login, *token);
  // Overwrites this copy of the token before the outcome of saveToken is looked at, so the failure
  // path passes through here as well.
  std::fill(token->begin(), token->end(), '\0');
  if (runnerkit::WriteFailed(w, helper, 500, "export_failed")) return;
  // Sentences for the person on what changed outside the runner, built only after the helper has
  // taken the token.
  Json changed = Json::array();
  changed.push_back(Json("stored the token of " + it->login + " in the machine credential helper (" + *helper + ")"));
  changed.push_back(Json("git outside Quorvel now signs in to " + it->host + " as " + it->login));
  Json j = Json::object();
  j["helper"] = *helper;
  j["changed"] = std::move(changed);
  (void)runnerkit::WriteJSONValue(w, 200, j);
}

// Ownership is shared with whoever else holds the store. A null store is allowed and turns the
// account routes into 503 answers.
void Handlers::setAccountStore(std::shared_ptr<forge::AccountStore> store) { store_ = std::move(store); }

// The binding belongs to the remote repository and not to the folder: its key is host, slash and
// path, so two clones of one remote share it.
void Handlers::handleGitAccountBind(net::ResponseWriter& w, net::Request& r) const {
  auto call = accountCall(ws_dir_, store_.get(), w, r);
  if (!call) return;
  const auto& [dir, body] = *call;
  const forge::RemoteInfo info = forge::remoteInfoOf(r.Context(), dir);
  if (info.Host.empty() || info.Path.empty()) {
    (void)runnerkit::WriteErr(w, 409, "no_remote", "This repo has no remote to bind an account to.");
    return;
  }
  const std::string key = info.Host + "/" + info.Path;
  // An unknown account id is the client's mistake and answers 404; any other error means that the
  // binding could not be stored.
  if (auto b = store_->Bind(key, base::TrimSpace(str(body, "accountId"))); !b) {
    if (Is(b.error(), forge::ErrAccountNotFound)) {
      (void)runnerkit::WriteErr(w, 404, "not_found", "no such account");
    } else {
      (void)runnerkit::WriteErr(w, 500, "accounts_unwritable", b.error().Message());
    }
    return;
  }
  Json j = Json::object();
  j["status"] = "ok";
  j["repo"] = key;
  (void)runnerkit::WriteJSONValue(w, 200, j);
}
void Handlers::setRecallKick(std::function<void()> kick) { recall_kick_ = std::move(kick); }
void Handlers::setReviewAfterPush(std::function<void(const std::string&)> review) {
  review_after_push_ = std::move(review);
}

// Returns the function that ends the busy period, which the caller has to run when done. Without a
// meter it is one that does nothing, so callers need no check.
std::function<void()> Handlers::beginBusy() const {
  if (jobs_ == nullptr) return [] {};
  return jobs_->begin();
}

void Handlers::kick() const {
  if (recall_kick_) recall_kick_();
}

// The common end of pull, merge, applying or popping a stash, cherry-pick and revert: run git,
// read what it left behind, answer. `args` must not be empty, because its first word is the
// command and also names the guarded write.
void Handlers::runSyncOp(net::ResponseWriter& w, net::Request& r, const std::string& dir,
                         std::string_view failed_code, std::string_view conflict_code,
                         const std::vector<std::string>& args, const std::string& upstream) const {
  // Released in reverse order once the answer is written: the guard, the
  // context, the busy count.
  base::OnExit busy{beginBusy()};
  // Cut loose from the request, so a client that disconnects does not kill git in the middle of a
  // merge. The time limit is what ends it instead.
  auto [ctx, cancel] = WithTimeout(WithoutCancel(r.Context()), kSyncContext);
  base::OnExit end_ctx{cancel};
  base::OnExit guard{gitrepo::beginGitWrite(dir, args.front(), "")};
  gitrun::Text t = gitrun::gitCombined(ctx, dir, kSyncCommand, args);
  // Runs after failures too and while the guard is still held, so no other guarded write can
  // change the state between the command and this look at it.
  gitops::syncResult res = gitops::finishSync(ctx, dir, t.text);
  if (!t) {
    res.Output = textOf(t.text, t.error);
    std::string code(failed_code);
    // Conflicts decide the code before git's text does: the working copy is stopped midway and
    // needs resolving, whatever else was printed.
    if (!res.Conflicts.empty()) {
      code = conflict_code;
    } else if (gitops::remoteFailure(res.Output) == "auth_required") {
      code = "auth_required";
    }
    writeSyncFailure(w, code, res);
    return;
  }
  // Recorded only after the command went through. Its own result is ignored, since the pull itself
  // is already done.
  if (!upstream.empty()) (void)gitrun::gitOut(ctx, dir, gitrun::kDefaultTimeout, {"branch", "--set-upstream-to=" + upstream});
  kick();
  (void)runnerkit::WriteJSONValue(w, 200, gitops::ToJSON(res));
}

void Handlers::handleGitFetch(net::ResponseWriter& w, net::Request& r) const {
  auto dir = ws_dir_(w, r);
  if (!dir) return;
  auto end = beginBusy();
  // Runs on the request's own context, unlike a pull, which gets a separate one in runSyncOp.
  gitrun::Text t = gitrun::gitCombined(r.Context(), *dir, kSyncCommand, {"fetch", "--all", "--prune", "--tags"});
  if (!t) {
    outputErr(w, 409, "fetch_failed", textOf(t.text, t.error));
    end();
    return;
  }
  (void)runnerkit::WriteJSONValue(w, 200, gitops::ToJSON(gitops::finishSync(r.Context(), *dir, t.text)));
  // Called by hand on both exits after the answer is written, so the fetch counts as busy until
  // then.
  end();
}

// Plans the pull and leaves the running to runSyncOp. Unlike the update route, it offers no
// choices for a diverged branch.
void Handlers::handleGitPull(net::ResponseWriter& w, net::Request& r) const {
  auto in = folderAndBody(w, r, /*work_tree=*/false);
  if (!in) return;
  const std::string& dir = in->dir;
  const auto& body = in->body;
  const std::string mode = base::TrimSpace(body ? str(*body, "mode") : "");
  if (!mode.empty() && mode != "ff" && mode != "merge" && mode != "rebase") {
    badRequest(w, "mode must be ff, merge or rebase");
    return;
  }
  auto plan = gitops::pullPlan(r.Context(), dir, mode);
  if (!plan) {
    gitFailed(w, plan.error());
    return;
  }
  // A refusal means that no pull was started. The answer still has the four keys of a stopped
  // sync, with the state as it was and no conflicts, so a client can read both alike.
  if (plan->refusal) {
    Json j = Json::object();
    j["error"] = plan->refusal->Code;
    j["output"] = plan->refusal->Msg;
    j["state"] = gitrepo::mergeStateOf(r.Context(), dir);
    j["conflicts"] = Json::array();
    (void)runnerkit::WriteJSONValue(w, 409, j);
    return;
  }
  runSyncOp(w, r, dir, "pull_failed", "pull_conflict", plan->args, plan->upstream);
}

// Two requests in one route: with "action" it finishes or gives up what is in progress, without it
// a merge or rebase of "ref" starts. "ref" and "mode" are not looked at when an action is given.
void Handlers::handleGitMerge(net::ResponseWriter& w, net::Request& r) const {
  auto dir = ws_dir_(w, r);
  if (!dir) return;
  auto body = runnerkit::DecodeObject(w, r);
  if (!body) return;
  const std::string action = str(*body, "action");
  if (!action.empty()) {
    const std::string state = gitrepo::mergeStateOf(r.Context(), *dir);
    if (action != "abort" && action != "continue") {
      badRequest(w, "action must be continue or abort");
      return;
    }
    // Checked here so that "abort" in a quiet repository gets a clear code rather than an error
    // from git.
    if (state == "clean") {
      Json j = Json::object();
      j["error"] = "nothing_in_progress";
      j["output"] = "no merge or rebase in progress";
      j["state"] = "clean";
      (void)runnerkit::WriteJSONValue(w, 409, j);
      return;
    }
    std::vector<std::string> args;
    // A merge is continued by committing it, and --no-edit keeps the prepared message so that no
    // editor opens. For other states the state's name is itself the git command: "rebase" with
    // "continue" runs git rebase --continue.
    if (state == "merge") {
      args = action == "abort" ? std::vector<std::string>{"merge", "--abort"}
                               : std::vector<std::string>{"commit", "--no-edit"};
    } else {
      args = {state, action == "abort" ? "--abort" : "--continue"};
    }
    runSyncOp(w, r, *dir, "merge_failed", "merge_conflict", args, "");
    return;
  }
  const std::string ref = str(*body, "ref");
  if (badRef(w, ref)) return;
  const std::string mode = str(*body, "mode");
  std::vector<std::string> args;
  if (mode.empty() || mode == "merge") {
    args = {"merge", "--no-edit", ref};
  } else if (mode == "rebase") {
    args = {"rebase", ref};
  } else {
    badRequest(w, "mode must be merge or rebase");
    return;
  }
  runSyncOp(w, r, *dir, "merge_failed", "merge_conflict", args, "");
}

void Handlers::handleGitConflict(net::ResponseWriter& w, net::Request& r) const {
  auto dir = ws_dir_(w, r);
  if (!dir || refusedWithoutWorkTree(w, *dir)) return;
  const auto taken = queryPath(w, r, "path");
  if (!taken) return;
  const std::string& path = *taken;
  // Comes before the path is compared with git's list, so a path that breaks the rules gets 400
  // and not a misleading 404.
  if (auto c = gitops::checkedPath(*dir, path); !c) {
    pathFailed(w, c.error());
    return;
  }
  auto conflicts = gitrepo::conflictsOf(r.Context(), *dir);
  if (!conflicts) {
    gitFailed(w, conflicts.error());
    return;
  }
  // An exact comparison with the paths git reports as unmerged. A file that exists but has no
  // conflict answers 404 too.
  if (std::find(conflicts->begin(), conflicts->end(), path) == conflicts->end()) {
    (void)runnerkit::WriteErr(w, 404, "not_found", path + " is not in conflict");
    return;
  }
  auto sides = gitops::conflictSides(r.Context(), *dir, path);
  answerValue(w, sides);
}

// Settles one file, either by taking a side or with the text sent, and answers which paths are
// still in conflict along with the state, so a client knows when it can continue the merge.
void Handlers::handleGitResolve(net::ResponseWriter& w, net::Request& r) const {
  auto dir = ws_dir_(w, r);
  if (!dir || refusedWithoutWorkTree(w, *dir)) return;
  auto body = runnerkit::DecodeObject(w, r);
  if (!body) return;
  auto taken = gitrun::TakePath(str(*body, "path"), str(*body, "pathB64"), "path");
  if (!taken) {
    badRequest(w, taken.error().Message());
    return;
  }
  const std::string path = std::move(*taken);
  if (auto c = gitops::checkedPath(*dir, path); !c) {
    pathFailed(w, c.error());
    return;
  }
  const std::string take = str(*body, "take");
  // Optional because an empty file is a valid resolution: "content": "" differs from no content at
  // all, while an empty "take" simply means that none was named.
  std::optional<std::string> content;
  if (const Json* c = base::Field(*body, "content"); c != nullptr && c->is_string()) content = c->as_string();
  if (!take.empty() && take != "ours" && take != "theirs") {
    badRequest(w, "take must be ours or theirs");
    return;
  }
  if (take.empty() && !content) {
    badRequest(w, "either take or content is required");
    return;
  }
  // Taken after the checks, so a malformed request never holds up other writes.
  WriteGuard guard(*dir, "resolve");
  auto left = gitops::resolveWith(r.Context(), *dir, path, take, content);
  if (runnerkit::WriteFailed(w, left, 409, "resolve_failed")) return;
  Json j = Json::object();
  gitrun::PutPaths(j, "conflicts", *left);
  j["state"] = gitrepo::mergeStateOf(r.Context(), *dir);
  (void)runnerkit::WriteJSONValue(w, 200, j);
}

void Handlers::handleGitLog(net::ResponseWriter& w, net::Request& r) const {
  auto dir = ws_dir_(w, r);
  if (!dir) return;
  gitops::LogOptions o;
  // 30 commits unless the query says otherwise; the number can already be 501 here, one above what
  // is answered.
  const Count count = countParam(r, "n", 30);
  o.n = count.ask;
  auto log_path = queryPath(w, r, "path");
  if (!log_path) return;
  o.path = std::move(*log_path);
  o.author = r.Query("author");
  o.grep = r.Query("grep");
  o.since = r.Query("since");
  o.until = r.Query("until");
  o.ref = r.Query("ref");
  // Only the exact value "1" counts; "all=true" leaves the log on one line of history.
  o.all = r.Query("all") == "1";
  if (!o.path.empty() && badPath(w, *dir, {o.path})) return;
  // {"commits":[...]}, the list written while git's output came in; with
  // "truncated": true when more were asked for than a log answers and the
  // history had more (one more than that is asked of git).
  bool cut = false;
  // The limit is passed only for a capped request; 0 tells the query not to cut. The cutting
  // happens inside because the list arrives as finished JSON text, which could not be shortened
  // here.
  auto log = gitops::logQueryJSON(r.Context(), *dir, o, count.capped ? kMaxCount : 0, &cut);
  // A repository without a first commit has an empty history, which is an answer and not a
  // failure.
  if (!log && Is(log.error(), gitops::ErrUnbornHead)) log = std::string("[]");
  if (!log) return gitFailed(w, log.error());
  std::string body;
  // The 32 spare bytes cover the frame: 11 for the opening, 17 for the truncated mark and 1 for
  // the closing brace make 29, so the text grows without a second allocation.
  body.reserve(log->size() + 32);
  body += R"({"commits":)";
  body += *log;
  if (cut) body += R"(,"truncated":true)";
  body += "}";
  (void)runnerkit::WriteJSONText(w, 200, std::move(body));
}

void Handlers::handleGitTrail(net::ResponseWriter& w, net::Request& r) const {
  auto dir = ws_dir_(w, r);
  if (!dir) return;
  const Count count = countParam(r, "n", 200);
  // Asks for one more than the maximum when capped, like the log, but gets a vector back, so
  // capCommits can do the cutting afterwards.
  auto trail = gitops::trailQuery(r.Context(), *dir, r.Query("since"), count.ask);
  if (!trail && Is(trail.error(), gitops::ErrUnbornHead)) trail = std::vector<gitops::GitTrail>{};
  if (!trail) return gitFailed(w, trail.error());
  const bool cut = capCommits(count, *trail);
  Json list = Json::array();
  for (const auto& t : *trail) list.push_back(runnerkit::Encode(t));
  Json body = Json::object();
  body["trail"] = std::move(list);
  if (cut) body["truncated"] = true;
  (void)runnerkit::WriteJSONValue(w, 200, body);
}

// Four forms, tried in this order: the staged changes, a range of revisions, one path of the
// working copy, and the whole working copy against HEAD. A path narrows the first two as well.
void Handlers::handleGitDiff(net::ResponseWriter& w, net::Request& r) const {
  auto dir = ws_dir_(w, r);
  if (!dir) return;
  const auto taken = queryPath(w, r, "path");
  if (!taken) return;
  const std::string& path = *taken;
  const std::string from = r.Query("from");
  const std::string to = r.Query("to");
  Result<std::string> diff = std::string();
  // Only a range of revisions is diffed without a working tree.
  if ((r.Query("staged") == "1" || from.empty()) && refusedWithoutWorkTree(w, *dir)) return;
  // Refusing the range openly keeps a client from taking the staged diff for the range it asked
  // for.
  if (r.Query("staged") == "1") {
    if (!from.empty()) {
      badRequest(w, "staged cannot be combined with a ref range");
      return;
    }
    // The "--" ends the revision even without a path: a file called
    // "HEAD" would make it ambiguous.
    std::vector<std::string> args = {"diff", "--cached", "HEAD", "--"};
    if (!path.empty()) {
      if (badPath(w, *dir, {path})) return;
      args.push_back(path);
    }
    diff = gitrun::gitDiffOut(r.Context(), *dir, args);
  } else if (!from.empty()) {
    // "to" may be left out, so an empty one skips the check; "from" is known to be set in this
    // branch.
    for (const std::string* ref : {&from, &to}) {
      if (ref->empty()) continue;
      if (badRef(w, *ref)) return;
    }
    if (!path.empty() && badPath(w, *dir, {path})) return;
    diff = gitops::diffRange(r.Context(), *dir, from, to, path);
  } else if (!path.empty()) {
    if (badPath(w, *dir, {path})) return;
    auto d = gitops::diffPath(r.Context(), *dir, path);
    // The query worked but knows no such path, which is a 404; a query that failed goes on to the
    // common error answer below.
    if (d && !d->found) {
      (void)runnerkit::WriteErr(w, 404, "not_found", path + " not found");
      return;
    }
    diff = d ? Result<std::string>(d->text) : Result<std::string>(Fail(d.error()));
  } else {
    // The closing "--" keeps HEAD a revision here as well, even if a file has that name.
    diff = gitrun::gitDiffOut(r.Context(), *dir, {"diff", "HEAD", "--"});
  }
  if (!diff) {
    gitFailed(w, diff.error());
    return;
  }
  // Diffs carry the bytes of the files they show, so one of a file in another encoding goes out as
  // base64.
  writeTextAnswer(w, "diff", *diff);
}

void Handlers::handleGitBranches(net::ResponseWriter& w, net::Request& r) const {
  auto dir = ws_dir_(w, r);
  if (!dir) return;
  auto b = gitops::branchesOf(r.Context(), *dir);
  if (!b) {
    gitFailed(w, b.error());
    return;
  }
  auto list = [](const std::vector<std::string>& v) {
    Json a = Json::array();
    for (const auto& s : v) a.push_back(Json(s));
    return a;
  };
  Json j = Json::object();
  j["current"] = b->current;
  j["branches"] = list(b->local);
  j["remotes"] = list(b->remote);
  (void)runnerkit::WriteJSONValue(w, 200, j);
}

void Handlers::handleGitChanges(net::ResponseWriter& w, net::Request& r) const {
  auto dir = ws_dir_(w, r);
  if (!dir) return;
  const std::string from = r.Query("from");
  const std::string to = r.Query("to");
  if (badRef(w, from, "from: ")) return;
  // Only "from" is required; an empty "to" is handed on as it is. The labels tell the client which
  // of the two was refused.
  if (!to.empty()) {
    if (badRef(w, to, "to: ")) return;
  }
  auto ch = gitops::changesBetween(r.Context(), *dir, from, to);
  answerList(w, "changes", ch);
}

void Handlers::handleGitShow(net::ResponseWriter& w, net::Request& r) const {
  auto dir = ws_dir_(w, r);
  if (!dir) return;
  const std::string ref = r.Query("ref");
  if (badRef(w, ref, "ref: ")) return;
  const auto taken = queryPath(w, r, "path");
  if (!taken) return;
  const std::string& path = *taken;
  if (badPath(w, *dir, {path})) return;
  auto blob = gitops::showBlob(r.Context(), *dir, ref, path);
  if (!blob) {
    gitFailed(w, blob.error());
    return;
  }
  // Git answered, but the revision has no such path: 404, kept apart from a git that failed.
  if (!blob->found) {
    (void)runnerkit::WriteErr(w, 404, "not_found", ref + ":" + path + " not found");
    return;
  }
  writeTextAnswer(w, "content", blob->content);
}

// Checks the message, the paths and the author before the guard is taken, then commits in one of
// two ways. The message goes to git as it was sent; trimming serves the emptiness check alone.
void Handlers::handleGitCommit(net::ResponseWriter& w, net::Request& r) const {
  auto in = folderAndBody(w, r, /*work_tree=*/true);
  if (!in) return;
  const std::string& dir = in->dir;
  const auto& body = in->body;
  const std::string message = body ? str(*body, "message") : "";
  if (base::TrimSpace(message).empty()) {
    badRequest(w, "message is required");
    return;
  }
  // The body is known to be there: without one the message would have been empty and the request
  // already refused.
  const auto listed = bodyPaths(w, *body, "paths");
  if (!listed) return;
  const std::vector<std::string>& paths = *listed;
  if (badPath(w, dir, paths)) return;
  gitops::commitAuthor author;
  if (const Json* a = base::Field(*body, "author"); a != nullptr && a->is_object()) {
    author.Name = str(*a, "name");
    author.Email = str(*a, "email");
  }
  // No author is fine and leaves the choice to git's configuration; one that was given but is
  // malformed is refused rather than silently replaced.
  if (!author.empty() && !author.valid()) {
    badRequest(w, "author must be a plain name and email");
    return;
  }
  const bool amend = boolean(*body, "amend");
  // An author with a blank part is no author at all.
  const std::string name = author.empty() ? "" : author.Name;
  const std::string email = author.empty() ? "" : author.Email;
  WriteGuard guard(dir, "commit");
  // "only" takes effect just when paths were named. With "only" and an empty list the commit goes
  // through commitAll, as it does without the flag.
  auto hash = boolean(*body, "only") && !paths.empty()
                  ? gitops::commitOnly(r.Context(), dir, message, paths, amend, name, email)
                  : gitops::commitAll(r.Context(), dir, message, paths, amend, name, email);
  if (runnerkit::WriteFailed(w, hash, 409, "commit_failed")) return;
  kick();
  Json j = Json::object();
  j["hash"] = *hash;
  (void)runnerkit::WriteJSONValue(w, 200, j);
}

// Plans the push, runs it under the guard, and afterwards starts the review and looks up the
// account. Neither of those two can turn a push that went through into a failed answer.
void Handlers::handleGitPush(net::ResponseWriter& w, net::Request& r) const {
  auto dir = ws_dir_(w, r);
  if (!dir) return;
  base::OnExit busy{beginBusy()};
  auto read = runnerkit::DecodeMaybeObject(w, r);
  // A push needs no body: a missing one is read as an empty object, while one that could not be
  // accepted has been answered already.
  if (read.answered) return;
  const Json body = read.object.value_or(Json::object());
  const std::string remote = str(body, "remote");
  const std::string branch = str(body, "branch");
  for (const std::string* v : {&remote, &branch}) {
    if (v->empty()) continue;
    if (auto ok = gitops::plainBranch(*v); !ok) {
      badRequest(w, ok.error().Message());
      return;
    }
  }
  const bool force = boolean(body, "forceWithLease");
  // Naming either the remote or the branch is enough to use the explicit plan; with neither, the
  // branch's own setup decides.
  auto plan = (remote.empty() && branch.empty()) ? gitops::pushPlan(r.Context(), *dir, force)
                                                 : gitops::pushPlanTo(r.Context(), *dir, force, remote, branch);
  if (!plan) {
    gitFailed(w, plan.error());
    return;
  }
  if (plan->refusal) {
    outputErr(w, 409, plan->refusal->Code, plan->refusal->Msg);
    return;
  }
  // Held in an optional so that it can be released right after git returns. The review and the
  // account lookup below change no part of the repository's history and should not keep other
  // writes waiting.
  std::optional<WriteGuard> guard;
  guard.emplace(*dir, "push");
  gitrun::Text t = gitrun::gitCombined(r.Context(), *dir, kSyncCommand, plan->args);
  guard.reset();
  if (!t) {
    const std::string text = textOf(t.text, t.error);
    outputErr(w, 409, gitops::remoteFailure(text) == "auth_required" ? "auth_required" : "push_failed", text);
    return;
  }
  // Both are needed: a review hook on the runner and the setting stored in this folder.
  if (review_after_push_ && reviewOnPush(*dir)) {
    // The task gets its own copies of the hook and the folder and a background context, since it
    // goes on after this request and its locals are gone.
    auto review = review_after_push_;
    safego::Go(Context::Background(), "git/review-after-push", [review, folder = *dir](const Context&) -> Result<> {
      review(folder);
      return Ok();
    });
  }
  Json j = Json::object();
  j["output"] = gitrun::shownText(t.text);
  // Skipped when the client named a remote, because the lookup goes by the folder's own remote,
  // which may be another one. Without a matching account the answer just lacks these keys.
  if (remote.empty() && store_) {
    // Which account carried the push (the one the credential step chose).
    const forge::RemoteInfo info = forge::remoteInfoOf(r.Context(), *dir);
    if (auto choice = store_->accountFor(r.Context(), store_->probe(), info)) {
      // Found by probing: bound, so the next push finds it pinned.
      if (choice->source == "probe" && !info.Host.empty() && !info.Path.empty()) {
        (void)store_->Bind(info.Host + "/" + info.Path, choice->account.id);
      }
      j["account"] = choice->account.login;
      j["accountHost"] = choice->account.host;
    }
  }
  (void)runnerkit::WriteJSONValue(w, 200, j);
}

void Handlers::handleGitRestore(net::ResponseWriter& w, net::Request& r) const {
  auto in = folderAndBody(w, r, /*work_tree=*/true);
  if (!in) return;
  const std::string& dir = in->dir;
  const auto& body = in->body;
  // A missing body is taken as an empty list, so it gets the same refusal as "paths": [] and can
  // never mean the whole working copy.
  const auto listed = body ? bodyPaths(w, *body, "paths") : std::optional<std::vector<std::string>>(std::vector<std::string>{});
  if (!listed) return;
  const std::vector<std::string>& paths = *listed;
  if (paths.empty()) {
    badRequest(w, "paths is required \u2014 rolling back everything must be said out loud");
    return;
  }
  if (badPath(w, dir, paths)) return;
  WriteGuard guard(dir, "restore");
  if (runnerkit::WriteFailed(w, gitops::restorePaths(r.Context(), dir, paths), 409, "restore_failed")) return;
  kick();
  Json j = Json::object();
  // The number of paths in the request, not of files that changed: naming a folder counts as 1.
  j["restored"] = static_cast<int64_t>(paths.size());
  (void)runnerkit::WriteJSONValue(w, 200, j);
}

void Handlers::handleGitStashList(net::ResponseWriter& w, net::Request& r) const {
  auto dir = ws_dir_(w, r);
  if (!dir) return;
  auto list = gitops::stashList(r.Context(), *dir);
  answerList(w, "stashes", list);
}

// Saving and dropping a stash run here under a guard of their own. Applying and popping can stop
// on conflicts, so they go through runSyncOp, which reports them.
void Handlers::handleGitStash(net::ResponseWriter& w, net::Request& r) const {
  auto dir = ws_dir_(w, r);
  if (!dir || refusedWithoutWorkTree(w, *dir)) return;
  auto body = runnerkit::DecodeObject(w, r);
  if (!body) return;
  const std::string op = str(*body, "op");
  if (op == "push") {
    const auto listed = bodyPaths(w, *body, "paths");
    if (!listed) return;
    const std::vector<std::string>& paths = *listed;
    if (badPath(w, *dir, paths)) return;
    WriteGuard guard(*dir, "stash");
    // Untracked files are stashed unless the client sends false, so new files do not stay behind
    // unnoticed. An empty list of paths is passed on as it is.
    auto output =
        gitWrite(w, r.Context(), *dir, "stash_failed",
                 gitops::stashPushArgs(str(*body, "message"), boolean(*body, "includeUntracked", true), paths));
    if (!output) return;
    kick();
    writeOutput(w, *output);
    return;
  }
  if (op == "drop" || op == "apply" || op == "pop") {
    const std::string ref = str(*body, "ref");
    // Checked for all three operations, since the ref becomes an argument of git.
    if (auto v = gitops::validStashRef(ref); !v) {
      badRequest(w, v.error().Message());
      return;
    }
    // Dropping leaves the files alone, so the search index gets no nudge here.
    if (op == "drop") {
      WriteGuard guard(*dir, "stash");
      if (auto output = gitWrite(w, r.Context(), *dir, "stash_failed", {"stash", "drop", ref})) writeOutput(w, *output);
      return;
    }
    // runSyncOp takes the write guard itself, which is why none is held at this point.
    runSyncOp(w, r, *dir, "stash_failed", "stash_conflict", {"stash", op, ref}, "");
    return;
  }
  badRequest(w, "op must be push, apply, pop or drop");
}

void Handlers::pickish(net::ResponseWriter& w, net::Request& r, std::vector<std::string> verb,
                       std::string_view failed_code, std::string_view conflict_code) const {
  auto dir = ws_dir_(w, r);
  if (!dir) return;
  auto body = runnerkit::DecodeObject(w, r);
  if (!body) return;
  // A hash copied with blanks or in capitals is accepted: " ABC1234 " becomes "abc1234" before the
  // check.
  const std::string hash = base::ToLower(base::TrimSpace(str(*body, "hash")));
  if (auto v = gitops::validHash(hash); !v) {
    badRequest(w, v.error().Message());
    return;
  }
  // Goes behind the verb's own flags, giving for example revert --no-edit abc1234.
  verb.push_back(hash);
  runSyncOp(w, r, *dir, failed_code, conflict_code, verb, "");
}

void Handlers::handleGitCherryPick(net::ResponseWriter& w, net::Request& r) const {
  // Needs no --no-edit: a cherry-pick reuses the picked commit's message without opening an
  // editor.
  pickish(w, r, {"cherry-pick"}, "cherry_pick_failed", "cherry_pick_conflict");
}

void Handlers::handleGitRevert(net::ResponseWriter& w, net::Request& r) const {
  // Without --no-edit git may open an editor for the message, and nobody is there to close it.
  pickish(w, r, {"revert", "--no-edit"}, "revert_failed", "revert_conflict");
}

namespace {
// The body of a branch or tag command, an object with a non-empty "name";
// absent once answered: 413 for a body past the limit, else 400 `missing`.
std::optional<Json> namedBody(net::ResponseWriter& w, net::Request& r, std::string_view missing) {
  auto read = runnerkit::DecodeMaybeObject(w, r);
  if (read.answered) return std::nullopt;
  // A missing body and a body without a name get the same answer, so callers can rely on a
  // non-empty "name". The other fields are left to the command.
  if (!read.object || str(*read.object, "name").empty()) {
    badRequest(w, missing);
    return std::nullopt;
  }
  return std::move(read.object);
}

// The answer of a branch or tag command.
void commandAnswer(net::ResponseWriter& w, const gitops::CommandOutcome& o, std::string_view failed_code) {
  if (!o.error) {
    writeOutput(w, o.output);
    return;
  }
  const std::string text = textOf(o.output, o.error);
  // An input error means that the request was at fault, so it answers 400 whatever the route;
  // other failures are git's and carry the route's own code.
  if (gitops::isInputErr(*o.error)) {
    outputErr(w, 400, "bad_request", text);
  } else {
    outputErr(w, 409, failed_code, text);
  }
}
}  // namespace

// Passes all the fields on, whichever the operation uses; one that was not sent arrives as empty
// text or false. The guard lives to the end of the function, so the answer is written under it.
void Handlers::handleGitBranchOp(net::ResponseWriter& w, net::Request& r) const {
  auto dir = ws_dir_(w, r);
  if (!dir) return;
  auto body = namedBody(w, r, "op and name are required");
  if (!body) return;
  WriteGuard guard(*dir, "branch");
  commandAnswer(w,
                gitops::branchOp(r.Context(), *dir, str(*body, "op"), str(*body, "name"), str(*body, "newName"),
                                 boolean(*body, "force"), str(*body, "upstream"), str(*body, "ref")),
                "branch_failed");
}

void Handlers::handleGitTag(net::ResponseWriter& w, net::Request& r) const {
  auto dir = ws_dir_(w, r);
  if (!dir) return;
  // A deletion names its tag in the query, and the name is checked as a ref because it goes
  // straight to git's command line. Creating a tag reads the JSON body instead.
  if (r.Method() == "DELETE") {
    const std::string name = r.Query("name");
    if (badRef(w, name)) return;
    WriteGuard guard(*dir, "tag");
    if (auto output = gitWrite(w, r.Context(), *dir, "tag_failed", {"tag", "-d", name})) writeOutput(w, *output);
    return;
  }
  auto body = namedBody(w, r, "name is required");
  if (!body) return;
  WriteGuard guard(*dir, "tag");
  commandAnswer(w, gitops::tagCreate(r.Context(), *dir, str(*body, "name"), str(*body, "ref"), str(*body, "message")),
                "tag_failed");
}

// Turns the plan into steps and hands them to gitops::rebaseInteractive in the order sent, since
// the order of the steps is the order of the new history.
void Handlers::handleGitRebaseInteractive(net::ResponseWriter& w, net::Request& r) const {
  auto dir = ws_dir_(w, r);
  if (!dir) return;
  auto body = runnerkit::DecodeObject(w, r);
  if (!body) return;
  base::OnExit busy{beginBusy()};
  std::vector<gitops::RebaseStep> plan;
  // A missing plan, or one that is no array, leaves the list empty; judging it is left to
  // rebaseInteractive, as is judging the actions.
  if (const Json* p = base::Field(*body, "plan"); p != nullptr && p->is_array()) {
    for (size_t i = 0; i < p->size(); ++i) {
      const Json& step = (*p)[i];
      if (!step.is_object()) continue;
      plan.push_back(gitops::RebaseStep{
          .Hash = str(step, "hash"), .Action = str(step, "action"), .Message = str(step, "message")});
    }
  }
  std::optional<WriteGuard> guard;
  guard.emplace(*dir, "rebase");
  gitrun::Text t = gitops::rebaseInteractive(r.Context(), *dir, str(*body, "base"), plan);
  // Released as soon as the rebase has returned, so reading the state and answering happen outside
  // the guard.
  guard.reset();
  if (!t) {
    // A refused plan answers 400 without a state, unlike a rebase that git stopped, which has left
    // the working copy somewhere the client has to know about.
    if (gitops::isInputErr(*t.error)) {
      badRequest(w, t.error->Message());
      return;
    }
    gitops::syncResult res = gitops::finishSync(r.Context(), *dir, t.text);
    // Git may fail without a word; the error's message then keeps the answer from being empty.
    if (res.Output.empty()) res.Output = t.error->Message();
    writeSyncFailure(w, res.Conflicts.empty() ? "rebase_failed" : "rebase_conflict", res);
    return;
  }
  kick();
  (void)runnerkit::WriteJSONValue(w, 200, gitops::ToJSON(gitops::finishSync(r.Context(), *dir, t.text)));
}

namespace {

// Whether the working copy's .gitignore keeps the product folder (and so
// review.json with it) out of git: a line that, trimmed, names the folder
// with or without its trailing slash. The runner only reads the file.
bool gitignoreHasReview(const std::string& dir) {
  // Without a .gitignore nothing hides the folder, so a failed read means not ignored. The read is
  // bounded at 4 MiB.
  auto gi = base::ReadFileLimit(base::Join(dir, ".gitignore"), 4 << 20);
  if (!gi) return false;
  for (const auto& l : base::Split(*gi, "\n")) {
    const std::string t = base::TrimSpace(l);
    if (t == ".quorvel/" || t == ".quorvel") return true;
  }
  return false;
}

std::string reviewFile(const std::string& dir) { return base::Join(dir, ".quorvel", "review.json"); }

// The defaults are what a folder without stored settings gets: no review after a push.
struct ReviewSettings {
  bool onPush = false;
  bool shared = false;
};

// The stored settings; a missing or unreadable file is both false.
ReviewSettings readReviewSettings(const std::string& dir) {
  auto text = base::ReadFileLimit(reviewFile(dir), 64 * 1024);
  if (!text) return {};
  // A damaged file counts as no settings, so a push never fails because of it; at worst no review
  // starts.
  auto j = base::Unmarshal(*text);
  if (!j || !j->is_object()) return {};
  return {.onPush = boolean(*j, "onPush"), .shared = boolean(*j, "shared")};
}

Result<> writeReviewSettings(const std::string& dir, const ReviewSettings& s) {
  // The folder has to exist before the file can be written into it, and it may not on the first
  // save.
  if (auto m = base::MkdirAll(base::Join(dir, ".quorvel"), 0755); !m) return m;
  Json stored = Json::object();
  stored["onPush"] = s.onPush;
  stored["shared"] = s.shared;
  // Replaced in one step, so a push that reads the settings meanwhile finds the old file or the
  // new one, never half of it.
  return base::WriteFileAtomic(reviewFile(dir), base::MarshalIndent(stored) + "\n", 0644);
}

// Declared near the top of the file because the push handler uses it before this point. Read
// afresh for each push, so a change takes effect without a restart.
bool reviewOnPush(const std::string& dir) { return readReviewSettings(dir).onPush; }

}  // namespace

void Handlers::handleReviewSettings(net::ResponseWriter& w, net::Request& r) const {
  auto dir = ws_dir_(w, r);
  if (!dir) return;
  ReviewSettings s = readReviewSettings(*dir);
  // Every method but GET stores first and then answers like a GET, from the values just saved.
  if (r.Method() != "GET") {
    auto read = runnerkit::DecodeMaybeObject(w, r);
    if (read.answered) return;
    auto& body = read.object;
    bool typed = body.has_value();
    for (std::string_view key : {"onPush", "shared"}) {
      // Null counts as not sent; a number or a text makes the whole body invalid, so nothing is
      // saved from a request that is half understood.
      const Json* v = body ? base::Field(*body, key) : nullptr;
      if (v != nullptr && !v->is_null() && !v->is_bool()) typed = false;
    }
    if (!typed) {
      badRequest(w, "invalid JSON body");
      return;
    }
    // Both values as sent; what is not sent is false.
    s = {.onPush = boolean(*body, "onPush"), .shared = boolean(*body, "shared")};
    if (runnerkit::WriteFailed(w, writeReviewSettings(*dir, s), 500, "write_failed")) return;
  }
  Json j = Json::object();
  j["onPush"] = s.onPush;
  // Read from .gitignore and not from the stored value: while the folder is ignored the answer is
  // false, even right after true was saved.
  j["shared"] = !gitignoreHasReview(*dir);
  (void)runnerkit::WriteJSONValue(w, 200, j);
}

}  // namespace qvl::githttp
