/*
 * Runs code reviews in the background and serves their state over HTTP. A review is a shared
 * record that its task moves through the stages diff, harness, arch, brain and done, while routes
 * read copies of it under a lock. A local review runs the planned checks, through a result cache,
 * before the repository rules and the reviewer; a pull request review fetches its diff from the
 * forge and skips the checks. Every review context derives from one root context, so closing the
 * owner cancels all of them and then waits for their tasks. Failures are written to the record,
 * since nobody waits on the task itself.
 */
#include "runner/internal/workspaces/review/review.hpp"

#include <limits>

#include <fmt/format.h>

#include "platform/base/crypto.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json_fields.hpp"
#include "platform/base/text.hpp"
#include "platform/base/time.hpp"
#include "platform/runnerkit/reply.hpp"
#include "runner/internal/forge/forge/client.hpp"
#include "runner/internal/forge/forge/pulls.hpp"
#include "runner/internal/foundation/secretmask/secretmask.hpp"
#include "runner/internal/git/gitrun/gitrun.hpp"
#include "runner/internal/workspaces/drivers/drivers.hpp"

namespace qvl::review {

namespace {

using namespace std::chrono_literals;

// Covers one whole review, from its creation through the checks to the reviewer's answer.
constexpr base::Duration kReviewLimit = 30min;
constexpr size_t kTailLines = 40;
// The most of the reviewer's streamed text that is kept.
constexpr size_t kAnswerLimit = size_t{1} << 20;

int64_t nowMs() { return base::Time::Now().UnixMilli(); }

std::string tailOf(const std::vector<std::string>& lines) {
  // Guards the subtraction: 100 lines start at index 60, while 40 or fewer start at 0.
  const size_t from = lines.size() > kTailLines ? lines.size() - kTailLines : 0;
  return base::Join(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end()), "\n");
}

std::string errText(const Error& e) { return e.Message(); }

// The stage after the repository rules: their findings kept, the reviewer
// asked.
void rulesChecked(LiveReview& live, const std::vector<ArchViolation>& violations) {
  live.set([&](Review& r) {
    r.Violations = violations;
    r.Stage = "brain";
    r.Note = "asking QOR…";
  });
}

// Ends a review with the reviewer's answer and `note`, or with
// `unanswered` and why no answer came.
void finishWith(LiveReview& live, const Result<std::pair<std::string, std::string>>& answer,
                std::string_view unanswered, std::string note) {
  live.set([&](Review& r) {
    // The stage is "done" even without an answer, because the results gathered before are still of
    // use; the note then says why the answer is absent.
    r.Stage = "done";
    r.EndedAt = nowMs();
    if (!answer) {
      r.Note = std::string(unanswered) + answer.error().Message();
    } else {
      r.Answer = answer->first;
      r.Via = answer->second;
      r.Note = std::move(note);
    }
  });
}

}  // namespace

// The JSON form of a review. A field added to the record is not sent until it is listed here, and
// OmitEmpty leaves its key out entirely when there is nothing to say.
constexpr auto kReviewFields = base::JsonFields(
    base::Key("id", &Review::ID), base::Key("scope", &Review::Scope), base::OmitEmpty("number", &Review::Number),
    base::Key("stage", &Review::Stage), base::Key("note", &Review::Note), base::Key("harness", &Review::Harness),
    base::Key("violations", &Review::Violations), base::OmitEmpty("uncovered", &Review::Uncovered),
    base::OmitEmpty("skipped", &Review::Skipped), base::OmitEmpty("answer", &Review::Answer),
    base::OmitEmpty("via", &Review::Via), base::OmitEmpty("error", &Review::Error),
    base::Key("startedAt", &Review::StartedAt), base::OmitEmpty("endedAt", &Review::EndedAt),
    base::OmitEmpty("files", &Review::Files), base::OmitEmpty("head", &Review::Head),
    base::Key("trigger", &Review::Trigger));
base::Json ToJSON(const Review& r) { return base::EncodeFields(r, kReviewFields); }

// Any new stage that is not an end must be added here, because reviewAfterPush relies on this to
// avoid starting a review beside a running one.
bool runningStage(std::string_view stage) {
  return stage == "diff" || stage == "harness" || stage == "arch" || stage == "brain";
}

// Returns a copy, so a reader sees one consistent state and holds no lock while using it.
Review LiveReview::snapshot() const {
  std::lock_guard lock(mu_);
  return rec_;
}

// Runs `change` with the lock held, so related fields such as stage and note change together for
// readers. Slow work belongs outside the callback.
void LiveReview::set(const std::function<void(Review&)>& change) {
  std::lock_guard lock(mu_);
  change(rec_);
}

void LiveReview::setCancel(std::function<void()> cancel) {
  std::lock_guard lock(mu_);
  cancel_ = std::move(cancel);
}

void LiveReview::cancel() {
  std::function<void()> c;
  {
    std::lock_guard lock(mu_);
    // Copied under the lock and called after it is released, so whatever the cancel sets off can
    // update this record without waiting on the same lock.
    c = cancel_;
  }
  if (c) c();
}

// Reviews on push are opt-in per working copy: a file that is absent, unreadable or malformed, or
// an `onPush` that is not the boolean true, means no.
bool reviewOnPush(const std::string& folder) {
  auto text = base::ReadFileLimit(base::Join(folder, ".quorvel", "review.json"), 64 * 1024);
  if (!text) return false;
  auto j = base::Unmarshal(*text);
  if (!j || !j->is_object()) return false;
  const base::Json* on = j->find("onPush");
  return on != nullptr && on->is_bool() && on->as_bool();
}

Reviews::Reviews(Options opts) : opts_(std::move(opts)) {
  auto [ctx, stop] = WithCancel(Context::Background());
  root_ = std::move(ctx);
  stop_ = std::move(stop);
}

Reviews::~Reviews() { Close(); }

void Reviews::Close() {
  // Cancelling comes before waiting, or Wait would last until each running review ended by itself.
  // The wait is needed because the tasks use this object.
  stop_();
  (void)tasks_.Wait();
}

void Reviews::add(const std::shared_ptr<LiveReview>& live) {
  // Read before taking the list's lock; list() takes that lock first and then each record's.
  const std::string id = live->snapshot().ID;
  std::lock_guard lock(mu_);
  reviews_[id] = live;
  order_.push_back(id);
  while (order_.size() > kKeptReviews) {
    // Drops only the lookup. A review still running keeps its record alive through the pointer its
    // task holds, but can no longer be found by id.
    reviews_.erase(order_.front());
    order_.pop_front();
  }
}

std::shared_ptr<LiveReview> Reviews::get(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = reviews_.find(id);
  return it == reviews_.end() ? nullptr : it->second;
}

// Newest first, by walking the order of creation backwards. The records are copies, so they may be
// out of date once returned.
std::vector<Review> Reviews::list() const {
  std::lock_guard lock(mu_);
  std::vector<Review> out;
  for (auto it = order_.rbegin(); it != order_.rend(); ++it) {
    auto found = reviews_.find(*it);
    if (found != reviews_.end()) out.push_back(found->second->snapshot());
  }
  return out;
}

// Shared start of both kinds of review. The cancel function is set and the record listed before
// the task starts, so the review can be found and stopped from its first moment. The id, trigger
// and start time are set here and overwrite what the caller put in.
std::shared_ptr<LiveReview> Reviews::begin(Review rec, const std::function<void(const Context&, LiveReview&)>& run) {
  auto [ctx, cancel] = WithTimeout(root_, kReviewLimit);
  rec.ID = "rev_run-" + base::RandomHex(9);
  rec.Trigger = "human";
  rec.StartedAt = nowMs();
  auto live = std::make_shared<LiveReview>(std::move(rec));
  live->setCancel(cancel);
  add(live);
  // The task owns copies of the pointer and of `run`, since begin returns while it is still
  // working.
  tasks_.Go(ctx, "workspace/review", [live, run, cancel](const Context& c) -> Result<> {
    run(c, *live);
    // Releases the timeout context as soon as the work is over instead of leaving it until the
    // limit.
    cancel();
    return Ok();
  });
  return live;
}

std::shared_ptr<LiveReview> Reviews::startReview(const std::string& folder, const std::string& scope, bool full) {
  Review rec;
  rec.Scope = scope;
  rec.Stage = "diff";
  rec.Note = "reading the diff…";
  return begin(std::move(rec), [this, folder, scope, full](const Context& ctx, LiveReview& live) {
    runReview(ctx, live, folder, scope, full);
  });
}

std::shared_ptr<LiveReview> Reviews::startPullReview(const std::string& folder, int64_t number) {
  Review rec;
  rec.Scope = "pull";
  rec.Number = number;
  rec.Stage = "diff";
  rec.Note = fmt::format("reading the diff of #{}…", number);
  return begin(std::move(rec), [this, folder, number](const Context& ctx, LiveReview& live) {
    runPullReview(ctx, live, folder, number);
  });
}

// Ends a review early. If its context has already ended, the error is most likely just a result of
// that, so the record says "stopped" and the error text is not kept.
void Reviews::fail(const Context& ctx, LiveReview& live, const std::string& error) {
  const bool ended = ctx.Done();
  live.set([&](Review& r) {
    if (ended) {
      r.Stage = "stopped";
      r.Note = "stopped";
    } else {
      r.Stage = "failed";
      r.Error = error;
      r.Note.clear();
    }
    r.EndedAt = nowMs();
  });
}

// Returns true only when there is something to review. Otherwise the record has already been
// closed, as failed or stopped on an error or as done on an empty diff, and the caller must simply
// return.
bool Reviews::diffToReview(const Context& ctx, LiveReview& live, const Result<std::string>& diff,
                           const std::string& empty_note) {
  if (!diff) {
    fail(ctx, live, errText(diff.error()));
    return false;
  }
  if (base::TrimSpace(*diff).empty()) {
    live.set([&](Review& r) {
      r.Stage = "done";
      r.Note = empty_note;
      r.EndedAt = nowMs();
    });
    return false;
  }
  return true;
}

void Reviews::runReview(const Context& ctx, LiveReview& live, const std::string& folder, const std::string& scope,
                        bool full) {
  std::vector<std::string> args{"diff"};
  // The three dots compare HEAD with its merge base with the upstream, so commits that exist only
  // upstream do not show up as changes.
  if (scope == "branch") args.push_back("@{upstream}...HEAD");
  auto diff = gitrun::gitDiffOut(ctx, folder, args);
  if (!diffToReview(ctx, live, diff, "nothing to review — the diff is empty")) return;
  const auto added = addedLines(*diff);
  const auto files = filesOf(added);
  live.set([&](Review& r) {
    r.Files = files;
    r.Stage = "harness";
    r.Note = "choosing what to run…";
  });
  // Every module's commands: a module past the listing's bound would leave
  // its files to a parent module, or to none.
  const auto runnables = scriptruns::discoverRunnables(folder, std::numeric_limits<size_t>::max());
  const Plan plan = planHarness(files, runnables, full, kCheckLimit);
  live.set([&](Review& r) {
    r.Uncovered = plan.uncovered;
    r.Skipped = static_cast<int64_t>(plan.dropped.size());
  });
  for (const auto& p : plan.picks) {
    // Tested before each check, so a cancelled review does not start the checks that are left.
    if (ctx.Done()) {
      fail(ctx, live, errText(*ctx.Err()));
      return;
    }
    live.set([&](Review& r) {
      r.Note = p.Cwd.empty() ? fmt::format("running {}…", p.Name) : fmt::format("running {} in {}…", p.Name, p.Cwd);
    });
    HarnessOutcome o = runCheck(ctx, folder, p.Name, p.Cmd, p.Cwd);
    // Each outcome is added as soon as it is known, so someone polling the review sees the checks
    // arrive one by one.
    live.set([&](Review& r) { r.Harness.push_back(std::move(o)); });
  }
  live.set([](Review& r) {
    r.Stage = "arch";
    r.Note = "checking the repository rules…";
  });
  const auto violations = checkArchitecture(added, opts_.core);
  rulesChecked(live, violations);
  // Taken after the loop, so the prompt carries the outcome of every check that was run.
  const Review now = live.snapshot();
  auto answer = askReviewer(ctx, folder, reviewPrompt(scope, *diff, now.Harness, violations));
  finishWith(live, answer, "checks are done; QOR did not answer: ", "");
}

// Needs only the diff, not the code itself. The folder serves to find the forge account and
// repository and as the place where the reviewer runs.
void Reviews::runPullReview(const Context& ctx, LiveReview& live, const std::string& folder, int64_t number) {
  auto src = forge::prContextSourceOf(ctx, opts_.accounts.get(), folder);
  if (!src) {
    fail(ctx, live, errText(src.error()));
    return;
  }
  const forge::prContext& pc = src->ctx;
  auto diff = pullDiff(ctx, pc.token, pc.owner, pc.repo, pc.api, number);
  if (!diffToReview(ctx, live, diff, fmt::format("nothing to review — #{} changes nothing", number))) return;
  const auto added = addedLines(*diff);
  live.set([&](Review& r) {
    r.Files = filesOf(added);
    r.Stage = "arch";
    r.Note = "checks are not run for code that is not on this machine — checking the repository rules…";
  });
  const auto violations = checkArchitecture(added, opts_.core);
  rulesChecked(live, violations);
  // The empty list stands for the check results, as none were run.
  auto answer = askReviewer(ctx, folder, reviewPrompt(fmt::format("pull #{}", number), *diff, {}, violations));
  finishWith(live, answer, "the repository rules are checked; QOR did not answer: ",
             fmt::format("checks were not run: the code of #{} is not on this machine", number));
}

// Answers from the cache when the module's files, the command and the folder are unchanged, and
// otherwise runs the command and waits for it. A check that cannot be started returns an outcome
// whose tail says why, so one refusal does not end the review.
HarnessOutcome Reviews::runCheck(const Context& ctx, const std::string& folder, const std::string& name,
                                 const std::string& cmd, const std::string& module) {
  HarnessOutcome o{.Name = name, .Cmd = cmd, .Cwd = module};
  std::string key;
  // Without a fingerprint the key stays empty: the check still runs, but its result is neither
  // looked up nor stored.
  if (auto fp = fingerprintOf(ctx, folder, module)) {
    key = cacheKey(*fp, cmd, module);
    if (auto hit = cache_.get(key, base::Time::Now())) {
      o.OK = hit->ExitCode == 0;
      o.ExitCode = hit->ExitCode;
      o.Cached = true;
      o.Tail = tailOf(hit->Lines);
      return o;
    }
  }
  if (!opts_.runs) {
    o.Tail = "script runs are not available in this runner";
    return o;
  }
  // The registry checks the module folder beneath the working copy and
  // refuses one outside it or under .git.
  auto started = opts_.runs->Start(folder, "review: " + name, cmd, base::TrimSpace(module), base::Json::object(), 0);
  if (auto* refused = std::get_if<scriptruns::DoorError>(&started)) {
    o.Tail = refused->message;
    return o;
  }
  const std::string id = std::get<scriptruns::ScriptRun>(started).ID;
  // Only the tail is ever shown or kept, so only the tail is held.
  std::deque<std::string> tail;
  (void)opts_.runs->Follow(ctx, id, [&](const std::vector<std::string>& lines) {
    for (const auto& l : lines) {
      tail.push_back(l);
      if (tail.size() > kTailLines) tail.pop_front();
    }
  });
  std::vector<std::string> lines(tail.begin(), tail.end());
  auto rec = opts_.runs->Get(id);
  const auto* run = std::get_if<scriptruns::ScriptRun>(&rec);
  o.ExitCode = run != nullptr ? run->ExitCode : -1;
  // Following can end before the command does, for example on a cancel. The exit code then means
  // nothing yet and must not pass as success.
  if (run != nullptr && run->Status == "running") o.ExitCode = -1;
  o.OK = o.ExitCode == 0;
  o.Tail = tailOf(lines);
  // Only runs that came to their own end are stored. A stopped run says nothing about the files,
  // and caching it would repeat that result for up to a day.
  if (!key.empty() && run != nullptr && (run->Status == "succeeded" || run->Status == "failed")) {
    cache_.put(key, o.ExitCode, std::move(lines), base::Time::Now());
  }
  return o;
}

namespace {

// The answer text of one line of Claude Code's stream: the text blocks of
// an assistant message.
void collectText(std::string_view line, std::string& out) {
  // Lines that cannot be a JSON object are skipped before parsing, and so is everything once the
  // limit is reached.
  if (line.empty() || line[0] != '{' || out.size() >= kAnswerLimit) return;
  auto j = base::Unmarshal(line);
  if (!j || !j->is_object() || j->value("type", std::string()) != "assistant") return;
  const base::Json* msg = j->find("message");
  const base::Json* content = msg != nullptr && msg->is_object() ? msg->find("content") : nullptr;
  if (content == nullptr || !content->is_array()) return;
  for (const auto& block : content->as_array()) {
    if (!block.is_object() || block.value("type", std::string()) != "text") continue;
    out += block.value("text", std::string());
  }
  if (out.size() > kAnswerLimit) out.resize(kAnswerLimit);
}

}  // namespace

// Returns the answer with the name of the route it came by. A missing CLI, an ended context, a
// failed run, an empty answer and an answer not shaped like a review all come back as errors,
// which finishWith puts in the note.
Result<std::pair<std::string, std::string>> Reviews::askReviewer(const Context& ctx, const std::string& folder,
                                                                 const std::string& prompt) {
  const std::string bin = base::TrimSpace(opts_.claudeBin);
  if (bin.empty()) return Fail(Error("no claude CLI on this machine"));
  if (auto err = ctx.Err()) return Fail(*err);
  std::string text;
  // What reaches the model passes the secret mask: a diff may carry a key
  // the rules did not recognise.
  auto result = drivers::runClaudeChat(ctx, bin, folder, secretmask::Mask(prompt).text,
                                       [&](std::string_view line) { collectText(line, text); });
  if (!result) return Fail(result.error());
  if (result->value("status", std::string()) == "failed") {
    std::string why = base::TrimSpace(result->value("error", std::string()));
    if (why.empty()) why = "claude failed";
    return Fail(Error(why));
  }
  std::string answer = base::TrimSpace(text);
  // The streamed text comes first; the final result is a fallback for when no text was collected.
  // A string `output` is used as it is, and an `outputs` object as its JSON text.
  if (answer.empty()) {
    if (const base::Json* out = result->find("output"); out != nullptr && out->is_string()) {
      answer = base::TrimSpace(out->as_string());
    } else if (const base::Json* outs = result->find("outputs"); outs != nullptr && outs->is_object()) {
      answer = base::Marshal(*outs);
    }
  }
  if (answer.empty()) return Fail(Error("the model answered with nothing"));
  if (!looksLikeReview(answer)) return Fail(Error("the model answered with prose instead of a review"));
  return std::pair<std::string, std::string>{answer, "claude subscription"};
}

// Looks only at reviews started by a push, so one started by hand does not keep a commit from
// being reviewed when pushed. Reviews already dropped from the list are forgotten here too.
bool Reviews::reviewedHead(std::string_view commit) const {
  if (commit.empty()) return false;
  for (const auto& r : list()) {
    if (r.Trigger == "push" && r.Head == commit) return true;
  }
  return false;
}

void Reviews::reviewAfterPush(const std::string& folder) {
  if (!reviewOnPush(folder)) return;
  // Held until the trigger and head are written below. Otherwise two pushes close together could
  // both find nothing running and start a review each.
  std::lock_guard once(after_push_mu_);
  for (const auto& r : list()) {
    // While any review is running, a push starts none, and it is not queued for later.
    if (runningStage(r.Stage)) return;
  }
  auto [ctx, cancel] = WithTimeout(root_, 30s);
  gitrun::Text head = gitrun::gitOut(ctx, folder, 30s, {"rev-parse", "HEAD"});
  cancel();
  // If git gives no commit the text stays empty, which never counts as reviewed, so the review
  // still starts.
  const std::string commit = head ? head.text : "";
  if (reviewedHead(commit)) return;
  auto live = startReview(folder, "branch", false);
  // begin marks each review as "human", so the push details can be set only after it returns.
  // reviewedHead depends on both fields.
  live->set([&](Review& r) {
    r.Trigger = "push";
    r.Head = commit;
  });
}

Result<std::string> pullDiff(const Context& ctx, std::string_view token, std::string_view owner, std::string_view repo,
                             std::string_view api, int64_t number) {
  net::ClientRequest req;
  req.method = "GET";
  req.url = fmt::format("{}/repos/{}/{}/pulls/{}", api, owner, repo, number);
  req.header.Set("Authorization", "Bearer " + std::string(token));
  // This media type makes GitHub answer with the diff text instead of the JSON description of the
  // pull request.
  req.header.Set("Accept", "application/vnd.github.diff");
  req.header.Set("X-GitHub-Api-Version", "2022-11-28");
  req.max_body = kPullDiffLimit;
  auto resp = forge::forgeHTTP(ctx, std::move(req));
  if (!resp) return Fail(resp.error());
  if (resp->status < 200 || resp->status > 299) {
    return Fail(Error(fmt::format("GitHub answered {} for the diff of #{}", resp->status, number)));
  }
  std::string body = std::move(resp->body);
  // A longer diff is reviewed by its first part only.
  if (body.size() > kPullDiffLimit) body.resize(kPullDiffLimit);
  return body;
}

// ---- routes ----

void Reviews::handleReviewCreate(net::ResponseWriter& w, net::Request& r, const std::string& folder) {
  auto body = runnerkit::DecodeJSONValue(r);
  if (!body || !body->is_object()) {
    (void)runnerkit::WriteErr(w, 400, "bad_request", "invalid JSON body");
    return;
  }
  const std::string scope = base::TrimSpace(body->value("scope", std::string()));
  const base::Json* full = body->find("full");
  // Anything other than the boolean true, such as the string "true", counts as no full sweep.
  const bool sweep = full != nullptr && full->is_bool() && full->as_bool();
  const base::Json* num = body->find("number");
  // A number that is absent or not an integer becomes 0, which the pull scope refuses below.
  const int64_t number = num != nullptr && num->is_integer() ? num->as_int() : 0;
  std::shared_ptr<LiveReview> live;
  if (scope == "pull") {
    if (number <= 0) {
      (void)runnerkit::WriteErr(w, 400, "bad_request", "scope pull needs the number of a pull request");
      return;
    }
    live = startPullReview(folder, number);
  } else if (scope.empty() || scope == "working" || scope == "branch") {
    // An empty scope means the working copy. The reply goes out as soon as the review is started,
    // so clients follow its progress by id.
    live = startReview(folder, scope.empty() ? "working" : scope, sweep);
  } else {
    (void)runnerkit::WriteErr(w, 400, "bad_request", "scope must be working, branch or pull");
    return;
  }
  (void)runnerkit::WriteJSONValue(w, 201, ToJSON(live->snapshot()));
}

void Reviews::handleReviewList(net::ResponseWriter& w, net::Request&) {
  (void)runnerkit::WriteList(w, "reviews", list());
}

void Reviews::handleReviewGet(net::ResponseWriter& w, net::Request& r) {
  auto live = get(r.PathValue("rid"));
  if (!live) {
    (void)runnerkit::WriteErr(w, 404, "not_found", "no such review");
    return;
  }
  (void)runnerkit::WriteJSONValue(w, 200, ToJSON(live->snapshot()));
}

void Reviews::handleReviewCancel(net::ResponseWriter& w, net::Request& r) {
  auto live = get(r.PathValue("rid"));
  if (!live) {
    (void)runnerkit::WriteErr(w, 404, "not_found", "no such review");
    return;
  }
  // Only asks the task to stop. The reply may still show a running stage, as the record changes
  // once the task notices.
  live->cancel();
  (void)runnerkit::WriteJSONValue(w, 200, ToJSON(live->snapshot()));
}

}  // namespace qvl::review
