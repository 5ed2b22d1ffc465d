// The unpushed-work guard: keeps the work on this machine that no remote
// holds yet (commits ahead of every remote branch, uncommitted and
// untracked files) safe without touching the person's branches.
//
// Every working copy the runner knows is inspected (`InspectWith`), rated
// "ok", "yellow" or "red" by how long its oldest change has waited without
// a snapshot, and its unsaved work is committed in a private index on top
// of HEAD and force-pushed to `wip/snap/<machine>/<branch>` of its own
// remote (`Snapshot`). Secret-looking files and files over 5 MiB are left
// out of a snapshot. Copies without a remote, or whose remote refuses, go
// to a bare repository on a backup machine reached with ssh; copies whose
// remote the policy (`~/.quorvel/guard.json`) keeps on this machine are
// held: reported, never pushed.
//
//   wipguard::Guard g;
//   g.Roots = [&](const Context&) { return workspaceFolders(); };
//   g.Config = [&] { return wipguard::LoadConfig(wipguard::DefaultConfigPath(home)); };
//   g.StatePath = wipguard::DefaultStatePath(home);
//   g.Logf = [&](std::string_view line) { log(line); };
//   g.Run(root, std::chrono::minutes(15));   // first pass after 60 s, a last one at the end
//
// The guard runs git through the runner's one git runner (its fixed
// environment, literal pathspecs, a time limit), with no credential
// helper's dialogs and ssh in batch mode; the copy's own index, HEAD,
// branch and files are never written. Every text
// made from git's or ssh's error output is secret-masked before it is
// stored, served or logged.
//
// Its routes, settings and limits, for the person who runs it: docs/git.md.
#pragma once

#include <atomic>
#include <iosfwd>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/time.hpp"
#include "runner/internal/git/gitrun/gitrun.hpp"

namespace qvl::safego {
class Group;
}

namespace qvl::wipguard {

// ---- Copies and reports ----

// A file that the latest snapshot left out, and why.
struct ExcludedFile {
  // Relative to the worktree.
  std::string Path;
  std::string Reason;
};

// One inspected working copy.
struct Copy {
  std::string Path;    // the worktree folder
  std::string Branch;  // empty when HEAD is detached
  std::string Head;    // full commit id; empty on an unborn branch
  std::string Remote;  // the remote the work belongs to; empty when none
  bool Detached = false;
  bool inOperation = false;  // detached only: a rebase, merge, pick or revert runs (not written)
  int64_t Ahead = 0;         // commits no remote-tracking branch holds (wip/ ones not counted)
  int64_t Dirty = 0;         // paths git status lists, less those equal to the upstream's
  std::string Upstream;      // "origin/main"
  int64_t Behind = 0;
  int64_t SameAsUpstream = 0;
  base::Time UnpushedSince{};  // zero: absent
  int64_t SinceMinutes = 0;
  bool Covered = false;  // a snapshot holds every unpushed change
  int64_t Uncovered = 0;
  int64_t AgeMinutes = 0;  // since the oldest change no snapshot holds
  std::string Level = "ok";
  std::string WipRef;  // without "refs/heads/"
  std::string WipSHA;
  base::Time WipAt{};
  std::string WipNote;
  bool Protected = true;
  bool Held = false;
  std::string Reason;
  std::vector<ExcludedFile> Excluded;
  // What the inspection saw, for the snapshot that follows it (not
  // written): every path git status listed, and the pathspecs that left
  // the build caches out.
  std::vector<std::string> changed;
  gitrun::OwnPathspecs cacheSpecs;

  // Commits ahead or uncommitted files.
  [[nodiscard]] bool AtRisk() const { return Ahead > 0 || Dirty > 0; }
  // A commit the remote already holds, checked out on its own: its files
  // are not snapshotted.
  [[nodiscard]] bool skipsSnapshot() const { return Detached && !Head.empty() && Ahead == 0 && !inOperation; }
};

// The JSON form of a copy, keys in the record's order, empty optional keys
// left out.
[[nodiscard]] base::Json ToJSON(const Copy& c);

// The guard's picture of all copies.
struct Report {
  base::Time At{};
  int Every = 15;
  std::vector<Copy> Copies;
  std::string Worst = "ok";
  int64_t AtRisk = 0;
  int64_t Unprotected = 0;
};

// The JSON form: at, everyMinutes, copies, worst, atRisk, unprotected.
[[nodiscard]] base::Json ToJSON(const Report& r);

// The level of an uncovered change of this age: "red" from 3 hours,
// "yellow" from 1 hour, else "ok".
[[nodiscard]] std::string LevelFor(base::Duration age);
// "red" 2, "yellow" 1, anything else 0.
[[nodiscard]] int rank(std::string_view level);

// This machine's name: the host name without one trailing ".local", every
// run of characters other than ASCII letters, digits, ".", "_" and "-"
// made one "-"; "machine" when there is none.
[[nodiscard]] std::string DeviceName();
// Every run of characters other than ASCII letters, digits, ".", "_" and
// "-" made one "-".
[[nodiscard]] std::string safeName(std::string_view text);
// The name rule over a given host name.
[[nodiscard]] std::string deviceNameOf(std::string_view host);

// "wip/snap/<machine>/<branch>"; without a branch "detached-" and the first
// 12 characters of the head, or "detached-unborn".
[[nodiscard]] std::string WipBranch(std::string_view branch, std::string_view head);
// The older form "wip/<branch>", only ever read.
[[nodiscard]] std::string legacyWipBranch(std::string_view branch, std::string_view head);

// Inspects the working copy at `folder` as of `now`; `prev_wip` is the
// commit of the copy's latest snapshot, or empty. Only reads: fails for a
// folder that is not a working copy, when git cannot run, or when git
// status fails.
[[nodiscard]] Result<Copy> InspectWith(const Context& ctx, const std::string& folder, base::Time now,
                                       std::string_view prev_wip);

// The pathspecs that leave build caches out of status and snapshots.
[[nodiscard]] gitrun::OwnPathspecs cacheExcludes(const Context& ctx, const std::string& folder);

// ---- The guard's git runner ----

// One git run: both streams and the error (absent on success); `started`
// is false when git could not be started at all.
struct GitRun {
  std::string out;
  std::string err;
  std::optional<Error> error;
  bool started = true;
  [[nodiscard]] bool ok() const { return !error.has_value(); }
};

// Runs git in `folder` through the runner's git runner (its fixed
// environment: no prompts, no optional locks, LC_ALL=C, every pathspec
// literal) with GCM_INTERACTIVE=never and then `env` (a later entry wins).
// The context's end kills it, and so does a limit of ten minutes. `error`
// is the bare cause ("exit status 128", the context's end).
[[nodiscard]] GitRun git(const Context& ctx, const std::string& folder, const std::vector<std::string>& env,
                         const std::vector<std::string>& args);
// The same with `input` on standard input.
[[nodiscard]] GitRun gitStdin(const Context& ctx, const std::string& folder, const std::vector<std::string>& env,
                              std::string input, const std::vector<std::string>& args);
// The same with the guard's own pathspecs (the build caches it leaves out)
// after the paths of `args`, which stay literal.
[[nodiscard]] GitRun gitSpecs(const Context& ctx, const std::string& folder, const std::vector<std::string>& env,
                              const std::vector<std::string>& args, const gitrun::OwnPathspecs& own);
// The trimmed output, or "git <first arg>: <error>: <first line of stderr>".
[[nodiscard]] Result<std::string> gitLine(const Context& ctx, const std::string& folder,
                                          const std::vector<std::string>& args);
// The text trimmed, cut at its first newline and to at most 200 bytes.
[[nodiscard]] std::string firstLine(std::string_view text);
// `firstLine` of the text passed through the secret masker (masked whole,
// then cut): what reasons, notes and log lines carry of git's and ssh's
// output.
[[nodiscard]] std::string maskedLine(std::string_view text);

// The records of `git worktree list --porcelain -z` that name a worktree that
// is neither bare nor prunable, as written.
[[nodiscard]] std::vector<std::string> worktreePaths(std::string_view porcelain);
// The NUL-separated pieces of `s`, empty ones dropped.
[[nodiscard]] std::vector<std::string> splitZ(std::string_view s);
// The paths of `git status --porcelain=v1 -z` output (renames and copies
// give their new path only).
[[nodiscard]] std::vector<std::string> porcelainPaths(std::string_view out);

// ---- Snapshots and the secret screen ----

// What a snapshot gives: the copy with its snapshot fields, the key (head,
// ":", tree; empty when nothing was saved) and the error.
struct Snap {
  Copy copy;
  std::string key;
  std::optional<Error> error;
};

// The default time limit of a snapshot's push.
inline constexpr base::Duration kPushLimit = std::chrono::seconds(90);

// Saves the copy's unpushed work as a commit on top of HEAD, built in a
// private index, force-pushed to `WipBranch` on its remote (or on `remote`
// when given). Equal keys mean nothing changed: no commit, no push.
[[nodiscard]] Snap Snapshot(const Context& ctx, const std::string& folder, const std::function<base::Time()>& clock,
                            std::string_view prev_key, base::Duration push_limit, std::string_view remote);

// The screen's reason to leave a staged file out, or "" (secret-like name,
// over 5 MiB, a key form in its text). `size` is -1 for what is not a
// regular file (a link, whose text is where it points, or a submodule):
// only its name is screened.
[[nodiscard]] std::string screenStaged(std::string_view rel, int64_t size, std::string_view text);
// Whether the text holds one of the key forms.
[[nodiscard]] bool hasKeyForm(std::string_view text);

// The files `gitleaks` reported among `texts` (path to the bytes to be
// pushed), and whether it ran.
[[nodiscard]] std::pair<std::set<std::string>, bool> gitleaksScan(const Context& ctx,
                                                                  const std::map<std::string, std::string>& texts);
// The paths of a gitleaks JSON report made relative to `src`; nullopt for
// a report that is not a list of objects.
[[nodiscard]] std::optional<std::set<std::string>> gitleaksFiles(std::string_view report, std::string_view src);
// Replaces how gitleaks is found (its path, "" when absent); null restores
// the search path.
void SetGitleaksLookup(std::function<std::string()> lookup);

// The note of a snapshot made without gitleaks.
inline constexpr std::string_view kNoGitleaksNote =
    "gitleaks на машине нет: секреты отсечены только по своим шаблонам (имена файлов, формы ключей)";
// The commit identity when the repository has none of its own.
inline constexpr std::string_view kRunnerName = "Quorvel runner";
inline constexpr std::string_view kRunnerEmail = "wipguard@quorvel.invalid";

// "GIT_SSH_COMMAND=ssh -o BatchMode=yes -o ConnectTimeout=20" unless the
// runner's environment names an ssh command of its own.
[[nodiscard]] std::vector<std::string> batchSSH();

// ---- The backup machine ----

// The backup machine: an ssh destination and a folder on it.
struct Backup {
  std::string Host{};
  std::string Dir{};
  // `Dir` without one trailing "/", or "qvl-backup".
  [[nodiscard]] std::string Root() const;
  // "<host>:<root>/<machine>/<backupID of common>.git".
  [[nodiscard]] std::string URL(std::string_view common_dir) const;
  // The address lies on this machine's backup folder.
  [[nodiscard]] bool owns(std::string_view address) const;
};

// The name of a project's bare repository: the folder's last element made
// safe, "-" and 8 hex digits of the SHA-1 of the path ("/.git" removed).
[[nodiscard]] std::string backupID(std::string_view folder);

// Runs `ssh -o BatchMode=yes -o ConnectTimeout=20 <host> <command>`.
using SSHRunner = std::function<Result<>(const Context& ctx, const std::string& host, const std::string& command)>;
// Replaces the ssh runner (tests); null restores the default.
void SetSSHRunner(SSHRunner run);

// The name of the backup remote in a copy's configuration.
inline constexpr std::string_view kBackupRemote = "qvl-backup";

// Gives the copy at `folder` the remote "qvl-backup" pointing at its bare
// repository on `host`, creating that repository once per process.
[[nodiscard]] Result<std::string> EnsureBackup(const Context& ctx, const std::string& folder, const std::string& host,
                                               const std::string& dir);

// ---- Policy ----

// The guard policy, `~/.quorvel/guard.json`.
struct Config {
  std::vector<std::string> Roots;
  std::vector<std::string> PushRemotes;
  std::vector<std::string> HoldRemotes;
  int SessionDays = 30;
  std::optional<wipguard::Backup> Backup;
  bool Transcripts = true;

  // A backup host is set and transcripts are not switched off.
  [[nodiscard]] bool MirrorTranscripts() const;
  // Why the copy's work must stay on this machine, or "".
  [[nodiscard]] std::string HoldReason(const Context& ctx, const std::string& folder, bool from_sessions) const;
};

// Reads the policy: a missing file gives the empty policy silently; an
// unreadable or malformed one gives it too and, when `problem` is given,
// says why there. Keys of the wrong type are ignored.
[[nodiscard]] Config LoadConfig(const std::string& path, std::string* problem = nullptr);
// The same over the file's text.
[[nodiscard]] Config ParseConfig(std::string_view text, std::string* problem = nullptr);
// `<home>/.quorvel/guard.json`; "" without a home folder.
[[nodiscard]] std::string DefaultConfigPath(std::string_view home);
// `<home>/.qvl/unpushed.json`; "" without a home folder.
[[nodiscard]] std::string DefaultStatePath(std::string_view home);

// The comparable form of a remote address: lower case, no scheme, no
// login, "user@host:path" as "host/path", no trailing "/" or ".git".
[[nodiscard]] std::string NormRemote(std::string_view address);
// Some pattern's normal form is a prefix of the address's.
[[nodiscard]] bool matchRemote(std::string_view address, const std::vector<std::string>& patterns);
// The address of the copy's remote, or "".
[[nodiscard]] std::string remoteURL(const Context& ctx, const std::string& folder);

// The working folders of Claude Code and Codex sessions whose transcripts
// changed in the last `days` (30 for 0 or less), existing folders only,
// sorted.
[[nodiscard]] std::vector<std::string> SessionDirs(const std::string& home, int days, base::Time now);
// The working folder a transcript line names in its "cwd" key, or "".
[[nodiscard]] std::string cwdOfLine(std::string_view line);

// ---- The guard ----

// The worktrees of the given folders' repositories: real paths, bare and
// prunable ones left out, each once, sorted.
[[nodiscard]] std::vector<std::string> WorktreesOf(const Context& ctx, const std::vector<std::string>& folders);
// The report over `folders` with the previous snapshot results.
[[nodiscard]] Report Build(const Context& ctx, const std::vector<std::string>& folders,
                           const std::map<std::string, Copy>& previous, base::Time now);
// Adds the held copies that have work, unprotected with their reason.
void AddHeld(const Context& ctx, Report& report, const std::map<std::string, std::string>& held, base::Time now);
// Writes the report (two-space indent, no final newline) with mode 0600,
// its folder made 0700 when missing.
[[nodiscard]] Result<> SaveReport(const std::string& path, const Report& report);

// One guard per runner process. Set the fields before the first call.
class Guard {
 public:
  Guard();
  // Calls Close.
  ~Guard();
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

  // The registered workspaces.
  std::function<std::vector<std::string>(const Context&)> Roots;
  // Further folders, from recent agent sessions.
  std::function<std::vector<std::string>(const Context&)> Extra;
  // The policy, asked again at every use.
  std::function<wipguard::Config()> Config;
  // The report file; empty writes none.
  std::string StatePath;
  // Mirrors agent transcripts to the backup machine after a pass.
  std::function<void(const Context&, const wipguard::Backup&)> Transcripts;
  // Receives every log line.
  std::function<void(std::string_view)> Logf;
  // The clock; the system clock when absent.
  std::function<base::Time()> Now;
  // The wait before the loop's first pass.
  base::Duration First = std::chrono::seconds(60);

  // The loop: a pass after `First`, then every `interval` (15 minutes for
  // zero or less); when the context ends, one last pass of at most 12 s.
  void Run(const Context& ctx, base::Duration interval);
  // One full pass: discover, snapshot, report, start the mirror.
  [[nodiscard]] wipguard::Report Pass(const Context& ctx);
  // Snapshots `folders`, then builds, saves and gives the full report.
  [[nodiscard]] wipguard::Report PassDirs(const Context& ctx, const std::vector<std::string>& folders);
  // The copies to guard and the held ones with their reasons.
  [[nodiscard]] std::pair<std::vector<std::string>, std::map<std::string, std::string>> Discover(const Context& ctx);
  // A pass over the worktrees of `folder` in the background.
  void Kick(const std::string& folder);
  // The full report without snapshotting.
  [[nodiscard]] wipguard::Report Report(const Context& ctx);
  // The report of just `folders`, without snapshotting or held copies.
  [[nodiscard]] wipguard::Report ReportFor(const Context& ctx, const std::vector<std::string>& folders);
  // Snapshots one copy to its remote now and, when that fails and the
  // policy names a backup host, to the backup remote instead.
  [[nodiscard]] Snap SaveNow(const Context& ctx, const std::string& folder);
  // Saves one copy now and pushes its branch unless protected; the error
  // is the snapshot's (a branch that was not sent is told by the reason).
  [[nodiscard]] std::pair<Copy, std::optional<Error>> PushNow(const Context& ctx, const std::string& folder);
  // Ends the background tasks (terminal-close passes, the reports after a
  // push, mirrors) and waits for them; later ones end at once.
  void Close();

 private:
  [[nodiscard]] base::Time now() const;
  [[nodiscard]] wipguard::Config config() const;
  void logf(std::string_view line) const;
  void save(const wipguard::Report& r) const;
  void ensureBackups(const Context& ctx, const wipguard::Config& cfg, const std::vector<std::string>& copies);
  [[nodiscard]] Snap toBackup(const Context& ctx, const std::string& folder, Snap failed);
  void startMirror(const wipguard::Backup& backup);
  [[nodiscard]] bool lockPass(const Context& ctx);

  std::mutex pass_;
  // Set while a transcript mirror runs (taken by a pass, let go by the
  // mirror's own task, so not a mutex).
  std::atomic<bool> mirroring_{false};
  std::mutex mu_;
  std::map<std::string, Copy> last_;
  std::map<std::string, std::string> keys_;
  // The background tasks live within `life_`, ended by the destructor.
  Context life_;
  std::function<void()> end_life_;
  std::unique_ptr<safego::Group> tasks_;
};

// ---- The unpushed command ----

// The report the runner's guard wrote; a read error unchanged, a decoding
// one as "<path>: <cause>".
[[nodiscard]] Result<Report> LoadReport(const std::string& path);
[[nodiscard]] Result<> FromJSON(const base::Json& v, Report& r);
[[nodiscard]] Result<> FromJSON(const base::Json& v, Copy& c);

// A short age: "<1m", "5m", "1h", "2h 5m".
[[nodiscard]] std::string Age(base::Duration d);

// The report for people; `runner_read` says whether the runner's report
// was found.
void printReport(std::ostream& out, const Report& r, bool runner_read);

// `qvl unpushed [--json] [--push] [folders...]`: which working copies hold
// work that exists nowhere else, and with --push save it now. 1 when any
// copy is at risk, 2 for bad flags.
[[nodiscard]] int RunCLI(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace qvl::wipguard
