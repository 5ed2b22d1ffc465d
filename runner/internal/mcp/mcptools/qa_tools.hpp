// The QA tools of the local MCP server: the recorded scenarios and the
// last report of the working copy, its QA configuration, recording a
// scenario in one of the caller's browser sessions, QA runs and proofs
// (the recorded scenarios or the project's own Playwright layer),
// scenarios made from the steps a feedback note recorded, and attaching
// a proof to a board card, a feedback note or a work hand-in.
// `qvl qa attach` is the same attachment from the command line.
//
//   std::vector<mcplocal::Tool> qa = mcptools::QaTools(root);
//   int code = mcptools::AttachMain({"latest", "card:QVL-42"}, std::cout, std::cerr);
#pragma once

#include <functional>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "platform/base/time.hpp"
#include "runner/internal/mcp/mcplocal/runner_client.hpp"
#include "runner/internal/mcp/mcplocal/tool.hpp"
#include "runner/internal/qa/qarun/qarun.hpp"

namespace qvl::mcptools {

// The QA tools of the working copy at `root`, in their fixed order.
[[nodiscard]] std::vector<mcplocal::Tool> QaTools(const std::string& root);

// ---- Running the project's QA ----

// What a command of a QA tool printed (standard output and standard error
// as one text, in the order written) and why it failed, when it did.
struct CommandOutput {
  std::string Text;
  std::optional<Error> Err;  // not started, a non-zero exit, or ended at the deadline
};

// Runs argv (the program first, looked up on the search path when it has
// no slash) in `root` with a time limit. Tests put their own in its place.
using CommandRunner =
    std::function<CommandOutput(const Context& ctx, base::Duration limit, const std::string& root,
                                const std::vector<std::string>& argv)>;
[[nodiscard]] CommandRunner& qaCommandRunner();

// The limits of the QA tools' own work.
inline constexpr base::Duration kQaReportLimit = std::chrono::seconds(60);
inline constexpr base::Duration kQaRunLimit = std::chrono::minutes(15);

// The digest a command printed after its last "[qa:agent]" line: the text
// as printed and true when it is exactly one JSON object; else a sentence
// with the tail of the output (or the unreadable text) and false.
struct Digest {
  std::string Text;
  bool Ok = false;
};
[[nodiscard]] Digest qaDigest(std::string_view output);

// `.quorvel/qa.yaml` exists / `qa/bin/qa.ts` exists.
[[nodiscard]] bool hasOwnScenarios(const std::string& root);
[[nodiscard]] bool hasQaLayer(const std::string& root);

// True when the call goes to the Playwright layer; an error for an engine
// the call cannot have.
[[nodiscard]] Result<bool> usesPlaywright(const std::string& root, const base::Json& args);
// The Playwright layer's command line for a call.
[[nodiscard]] Result<std::vector<std::string>> qaArgs(const base::Json& args);
// The recorded scenarios' command line: this program's `qa run`.
[[nodiscard]] std::vector<std::string> scenarioArgs(const base::Json& args);
// The path this program was started from; "qvl" when it cannot be told.
[[nodiscard]] std::string selfExecutable();

// What the proof engine of a recorded scenario uses; tests replace them.
using BrowserMaker = std::function<std::unique_ptr<qarun::Browser>()>;
[[nodiscard]] BrowserMaker& qaBrowser();
using EnsureUpFn = std::function<Result<qarun::StopFn>(const Context&, const std::string& root, const qarun::Env&)>;
[[nodiscard]] EnsureUpFn& qaEnsureUp();

// Proves one recorded scenario (the arguments of qa_prove: scenario,
// env, title, keep) with the app brought up for it and stopped after.
[[nodiscard]] Result<qarun::Proof> proveScenario(const Context& ctx, const std::string& root, const base::Json& args);

// ---- Scenarios from feedback notes ----

// What a feedback note's recorded steps make: the scenario and the notes
// of its build (steps left out, errors the page reported) as safe text.
struct FeedbackRead {
  qarun::Scenario Built{};
  std::vector<std::string> Notes{};
};
// The scenario of note `id` from the runner's answer about it (an object
// with the note under `note`).
[[nodiscard]] Result<FeedbackRead> feedbackFromNote(std::string_view id, const base::Json& reply);
// Reads the note `id` (a UUID, refused otherwise before any request)
// through the runner and builds its scenario.
[[nodiscard]] Result<FeedbackRead> readFeedbackScenario(const Context& ctx, const mcplocal::runnerClient& rc,
                                                        std::string_view id);
// "Feedback <first eight of the id>: <the visitor's request as safe text>".
[[nodiscard]] std::string feedbackTitle(std::string_view id, const base::Json& request);

// The note's scenario file (relative to the root) and its build notes.
struct FeedbackFile {
  std::string Path{};
  std::vector<std::string> Notes{};
};
// Reads the note and gives its scenario file, writing it (without a fix
// check) only when the project has none for the note yet.
[[nodiscard]] Result<FeedbackFile> scenarioFromFeedback(const Context& ctx, const mcplocal::runnerClient& rc,
                                                        const std::string& root, std::string_view id);

// Whether the note's scenario file may stay as it is: no see or gone was
// given and the file already carries such a check.
struct KeptCheck {
  std::string Path{};
  bool Kept = false;
};
[[nodiscard]] KeptCheck keptFixCheck(const std::string& root, std::string_view id, std::string_view see,
                                     std::string_view gone);

// Build notes as an answer carries them: null when there are none.
[[nodiscard]] base::Json notesJSON(const std::vector<std::string>& notes);
// `digest` with every key of `extra` put in (replacing one of the same
// name), the top-level keys in lexical order.
[[nodiscard]] base::Json withSortedKeys(base::Json digest, const base::Json& extra);
// The `qa_from_feedback` tool for the working copy at `root`.
[[nodiscard]] mcplocal::Tool qaFromFeedback(const std::string& root);

// ---- Attaching proofs ----

// "to: card:<KEY or id> (card links), feedback:<note id> (owner's reply), work (hand-in via work_submit)".
extern const std::string_view kAttachTargets;

// Hands `p` to `target` through the runner, then records the attachment
// in the proof's `attached` list and saves it under the proof folder's
// lock (the record is read again there, so frames added meanwhile stay).
// `note`, when not blank, is added to the saved title as it was to `p`'s.
// `p` becomes the saved record. A save error comes back with the record:
// the target has then already been changed.
struct Attached {
  qarun::Attachment Record;
  std::optional<Error> SaveErr;
};
[[nodiscard]] Result<Attached> attachProof(const Context& ctx, const mcplocal::runnerClient& rc,
                                           const std::string& root, qarun::Proof& p, std::string_view target,
                                           std::string_view note = {});

// The error of a card route the runner does not have, in words; every
// other error unchanged.
[[nodiscard]] Error oldRunner(Error err);

// The card object with the proof's links added (a `media` link when
// frames went up, else a `file` link to its page; a `url` link for a cloud
// recording), none twice for one kind and ref, and `updatedAt` set.
[[nodiscard]] base::Json linkedCard(base::Json card, const qarun::Proof& p, int uploaded, int64_t now_ms);

// True for a task key such as QVL-42 (any case).
[[nodiscard]] bool isTaskKey(std::string_view ref);

// The `qa_attach` tool for the working copy at `root`.
[[nodiscard]] mcplocal::Tool qaAttach(const std::string& root);
// Its handler with a given runner client.
[[nodiscard]] mcplocal::Answer qaAttachCall(const Context& ctx, const mcplocal::runnerClient& rc,
                                            const std::string& root, const base::Json& args);

// `qvl qa attach` with the words after "attach"; the exit code.
int AttachMain(const std::vector<std::string>& words, std::ostream& out, std::ostream& err);

// ---- Frames into proofs ----

// What one frame call gave: the answer object once the frame is in, and
// the error (alone when the frame could not be added; beside the answer
// when the attachment failed).
struct ShotOutcome {
  std::optional<base::Json> Answer;
  std::optional<Error> Err;
};
// Adds the frame the arguments name to a proof of `root`, announces it to
// the runner and attaches the proof when asked and not attached there yet.
[[nodiscard]] ShotOutcome runShot(const Context& ctx, const mcplocal::runnerClient& rc, const std::string& root,
                                  const base::Json& args);
// The picture of a browser session of the runner.
[[nodiscard]] Result<std::string> sessionFrame(const Context& ctx, const mcplocal::runnerClient& rc,
                                               std::string_view id);
// The owner of a browser session; "" when the runner cannot say.
[[nodiscard]] std::string sessionOwner(const Context& ctx, const mcplocal::runnerClient& rc, std::string_view id);
// The reason in a refusal of the frame route: its `message`, else the
// status text.
[[nodiscard]] std::string shotRefusal(std::string_view body, std::string_view status_text);
// The owner of session `id` in the runner's list of sessions; "" for none.
[[nodiscard]] std::string ownerIn(const base::Json& reply, std::string_view id);
// True when `path` is `folder` or lies below it (by the names; links are
// not followed).
[[nodiscard]] bool inside(std::string_view folder, std::string_view path);
// True when the proof records `target` already (case ignored).
[[nodiscard]] bool alreadyAttached(std::string_view target, const qarun::Proof& p);
// The `qa_shot` tool for the working copy at `root`.
[[nodiscard]] mcplocal::Tool qaShot(const std::string& root);
// `qvl qa shot` with the words after "shot"; the exit code.
int ShotMain(const std::vector<std::string>& words, std::ostream& out, std::ostream& err);

// The process's working folder; "" with errno set when it cannot be read.
[[nodiscard]] std::string workingDir();

// ---- The words of `qvl qa shot` and `qvl qa attach` ----

// A flag of such a command and the argument it fills.
struct QaFlag {
  std::string_view Word;  // "--label"
  std::string_view Arg;   // "label"
};

// The flags one command takes: those followed by a value, those that stand
// alone (they set their argument to true), and whether its other words are
// kept (any word not starting with "--") rather than refused.
struct QaFlags {
  std::span<const QaFlag> Values{};
  std::span<const QaFlag> Switches{};
  bool Positional = false;
};

// What the words said: the working folder, --json, the arguments the flags
// filled (in the order given, the last of a flag winning) and the other words.
struct QaWords {
  std::string Root;
  bool JSON = false;
  base::Json Args = base::Json::object();
  std::vector<std::string> Rest;
};

// Reads the working folder and then `words` of `qvl qa <command>` into `w`.
// An exit code when the words end the command: 0 after printing `usage` on
// `out` for "help", "--help" or "-h"; 2 after saying on `err` that the
// folder cannot be read, that a flag needs a value, or that a word is not
// taken (followed by `usage`).
[[nodiscard]] std::optional<int> readQaWords(std::string_view command, const std::vector<std::string>& words,
                                             const QaFlags& flags, std::string_view usage, std::ostream& out,
                                             std::ostream& err, QaWords& w);

// A structured answer: indented by two spaces, no trailing newline.
[[nodiscard]] std::string indented(const base::Json& v);

}  // namespace qvl::mcptools
