/*
 * Runs a coding agent's conversation: Turn opens a turn in the tree, refreshes the system message,
 * folds a long history through Compact, then hands a copy of the messages to Run. Run alternates
 * between streaming a reply and answering its tool calls through RunCall, and the messages it
 * returns become the conversation, also after an error. Streamed text arrives through OnDelta and
 * Show, and screen_ keeps it apart from tool calls that a road makes on its own thread. Record
 * writes each step to the transcript, which Remember opens at the first prompt, and Count sums the
 * tokens. Fresh, StandAt and Adopt swap the conversation, the tree and the point a Resumer road
 * continues from together, and these must stay in step.
 */
#include "runner/internal/agent/session/session.hpp"

#include <chrono>

#include <fmt/format.h>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/agent/screen/parts.hpp"
#include "runner/internal/agent/session/text.hpp"
#include "platform/term/words.hpp"

namespace qvl::session {

namespace {

// Sent to the model as the result of a call that was skipped, so that it does not take the call as
// done.
constexpr std::string_view kInterrupted = "not run: the person interrupted the turn";
constexpr std::string_view kCeiling = "not run: this turn reached its ceiling of tool rounds and stopped";

// The closing true marks the part as an error. The id ties it to the call it answers, so it must
// be the id the model gave.
message::Part ErrorResult(const std::string& id, const std::string& name, std::string text) {
  return message::Part::ResultPart(id, name, std::move(text), true);
}

std::string ToolNames(const tools::ToolList& tools) {
  std::vector<std::string> names;
  for (const auto& t : tools) names.push_back(t->Name());
  return base::Join(names, ", ");
}

}  // namespace

// The tool names in this text are literals and do not follow the session's tool list, so renaming
// a tool means changing them here too.
std::string SystemPrompt(std::string_view root) {
  const std::vector<std::string> lines = {
      "You are `qvl code`, a coding agent running in a terminal inside Quorvel.",
      "The repository is at " + std::string(root) + ". Every path you use is relative to it.",
      "",
      "A person is watching this terminal in real time.",
      "- Find your way around with repo_map BEFORE searching or listing: it answers what this repository is",
      "  made of in one call, for a fraction of the tokens reading the tree would cost. Read files once it",
      "  has told you which ones matter.",
      "- Then ask by symbol, not by file: context_find for a name, context_outline for the shape of a file,",
      "  context_refs for who calls it, context_read for one body. Reaching for search or read_file before",
      "  those three buys the same knowledge for many times the tokens.",
      "- Before changing code you did not write, call why_for on its path. A decision recorded there names",
      "  the alternative that was already rejected; proposing it again wastes the person's turn.",
      "- When you decide something a reader would otherwise have to guess, call log_decision with what you",
      "  rejected. It goes into this machine's journal, not into their repository.",
      "- Read before you edit. Never write a SEARCH block from memory of a file you did not read in this session.",
      "- Read line ranges instead of whole files when a file is large, and ask for /compact when the status line "
      "says less than 30% left.",
      "- Editing a file and running a command each ask the person for a yes. Propose one at a time and say why.",
      "- If they say no, do not try the same thing again: say what you would do instead, or ask.",
      "- Never claim you changed a file or ran a command unless the tool actually did it and told you so.",
      "- Answer in the terminal's plain text. No markdown headings, no code fences around whole files.",
      "- Be brief. The person reads every line you print.",
  };
  return base::Join(lines, "\n");
}

// The comparison is strict. With an unknown window the limit is 128000 * 0.7 = 89600, so an
// estimate of 89600 does not fold and 89601 does. A negative window counts as unknown too.
bool ShouldFold(int64_t estimate, int window) {
  const int w = window > 0 ? window : kDefaultWindow;
  const auto limit = static_cast<int64_t>(static_cast<double>(w) * kFoldShare);
  return estimate > limit;
}

// Bytes are summed over the whole conversation and divided once, so small parts are not each
// rounded down: three texts of 3 bytes give 9 / 4 = 2, not 0. Tool names, call ids and tool
// schemas are left out, which makes this a rough figure.
int64_t ConvoTokens(const std::vector<message::Message>& messages) {
  int64_t bytes = 0;
  for (const auto& m : messages) {
    for (const auto& p : m.Content) bytes += static_cast<int64_t>(p.Text.size() + p.Args.size() + p.Content.size());
  }
  return bytes / 4;
}

namespace {

constexpr std::string_view kSummaryInstructions =
    "You summarise a working conversation between a person and a coding agent. Keep decisions, file paths, what "
    "was tried and what failed, and anything the person asked for and has not got yet. Drop pleasantries and the "
    "contents of files. Write it as notes to yourself, in the language the conversation is in.";

}  // namespace

// Replaces the older messages with one summary message. With a system message and 11 others, s is
// 1 and n is 11: messages 1 to 7 are folded, the last 4 stay, and 6 remain (system, summary,
// four). convo_ is assigned only after the summary has arrived, so a failed request or an empty
// summary leaves the conversation as it was.
Result<> Session::Compact(const Context& ctx) {
  const size_t s = (!convo_.empty() && convo_.front().Role == message::kSystem) ? 1 : 0;
  const size_t n = convo_.size() - s;
  // Eight is the least that folds, which leaves at least four messages to summarise once the last
  // four are set aside. It also keeps `end() - 4` within the vector.
  if (n < 8) return Failf("only {} messages so far \u2014 there is nothing worth folding yet", n);
  const std::vector<message::Message> folded(convo_.begin() + static_cast<long>(s), convo_.end() - 4);
  bool cheaper = false;
  std::string lines;
  // Flattens the messages to plain lines for the writer. Call arguments are dropped and tool
  // results are squeezed to 200, so the summary request stays much smaller than the history it
  // stands for.
  for (const auto& m : folded) {
    for (const auto& p : m.Content) {
      if (p.Type == message::kText) {
        lines += m.Role + ": " + p.Text + "\n";
      } else if (p.Type == message::kToolCall) {
        lines += m.Role + ": (used " + p.Name + ")\n";
      } else if (p.Type == message::kToolResult) {
        lines += m.Role + ": (" + p.Name + " answered " + term::Squeeze(p.Content, 200) + ")\n";
      }
    }
  }
  // The summary is written by the cheaper balanced model when it can be
  // opened here, else by the session's own road.
  message::Model* writer = Model;
  // The opened road is kept in fold_ and used again by later folds. If opening fails, fold_ stays
  // null, the session's own road writes this summary, and the next fold tries to open it again.
  if (!FoldModel.empty() && base::TrimSpace(ModelName) != FoldModel) {
    if (!fold_ && OpenModel) {
      auto opened = OpenModel(FoldModel);
      if (opened) {
        fold_ = std::move(*opened);
      } else if (Out != nullptr) {
        std::string why = opened.error().Message();
        // Keeps only the first sentence of the reason, with its full stop, so that the notice
        // stays on one line.
        if (const size_t dot = why.find(". "); dot != std::string::npos) why.resize(dot + 1);
        (void)Out->Write(fmt::format("{}\u00b7 folding on {}: {} is not open here ({}){}\n", Pal.Dim,
                                     term::ShortModel(ModelName), term::ShortModel(FoldModel), term::Visible(why), Pal.Reset));
      }
    }
    if (fold_) writer = fold_.get();
    // Set only when the fold model really writes the summary, because the model_policy saving
    // below must not be booked for work done by the session's own road. The other branch covers a
    // session that already runs on the fold model.
    cheaper = fold_ != nullptr;
  } else if (!FoldModel.empty()) {
    cheaper = true;
  }
  // Asked without tools and without a delta callback, so the summary is not streamed to the
  // terminal.
  message::StreamResult got = writer->Stream(ctx,
                                            {message::Message::Text(message::kSystem, std::string(kSummaryInstructions)),
                                             message::Message::Text(message::kUser, lines)},
                                            {}, nullptr);
  // Counted before the error check, so tokens reported by a failed request still enter the sums.
  Count(got.reply);
  if (got.error) return Fail(*got.error);
  const std::string summary = base::TrimSpace(got.reply.Text);
  if (summary.empty()) return Fail(Error("the model returned an empty summary"));
  std::vector<message::Message> next;
  if (s == 1) next.push_back(convo_.front());
  next.push_back(message::Message::Text(message::kUser, "Earlier in this conversation, summarised: " + summary));
  next.insert(next.end(), convo_.end() - 4, convo_.end());
  int64_t c = 0;
  for (const auto& m : folded) {
    for (const auto& p : m.Content) c += static_cast<int64_t>(p.Text.size() + p.Content.size() + p.Args.size());
  }
  const auto l = static_cast<int64_t>(summary.size());
  // With 40000 bytes folded into a summary of 2000, this books 2000 / 4 = 500 spent and 10000 -
  // 500 = 9500 saved. The model_policy event below would then book 500 spent and 4 * 500 = 2000
  // saved.
  Measure("compact", l / 4, c / 4 - l / 4, true);
  if (cheaper && !FlagshipModel.empty() && base::TrimSpace(ModelName) == FlagshipModel) {
    Measure("model_policy", l / 4, 4 * (l / 4), true);
  }
  convo_ = std::move(next);
  Record("compact", "", summary, "");
  if (Out != nullptr) (void)Out->Write(fmt::format("{}\u00b7 folded {} earlier messages into a summary{}\n", Pal.Dim, folded.size(), Pal.Reset));
  return Ok();
}

void Session::AdoptModel(std::unique_ptr<message::Model> road, const std::string& id) {
  // This destroys the road that was owned before, which Model may still point to, so Model is set
  // again before anything uses it.
  own_model_ = std::move(road);
  Model = own_model_.get();
  ModelName = id;
  Record("model", id, WhereOf ? WhereOf(Model) : "", "");
}

// Takes no ownership: the caller must keep the road alive while the session uses it. own_model_ is
// left alone, since the road may live inside it.
void Session::MovedTo(const std::string& id, message::Model* road) {
  Model = road;
  ModelName = id;
  // A move to the default facade model (behind Claude Code) says nothing
  // about a local server; a move to a local model shows one answered.
  if (base::HasPrefix(id, "local/") || base::HasPrefix(id, "ollama/")) Local = true;
  Record("model", id, WhereOf ? WhereOf(road) : "", "");
}

std::string Session::McpWord() const {
  if (McpOff) return "off";
  return fmt::format("{}/{}", McpStarted.size(), McpServers.size());
}

void Session::Note(std::string_view text) {
  // Read before StopWait, which clears wait_. The waiting line comes back only if it was showing.
  const bool waiting = wait_ != nullptr;
  StopWait();
  Frame(Pal.Dim, text);
  if (waiting) StartWait();
}

void Session::Fresh() {
  map_used_ = false;
  PinnedPlan.clear();
  convo_.clear();
  in_tokens_ = out_tokens_ = cache_read_ = cache_write_ = last_input_ = 0;
  rounds_ = 0;
  (void)Close();
  // Lets the next Remember open a new transcript and write its header. Without this the new
  // conversation would have no header and, with the log closed above, no file.
  header_ = false;
  tree_ = std::make_unique<tree::Tree>();
  turn_ = 0;
  // An empty mark makes the road forget its own position, so it does not carry on the conversation
  // that was just dropped.
  if (auto* r = message::As<message::Resumer>(Model)) r->ResumeFrom("");
}

int Session::StandAt(int id) {
  if (!tree_ || id == tree_->At()) return 0;
  const int left = tree_->Stand(id);
  convo_ = tree_->ConvoOf(id);
  // A Resumer road keeps a position of its own, so it is moved to the mark that Turn stored when
  // that turn ended. Changing only convo_ would leave the road on the line that was left.
  if (auto* r = message::As<message::Resumer>(Model)) {
    auto node = tree_->Get(id);
    r->ResumeFrom(node ? node->mark : "");
  }
  Record("pick", "", "", tree::TurnRef(id, 0));
  return left;
}

// Reads the tree and reopens the file before touching the session, so either failure leaves the
// current conversation and its transcript in place.
Result<> Session::Adopt(const std::string& path) {
  auto t = tree::ReadTree(path);
  if (!t) return Failf("could not read {}: {}", path, t.error().Message());
  auto log = transcript::Transcript::Reopen(path);
  if (!log) return Failf("could not append to {}: {}", path, log.error().Message());
  (void)Close();
  tree_ = std::move(*t);
  turn_ = 0;
  convo_ = tree_->ConvoOf(tree_->At());
  Log = std::move(*log);
  // The reopened file is continued, so Remember must not open another one or write a second
  // header.
  header_ = true;
  if (const std::string id = transcript::IDOf(Log.get()); !id.empty()) marks::Send(Marks, "session", base::Json{{"id", id}});
  if (auto* r = message::As<message::Resumer>(Model)) r->ResumeFrom("");
  return Ok();
}

Session::~Session() {
  StopWait();
  (void)Close();
}

base::Time Session::Clock() const { return Now ? Now() : base::Time::Now(); }

// Built anew for each turn, so a change to PinnedPlan reaches the model with the next prompt.
message::Message Session::SystemMessage() const {
  std::string text = SystemPrompt(Root);
  if (!PinnedPlan.empty()) text += "\n\nThe agreed plan:\n" + PinnedPlan;
  return message::Message::Text(message::kSystem, text);
}

// Can be called repeatedly. The log is dropped even when closing it fails; after that Record does
// nothing and a second Close returns Ok.
Result<> Session::Close() {
  if (!Log) return Ok();
  auto r = Log->Close();
  Log.reset();
  return r;
}

void Session::Record(std::string_view kind, std::string_view name, std::string_view text, std::string_view args) {
  if (Log) Log->Write(kind, name, text, args);
}

void Session::Frame(std::string_view style, std::string_view text) {
  if (Out == nullptr || base::TrimSpace(text).empty()) return;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  (void)Out->Write(std::string(style) + std::string(text) + Pal.Reset + "\n");
}

// Replaces any waiting line already showing. The drawing lambda holds copies of the model name,
// round, palette and width, so later changes to them appear only at the next StartWait.
void Session::StartWait() {
  StopWait();
  screen::Moment m;
  m.Kind = "wait";
  m.Model = ModelName;
  m.Round = round_;
  screen::View v{Pal, Out != nullptr ? term::WidthOf(*Out) : 0, Unicode};
  wait_ = screen::StartWaiting(
      Out,
      [m, v](std::chrono::nanoseconds elapsed) mutable {
        m.Elapsed = elapsed;
        return screen::WaitLine(m, v);
      },
      Pal);
}

void Session::StopWait() {
  if (wait_) {
    wait_->Stop();
    wait_.reset();
  }
}

void Session::EndMarkdown() {
  if (md_) (void)md_->End();
}

Result<> Session::OnDelta(const message::Delta& d) {
  if (d.Text.empty() || Out == nullptr) return Ok();
  // Run's bound tool callback takes the same lock from the road's thread. Show expects it to be
  // held, because it touches wait_ and md_.
  std::lock_guard lock(screen_);
  // Text streamed while a tool called from the road's side runs would land
  // inside the tool's lines (and its question): it is shown after them.
  if (calling_) {
    held_ += d.Text;
    return Ok();
  }
  Show(d.Text);
  return Ok();
}

void Session::Show(std::string_view text) {
  // The first piece of text ends the waiting line; otherwise the two would be drawn over each
  // other.
  StopWait();
  if (!Pal.On()) {
    // Without colour there is no renderer, but model text still never puts
    // a raw control character on the terminal.
    (void)Out->Write(term::Visible(text));
    return;
  }
  // The renderer is made at the first coloured text and kept for later replies; EndMarkdown
  // finishes a reply without discarding it. Marks and Unicode are read only here, while the width
  // is asked again through the callback, so a resized terminal is noticed.
  if (!md_) {
    md_ = std::make_unique<markdown::MdStream>(Out, Pal);
    term::Writer* out = Out;
    md_->SetCols([out] { return term::WidthOf(*out); });
    md_->SetMarks(Marks != nullptr);
    md_->SetASCII(!Unicode);
  }
  (void)md_->Write(text);
}

void Session::Measure(std::string_view saver, int64_t spent, int64_t saved, bool estimated) {
  if (Savers == nullptr) return;
  savers::Event e;
  e.At = Clock();
  e.Saver = std::string(saver);
  if (!Project.empty()) {
    e.Project = Project;
  } else {
    // Trailing slashes are cut first so that the last element is a name: "/srv/app/" gives "app".
    // A lone "/" is kept.
    std::string r = Root;
    while (r.size() > 1 && r.back() == '/') r.pop_back();
    e.Project = base::Base(r);
  }
  e.Spent = spent;
  e.Saved = saved;
  e.Estimated = estimated;
  (void)Savers->Append(e);
}

// Called once for each model request, folds included, and also when the request failed.
void Session::Count(const message::Reply& r) {
  if (r.CacheReadTokens >= 1) {
    const bool anthropic = r.Provider == "anthropic";
    // For 10000 tokens read from the cache, the anthropic provider books 1000 spent and 9000 saved
    // as exact figures. Any other provider books 5000 and 5000, marked as estimated.
    const int64_t spent = anthropic ? r.CacheReadTokens / 10 : r.CacheReadTokens / 2;
    Measure("prompt_cache", spent, r.CacheReadTokens - spent, !anthropic);
  }
  in_tokens_ += r.InputTokens;
  // A reply that reports no input tokens keeps the previous value, so LastInput does not fall to
  // zero.
  if (r.InputTokens > 0) last_input_ = r.InputTokens;
  out_tokens_ += r.OutputTokens;
  cache_read_ += r.CacheReadTokens;
  cache_write_ += r.CacheCreationTokens;
  ++rounds_;
}

// Writes the header once per conversation, then the turn and user records for each prompt. If the
// transcript cannot be opened the session carries on without one, since Record does nothing
// without a log.
void Session::Remember(std::string_view prompt) {
  if (!header_) {
    header_ = true;
    const base::Time now = Clock();
    // A transcript already set is kept. With an empty LogDir no file is opened, but the journal
    // still gets its header event, with an empty path.
    if (!Log && !LogDir.empty()) {
      auto t = transcript::Transcript::Open(LogDir, now, prompt);
      if (t) Log = std::move(*t);
    }
    auto real = base::EvalSymlinks(Root);
    base::Json header = {{"root", real ? *real : Root}, {"branch", term::BranchOf(Root)}};
    if (!ModelName.empty()) header.as_object().emplace_back("model", base::Json(ModelName));
    Record("header", "", prompt, base::Marshal(header));
    if (Journal != nullptr) {
      (void)Journal->Append(transcript::HeaderEvent(now, prompt, Root, Log ? Log->Path() : ""));
    }
  }
  // Written before the user record, so a reader knows the turn and its parent before it meets the
  // prompt.
  if (tree_ && turn_ != 0) Record("turn", "", "", tree::TurnRef(turn_, tree_->ParentOf(turn_)));
  Record("user", "", prompt, "");
}

Result<> Session::Turn(const Context& ctx, std::string_view prompt_in) {
  const std::string prompt = base::TrimSpace(prompt_in);
  if (prompt.empty()) return Ok();
  if (!tree_) tree_ = std::make_unique<tree::Tree>();
  // From here until turn_ is cleared at the end, allowed effects are booked on this turn. The hook
  // and the turn record need the id, so Begin comes first.
  turn_ = tree_->Begin(prompt);
  if (TurnHook) TurnHook(turn_);
  Remember(prompt);
  // The system message is replaced in place rather than added, so there is exactly one at the
  // front, where Compact looks for it.
  if (!convo_.empty() && convo_.front().Role == message::kSystem) {
    convo_.front() = SystemMessage();
  } else {
    convo_.insert(convo_.begin(), SystemMessage());
  }
  // Checked before the new prompt is added, so the prompt itself is never summarised away. A
  // failed fold is only recorded, and the turn goes on with the full history.
  if (ShouldFold(ConvoTokens(convo_), Window)) {
    if (auto f = Compact(ctx); !f) Record("error", "", "could not fold the history: " + f.error().Message(), "");
  }
  convo_.push_back(message::Message::Text(message::kUser, prompt));
  const auto start = std::chrono::steady_clock::now();
  // Taken after the fold, so the turn's token and time figures leave out what the summary cost.
  const int64_t in0 = in_tokens_, out0 = out_tokens_;
  turn_tools_ = 0;
  marks::Send(Marks, "turn", base::Json{{"state", "start"}});
  if (const std::string id = transcript::IDOf(Log.get()); !id.empty()) marks::Send(Marks, "session", base::Json{{"id", id}});
  RunResult r = Run(ctx, Model, convo_, Tools);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const int64_t tokens = (in_tokens_ - in0) + (out_tokens_ - out0);
  marks::Send(Marks, "turn",
              base::Json{{"state", r.error ? "failed" : "done"},
                         {"model", ModelName},
                         {"ms", std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()},
                         {"tools", turn_tools_},
                         {"tokens", tokens}});
  if (!r.error && Out != nullptr && Pal.On()) {
    screen::Moment m;
    m.Kind = "done";
    m.Model = ModelName;
    m.Elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed);
    m.Tools = turn_tools_;
    m.Tokens = tokens;
    for (const auto& line : screen::Draw(m, screen::View{Pal, term::WidthOf(*Out), Unicode})) {
      (void)Out->Write(line + "\n");
    }
  }
  // Taken over on errors too, so tool rounds finished before a stop or failure are still known to
  // the next turn.
  convo_ = std::move(r.messages);
  if (tree_ && turn_ != 0) {
    std::string answer;
    // A turn that ended on tool results, as after an interruption or at the round ceiling, has a
    // user message last and so gets an empty answer.
    if (!convo_.empty() && convo_.back().Role == message::kAssistant) answer = base::TrimSpace(convo_.back().JoinedText());
    std::string mark;
    if (auto* res = message::As<message::Resumer>(Model)) mark = res->ModelMark();
    // Cancellation is tested first because a cancelled run returns an error as well, and would
    // otherwise be stored as failed.
    const std::string state = ctx.Done() ? "stopped" : (r.error ? "failed" : "done");
    tree_->End(turn_, convo_, answer, mark, state, ModelName, std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed),
               turn_tools_, tokens);
    turn_ = 0;
  }
  if (r.error) return Fail(*r.error);
  return Ok();
}

// Works on its own copy of the messages and returns it with every outcome. Each call in a pushed
// assistant message gets a result in the message after it, even when the call was not run, so the
// history can be sent again.
RunResult Session::Run(const Context& ctx, message::Model* model, std::vector<message::Message> messages,
                       const tools::ToolList& tools) {
  std::vector<message::ToolDef> defs;
  defs.reserve(tools.size());
  for (const auto& t : tools) defs.push_back(t->Schema());
  // For roads that run tools themselves during Stream. Their calls go through the same RunCall,
  // and so through the same gate and records, as those made in the loop below.
  if (auto* binder = message::As<message::ToolBinder>(model)) {
    // The road calls from its own thread, while this one may still be
    // reading its stream (a call whose announcement did not come in time).
    binder->BindTools(Root, defs, [this, &tools](const Context& c, const message::ToolCall& call) {
      {
        // Held only for this block and not during RunCall. While the tool runs, OnDelta can still
        // take the lock, see calling_ and put the text in held_, so reading the stream does not
        // stall behind a question to the person.
        std::lock_guard lock(screen_);
        calling_ = true;
        StopWait();
        EndMarkdown();
      }
      message::Part p = RunCall(c, call.ID, call.Name, call.Args, tools);
      // Text stays held back until this lock is taken, so the pieces in held_ are shown before any
      // newer ones.
      std::lock_guard lock(screen_);
      calling_ = false;
      ++round_;
      StartWait();
      // Text that came meanwhile is shown now, as if it had just arrived.
      if (!held_.empty()) {
        Show(held_);
        held_.clear();
      }
      return p;
    });
  }
  message::Reply last;
  // k counts the finished tool rounds. Rounds 0 to 11 run their tools; a thirteenth request is
  // still made, but if its reply asks for tools again they are refused at the ceiling.
  for (int k = 0;; ++k) {
    round_ = k;
    // A stop pressed before this request (or during the tool round before
    // it) ends the turn here: the model is not asked for more to do.
    if (std::string halt = Halted ? Halted() : std::string(); !halt.empty()) {
      Frame(Pal.Err, term::Visible(halt));
      Record("error", "", halt, "");
      return {std::move(messages), Error(halt)};
    }
    StartWait();
    message::StreamResult got = model->Stream(ctx, messages, defs, [this](const message::Delta& d) { return OnDelta(d); });
    StopWait();
    Count(got.reply);
    // The reply names the model that really answered, and the waiting line, tree and later records
    // then show that name.
    if (!got.reply.Model.empty() && base::HasPrefix(ModelName, "claude/")) ModelName = "claude/" + got.reply.Model;
    EndMarkdown();
    // Ends an unfinished line so that the next tool line or message starts at the left edge.
    if (Out != nullptr && !got.reply.Text.empty() && got.reply.Text.back() != '\n') (void)Out->Write("\n");
    if (got.error) {
      // A stop by the caller returns without an error line, record or hint: it is not a failure of
      // the model.
      if (ctx.Done()) return {std::move(messages), ctx.Err()};
      Frame(Pal.Err, term::Visible(got.error->Message()));
      Record("error", "", got.error->Message(), "");
      if (Hints != nullptr) Hints->Say(Out, screen::Hint::kModelFailed);
      return {std::move(messages), got.error};
    }
    last = got.reply;
    if (!got.reply.Text.empty()) Record("assistant", "", got.reply.Text, "");
    if (got.reply.Calls.empty()) break;
    messages.push_back(AssistantMessage(got.reply.Text, got.reply.Calls));
    message::Message results;
    // Tool results go back in a message with the user role, one message for all calls of the
    // round.
    results.Role = std::string(message::kUser);
    if (k >= kMaxRounds) {
      Frame(Pal.Err, fmt::format("stopped after {} rounds of tools \u2014 the turn was going in circles and rounds cost "
                                 "money. Say what to do next and it continues from here.",
                                 kMaxRounds));
      for (const auto& c : got.reply.Calls) results.Content.push_back(ErrorResult(c.ID, c.Name, std::string(kCeiling)));
      messages.push_back(std::move(results));
      // No error is returned, so Turn treats reaching the ceiling as a finished turn and the
      // person can simply go on.
      return {std::move(messages), std::nullopt};
    }
    for (const auto& c : got.reply.Calls) {
      // Checked before each call. If the stop comes during the second of three calls, the third
      // gets this result instead of running, and the loop ends only after all three results are
      // stored.
      if (ctx.Done()) {
        results.Content.push_back(ErrorResult(c.ID, c.Name, std::string(kInterrupted)));
        continue;
      }
      results.Content.push_back(RunCall(ctx, c.ID, c.Name, c.Args, tools));
    }
    messages.push_back(std::move(results));
    if (ctx.Done()) return {std::move(messages), ctx.Err()};
  }
  // The closing answer is added here because the loop breaks before storing a reply without calls.
  // A blank one is left out.
  if (!message::IsBlank(last.Text)) messages.push_back(AssistantMessage(last.Text, {}));
  return {std::move(messages), std::nullopt};
}

message::Part Session::RunCall(const Context& ctx, const std::string& id, const std::string& name,
                               const std::string& args, const tools::ToolList& tools) {
  tools::Tool* tool = tools::Find(tools, name);
  // An unknown name is answered with the list of real ones, so the model can correct itself. It is
  // neither recorded as a tool call nor counted in turn_tools_.
  if (tool == nullptr) {
    const std::string text = fmt::format("there is no tool called {}. The tools are: {}", base::Quote(name), ToolNames(tools));
    Frame(Pal.Err, term::Visible(text));
    return ErrorResult(id, name, text);
  }
  Record("tool_call", name, "", args);
  // Counted before the checks below, so calls that are refused or fail are included in the turn's
  // tool count.
  ++turn_tools_;
  if (std::string halt = Halted ? Halted() : std::string(); !halt.empty()) {
    Record("gate", name, "stopped", "");
    return ErrorResult(id, name, "not run: " + halt);
  }
  // A tool with effects must be able to describe its change first. Without a Planner there is
  // nothing to put to the person, so the tool is not run.
  if (tool->Effect()) {
    auto* planner = dynamic_cast<tools::Planner*>(tool);
    if (planner == nullptr) {
      return ErrorResult(id, name,
                         fmt::format("{} changes things but cannot describe what it would change, so it was not run", name));
    }
    auto action = planner->Plan(Root, args, Pal);
    if (!action) {
      const std::string text = action.error().Message();
      Frame(Pal.Err, term::Visible(name + ": " + text));
      Record("tool_result", name, text, "");
      return ErrorResult(id, name, text);
    }
    // Without a gate the answer is no, so effects never run unasked. An error means the question
    // got no answer, which the model is told separately from a real no.
    auto yes = Gate != nullptr ? Gate->Confirm(*action) : Result<bool>(false);
    if (!yes) {
      Record("gate", name, "interrupted", "");
      return ErrorResult(id, name, "not run: the question could not be asked");
    }
    if (!*yes) {
      Record("gate", name, "no", "");
      if (Hints != nullptr) Hints->Say(Out, screen::Hint::kSaidNo);
      return ErrorResult(id, name,
                         "the person said no. Do not run this again unless they ask for it; say what you would do "
                         "differently, or ask them what they want instead.");
    }
    Record("gate", name, "yes", "");
    // A yes may come after the person stopped the turn (a rule or a judge
    // answers without asking, and takes its time): the stop wins, and
    // nothing changes once it was pressed.
    if (ctx.Done()) return ErrorResult(id, name, "not run: the person interrupted the turn");
    // So may the stop, pressed while the question waited for its answer.
    if (std::string halt = Halted ? Halted() : std::string(); !halt.empty()) {
      Record("gate", name, "stopped", "");
      return ErrorResult(id, name, "not run: " + halt);
    }
    // Booked before the tool runs, so an allowed change that then fails still counts when StandAt
    // reports what was left behind.
    if (tree_ && turn_ != 0) tree_->Allowed(turn_);
  } else if (Out != nullptr) {
    (void)Out->Write(Pal.Tool + name + Pal.Reset + " " + Pal.Dim + Brief(args) + Pal.Reset + "\n");
  }
  // The built-in map is asked through Map, so the map's own token count is
  // booked; any other tool (and a borrowed "repo_map") through Call.
  auto* mapper = name == "repo_map" ? dynamic_cast<tools::Mapper*>(tool) : nullptr;
  // Stays -1 unless Map answered; the measure below then falls back to the result's bytes divided
  // by 4.
  int64_t map_tokens = -1;
  Result<std::string> result = [&]() -> Result<std::string> {
    if (mapper == nullptr) return tool->Call(ctx, Root, args);
    auto m = mapper->Map(ctx, Root, args);
    if (!m) return Fail(m.error());
    map_tokens = m->Tokens;
    return std::move(m->Text);
  }();
  if (!result) {
    const std::string text = result.error().Message();
    // The transcript and the model get the whole error text, while the terminal shows a clipped
    // form.
    Record("tool_result", name, text, "");
    Frame(Pal.Dim, term::Visible(ClipFrame(text, 12)));
    return ErrorResult(id, name, text);
  }
  Record("tool_result", name, *result, "");
  // Goes by name alone, so a borrowed tool called repo_map also marks the map as used.
  if (name == "repo_map") {
    map_used_ = true;
    Measure("repo_map", map_tokens >= 0 ? map_tokens : static_cast<int64_t>(result->size() / 4), 0, true);
  }
  // Only the terminal gets the summary; the part returned to the model carries the full result.
  Frame(Pal.Dim, "  " + term::Visible(Summarise(*result)));
  return message::Part::ResultPart(id, name, *result, false);
}

}  // namespace qvl::session
