// `Session`: one conversation of the coding agent with a model about one
// working copy. `Turn` runs one prompt to its end: the system message
// first, the model asked, read-only tools run at once and tools with
// effects only after the gate's yes, results fed back, until the model
// answers without tools or twelve rounds of tools have run. Everything that
// happens is written to the transcript.
//
//   qvl::session::Session s;
//   s.Root = root;  s.Model = road.get();  s.Gate = &gate;
//   s.Tools = qvl::tools::StandardTools();  s.Out = &out;  s.Pal = pal;
//   auto err = s.Turn(ctx, "rename foo to bar");
//
// Only `Root`, `Model`, `Gate`, `Tools` and `Out` are needed; every other
// field is optional and the step that uses it does nothing without it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/time.hpp"
#include "runner/internal/agent/gate/gate.hpp"
#include "runner/internal/agent/markdown/markdown.hpp"
#include "runner/internal/agent/marks/marks.hpp"
#include "runner/internal/agent/screen/greeting.hpp"
#include "runner/internal/agent/screen/waiter.hpp"
#include "platform/term/term.hpp"
#include "runner/internal/agent/tools/tool.hpp"
#include "runner/internal/agent/transcript/transcript.hpp"
#include "runner/internal/agent/tree/tree.hpp"
#include "runner/internal/foundation/savers/savers.hpp"
#include "runner/internal/foundation/journal/store.hpp"
#include "runner/internal/models/message/message.hpp"

namespace qvl::session {

// Rounds of tool calls one turn may run.
inline constexpr int kMaxRounds = 12;

// The messages a loop ended with and the error that ended it.
struct RunResult {
  std::vector<message::Message> messages;
  std::optional<Error> error;
};

class Session {
 public:
  // ---- set by the caller ----
  std::string Root;                       // absolute path of the working copy
  message::Model* Model = nullptr;        // the road that answers
  gate::Gate* Gate = nullptr;             // asked before every effect
  tools::ToolList Tools;                  // offered in this order
  const journal::Appender* Journal = nullptr;  // the machine journal
  std::string LogDir;                     // transcripts folder; "" keeps nothing
  std::unique_ptr<transcript::Transcript> Log;  // the open transcript
  term::Writer* Out = nullptr;            // where the conversation is printed
  term::Palette Pal;                      // styles; empty when colour is off
  std::function<base::Time()> Now;        // clock; the system clock when unset
  std::string ModelName;                  // "<provider>/<model>" in use
  std::string BaseURL;                    // --base-url
  screen::Hints* Hints = nullptr;         // one-time hints
  int Window = 0;                         // context window; 0: unknown
  const marks::Marker* Marks = nullptr;   // terminal marks
  bool Unicode = true;                    // the terminal shows Unicode
  // The model that writes fold summaries (the registry's balanced one) and
  // how another road is opened for it; without them the session's own
  // road writes the summary.
  std::string FoldModel;
  std::function<Result<std::unique_ptr<message::Model>>(const std::string& id)> OpenModel;
  // Called with the id of each turn as it opens (the chat gives each turn
  // its own paper).
  std::function<void(int)> TurnHook;
  // The sentence saying where a road runs, for "model" records.
  std::function<std::string(message::Model*)> WhereOf;
  // The sentence saying that the person at this machine has stopped the
  // agents, empty while they have not. Asked before every request to the
  // model and before every tool call: while it speaks, nothing more is
  // asked or run and the turn ends with it. Unset: never stopped.
  std::function<std::string()> Halted;

  Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  // Runs one turn for `prompt`; a blank prompt does nothing. The error of
  // the request loop, if any; the conversation keeps what was said.
  [[nodiscard]] Result<> Turn(const Context& ctx, std::string_view prompt);
  // Closes the transcript.
  [[nodiscard]] Result<> Close();

  // The loop of requests and tool rounds for `messages` on `model`.
  [[nodiscard]] RunResult Run(const Context& ctx, message::Model* model, std::vector<message::Message> messages,
                              const tools::ToolList& tools);
  // One tool call; always a "tool_result" part.
  [[nodiscard]] message::Part RunCall(const Context& ctx, const std::string& id, const std::string& name,
                                      const std::string& args, const tools::ToolList& tools);

  // The system message of this session.
  [[nodiscard]] message::Message SystemMessage() const;

  // ---- what the conversation has spent ----
  [[nodiscard]] const std::vector<message::Message>& Conversation() const { return convo_; }
  [[nodiscard]] int64_t InTokens() const { return in_tokens_; }
  [[nodiscard]] int64_t OutTokens() const { return out_tokens_; }
  [[nodiscard]] int64_t CacheRead() const { return cache_read_; }
  [[nodiscard]] int64_t CacheWrite() const { return cache_write_; }
  [[nodiscard]] int64_t LastInput() const { return last_input_; }
  [[nodiscard]] int Rounds() const { return rounds_; }

  // Prints `text` (trimmed of trailing line breaks) as one line in `style`.
  void Frame(std::string_view style, std::string_view text);

  // ---- the conversation as a whole ----

  // Folds every message but the system message and the last four into one
  // summary written by the session's road.
  [[nodiscard]] Result<> Compact(const Context& ctx);
  // Starts a fresh conversation: messages, sums and tree emptied, the
  // transcript closed (the next prompt opens a new one).
  void Fresh();
  // Moves the conversation to turn `id`; the effects allowed on the line
  // that was left. Nothing happens without a tree or at the head.
  int StandAt(int id);
  // Carries on the conversation of the transcript at `path`: its tree is
  // rebuilt and the file is appended to from now on.
  [[nodiscard]] Result<> Adopt(const std::string& path);
  // The tree of turns; null before the first turn.
  [[nodiscard]] tree::Tree* Turns() const { return tree_.get(); }
  // Resets the context-window size to unknown (a change of model).
  void ForgetWindow() { Window = 0; }
  // Makes `road` the session's road, named `id`, and writes a "model" record.
  void AdoptModel(std::unique_ptr<message::Model> road, const std::string& id);
  // The spare road took over: `road` (owned by the wrapper that moved)
  // answers from now on under `id`, a move to a local model counts the
  // local server as answering, and a "model" record says so in the
  // transcript.
  void MovedTo(const std::string& id, message::Model* road);
  // Shows `text` as one dim line in the middle of a turn, the waiting line
  // stopped around it.
  void Note(std::string_view text);
  // Whether a local model server answers: unknown until start, "/model"
  // or a move to the spare road says.
  std::optional<bool> Local;
  // True once the repository map answered in this conversation.
  [[nodiscard]] bool MapUsed() const { return map_used_; }
  // "off" when borrowing MCP tools is off, else started/configured servers.
  [[nodiscard]] std::string McpWord() const;
  // Borrowing MCP tools was switched off (--no-mcp).
  bool McpOff = false;
  // The servers ".mcp.json" lists, sorted, and those that started and lent
  // tools to this conversation.
  std::vector<std::string> McpServers;
  std::set<std::string> McpStarted;
  // The ledgers the savers report reads; null: the default ones.
  const savers::Registry* Registry = nullptr;
  // Where savings events go (may be null), and the project they name
  // ("" for the last element of `Root`).
  savers::Ledger* Savers = nullptr;
  std::string Project;
  // The registry's flagship model, whose work cheaper models spare.
  std::string FlagshipModel;
  // Records one savings event; the ledger's answer is not checked.
  void Measure(std::string_view saver, int64_t spent, int64_t saved, bool estimated);
  // The plan agreed with /plan; it travels in the system message of every
  // request until /new.
  std::string PinnedPlan;
  // The model of the last side turn.
  std::string SideModel;
  // Writes one transcript record (no-op without a transcript).
  void RecordEvent(std::string_view kind, std::string_view name, std::string_view text) { Record(kind, name, text, ""); }

 private:
  void Remember(std::string_view prompt);
  void Record(std::string_view kind, std::string_view name, std::string_view text, std::string_view args);
  void Count(const message::Reply& r);
  Result<> OnDelta(const message::Delta& d);
  // Puts model text on the terminal; under `screen_`.
  void Show(std::string_view text);
  void StartWait();
  void StopWait();
  void EndMarkdown();
  base::Time Clock() const;

  std::vector<message::Message> convo_;
  bool header_ = false;
  int64_t in_tokens_ = 0, out_tokens_ = 0, cache_read_ = 0, cache_write_ = 0, last_input_ = 0;
  int rounds_ = 0;
  int round_ = 0;
  int turn_tools_ = 0;
  std::unique_ptr<markdown::MdStream> md_;
  std::unique_ptr<screen::Waiter> wait_;
  // A road that runs our tools itself calls them from its own thread while
  // its stream is still read on the turn's: `screen_` guards the waiting
  // line, the markdown stream, `calling_` and `held_` between the two.
  // While such a call runs its lines are the only ones written to Out, and
  // text that arrives meanwhile waits in `held_` until the call is done.
  std::mutex screen_;
  bool calling_ = false;
  std::string held_;
  std::unique_ptr<tree::Tree> tree_;
  int turn_ = 0;  // the open turn of the tree, 0 between turns
  bool map_used_ = false;
  std::unique_ptr<message::Model> own_model_;  // a road chosen by /model
  std::unique_ptr<message::Model> fold_;       // the road that writes summaries
};

// The share of the window at which a turn folds the history first.
inline constexpr double kFoldShare = 0.7;
// The window assumed when the model's is unknown.
inline constexpr int kDefaultWindow = 128000;
// True when a conversation of `estimate` tokens should be folded in a
// window of `window` tokens (0: unknown).
[[nodiscard]] bool ShouldFold(int64_t estimate, int window);
// The estimated tokens of a conversation: the bytes of its texts,
// arguments and contents, divided by 4.
[[nodiscard]] int64_t ConvoTokens(const std::vector<message::Message>& messages);

// The system prompt of a session in `root`.
[[nodiscard]] std::string SystemPrompt(std::string_view root);

}  // namespace qvl::session
