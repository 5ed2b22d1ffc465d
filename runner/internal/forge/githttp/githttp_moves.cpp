// The git handlers that move a working copy or a branch: the smart
// checkout, the update of a branch that is not checked out, and the update
// of the working copy's own branch with its way out of a diverged branch.
#include <atomic>
#include <ctime>

#include "platform/base/json.hpp"
#include "platform/base/on_exit.hpp"
#include "platform/base/text.hpp"
#include "platform/net/http.hpp"
#include "platform/runnerkit/reply.hpp"
#include "runner/internal/forge/githttp/githttp.hpp"
#include "runner/internal/git/gitops/blocked.hpp"
#include "runner/internal/git/gitops/checkout.hpp"
#include "runner/internal/git/gitops/history.hpp"
#include "runner/internal/git/gitops/plans.hpp"
#include "runner/internal/git/gitops/sync.hpp"
#include "runner/internal/git/gitops/update.hpp"
#include "runner/internal/git/gitrepo/lookups.hpp"
#include "runner/internal/git/gitrepo/repo.hpp"
#include "runner/internal/git/gitrun/gitrun.hpp"

namespace qvl::githttp {

namespace moves {
namespace {

using base::Json;
using namespace std::chrono_literals;

// A missing key and a value of another type both read as empty text, so {"ref": 5} reaches the ref
// check as "". Callers treat empty as not given.
std::string fieldText(const Json& o, std::string_view key) {
  const Json* v = base::Field(o, key);
  return v != nullptr && v->is_string() ? v->as_string() : "";
}

// Nothing when the key is missing or holds anything but a JSON boolean, so the caller picks the
// default: the update route takes true for "autostash" and false for "park". The text "true"
// counts as not given.
std::optional<bool> boolField(const Json& o, std::string_view key) {
  const Json* v = base::Field(o, key);
  if (v == nullptr || !v->is_bool()) return std::nullopt;
  return v->as_bool();
}

// What git printed, or the error's message when git failed without printing a word, as a run cut
// off by its time limit can. Callers look for sign-in trouble in this text, so it must not lose
// git's own words.
std::string gitText(const gitrun::Text& t) { return t.text.empty() && t.error ? t.error->Message() : t.text; }

// The operation's context: it keeps the request's values, outlives a
// client that goes away, and ends after `limit`.
std::pair<Context, std::function<void()>> writeContext(const net::Request& r, base::Duration limit) {
  // The second half of the pair ends the context and must be run by the caller; the handlers here
  // give it to an OnExit at once, so each return path runs it.
  return WithTimeout(WithoutCancel(r.Context()), limit);
}

// ---- checkout ----

void answerCheckoutFailure(net::ResponseWriter& w, const gitops::CheckoutFailure& f, bool had_strategy) {
  using Kind = gitops::CheckoutFailure::Kind;
  // 500 stays for the last branch below. A kBlocked failure that carries no details ends there
  // too, as "git_failed", because the first test asks for both.
  int status = 500;
  Json body = Json::object();
  if (f.kind == Kind::kBlocked && f.blocked) {
    status = 409;
    // Only a plain request for a ref that does not exist gets the code "unknown_ref". When the
    // client had already named a strategy, the same reason goes out as "checkout_blocked", like
    // the other obstacles.
    const bool bare_unknown = !had_strategy && f.blocked->Reason == "unknown_ref";
    body = f.blocked->body(bare_unknown ? "unknown_ref" : "checkout_blocked");
  } else if (f.kind == Kind::kInput) {
    status = 400;
    body["error"] = "bad_request";
    body["message"] = f.message;
  } else if (f.kind == Kind::kFailed) {
    status = 409;
    body["error"] = "checkout_failed";
    body["message"] = f.message;
  } else {
    body["error"] = "git_failed";
    body["message"] = f.message;
  }
  // Whatever of the person's work was kept is named in the answer.
  std::string message = body["message"].is_string() ? body["message"].as_string() : f.message;
  // The two places are independent: a failure can name a stash, a folder of files set aside, both
  // or neither. Each gets its own key for the client and a sentence added to the message for the
  // person.
  if (!f.stashed.empty()) {
    body["stashed"] = f.stashed;
    message += " Your changes are kept in " + f.stashed + ".";
  }
  if (!f.discardedTo.empty()) {
    body["discardedTo"] = f.discardedTo;
    message += " Files already set aside are in " + f.discardedTo + ".";
  }
  // A failed switch answers with git's own words.
  body["message"] = gitrun::shownText(message);
  (void)runnerkit::WriteJSONValue(w, status, body);
}

// ---- branch update ----

void branchRefusal(net::ResponseWriter& w, std::string_view code, const std::string& sentence,
                   const std::string& branch, const std::function<void(Json&)>& extra = {}) {
  // Every refusal of a branch update goes out as 409 with the same keys, "updated" being 0.
  // `extra` runs last, just before the answer is written, so it can add keys such as "worktree" or
  // replace one set here.
  Json j = Json::object();
  j["ok"] = false;
  j["error"] = std::string(code);
  // A failed fetch or fast-forward answers with git's own text.
  const std::string shown = gitrun::shownText(sentence);
  // The same sentence stands under both keys, so a client that reads "output" on success finds the
  // refusal there too.
  j["message"] = shown;
  j["output"] = shown;
  j["branch"] = branch;
  j["updated"] = 0;
  if (extra) extra(j);
  (void)runnerkit::WriteJSONValue(w, 409, j);
}

// ---- update project ----

// The preflight's note before `text`.
std::string prefixed(const std::string& note, const std::string& text) {
  // With note "A" and text "B" the result is "A\nB"; when either is empty the other goes out
  // alone, without a stray line break.
  if (note.empty()) return text;
  if (text.empty()) return note;
  return note + "\n" + text;
}

// Filled in step by step while an update runs. The defaults describe a failure, so a path has to
// set `ok` itself, and success and failure go out in one shape.
struct UpdateAnswer {
  bool ok = false;
  std::string output;
  gitops::syncResult sync;
  // True once the fetch from the remote went through; it stays false in a repository without a
  // remote.
  bool fetched = false;
  // Commits the branch gained; it goes out as 0 unless `ok` is set.
  int64_t updated = 0;
  std::string error;
  // Keys of the diverged branch's answers, such as "ahead", "options" or "parked"; they land at
  // the top level of the JSON, not in an object of their own.
  Json extra = Json::object();

  // `output` can be git's own text (a fetch or pull that failed, the pull's
  // report): it is shown through the mask.
  [[nodiscard]] Json json() const {
    const std::string shown = gitrun::shownText(output);
    Json j = Json::object();
    j["ok"] = ok;
    j["output"] = shown;
    j["state"] = sync.State;
    j["conflicts"] = Json(sync.Conflicts);
    j["fetched"] = fetched;
    j["updated"] = ok ? updated : 0;
    if (!ok) {
      j["error"] = error;
      j["message"] = shown;
    }
    // Copied last, so a key in `extra` that repeats one set above replaces it.
    for (const auto& [k, v] : extra.items()) j[k] = v;
    return j;
  }
};

// Empty when git cannot name the commit, for example before the first one. countBetween takes an
// empty end as nothing to count, so callers need no check of their own.
std::string headOf(const Context& ctx, std::string_view dir) {
  gitrun::Text t = gitrun::gitOut(ctx, dir, gitrun::kDefaultTimeout, {"rev-parse", "HEAD"});
  return t ? t.text : "";
}

// Counts what `to` reaches and `from` does not. If HEAD was at B and a merge brought in C and D
// with the merge commit M, B..M counts 3: C, D and M.
int64_t countBetween(const Context& ctx, std::string_view dir, const std::string& from, const std::string& to) {
  if (from.empty() || to.empty() || from == to) return 0;
  gitrun::Text t = gitrun::gitOut(ctx, dir, gitrun::kDefaultTimeout, {"rev-list", "--count", from + ".." + to});
  // The number only informs, so a count that fails becomes 0 and does not turn a finished update
  // into an error.
  if (!t) return 0;
  auto n = base::Atoi(t.text);
  return n ? *n : 0;
}

}  // namespace
}  // namespace moves

// Checks the request, leaves the decision to gitops::smartCheckout and turns its outcome into an
// answer. An obstacle comes back as 409 with details, and the client asks again with a strategy or
// one of the flags set.
void Handlers::handleGitCheckoutSmart(net::ResponseWriter& w, net::Request& r) const {
  using namespace moves;
  auto dir = ws_dir_(w, r);
  if (!dir) return;
  const auto read = runnerkit::DecodeObject(w, r);
  if (!read) return;
  const Json& body = *read;
  const std::string ref = fieldText(body, "ref");
  if (runnerkit::WriteFailed(w, gitops::validRef(ref), 400, "bad_request")) return;
  const std::string strategy = fieldText(body, "strategy");
  // The context no longer ends with the request, so a client that disconnects does not stop git
  // halfway through replacing files; the 60 seconds are then the bound on the whole checkout.
  auto [ctx, cancel] = writeContext(r, 60s);
  base::OnExit end_ctx{cancel};
  // Each flag counts only when it is sent as a JSON true. A missing or mistyped "confirm" is false
  // and so never passes for consent.
  auto done = gitops::smartCheckout(ctx, *dir, ref, boolField(body, "create").value_or(false), strategy,
                                    boolField(body, "confirm").value_or(false), boolField(body, "proceed").value_or(false));
  if (!done) {
    answerCheckoutFailure(w, done.error(), !strategy.empty());
    return;
  }
  // Reached only after a successful switch, when the files on disk may differ from what the search
  // index has seen.
  kick();
  (void)runnerkit::WriteJSONValue(w, 200, gitops::ToJSON(*done));
}

// Moves a branch without touching files: the tracking ref is brought up to date first, the branch
// is compared with it, and the branch then moves only by a fast-forward. Every refusal on the way
// leaves the branch where it was.
void Handlers::handleGitBranchUpdate(net::ResponseWriter& w, net::Request& r) const {
  using namespace moves;
  // Only refs move here, so a repository without a working tree is accepted.
  auto in = folderAndBody(w, r, /*work_tree=*/false);
  if (!in) return;
  const std::string& dir = in->dir;
  const std::string name = in->body ? fieldText(*in->body, "name") : "";
  if (name.empty()) {
    (void)runnerkit::WriteErr(w, 400, "bad_request", "name is required");
    return;
  }
  // Declared before the context so that it is destroyed after it: the operation counts as busy
  // until the answer is written and the context has ended.
  base::OnExit busy{beginBusy()};
  auto [ctx, cancel] = writeContext(r, 120s);
  base::OnExit end_ctx{cancel};
  if (runnerkit::WriteFailed(w, gitops::validBranchName(ctx, dir, name), 400, "bad_request")) return;
  // Two layers: a failed lookup is git's failure and answers 500, while a lookup that worked and
  // found no branch is a refusal with 409.
  auto exists = gitops::branchExists(ctx, dir, name);
  if (runnerkit::WriteFailed(w, exists, 500, "git_failed")) return;
  if (!*exists) {
    branchRefusal(w, "unknown_ref", "No local branch named \"" + name + "\".", name);
    return;
  }
  // Moving the ref of a checked-out branch would leave that worktree's files and index at the old
  // commit, and they would show up as changes nobody made. Such a branch is refused with the place
  // where it is checked out.
  if (const std::string where = gitops::branchWorktree(ctx, dir, name); !where.empty()) {
    // Decides the wording only: a branch checked out in this folder is sent to the project update,
    // one checked out elsewhere to its own worktree.
    auto head = gitrepo::headBranch(ctx, dir);
    const std::string sentence =
        head && *head == name ? "\"" + name + "\" is the branch you are on. Use Update Project."
                              : "\"" + name + "\" is checked out in " + where +
                                    ". Update it there, its files have to move with it.";
    branchRefusal(w, "checked_out", sentence, name, [&](Json& j) { j["worktree"] = where; });
    return;
  }
  gitops::BranchUpstream up = gitops::upstreamOfBranch(ctx, dir, name);
  if (up.refusal) {
    branchRefusal(w, up.refusal->Code, up.refusal->Msg, name);
    return;
  }
  bool fetched = false;
  // Git writes "." as the remote of a branch that tracks another local branch. There is nothing to
  // fetch then, and "fetched" stays false in the answer.
  if (up.remote != ".") {
    // The leading "+" lets the tracking ref follow a remote branch whose history was rewritten.
    // Only the remote's mirror is forced here; the local branch is moved further down, without a
    // "+".
    gitrun::Text t =
        gitrun::gitCombined(ctx, dir, gitrun::kNetworkTimeout, {"fetch", up.remote, "+" + up.mergeRef + ":" + up.trackingRef});
    if (!t) {
      const std::string text = gitText(t);
      branchRefusal(w, gitops::remoteFailure(text) == "auth_required" ? "auth_required" : "fetch_failed", text, name);
      return;
    }
    fetched = true;
  }
  // Has to come after the fetch, or the counts would describe the remote as it was last seen.
  // `ahead` counts commits only the local branch has, `behind` those only the upstream has.
  const gitops::AheadBehind ab = gitops::aheadBehind(ctx, dir, "refs/heads/" + name, up.trackingRef);
  if (!ab.ok) {
    branchRefusal(w, "update_failed", "Could not compare " + name + " with " + up.display + ".", name);
    return;
  }
  std::string sentence;
  int64_t updated = 0;
  // Ahead 3 and behind 0 lands here as well: the upstream has nothing new, so the branch stays,
  // and the 3 goes out under "ahead".
  if (ab.behind == 0) {
    sentence = name + " is already up to date with " + up.display + ".";
  } else if (ab.ahead == 0) {
    // No leading "+": git takes only a fast-forward.
    gitrun::Text t = gitrun::gitCombined(ctx, dir, gitrun::kDefaultTimeout,
                                         {"fetch", ".", up.trackingRef + ":refs/heads/" + name});
    // Can still fail after the comparison above, for instance when the branch gained a commit in
    // between; git then refuses the move and its words are the answer.
    if (!t) {
      branchRefusal(w, "update_failed", gitText(t), name);
      return;
    }
    sentence = name + " is now at " + up.display + " (" + gitrepo::plural(ab.behind, "new commit") + ").";
    // With nothing ahead, the fast-forward gains exactly the commits that were missing: ahead 0
    // and behind 4 gives 4.
    updated = ab.behind;
  } else {
    // Both sides have commits of their own, say ahead 2 and behind 3. Joining them needs a working
    // tree for possible conflicts, so the person is asked to check the branch out.
    branchRefusal(w, "diverged",
                  name + " and " + up.display + " have diverged (" + gitrepo::plural(ab.ahead, "local commit") + ", " +
                      gitrepo::plural(ab.behind, "incoming commit") + "). Check it out to rebase or merge.",
                  name, [&](Json& j) {
                    j["ahead"] = ab.ahead;
                    j["behind"] = ab.behind;
                  });
    return;
  }
  // Comes after the move, so a refused update records no upstream. The result is dropped because
  // the branch has already moved by then.
  if (up.record) {
    (void)gitrun::gitOut(ctx, dir, gitrun::kDefaultTimeout, {"branch", "--set-upstream-to=" + up.display, name});
  }
  // Tells the listeners of the event stream that refs changed. The search index is not nudged,
  // since no file of a working tree did.
  gitrepo::publishGitEvent(dir, "refs");
  Json j = Json::object();
  j["ok"] = true;
  j["output"] = sentence;
  j["branch"] = name;
  j["upstream"] = up.display;
  j["fetched"] = fetched;
  j["updated"] = updated;
  j["ahead"] = ab.ahead;
  (void)runnerkit::WriteJSONValue(w, 200, j);
}

// Preflight, fetch, plan, comparison, then one of three ends: nothing to do, the way out of a
// diverged branch, or the planned pull. The order matters, because the plan and the comparison
// rely on the refs the fetch has just refreshed.
void Handlers::handleGitUpdate(net::ResponseWriter& w, net::Request& r) const {
  using namespace moves;
  auto in = folderAndBody(w, r, /*work_tree=*/false);
  if (!in) return;
  const std::string& dir = in->dir;
  // A request without a body is a plain update: no mode, autostash on, park off.
  const Json body = in->body.value_or(Json::object());
  const std::string mode = base::TrimSpace(fieldText(body, "mode"));
  if (!mode.empty() && mode != "ff" && mode != "merge" && mode != "rebase") {
    (void)runnerkit::WriteErr(w, 400, "bad_request", "mode must be ff, merge or rebase");
    return;
  }
  const bool autostash = boolField(body, "autostash").value_or(true);
  const bool park = boolField(body, "park").value_or(false);
  // Released in reverse order once the answer is written: the guard, the
  // context, the busy count.
  base::OnExit busy{beginBusy()};
  auto [ctx, cancel] = writeContext(r, 120s);
  base::OnExit end_ctx{cancel};
  auto head = gitrepo::headBranch(ctx, dir);
  const std::string branch = head ? *head : "";
  // Runs before the write guard is taken, so a blocked update answers without having started a
  // write. A note that does not block is kept and put before the text of the later answers.
  auto [note, blocked] = gitops::preflightBlocked(ctx, dir, branch, "updating");
  if (blocked) {
    (void)runnerkit::WriteJSONValue(w, 409, blocked->body("update_blocked"));
    return;
  }
  base::OnExit guard{gitrepo::beginGitWrite(dir, "update", "Updating project")};
  UpdateAnswer a;
  // Sees `a` by reference, so `a.sync` and `a.fetched` have to be set before the call; each caller
  // below runs finishSync first.
  auto fail = [&](std::string code, const std::string& text) {
    a.ok = false;
    a.error = std::move(code);
    a.output = prefixed(note, text);
    (void)runnerkit::WriteJSONValue(w, 409, a.json());
  };
  // Without a remote the fetch is skipped, not failed: the branch may still follow another local
  // branch.
  const bool has_remote = !gitrepo::defaultRemote(ctx, dir).empty();
  if (has_remote) {
    gitrun::Text t = gitrun::gitCombined(ctx, dir, gitrun::kNetworkTimeout, {"fetch", "--all", "--prune", "--tags"});
    if (!t) {
      const std::string text = gitText(t);
      a.sync = gitops::finishSync(ctx, dir, text);
      fail(gitops::remoteFailure(text) == "auth_required" ? "auth_required" : "fetch_failed", text);
      return;
    }
    a.fetched = true;
  }
  auto plan = gitops::pullPlan(ctx, dir, mode);
  if (runnerkit::WriteFailed(w, plan, 500, "git_failed")) return;
  if (plan->refusal) {
    a.sync = gitops::finishSync(ctx, dir, "");
    fail(plan->refusal->Code, plan->refusal->Msg);
    return;
  }
  // The plan names an upstream when the pull is to use one that is then recorded further down;
  // otherwise the branch's configured one is compared. If both are empty, the comparison is
  // skipped and git judges the pull.
  const std::string upstream = !plan->upstream.empty() ? plan->upstream : gitrepo::upstreamOf(ctx, dir);
  if (!upstream.empty()) {
    const gitops::AheadBehind ab = gitops::aheadBehind(ctx, dir, "HEAD", upstream);
    // Local commits alone are no reason to pull: ahead 2 and behind 0 ends here as already up to
    // date.
    if (ab.ok && ab.behind == 0) {
      kick();
      a.ok = true;
      a.output = prefixed(note, "Already up to date.");
      a.sync = gitops::finishSync(ctx, dir, "");
      (void)runnerkit::WriteJSONValue(w, 200, a.json());
      return;
    }
    // Ahead 2 and behind 3 cannot fast-forward, so without a mode or with "ff" the person gets
    // choices instead of git's error. An explicit "merge" or "rebase" goes on to the pull. The
    // guard taken above stays held during the call.
    if (ab.ok && ab.ahead > 0 && (mode.empty() || mode == "ff")) {
      divergedWayOut(w, ctx, dir, branch, upstream, ab.ahead, ab.behind, park, a.fetched, note);
      return;
    }
  }
  const std::string before = headOf(ctx, dir);
  std::vector<std::string> args = plan->args;
  // Goes right after the first word of the plan, the git command, and before its other arguments,
  // so the plan must not be empty.
  if (autostash) args.insert(args.begin() + 1, "--autostash");
  gitrun::Text t = gitrun::gitCombined(ctx, dir, gitrun::kNetworkTimeout, args);
  // Runs whether the pull worked or not, so the answer tells the state and the conflicts the
  // working copy was left with.
  a.sync = gitops::finishSync(ctx, dir, t.text);
  if (!t) {
    const std::string text = gitText(t);
    std::string code = "pull_failed";
    // Conflicts are judged first, because the working copy's state says more than git's text. The
    // fast-forward text is the fallback for a divergence that the comparison above could not see.
    if (!a.sync.Conflicts.empty()) {
      code = "update_conflict";
    } else if (base::Contains(text, "Not possible to fast-forward")) {
      code = "diverged";
    } else if (gitops::remoteFailure(text) == "auth_required") {
      code = "auth_required";
    }
    fail(code, text);
    return;
  }
  if (!plan->upstream.empty()) {
    (void)gitrun::gitOut(ctx, dir, gitrun::kDefaultTimeout, {"branch", "--set-upstream-to=" + plan->upstream});
  }
  // HEAD before and after is compared rather than the earlier `behind`, which is unknown when
  // there was no upstream to compare with.
  a.updated = countBetween(ctx, dir, before, headOf(ctx, dir));
  kick();
  a.ok = true;
  a.output = prefixed(note, t.text);
  (void)runnerkit::WriteJSONValue(w, 200, a.json());
}

// Runs under the guard, the context and the busy count of handleGitUpdate. Without `park` the
// branch moves only if its commits are already upstream; with it they are saved first. In both
// cases the move comes last.
void Handlers::divergedWayOut(net::ResponseWriter& w, const Context& ctx, const std::string& dir,
                              const std::string& branch, const std::string& upstream, int64_t ahead, int64_t behind,
                              bool park, bool fetched, const std::string& note) const {
  using namespace moves;
  UpdateAnswer a;
  a.fetched = fetched;
  auto answer = [&](int status) { (void)runnerkit::WriteJSONValue(w, status, a.json()); };
  std::string parked;
  if (!park) {
    // `ahead` counts commits by hash, so it can be above 0 although the same work is upstream
    // under other hashes. Only when some commit is truly missing there must the person choose.
    if (!gitops::allLocalUpstream(ctx, dir, upstream)) {
      a.error = "diverged";
      a.output = prefixed(note, branch + " and " + upstream + " went different ways: " +
                                    gitrepo::plural(ahead, "local commit") + " not on the remote, " +
                                    gitrepo::plural(behind, "new commit") + " there.");
      a.sync = gitops::finishSync(ctx, dir, "");
      a.extra["ahead"] = ahead;
      a.extra["behind"] = behind;
      a.extra["commits"] = ahead;
      a.extra["reason"] = "diverged";
      a.extra["ref"] = branch;
      // "rebase" and "park" correspond to the "mode" and the "park" flag this route accepts, so
      // the client can repeat the request with the chosen one.
      a.extra["options"] = Json::array({"rebase", "park", "cancel"});
      answer(409);
      return;
    }
  } else {
    // The commits have to be saved before the move, since the branch no longer holds them
    // afterwards. If saving fails, the handler answers without having moved anything.
    gitops::ParkOutcome p = gitops::parkLocal(ctx, dir, branch);
    if (p.error) {
      a.error = gitops::remoteFailure(p.output) == "auth_required" ? "auth_required" : "park_failed";
      a.output = prefixed(note, "Your commits could not be saved to " + p.name +
                                    " on the remote. Your current branch and working files were left in place.");
      a.sync = gitops::finishSync(ctx, dir, "");
      answer(409);
      return;
    }
    parked = p.name;
  }
  const std::string before = headOf(ctx, dir);
  gitops::MoveOutcome moved = gitops::moveToUpstream(ctx, dir, upstream);
  a.sync = gitops::finishSync(ctx, dir, moved.output);
  a.extra["parked"] = parked;
  if (moved.error) {
    // An error of the move alone does not tell how far it got. If HEAD changed, the branch did
    // move and only the uncommitted files are the trouble; if it is the same, the branch stayed.
    std::string sentence = headOf(ctx, dir) != before
                               ? branch + " now matches " + upstream +
                                     ", but your uncommitted files could not be fully restored. They remain saved on "
                                     "the recovery shelf."
                               : branch + " did not move to " + upstream + ".";
    if (!parked.empty()) sentence += " Everything is saved in " + parked + ".";
    a.error = a.sync.Conflicts.empty() ? "update_failed" : "update_conflict";
    a.output = prefixed(note, sentence);
    answer(409);
    return;
  }
  // Local commits are not counted: from ahead 2 and behind 3, the old HEAD to the upstream gives
  // 3.
  const int64_t n = countBetween(ctx, dir, before, headOf(ctx, dir));
  std::string sentence;
  if (!parked.empty()) {
    sentence = "Your commits are saved in " + parked + ". " + branch + " now matches " + upstream + " (" +
               gitrepo::plural(n, "new commit") + ").";
    a.extra["note"] = "parked";
  } else {
    sentence = "Your commits were already on " + upstream + ", so " + branch + " now matches it (" +
               gitrepo::plural(n, "new commit") + ").";
    a.extra["note"] = "updated_already_upstream";
  }
  kick();
  a.ok = true;
  a.updated = n;
  a.output = prefixed(note, sentence);
  answer(200);
}

}  // namespace qvl::githttp
