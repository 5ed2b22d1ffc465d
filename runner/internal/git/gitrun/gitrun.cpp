#include "runner/internal/git/gitrun/gitrun.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>

#include <fmt/format.h>

#include "platform/base/text.hpp"
#include "platform/proc/proc.hpp"
#include "platform/runnerkit/reply.hpp"
#include "platform/sys/lowprio.hpp"
#include "platform/sys/toolpath.hpp"
#include "runner/internal/core/spawns/spawns.hpp"
#include "runner/internal/core/workmark/workmark.hpp"

namespace qvl::gitrun {

namespace {

// Output past this is a failure rather than a silently cut answer; callers
// bound what they ask for, so only a runaway command reaches it.
constexpr size_t kMaxOutput = size_t{1} << 30;
constexpr base::Duration kWaitDelay = std::chrono::seconds(3);

// git's worktree commands are not safe to run at once on one repository:
// an add reads the files of every other worktree and fails on one that
// another add is still writing ("failed to read .../commondir"). The runner
// runs them one at a time. A command waiting for its turn still ends with
// its context.
std::timed_mutex& worktreeTurn() {
  static std::timed_mutex mu;
  return mu;
}

// The commands that take a commit identity.
const std::set<std::string, std::less<>>& identityCommands() {
  static const std::set<std::string, std::less<>> s = {"commit", "merge", "revert", "cherry-pick",
                                                       "rebase", "am",    "tag",    "pull"};
  return s;
}

struct Hooks {
  std::shared_mutex mu;
  IdentityResolver identity;
  CredentialStep credentials;
  KnownHostsEnv known_hosts;
  ShownTextMask shown;
};

Hooks& hooks() {
  static Hooks h;
  return h;
}

// Sets one of the hooks, under the lock the runs read them with.
template <typename Hook>
void setHook(Hook Hooks::*slot, Hook hook) {
  std::unique_lock lock(hooks().mu);
  hooks().*slot = std::move(hook);
}

// Sets each "NAME=value" entry of `entries` in `env`, the last one winning.
void applyEntries(std::vector<std::string>& env, const std::vector<std::string>& entries) {
  for (const auto& e : entries) {
    const size_t eq = e.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    env = proc::SetEnv(std::move(env), std::string_view(e).substr(0, eq), std::string_view(e).substr(eq + 1));
  }
}

// The git executable. The finder remembers its answer; a new finder is
// made when PATH changes, so git that was removed from the search path (or
// put first on it) is seen at the next run, not only after a restart.
Result<std::string> findGit() {
  static std::mutex mu;
  static std::string path_value;
  static std::unique_ptr<sys::toolpath::Finder> finder;
  const std::string now = proc::Getenv("PATH");
  std::lock_guard lock(mu);
  if (!finder || now != path_value) {
    finder = std::make_unique<sys::toolpath::Finder>(sys::toolpath::DefaultSystem());
    path_value = now;
  }
  return finder->Git();
}

// How the paths of a run are kept literal. Most commands take git's global
// literal mode. Two cannot: git check-ignore refuses it outright (and reads
// its paths as paths anyway, but for a leading ":", which opens pathspec
// magic and is given as "./:..."), and git stash push under it leaves
// untracked files out of the stash (so each path after "--" is given as
// ":(literal)...").
enum class Literal { kGlobal, kLeadingColon, kEachPath };

Literal literalModeOf(const std::vector<std::string>& args) {
  const std::string sub = subcommandName(args);
  if (sub == "check-ignore") return Literal::kLeadingColon;
  if (sub == "stash") return Literal::kEachPath;
  return Literal::kGlobal;
}

// `args` with every argument after the first "--" made literal as `mode` says.
std::vector<std::string> literalPaths(std::vector<std::string> args, Literal mode) {
  if (mode == Literal::kGlobal) return args;
  bool paths = false;
  for (auto& a : args) {
    if (paths && mode == Literal::kEachPath) {
      a = ":(literal)" + a;
    } else if (paths && a.starts_with(':')) {
      a = "./" + a;
    }
    if (a == "--") paths = true;
  }
  return args;
}

// The settings of git's own environment that change how it reads a
// pathspec. A caller's paths are always literal: "*.txt" names the file
// called "*.txt", never every text file. The runner sets this last, so
// neither a caller's entries nor the runner's own environment can turn it
// off (git refuses the literal mode together with any of the others).
constexpr std::string_view kPathspecModes[] = {"GIT_LITERAL_PATHSPECS", "GIT_GLOB_PATHSPECS", "GIT_NOGLOB_PATHSPECS",
                                               "GIT_ICASE_PATHSPECS"};

std::vector<std::string> literalPathspecs(std::vector<std::string> env, bool literal) {
  for (std::string_view name : kPathspecModes) env = proc::UnsetEnv(std::move(env), name);
  if (literal) env = proc::SetEnv(std::move(env), "GIT_LITERAL_PATHSPECS", "1");
  return env;
}

// The variables by which git tells one run which repository (and which of
// its files) it works on: the list `git rev-parse --local-env-vars` prints,
// but for the settings given as variables (GIT_CONFIG_PARAMETERS,
// GIT_CONFIG_COUNT), which name no repository and may be the person's own
// (a safe.directory for a container). The runner works on many
// repositories, each named by the folder of the run: one of these left in
// the runner's own environment (a runner started from a git hook or alias
// has GIT_DIR and GIT_INDEX_FILE) would send every run, a commit or a
// checkout included, to that one repository instead. A caller's own
// entries (a temporary index) are set after they are taken out.
constexpr std::string_view kRepositoryVars[] = {
    "GIT_ALTERNATE_OBJECT_DIRECTORIES", "GIT_CONFIG", "GIT_OBJECT_DIRECTORY", "GIT_DIR", "GIT_WORK_TREE",
    "GIT_IMPLICIT_WORK_TREE", "GIT_GRAFT_FILE", "GIT_INDEX_FILE", "GIT_NO_REPLACE_OBJECTS", "GIT_REPLACE_REF_BASE",
    "GIT_PREFIX", "GIT_INTERNAL_SUPER_PREFIX", "GIT_SHALLOW_FILE", "GIT_COMMON_DIR"};

std::vector<std::string> withoutRepositoryVars(std::vector<std::string> env) {
  for (std::string_view name : kRepositoryVars) env = proc::UnsetEnv(std::move(env), name);
  return env;
}

bool repoIdentitySet(const Context& ctx, std::string_view dir) {
  Text t = gitOut(ctx, dir, kDefaultTimeout, {"config", "--local", "--get", "user.email"});
  return t.ok() && !base::TrimSpace(t.text).empty();
}

}  // namespace

std::string subcommandName(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-c" || a == "-C" || a == "--git-dir" || a == "--work-tree") {
      ++i;
      continue;
    }
    if (a.empty() || a[0] != '-') return a;
  }
  return "command";
}

std::string spawnLabel(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-c" || a == "-C") {
      ++i;
      continue;
    }
    if (a.empty() || a[0] != '-') return "git " + a;
  }
  return "git";
}

void setGitIdentityResolver(IdentityResolver resolver) { setHook(&Hooks::identity, std::move(resolver)); }

void setGitCredentialStep(CredentialStep step) { setHook(&Hooks::credentials, std::move(step)); }

void setSSHKnownHostsEnv(KnownHostsEnv env) { setHook(&Hooks::known_hosts, std::move(env)); }

void setShownTextMask(ShownTextMask mask) { setHook(&Hooks::shown, std::move(mask)); }

std::string shownText(std::string_view text) {
  if (text.empty()) return std::string();
  std::shared_lock lock(hooks().mu);
  return hooks().shown ? hooks().shown(text) : std::string(text);
}

std::vector<std::string> identityArgsFor(const Context& ctx, std::string_view dir,
                                         const std::vector<std::string>& args) {
  IdentityResolver resolver;
  {
    std::shared_lock lock(hooks().mu);
    resolver = hooks().identity;
  }
  if (!resolver || args.empty() || !identityCommands().contains(args.front())) return {};
  if (repoIdentitySet(ctx, dir)) return {};
  Identity id = resolver(ctx, dir);
  if (!id.found || id.name.empty() || id.email.empty()) return {};
  return {"-c", "user.name=" + id.name, "-c", "user.email=" + id.email};
}

namespace {
Exec runGit(const Context& parent, std::string_view dir, base::Duration timeout, const std::vector<std::string>& extra_env,
         const std::vector<std::string>& args, std::optional<std::string> input, const OutputSink* sink = nullptr,
         bool low = false, const OwnPathspecs* own = nullptr, const OutputWatch* watch = nullptr);
}  // namespace

Exec gitExecPathspecs(const Context& ctx, std::string_view dir, base::Duration timeout,
                      const std::vector<std::string>& extra_env, const std::vector<std::string>& args,
                      const OwnPathspecs& own, std::optional<std::string> input) {
  return runGit(ctx, dir, timeout, extra_env, args, std::move(input), nullptr, false, &own);
}

Exec gitExecEnv(const Context& ctx, std::string_view dir, base::Duration timeout,
                const std::vector<std::string>& extra_env, const std::vector<std::string>& args) {
  return runGit(ctx, dir, timeout, extra_env, args, std::nullopt);
}

Result<bool> Found(const Context& ctx, std::string_view dir, base::Duration timeout,
                   const std::vector<std::string>& args) {
  Exec e = runGit(ctx, dir, timeout, {}, args, std::nullopt);
  if (e) return true;
  if (e.exit_code == 1) return false;
  return Fail(std::move(*e.error));
}

Exec gitExecInput(const Context& ctx, std::string_view dir, base::Duration timeout,
                  const std::vector<std::string>& extra_env, const std::vector<std::string>& args, std::string input) {
  return runGit(ctx, dir, timeout, extra_env, args, std::move(input));
}

Exec gitExecStream(const Context& ctx, std::string_view dir, base::Duration timeout,
                   const std::vector<std::string>& extra_env, const std::vector<std::string>& args,
                   const OutputSink& sink) {
  return runGit(ctx, dir, timeout, extra_env, args, std::nullopt, &sink);
}

Exec gitExecWatched(const Context& ctx, std::string_view dir, base::Duration timeout,
                    const std::vector<std::string>& extra_env, const std::vector<std::string>& args,
                    const OutputWatch& watch) {
  return runGit(ctx, dir, timeout, extra_env, args, std::nullopt, nullptr, false, nullptr, &watch);
}

Exec gitExecLow(const Context& ctx, std::string_view dir, base::Duration timeout, const std::vector<std::string>& args,
                const OutputSink* sink) {
  return runGit(ctx, dir, timeout, {}, args, std::nullopt, sink, true);
}

namespace {

// The most of a streamed run's standard error that is kept.
constexpr size_t kStreamErrMax = size_t{1} << 20;

// Runs `cmd` handing its standard output to `sink` as it arrives, keeping
// only standard error. When the sink has had enough, the process group is
// ended and the run counts as a success: what git would still have printed
// is not wanted.
Result<proc::Output> runStreamed(const Context& ctx, const proc::Command& cmd, const OutputSink& sink) {
  auto child = proc::Start(ctx, cmd,
                           proc::StartOptions{.stdout_mode = proc::Stdio::kPipe, .stderr_mode = proc::Stdio::kPipe});
  if (!child) return Fail(child.error());
  proc::Output out;
  bool stopped = false;
  bool out_open = true;
  bool err_open = true;
  std::optional<std::chrono::steady_clock::time_point> exited_at;
  while (out_open || err_open) {
    // git has ended (by itself, or with its group at the limit) but
    // something it left in a session of its own still holds the output:
    // it gets the wait delay, then the run ends without it.
    if (!exited_at) {
      auto st = child->TryWait();
      if (!st || st->has_value()) exited_at = std::chrono::steady_clock::now();
    }
    if (exited_at && std::chrono::steady_clock::now() - *exited_at >= cmd.wait_delay) {
      out.wait_delay_expired = true;
      break;
    }
    pollfd fds[2];
    nfds_t n = 0;
    int out_at = -1;
    int err_at = -1;
    if (out_open) {
      out_at = static_cast<int>(n);
      fds[n++] = pollfd{.fd = child->StdoutFd(), .events = POLLIN, .revents = 0};
    }
    if (err_open) {
      err_at = static_cast<int>(n);
      fds[n++] = pollfd{.fd = child->StderrFd(), .events = POLLIN, .revents = 0};
    }
    // The context's end kills the group, which closes the pipes: the wait
    // is bounded by the run's own limit.
    if (::poll(fds, n, 200) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (out_at >= 0 && fds[out_at].revents != 0) {
      auto chunk = child->ReadStdout();
      if (!chunk) {
        out_open = false;
      } else if (!sink(*chunk)) {
        stopped = true;
        (void)child->Kill();
        break;
      }
    }
    if (err_at >= 0 && fds[err_at].revents != 0) {
      auto chunk = child->ReadStderr();
      if (!chunk) {
        err_open = false;
      } else if (out.err.size() < kStreamErrMax) {
        out.err.append(chunk->substr(0, kStreamErrMax - out.err.size()));
      }
    }
  }
  auto status = child->Wait();
  if (!status) return Fail(status.error());
  if (stopped) {
    out.exit_code = 0;
    return out;
  }
  out.exit_code = status->exit_code;
  out.term_signal = status->term_signal;
  out.canceled = status->exit_code != 0 && ctx.Done();
  return out;
}

// Why git refuses the repository of `dir`, when it does. Some commands (a
// diff, which also compares plain files) do not say so: they take a
// repository git will not read (one owned by another user: "dubious
// ownership") for no repository at all and answer "Not a git repository".
// git's own look-up names the real refusal; a folder that is no
// repository, or one git reads, gives none.
std::optional<std::string> refusalOf(const Context& ctx, std::string_view dir) {
  Exec probe = runGit(ctx, dir, kProbeTimeout, {}, {"rev-parse", "--git-dir"}, std::nullopt);
  if (probe.ok() || probe.exit_code != 128) return std::nullopt;
  std::string why = base::TrimSpace(probe.err);
  if (why.empty() || base::Contains(base::ToLower(why), "not a git repository")) return std::nullopt;
  return why;
}

Exec runGit(const Context& parent, std::string_view dir, base::Duration timeout, const std::vector<std::string>& extra_env,
         const std::vector<std::string>& args, std::optional<std::string> input, const OutputSink* sink, bool low,
         const OwnPathspecs* own, const OutputWatch* watch) {
  auto [ctx, cancel] = WithTimeout(parent, timeout);
  struct Release {
    std::function<void()> fn;
    ~Release() {
      if (fn) fn();
    }
  } release_ctx{cancel};

  Exec res;
  CredentialStep cred_step;
  KnownHostsEnv known_hosts;
  {
    std::shared_lock lock(hooks().mu);
    cred_step = hooks().credentials;
    known_hosts = hooks().known_hosts;
  }
  auto git = findGit();
  if (!git) {
    res.error = Wrapf(git.error(), "git {}", subcommandName(args));
    return res;
  }

  Credentials creds;
  if (cred_step) {
    auto c = cred_step(ctx, dir, args);
    if (!c) {
      res.error = c.error();
      return res;
    }
    creds = std::move(*c);
  }
  struct Close {
    std::function<void()> fn;
    ~Close() {
      if (fn) fn();
    }
  } close_creds{creds.close};

  std::unique_lock<std::timed_mutex> turn(worktreeTurn(), std::defer_lock);
  if (subcommandName(args) == "worktree") {
    while (!turn.try_lock_for(std::chrono::milliseconds(20))) {
      if (ctx.Done()) {
        res.error = Wrapf(ctx.Err().value_or(Error(ErrDeadlineExceeded)), "git worktree");
        return res;
      }
    }
  }

  std::vector<std::string> identity = identityArgsFor(ctx, dir, args);
  spawns::Default().Note(spawnLabel(args));

  proc::Command cmd;
  cmd.argv.reserve(3 + creds.leading_args.size() + identity.size() + args.size());
  cmd.argv.push_back(*git);
  cmd.argv.insert(cmd.argv.end(), creds.leading_args.begin(), creds.leading_args.end());
  // A person's log.showSignature has git check each signed commit and print
  // the check ("No signature", gpg's lines) among what the runner reads: in
  // a log's lines, between a commit's file names. A run that wants the
  // check asks for it with --show-signature, which still wins.
  cmd.argv.insert(cmd.argv.end(), {"-c", "log.showSignature=false"});
  cmd.argv.insert(cmd.argv.end(), identity.begin(), identity.end());
  // With pathspecs of the runner's own, git's global literal mode would
  // take their magic literally too: the caller's paths are made literal
  // one by one instead.
  const Literal literal = own != nullptr ? Literal::kEachPath : literalModeOf(args);
  if (literal == Literal::kGlobal) {
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  } else {
    const std::vector<std::string> paths = literalPaths(args, literal);
    cmd.argv.insert(cmd.argv.end(), paths.begin(), paths.end());
  }
  if (own != nullptr && (!own->fixed.empty() || !own->exclude.empty())) {
    if (std::find(args.begin(), args.end(), "--") == args.end()) cmd.argv.emplace_back("--");
    for (const FixedPathspec& f : own->fixed) cmd.argv.emplace_back(f.text);
    for (const std::string& p : own->exclude) cmd.argv.push_back(":(exclude,literal)" + p);
  }
  cmd.dir = std::string(dir);
  // The orchestrator's token is the runner's own as well, and git has no
  // use for it.
  std::vector<std::string> env = withoutRepositoryVars(proc::UnsetEnv(proc::ChildEnv(), "ORCHESTRATOR_TOKEN"));
  // GIT_FLUSH=0: git writes its output in full buffers rather than
  // flushing after every commit as it does into a pipe, so a log of fifty
  // commits wakes the reader a few times, not fifty. No output changes.
  applyEntries(env, {"GIT_TERMINAL_PROMPT=0", "LC_ALL=C", "GIT_OPTIONAL_LOCKS=0", "GIT_EDITOR=true",
                     "GIT_SEQUENCE_EDITOR=true", "GIT_FLUSH=0"});
  applyEntries(env, creds.env);
  if (known_hosts) applyEntries(env, known_hosts());
  applyEntries(env, extra_env);
  // What git starts (a hook, and what the hook starts) carries the mark of
  // this runner's work, which no caller's entry replaces: should the runner
  // die, git ends on its signal but they run on, and the next runner's
  // sweep finds them by it.
  env = workmark::Carry(std::move(env));
  cmd.env = literalPathspecs(std::move(env), literal == Literal::kGlobal);
  cmd.max_output = kMaxOutput;
  cmd.kill_grace = kWaitDelay;
  // The calling thread waits for git, so the thread ends before git only
  // when the whole runner does (a crash, or the image replaced in place):
  // git then gets SIGTERM, on which it removes its lock files and ends,
  // rather than running on with nobody to read it.
  cmd.parent_death_signal = SIGTERM;
  cmd.wait_delay = kWaitDelay;
  cmd.stdin_data = std::move(input);
  if (watch != nullptr) cmd.watch_stdout = [watch](std::string_view so_far) { (*watch)(so_far); };
  if (low) cmd = sys::lowprio::Lower(std::move(cmd));

  auto run = sink != nullptr ? runStreamed(ctx, cmd, *sink) : proc::Run(ctx, cmd);
  std::optional<Error> run_err;
  if (!run) {
    // Where git lives on this machine is the runner's own business, not the
    // caller's: "fork/exec git: argument list too long".
    const Error& e = run.error();
    std::string msg = base::ReplaceAll(e.Message(), *git, "git");
    run_err = e.Kind() != nullptr ? Error(std::move(msg), *e.Kind()) : Error(std::move(msg));
  } else {
    res.out = std::move(run->out);
    res.err = std::move(run->err);
    res.exit_code = run->exit_code;
    if (run->timed_out || run->canceled) {
      run_err = ctx.Err().value_or(Error(ErrDeadlineExceeded));
    } else if (run->truncated) {
      run_err = Error("output too large", ErrTooLarge);
    } else if (run->wait_delay_expired) {
      run_err = Error(fmt::format("the output stayed open {} after git ended", base::FormatDuration(kWaitDelay)));
    } else if (run->exit_code != 0) {
      run_err = Error(proc::ExitText(*run), ErrExitStatus);
    }
  }

  if (creds.outcome && !ctx.Done()) creds.outcome(!run_err.has_value(), res.err);
  if (!run_err) return res;

  std::string detail = base::TrimSpace(res.err);
  if (detail.empty()) detail = base::TrimSpace(res.out);
  const std::string name = subcommandName(args);
  // Only a diff words a refused repository so ("Not a git repository. Use
  // --no-index ..."); the other commands name the refusal themselves, and a
  // folder that is no repository (asked about often: every workspace that
  // is none) costs no second git.
  if (base::Contains(base::ToLower(detail), "not a git repository. use --no-index")) {
    if (auto why = refusalOf(ctx, dir)) detail = std::move(*why);
  }
  if (auto why = sys::toolpath::GitFailureReason(detail)) {
    res.error = Wrapf(*why, "git {}", name);
  } else if (detail.empty()) {
    // Nothing from git itself (it never started: a missing folder, ...):
    // no empty piece between the colons.
    res.error = Wrapf(*run_err, "git {}", name);
  } else {
    // The message is shown (in answers, logs, an agent's view): what git
    // said goes through the shown-text mask; the streams stay as written.
    res.error = Wrapf(*run_err, "git {}: {}", name, shownText(detail));
  }
  return res;
}

}  // namespace

Text gitOut(const Context& ctx, std::string_view dir, base::Duration timeout, const std::vector<std::string>& args) {
  Exec e = gitExecEnv(ctx, dir, timeout, {}, args);
  return Text{.text = base::TrimSpace(e.out), .error = std::move(e.error), .exit_code = e.exit_code};
}

Result<std::string> gitText(const Context& ctx, std::string_view dir, base::Duration timeout,
                            const std::vector<std::string>& args) {
  Text t = gitOut(ctx, dir, timeout, args);
  if (!t) return Fail(std::move(*t.error));
  return std::move(t.text);
}

Result<> gitRun(const Context& ctx, std::string_view dir, base::Duration timeout,
                const std::vector<std::string>& args) {
  if (Text t = gitOut(ctx, dir, timeout, args); !t) return Fail(std::move(*t.error));
  return Ok();
}

Text gitCombined(const Context& ctx, std::string_view dir, base::Duration timeout,
                 const std::vector<std::string>& args) {
  Exec e = gitExecEnv(ctx, dir, timeout, {}, args);
  return Text{.text = base::TrimSpace(e.out + e.err), .error = std::move(e.error), .exit_code = e.exit_code};
}

Result<std::string> gitDiffOut(const Context& ctx, std::string_view dir, const std::vector<std::string>& args) {
  // The runner reads the patch itself: a person's external diff tool
  // (diff.external, GIT_EXTERNAL_DIFF) would put its screen output in its
  // place, forced colours (color.ui=always) escape codes in its lines, and
  // other prefixes (diff.noprefix, diff.mnemonicPrefix) names that are not
  // "a/" and "b/" before each path.
  std::vector<std::string> plain = args;
  if (!plain.empty() && plain.front() == "diff") {
    plain.insert(plain.begin() + 1, {"--no-ext-diff", "--no-color", "--src-prefix=a/", "--dst-prefix=b/"});
  }
  Exec e = gitExecEnv(ctx, dir, kDefaultTimeout, {}, plain);
  if (e.ok() || e.exit_code == 1) return std::move(e.out);
  return Fail(std::move(*e.error));
}

Result<> gitInitMain(const Context& ctx, std::string_view dir, base::Duration timeout) {
  if (auto r = gitRun(ctx, dir, timeout, {"-c", "init.defaultBranch=main", "init"}); !r) return r;
  return gitRun(ctx, dir, timeout, {"symbolic-ref", "HEAD", "refs/heads/main"});
}

bool writeMachineSetupErr(net::ResponseWriter& w, const Error& err) {
  if (Is(err, sys::toolpath::ErrNoCommandLineTools)) {
    (void)runnerkit::WriteErr(w, 424, "command_line_tools_missing",
                              "Git on this Mac comes with Apple's Command Line Tools, and they are not installed yet.");
    return true;
  }
  if (Is(err, sys::toolpath::ErrNoGit)) {
    (void)runnerkit::WriteErr(w, 424, "git_missing",
                              "Git is needed to create and open projects, and it is not installed on this computer.");
    return true;
  }
  return false;
}

std::string safeArg(std::string_view v) {
  std::string t = base::TrimSpace(v);
  if (!t.empty() && t[0] == '-') return "";
  return t;
}

Numstat parseNumstat(std::string_view out) {
  Numstat m;
  for (const std::string& line : base::Split(out, "\n")) {
    // At most three fields: a path may itself hold a tab.
    const size_t t1 = line.find('\t');
    if (t1 == std::string::npos) continue;
    const size_t t2 = line.find('\t', t1 + 1);
    if (t2 == std::string::npos) continue;
    auto num = [](std::string_view f) -> int64_t {
      auto v = base::ParseInt(f, 10, 64);
      return v ? *v : 0;
    };
    const std::string_view l(line);
    m.insert_or_assign(numstatPath(l.substr(t2 + 1)),
                       std::pair<int64_t, int64_t>{num(l.substr(0, t1)), num(l.substr(t1 + 1, t2 - t1 - 1))});
  }
  return m;
}

std::string numstatPath(std::string_view field) {
  std::string p = unquotePath(field);
  constexpr std::string_view kArrow = " => ";
  if (p.find(kArrow) == std::string::npos) return p;
  const size_t open = p.find('{');
  if (open != std::string::npos) {
    const size_t close = p.find('}', open);
    if (close != std::string::npos) {
      const std::string_view inner = std::string_view(p).substr(open + 1, close - open - 1);
      const size_t arrow = inner.find(kArrow);
      if (arrow != std::string_view::npos) {
        std::string r = p.substr(0, open);
        r += inner.substr(arrow + kArrow.size());
        r += p.substr(close + 1);
        return base::ReplaceAll(r, "//", "/");
      }
    }
  }
  return p.substr(p.find(kArrow) + kArrow.size());
}

namespace {

// Go's strconv.Unquote for a double-quoted body (without its quotes).
std::optional<std::string> unquoteBody(std::string_view in) {
  if (in.find('\n') != std::string_view::npos) return std::nullopt;
  if (in.find('\\') == std::string_view::npos) {
    if (in.find('"') != std::string_view::npos || !base::ValidUTF8(in)) return std::nullopt;
    return std::string(in);
  }
  std::string out;
  out.reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    const char c = in[i];
    if (c == '"') return std::nullopt;
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    if (i + 1 >= in.size()) return std::nullopt;
    const char e = in[i + 1];
    i += 2;
    switch (e) {
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case '\\': out += '\\'; break;
      case '"': out += '"'; break;
      case 'x': {
        if (i + 2 > in.size()) return std::nullopt;
        const int h = base::HexDigit(in[i]), l = base::HexDigit(in[i + 1]);
        if (h < 0 || l < 0) return std::nullopt;
        out += static_cast<char>(h * 16 + l);
        i += 2;
        break;
      }
      case 'u':
      case 'U': {
        const size_t n = e == 'u' ? 4 : 8;
        if (i + n > in.size()) return std::nullopt;
        char32_t r = 0;
        for (size_t k = 0; k < n; ++k) {
          const int v = base::HexDigit(in[i + k]);
          if (v < 0) return std::nullopt;
          r = r * 16 + static_cast<char32_t>(v);
        }
        if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return std::nullopt;
        base::AppendRune(out, r);
        i += n;
        break;
      }
      default: {
        if (e < '0' || e > '7') return std::nullopt;
        if (i + 2 > in.size()) return std::nullopt;
        int v = e - '0';
        for (size_t k = 0; k < 2; ++k) {
          const char d = in[i + k];
          if (d < '0' || d > '7') return std::nullopt;
          v = v * 8 + (d - '0');
        }
        if (v > 255) return std::nullopt;
        out += static_cast<char>(v);
        i += 2;
        break;
      }
    }
  }
  return out;
}

}  // namespace

std::string unquotePath(std::string_view s) {
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return std::string(s);
  auto u = unquoteBody(s.substr(1, s.size() - 2));
  return u ? *u : std::string(s);
}

}  // namespace qvl::gitrun
