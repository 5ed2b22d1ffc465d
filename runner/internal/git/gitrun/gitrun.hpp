// The one way the runner runs git. Every subsystem (workspaces, worktrees,
// background runs, reviews, the git feature, the forge code) calls git
// through `gitExecEnv` or one of its thin forms, never through a child of its
// own, so every run gets the same fixed environment (no prompts, no editors,
// no optional locks, `LC_ALL=C`), a time limit that ends the whole process
// group, the credentials of a network command and the commit identity of an
// identity-taking command, and so a failure always reads the same way:
// "git push: <git's last message>: exit status 1".
//
//   auto st = qvl::gitrun::gitOut(ctx, repo, std::chrono::seconds(30),
//                                 {"rev-parse", "--abbrev-ref", "HEAD"});
//   if (!st) return qvl::Fail(*st.error);     // "git rev-parse: ...: exit status 128"
//   std::string branch = st.text;
//
// A value taken from a request goes among git's arguments only through
// `safeArg` (it can never start with "-") and paths only after "--". Every
// run reads its pathspecs literally (GIT_LITERAL_PATHSPECS=1, which no
// caller's entry can undo): a path "*.txt" or ":(glob)**" names that one
// file, never a pattern. Where git's literal mode does not work (git
// check-ignore, git stash) the paths after "--" are made literal one by one.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/time.hpp"
#include "platform/net/fwd.hpp"

namespace qvl::gitrun {

// The kind of the error of a git run that ran and exited with a non-zero
// status; the message is "exit status N" (or "signal: killed").
inline constexpr Sentinel ErrExitStatus{"exit status"};

// The limits callers give.
inline constexpr base::Duration kDefaultTimeout = std::chrono::seconds(30);
inline constexpr base::Duration kNetworkTimeout = std::chrono::seconds(60);
inline constexpr base::Duration kCloneTimeout = std::chrono::seconds(300);
inline constexpr base::Duration kProbeTimeout = std::chrono::seconds(2);

// The outcome of one git run: both streams whole (also when it failed) and
// the error, absent on success.
struct Exec {
  std::string out;
  std::string err;
  std::optional<Error> error;
  // The exit status; -1 when git did not run or was ended by a signal.
  int exit_code = -1;
  [[nodiscard]] bool ok() const { return !error.has_value(); }
  explicit operator bool() const { return ok(); }
};

// The outcome of `gitOut` and `gitCombined`: the trimmed text (kept when the
// run failed, so callers can show git's message) and the error.
struct Text {
  std::string text;
  std::optional<Error> error;
  int exit_code = -1;
  [[nodiscard]] bool ok() const { return !error.has_value(); }
  explicit operator bool() const { return ok(); }
};

// Runs git in `dir` (empty: the runner's own folder) with `args` after the
// executable name, a time limit, and the fixed environment followed by
// `extra_env` ("NAME=value", last entry wins). The executable is found as
// the tool finder finds git, remembered while PATH stays the same. The
// child gets the runner's environment without its credentials and without
// git's variables that name one repository (GIT_DIR, GIT_WORK_TREE,
// GIT_INDEX_FILE, ...): every run works on the repository of `dir`,
// whatever started the runner. Signature checks (log.showSignature) are
// off unless `args` ask for them. On a time limit or cancellation the
// process group gets SIGTERM, then SIGKILL 3 s later. Once git itself has
// ended, its output gets 3 s more to close (something git left in a session
// of its own may hold it); past that the run ends with what it read and
// fails. A failure that git words as "not a git repository" in a folder
// whose repository git refuses to read (owned by another user) carries
// git's refusal instead, so the person sees the real cause.
[[nodiscard]] Exec gitExecEnv(const Context& ctx, std::string_view dir, base::Duration timeout,
                              const std::vector<std::string>& extra_env, const std::vector<std::string>& args);

// Whether a look-up that answers "not there" with exit status 1
// (`rev-parse --verify --quiet`, `show-ref --verify --quiet`) found what it
// asked for. Any other failure (a repository git refuses to read, a time
// limit) is the look-up's error, never taken for an absent answer.
[[nodiscard]] Result<bool> Found(const Context& ctx, std::string_view dir, base::Duration timeout,
                                 const std::vector<std::string>& args);

// `gitExecEnv` with `input` on git's standard input (git's credential
// subcommands read a credential there, never from arguments).
[[nodiscard]] Exec gitExecInput(const Context& ctx, std::string_view dir, base::Duration timeout,
                                const std::vector<std::string>& extra_env, const std::vector<std::string>& args,
                                std::string input);

// A pathspec the runner writes itself, with git's pattern magic
// (":(exclude,glob)**/.build/**"): only a pattern fixed in the code can be
// one, never a value that came from outside.
struct FixedPathspec {
  // NOLINTNEXTLINE(google-explicit-constructor): made from a literal on purpose
  consteval FixedPathspec(const char* t) : text(t) {}
  std::string_view text;
  friend bool operator==(const FixedPathspec&, const FixedPathspec&) = default;
};

// The pathspecs of one run that the runner adds itself: fixed patterns,
// and paths to leave out, each taken literally (":(exclude,literal)...").
struct OwnPathspecs {
  std::vector<FixedPathspec> fixed{};
  std::vector<std::string> exclude{};
  friend bool operator==(const OwnPathspecs&, const OwnPathspecs&) = default;
};

// `gitExecEnv` (with `input` on standard input when given) for a command
// that takes the runner's own pathspecs beside a caller's paths: every
// argument after "--" stays literal (each one made ":(literal)..."), and
// the runner's pathspecs follow them with their magic.
[[nodiscard]] Exec gitExecPathspecs(const Context& ctx, std::string_view dir, base::Duration timeout,
                                    const std::vector<std::string>& extra_env, const std::vector<std::string>& args,
                                    const OwnPathspecs& own, std::optional<std::string> input = std::nullopt);

// A streamed run's reader of standard output: given each piece as it
// arrives; returning false ends git (its whole process group) at once.
using OutputSink = std::function<bool(std::string_view chunk)>;

// `gitExecEnv` with the standard output handed to `sink` piece by piece
// instead of kept, for a command whose output can be far larger than what
// the caller keeps (a search over a large tree): memory stays bounded by
// what the sink holds, and git stops as soon as the sink has enough. A run
// that the sink ended counts as a success (exit code 0). `Exec::out` stays
// empty; standard error is kept up to 1 MiB.
[[nodiscard]] Exec gitExecStream(const Context& ctx, std::string_view dir, base::Duration timeout,
                                 const std::vector<std::string>& extra_env, const std::vector<std::string>& args,
                                 const OutputSink& sink);

// A run's onlooker of standard output: shown all of it read so far each
// time more has arrived.
using OutputWatch = std::function<void(std::string_view so_far)>;

// `gitExecEnv` with `watch` shown the output as it arrives, for a caller
// that turns it into its answer piece by piece: what git printed is ready
// when git has ended, rather than worked through only then. `Exec::out`
// still holds the whole output, and the run fails as `gitExecEnv` does.
[[nodiscard]] Exec gitExecWatched(const Context& ctx, std::string_view dir, base::Duration timeout,
                                  const std::vector<std::string>& extra_env, const std::vector<std::string>& args,
                                  const OutputWatch& watch);

// `gitExecEnv` without extra environment at low priority (the utility
// class where the system has one), for history reads the person did not ask
// for right now; with a sink the output is streamed as `gitExecStream` does.
[[nodiscard]] Exec gitExecLow(const Context& ctx, std::string_view dir, base::Duration timeout,
                              const std::vector<std::string>& args, const OutputSink* sink = nullptr);

// `gitExecEnv` without extra environment; the standard output trimmed.
[[nodiscard]] Text gitOut(const Context& ctx, std::string_view dir, base::Duration timeout,
                          const std::vector<std::string>& args);

// `gitOut` as a result: the trimmed standard output, or why the run failed,
// for callers that need no text from a failed run.
[[nodiscard]] Result<std::string> gitText(const Context& ctx, std::string_view dir, base::Duration timeout,
                                          const std::vector<std::string>& args);

// `gitOut` for a run whose output nobody reads: success, or why it failed.
[[nodiscard]] Result<> gitRun(const Context& ctx, std::string_view dir, base::Duration timeout,
                              const std::vector<std::string>& args);

// The standard output followed directly by the standard error, trimmed.
[[nodiscard]] Text gitCombined(const Context& ctx, std::string_view dir, base::Duration timeout,
                               const std::vector<std::string>& args);

// For diff-like commands: 30 s limit, output untrimmed; exit status 1
// ("differences found") is success. Any other failure gives the error. A
// "diff" is git's own plain patch (no external diff tool, no colours,
// paths after "a/" and "b/"), whatever the person's configuration says.
[[nodiscard]] Result<std::string> gitDiffOut(const Context& ctx, std::string_view dir,
                                             const std::vector<std::string>& args);

// Makes `dir` a new repository whose first branch is `main`.
[[nodiscard]] Result<> gitInitMain(const Context& ctx, std::string_view dir, base::Duration timeout);

// Answers 424 "command_line_tools_missing" or "git_missing" when `err` is
// or wraps one of the missing-git errors and returns true; otherwise writes
// nothing and returns false.
[[nodiscard]] bool writeMachineSetupErr(net::ResponseWriter& w, const Error& err);

// The value trimmed of white space, or "" when it then starts with "-": a
// request's value can never be read by git as an option.
[[nodiscard]] std::string safeArg(std::string_view v);

// Lines added and deleted, by the path they name.
using Numstat = std::map<std::string, std::pair<int64_t, int64_t>, std::less<>>;

// Reads the output of a `--numstat` diff (not NUL-separated). A binary
// file's "-" counts as 0; a rename is keyed by its new path.
[[nodiscard]] Numstat parseNumstat(std::string_view out);

// The new path a numstat path field names: "src/{a => b}/x.go" is
// "src/b/x.go", "old => new" is "new".
[[nodiscard]] std::string numstatPath(std::string_view field);

// Decodes git's double-quoted form of an unusual path (backslash escapes,
// three-digit octal bytes); anything else, or a bad quoting, comes back
// unchanged.
[[nodiscard]] std::string unquotePath(std::string_view s);

// The name under which a failed run is reported: the first argument that
// is empty or not an option, skipping the values of -c, -C, --git-dir and
// --work-tree; "command" when there is none.
[[nodiscard]] std::string subcommandName(const std::vector<std::string>& args);

// The label a spawn is counted under: "git " and the first argument that is
// empty or not an option, skipping only the values of -c and -C; "git" alone
// when there is none.
[[nodiscard]] std::string spawnLabel(const std::vector<std::string>& args);

// --- Steps that other parts of the runner install once, before serving.

// The identity resolver: the commit identity for a repository without one
// of its own. `found` false means none.
struct Identity {
  std::string name;
  std::string email;
  bool found = false;
};
using IdentityResolver = std::function<Identity(const Context& ctx, std::string_view dir)>;
// Installs the identity resolver (once, at start).
void setGitIdentityResolver(IdentityResolver resolver);

// What the credential step of a network command adds to a run.
struct Credentials {
  std::vector<std::string> leading_args;
  std::vector<std::string> env;
  // Told whether the run succeeded and git's standard error; may be empty.
  std::function<void(bool ok, std::string_view stderr_text)> outcome;
  // Called on every way out once the step has given its credentials.
  std::function<void()> close;
};
using CredentialStep =
    std::function<Result<Credentials>(const Context& ctx, std::string_view dir, const std::vector<std::string>& args)>;
// Installs the credential step (once, at start); none adds nothing.
void setGitCredentialStep(CredentialStep step);

// The known-hosts entries every run gets; none adds nothing.
using KnownHostsEnv = std::function<std::vector<std::string>()>;
void setSSHKnownHostsEnv(KnownHostsEnv env);

// How text that git printed is shown. git's messages, and the lines of a
// hook or a credential helper it runs, can carry a credential: an address
// with a token in its query or as its login, a hook that echoes its
// environment. The program installs the runner's secret mask once at
// start; every text of git's that is handed to a person or an agent as
// text (the message of a failed run, the output a route answers with, a
// remote's login) goes through `shownText`. What the runner parses or
// writes back (status, patches, file contents) is never masked, and
// `Exec::out` and `Exec::err` stay as git wrote them. Without a mask text
// is shown as written.
using ShownTextMask = std::function<std::string(std::string_view text)>;
void setShownTextMask(ShownTextMask mask);
[[nodiscard]] std::string shownText(std::string_view text);

// The identity arguments for a run: "-c user.name=..." and "-c
// user.email=..." when a resolver is installed, the first argument is an
// identity-taking command, the repository sets no user.email of its own and
// the resolver gives both a name and an e-mail; else none.
[[nodiscard]] std::vector<std::string> identityArgsFor(const Context& ctx, std::string_view dir,
                                                       const std::vector<std::string>& args);

}  // namespace qvl::gitrun
