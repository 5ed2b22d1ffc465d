#include "runner/internal/agent/code/code.hpp"

#include <unistd.h>

#include <iostream>
#include <ostream>

#include <fmt/format.h>

#include "platform/base/files.hpp"
#include "platform/base/help.hpp"
#include "platform/base/text.hpp"
#include "platform/flag/flag.hpp"
#include "platform/proc/proc.hpp"
#include "runner/internal/models/ai/ai.hpp"
#include "runner/internal/foundation/savers/savers.hpp"
#include "runner/internal/agent/borrowed/borrowed.hpp"
#include "runner/internal/agent/chat/chat.hpp"
#include "runner/internal/agent/code/streams.hpp"
#include "runner/internal/agent/decidegate/decidegate.hpp"
#include "runner/internal/agent/code/converse.hpp"
#include "runner/internal/agent/code/halt.hpp"
#include "runner/internal/agent/resume/resume.hpp"
#include "runner/internal/agent/gate/gate.hpp"
#include "runner/internal/agent/history/history.hpp"
#include "runner/internal/agent/lineedit/lineedit.hpp"
#include "runner/internal/agent/surface/registry.hpp"
#include "runner/internal/agent/marks/marks.hpp"
#include "runner/internal/agent/screen/greeting.hpp"
#include "runner/internal/agent/screen/parts.hpp"
#include "runner/internal/agent/session/session.hpp"
#include "platform/term/words.hpp"
#include "runner/internal/agent/transcript/transcript.hpp"
#include "platform/qvlauth/qvlauth.hpp"
#include "runner/internal/foundation/journal/store.hpp"
#include "runner/internal/models/lanes/lanes.hpp"
#include "runner/internal/models/roads/roads.hpp"
#include "runner/internal/models/spare/spare.hpp"

namespace qvl::code {

namespace {

// A flag that may stand alone ("--resume") or take a value after "="
// ("--resume=2").
class OptionalString : public flag::Value {
 public:
  std::string String() const override { return value; }
  Result<> Set(std::string_view text) override {
    set = true;
    value = text == "true" ? "" : std::string(text);
    return Ok();
  }
  bool IsBoolFlag() const override { return true; }
  bool set = false;
  std::string value;
};

// A repeatable flag: every use appends its value.
class StringList : public flag::Value {
 public:
  std::string String() const override { return base::Join(values, ","); }
  Result<> Set(std::string_view text) override {
    values.emplace_back(text);
    return Ok();
  }
  std::vector<std::string> values;
};

std::string Where(message::Model* road) { return roads::Where(road); }

// The warning for a facade road whose credential has the person's own key
// but nothing that says who is asking; empty otherwise.
std::string PayerWarning(const std::string& model_id) {
  auto routed = roads::RouteFor(model_id);
  if (!routed || routed->route == nullptr || routed->route->direct) return "";
  auto cred = roads::ResolveFor(routed->route->provider);
  return cred ? cred->Warn() : "";
}

// The models of the embedded registry, as the local spare chooses among
// them; empty when the registry does not load.
std::vector<spare::RegistryModel> SpareRegistry() {
  std::vector<spare::RegistryModel> out;
  auto reg = ai::Models();
  if (!reg) return out;
  for (const auto& m : reg->Models) out.push_back({m.ID, m.Provider, m.WeightsGb});
  return out;
}

}  // namespace

void Usage(std::ostream& out) {
  const base::HelpTable t{.column = 29};
  out << "qvl code: an agent in this terminal\n\n"
      << base::HelpRows(
             {
                 {"qvl",
                  "start it in the current repository (bare `qvl` opens this; `qvl code` is the same thing spelled "
                  "out)"},
                 {"--dir <path>", "work in that repository instead"},
                 {"--model <provider/name>", "what to think with, overriding QUORVEL_LLM_MODEL"},
                 {"--base-url <url>", "server for local/ and compatible/ models"},
                 {"--no-mcp", "do not borrow tools from the MCP servers this repository describes in .mcp.json"},
                 {"--continue", "carry on the last conversation of this working copy"},
                 {"--resume", "pick an earlier one; --resume=<n> takes it at once"},
                 {"--plain", "a stream of lines instead of the chat screen; QVL_SCREEN=off does the same for every run"},
                 {"--help", "this text"},
             },
             t)
      << "\nFor a script, one turn instead of a conversation:\n"
      << base::HelpRows(
             {
                 {"-p \"<question>\"", "answer to stdout, exit 0; nothing else is printed"},
                 {"--format json", "the same answer as one JSON object, with the effects this run met"},
                 {"--allow edit, --allow run",
                  "permit writing files / running commands in -p: there is nobody to ask, so permission is given "
                  "here, per class, and every effect is named on stderr whether it happened or not; there is no flag "
                  "that allows everything"},
                 {"--mcp", "also borrow tools from .mcp.json; off by default in -p"},
                 {"--estimate", "print \"~N tokens in, up to M out\" for the question and send nothing; needs no key"},
             },
             t)
      << "\n"
      << base::HelpParagraph(
             "It reads the repository, proposes edits and commands, and runs neither without your y/n; there is no "
             "flag that turns that off.")
      << "\n"
      << base::HelpParagraph(
             "With --plain and whenever this is not a terminal: Enter sends what was typed, a line ending in a "
             "backslash continues on the next line, a line of three double-quote characters opens a block and "
             "another such line closes it, a paste arrives as one message however many lines, Ctrl+C stops the "
             "current turn and twice within 2 s leaves.")
      << "\nModels, chosen by prefix:\n"
      << base::HelpRows(
             {
                 {"claude/<model>",
                  "your Claude subscription through Claude Code on this machine; claude/default lets it choose"},
                 {"anthropic/<model>", "through the Quorvel facade"},
                 {"openai/<model>", "through the facade, OpenAI Responses"},
                 {"xai/, deepseek/, openrouter/", "through the facade"},
                 {"local/<model>, ollama/<model>",
                  "straight to a server on this machine, no account: LOCAL_LLM_URL or --base-url, default "
                  "\"http://127.0.0.1:11434/v1\"; the model must support tools, e.g. qwen2.5-coder"},
                 {"compatible/<model>",
                  "straight to OPENAI_COMPAT_BASE_URL or --base-url, with OPENAI_COMPAT_API_KEY when set"},
             },
             t)
      << base::HelpParagraph("google/ and cloudflare/ are refused by name, having no tool loop yet.", 2)
      << "\nConfiguration for the facade, read at the moment of each request, never stored:\n"
      << base::HelpRows(
             {
                 {"QUORVEL_LLM_KEY", "your own Anthropic key, or ANTHROPIC_API_KEY; it pays for itself"},
                 {"OPENAI_API_KEY ...", "XAI_API_KEY, DEEPSEEK_API_KEY, OPENROUTER_API_KEY: the same for that provider"},
                 {"QUORVEL_M2M_TOKEN", "service token; ~/.quorvel/m2m.token is read when the environment has none"},
                 {"QUORVEL_LLM_MODEL", "default \"anthropic/claude-sonnet-5\""},
                 {"QUORVEL_CONTROL_URL", "the control plane's address"},
                 {"NO_COLOR", "any value turns colour off"},
             },
             t)
      << "\n"
      << base::HelpParagraph(
             "The turn is written to \"~/.quorvel/qvlcode/<time>-<slug>.jsonl\", and the journal gets one line "
             "pointing at it, never the text itself.");
}

int Run(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err) {
  for (const auto& a : args) {
    if (flag::IsHelpWord(a)) {
      Usage(out);
      return 0;
    }
  }
  flag::FlagSet fs("code");
  fs.SetOutput(err);
  fs.SetUsage([&] { Usage(err); });
  std::string* dir = fs.String("dir", ".", "repository to work in");
  std::string* model_flag = fs.String("model", "", "model id, overrides QUORVEL_LLM_MODEL");
  std::string* base_url = fs.String("base-url", "", "OpenAI-compatible server for local/ and compatible/ models");
  std::string* question = fs.String("p", "", "one turn with this question, answer to stdout, no conversation");
  bool* cont = fs.Bool("continue", false, "carry on the last conversation of this working copy");
  auto* resume = static_cast<OptionalString*>(fs.Var(std::make_unique<OptionalString>(), "resume",
      "pick an earlier conversation of this working copy; --resume=<n> takes one straight away"));
  std::string* format = fs.String("format", "text", "in -p: text or json");
  auto* allow = static_cast<StringList*>(
      fs.Var(std::make_unique<StringList>(), "allow", "in -p: permit a class of effect \u2014 edit, run"));
  bool* no_mcp = fs.Bool("no-mcp", false, "do not borrow tools from the MCP servers in .mcp.json");
  bool* plain = fs.Bool("plain", false, "the conversation as a stream of lines, without the chat screen");
  bool* mcp = fs.Bool("mcp", false, "in -p: also borrow tools from the MCP servers in .mcp.json");
  bool* estimate = fs.Bool("estimate", false, "in -p: print what the turn would cost and send nothing");
  auto* without = static_cast<StringList*>(fs.Var(std::make_unique<StringList>(), "without-tools",
      "leave out every tool whose name begins with this prefix, e.g. context_"));
  if (auto r = fs.Parse(args); !r) return 2;

  const std::string q = base::TrimSpace(*question);
  if (fs.NArg() > 0) {
    err << "code: " << base::Quote(fs.Arg(0))
        << " is not a flag \u2014 `qvl code` takes what to do from the prompt, not the command line\n\n";
    Usage(err);
    return 2;
  }
  if (auto [bad, ok] = ValidAllow(allow->values); !ok) {
    err << "code: --allow " << base::Quote(bad) << " is not a class of effect. It takes edit or run.\n";
    return 2;
  }
  if (!allow->values.empty() && q.empty()) {
    err << "code: --allow belongs to `-p`. In the conversation every effect asks you directly.\n";
    return 2;
  }
  for (const auto& p : tools::SplitPrefixes(without->values)) {
    if (p.empty()) {
      err << "code: --without-tools takes a prefix of a tool name, and an empty one would leave out every tool. "
             "Name the family, e.g. --without-tools context_\n";
      return 2;
    }
  }
  if (*estimate && q.empty()) {
    err << "code: --estimate belongs to `-p`. In the conversation /plan and /verify show the number before they "
           "spend.\n";
    return 2;
  }

  StreamWriter out_w(out);
  StreamWriter err_w(err);
  const term::Palette pal = term::Colors(out_w);
  const term::Palette err_pal = term::Colors(err_w);
  auto abs = base::Abs(*dir);
  if (!abs) {
    err << err_pal.Err << "cannot resolve " << *dir << ": " << abs.error().Message() << err_pal.Reset << "\n";
    return 1;
  }
  auto st = base::Stat(*abs);
  if (!st || !st->is_dir) {
    err << err_pal.Err << *abs << " is not a directory \u2014 `qvl code` works inside a repository" << err_pal.Reset
        << "\n";
    return 1;
  }
  const std::string root = *abs;
  std::string model_id = base::TrimSpace(*model_flag);
  // With no model named anywhere, the conversation opens the chain of
  // roads with spares behind it; a named model is used bare.
  const bool named = !model_id.empty() || !base::TrimSpace(proc::Getenv("QUORVEL_LLM_MODEL")).empty();
  if (model_id.empty()) model_id = qvlauth::ModelName();

  if (*estimate) {
    OneShotOptions o;
    o.Root = root;
    o.ModelName = model_id;
    o.Question = q;
    o.Format = *format;
    o.Without = without->values;
    o.Estimate = true;
    return OneShot(out_w, err_w, o);
  }

  Result<std::unique_ptr<message::Model>> road = Fail(Error("no road"));
  session::Session* live = nullptr;  // the conversation, once it exists
  bool started_local = false;        // a local model answers from the start
  std::string local_note;            // why it does, for the conversation
  if (named) {
    road = roads::Open(model_id, *base_url);
  } else {
    // Each move is told in one dim line, and the conversation goes on under
    // the new id.
    spare::MovedFunc moved = [&model_id, &err, err_pal, &live](const std::string& id, message::Model* now,
                                                               const Error& cause) {
      const std::string line = term::Visible(spare::MovedLine(model_id, id, &cause));
      model_id = id;
      if (live == nullptr) {
        err << err_pal.Dim << line << err_pal.Reset << "\n";
        return;
      }
      live->MovedTo(id, now);
      live->Note(line);
    };
    auto chain = spare::OpenUnnamed(Context::Background(), *base_url, SpareRegistry(), moved);
    if (chain) {
      if (chain->local) {
        local_note = fmt::format(
            "· this machine has no key and no Quorvel token, so {} on this machine answers: free and slower. `qvl "
            "login` or your own key in QUORVEL_LLM_KEY brings the cloud",
            chain->id);
        // A one-shot answer keeps its notes on stderr; a conversation shows
        // it among its own lines once they begin.
        if (!q.empty()) err << err_pal.Dim << local_note << err_pal.Reset << "\n";
      }
      model_id = chain->id;
      started_local = chain->local;
      road = std::move(chain->road);
    } else {
      road = Fail(chain.error());
    }
  }
  if (!road) {
    err << err_pal.Err << term::Visible(road.error().Message()) << err_pal.Reset << "\n";
    err << err_pal.Dim << "`qvl lanes` shows which roads to a model are open on this machine" << err_pal.Reset << "\n";
    return 1;
  }
  // A key of the person's own on a road through the facade pays, but the
  // facade still wants to know who asks.
  const std::string warn = PayerWarning(model_id);
  if (!q.empty() && !warn.empty()) err << err_pal.Err << warn << err_pal.Reset << "\n";

  if (!q.empty()) {
    OneShotOptions o;
    o.ModelNow = [&model_id] { return model_id; };
    o.Root = root;
    o.Model = road->get();
    o.Question = q;
    o.Allow = allow->values;
    o.Format = *format;
    o.Without = without->values;
    o.ModelName = model_id;
    // In -p nobody is there to allow a server: only those allowed before start.
    borrowed::Borrowed lent;
    if (*mcp && !*no_mcp) {
      lent = borrowed::MCPTools(Context::Background(), root, nullptr);
      // The notes quote the repository's .mcp.json: shown, never obeyed.
      for (const auto& note : lent.notes) err << term::Visible(note) << "\n";
      o.Tools = borrowed::AsTools(lent.tools);
    }
    int rc = OneShot(out_w, err_w, o);
    borrowed::CloseMCP(lent.tools);
    return rc;
  }

  // On a terminal that is large enough the conversation runs on the
  // full-screen chat, which is then the conversation's writer and the
  // writer of the notes of the start-up: what is printed before it opens
  // lands in its first panel, where the person sees it. Without the
  // screen the notes go to standard error.
  const bool unicode = screen::UnicodeTerminal(screen::ProcessEnv(), "linux");
  std::unique_ptr<chat::Chat> chat_screen;
  if (InputFd(in) == 0 && out_w.Fd() == 1 && chat::ScreenWanted(*plain, 0, 1)) {
    chat_screen = std::make_unique<chat::Chat>(0, &out_w, pal, unicode, chat::TerminalSizeOf(1));
  }
  term::Writer& notes = chat_screen ? static_cast<term::Writer&>(*chat_screen) : err_w;
  const term::Palette& note_pal = chat_screen ? pal : err_pal;
  auto note = [&](const std::string& style, const std::string& text) {
    (void)notes.Write(style + term::Visible(text) + note_pal.Reset + "\n");
  };
  if (!warn.empty()) note(note_pal.Err, warn);

  // The conversation in plain lines.
  auto home = base::UserHomeDir();
  auto marker = marks::NewMarker(&out_w);
  screen::Hints hints(screen::HintsEnabled());
  StreamLines lines(in);
  // The MCP servers of the repository start only once the person allowed
  // each command line, asked on the same input as the prompt.
  borrowed::Borrowed lent;
  if (!*no_mcp) {
    struct Shared : gate::LineSource {
      explicit Shared(gate::LineSource& s) : src(s) {}
      gate::LineRead ReadLine() override { return src.ReadLine(); }
      gate::LineSource& src;
    };
    // Read a byte at a time from the descriptor, so that the conversation
    // after it still gets every line that follows the answer.
    ByteLines fd_answers(0);
    gate::LineSource& answers = InputFd(in) >= 0 ? static_cast<gate::LineSource&>(fd_answers) : lines;
    gate::TermGate asker(std::make_unique<Shared>(answers), &out_w, pal, marker.get());
    lent = borrowed::MCPTools(Context::Background(), root, [&](const borrowed::Spec& spec) {
      gate::Action start;
      start.Kind = "run";
      start.Command = spec.Shown();
      start.Preview = fmt::format("start the MCP server {} that .mcp.json in this repository lists", spec.Name);
      auto yes = asker.Confirm(start);
      return yes && *yes;
    });
    for (const auto& n : lent.notes) note(note_pal.Dim, n);
  }
  session::Session s;
  live = &s;
  // The status line says whether a local model server answers here.
  s.Local = started_local || lanes::DirectLane(Context::Background(), "local").Open;
  s.Root = root;
  s.Model = road->get();
  s.WhereOf = [](message::Model* m) { return roads::Where(m); };
  s.Halted = StopSentence;
  if (auto reg = ai::Models()) {
    s.FoldModel = reg->Defaults.Tiers["anthropic"].Balanced;
    s.FlagshipModel = reg->Defaults.Tiers["anthropic"].Flagship;
  }
  std::optional<savers::FileLedger> ledger;
  if (home) {
    if (auto sp = savers::DefaultPath()) ledger.emplace(*sp);
  }
  if (ledger) s.Savers = &*ledger;
  s.OpenModel = [base = *base_url](const std::string& id) { return roads::Open(id, base); };
  s.McpOff = *no_mcp;
  {
    auto mcp = borrowed::StateOf(root, lent.tools);
    s.McpServers = std::move(mcp.configured);
    s.McpStarted = std::move(mcp.started);
  }
  tools::ToolList offered = tools::StandardTools();
  for (auto& t : borrowed::AsTools(lent.tools)) offered.push_back(std::move(t));
  auto [kept, left] = tools::WithoutTools(offered, without->values);
  s.Tools = kept;
  if (!lent.tools.empty()) {
    note(note_pal.Dim, std::string(base::TrimSuffix(borrowed::BorrowedLine(lent.tools, term::Palette{}), "\n")));
  }
  s.Out = &out_w;
  s.Pal = pal;
  s.ModelName = model_id;
  s.BaseURL = *base_url;
  s.Hints = &hints;
  s.Marks = marker.get();
  s.Unicode = unicode;
  if (auto folder = transcript::TranscriptHome()) s.LogDir = *folder;
  std::optional<journal::Store> journal;
  if (auto jp = journal::DefaultPath()) {
    if (auto store = journal::Open(*jp)) journal.emplace(std::move(*store));
  }
  if (journal) s.Journal = &*journal;
  // A prefix that matched nothing is said too: a misspelt family would
  // otherwise leave the person believing those tools are gone.
  if (const auto prefixes = tools::SplitPrefixes(without->values); !left.empty()) {
    (void)notes.Write(note_pal.Dim + "without-tools " + base::Join(prefixes, ", ") +
                      ": left out of this conversation: " + term::Visible(base::Join(left, ", ")) + note_pal.Reset +
                      "\n");
  } else if (!prefixes.empty()) {
    (void)notes.Write(note_pal.Dim + "without-tools " + base::Join(prefixes, ", ") +
                      ": nothing here begins with that, so nothing was left out" + note_pal.Reset + "\n");
  }
  // A conversation on a closed lane says so before the first prompt. The
  // lanes look at this machine's settings, so a --base-url of the person's
  // own (which the direct lanes do not see) leaves the note out.
  auto lane = base::TrimSpace(*base_url).empty() ? lanes::LaneFor(Context::Background(), model_id) : std::nullopt;
  if (lane && !lane->Open) {
    note(note_pal.Dim, "· " + lane->Prefix + " is not open here: " + lane->Why + " · `qvl lanes` shows what is");
  }
  if (chat_screen) s.Out = chat_screen.get();
  term::Writer& conv = chat_screen ? static_cast<term::Writer&>(*chat_screen) : out_w;
  if (!local_note.empty()) (void)conv.Write(pal.Dim + local_note + pal.Reset + "\n");
  const bool greeted = home ? screen::GreetFirstRun(&conv, *home, root, model_id, pal) : false;
  screen::Moment start;
  start.Kind = "start";
  start.Model = model_id;
  start.Where = Where(road->get());
  start.Root = root;
  start.Branch = term::BranchOf(root);
  bool drawn = false;
  if (pal.On()) {
    for (const auto& line : screen::Draw(start, screen::View{pal, term::WidthOf(conv), s.Unicode})) {
      (void)conv.Write(line + "\n");
      drawn = true;
    }
  }
  if (!drawn) {
    (void)conv.Write(pal.Prompt + "qvl" + pal.Reset + " " + model_id + " \u00b7 " + term::Visible(root) + "\n");
    if (!greeted) {
      (void)conv.Write(pal.Dim +
                       "ask in your own words \u00b7 / for commands \u00b7 edits and commands ask first \u00b7 Ctrl+C "
                       "stops a turn, twice leaves" +
                       pal.Reset + "\n");
    }
  }
  if (*cont || resume->set) {
    ByteLines fd_lines(0);
    gate::LineSource& picker = InputFd(in) >= 0 ? static_cast<gate::LineSource&>(fd_lines) : lines;
    const int code = resume::Reopen(s, *cont, resume->set, resume->value, picker, out_w, err_w);
    if (code != 0) return code;
  }
  // On a terminal each line is typed in the line editor, with this
  // repository's history; otherwise lines are read as they come. A device
  // that is no terminal (/dev/zero, /dev/null) is read as lines: the
  // editor would pass over its endless NULs one by one for ever, where
  // the line reader gives up at its longest line.
  std::unique_ptr<lineedit::Editor> editor;
  history::History hist = history::History::Open(home ? *home : "", root);
  const int in_fd = InputFd(in);
  if (in_fd >= 0 && ::isatty(in_fd) == 1) {
    editor = std::make_unique<lineedit::Editor>(in_fd, &out_w, surface::Default().Slash,
                                                std::make_unique<lineedit::RepoFiles>(root), &hist, roads::Prefixes());
  }
  // The chat reads the session's words (head and status lines) before it
  // opens, so its first frame is already whole.
  if (chat_screen) chat_screen->Attach(&s);
  if (chat_screen && chat_screen->Open()) {
    const int code = chat_screen->Serve(s);
    chat_screen->Close();
    if (s.Log) {
      out << pal.Prompt << "qvl" << pal.Reset << " " << pal.Dim
          << "this conversation is kept \u00b7 `qvl --continue` carries it on, with its versions" << pal.Reset << "\n";
    }
    out.flush();
    // What was printed after the screen closed (the conversation's own
    // last words) is shown on the ordinary screen.
    chat_screen->SpillTo(out_w);
    (void)s.Close();
    borrowed::CloseMCP(lent.tools);
    return code;
  }
  // Without the screen, what it held goes to the terminal before the plain
  // conversation goes on, and its turns are no longer the chat's.
  if (chat_screen) {
    chat_screen->SpillTo(out_w);
    s.TurnHook = nullptr;
  }
  s.Out = &out_w;
  const int code = Converse(s, in, in_fd, editor.get(), out_w, &hints, term::IsTerminal(out_w));
  (void)s.Close();
  borrowed::CloseMCP(lent.tools);
  return code;
}

}  // namespace qvl::code
