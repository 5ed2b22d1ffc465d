/*
 * Turns the words of a command line into one question to the context engine and one printed
 * answer. Run hands "install" to RunInstall; for the other questions it parses the options, finds
 * the repository root, asks the engine, records the cost with Measure, prints, and only then waits
 * for an index that is still warming. RunInstall shows the hook entry, lets ReadHookFile sort the
 * settings file into a state, asks for consent and writes through WriteHookFile. Encoded builds
 * the settings text for both WriteHookFile and WithHook, so the two agree on its form. Answers go
 * to out and notices about them to err, which keeps JSON output parseable.
 */
#include "runner/internal/context/contextcmd/contextcmd.hpp"

#include <unistd.h>

#include <iostream>
#include <istream>
#include <optional>

#include <fmt/format.h>

#include "platform/base/answer.hpp"
#include "platform/base/beneath.hpp"
#include "platform/base/context.hpp"
#include "platform/base/files.hpp"
#include "platform/base/help.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/flag/flag.hpp"
#include "platform/term/term.hpp"
#include "runner/internal/core/pathrule/pathrule.hpp"
#include "runner/internal/context/ctxpack/answers.hpp"
#include "runner/internal/context/ctxpack/engine.hpp"
#include "runner/internal/foundation/profile/profile.hpp"
#include "runner/internal/foundation/savers/savers.hpp"

namespace qvl::contextcmd {
namespace {

// The notice in WaitForWarming spells this out as "20s", so change the two together.
constexpr auto kWaitLimit = std::chrono::seconds(20);

// One row of the help: the right column at 31, wrapped within 80 columns.
std::string Row(std::string_view left, std::string_view right) {
  return base::HelpRows({{left, right}}, {.column = 31});
}

// The options of one question. Size, direction, kind and limit are handed to the engine as typed;
// an empty string or a limit of 0 stands for an option that was not given.
struct Options {
  std::string format = "text";
  std::string size;
  std::string direction;
  std::string kind;
  int limit = 0;
  int wait = 0;  // 0: by the terminal, 1: never, 2: always
  std::vector<std::string> words;
};

// By default a wait happens only when out is std::cout itself and standard output is a terminal,
// so pipes and scripts are not held up. The address is compared first because isatty asks about
// the process's own descriptor, which says nothing about some other stream a caller passed in.
bool WaitWanted(int mode, std::ostream& out) {
  if (mode == 1) return false;
  if (mode == 2) return true;
  return &out == &std::cout && ::isatty(STDOUT_FILENO) == 1;
}

// Run calls this after flushing the answer, so a wait delays only the exit. Running out of time
// gives a notice and no error, and the exit code does not depend on it.
void WaitForWarming(std::ostream& out, std::ostream& err, int mode, bool warming) {
  if (!warming) return;
  if (!WaitWanted(mode, out)) {
    err << "\n(the symbol tier is still warming; not waiting for it here. The next question picks up whatever got "
           "written.)\n";
    return;
  }
  err << "\n(the symbol tier is still warming: waiting up to 20s for the index to be written, so the next question "
         "is answered from it. Ctrl-C or --no-wait leaves it for later.)\n";
  if (!ctxpack::Default().WaitFor(kWaitLimit)) err << "(still writing: leaving the rest to the next question.)\n";
}

// The last path element names the project in the ledger: "/srv/repo/" gives "repo". The size test
// keeps a lone "/" from being stripped to nothing.
std::string ProjectID(std::string_view root) {
  std::string r(root);
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  return base::Base(r);
}

// Relative to the repository root: reading joins it to the root, while writing passes root and
// path separately.
constexpr std::string_view kSettingsRel = ".claude/settings.json";
// ReadHookFile looks for this exact text to recognise an installed hook. If it changes, entries
// written with the former text are taken for someone else's hook (state 3).
constexpr std::string_view kHookCommand = "qvl context pack --format json";
// How long a one-shot refs waits for a language server that starts cold.
constexpr auto kRefsColdStart = std::chrono::seconds(20);
// The largest settings file read.
constexpr size_t kMaxSettings = 4u << 20;

// The hook entry alone: {"hooks": {"SessionStart": [matcher]}}.
base::Json HookList() {
  // Built from the inside out: the command object goes into the matcher's "hooks" array, and the
  // matcher into the list that becomes the value of SessionStart. RunInstall prints this list and
  // Encoded writes it, so the entry shown is the entry added.
  base::Json command = base::Json::object();
  command["type"] = "command";
  command["command"] = kHookCommand;
  base::Json matcher = base::Json::object();
  matcher["hooks"] = base::Json::array({command});
  return base::Json::array({matcher});
}

std::string InstallUsage() {
  std::string u = "qvl context install --hook: show the SessionStart hook and offer to write it\n\n";
  u += Row("qvl context install --hook", "print the exact JSON, then ask before touching .claude/settings.json");
  u += "\n";
  u += base::HelpParagraph(
      "The file belongs to you: this prints first, asks second, and writes only after y. A settings.json that "
      "already declares its own SessionStart hook is left alone, and so is one whose \"hooks\" key is something we "
      "cannot read as an object.");
  return u;
}

bool SaidYes(std::istream& in) {
  // A last line without its line break still answers; a line that never
  // ends does not.
  const std::string a = base::ReadAnswer(in).Word();
  // Only these words mean yes. An empty answer falls through to no, in line with the [y/N] prompt.
  return a == "y" || a == "yes" || a == "\u0434" || a == "\u0434\u0430";
}

}  // namespace

// Narrows the state from the outside in: is there a file, is it JSON of a usable kind, is "hooks"
// there and an object, and is SessionStart declared. When error is set, state keeps its initial 0,
// so callers must look at error first.
HookFile ReadHookFile(const std::string& path) {
  HookFile out;
  auto text = base::ReadFileLimit(path, kMaxSettings);
  if (!text) {
    if (Is(text.error(), ErrNotExist)) return out;
    out.error = text.error();
    return out;
  }
  auto doc = base::Unmarshal(*text);
  if (!doc || !(doc->is_object() || doc->is_null())) {
    std::string why = doc ? "not an object" : doc.error().Message();
    out.error = Errorf("it is not JSON we can read ({}), so nothing here will rewrite it", why);
    return out;
  }
  // State 1 holds from here on unless a check below replaces it; the early returns for a missing
  // "hooks" or SessionStart rely on that.
  out.state = 1;
  // A file that holds only null gives state 1 without a doc, and Encoded then starts from a fresh
  // object.
  if (doc->is_null()) return out;
  out.doc = std::move(*doc);
  const base::Json& d = *out.doc;
  bool has_hooks = false;
  // Walks the keys to tell a missing "hooks" from one with an odd value: {"hooks": null} counts as
  // present and ends as state 4 below, while {} stays at state 1.
  for (const auto& [k, _] : d.as_object()) has_hooks = has_hooks || k == "hooks";
  if (!has_hooks) return out;
  const base::Json& hooks = d["hooks"];
  if (!hooks.is_object()) {
    out.state = 4;
    return out;
  }
  const base::Json& start = hooks["SessionStart"];
  bool has = false;
  for (const auto& [k, _] : hooks.as_object()) has = has || k == "SessionStart";
  if (!has) return out;
  // Searches the whole value as text, so the command is found at any depth, next to other hooks,
  // and also with further flags behind it. A SessionStart of null has no such text and counts as
  // state 3.
  out.state = base::Contains(base::Marshal(start), kHookCommand) ? 2 : 3;
  return out;
}

namespace {

// `doc` (an object, or nothing for a missing or empty file) with the
// SessionStart hook set, in the settings file's form: keys sorted at every
// depth, two spaces per level, `<`, `>` and `&` escaped, one final newline.
// The repository around the working folder, or the folder itself outside
// one; none, with "<command>: <why>" on `err`, when the folder is unknown.
std::optional<std::string> workRoot(std::ostream& err, std::string_view command) {
  auto cwd = base::Abs(".");
  if (!cwd) {
    err << fmt::format("{}: {}\n", command, cwd.error().Message());
    return std::nullopt;
  }
  std::string root = RepoRoot(*cwd);
  return root.empty() ? *cwd : root;
}

// Sets the hook in doc and returns the finished file text; {"model": "x"} comes out with "hooks"
// first and "model" kept after it. Two things are left to callers. A doc that is not an object is
// replaced by an empty one, so other kinds must be refused beforehand, and an existing
// SessionStart is overwritten, so its presence must be checked beforehand.
Result<std::string> Encoded(std::optional<base::Json> doc) {
  base::Json d = doc && doc->is_object() ? std::move(*doc) : base::Json::object();
  if (!d.contains("hooks")) d["hooks"] = base::Json::object();
  if (!d["hooks"].is_object())
    return Failf("{} has a \"hooks\" key that is not an object: nothing was written", kSettingsRel);
  d["hooks"]["SessionStart"] = HookList();
  base::MarshalOptions opts;
  opts.indent = 2;
  // Sorting first makes the text depend on the content alone, not on the order in which keys were
  // read or added.
  auto text = base::MarshalChecked(base::SortKeys(std::move(d)), opts);
  if (!text) return Fail(text.error());
  return *text + "\n";
}

}  // namespace

// Works on text only and touches no file. Blank text and a lone null both start from an empty
// object; an array, a string or a number is refused here, because Encoded would silently swap it
// for an empty object.
Result<std::string> WithHook(std::string_view text) {
  if (base::TrimSpace(text).empty()) return Encoded(std::nullopt);
  auto doc = base::Unmarshal(text);
  if (!doc) return Fail(doc.error());
  if (doc->is_null()) return Encoded(std::nullopt);
  if (!doc->is_object()) return Failf("{} is not a JSON object: nothing was written", kSettingsRel);
  if ((*doc)["hooks"].is_object() && (*doc)["hooks"].contains("SessionStart"))
    return Failf("{} already declares a SessionStart hook: nothing was written", kSettingsRel);
  return Encoded(std::move(*doc));
}

Result<> WriteHookFile(const std::string& root, std::optional<base::Json> doc) {
  // The full text is built before the file is touched, so a document that cannot be encoded leaves
  // the settings as they were.
  auto with = Encoded(std::move(doc));
  if (!with) return Fail(with.error());
  // The settings are the person's file: a link they keep there stays a
  // link, and its mode and owner stay theirs.
  return base::WriteKeptFileBeneath(root, kSettingsRel, *with, 0644, pathrule::hasGitSegment);
}

// Shows the entry, reads the file, asks, checks permission and writes, in that order; nothing is
// written before the person agrees. Returns 0 when the hook was written, was already there or was
// declined, and also for help. Returns 1 when the root or file cannot be read, the file is left
// for editing by hand, or the write is refused, and 2 for wrong use.
int RunInstall(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err) {
  bool hook = false;
  for (const auto& w : args) {
    if (w == "-h" || w == "-help" || w == "--help") {
      out << InstallUsage();
      return 0;
    }
    if (w == "--hook") {
      hook = true;
      continue;
    }
    err << fmt::format("context install: unknown flag {} (try --help)\n", base::Quote(w));
    return 2;
  }
  if (!hook) {
    err << InstallUsage();
    return 2;
  }
  auto found = workRoot(err, "context install");
  if (!found) return 1;
  const std::string root = *found;
  const std::string path = base::Join(root, kSettingsRel);
  // Holds only the addition, not the merged file, so the person sees exactly what is new.
  base::Json entry = base::Json::object();
  entry["hooks"] = base::Json::object();
  entry["hooks"]["SessionStart"] = HookList();
  out << fmt::format("this is what would go into {}:\n\n{}\n\n", kSettingsRel, base::MarshalIndent(entry));
  out << fmt::format(
      "it runs `{}` when a session starts, so the agent begins with the shape of\nthis repository instead of reading "
      "files to find it.\n\n",
      kHookCommand);
  HookFile f = ReadHookFile(path);
  if (f.error) {
    err << fmt::format("context install: {} could not be read: {}\n", kSettingsRel, f.error->Message());
    return 1;
  }
  // States 2, 3 and 4 end the command here. Only 0 (no file) and 1 (can take the entry) go on to
  // the question, which keeps an existing SessionStart away from Encoded.
  switch (f.state) {
    case 2:
      out << fmt::format("{} already runs it. Nothing to do.\n", kSettingsRel);
      return 0;
    case 3:
      out << fmt::format(
          "{} already declares a SessionStart hook of its own, and it is your file,\nso nothing here will touch it. "
          "Add the entry above to that SessionStart list by hand\nif you want both.\n",
          kSettingsRel);
      return 1;
    case 4:
      out << fmt::format(
          "{} has a \"hooks\" key that is not an object, and we do not know what it\nmeans, so nothing here will "
          "touch it. Put the entry above under \"hooks\" by hand,\nor make \"hooks\" an object and run this "
          "again.\n",
          kSettingsRel);
      return 1;
    default:
      break;
  }
  out << fmt::format("write it into {}? ({}) [y/N] ", kSettingsRel,
                     f.state == 1 ? "it exists and will be rewritten with this key added, keeping everything else in it"
                                  : "it does not exist yet and will be created");
  // The prompt ends without a line break, so without this flush it could stay in the buffer while
  // the program already waits for the answer.
  out.flush();
  if (!SaidYes(in)) {
    out << "\nnothing was written.\n";
    return 0;
  }
  // On a work machine a file inside the repository is written only where
  // git ignores it.
  if (auto ok = profile::RepoWriteAllowed(Context::Background(), root, {std::string(kSettingsRel)}); !ok) {
    err << fmt::format("\ncontext install: {}\n", ok.error().Message());
    return 1;
  }
  // For a missing file f.doc is empty, and a new settings object is written.
  if (auto w = WriteHookFile(root, std::move(f.doc)); !w) {
    err << fmt::format("\ncontext install: {}\n", w.error().Message());
    return 1;
  }
  out << fmt::format("\nwritten to {}. Start a new session to see it run.\n", kSettingsRel);
  return 0;
}

// Commands, options and defaults are written out by hand here, so a change to the parsing in Run
// needs the same change in this text.
std::string Usage() {
  std::string u = "qvl context: ask about a symbol instead of reading the files around it\n\n";
  u += Row("qvl context find <name>", "where a name lives, and whether it lives in two places");
  u += Row("qvl context outline [path]", "a package or a file as signatures, no bodies");
  u += Row("qvl context refs <symbol>", "who calls it (--direction callees for what it calls)");
  u += Row("qvl context read <symbol>", "the body of one symbol, by id or by name");
  u += Row("qvl context pack \"<task>\"", "one answer for a whole task, with the recorded why");
  u += Row("qvl context install --hook", "show the SessionStart hook for .claude/settings.json and ask");
  u += "\n";
  u += Row("--size small|medium|large", "in outline and pack: budget of the answer, 2k, 6k (default), 25k tokens");
  u += Row("--kind <kind>", "in find: func, method, struct, class, interface, const, var, enum");
  u += Row("--limit <n>", "in find: how many hits at most");
  u += Row("--direction callers|callees", "in refs: who reaches it (default), or what it reaches");
  u += Row("--format text|json", "text (default) for a person, json for a program");
  u += Row("--no-wait", "do not wait afterwards for the index to finish being written");
  u += "\n";
  u += base::HelpParagraph(
      "find, refs and read size their own answer: there --size is not a question, and --limit is. Every answer "
      "ends with what it cost and what it stood in for. Where no language server is installed for a language the "
      "answer says \"skeleton\" and stops there: we never install one.");
  return u;
}

// Climbs from dir until a folder holds ".git": with /w/repo/.git, a start at /w/repo/src/a tests
// that folder, then /w/repo/src, then /w/repo. Only existence is asked for, so a ".git" that is a
// file, as in a linked git worktree, is enough. A folder that is its own parent is the top and
// ends the loop.
std::string RepoRoot(const std::string& dir) {
  std::string d = base::Clean(dir);
  while (true) {
    if (base::Exists(base::Join(d, ".git"))) return d;
    std::string parent = base::Dir(d);
    if (parent == d) return {};
    d = parent;
  }
}

void Measure(std::string_view root, const ctxpack::Budget& b) {
  auto path = savers::DefaultPath();
  if (!path) return;
  savers::FileLedger ledger(*path);
  savers::Event e;
  e.At = base::Time::Now();
  e.Saver = "context_engine";
  e.Project = ProjectID(root);
  e.Spent = b.Tokens;
  // An answer of 2000 tokens that stands in for 9000 saves 7000; one that stands in for 1500 is
  // recorded as 0, not as -500.
  e.Saved = std::max<int64_t>(0, b.StandsIn - b.Tokens);
  e.Estimated = true;
  (void)ledger.Append(std::move(e));
}

int Run(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err) {
  (void)in;
  if (args.empty()) {
    out << Usage();
    return 2;
  }
  const std::string& q = args[0];
  if (flag::IsHelpWord(q)) {
    out << Usage();
    return 0;
  }
  // Split off before the option loop, because install has its own flags and the loop would refuse
  // --hook.
  if (q == "install") return RunInstall(std::vector<std::string>(args.begin() + 1, args.end()), in, out, err);
  Options o;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& w = args[i];
    if (w == "-h" || w == "-help" || w == "--help") {
      out << Usage();
      return 0;
    }
    if (w == "--wait") {
      o.wait = 2;
      continue;
    }
    if (w == "--no-wait") {
      o.wait = 1;
      continue;
    }
    std::optional<std::string> value;
    std::string name = w;
    // "--limit=5" becomes the name "--limit" and the value "5". The first "=" divides, so any
    // later one stays in the value.
    if (size_t eq = w.find('='); base::HasPrefix(w, "--") && eq != std::string::npos) {
      name = w.substr(0, eq);
      value = w.substr(eq + 1);
    }
    if (name == "--format" || name == "--size" || name == "--direction" || name == "--kind" || name == "--limit") {
      if (!value) {
        if (i + 1 >= args.size()) {
          err << fmt::format("context: unknown flag {} (try --help)\n", base::Quote(w));
          return 2;
        }
        // Moves i past the value, so the loop does not read it again as a word of the question.
        value = args[++i];
      }
      if (name == "--format") o.format = *value;
      if (name == "--size") o.size = *value;
      if (name == "--direction") o.direction = *value;
      if (name == "--kind") o.kind = *value;
      if (name == "--limit") {
        auto n = base::Atoi(*value);
        if (!n) {
          err << fmt::format("context: --limit takes a number, not {}\n", base::Quote(*value));
          return 2;
        }
        o.limit = *n;
      }
      continue;
    }
    if (base::HasPrefix(w, "-")) {
      err << fmt::format("context: unknown flag {} (try --help)\n", base::Quote(w));
      return 2;
    }
    o.words.push_back(w);
  }
  if (o.format != "text" && o.format != "json") {
    err << fmt::format("context: --format must be text or json, not {}\n", base::Quote(o.format));
    return 2;
  }
  // Just a notice: the command still runs. Outline and pack are the questions that pass size on to
  // the engine.
  if (!base::TrimSpace(o.size).empty()) {
    if (q == "read" || q == "refs")
      err << fmt::format("context {}: --size has no effect here: the engine sizes this answer itself.\n", q);
    if (q == "find")
      err << "context find: --size has no effect here (the budget of a find is fixed); narrow the answer with "
             "--limit or --kind instead.\n";
  }
  auto found = workRoot(err, "context");
  if (!found) return 1;
  const std::string root = *found;
  // Joined with single spaces, so a task typed as several words asks the same as one quoted
  // string.
  const std::string query = base::Join(o.words, " ");
  Context ctx = Context::Background();

  base::Json answer;
  std::string text;
  ctxpack::Budget budget;
  bool warming = false;
  // Each question's answer is kept alike: as JSON and as text, with its
  // budget and whether an index was still warming; a failure ends the
  // command.
  auto take = [&](auto r) {
    if (!r) {
      err << fmt::format("context {}: {}\n", q, term::Visible(r.error().Message()));
      return false;
    }
    // Set before ToJSON, so the JSON answer gives the root as "." and not as whatever path the
    // engine put there.
    r->Root = ".";
    answer = ToJSON(*r);
    text = r->Text;
    budget = r->budget;
    warming = r->Warming;
    return true;
  };
  bool answered = false;
  // WaitForWarming asks for the same default engine again, so the wait at the end concerns the
  // engine that answered here.
  ctxpack::Engine& eng = ctxpack::Default();
  if (q == "outline") {
    answered = take(eng.Outline(ctx, root, query, o.size));
  } else if (q == "find") {
    answered = take(eng.Find(ctx, root, query, o.kind, o.limit));
  } else if (q == "refs") {
    // References come from the language server alone, and a command that
    // ends after one answer has no later question to leave them to: unless
    // told not to wait, it gives a server that starts cold the time a cold
    // start takes.
    if (o.wait != 1) eng.WithDeadline(kRefsColdStart);
    answered = take(eng.Refs(ctx, root, query, o.direction));
  } else if (q == "read") {
    answered = take(eng.Read(ctx, root, query));
  } else if (q == "pack") {
    answered = take(eng.Pack(ctx, root, query, o.size));
  } else {
    err << fmt::format("context: no such question {}\n\n{}", base::Quote(q), Usage());
    return 2;
  }
  if (!answered) return 1;
  // Reached only by answered questions, and done before printing, so the cost is recorded even
  // when the output cannot be written.
  Measure(root, budget);
  if (o.format == "text") {
    // Names, signatures and source lines are the repository's own text:
    // shown, never obeyed by the terminal that reads them.
    out << term::Visible(text);
  } else {
    out << base::MarshalIndent(answer) << "\n";
  }
  // Flushed before the stream is tested: a write error may show up only when the buffered bytes
  // are pushed out.
  out.flush();
  // A hook or a script reads this output: an answer that did not reach it
  // is a failure, not an empty answer.
  const bool written = static_cast<bool>(out);
  if (!written) err << fmt::format("context {}: the answer could not be written to standard output\n", q);
  // Comes last, so the reader has the answer during the wait. It runs after a failed write too and
  // leaves the exit code alone.
  WaitForWarming(out, err, o.wait, warming);
  return written ? 0 : 1;
}

}  // namespace qvl::contextcmd
