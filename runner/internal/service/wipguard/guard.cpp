// The guard: discovery of copies, passes, the loop, the report and its
// file, the terminal-close pass and the person's push request.
#include <algorithm>
#include <string>
#include <thread>

#include "platform/base/files.hpp"
#include "platform/base/json_fields.hpp"
#include "platform/base/saturate.hpp"
#include "platform/base/text.hpp"
#include "platform/safego/safego.hpp"
#include "runner/internal/git/gitrepo/repo.hpp"
#include "runner/internal/service/wipguard/wipguard.hpp"

namespace qvl::wipguard {

using namespace std::chrono_literals;

// ---- JSON ----

// Found by the list writer and reader through the record's namespace.
constexpr auto kExcludedFields =
    base::JsonFields(base::Key("path", &ExcludedFile::Path), base::Key("reason", &ExcludedFile::Reason));
base::Json ToJSON(const ExcludedFile& e) { return base::EncodeFields(e, kExcludedFields); }
Result<> FromJSON(const base::Json& v, ExcludedFile& e) {
  return base::DecodeFields(v, e, "ExcludedFile", kExcludedFields);
}

// A copy's members in runs between its two times, which are left out
// while zero.
constexpr auto kCopyHead = base::JsonFields(
    base::Key("path", &Copy::Path), base::Key("branch", &Copy::Branch), base::Key("head", &Copy::Head),
    base::Key("remote", &Copy::Remote), base::OmitEmpty("detached", &Copy::Detached), base::Key("ahead", &Copy::Ahead),
    base::Key("dirty", &Copy::Dirty), base::OmitEmpty("upstream", &Copy::Upstream), base::Key("behind", &Copy::Behind),
    base::OmitEmpty("sameAsUpstream", &Copy::SameAsUpstream));
// Members marked OmitEmpty are missing from the object when empty, so a reader cannot tell a false
// "covered" from an absent one. Copy::changed stands in none of the three runs and so never
// reaches the file.
constexpr auto kCopyMid = base::JsonFields(
    base::OmitEmpty("sinceMinutes", &Copy::SinceMinutes), base::OmitEmpty("covered", &Copy::Covered),
    base::OmitEmpty("uncovered", &Copy::Uncovered), base::Key("ageMinutes", &Copy::AgeMinutes),
    base::Key("level", &Copy::Level), base::OmitEmpty("wipRef", &Copy::WipRef),
    base::OmitEmpty("wipSha", &Copy::WipSHA));
// "protected" is written even when false, while "held" appears only when true.
constexpr auto kCopyTail = base::JsonFields(
    base::OmitEmpty("wipNote", &Copy::WipNote), base::Key("protected", &Copy::Protected),
    base::OmitEmpty("held", &Copy::Held), base::OmitEmpty("reason", &Copy::Reason),
    base::OmitEmpty("excluded", &Copy::Excluded));

namespace {

// A zero time adds no key at all, so the field stays zero when the object is read back.
void putTime(base::Json& o, std::string_view key, base::Time t) {
  if (!t.IsZero()) o[key] = base::FormatRFC3339Nano(t);
}

}  // namespace

// Has to stay in step with FromJSON below. A field added to one of the three runs is covered in
// both directions; a new time needs its own line in both functions.
base::Json ToJSON(const Copy& c) {
  base::Json o = base::EncodeFields(c, kCopyHead);
  putTime(o, "unpushedSince", c.UnpushedSince);
  base::AppendFields(o, c, kCopyMid);
  putTime(o, "wipAt", c.WipAt);
  base::AppendFields(o, c, kCopyTail);
  return o;
}

// One mapper goes through all three runs and both times, and the final Done gives the result for
// the whole object.
Result<> FromJSON(const base::Json& v, Copy& c) {
  base::ObjectMapper m(v, "Copy");
  base::MapFields(m, c, kCopyHead).Map("unpushedSince", c.UnpushedSince);
  base::MapFields(m, c, kCopyMid).Map("wipAt", c.WipAt);
  return base::MapFields(m, c, kCopyTail).Done();
}

constexpr auto kReportFields = base::JsonFields(
    base::Key("at", &Report::At), base::Key("everyMinutes", &Report::Every), base::Key("copies", &Report::Copies),
    base::Key("worst", &Report::Worst), base::Key("atRisk", &Report::AtRisk),
    base::Key("unprotected", &Report::Unprotected));
base::Json ToJSON(const Report& r) { return base::EncodeFields(r, kReportFields); }
Result<> FromJSON(const base::Json& v, Report& r) { return base::DecodeFields(v, r, "Report", kReportFields); }

// ---- reports ----

std::vector<std::string> WorktreesOf(const Context& ctx, const std::vector<std::string>& folders) {
  // Any worktree of a repository lists all of them, so two folders of one repository would give
  // each copy twice. The set keeps one of each and returns them in byte order.
  std::set<std::string> seen;
  for (const auto& f : folders) {
    GitRun r = git(ctx, f, {}, gitrepo::kWorktreeListArgs);
    // A folder that git cannot list adds nothing, and the others are still read.
    if (!r.ok()) continue;
    for (const auto& p : worktreePaths(r.out)) {
      // The resolved path is the name by which a copy is known in seen, keys_ and last_; a path
      // that does not resolve is left out.
      auto real = base::EvalSymlinks(p);
      if (real) seen.insert(*real);
    }
  }
  return {seen.begin(), seen.end()};
}

namespace {

// Oldest work first. The sort is stable, so copies of equal age keep the order they were found in.
void sortByAge(std::vector<Copy>& copies) {
  std::stable_sort(copies.begin(), copies.end(),
                   [](const Copy& a, const Copy& b) { return a.AgeMinutes > b.AgeMinutes; });
}

// Keeps the three totals in step. Call it once for each copy at risk; Worst only ever rises,
// whatever order the copies come in.
void count(Report& r, const Copy& c) {
  ++r.AtRisk;
  if (!c.Protected) ++r.Unprotected;
  if (rank(c.Level) > rank(r.Worst)) r.Worst = c.Level;
}

}  // namespace

// Inspects each folder anew and adds what an inspection cannot know: where the last snapshot went,
// its note and the files it left out. Copies without risk stay in the list but are not counted.
Report Build(const Context& ctx, const std::vector<std::string>& folders, const std::map<std::string, Copy>& previous,
             base::Time now) {
  Report r;
  r.At = now;
  for (const auto& f : folders) {
    auto prev = previous.find(f);
    const bool has_prev = prev != previous.end();
    auto inspected = InspectWith(ctx, f, now, has_prev ? prev->second.WipSHA : "");
    // A folder that cannot be inspected is missing from the report and from its totals.
    if (!inspected) continue;
    Copy c = std::move(*inspected);
    if (has_prev) {
      const Copy& p = prev->second;
      // Taken over only if there was a snapshot, so that empty values do not replace what the
      // inspection filled in.
      if (!p.WipSHA.empty()) {
        c.WipRef = p.WipRef;
        c.WipSHA = p.WipSHA;
        c.WipAt = p.WipAt;
      }
      c.WipNote = p.WipNote;
      c.Excluded = p.Excluded;
      // The failure of the last pass holds as long as the copy is at risk. Once its work is
      // pushed, the old reason is dropped.
      if (c.AtRisk() && !p.Protected) {
        c.Protected = false;
        c.Reason = p.Reason;
      }
    }
    // A copy not yet saved shows the name its snapshot would get, such as wip/snap/lab/main for
    // branch main on the device lab.
    if (c.AtRisk() && c.WipRef.empty()) c.WipRef = WipBranch(c.Branch, c.Head);
    if (c.AtRisk()) count(r, c);
    r.Copies.push_back(std::move(c));
  }
  sortByAge(r.Copies);
  return r;
}

// Adds the copies that may not be pushed, each with its reason, so that they still count as at
// risk and unprotected. Unlike in Build, a held copy without risk is left out of the list.
void AddHeld(const Context& ctx, Report& report, const std::map<std::string, std::string>& held, base::Time now) {
  for (const auto& [folder, reason] : held) {  // a std::map walks in byte order
    auto inspected = InspectWith(ctx, folder, now, "");
    if (!inspected || !inspected->AtRisk()) continue;
    Copy c = std::move(*inspected);
    c.Protected = false;
    c.Held = true;
    c.Reason = reason;
    count(report, c);
    report.Copies.push_back(std::move(c));
  }
  // The held copies were appended to a sorted list, so the order by age has to be made again.
  sortByAge(report.Copies);
}

// Folder and file are opened to their owner only, though a folder that already exists keeps its
// mode. The atomic write means a reader finds the old report or the new one, never half of one.
Result<> SaveReport(const std::string& path, const Report& report) {
  const std::string dir = base::Dir(path);
  if (!base::Exists(dir)) {
    if (auto r = base::MkdirAll(dir, 0700); !r) return r;
  }
  return base::WriteFileAtomic(path, base::MarshalIndent(ToJSON(report)), 0600);
}

// ---- the guard ----

Guard::Guard() : tasks_(std::make_unique<safego::Group>()) {
  // Background tasks hang on this context and not on that of the call that started them, so they
  // can outlast the call and still end with the guard.
  auto [life, end] = WithCancel(Context::Background());
  life_ = life;
  end_life_ = end;
}

// The tasks hold a pointer to this object, so it must not go away before they have ended.
Guard::~Guard() { Close(); }

void Guard::Close() {
  // Cancelled before the wait; the other way round, closing could last until the tasks reach their
  // own time limits.
  end_life_();
  (void)tasks_->Wait();
}

base::Time Guard::now() const { return Now ? Now() : base::Time::Now(); }

// Asked for anew at each call, so a changed policy counts from the next use on without a restart.
wipguard::Config Guard::config() const { return Config ? Config() : wipguard::Config{}; }

void Guard::logf(std::string_view line) const {
  if (Logf) Logf(line);
}

void Guard::save(const wipguard::Report& r) const {
  if (StatePath.empty()) return;
  // A report that cannot be written is only logged: the pass itself has already done its work.
  if (auto s = SaveReport(StatePath, r); !s) logf(fmt::format("wipguard: state: {}", s.error().Message()));
}

// Gives a backup remote to copies that have work at risk and no remote to push it to. A failure is
// logged and the next copy is tried.
void Guard::ensureBackups(const Context& ctx, const wipguard::Config& cfg, const std::vector<std::string>& copies) {
  if (!cfg.Backup || cfg.Backup->Host.empty()) return;
  for (const auto& c : copies) {
    // This check comes first because it rules out copies that have a remote before the fuller
    // inspection is run.
    if (!remoteURL(ctx, c).empty()) continue;
    auto inspected = InspectWith(ctx, c, now(), "");
    if (!inspected || !inspected->AtRisk()) continue;
    auto address = EnsureBackup(ctx, c, cfg.Backup->Host, cfg.Backup->Dir);
    if (!address) {
      logf(fmt::format("wipguard: backup for {}: {}", c, address.error().Message()));
    } else {
      logf(fmt::format("wipguard: {} has no remote, backup remote {}", c, *address));
    }
  }
}

// Returns the copies to save and, apart from them, the held ones with their reasons. In both
// groups ensureBackups runs before judge, so HoldReason meets a copy with its backup remote
// already in place.
std::pair<std::vector<std::string>, std::map<std::string, std::string>> Guard::Discover(const Context& ctx) {
  const wipguard::Config cfg = config();
  std::vector<std::string> registered = Roots ? Roots(ctx) : std::vector<std::string>{};
  registered.insert(registered.end(), cfg.Roots.begin(), cfg.Roots.end());
  std::vector<std::string> list;
  std::map<std::string, std::string> held;
  std::set<std::string> seen;
  auto judge = [&](const std::vector<std::string>& copies, bool from_sessions) {
    for (const auto& c : copies) {
      // A copy that is both registered and found through Extra is judged once, as a registered
      // one, because that group comes first.
      if (!seen.insert(c).second) continue;
      if (std::string why = cfg.HoldReason(ctx, c, from_sessions); !why.empty()) {
        held[c] = std::move(why);
      } else {
        list.push_back(c);
      }
    }
  };
  const std::vector<std::string> copies = WorktreesOf(ctx, registered);
  ensureBackups(ctx, cfg, copies);
  judge(copies, false);
  if (Extra) {
    const std::vector<std::string> extra = WorktreesOf(ctx, Extra(ctx));
    ensureBackups(ctx, cfg, extra);
    judge(extra, true);
  }
  return {std::move(list), std::move(held)};
}

// Second try after a failed snapshot, this time to the backup remote. Whenever that is not
// possible or fails too, the first failure is returned unchanged, so the reason shown is that of
// the copy's own remote.
Snap Guard::toBackup(const Context& ctx, const std::string& folder, Snap failed) {
  const wipguard::Config cfg = config();
  // If the failed push already went to the backup remote, another try would only repeat it.
  if (!cfg.Backup || cfg.Backup->Host.empty() || failed.copy.Remote.empty() || failed.copy.Remote == kBackupRemote) {
    return failed;
  }
  if (!EnsureBackup(ctx, folder, cfg.Backup->Host, cfg.Backup->Dir)) return failed;
  Snap s = Snapshot(ctx, folder, [this] { return now(); }, "", kPushLimit, kBackupRemote);
  if (s.error) return failed;
  // With an empty note and a refusal by origin this reads "origin refused (...), saved to" and the
  // backup's name; the trim removes the space that the empty note leaves in front.
  s.copy.WipNote = base::TrimSpace(s.copy.WipNote + " " + failed.copy.Remote + " refused (" + failed.copy.Reason +
                                   "), saved to " + std::string(kBackupRemote));
  return s;
}

// Works on one folder and only returns the outcome: last_ and keys_ are not touched, so later
// reports do not learn of this snapshot from here.
Snap Guard::SaveNow(const Context& ctx, const std::string& folder) {
  Snap s = Snapshot(ctx, folder, [this] { return now(); }, "", kPushLimit, "");
  if (s.error) s = toBackup(ctx, folder, std::move(s));
  return s;
}

// Holds pass_ for the whole loop, so that two passes never save copies at the same time, and mu_
// only for moments around the maps, so a report can read them while a push is running. If both are
// needed, pass_ is taken first.
wipguard::Report Guard::PassDirs(const Context& ctx, const std::vector<std::string>& folders) {
  {
    std::lock_guard pass(pass_);
    for (const auto& f : folders) {
      std::string prev_key;
      std::optional<Copy> prev;
      {
        std::lock_guard lock(mu_);
        if (auto k = keys_.find(f); k != keys_.end()) prev_key = k->second;
        if (auto l = last_.find(f); l != last_.end()) prev = l->second;
      }
      Snap s = Snapshot(ctx, f, [this] { return now(); }, prev_key, kPushLimit, "");
      if (s.error) {
        Snap b = toBackup(ctx, f, std::move(s));
        s = std::move(b);
      }
      // An equal key means nothing changed since the last snapshot, which still stands. Its hash
      // and time are carried over, or the entry in last_ would look like a copy never saved.
      if (!s.error && !s.key.empty() && s.key == prev_key && prev) {
        s.copy.WipSHA = prev->WipSHA;
        s.copy.WipAt = prev->WipAt;
      }
      if (s.error) {
        logf(fmt::format("wipguard: {}: {}", f, s.error->Message()));
      } else if (!s.copy.WipSHA.empty() && s.key != prev_key) {
        logf(fmt::format("wipguard: {} -> {}/{} {}", f, s.copy.Remote, s.copy.WipRef, s.copy.WipSHA.substr(0, 12)));
      }
      // What the inspection listed was for the snapshot only.
      s.copy.changed = {};
      std::lock_guard lock(mu_);
      last_[f] = s.copy;
      // The key of a failed try is not kept, so that state is not taken for saved in the next
      // pass.
      if (!s.error && !s.key.empty()) keys_[f] = s.key;
    }
  }
  // Covers all discovered copies, not just the given folders, so a pass over one folder still
  // writes a complete file. pass_ is already free here.
  wipguard::Report r = Report(ctx);
  save(r);
  return r;
}

wipguard::Report Guard::Pass(const Context& ctx) {
  auto [copies, held] = Discover(ctx);
  wipguard::Report r = PassDirs(ctx, copies);
  const wipguard::Config cfg = config();
  // MirrorTranscripts may be true only when a backup is set, since Backup is dereferenced at once.
  if (Transcripts && cfg.MirrorTranscripts() && !ctx.Done()) startMirror(*cfg.Backup);
  return r;
}

void Guard::startMirror(const wipguard::Backup& backup) {
  // The exchange tests and claims the flag in one step, so two passes cannot both start a mirror.
  if (mirroring_.exchange(true)) {
    logf("transcripts: previous mirror still running, skipping this pass");
    return;
  }
  // Hangs on life_, so the mirror goes on after the pass that started it and stops at Close or
  // after ten minutes.
  auto [mctx, cancel] = WithTimeout(life_, std::chrono::minutes(10));
  tasks_->Go(mctx, "wipguard/transcripts", [this, backup, cancel](const Context& c) -> Result<> {
    // A destructor clears the flag on every way out; if it stayed set, no later pass could mirror
    // again.
    struct Release {
      std::atomic<bool>& busy;
      std::function<void()> cancel;
      ~Release() {
        cancel();
        busy = false;
      }
    } release{mirroring_, cancel};
    Transcripts(c, backup);
    return Ok();
  });
}

// Passes fall due once at First and then at multiples of the interval, counted from the start and
// not from the end of a pass. With First at 1 minute and an interval of 15 they are due at 1, 15,
// 30.
void Guard::Run(const Context& ctx, base::Duration interval) {
  // With a zero interval tick would never move on, and the catching-up loop after a pass would not
  // end.
  if (interval <= base::Duration::zero()) interval = std::chrono::minutes(15);
  using clock = std::chrono::steady_clock;
  const auto start = clock::now();
  // A first wait or an interval as long as a duration holds is held at the
  // clock's end rather than wrapped into the past.
  const auto first = base::SteadyAfter(start, First);
  auto tick = base::SteadyAfter(start, interval);
  bool first_done = false;
  while (true) {
    const auto due = first_done ? tick : std::min(first, tick);
    const auto wait = due - clock::now();
    // WaitFor returns true when the context ends, which leaves the loop; a pass already overdue is
    // not waited for.
    if (wait > clock::duration::zero() && ctx.WaitFor(std::chrono::duration_cast<base::Duration>(wait))) break;
    if (ctx.Done()) break;
    const auto at = clock::now();
    if (!first_done && at >= first) {
      first_done = true;
    } else {
      // With an interval of 15, a pass due at 15 that ends at 50 moves tick to 30 here and to 45
      // below. The one at 45 then runs at once and the one at 30 is dropped.
      tick = base::SteadyAfter(tick, interval);
    }
    (void)Pass(ctx);
    // While a pass ran, at most one tick waits: it is taken at once.
    const auto ended = clock::now();
    while (base::SteadyAfter(tick, interval) <= ended) tick = base::SteadyAfter(tick, interval);
  }
  // One last pass as the loop ends. It needs a context of its own because ctx is already done, and
  // the 12 seconds keep it from holding up the end for long.
  auto [last, cancel] = WithTimeout(Context::Background(), 12s);
  (void)Pass(last);
  cancel();
}

// Returns at once and saves in the background all worktrees of the folder's repository, except
// those the policy holds back.
void Guard::Kick(const std::string& folder) {
  auto [kctx, cancel] = WithTimeout(life_, 120s);
  tasks_->Go(kctx, "wipguard/kick", [this, folder, cancel](const Context& c) -> Result<> {
    const wipguard::Config cfg = config();
    std::vector<std::string> dirs;
    for (auto& d : WorktreesOf(c, {folder})) {
      if (cfg.HoldReason(c, d, false).empty()) dirs.push_back(std::move(d));
    }
    (void)PassDirs(c, dirs);
    cancel();
    return Ok();
  });
}

// Pushes no snapshot, but Discover can still set up a backup remote for a copy at risk that has
// none.
wipguard::Report Guard::Report(const Context& ctx) {
  auto [copies, held] = Discover(ctx);
  wipguard::Report r = ReportFor(ctx, copies);
  AddHeld(ctx, r, held, now());
  return r;
}

wipguard::Report Guard::ReportFor(const Context& ctx, const std::vector<std::string>& folders) {
  std::map<std::string, Copy> previous;
  {
    // Copied under the lock, so the git runs in Build do not keep mu_ taken.
    std::lock_guard lock(mu_);
    previous = last_;
  }
  return Build(ctx, folders, previous, now());
}

// Tries every 100 ms, because a plain lock could not be given up when the caller's context ends.
// On true the caller owns pass_ and must release it.
bool Guard::lockPass(const Context& ctx) {
  while (!pass_.try_lock()) {
    if (ctx.WaitFor(100ms)) return false;
  }
  return true;
}

namespace {

// Whole names only, case included: "main" matches, "main-2" does not.
bool protectedBranch(std::string_view b) {
  for (std::string_view p : {"dev", "main", "master", "prod", "staging", "production"}) {
    if (b == p) return true;
  }
  return false;
}

}  // namespace

// Saves a snapshot first, then sends the branch itself where that is allowed, and inspects again
// for the answer. Only a failed lock or snapshot returns an error; a refused branch push is told
// in Reason, since the work is already saved.
std::pair<Copy, std::optional<Error>> Guard::PushNow(const Context& ctx, const std::string& folder) {
  if (!lockPass(ctx)) {
    Copy busy;
    busy.Path = folder;
    busy.Reason = "the runner is busy saving every copy of this machine; try again in a minute";
    return {busy, ctx.Err().value_or(Error(ErrCanceled))};
  }
  Snap s;
  {
    // Takes over the lock that lockPass got and frees it before the branch push, so a slow remote
    // does not hold up other passes.
    std::lock_guard pass(pass_, std::adopt_lock);
    s = Snapshot(ctx, folder, [this] { return now(); }, "", kPushLimit, "");
  }
  s.copy.changed = {};
  {
    std::lock_guard lock(mu_);
    last_[folder] = s.copy;
    if (!s.error && !s.key.empty()) keys_[folder] = s.key;
  }
  if (s.error) return {s.copy, s.error};
  Copy& c = s.copy;
  // Commits on a branch such as main are never sent to that branch from here; they are left to the
  // snapshot.
  if (c.Ahead > 0 && !c.Branch.empty() && !c.Remote.empty() && !protectedBranch(c.Branch)) {
    auto [pctx, cancel] = WithTimeout(ctx, 60s);
    GitRun push = git(pctx, folder, batchSSH(), {"push", c.Remote, "HEAD:refs/heads/" + c.Branch});
    // Read before cancel, which would end the context itself and make every refusal look like a
    // timeout.
    const bool late = pctx.Done();
    cancel();
    if (!push.ok()) {
      c.Reason = "the backup is saved in " + c.WipRef + ", but the branch itself was not sent: " +
                 (late ? std::string("the remote did not answer in time") : maskedLine(push.err));
    }
  }
  // The push may have changed what is at risk, so the answer comes from a new look. If that fails,
  // the snapshot's own values are returned.
  if (auto fresh = InspectWith(ctx, folder, now(), c.WipSHA)) {
    if (!c.WipSHA.empty()) {
      fresh->WipRef = c.WipRef;
      fresh->WipSHA = c.WipSHA;
      fresh->WipAt = c.WipAt;
    }
    fresh->WipNote = c.WipNote;
    fresh->Excluded = c.Excluded;
    // An empty reason must not wipe out one that the new inspection gave.
    if (!c.Reason.empty()) fresh->Reason = c.Reason;
    c = std::move(*fresh);
  }
  // Reading every copy can take long, so the file is renewed in the background, under life_
  // because the caller's context may end with this call.
  auto [rctx, cancel] = WithTimeout(life_, 60s);
  tasks_->Go(rctx, "wipguard/report", [this, cancel](const Context& x) -> Result<> {
    save(Report(x));
    cancel();
    return Ok();
  });
  return {c, std::nullopt};
}

}  // namespace qvl::wipguard
