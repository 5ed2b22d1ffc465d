// The context tools: the repository map and the symbol questions answered
// by the context engine, the edit tools that change one symbol, and the
// decisions read and written beside the code.
#include <unistd.h>

#include <mutex>

#include <fmt/format.h>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/base/time.hpp"
#include "runner/internal/agent/jail/jail.hpp"
#include "runner/internal/agent/term/words.hpp"
#include "runner/internal/agent/tools/builtin.hpp"
#include "runner/internal/context/ctxpack/engine.hpp"
#include "runner/internal/foundation/decisions/records.hpp"
#include "runner/internal/memory/journal/store.hpp"

namespace qvl::tools {

namespace {

const char* const kSizeEnum[] = {"small", "medium", "large"};
const std::vector<std::string> kSizes(std::begin(kSizeEnum), std::end(kSizeEnum));
constexpr std::string_view kSizeHelp = "Budget of the answer: small 2k, medium (default) 6k, large 25k tokens.";

// A tool whose answers come from the context engine. The engine answers
// the outline so far; every other question says in one sentence that it is
// not here yet and points the model at the file tools. The schemas are the
// real ones, so the model's requests keep their shape as the engine grows.
class EngineTool : public Tool, public Planner {
 public:
  EngineTool(std::string name, std::string description, std::vector<Param> params, bool effect)
      : name_(std::move(name)), description_(std::move(description)), params_(std::move(params)), effect_(effect) {}
  std::string Name() const override { return name_; }
  bool Effect() const override { return effect_; }
  message::ToolDef Schema() const override { return {name_, description_, ObjectSchema(params_)}; }
  Result<std::string> Call(const Context& ctx, const std::string& root, std::string_view raw) override {
    auto args = Args::Parse(raw);
    if (!args) return Fail(args.error());
    if (name_ == "context_outline") {
      auto path = args->String("path");
      if (!path) return Fail(path.error());
      auto size = args->String("size");
      if (!size) return Fail(size.error());
      auto got = ctxpack::Default().Outline(ctx, root, *path, *size);
      if (!got) return Fail(got.error());
      return got->Text;
    }
    return Fail(Unavailable());
  }
  Result<gate::Action> Plan(const std::string&, std::string_view raw, const term::Palette&) override {
    auto args = Args::Parse(raw);
    if (!args) return Fail(args.error());
    if (name_ == "context_insert") {
      auto where = args->String("where");
      if (!where) return Fail(where.error());
      if (base::TrimSpace(*where).empty()) {
        return Fail(Error(
            "context_insert needs `where`: say before or after. Nothing was written: without it this would have "
            "replaced the symbol's body instead of adding to it"));
      }
    }
    return Fail(Unavailable());
  }

 private:
  Error Unavailable() const {
    return Errorf(
        "{} is not available: the context engine of this qvl does not answer it yet, so use list_dir, read_file "
        "and search instead",
        name_);
  }
  std::string name_, description_;
  std::vector<Param> params_;
  bool effect_;
};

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
    auto args = Args::Parse(raw);
    if (!args) return Fail(args.error());
    auto path = args->String("path");
    if (!path) return Fail(path.error());
    if (base::TrimSpace(*path).empty()) return Fail(Error("why_for needs a path"));
    if (auto in = jail::Inside(root, *path); !in) return Fail(in.error());
    auto repo = decisions::RepoRoot(root);
    if (!repo) {
      return std::string(
          "no decisions here: this directory is not inside a git repository, and decisions are kept per "
          "repository.");
    }
    auto found = decisions::ForPath(*repo, *path);
    if (!found) return Fail(found.error());
    if (found->empty()) {
      return fmt::format(
          "no decision is recorded against {}. That means nobody wrote down why it is the way it is \u2014 not "
          "that it is free to change: ask the person if the reason matters.",
          *path);
    }
    std::string out = fmt::format("{} decision(s) recorded against {}:\n", found->size(), *path);
    for (const auto& d : *found) {
      out += fmt::format("\n- {} ({})\n", d.Title, d.At);
      if (!d.Paths.empty()) out += "  paths: " + base::Join(d.Paths, ", ") + "\n";
      if (!d.File.empty()) {
        const std::string file = base::Join(decisions::Dir(*repo), d.File);
        auto rel = base::Rel(root, file);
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
  static std::mutex mu;
  static std::string last;
  static int same = 0;
  const std::string id = fmt::format("dec-{}-{}", base::FormatLocal(now, "20060102-150405"), ::getpid() % 1000);
  std::lock_guard lock(mu);
  if (id == last) {
    ++same;
    return fmt::format("{}-{}", id, same + 1);
  }
  last = id;
  same = 0;
  return id;
}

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
  Result<std::string> Call(const Context&, const std::string& root, std::string_view raw) override {
    auto args = Args::Parse(raw);
    if (!args) return Fail(args.error());
    auto title = args->String("title");
    auto why = args->String("why");
    auto alts = args->String("alternatives");
    auto risks = args->String("risks");
    auto paths = args->Strings("paths");
    for (const auto* r : {&title, &why, &alts, &risks}) {
      if (!*r) return Fail(r->error());
    }
    if (!paths) return Fail(paths.error());
    if (base::TrimSpace(*alts).empty()) {
      return Fail(Error(
          "a decision without the rejected alternative is not a decision, it is a diff: say what you considered "
          "and turned down, or do not record it"));
    }
    auto jpath = journal::DefaultPath();
    if (!jpath) return Fail(Wrap(jpath.error(), "no journal on this machine"));
    auto store = journal::Open(*jpath);
    if (!store) return Fail(store.error());
    journal::Event ev;
    const base::Time now = base::Time::Now();
    ev.ID = NewDecisionID(now);
    ev.At = base::FormatRFC3339(now.Local());
    ev.Source = "qvl-code";
    ev.Kind = "decision";
    ev.ProjectPath = root;
    ev.Branch = term::BranchOf(root);
    for (const auto& p : *paths) {
      if (!base::TrimSpace(p).empty()) ev.Anchors.push_back(journal::Anchor{.Kind = "file", .Path = p});
    }
    ev.Title = base::TrimSpace(*title);
    journal::DecisionBody body;
    body.Why = base::TrimSpace(*why);
    body.Alternatives = base::TrimSpace(*alts);
    body.Risks = base::TrimSpace(*risks);
    body.Role = "qvl code";
    ev.Decision = body;
    if (auto a = store->Append(ev); !a) return Fail(a.error());
    return fmt::format(
        "recorded in this machine's journal as {}. It is not in the repository yet: the person promotes it with "
        "`qvl why promote {}`.",
        ev.ID, ev.ID);
  }
};

}  // namespace

ToolList NewContextTools() {
  const std::string sym_help = "An id as context_find prints it (sym:path/file.go#Name), or the bare name.";
  const std::string sym_edit = "An id (sym:path/file.go#Name) or the bare name; an ambiguous name is refused, not guessed.";
  ToolList out;
  out.push_back(std::make_shared<EngineTool>(
      "repo_map",
      "The repository as a map: packages, what each holds, what goes outward through a door (network, filesystem, "
      "a process), and what can be run. This is the cheap way to find your way around \u2014 use it BEFORE searching "
      "or listing directories, and read files only once it tells you which ones matter.",
      std::vector<Param>{{"path", "string",
                          "Subdirectory to map, relative to the repository root. Omit for the whole repository."},
                         {"depth", "string", "pkg (default) lists packages; file descends to the files under each.",
                          {"pkg", "file"}}},
      false));
  out.push_back(std::make_shared<EngineTool>(
      "context_find",
      "Where a name lives in this repository: the file, the line and the kind for every symbol that answers to it. "
      "Use this INSTEAD of a text search (grep, `search`) when you are after a declaration rather than a piece of "
      "text: a search returns every line that mentions the word, this returns the symbols that ARE the word. When "
      "two symbols share a name it returns both and says they are ambiguous, rather than picking one for you.",
      std::vector<Param>{
          {"name", "string", "The symbol to look for. Exact first, then folded, so a lowercase spelling still finds it.",
           {}, true},
          {"kind", "string", "Narrow to one kind: func, method, struct, class, interface, const, var, enum."},
          {"limit", "integer", "How many hits at most. Omit for the budget's own ceiling."}},
      false));
  out.push_back(std::make_shared<EngineTool>(
      "context_outline",
      "The shape of a package or a file: what it declares, with signatures and no bodies. Use this INSTEAD of "
      "reading the file when you need to know what is in it rather than how it works: it costs a fraction of the "
      "file and tells you which symbol is worth reading next, with context_read. An empty path names the packages "
      "of the whole repository.",
      std::vector<Param>{
          {"path", "string", "File or directory, relative to the repository root. Omit for the whole repository."},
          {"size", "string", std::string(kSizeHelp), kSizes}},
      false));
  out.push_back(std::make_shared<EngineTool>(
      "context_refs",
      "Who calls a symbol, and what it calls. Use this INSTEAD of searching for the name: a text search finds the "
      "word in comments, strings and unrelated files, this walks the call graph. Ask it BEFORE changing anything, "
      "because callers are what a change breaks.",
      std::vector<Param>{{"symbol", "string", sym_help, {}, true},
                         {"direction", "string", "callers (default) is who reaches it; callees is what it reaches.",
                          {"callers", "callees"}}},
      false));
  out.push_back(std::make_shared<EngineTool>(
      "context_read",
      "The body of ONE symbol, by the id context_find or context_outline gave you (sym:path/file.go#Name), or by "
      "its bare name. Use this INSTEAD of reading the file when you want one function: you get the function, not "
      "the thousand lines it happens to live among.",
      std::vector<Param>{{"symbol", "string",
                          "An id (sym:path/file.go#Name) or the bare name; an ambiguous name lists the candidates.",
                          {}, true}},
      false));
  out.push_back(std::make_shared<EngineTool>(
      "context_pack",
      "Everything this repository has to say about one task, in one answer: the outline of the files it touches, "
      "the symbols ranked by how they are reached from them, and the decisions recorded against those paths, so "
      "the code arrives together with the why and with the alternative that was already rejected. Call this FIRST "
      "on an unfamiliar task, before searching and before reading files: it is the cheapest way to find out where "
      "the work is.",
      std::vector<Param>{
          {"task", "string", "The task in your own words; paths and names inside it become the seeds.", {}, true},
          {"size", "string", std::string(kSizeHelp), kSizes}},
      false));
  out.push_back(std::make_shared<EngineTool>(
      "context_edit",
      "Replace the WHOLE body of one symbol, by the id context_find or context_outline gave you "
      "(sym:path/file.go#Name). Use this INSTEAD of edit_file when the target is a whole symbol whose body you have "
      "just read: you give the address and the new body, instead of quoting the old text back out of a file you "
      "would have to read again. The symbol is resolved once more immediately before the write, and an edit "
      "against a file that changed since it was read is refused rather than applied to the wrong lines. The person "
      "sees the diff and confirms it before anything is written.",
      std::vector<Param>{{"symbol", "string", sym_edit, {}, true},
                         {"body", "string", "The whole new body, from the declaration line to its closing line.", {},
                          true}},
      true));
  out.push_back(std::make_shared<EngineTool>(
      "context_insert",
      "Put new code immediately before or after a symbol's definition, by the id context_find or context_outline "
      "gave you (sym:path/file.go#Name). Use this INSTEAD of edit_file when you are adding a whole declaration "
      "beside one you have just read: nothing of the surrounding file has to be quoted back. An insert against a "
      "file that changed since it was read is refused. The person sees the diff and confirms it before anything is "
      "written.",
      std::vector<Param>{{"symbol", "string", sym_edit, {}, true},
                         {"where", "string", "Where the new lines go, relative to the symbol's definition.",
                          {"before", "after"}, true},
                         {"body", "string", "The lines to place, verbatim, including the blank line you want around them.",
                          {}, true}},
      true));
  out.push_back(std::make_shared<WhyFor>());
  out.push_back(std::make_shared<LogDecision>());
  return out;
}

}  // namespace qvl::tools
