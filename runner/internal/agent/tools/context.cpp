// The context tools: the symbol questions answered by the context engine,
// the edit tools that change one symbol after the gate's yes, the decisions
// read and written beside the code, and the repository map, which says it
// is missing until this qvl has a scanner to draw it.
#include <unistd.h>

#include <limits>
#include <map>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/base/time.hpp"
#include "runner/internal/agent/edits/edits.hpp"
#include "runner/internal/agent/jail/jail.hpp"
#include "platform/term/words.hpp"
#include "runner/internal/agent/tools/builtin.hpp"
#include "runner/internal/context/contextcmd/contextcmd.hpp"
#include "runner/internal/context/probes/probes.hpp"
#include "runner/internal/repomap/scan/scan.hpp"
#include "runner/internal/context/ctxpack/answers.hpp"
#include "runner/internal/context/ctxpack/edits.hpp"
#include "runner/internal/context/ctxpack/engine.hpp"
#include "runner/internal/foundation/decisions/records.hpp"
#include "runner/internal/foundation/journal/store.hpp"

namespace qvl::tools {

namespace {

// These are the values the schema offers for `size`; `kSizeHelp` names the same three in words, so
// the two must change together.
const char* const kSizeEnum[] = {"small", "medium", "large"};
// Built when the tools are listed, not at every program start.
std::vector<std::string> sizes() { return {std::begin(kSizeEnum), std::end(kSizeEnum)}; }
constexpr std::string_view kSizeHelp = "Budget of the answer: small 2k, medium (default) 6k, large 25k tokens.";

// The account of one answer goes where `qvl context` books its own, so
// the person sees one saving of the context engine whichever way it was
// asked; the ledger never decides the answer.
template <typename R>
Result<std::string> Booked(std::string_view root, Result<R> r) {
  // A refusal passes through with its error as it came, and nothing is booked for it.
  if (!r) return Fail(r.error());
  // Whatever comes of the booking is not looked at here, so the answer goes back either way.
  contextcmd::Measure(root, r->budget);
  return std::move(r->Text);
}

// Brings a model-supplied number into the range of `int` before it reaches the engine. A negative
// limit becomes 0, and 5000000000 becomes the largest `int` instead of wrapping to an unrelated
// smaller number.
int ClampLimit(int64_t n) {
  if (n < 0) return 0;
  return n > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : static_cast<int>(n);
}

// A question to the context engine. The arguments go to the engine as the
// model wrote them: defaults and checks are the engine's, and its refusals
// reach the model unchanged.
class AskTool : public Tool {
 public:
  // One class serves all five question tools: `name` selects the engine call, and `params` both
  // describes the arguments to the model and drives how they are read back.
  AskTool(std::string name, std::string description, std::vector<Param> params)
      : name_(std::move(name)), description_(std::move(description)), params_(std::move(params)) {}
  std::string Name() const override { return name_; }
  message::ToolDef Schema() const override { return {name_, description_, ObjectSchema(params_)}; }
  // Reads each declared parameter into `text` or `limit`, then picks the engine call by the tool's
  // name. The first argument that can't be read ends the call before the engine is asked.
  Result<std::string> Call(const Context& ctx, const std::string& root, std::string_view raw) override {
    auto args = Args::Parse(raw);
    if (!args) return Fail(args.error());
    std::map<std::string, std::string> text;
    int64_t limit = 0;
    for (const auto& p : params_) {
      // There is one slot for integers, whatever the parameter is called. That is enough while a
      // tool declares at most one; a second would overwrite the first.
      if (p.type == "integer") {
        auto n = args->Int(p.name);
        if (!n) return Fail(n.error());
        limit = *n;
        continue;
      }
      auto v = args->String(p.name);
      if (!v) return Fail(v.error());
      text[p.name] = std::move(*v);
    }
    ctxpack::Engine& eng = ctxpack::Default();
    // The names compared here and the keys looked up in `text` must match the strings given in
    // `NewContextTools`. A key that was never declared reads as an empty string, because
    // `operator[]` creates it.
    if (name_ == "context_find") {
      return Booked(root, eng.Find(ctx, root, text["name"], text["kind"], ClampLimit(limit)));
    }
    if (name_ == "context_outline") return Booked(root, eng.Outline(ctx, root, text["path"], text["size"]));
    if (name_ == "context_refs") return Booked(root, eng.Refs(ctx, root, text["symbol"], text["direction"]));
    if (name_ == "context_read") return Booked(root, eng.Read(ctx, root, text["symbol"]));
    // context_pack has no test of its own and is what remains. A new tool name added without a
    // branch above would end up here and ask for a pack.
    return Booked(root, eng.Pack(ctx, root, text["task"], text["size"]));
  }

 private:
  std::string name_, description_;
  std::vector<Param> params_;
};

// The repository map needs the scanner that reads a repository as a map of
// blocks; this qvl has none, so the tool says so and names the tools that
// find the way instead. Its path is still checked first, so a path outside
// the repository is refused as it will be once the map answers.
// The map's answer is bounded in time and in size.
constexpr std::chrono::seconds kMapTime{20};
// This bounds the map text alone. The cut notice and the token line are added afterwards, so the
// whole answer can be slightly longer.
constexpr size_t kMapBytes = 60000;

// `Map` does the work, building the map through a live service and rendering it as Markdown;
// `Call` is the same thing reduced to its text. Callers that also want the token counts use the
// `Mapper` side.
class RepoMap : public Tool, public Mapper {
 public:
  explicit RepoMap(std::string description, std::vector<Param> params)
      : description_(std::move(description)), params_(std::move(params)) {}
  std::string Name() const override { return "repo_map"; }
  message::ToolDef Schema() const override { return {Name(), description_, ObjectSchema(params_)}; }
  Result<std::string> Call(const Context& ctx, const std::string& root, std::string_view raw) override {
    auto m = Map(ctx, root, raw);
    if (!m) return Fail(m.error());
    return std::move(m->Text);
  }

  // Settles the folder and the level, builds the map under a time limit, then cuts the text to
  // size and closes it with the token counts. Bad arguments and refused paths return before any
  // service is created.
  Result<MapResult> Map(const Context& ctx, const std::string& root, std::string_view raw) override {
    auto got = Args::Texts(raw, {"path", "depth"});
    if (!got) return Fail(got.error());
    const auto& [path, depth] = *got;
    // A missing or blank `path` means the whole repository.
    std::string folder = root;
    if (!base::TrimSpace(path).empty()) {
      // The resolved path that `Inside` returns is what gets scanned, not the text the model
      // wrote.
      auto in = jail::Inside(root, path);
      if (!in) return Fail(in.error());
      folder = *in;
    }
    // Only "file", in any ASCII case, selects the file level. An empty or unknown depth quietly
    // means "pkg" and is not an error.
    const std::string level = base::EqualFoldASCII(depth, "file") ? "file" : "pkg";
    std::unique_ptr<importer::Service> svc = probes::NewLiveService();
    // Closes the service on every way out of the function, including the error return below. It is
    // declared after `svc`, and locals are destroyed in reverse order, so `Close` runs while the
    // service still exists.
    struct Closer {
      importer::Service& s;
      ~Closer() { s.Close(); }
    } closer{*svc};
    auto [limited, cancel] = WithTimeout(ctx, kMapTime);
    // The 20 seconds are given twice, as the deadline of `limited` and as an argument of its own.
    auto doc = scan::Build(limited, *svc, folder, level, scan::kDefaultBudget, kMapTime, nullptr);
    if (!doc) return Fail(Wrapf(doc.error(), "could not read {} as a map", folder));
    std::string text = scan::Markdown(*doc);
    if (text.size() > kMapBytes) {
      // Looks for the last newline before byte 60000 so that the map ends on a whole line. A
      // newline at 59950 leaves 59950 bytes. One at 12000 lies in the first half and would throw
      // away too much, so the text is cut at 60000 instead, as it is when there is no newline.
      const size_t nl = text.rfind('\n', kMapBytes - 1);
      text.resize(nl == std::string::npos || nl <= kMapBytes / 2 ? kMapBytes : nl);
      text += "\n\n[the map was cut here: this repository is larger than one answer. Call repo_map again with a "
              "`path` to map one subdirectory at a time.]\n";
    }
    // Added after the cut so that the line is never lost to it. The counts come from the document,
    // so they are the same whether or not the text was shortened.
    text += fmt::format("\n(map: ~{} tokens, standing in for ~{} tokens of source across {} files)\n",
                        doc->Tokens.Map, doc->Tokens.Source, doc->Tokens.Files);
    return MapResult{std::move(text), doc->Tokens.Map, doc->Tokens.Source};
  }

 private:
  std::string description_;
  std::vector<Param> params_;
};

// context_edit and context_insert: a symbol's body replaced, or code put
// beside it, planned by the engine and shown at the gate before anything is
// written. The plan shown is held for the call that follows, so the write is
// exactly the change the person saw; the engine's hash check still refuses
// it when the file changed between the yes and the write.
class SymbolEdit : public Tool, public Planner {
 public:
  // `insert` decides the tool's name and whether `where` is demanded; planning, preview and
  // writing are shared by both forms.
  SymbolEdit(bool insert, std::string description, std::vector<Param> params)
      : insert_(insert), description_(std::move(description)), params_(std::move(params)) {}
  std::string Name() const override { return insert_ ? "context_insert" : "context_edit"; }
  bool Effect() const override { return true; }
  message::ToolDef Schema() const override { return {Name(), description_, ObjectSchema(params_)}; }

  // Turns the change into what the person is asked to approve: a headline with the line counts and
  // a diff. Nothing is written here. The plan itself is kept, so that `Call` with the same root
  // and arguments can apply it.
  Result<gate::Action> Plan(const std::string& root, std::string_view raw, const term::Palette& pal) override {
    // The plan outlives the turn's question: the person may take their time
    // at the gate, so it is made without the turn's deadline.
    auto plan = PlanFresh(Context::Background(), root, raw);
    if (!plan) return Fail(plan.error());
    gate::Action a;
    auto [add, del] = edits::CountChanges(plan->Before, plan->After);
    a.Kind = "write";
    // An empty `Where` marks a replaced body. With kind func, name Run, 3 lines added and 1
    // removed, the path is followed by "body of func Run (+3 −1)"; with `Where` set to before it
    // reads "before func Run".
    a.Path = fmt::format("{}  {} {} {} (+{} \u2212{})", ShowPath(plan->Path),
                         plan->Where.empty() ? "body of" : plan->Where, plan->Kind, plan->Name, add, del);
    a.Preview = edits::RenderDiff(edits::DiffRows(plan->Before, plan->After, 2), pal);
    a.By = Name();
    // The plan is moved away here, so this has to come after the last use of its fields. It
    // replaces any plan held from an earlier question.
    Keep(root, raw, std::move(*plan));
    return a;
  }

  // Applies the plan held for these arguments, or makes one now under the caller's context if none
  // is held. Both ways end in the same `Apply`, and the result is booked like the answers of the
  // question tools.
  Result<std::string> Call(const Context& ctx, const std::string& root, std::string_view raw) override {
    std::optional<ctxpack::EditPlan> plan = Take(root, raw);
    if (!plan) {
      auto fresh = PlanFresh(ctx, root, raw);
      if (!fresh) return Fail(fresh.error());
      plan = std::move(*fresh);
    }
    return Booked(root, plan->Apply());
  }

 private:
  // Checks the arguments and asks the engine for a plan. It touches neither `key_` nor `held_`, so
  // it runs without the lock and a slow plan does not block `Keep` or `Take`.
  Result<ctxpack::EditPlan> PlanFresh(const Context& ctx, const std::string& root, std::string_view raw) const {
    auto args = Args::Parse(raw);
    if (!args) return Fail(args.error());
    // The names are bound by position on the line that unpacks them, so both orders must stay the
    // same.
    auto got = args->Texts({"symbol", "body"});
    if (!got) return Fail(got.error());
    const auto& [symbol, body] = *got;
    std::string where;
    if (insert_) {
      auto w = args->String("where");
      if (!w) return Fail(w.error());
      // A `where` of nothing but blanks counts as missing. Trimming serves this test only; the
      // engine receives the value as it was written.
      if (base::TrimSpace(*w).empty()) {
        return Fail(Error(
            "context_insert needs `where`: say before or after. Nothing was written: without it this would have "
            "replaced the symbol's body instead of adding to it"));
      }
      where = std::move(*w);
    }
    // An edit replaces the whole body whatever `where` the model sent.
    return ctxpack::Default().PlanEdit(ctx, root, symbol, where, body);
  }

  // The NUL byte keeps the two parts apart: without it, root "/a" with "b" and root "/ab" with
  // nothing would give the same key. The raw argument text is compared byte for byte, so the same
  // JSON with other spacing is a different key.
  static std::string Key(std::string_view root, std::string_view raw) {
    std::string k(root);
    k.push_back('\0');
    k.append(raw);
    return k;
  }
  // There is room for one plan only. Key and plan are set under one lock, so `Take` can't see the
  // key of one change beside the plan of another.
  void Keep(std::string_view root, std::string_view raw, ctxpack::EditPlan plan) {
    std::lock_guard lock(mu_);
    key_ = Key(root, raw);
    held_ = std::move(plan);
  }
  // The held plan when it was made for exactly these arguments; a call
  // with other arguments leaves it held and plans afresh.
  std::optional<ctxpack::EditPlan> Take(std::string_view root, std::string_view raw) {
    std::lock_guard lock(mu_);
    // A mismatch returns before anything is touched, which is what leaves the held plan in place.
    if (!held_ || key_ != Key(root, raw)) return std::nullopt;
    std::optional<ctxpack::EditPlan> out = std::move(held_);
    // Moving out of an optional leaves it engaged with an emptied value, so it must be reset.
    // Otherwise a repeat of the same call would find and apply that leftover; now it makes a new
    // plan.
    held_.reset();
    key_.clear();
    return out;
  }

  bool insert_;
  std::string description_;
  std::vector<Param> params_;
  // Guards `key_` and `held_`, which are set and cleared together.
  std::mutex mu_;
  std::string key_;
  std::optional<ctxpack::EditPlan> held_;
};

// Looks up the recorded decisions for a path and lists title, time, paths and file of each. It
// gives pointers, not the reasoning itself, and ends by sending the model to read_file for that.
class WhyFor : public Tool {
 public:
  std::string Name() const override { return "why_for"; }
  message::ToolDef Schema() const override {
    return {Name(),
            "Decisions recorded against a path: why the code is the way it is, and \u2014 the part that matters "
            "\u2014 which alternative was rejected. Ask this BEFORE changing unfamiliar code, so you do not propose "
            "something that was already tried and turned down.",
            ObjectSchema({{"path", "string", "File or directory, relative to the repository root.", {}, true}})};
  }
  Result<std::string> Call(const Context&, const std::string& root, std::string_view raw) override {
    auto got = Args::Texts(raw, {"path"});
    if (!got) return Fail(got.error());
    const auto& [path] = *got;
    if (base::TrimSpace(path).empty()) return Fail(Error("why_for needs a path"));
    // Used only as a check. The lookup below gets the path as the model wrote it, not the resolved
    // one.
    if (auto in = jail::Inside(root, path); !in) return Fail(in.error());
    // Having no repository is answered with ordinary text instead of an error, so the model reads
    // an explanation and not a failed call. The same goes for a path without decisions.
    auto repo = decisions::RepoRoot(root);
    if (!repo) {
      return std::string(
          "no decisions here: this directory is not inside a git repository, and decisions are kept per "
          "repository.");
    }
    auto found = decisions::ForPath(*repo, path);
    if (!found) return Fail(found.error());
    if (found->empty()) {
      return fmt::format(
          "no decision is recorded against {}. That means nobody wrote down why it is the way it is \u2014 not "
          "that it is free to change: ask the person if the reason matters.",
          path);
    }
    std::string out = fmt::format("{} decision(s) recorded against {}:\n", found->size(), path);
    for (const auto& d : *found) {
      out += fmt::format("\n- {} ({})\n", d.Title, d.At);
      if (!d.Paths.empty()) out += "  paths: " + base::Join(d.Paths, ", ") + "\n";
      if (!d.File.empty()) {
        // `File` is relative to the decisions folder of the repository, so it is joined to that
        // folder first.
        const std::string file = base::Join(decisions::Dir(*repo), d.File);
        auto rel = base::Rel(root, file);
        // The location is shown relative to `root` if it lies below it. When `root` is a subfolder
        // of the repository, the relative form would begin with ".." and the joined path is shown
        // instead.
        out += "  written at: " + ((rel && !base::HasPrefix(*rel, "..")) ? *rel : file) + "\n";
      }
    }
    out += "\nRead the file named above with read_file for the full why and the rejected alternative.\n";
    return out;
  }
};

// "dec-<date>-<time>-<pid mod 1000>", with "-2", "-3", ... added for the
// second and later decisions of this process within the same second, so
// that two decisions never share an id.
std::string NewDecisionID(base::Time now) {
  // These three live as long as the process and are shared by every call, so they are read and
  // changed only under `mu`.
  static std::mutex mu;
  static std::string last;
  static int same = 0;
  const std::string id = fmt::format("dec-{}-{}", base::FormatLocal(now, "20060102-150405"), ::getpid() % 1000);
  std::lock_guard lock(mu);
  // `last` holds the id without a suffix, so the third decision in a second still matches it.
  if (id == last) {
    ++same;
    // The first decision of a second gets the plain id and leaves `same` at 0. The second raises
    // it to 1 and gets "-2", the third gets "-3". A new second sets the count back.
    return fmt::format("{}-{}", id, same + 1);
  }
  last = id;
  same = 0;
  return id;
}

// Turns the model's arguments into one journal event of kind "decision" and appends it. The answer
// repeats the new id, because the person needs it for the promote command.
class LogDecision : public Tool {
 public:
  std::string Name() const override { return "log_decision"; }
  message::ToolDef Schema() const override {
    return {Name(),
            "Write down a decision you just made: why it is this way, and what you rejected. Goes into this "
            "machine's journal, not into the repository \u2014 the person promotes it with `qvl why promote`. "
            "Record anything a reader in a month would otherwise have to guess.",
            ObjectSchema({{"title", "string", "One line: what was decided.", {}, true},
                          {"why", "string", "Why this way.", {}, true},
                          {"alternatives", "string", "What was rejected, and why it lost. Required.", {}, true},
                          {"risks", "string", "What could go wrong with this choice."},
                          {"paths", "array", "Files this decision is about, relative to the repository root.", {},
                           false, "string"}})};
  }
  // All arguments are read and checked before the journal is opened, so a refused call leaves no
  // trace there.
  Result<std::string> Call(const Context&, const std::string& root, std::string_view raw) override {
    auto args = Args::Parse(raw);
    if (!args) return Fail(args.error());
    auto got = args->Texts({"title", "why", "alternatives", "risks"});
    if (!got) return Fail(got.error());
    const auto& [title, why, alts, risks] = *got;
    auto paths = args->Strings("paths");
    if (!paths) return Fail(paths.error());
    // The schema marks this field as required, but a blank string would satisfy that, so the
    // content is tested as well.
    if (base::TrimSpace(alts).empty()) {
      return Fail(Error(
          "a decision without the rejected alternative is not a decision, it is a diff: say what you considered "
          "and turned down, or do not record it"));
    }
    auto jpath = journal::DefaultPath();
    if (!jpath) return Fail(Wrap(jpath.error(), "no journal on this machine"));
    auto store = journal::Open(*jpath);
    if (!store) return Fail(store.error());
    journal::Event ev;
    // Taken once and used for both the id and `At`, so the two can't fall on different seconds.
    const base::Time now = base::Time::Now();
    ev.ID = NewDecisionID(now);
    ev.At = base::FormatRFC3339(now.Local());
    ev.Source = "qvl-code";
    ev.Kind = "decision";
    ev.ProjectPath = root;
    // Empty outside a git repository or on a detached HEAD; the decision is recorded all the same.
    ev.Branch = term::BranchOf(root);
    for (const auto& p : *paths) {
      // Blank entries are skipped so that no anchor points at nothing. Trimming is only for the
      // test; the anchor keeps the path as given.
      if (!base::TrimSpace(p).empty()) ev.Anchors.push_back(journal::Anchor{.Kind = "file", .Path = p});
    }
    ev.Title = base::TrimSpace(title);
    journal::DecisionBody body;
    body.Why = base::TrimSpace(why);
    body.Alternatives = base::TrimSpace(alts);
    body.Risks = base::TrimSpace(risks);
    body.Role = "qvl code";
    ev.Decision = body;
    // The id is reported only after the append has succeeded, so the model is never told of a
    // decision that was not stored.
    if (auto a = store->Append(ev); !a) return Fail(a.error());
    return fmt::format(
        "recorded in this machine's journal as {}. It is not in the repository yet: the person promotes it with "
        "`qvl why promote {}`.",
        ev.ID, ev.ID);
  }
};

}  // namespace

// Makes new tool objects on each call, so two lists never share a held edit plan. The tool and
// parameter names below are more than labels: `AskTool::Call` and the other tools look arguments
// up by these exact strings.
ToolList NewContextTools() {
  // The two texts differ in what they promise about an ambiguous name: the one for the edit tools
  // says that it is refused.
  const std::string sym_help = "An id as context_find prints it (sym:path/file.go#Name), or the bare name.";
  const std::string sym_edit = "An id (sym:path/file.go#Name) or the bare name; an ambiguous name is refused, not guessed.";
  ToolList out;
  // A parameter is written as name, type, description, allowed values, required. Trailing parts
  // may be left off, as for both parameters here, which are optional.
  out.push_back(std::make_shared<RepoMap>(
      "The repository as a map: packages, what each holds, what goes outward through a door (network, filesystem, "
      "a process), and what can be run. This is the cheap way to find your way around \u2014 use it BEFORE searching "
      "or listing directories, and read files only once it tells you which ones matter.",
      std::vector<Param>{{"path", "string",
                          "Subdirectory to map, relative to the repository root. Omit for the whole repository."},
                         {"depth", "string", "pkg (default) lists packages; file descends to the files under each.",
                          {"pkg", "file"}}}));
  // `limit` is the one integer parameter among the question tools and the one that goes through
  // `ClampLimit`.
  out.push_back(std::make_shared<AskTool>(
      "context_find",
      "Where a name lives in this repository: the file, the line and the kind for every symbol that answers to it. "
      "Use this INSTEAD of a text search (grep, `search`) when you are after a declaration rather than a piece of "
      "text: a search returns every line that mentions the word, this returns the symbols that ARE the word. When "
      "two symbols share a name it returns both and says they are ambiguous, rather than picking one for you.",
      std::vector<Param>{
          {"name", "string", "The symbol to look for. Exact first, then folded, so a lowercase spelling still finds it.",
           {}, true},
          {"kind", "string", "Narrow to one kind: func, method, struct, class, interface, const, var, enum."},
          {"limit", "integer", "How many hits at most. Omit for the budget's own ceiling."}}));
  // `path` is left optional because an empty one is a valid question here, asking for the whole
  // repository.
  out.push_back(std::make_shared<AskTool>(
      "context_outline",
      "The shape of a package or a file: what it declares, with signatures and no bodies. Use this INSTEAD of "
      "reading the file when you need to know what is in it rather than how it works: it costs a fraction of the "
      "file and tells you which symbol is worth reading next, with context_read. An empty path names the packages "
      "of the whole repository.",
      std::vector<Param>{
          {"path", "string", "File or directory, relative to the repository root. Omit for the whole repository."},
          {"size", "string", std::string(kSizeHelp), sizes()}}));
  out.push_back(std::make_shared<AskTool>(
      "context_refs",
      "Who calls a symbol, and what it calls. Use this INSTEAD of searching for the name: a text search finds the "
      "word in comments, strings and unrelated files, this walks the call graph. Ask it BEFORE changing anything, "
      "because callers are what a change breaks.",
      std::vector<Param>{{"symbol", "string", sym_help, {}, true},
                         {"direction", "string", "callers (default) is who reaches it; callees is what it reaches.",
                          {"callers", "callees"}}}));
  out.push_back(std::make_shared<AskTool>(
      "context_read",
      "The body of ONE symbol, by the id context_find or context_outline gave you (sym:path/file.go#Name), or by "
      "its bare name. Use this INSTEAD of reading the file when you want one function: you get the function, not "
      "the thousand lines it happens to live among.",
      std::vector<Param>{{"symbol", "string",
                          "An id (sym:path/file.go#Name) or the bare name; an ambiguous name lists the candidates.",
                          {}, true}}));
  // This name has no comparison in `AskTool::Call`; it is served by the final return there.
  out.push_back(std::make_shared<AskTool>(
      "context_pack",
      "Everything this repository has to say about one task, in one answer: the outline of the files it touches, "
      "the symbols ranked by how they are reached from them, and the decisions recorded against those paths, so "
      "the code arrives together with the why and with the alternative that was already rejected. Call this FIRST "
      "on an unfamiliar task, before searching and before reading files: it is the cheapest way to find out where "
      "the work is.",
      std::vector<Param>{
          {"task", "string", "The task in your own words; paths and names inside it become the seeds.", {}, true},
          {"size", "string", std::string(kSizeHelp), sizes()}}));
  // With `false` the tool is context_edit. It offers no `where`, and one sent anyway is ignored,
  // so the engine is asked for a replacement.
  out.push_back(std::make_shared<SymbolEdit>(
      false,
      "Replace the WHOLE body of one symbol, by the id context_find or context_outline gave you "
      "(sym:path/file.go#Name). Use this INSTEAD of edit_file when the target is a whole symbol whose body you have "
      "just read: you give the address and the new body, instead of quoting the old text back out of a file you "
      "would have to read again. The symbol is resolved once more immediately before the write, and an edit "
      "against a file that changed since it was read is refused rather than applied to the wrong lines. The person "
      "sees the diff and confirms it before anything is written.",
      std::vector<Param>{{"symbol", "string", sym_edit, {}, true},
                         {"body", "string", "The whole new body, from the declaration line to its closing line.", {},
                          true}}));
  // With `true` the tool is context_insert. `where` is required in the schema and checked again in
  // `PlanFresh`, since an insert without it would turn into a replacement.
  out.push_back(std::make_shared<SymbolEdit>(
      true,
      "Put new code immediately before or after a symbol's definition, by the id context_find or context_outline "
      "gave you (sym:path/file.go#Name). Use this INSTEAD of edit_file when you are adding a whole declaration "
      "beside one you have just read: nothing of the surrounding file has to be quoted back. An insert against a "
      "file that changed since it was read is refused. The person sees the diff and confirms it before anything is "
      "written.",
      std::vector<Param>{{"symbol", "string", sym_edit, {}, true},
                         {"where", "string", "Where the new lines go, relative to the symbol's definition.",
                          {"before", "after"}, true},
                         {"body", "string", "The lines to place, verbatim, including the blank line you want around them.",
                          {}, true}}));
  // The last two carry their name, description and parameters in their own classes, so nothing is
  // passed in.
  out.push_back(std::make_shared<WhyFor>());
  out.push_back(std::make_shared<LogDecision>());
  return out;
}

}  // namespace qvl::tools
