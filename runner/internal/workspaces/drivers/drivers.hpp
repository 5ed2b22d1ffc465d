// The run drivers of the fleet and the lane worker's executors: each runs
// one agent program to the end of one task and returns a driver result, an
// object of string keys with `status` ("succeeded" or "failed"), `runner`,
// `logs`, the answer as `outputs` (an object) or `output` (text), and
// `error`.
//
//   auto ctx2 = drivers::WithModel(ctx, "sonnet");
//   auto result = drivers::runClaudeStream(ctx2, claude_bin, worktree, prompt, "", on_line);
//   if (!result) ...               // Claude Code could not be started or read
//   if ((*result)["status"] == "failed") ...   // it ran and failed
//
// A driver returns an error only when it could not run its program, build
// its environment or read its output. A Claude Code failure that names a
// quota limits the account paying for the default sign-in, unless the run
// carries an account of its own. The instruction never reaches the program where it could be
// read as an option: Claude Code gets it on standard input, Codex after
// "--".
#pragma once

#include <compare>
#include <optional>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "runner/internal/workspaces/agentproc/agentproc.hpp"

namespace qvl::drivers {

// Called with each output line, in order, as it arrives; may be null.
using LineFunc = std::function<void(std::string_view)>;

// A run driver: (context, working folder, prompt, line callback) to a
// driver result.
using Driver = std::function<Result<base::Json>(const Context&, const std::string&, const std::string&,
                                                const LineFunc&)>;

// The run's model travels in the context.
[[nodiscard]] Context WithModel(const Context& ctx, std::string model);
// The run's model, or "".
[[nodiscard]] std::string ModelOf(const Context& ctx);
// The run's whole agent environment travels in the context (the account's
// variables already merged); absent gives the runner's agent environment.
[[nodiscard]] Context WithAgentEnv(const Context& ctx, std::vector<std::string> env);
[[nodiscard]] std::vector<std::string> AgentEnvOf(const Context& ctx);
// The environment of a Claude Code child: the one in the context, else the
// run's account (bought access, the bound or the active stored account)
// over the runner's agent environment. Fails when that account cannot be
// used here.
[[nodiscard]] Result<std::vector<std::string>> ClaudeRunEnv(const Context& ctx);
// The same for a Codex child.
[[nodiscard]] Result<std::vector<std::string>> CodexRunEnv(const Context& ctx);

// ---- prompts and names ----

// The block-task prompt around a task object's `instruction`, `inputs`,
// `expectedOutputs` and `requiresApproval`.
[[nodiscard]] std::string BuildPrompt(const base::Json& task);
// The prompt a driver receives: the bare instruction for chat drivers (a
// name ending in "-chat") and "claude-resume"; else the block-task prompt
// of an object holding only the instruction.
[[nodiscard]] std::string promptFor(std::string_view driver, std::string_view instruction);
// 1 to 64 bytes of ASCII letters, digits and . _ : - /, not starting with "-".
[[nodiscard]] bool validModelID(std::string_view model);
// The text without a surrounding code fence.
[[nodiscard]] std::string stripFences(std::string_view text);
// A driver's result until what its program said decides otherwise:
// succeeded, by `runner`, with `logs`.
[[nodiscard]] base::Json succeededResult(std::string_view runner, std::string logs);

// ---- Claude Code ----

// Reduces Claude Code's stream-json lines: the last line whose type is
// "result" gives the answer, or the failure when its `is_error` is true.
[[nodiscard]] base::Json parseStreamResult(const std::vector<std::string>& lines);
// Fails a stream's `result` on how the stream ended: a line past the
// reader's limit, or an exit other than 0 where the lines said it succeeded.
void applyEnd(base::Json& result, const agentproc::Outcome& out);
// True for a failed result whose logs say an option was not known.
[[nodiscard]] bool unknownFlag(const base::Json& result);
// The arguments of the stream driver's first attempt, without model and
// settings (the prompt goes on standard input).
[[nodiscard]] std::vector<std::string> claudeStreamArgs(std::string_view permission_mode);
// The `claude-cli` ("" permission mode, meaning "acceptEdits") and
// `claude-cli-ro` ("plan") driver; a second attempt without
// --include-partial-messages when the first failed on an unknown option.
[[nodiscard]] Result<base::Json> runClaudeStream(const Context& ctx, const std::string& bin, const std::string& dir,
                                                 const std::string& prompt, std::string_view permission_mode,
                                                 const LineFunc& on_line);
// The fixed system prompt of the Claude Code chat driver.
[[nodiscard]] std::string_view chatSystemPrompt();
// The `claude-chat` driver: up to three argument sets, read-only tools
// first, plan mode when those options are unknown.
[[nodiscard]] Result<base::Json> runClaudeChat(const Context& ctx, const std::string& bin, const std::string& dir,
                                               const std::string& prompt, const LineFunc& on_line);

// ---- Claude Code conversations continued headless ----
// The turn a `claude-resume` run continues: the conversation's session id,
// its own project folder and whether it is to be made under that id.
struct ResumeTurn {
  std::string SID;
  std::string Dir;
  bool Start = false;
};
// The turn travels in the run's context from the turn route to the driver.
[[nodiscard]] Context WithResumeTurn(const Context& ctx, ResumeTurn turn);
// The turn in `ctx`, or null.
[[nodiscard]] const ResumeTurn* ResumeTurnOf(const Context& ctx);
// 36 characters: hexadecimal digits of either case in groups of 8, 4, 4, 4
// and 12, joined by "-".
[[nodiscard]] bool isSessionID(std::string_view s);
// The arguments that continue (`resumeArgs`) or begin (`startArgs`) the
// conversation `sid` in print mode; the model last when given.
[[nodiscard]] std::vector<std::string> resumeArgs(std::string_view sid, std::string_view model);
[[nodiscard]] std::vector<std::string> startArgs(std::string_view sid, std::string_view model);
// The `session_id` of one stream line, or "".
[[nodiscard]] std::string streamSessionID(std::string_view line);
// The `claude-resume` driver: the person's text on standard input, in the
// conversation's folder; a run that Claude Code carried on under another
// session id fails naming both.
[[nodiscard]] Result<base::Json> runClaudeResume(const Context& ctx, const std::string& bin, const std::string& dir,
                                                 const std::string& prompt, const LineFunc& on_line);

// ---- Codex ----

// The trimmed texts of every completed agent message, an item updated under
// one id counting once with its last text.
[[nodiscard]] std::vector<std::string> CodexAgentMessages(const std::vector<std::string>& lines);

// The executor interface of the lane worker's work loop.
class Executor {
 public:
  virtual ~Executor() = default;
  // Runs one task object and returns its result object.
  [[nodiscard]] virtual Result<base::Json> Execute(const Context& ctx, const base::Json& task) = 0;
};

// The Codex executor: `Bin exec --json --ephemeral --sandbox <mode> [Args]
// -- <prompt>` in `WorkDir`.
struct Codex : Executor {
  std::string Bin;
  std::string WorkDir;
  // "workspace-write" when empty.
  std::string Sandbox;
  std::vector<std::string> Args;
  // The child's whole environment; the runner's agent environment when empty.
  std::vector<std::string> Env;
  [[nodiscard]] Result<base::Json> Execute(const Context& ctx, const base::Json& task) override;
  // Runs `prompt`, passing each line on; an unreadable stream is an error.
  [[nodiscard]] Result<base::Json> ExecutePrompt(const Context& ctx, const std::string& prompt,
                                                 const LineFunc& on_line);
};

// The one-shot Claude Code executor: `Bin [Args] -p` with the block-task
// prompt on standard input, output captured whole. Never returns an error:
// a program that cannot start is a failed result.
struct Claude : Executor {
  std::string Bin;
  std::string WorkDir;
  std::vector<std::string> Args;
  std::vector<std::string> Env;
  [[nodiscard]] Result<base::Json> Execute(const Context& ctx, const base::Json& task) override;
};

// A Codex program's version; 0.0.0 when unknown.
struct CodexVersion {
  int64_t major = 0;
  int64_t minor = 0;
  int64_t patch = 0;
  auto operator<=>(const CodexVersion&) const = default;
};
// The version in the output of `codex --version`: the last word that reads
// as major.minor.patch (one leading "v" dropped, anything after the patch's
// digits ignored); 0.0.0 when no word does.
[[nodiscard]] CodexVersion parseCodexVersion(std::string_view output);
// Asks the program for its version, for at most 5 seconds; 0.0.0 on any
// failure.
[[nodiscard]] CodexVersion codexVersion(const Context& ctx, const std::string& bin);
// The Codex program for the whole runner: `explicit_path` when it is not
// blank, unchecked; else the newest of "codex" on the search path, the one
// the tool folders hold (when another), a "codex" file beside `own_exe`
// (skipped when empty) and the one inside the ChatGPT app, the first found
// winning a tie; "codex" when there is none.
[[nodiscard]] std::string ResolveCodexBin(std::string_view explicit_path, std::string_view own_exe);

// The `codex-chat` driver: Codex in its read-only sandbox; the answer is
// every agent message of the turn, joined by a blank line.
[[nodiscard]] Result<base::Json> runCodexChat(const Context& ctx, const std::string& bin, const std::string& dir,
                                              const std::string& prompt, const LineFunc& on_line);


// ---- client tools and the task sandbox, carried in the run's context ----

// The arguments that hand a run's client-tool bridge to Claude Code and to
// Codex.
struct ClientToolArgs {
  std::vector<std::string> Claude{};
  std::vector<std::string> Codex{};
  // Entries ("NAME=value") Codex's environment gets besides: the bridge's
  // key, which never rides in an argument.
  std::vector<std::string> CodexEnv{};
};
[[nodiscard]] Context WithClientTools(const Context& ctx, ClientToolArgs args);
// The bridge arguments in `ctx`, or null.
[[nodiscard]] const ClientToolArgs* ClientToolsOf(const Context& ctx);

// Claude Code's own sandbox for a run that changes a worktree: the settings
// object (compact JSON) and the six cache variables ("NAME=value").
struct TaskSandbox {
  std::string settings{};
  std::vector<std::string> env{};
};
// The sandbox over the shared cache folder `cache`.
[[nodiscard]] TaskSandbox newTaskSandbox(const std::string& cache);
[[nodiscard]] Context WithTaskSandbox(const Context& ctx, TaskSandbox sb);
// The sandbox in `ctx`, or null.
[[nodiscard]] const TaskSandbox* TaskSandboxOf(const Context& ctx);
// `args` with "--settings" and the settings appended when `ctx` carries a
// sandbox with settings.
[[nodiscard]] std::vector<std::string> sandboxArgs(const Context& ctx, std::vector<std::string> args);
// `env` with the six cache variables replacing any inherited ones, at the
// end, when `ctx` carries a sandbox.
[[nodiscard]] std::vector<std::string> sandboxEnv(const Context& ctx, std::vector<std::string> env);

// ---- Google and Grok ----

// The sentence of every Grok turn that did not finish.
inline constexpr std::string_view kGrokUnfinished = "Grok stopped before it finished this turn";
// `flag` and the prompt as two arguments; a prompt that starts with "-" is
// joined to `long_flag` with "=" instead, so that it is never an option.
[[nodiscard]] std::vector<std::string> promptArg(std::string_view flag, std::string_view long_flag,
                                                 const std::string& prompt);
// The arguments of the Antigravity (`antigravity`) or Gemini command line
// for a work or a chat (`chat`) turn; Gemini's chat turn names `model`.
[[nodiscard]] std::vector<std::string> googleArgs(bool antigravity, bool chat, const std::string& prompt,
                                                  std::string_view model);
// The Grok command line's arguments for a work or a chat turn.
[[nodiscard]] std::vector<std::string> grokArgs(bool chat, const std::string& prompt, std::string_view model);
// Runs either Google program and reads its text output: a fenced JSON
// object becomes `outputs`, anything else `output`.
[[nodiscard]] Result<base::Json> runGoogleCLI(const Context& ctx, const std::string& program,
                                              std::vector<std::string> args, std::string_view runner,
                                              const std::string& dir, const LineFunc& on_line);
// The `google-cli` and `google-chat` drivers: Antigravity when it is
// installed, else the Gemini command line.
[[nodiscard]] Result<base::Json> runGoogle(const Context& ctx, const std::string& antigravity,
                                           const std::string& gemini, const std::string& dir,
                                           const std::string& prompt, const LineFunc& on_line);
[[nodiscard]] Result<base::Json> runGoogleChat(const Context& ctx, const std::string& antigravity,
                                               const std::string& gemini, const std::string& dir,
                                               const std::string& prompt, const LineFunc& on_line);
// The sentence shown for a Grok error event's message.
[[nodiscard]] std::string grokErrorWords(std::string_view message);
// Reduces the Grok command line's streaming-json lines.
[[nodiscard]] base::Json reduceGrok(const std::vector<std::string>& lines, std::string_view runner);
// Runs the Grok command line with `args`; an unfinished turn is a failed
// result, never an error.
[[nodiscard]] Result<base::Json> runGrokStream(const Context& ctx, const std::string& program,
                                               std::vector<std::string> args, std::string_view runner,
                                               const std::string& dir, const LineFunc& on_line);
// The `grok-cli` and `grok-chat` drivers.
[[nodiscard]] Result<base::Json> runGrok(const Context& ctx, const std::string& program, const std::string& dir,
                                         const std::string& prompt, const LineFunc& on_line);
[[nodiscard]] Result<base::Json> runGrokChat(const Context& ctx, const std::string& program, const std::string& dir,
                                             const std::string& prompt, const LineFunc& on_line);

// ---- OpenCode against the local model server ----

// The fixed system prompt of the local agent.
[[nodiscard]] std::string_view localAgentPrompt();
// "p" and the first 12 hexadecimal digits of the SHA-256 of the text with
// CRLF made LF, blanks and tabs cut from every line's end, the whole trimmed.
[[nodiscard]] std::string promptHash(std::string_view text);
// The stamp of the fixed system prompt a driver uses; "" for drivers
// without one.
[[nodiscard]] std::string promptHashOf(std::string_view driver);
// The model name with the "ollama/" prefix; "quorvel-code:latest" when blank.
[[nodiscard]] std::string openCodeModel(std::string_view model);
// OpenCode's whole configuration for the run, keys sorted.
[[nodiscard]] Result<std::string> openCodeConfig(std::string_view bare_model, bool chat);
// The text without a surrounding fence of any tag.
[[nodiscard]] std::string stripOpenCodeFences(std::string_view text);
// Reduces OpenCode's JSON event lines.
[[nodiscard]] base::Json parseOpenCodeResult(const std::vector<std::string>& lines);
// The `opencode-local` (`chat` off) and `opencode-local-chat` drivers: the
// prompt on standard input, the configuration in the environment only.
[[nodiscard]] Result<base::Json> runOpenCodeLocal(const Context& ctx, const std::string& program,
                                                  const std::string& dir, const std::string& prompt,
                                                  std::string_view model, bool chat, const LineFunc& on_line);

}  // namespace qvl::drivers
