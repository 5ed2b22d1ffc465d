/*
 * Takes requests for agent runs, records them and executes them as background tasks, a limited
 * number at a time. Start checks a request, settles its driver and account, records the run and
 * takes a ticket in the slot queue; execute waits for the slot, prepares a folder, calls the
 * driver and stores the outcome. Drivers are functions kept by name, filled in by NewDispatcher
 * and used by runs and AskChat alike. cancelMu_ guards a run's move from the waiting list to its
 * cancel hook. Shutdown must finish before the members go, because the tasks hold a pointer to the
 * dispatcher.
 */
#include "runner/internal/workspaces/workspace/dispatcher.hpp"
#include "runner/internal/workspaces/workspace/rooms.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/proc/proc.hpp"
#include "platform/sys/toolpath.hpp"
#include "runner/internal/git/gitrun/gitrun.hpp"
#include "runner/internal/workspaces/agentproc/agentproc.hpp"
#include "runner/internal/capacity/accounts/env.hpp"
#include "runner/internal/capacity/agentprobe/agentprobe.hpp"
#include "runner/internal/workspaces/keyrail/keyrail.hpp"
#include "runner/internal/workspaces/workspace/worktree.hpp"

namespace qvl::workspace {

namespace {

using namespace std::chrono_literals;
using base::Json;

// ErrBadInput marks a refusal that is due to the request itself, as opposed to a failure of the
// runner.
Error input(std::string text) { return Error(std::move(text), ErrBadInput); }

// The drivers whose program is Claude Code, and those whose program is
// Codex: their environments carry the run's account.
bool claudeDriver(std::string_view d) {
  return d == "claude-p" || d == "claude-cli" || d == "claude-cli-ro" || d == "claude-chat";
}
bool codexDriver(std::string_view d) { return d == "codex-cli" || d == "codex-chat"; }

}  // namespace

// ---- small pieces ----

AgentAuthor agentAuthorOf(std::string_view driver, std::string_view model) {
  // The name is built from the driver and the mail address from that name before the model family
  // is added, so one agent keeps one address across its models. Driver "codex-cli" with model
  // "gpt-x" gives the name "Codex (gpt)" and an address that starts with "codex@".
  std::string name;
  if (driver.starts_with("codex")) {
    name = "Codex";
  } else if (driver.starts_with("google") || driver.starts_with("gemini")) {
    name = "Gemini";
  } else if (driver.starts_with("claude")) {
    name = "Claude";
  } else if (driver.empty()) {
    name = "Agent";
  } else {
    // An unknown driver serves as its own name with a capital first letter, "grok-cli" becoming
    // "Grok-cli". The empty driver was handled above, so name[0] exists. The cast to unsigned char
    // is needed because toupper is undefined for negative char values.
    name = std::string(driver);
    name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
  }
  // The part before the @ keeps lower-case letters and digits; other characters become a dash, and
  // dashes at both ends are cut off.
  std::string slug;
  for (char c : base::ToLower(name)) slug.push_back((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ? c : '-');
  while (!slug.empty() && slug.front() == '-') slug.erase(slug.begin());
  while (!slug.empty() && slug.back() == '-') slug.pop_back();
  // A name made of symbols alone is trimmed to nothing, and an address needs something before the
  // @.
  if (slug.empty()) slug = "agent";
  const std::string lower = base::ToLower(model);
  // The first family found wins and ends the search, so the order of this list decides when a
  // model id contains two of them.
  for (std::string_view family : {"opus", "sonnet", "haiku", "fable", "gpt", "gemini"}) {
    if (base::Contains(lower, family)) {
      name += " (" + std::string(family) + ")";
      break;
    }
  }
  return AgentAuthor{.Name = name, .Email = slug + "@" + std::string(kAgentMailDomain)};
}

// Builds the arguments that follow the docker program itself. Options must stand before the image
// and the command after it, as docker reads everything past the image as the container's command.
// For folder /t, one name K and image img the result is: run --rm -i -v /t:/w -w /w -e K img, then
// the command.
std::vector<std::string> boxRunArgvEnv(const std::string& folder, const std::string& image,
                                       const std::vector<std::string>& names,
                                       const std::vector<std::string>& command) {
  std::vector<std::string> argv{"run", "--rm", "-i", "-v", folder + ":/w", "-w", "/w"};
  for (const auto& n : names) {
    // With -e and a bare name docker copies the value from its own environment, so the value does
    // not show up in the argument list.
    argv.push_back("-e");
    argv.push_back(n);
  }
  argv.push_back(image);
  argv.insert(argv.end(), command.begin(), command.end());
  return argv;
}

// The number is drawn and queued under one lock, so the queue is always in rising order. Each
// ticket must be passed to Acquire afterwards: one left in the queue would block everyone behind
// it once it reached the front.
uint64_t FifoSlots::Enqueue() {
  std::lock_guard lock(mu_);
  const uint64_t ticket = next_++;
  queue_.push_back(ticket);
  return ticket;
}

// Waits until a slot is free and this ticket is at the front. The caller's ticket stays in the
// queue for the whole wait, so front() has an element to look at. True means one slot is held and
// must be given back with Release; false means the context ended and nothing is held.
bool FifoSlots::Acquire(const Context& ctx, uint64_t ticket) {
  std::unique_lock lock(mu_);
  // An ended wait never takes a slot, also one that came free meanwhile.
  while (ctx.Done() || !(free_ > 0 && queue_.front() == ticket)) {
    if (ctx.Done()) {
      // The ticket of an ended wait has to leave the queue, from whatever position, or the tickets
      // behind it would never reach the front. The others are woken because one of them may be at
      // the front now.
      queue_.erase(std::find(queue_.begin(), queue_.end(), ticket));
      cv_.notify_all();
      return false;
    }
    // The end of a context does not signal cv_, so the wait wakes every 50 ms to look at
    // ctx.Done() again.
    cv_.wait_for(lock, 50ms);
  }
  // The others are woken after a success too. With two slots free and tickets 4 and 5 waiting, 5
  // may have looked while 4 was still in front; once 4 leaves, 5 can go as well.
  queue_.pop_front();
  --free_;
  cv_.notify_all();
  return true;
}

// Wakes every waiter, not just one: only the front ticket may proceed, and a single wake-up could
// reach a different one, which would go back to waiting.
void FifoSlots::Release() {
  {
    std::lock_guard lock(mu_);
    ++free_;
  }
  cv_.notify_all();
}

// ---- construction ----

std::unique_ptr<Dispatcher> NewDispatcher(Manager m, std::shared_ptr<ResultPoster> poster, std::string claude,
                                          std::string codex, int slots, std::vector<std::string> more) {
  // A slot count below 1 would let no run ever start, so it falls back to 3.
  std::unique_ptr<Dispatcher> d(new Dispatcher(slots < 1 ? 3 : slots));
  d->m_ = std::move(m);
  d->poster_ = std::move(poster);
  // The entries of `more` replace these names by position, and a missing or blank entry keeps the
  // default. With more = {"", "/opt/gemini"} the list below becomes claude, codex, "agy",
  // "/opt/gemini", "grok" and then opencode. The fourth entry, if there is one, is passed on when
  // opencode is looked up.
  const char* defaults[] = {"agy", "gemini", "grok"};
  d->programs_ = {claude, codex};
  for (size_t i = 0; i < 3; ++i) {
    std::string p = i < more.size() ? base::TrimSpace(more[i]) : "";
    d->programs_.push_back(p.empty() ? defaults[i] : p);
  }
  d->programs_.push_back(agentprobe::ResolveAgentBin(more.size() > 3 ? more[3] : "", {"opencode"}));
  d->machineID_ = accounts::newRunAccountMachineID();
  // life_ is the context the background tasks are started under. It lasts until Shutdown calls
  // endLife_.
  auto [life, end] = WithCancel(Context::Background());
  d->life_ = life;
  d->endLife_ = end;

  using drivers::LineFunc;
  // programs_ keeps the two names as they were given, even when empty; the drivers need something
  // to start and fall back to the plain program name.
  const std::string claude_bin = claude.empty() ? "claude" : claude;
  const std::string codex_bin = codex.empty() ? "codex" : codex;
  // The drivers below capture copies of the program paths and not the dispatcher, so they hold no
  // state between calls. What differs per run, such as account, model and environment, reaches
  // them through the context.
  d->drivers_["claude-cli"] = [claude_bin](const Context& ctx, const std::string& dir, const std::string& prompt,
                                           const LineFunc& on_line) {
    return drivers::runClaudeStream(ctx, claude_bin, dir, prompt, "", on_line);
  };
  // Differs from claude-cli only in the "plan" mode it passes on. Start switches a read-only
  // claude-cli request to this driver.
  d->drivers_["claude-cli-ro"] = [claude_bin](const Context& ctx, const std::string& dir, const std::string& prompt,
                                              const LineFunc& on_line) {
    return drivers::runClaudeStream(ctx, claude_bin, dir, prompt, "plan", on_line);
  };
  d->drivers_["claude-resume"] = [claude_bin](const Context& ctx, const std::string& dir, const std::string& prompt,
                                              const LineFunc& on_line) {
    return drivers::runClaudeResume(ctx, claude_bin, dir, prompt, on_line);
  };
  d->drivers_["claude-chat"] = [claude_bin](const Context& ctx, const std::string& dir, const std::string& prompt,
                                            const LineFunc& on_line) {
    return drivers::runClaudeChat(ctx, claude_bin, dir, prompt, on_line);
  };
  // This driver ignores the line callback, so nothing it prints reaches the run's events while it
  // works; the caller gets the result at the end. It also has to fetch the run's environment
  // itself, and fails before starting anything if that cannot be built.
  d->drivers_["claude-p"] = [claude_bin](const Context& ctx, const std::string& dir, const std::string& prompt,
                                         const LineFunc&) {
    drivers::Claude c;
    c.Bin = claude_bin;
    c.WorkDir = dir;
    auto env = drivers::ClaudeRunEnv(ctx);
    if (!env) return Result<Json>(Fail(env.error()));
    c.Env = std::move(*env);
    return c.Execute(ctx, Json{{"instruction", prompt}});
  };
  d->drivers_["codex-cli"] = [codex_bin](const Context& ctx, const std::string& dir, const std::string& prompt,
                                         const LineFunc& on_line) {
    drivers::Codex c;
    c.Bin = codex_bin;
    c.WorkDir = dir;
    c.Sandbox = "workspace-write";
    auto env = drivers::CodexRunEnv(ctx);
    if (!env) return Result<Json>(Fail(env.error()));
    c.Env = std::move(*env);
    return c.ExecutePrompt(ctx, prompt, on_line);
  };
  d->drivers_["codex-chat"] = [codex_bin](const Context& ctx, const std::string& dir, const std::string& prompt,
                                          const LineFunc& on_line) {
    return drivers::runCodexChat(ctx, codex_bin, dir, prompt, on_line);
  };
  // The indices follow the order in which programs_ was filled above: 0 claude, 1 codex, 2 to 4
  // the three defaults or their replacements, 5 opencode. A new program has to go at the end or
  // these lines must change with it.
  const std::string agy = d->programs_[2];
  const std::string gemini = d->programs_[3];
  const std::string grok = d->programs_[4];
  const std::string opencode = d->programs_[5];
  d->drivers_["google-cli"] = [agy, gemini](const Context& ctx, const std::string& dir, const std::string& prompt,
                                            const LineFunc& on_line) {
    return drivers::runGoogle(ctx, agy, gemini, dir, prompt, on_line);
  };
  d->drivers_["google-chat"] = [agy, gemini](const Context& ctx, const std::string& dir, const std::string& prompt,
                                             const LineFunc& on_line) {
    return drivers::runGoogleChat(ctx, agy, gemini, dir, prompt, on_line);
  };
  d->drivers_["grok-cli"] = [grok](const Context& ctx, const std::string& dir, const std::string& prompt,
                                   const LineFunc& on_line) { return drivers::runGrok(ctx, grok, dir, prompt, on_line); };
  d->drivers_["grok-chat"] = [grok](const Context& ctx, const std::string& dir, const std::string& prompt,
                                    const LineFunc& on_line) {
    return drivers::runGrokChat(ctx, grok, dir, prompt, on_line);
  };
  // Registers two names over one function; the flag is captured by value, so each entry keeps its
  // own.
  for (const bool chat : {false, true}) {
    d->drivers_[chat ? "opencode-local-chat" : "opencode-local"] =
        [opencode, chat](const Context& ctx, const std::string& dir, const std::string& prompt,
                         const LineFunc& on_line) {
          return drivers::runOpenCodeLocal(ctx, opencode, dir, prompt, drivers::ModelOf(ctx), chat, on_line);
        };
  }
  // Registers "api-byok" and "api-sdk". The rail is copied into a string of the closure, which
  // therefore does not depend on the loop variable.
  for (const char* rail : {"byok", "sdk"}) {
    d->drivers_[std::string("api-") + rail] = [rail = std::string(rail)](const Context& ctx, const std::string& dir,
                                                                         const std::string& prompt,
                                                                         const LineFunc& on_line) {
      return keyrail::runKeyRail(ctx, rail, dir, prompt, on_line);
    };
  }
  return d;
}

// The tasks use `this`, so they must have ended before the members are destroyed.
Dispatcher::~Dispatcher() { Shutdown(); }

// The first caller ends the runs and waits for them. A later or concurrent caller only waits, so
// by the time any call returns the tasks are through, and the destructor may follow an explicit
// Shutdown.
void Dispatcher::Shutdown() {
  // Marked before anything is ended: an execution that sees its context
  // end from here on leaves its record to the next start.
  if (stopping_.exchange(true)) {
    (void)tasks_.Wait();
    return;
  }
  // Ending life_ does not reach the runs: Start detaches their contexts from it and from the
  // caller. That is why the waiting runs and the executing ones are cancelled one by one below.
  if (endLife_) endLife_();
  {
    std::lock_guard c(cancelMu_);
    for (auto& [_, cancel] : waiting_) cancel();
  }
  // Every run that executes has a hook; the others have none.
  for (const auto& run : reg_.list()) (void)reg_.invokeCancel(run.ID);
  (void)tasks_.Wait();
}

Result<> Dispatcher::RestoreHistory(const std::string& folder) { return reg_.restoreHistory(folder); }

std::vector<Json> Dispatcher::Runs() const {
  std::vector<Run> runs = reg_.list();
  // Sorted by id, so the output does not depend on the order the registry lists them in.
  std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.ID < b.ID; });
  std::vector<Json> out;
  out.reserve(runs.size());
  for (const auto& r : runs) out.push_back(ToJSON(r));
  return out;
}

std::optional<Error> Dispatcher::HistoryErr() const { return reg_.historyError(); }

int Dispatcher::activeRuns() const { return reg_.active(); }

// ---- Start ----

Result<std::optional<Run>> Dispatcher::taskStart(RunRequest& req) {
  // Start calls this with startMu_ held and with Base or Continue set. An empty optional means a
  // new worktree that begins at Base; a run means its branch and tree are to be used again. Both
  // need a tree the run can keep, which rules out other isolations, throw-away trees and rooms.
  if (req.Isolation != "worktree" || req.disposeWorktree || req.Room) {
    return Fail(input("base and continue need a worktree run"));
  }
  if (!req.Base.empty()) {
    if (!req.Continue.empty()) {
      return Fail(input("give base or continue, not both: a follow-up keeps its task's branch"));
    }
    // The ref ends up as an argument to git, so it is checked before the run is recorded.
    if (auto r = validRef(req.Base); !r) return Fail(r.error());
    return std::optional<Run>();
  }
  const std::string& id = req.Continue;
  auto prev = reg_.get(id);
  if (!prev) return Fail(input("run " + id + " is not known to this runner (it restarted, or the run was pruned)"));
  if (prev->RepoID != req.RepoID) return Fail(input("run " + id + " belongs to another repo"));
  const bool unreviewed = prev->Interrupted && !prev->InterruptionReviewedAt;
  // A review counts only for the state that was looked at: the request must name this run and
  // carry the same UpdatedAt. If the record changed after the caller read it, the times differ and
  // the caller has to look again.
  const bool review_matches = req.ReviewedRun && req.ReviewedRun->ID == prev->ID &&
                              req.ReviewedRun->UpdatedAt.UnixNano() == prev->UpdatedAt.UnixNano() &&
                              req.ReviewedRun->UpdatedAt.Unix() == prev->UpdatedAt.Unix();
  // An incomplete history is refused even with a matching review, while an interruption alone can
  // be cleared by one.
  if (!prev->HistoryError.empty() || (unreviewed && !review_matches)) {
    return Fail(input("run " + id +
                      " has an unknown execution outcome or incomplete history: inspect its worktree and effects "
                      "before continuing"));
  }
  if (prev->Status == kQueued || prev->Status == kRunning) {
    return Fail(input("run " + id + " is still running: stop it or wait for it"));
  }
  if (prev->Isolation != "worktree" || prev->WorktreePath.empty() || prev->Branch.empty()) {
    return Fail(input("run " + id + " has no tree of its own to continue in"));
  }
  // A record can outlive its folder, for example after Prune, so the path on record is no proof
  // that the tree is there.
  if (auto info = base::Stat(prev->WorktreePath); !info || !info->is_dir) {
    return Fail(input("the tree of run " + id + " is gone"));
  }
  // Follow-ups share one tree, so the status of the named run is not enough. If B continues A and
  // is still working, a second request to continue A is refused here because B has the same path.
  for (const auto& other : reg_.list()) {
    if (other.WorktreePath == prev->WorktreePath && (other.Status == kQueued || other.Status == kRunning)) {
      return Fail(input("this task is already running (" + other.ID + "): stop it or wait for it"));
    }
  }
  // Recorded last, so a request refused by one of the checks above does not leave the interruption
  // marked as reviewed.
  if (unreviewed) {
    if (auto r = reg_.reviewInterruption(prev->ID, prev->UpdatedAt); !r) return Fail(r.error());
  }
  return std::optional<Run>(std::move(*prev));
}

void Dispatcher::SetStopped(std::function<bool()> stopped) {
  std::lock_guard lock(stoppedMu_);
  stopped_ = std::move(stopped);
}

// Checks come first, then the part under startMu_: looking for a duplicate, recording the run,
// queueing it and launching its task. It returns without waiting for the execution, so a later
// failure shows up in the run's record and not in this result. `req` is taken by value because
// several steps rewrite it.
Result<Run> Dispatcher::Start(const Context& ctx, RunRequest req) {
  if (stopping_.load()) return Fail(Error("the runner is stopping"));
  {
    std::function<bool()> stopped;
    {
      // The callback is copied under the lock and called outside it, so one that is slow or calls
      // SetStopped itself does not block on stoppedMu_.
      std::lock_guard lock(stoppedMu_);
      stopped = stopped_;
    }
    if (stopped && stopped()) return Fail(Error(std::string(kRefusedByStop)));
  }
  if (!req.TaskSource.empty() && req.TaskSource != "board" && req.TaskSource != "orchestrator") {
    return Fail(input("taskSource must be board or orchestrator"));
  }
  if (req.RepoID.empty()) return Fail(input("repoId is required"));
  if (req.Scope.Instruction.empty()) return Fail(input("scope.instruction is required"));
  if (req.Isolation.empty()) req.Isolation = "worktree";
  if (req.Isolation == "container") {
    if (req.Driver != "claude-cli" && req.Driver != "claude-cli-ro") {
      return Fail(input("container isolation knows only 'claude-cli' and 'claude-cli-ro' so far"));
    }
  } else if (req.Isolation != "worktree" && req.Isolation != "inplace") {
    return Fail(input("isolation must be 'worktree', 'inplace', or 'container'"));
  }
  if (!req.Model.empty() && !drivers::validModelID(req.Model)) {
    return Fail(input("model must be a plain model id (letters, digits and . _ : - /)"));
  }
  // A resume turn reaches the dispatcher only through a session turn,
  // which puts the conversation into the context.
  if (req.Driver == "claude-resume" && drivers::ResumeTurnOf(ctx) == nullptr) {
    return Fail(input("driver 'claude-resume' runs only through POST /workspaces/{id}/sessions/{sid}/turn"));
  }
  // The provider account.
  const bool auto_route = req.Driver == "auto" || (req.Driver.empty() && req.Route && req.Route->Mode == "auto");
  if (auto r = bindRunAccount(req); !r) return Fail(r.error());
  // Automatic routing: the router picks among the connections whose name
  // is a driver of this runner.
  std::optional<std::vector<broker::ProviderSnapshot>> snaps;
  std::string route_decision;
  if (auto_route) {
    if (!broker_.router || !broker_.snapshots) return Fail(input("auto routing is not configured on this runner"));
    // Kept in `snaps` so that the reserve check further down judges by the same snapshots the
    // router saw.
    snaps = broker_.snapshots(ctx);
    broker::WorkIntent intent;
    if (req.Route) {
      intent.Latency = req.Route->Latency;
      intent.ProviderAllowlist = req.Route->ProviderAllowlist;
      intent.Overage = req.Route->Overage;
    }
    // Tells the router which driver a connection leads to and whether this runner has it. The two
    // names are the same here, so a connection without a driver of that name is reported as not
    // available.
    auto [decision, err] = broker_.router->Decide(intent, *snaps, [this](std::string_view conn) {
      return std::pair<std::string, bool>(std::string(conn), drivers_.contains(conn));
    });
    if (err) return Fail(input(err->Message()));
    req.Driver = decision.Selected;
    route_decision = decision.ID;
  }
  if (req.Driver.empty()) req.Driver = "claude-cli";
  // Read-only is enforced in one of two ways: claude-cli has a read-only sibling, while a driver
  // without an -ro or -chat suffix works in a worktree that is thrown away at the end. A read-only
  // codex-cli request for "inplace" therefore becomes a disposable worktree run, and its edits go
  // with the tree.
  if (req.ReadOnly && req.Driver == "claude-cli") req.Driver = "claude-cli-ro";
  if (req.ReadOnly && !base::HasSuffix(req.Driver, "-ro") && !base::HasSuffix(req.Driver, "-chat")) {
    req.Isolation = "worktree";
    req.disposeWorktree = true;
  }
  // Checked after the default, the routing and the read-only switch, so it is the final name that
  // is tested. execute relies on this when it looks the driver up.
  if (!drivers_.contains(req.Driver)) return Fail(input("unknown driver: " + req.Driver));
  if (req.ClientTools.is_array() && !req.ClientTools.empty()) {
    if (req.Driver != "claude-chat" && req.Driver != "codex-chat") {
      return Fail(input("clientTools are served only on the claude-chat and codex-chat drivers"));
    }
    // The definitions are parsed and validated here only to refuse a bad request before a run
    // exists; execute parses them again for the bridge.
    auto defs = clichat::FromJSON(req.ClientTools);
    if (!defs) return Fail(input(defs.error().Message()));
    if (auto v = clichat::Validate(*defs); !v) return Fail(input(v.error().Message()));
  }
  // The window reserve: shares of the connection promised to other people.
  // With nothing promised the snapshots are not even read.
  if (reserve_ && broker_.snapshots && !reserve_->Empty()) {
    if (!snaps) snaps = broker_.snapshots(ctx);
    const std::string why = reserve_->Blocked(accounts::runConnection(req.Driver, req.boundAccount), *snaps);
    if (!why.empty()) return Fail(input(why));
  }
  if (auto d = m_.dir(req.RepoID); !d) {
    return Fail(d.error());
  } else if (auto info = base::Stat(*d); !info || !info->is_dir) {
    // Refused at the door, not queued to fail later in the worktree step.
    return Fail(Error(std::string(kWorkspaceNotFound), ErrNotExist));
  }

  // Held until Start returns. Looking for a running duplicate and adding the new run must be one
  // step, or two simultaneous requests for the same task could both find nothing and both start.
  // It also makes the order of records and the order of slot tickets agree.
  std::lock_guard lock(startMu_);
  const bool top = !req.Node || req.Node->Depth == 0;
  // Only a plain first run of a task is compared with the runs on record. Follow-ups, variants,
  // room runs, throw-away runs and nodes below the top may run beside others of the same task.
  if (!req.TaskID.empty() && req.Continue.empty() && req.VariantOf.empty() && !req.Room && !req.disposeWorktree &&
      req.Isolation == "worktree" && top) {
    for (const auto& r : reg_.list()) {
      if (r.RepoID != req.RepoID || r.TaskID != req.TaskID || r.TaskSource != req.TaskSource ||
          !r.VariantOf.empty()) {
        continue;
      }
      const bool r_top = !r.Node || r.Node->Depth < 1;
      // A run deeper in the node tree does not stand for the task as a whole, unless it continues
      // another run.
      if (!r_top && r.Continues.empty()) continue;
      if (r.Interrupted && !r.InterruptionReviewedAt) {
        return Fail(input(
            "this task has an unknown execution outcome: inspect its previous work and effects before starting it "
            "again"));
      }
      if (r.Status == kQueued || r.Status == kRunning) {
        // Asking twice for the same task with the same account gives back the run already in
        // progress, with nothing new recorded, reserved or queued. With a different account that
        // would hide which account does the work, so it is refused.
        if (r.AccountID == req.AccountID && r.MachineID == req.MachineID) return r;
        return Fail(input("This task is already running with another account. Open that run before starting again."));
      }
    }
  }
  std::optional<Run> prev;
  if (!req.Base.empty() || !req.Continue.empty()) {
    auto p = taskStart(req);
    if (!p) return Fail(p.error());
    prev = std::move(*p);
  }
  std::string instruction = req.Scope.Instruction;
  if (prev) {
    // Without this a follow-up of a run with a chosen account would quietly go on under the
    // runner's default one.
    if (!prev->AccountID.empty() && req.AccountID.empty()) {
      return Fail(input("Choose an account explicitly to continue this run."));
    }
    // The task is inherited when the request names none, and its source only when the task is the
    // same. If the earlier run was task T1 from the board and the request names T2 without a
    // source, the source stays empty.
    if (req.TaskID.empty()) req.TaskID = prev->TaskID;
    if (req.TaskID == prev->TaskID && req.TaskSource.empty()) req.TaskSource = prev->TaskSource;
    if (prev->Interrupted) {
      instruction =
          "The previous run was interrupted and its outcome was explicitly reviewed. Treat earlier instructions and "
          "saved work as context; do not replay their external effects. Execute only the new follow-up.\n\n" +
          instruction;
    }
  }
  Run run;
  run.RepoID = req.RepoID;
  run.Scope = req.Scope;
  run.Scope.Instruction = instruction;
  run.Isolation = req.Isolation;
  run.AccountID = req.AccountID;
  run.MachineID = req.MachineID;
  run.Driver = req.Driver;
  run.TaskID = req.TaskID;
  run.TaskSource = req.TaskSource;
  run.VariantOf = req.VariantOf;
  run.RouteDecisionID = route_decision;
  run.Node = req.Node;
  run.Continues = req.Continue;
  // execute reads the branch and path back from this record. Keeping the first BaseCommit means
  // the change counts of a follow-up cover the task's work since its tree was made, not just the
  // last turn.
  if (prev) {
    run.Branch = prev->Branch;
    run.WorktreePath = prev->WorktreePath;
    run.BaseCommit = prev->BaseCommit;
  }
  // Nothing has been reserved or queued yet, so a failure to record leaves nothing to undo.
  auto added = reg_.add(std::move(run));
  if (!added) return Fail(Wrap(added.error(), "record run before start"));
  // execute builds the prompt from the request and not from the record, so the note about an
  // interruption has to be in both.
  req.Scope.Instruction = instruction;
  // In flight on its connection from now until its execution ends.
  if (broker_.router) broker_.router->Reserve(accounts::runConnection(req.Driver, req.boundAccount));

  // The run keeps the caller's values but not its cancellation; it ends
  // through Cancel or with the dispatcher.
  auto [exec_ctx, cancel] = WithCancel(WithoutCancel(ctx));
  {
    // The two sets have different lifetimes: waiting_ holds the run until it gets its slot or
    // gives up, executing_ until its task is done. Prune waits on the second.
    std::lock_guard c(cancelMu_);
    waiting_[added->ID] = cancel;
    executing_.insert(added->ID);
  }
  const std::string id = added->ID;
  // The place in the slot queue is taken now, so runs get their slots in
  // the order they were started.
  const uint64_t ticket = free_slots_.Enqueue();
  // The id leaves executing_ only after execute has returned and its guards have run, so a Prune
  // woken by ended_ finds no one at work in the tree. The context the task group passes in is
  // ignored in favour of exec_ctx.
  auto task = [this, exec_ctx = exec_ctx, cancel = cancel, id, ticket, req = std::move(req)](const Context&) mutable {
    execute(exec_ctx, id, ticket, std::move(req));
    cancel();
    {
      std::lock_guard c(cancelMu_);
      executing_.erase(id);
    }
    ended_.notify_all();
    return Result<>(Ok());
  };
  tasks_.Go(life_, "fleet/run", std::move(task));
  return *added;
}

// ---- execution ----

Result<> Dispatcher::bindRunAccount(RunRequest& req) const {
  // Account and machine go together: neither means the default account, one alone is refused. The
  // machine must be this one, since the account is read here. It runs before routing and before
  // the default driver is filled in, so it judges the driver as the request named it.
  if (req.AccountID.empty() && req.MachineID.empty()) return Ok();
  if (req.AccountID.empty() || req.MachineID.empty()) return Fail(input(std::string(accounts::kChooseBoth)));
  if (!machineID_ || req.MachineID != machineID_()) return Fail(input(std::string(accounts::kOtherComputer)));
  const std::string_view provider = accounts::runAccountProvider(req.Driver);
  if (provider.empty() || (req.Route && req.Route->Mode == "auto") || req.Isolation == "container") {
    return Fail(input(std::string(accounts::kUnsupportedCLI)));
  }
  std::optional<ProviderAccount> acct = accounts::readRunAccount(req.AccountID);
  if (!acct || acct->Provider != provider) return Fail(input(std::string(accounts::kUnavailable)));
  // From here on boundAccount, and not the id, decides which connection the run counts on and
  // which environment it gets.
  req.boundAccount = std::move(acct);
  return Ok();
}

// bindRunAccount checked the account at Start, but the run may have waited a long time for a slot,
// so execute asks again just before using it. A run without a bound account passes.
Result<> Dispatcher::checkRunAccount(const RunRequest& req) const {
  if (!req.boundAccount) return Ok();
  if (!machineID_ || req.MachineID != machineID_()) return Fail(Error(std::string(accounts::kComputerChanged)));
  return accounts::validateRunAccount(*req.boundAccount);
}

Result<std::vector<std::string>> Dispatcher::driverEnv(const Context& ctx, const RunRequest& req) const {
  if (claudeDriver(req.Driver) || req.Isolation == "container") {
    return accounts::claudeRunEnv(ctx, agentproc::AgentEnv());
  }
  if (codexDriver(req.Driver)) {
    auto env = accounts::codexRunEnv(ctx);
    if (!env) return Fail(env.error());
    // An empty list means there is no environment particular to an account, so Codex gets the same
    // one as the other drivers.
    if (env->empty()) return agentproc::AgentEnv();
    return env;
  }
  return agentproc::AgentEnv();
}

// Works from the event lines that on_line stored during the run, so it can only be called once the
// driver has returned.
void Dispatcher::recordUsage(const std::string& id, base::Time start, base::Time end, std::string_view outcome,
                             const RunRequest& req) {
  const broker::Observation seen = broker::Observe(req.Driver, reg_.events(id));
  broker::UsageEvent ev;
  // The end time in nanoseconds is part of the id: run r7 that ends at 1700000000000000000 is
  // recorded as "r7@1700000000000000000".
  ev.ID = fmt::format("{}@{}", id, end.UnixNano());
  ev.RunID = id;
  ev.ConnectionID = accounts::runConnection(req.Driver, req.boundAccount);
  ev.Provider = seen.Provider;
  ev.Surface = "headless_cli";
  // The model the agent reported is preferred, because the requested one may be empty or an alias.
  ev.Model = seen.Model.empty() ? req.Model : seen.Model;
  ev.RepoID = req.RepoID;
  ev.StartedAt = start.UTC();
  ev.FinishedAt = end.UTC();
  ev.DurationMs = std::chrono::duration_cast<std::chrono::milliseconds>(end.Sub(start)).count();
  ev.InputTokens = seen.InputTokens;
  ev.OutputTokens = seen.OutputTokens;
  ev.CachedInputTokens = seen.CachedInputTokens;
  ev.CacheWriteTokens = seen.CacheWriteTokens;
  ev.EquivalentAPICostUSD = seen.EquivalentAPICostUSD;
  // The basis is set only along with a cost, so an event without one does not claim to have a
  // source for it.
  if (seen.EquivalentAPICostUSD) ev.CostBasis = "cli_reported";
  ev.PromptHash = drivers::promptHashOf(req.Driver);
  ev.ResultStatus = std::string(outcome);
  ev.Source = seen.Source;
  ev.Confidence = seen.Confidence;
  reg_.setUsage(id, ev.ConnectionID, ev.Model, ev.InputTokens, ev.OutputTokens, ev.CachedInputTokens, ev.DurationMs,
                ev.Source);
  // A failed append leaves the run's own record with its usage.
  if (broker_.ledger) (void)broker_.ledger->Append(ev);
}

void Dispatcher::reportCapacity(std::string_view outcome, const Json& result, const std::optional<Error>& err,
                                const RunRequest& req) {
  if (!broker_.capacity) return;
  // A run whose account changed meanwhile says nothing about that account.
  if (req.boundAccount && !accounts::validateRunAccount(*req.boundAccount)) return;
  const std::string conn = accounts::runConnection(req.Driver, req.boundAccount);
  if (outcome == kSucceeded) {
    broker_.capacity->ReportSuccess(conn);
    return;
  }
  // The driver's own error comes first, then the "error" field of its result, turned into JSON
  // text when it is not a string. If there is neither, the text stays empty and the failure is
  // still reported.
  std::string text;
  if (err) {
    text = err->Message();
  } else if (const Json* e = result.is_object() ? result.find("error") : nullptr; e != nullptr && !e->is_null()) {
    text = e->is_string() ? e->as_string() : base::Marshal(*e);
  }
  (void)broker_.capacity->ReportFailure(conn, text);
  // A limit is noted for the account that was used: the bound one if there is one, otherwise the
  // default account of the two CLI connections. Failures on other connections go no further than
  // the report above.
  if (req.boundAccount) {
    accounts::noteRunAccountLimit(*req.boundAccount, text);
  } else if (conn == "claude-cli") {
    accounts::noteAccountLimit("claude", text);
  } else if (conn == "codex-cli") {
    accounts::noteAccountLimit("codex", text);
  }
}

// Must come after commitAll. git diff against a commit leaves out untracked files, so a file the
// agent created counts only once it is committed. A run without a BaseCommit, such as one in a
// room, gets no counts.
void Dispatcher::countChanges(const Context& ctx, const std::string& id, const std::string& dir) {
  auto run = reg_.get(id);
  if (!run || run->BaseCommit.empty()) return;
  auto out = gitrun::gitDiffOut(ctx, dir, {"diff", "--numstat", run->BaseCommit});
  if (!out) return;
  const gitrun::Numstat stat = gitrun::parseNumstat(*out);
  RunChanges c;
  // One entry per file: 3 added and 1 deleted in one file plus 10 added in another gives Files 2,
  // Added 13 and Deleted 1.
  c.Files = static_cast<int>(stat.size());
  for (const auto& [_, ad] : stat) {
    c.Added += static_cast<int>(ad.first);
    c.Deleted += static_cast<int>(ad.second);
  }
  reg_.setChanges(id, c);
}

namespace {

// Commits everything in `dir` as the agent; the short commit id, or "" when
// there was nothing to commit or the commit failed.
std::string commitAll(const Context& ctx, const std::string& dir, const std::string& message,
                      const AgentAuthor& author) {
  // Porcelain output is empty for a clean tree. Stopping here avoids calling git commit with
  // nothing to commit, which would fail.
  gitrun::Text status = gitrun::gitOut(ctx, dir, 30s, {"status", "--porcelain"});
  if (!status || status.text.empty()) return "";
  std::vector<std::string> env;
  // A repository without an identity of its own commits as the runner.
  if (gitrun::Text email = gitrun::gitOut(ctx, dir, 30s, {"config", "user.email"}); !email || email.text.empty()) {
    // This sets the committer only; the author is given with --author in either case. With an
    // identity in the repository `env` stays empty and git uses that one.
    env = {"GIT_COMMITTER_NAME=" + std::string(kCommitterName), "GIT_COMMITTER_EMAIL=" + std::string(kCommitterEmail)};
  }
  if (!gitrun::gitExecEnv(ctx, dir, 30s, env, {"add", "-A"})) return "";
  if (!gitrun::gitExecEnv(ctx, dir, 30s, env,
                          {"commit", "-m", message, "--author=" + author.Name + " <" + author.Email + ">"})) {
    return "";
  }
  // The commit already exists at this point, so an empty answer here means only that its id could
  // not be read.
  gitrun::Text head = gitrun::gitOut(ctx, dir, 30s, {"rev-parse", "--short", "HEAD"});
  return head ? head.text : "";
}

// Claude Code in a container over the run's folder.
Result<Json> boxDriver(const Context& ctx, const std::string& dir, const std::string& prompt, bool read_only,
                       const drivers::LineFunc& on_line) {
  const std::string docker = sys::toolpath::Find({"docker"});
  if (docker.empty()) return Failf("box needs docker on this machine, and there is none");
  // BOX_IMAGE chooses the image, and unset or blank means the default. The image has to contain a
  // program named claude, since that is the command run in it.
  std::string image = base::TrimSpace(proc::Getenv("BOX_IMAGE"));
  if (image.empty()) image = "ubuntu:24.04";
  std::vector<std::string> command{"claude"};
  for (auto& a : drivers::claudeStreamArgs(read_only ? "plan" : "")) command.push_back(std::move(a));
  // Only the bought access's variables reach the container, by name; docker
  // reads their values from its own environment.
  std::vector<std::string> env = drivers::AgentEnvOf(ctx);
  std::vector<std::string> argv{docker};
  for (auto& a : boxRunArgvEnv(dir, image, accounts::boughtEnvNames(env), command)) argv.push_back(std::move(a));
  // The prompt travels on standard input, which is why the container is started with -i.
  auto out = agentproc::Stream(
      ctx, agentproc::Command{.argv = std::move(argv), .dir = dir, .env = std::move(env), .stdin_data = prompt},
      on_line);
  if (!out) return Fail(out.error());
  Json result = drivers::parseStreamResult(out->lines);
  drivers::applyEnd(result, *out);
  return result;
}

}  // namespace

// Runs on a background task, one call per run. Cleanup lies in guard objects, which end in reverse
// order of declaration on every return: the tools bridge closes, the throw-away tree is removed,
// then the wake lock, the slot and the in-flight count are given back. A tree is thus gone before
// the next run gets the slot. Keep that order when adding a guard.
void Dispatcher::execute(const Context& ctx, const std::string& id, uint64_t ticket, RunRequest req) {
  // The run leaves its connection's in-flight count however execution
  // ends, also when it never got a slot.
  struct InFlight {
    // Start reserved under the name runConnection gives for this driver and account. Release uses
    // the same inputs, so the count goes down on the connection where it went up. The pointer is
    // null when there is no router.
    broker::Router* router;
    std::string conn;
    ~InFlight() {
      if (router != nullptr) router->Release(conn);
    }
  } in_flight{broker_.router.get(), accounts::runConnection(req.Driver, req.boundAccount)};
  // 1. A slot, in the order the runs began to wait; a run cancelled while
  // it waits never starts.
  if (!free_slots_.Acquire(ctx, ticket)) {
    std::lock_guard c(cancelMu_);
    waiting_.erase(id);
    // A run the runner's stop kept from its slot stays queued: the next
    // start says it never began.
    if (!stopping_.load()) reg_.markDriverExited(id);
    return;
  }
  struct SlotGuard {
    FifoSlots& s;
    ~SlotGuard() { s.Release(); }
  } slot{free_slots_};
  // 2. The machine stays awake for as long as the run holds its slot.
  awake_.Acquire();
  struct AwakeGuard {
    wake::Awake& a;
    ~AwakeGuard() { a.Release(); }
  } awake{awake_};
  // 3. From here on Cancel reaches the driver through this context. The
  // run leaves the waiting list and takes its cancel in one step: a Cancel
  // in between would find it in neither and answer that no such run is
  // going on.
  auto [run_ctx, cancel_fn] = WithCancel(ctx);
  {
    std::lock_guard c(cancelMu_);
    waiting_.erase(id);
    // The stop came as the slot did: the run stays as it waited.
    if (stopping_.load()) return;
    // A Cancel may have come after Acquire succeeded but before this lock, while the run was still
    // in waiting_. It has set the status by then, and going on would overwrite it with running.
    if (auto r = reg_.get(id); r && r->Status == kCancelled) {
      reg_.markDriverExited(id);
      return;
    }
    reg_.setCancel(id, cancel_fn);
  }
  reg_.setStatus(id, kRunning, "");
  // Whether the runner's stop cut this run short: its record then stays
  // as the stop found it, and the next start reads it as interrupted.
  const auto cut_by_stop = [&] { return stopping_.load() && run_ctx.Done(); };
  // The end of a run from here on. It takes cancelMu_ itself, so the caller must not hold it. The
  // status is written and the hook removed under one lock, so a Cancel finds either a run still
  // going or none.
  const auto finish = [&](std::string_view status, std::string_view error) {
    std::lock_guard c(cancelMu_);
    // Only a failure is put down to the stop; a run that still succeeded while the runner was
    // stopping is recorded as such.
    if (status == kFailed && cut_by_stop()) {
      reg_.setCancel(id, nullptr);
      return;
    }
    reg_.setStatus(id, status, error);
    reg_.setCancel(id, nullptr);
    // No agent of this run is left: one that never started (a step before
    // the driver failed, or a cancel cut it short) included, so a restart
    // does not read the run as interrupted.
    reg_.markDriverExited(id);
  };

  // 4. The bound account, checked again; 5. the run's context carries it.
  if (auto r = checkRunAccount(req); !r) {
    finish(kFailed, r.error().Message());
    return;
  }
  Context dctx = accounts::withRunAccount(run_ctx, req.boundAccount);

  auto ws = m_.dir(req.RepoID);
  if (!ws) {
    finish(kFailed, ws.error().Message());
    return;
  }
  // The repository folder itself is the default and remains the working folder for an "inplace"
  // run, which matches none of the cases below.
  std::string work = *ws;
  std::string branch = req.Branch;
  std::string dispose;  // a throw-away worktree, removed at the end
  if (req.Room && req.Isolation == "worktree") {
    // The participant's own worktree, shared by every run it makes in the
    // room; the path is left out of the run's record so that pruning the
    // run never removes it (the sweep and a release do).
    auto room = m_.EnsureRoomWorktree(run_ctx, req.RepoID, req.Room->Topic, req.Room->Participant);
    if (!room) {
      finish(kFailed, "room worktree: " + room.error().Message());
      return;
    }
    work = room->Path;
    branch = room->Branch;
    reg_.setMeta(id, branch, "");
  } else if (!req.Continue.empty()) {
    // Start copied the path and branch of the earlier run into this run's record, so no worktree
    // is made.
    auto run = reg_.get(id);
    work = run ? run->WorktreePath : work;
    branch = run ? run->Branch : branch;
  } else if (req.Isolation == "worktree" || req.Isolation == "container") {
    // The run's id makes the path unique. Only the parent folder is created, as git makes the last
    // part itself.
    const std::string path = base::Join(m_.Root, kWorktreesDir, req.RepoID, id);
    (void)base::MkdirAll(base::Dir(path), 0755);
    if (req.disposeWorktree) {
      if (auto r = worktreeAddDetached(run_ctx, *ws, path); !r) {
        finish(kFailed, "worktree add: " + r.error().Message());
        return;
      }
      reg_.setMeta(id, "", path);
      // Set only after the worktree was added, so a failed add leaves the disposer below with an
      // empty path and nothing to remove.
      dispose = path;
      branch.clear();
    } else {
      // The default branch contains the run's id, so run r7 works on "qx/run/r7" and does not
      // collide with another run's branch.
      if (branch.empty()) branch = "qx/run/" + id;
      auto added = req.Base.empty() ? worktreeAdd(run_ctx, *ws, path, branch)
                                    : worktreeAddFrom(run_ctx, *ws, path, branch, req.Base);
      if (!added) {
        finish(kFailed, "worktree add: " + added.error().Message());
        return;
      }
      reg_.setMeta(id, branch, path);
      // Read before the agent starts, so its commits count as changes. If reading fails the base
      // stays empty and countChanges skips the run.
      if (gitrun::Text head = gitrun::gitOut(run_ctx, path, 30s, {"rev-parse", "HEAD"}); head) {
        reg_.setBase(id, base::TrimSpace(head.text));
      }
    }
    work = path;
  }
  // The throw-away worktree goes whatever happens, even after a cancel.
  struct Disposer {
    // Holds references, so `ws` and `dispose` must be declared before it. An empty path means the
    // run's folder is to be kept.
    const Manager& m;
    const std::string& ws;
    const std::string& path;
    ~Disposer() {
      if (!path.empty()) (void)worktreeRemove(Context::Background(), ws, path, true);
    }
  } disposer{m_, *ws, dispose};

  // 7. The prompt, the model and the driver.
  const std::string prompt = drivers::promptFor(req.Driver, req.Scope.Instruction);
  if (!req.Model.empty()) dctx = drivers::WithModel(dctx, req.Model);
  drivers::Driver driver;
  if (req.Isolation == "container") {
    const bool ro = req.Driver == "claude-cli-ro";
    driver = [ro](const Context& c, const std::string& dir, const std::string& p, const drivers::LineFunc& on_line) {
      return boxDriver(c, dir, p, ro, on_line);
    };
  } else {
    // Start has refused names that are not in the map, so at() finds an entry. A container run
    // does not use the map, because its agent is started through docker.
    driver = drivers_.at(req.Driver);
  }
  // The window's tools, served for as long as the run executes.
  std::shared_ptr<clichat::Bridge> bridge;
  if (req.ClientTools.is_array() && !req.ClientTools.empty()) {
    auto defs = clichat::FromJSON(req.ClientTools);
    // What the bridge reports goes into the same event list as the agent's output. The id is
    // captured by value, since the bridge keeps the callback.
    auto started_bridge = defs ? clichat::Start(std::move(*defs), [this, id](std::string line) {
      reg_.appendEvent(id, std::move(line));
    })
                               : Result<std::shared_ptr<clichat::Bridge>>(Fail(defs.error()));
    if (!started_bridge) {
      finish(kFailed, "QOR tools: " + started_bridge.error().Message());
      return;
    }
    bridge = std::move(*started_bridge);
    // Registered before the driver starts, so the bridge can be found by run id from the agent's
    // first call on. The closer below takes it out again.
    tools_.Put(id, bridge);
    dctx = drivers::WithClientTools(dctx, drivers::ClientToolArgs{.Claude = bridge->ClaudeArgs(),
                                                                  .Codex = bridge->CodexArgs(),
                                                                  .CodexEnv = bridge->CodexEnv()});
  }
  struct BridgeCloser {
    std::shared_ptr<clichat::Bridge>& b;
    clichat::Registry& reg;
    const std::string& id;
    ~BridgeCloser() {
      // Most runs have no client tools, and then there is nothing to close or drop.
      if (!b) return;
      b->Close();
      reg.Drop(id);
    }
  } bridge_closer{bridge, tools_, id};
  // Claude Code's own sandbox for a run that changes a worktree of its own.
  bool watch_sandbox = false;
  if (req.Driver == "claude-cli" && req.Isolation == "worktree" && !req.disposeWorktree) {
    const SandboxNotice notice = sandbox_->get();
    reg_.setSandbox(id, notice.State, notice.Missing, notice.Reason);
    if (notice.State == "on") {
      // One cache folder under the root, shared by the sandboxed runs and kept apart from their
      // worktrees.
      const std::string cache = base::Join(m_.Root, ".task-cache");
      (void)base::MkdirAll(cache, 0755);
      dctx = drivers::WithTaskSandbox(dctx, drivers::newTaskSandbox(cache));
      watch_sandbox = true;
    }
  }
  // Captures locals by reference, so a driver may call it only until it returns.
  const auto on_line = [this, &id, &watch_sandbox](std::string_view line) {
    if (watch_sandbox) {
      // The agent can report that the sandbox did not come up after all. The record is then
      // corrected, the shared notice is dropped so later runs do not rely on it, and the watching
      // ends, so this happens at most once per run.
      if (auto off = sandboxDisabledNotice(line)) {
        reg_.setSandbox(id, off->State, off->Missing, off->Reason);
        sandbox_->forget();
        watch_sandbox = false;
      }
    }
    reg_.appendEvent(id, std::string(line));
  };
  // Taken after the wait for a slot and the worktree setup, so the recorded duration covers the
  // agent's work alone.
  const base::Time started = base::Time::Now();
  // The agent's environment: the run's account for Claude Code and Codex,
  // the runner's own (its credentials stripped) for the others.
  Result<Json> result = Json::object();
  if (auto env = driverEnv(dctx, req); !env) {
    // An environment that cannot be built is treated as a failed driver call, so it passes through
    // the same recording steps below.
    result = Fail(env.error());
  } else {
    // Each program of the run carries the run's mark and has its group
    // recorded in the checkpoint and told to the watch as it starts: the
    // watch ends them by both the moment the runner dies, a restart after
    // a crash again.
    if (watch_) watch_->Begin(id, agentproc::RunMark(id));
    // Ends the watch as soon as the driver is back, including when it throws, and before the
    // result is looked at.
    struct Watched {
      runwatch::Watch* w;
      const std::string& id;
      ~Watched() {
        if (w != nullptr) w->End(id);
      }
    } watched{watch_.get(), id};
    Context tagged = agentproc::WithRunTag(
        drivers::WithAgentEnv(dctx, std::move(*env)),
        agentproc::RunTag{.id = id, .started = [this, id](pid_t pid) {
                            // Called for each program the run starts. A process whose group cannot
                            // be determined is not recorded, and the run goes on.
                            if (auto g = proc::MarkGroup(pid)) {
                              if (watch_) watch_->Group(id, *g);
                              reg_.setAgentGroup(id, std::move(*g));
                            }
                          }});
    result = driver(tagged, work, prompt, on_line);
  }
  // The steps below read and write fields of `res`, so anything that is not an object is replaced
  // by an empty one.
  Json res = result ? *result : Json::object();
  if (!res.is_object()) res = Json::object();
  // A run fails either because the driver returned an error or because its result says so. A
  // result without a status counts as a success.
  const std::string_view outcome = !result || res.value("status", "") == kFailed ? kFailed : kSucceeded;
  if (outcome == kFailed && cut_by_stop()) {
    // Ended by the runner's stop, not by its own doing: nothing of its end
    // is recorded (no result, no usage, no commit of a half-done tree).
    std::lock_guard c(cancelMu_);
    reg_.setCancel(id, nullptr);
    return;
  }
  reg_.markDriverExited(id);
  recordUsage(id, started, base::Time::Now(), outcome, req);
  reportCapacity(outcome, res, result ? std::nullopt : std::optional<Error>(result.error()), req);
  if (!result) {
    reg_.setResult(id, res);
    finish(kFailed, result.error().Message());
    return;
  }
  // Only a run that keeps a worktree is committed here; work done in place, in a container or in a
  // throw-away tree is left uncommitted.
  if (req.Isolation == "worktree" && dispose.empty()) {
    // The agent and everything it started have ended by now. A cancelled
    // run's work is committed too (under the execution's context, which a
    // cancel does not end), so a tree removed after a cancel loses nothing.
    const std::string commit = commitAll(ctx, work, "qx run " + id, agentAuthorOf(req.Driver, req.Model));
    if (!commit.empty()) res["commit"] = commit;
    res["branch"] = branch;
    res["worktree"] = work;
    countChanges(ctx, id, work);
  }
  reg_.setResult(id, res);
  // A task without a source and one from the orchestrator are posted; a board task is not. If
  // posting fails the run is marked failed, though its commit and its stored result remain.
  if (!req.TaskID.empty() && req.TaskSource != "board" && poster_) {
    Json posted = res;
    if (auto r = poster_->PostResult(run_ctx, req.TaskID, posted); !r) {
      finish(kFailed, "post result: " + r.error().Message());
      return;
    }
  }
  if (res.value("status", "") == kFailed) {
    finish(kFailed, res.value("error", ""));
  } else {
    finish(kSucceeded, "");
  }
}

// Asks a driver directly, outside the run machinery: no record, no slot and no account check, and
// no line callback. Account and model apply only if the caller has put them into the context.
Result<std::string> Dispatcher::AskChat(const Context& ctx, std::string_view driver, const std::string& dir,
                                        const std::string& prompt) const {
  auto it = drivers_.find(driver);
  if (it == drivers_.end()) return Failf("no chat driver {} on this machine", base::Quote(driver));
  auto result = it->second(ctx, dir, prompt, nullptr);
  if (!result) return Fail(result.error());
  const Json* out = result->is_object() ? result->find("output") : nullptr;
  if (out != nullptr && out->is_string()) {
    if (std::string text = base::TrimSpace(out->as_string()); !text.empty()) return text;
  }
  // Reached when there is no text to return. An empty or successful status means the agent had
  // nothing to say; any other status is named in the error.
  const std::string status = result->is_object() ? result->value("status", "") : "";
  if (status.empty() || status == kSucceeded) return Failf("{} said nothing", driver);
  return Failf("{} answered with status {}", driver, base::Quote(status));
}

bool Dispatcher::Cancel(std::string_view id) { return cancelWith(id, kCancelledByUser); }

// Works on a snapshot of the list. A run that ends between the listing and its cancel is not
// counted, so the result is the number that were really cancelled.
int Dispatcher::CancelAll(std::string_view why) {
  int n = 0;
  for (const auto& run : reg_.list()) {
    if ((run.Status == kQueued || run.Status == kRunning) && cancelWith(run.ID, why)) ++n;
  }
  return n;
}

// A run can be ended in two ways, depending on whether it waits or executes. execute moves it from
// one to the other under this same lock, so the run is found in one of the two places. False means
// there was nothing left to cancel.
bool Dispatcher::cancelWith(std::string_view id, std::string_view why) {
  std::lock_guard c(cancelMu_);
  if (auto it = waiting_.find(id); it != waiting_.end()) {
    // Still waiting for a slot: it never starts.
    auto run = reg_.get(id);
    // The entry stays in waiting_ until execute wakes up and removes it, so a second Cancel can
    // still find it; the status shows that it has been dealt with.
    if (!run || run->Status != kQueued) return false;
    reg_.setStatus(id, kCancelled, why);
    it->second();
    return true;
  }
  if (!reg_.invokeCancel(id)) return false;
  // execute may react to the cancel at once, but its finish needs cancelMu_, so this status and
  // the reason are written first.
  reg_.setStatus(id, kCancelled, why);
  return true;
}

Result<> Dispatcher::Prune(const Context& ctx, std::string_view id) {
  auto run = reg_.get(id);
  if (!run) return Fail(input("run not found"));
  // Without a tree and without work in progress there is nothing to remove. An active run goes on
  // even when its path is empty, because execute may be about to create the tree.
  if (run->WorktreePath.empty() && run->Status != kQueued && run->Status != kRunning) return Ok();
  // Nothing is removed from under a working agent: the run is cancelled
  // and its execution allowed to wind down (its group ended, its work
  // committed) before its tree goes.
  {
    std::unique_lock c(cancelMu_);
    if (executing_.contains(id)) {
      // Cancel takes cancelMu_ itself, so calling it with the lock held would deadlock. The loop
      // below looks at executing_ again after relocking, as the run may have ended in between.
      c.unlock();
      (void)Cancel(id);
      c.lock();
      const auto deadline = std::chrono::steady_clock::now() + 2min;
      while (executing_.contains(id)) {
        // Giving up leaves the tree in place. The run has been told to stop, so a later call can
        // finish the job.
        if (ctx.Done() || std::chrono::steady_clock::now() >= deadline) {
          return Fail(input("run " + std::string(id) + " is still stopping; remove its tree again in a moment"));
        }
        ended_.wait_for(c, 50ms);
      }
    }
  }
  // Read again because execute may have recorded a path, or ended before making a tree, since the
  // first look.
  run = reg_.get(id);
  if (!run || run->WorktreePath.empty()) return Ok();
  auto ws = m_.dir(run->RepoID);
  if (!ws) return Fail(ws.error());
  return worktreeRemove(ctx, *ws, run->WorktreePath, true);
}

}  // namespace qvl::workspace
