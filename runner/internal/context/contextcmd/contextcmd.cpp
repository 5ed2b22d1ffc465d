#include "runner/internal/context/contextcmd/contextcmd.hpp"

#include <unistd.h>

#include <iostream>
#include <optional>

#include <fmt/format.h>

#include "platform/base/context.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/context/ctxpack/engine.hpp"
#include "runner/internal/foundation/savers/savers.hpp"

namespace qvl::contextcmd {
namespace {

constexpr auto kWaitLimit = std::chrono::seconds(20);

std::string Row(std::string_view left, std::string_view right) {
  return "  " + base::PadRight(left, 37) + std::string(right) + "\n";
}

struct Options {
  std::string format = "text";
  std::string size;
  std::string direction;
  std::string kind;
  int limit = 0;
  int wait = 0;  // 0: by the terminal, 1: never, 2: always
  std::vector<std::string> words;
};

bool WaitWanted(int mode, std::ostream& out) {
  if (mode == 1) return false;
  if (mode == 2) return true;
  return &out == &std::cout && ::isatty(STDOUT_FILENO) == 1;
}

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

std::string ProjectID(std::string_view root) {
  std::string r(root);
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  return base::Base(r);
}

}  // namespace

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
  u += "find, refs and read size their own answer: there --size is not a question, and --limit is.\n";
  u += "Every answer ends with what it cost and what it stood in for. Where no language server\n";
  u += "is installed for a language the answer says \"skeleton\" and stops there: we never install one.\n";
  return u;
}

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
  if (q == "-h" || q == "-help" || q == "--help" || q == "help") {
    out << Usage();
    return 0;
  }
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
  if (!base::TrimSpace(o.size).empty()) {
    if (q == "read" || q == "refs")
      err << fmt::format("context {}: --size has no effect here: the engine sizes this answer itself.\n", q);
    if (q == "find")
      err << "context find: --size has no effect here (the budget of a find is fixed); narrow the answer with "
             "--limit or --kind instead.\n";
  }
  auto cwd = base::Abs(".");
  if (!cwd) {
    err << fmt::format("context: {}\n", cwd.error().Message());
    return 1;
  }
  std::string root = RepoRoot(*cwd);
  if (root.empty()) root = *cwd;
  const std::string query = base::Join(o.words, " ");
  Context ctx = Context::Background();

  base::Json answer;
  std::string text;
  ctxpack::Budget budget;
  bool warming = false;
  if (q == "outline") {
    auto r = ctxpack::Outline(ctx, root, query, o.size);
    if (!r) {
      err << fmt::format("context outline: {}\n", r.error().Message());
      return 1;
    }
    r->Root = ".";
    answer = ToJSON(*r);
    text = r->Text;
    budget = r->budget;
    warming = r->Warming;
  } else if (q == "find" || q == "refs" || q == "read" || q == "pack") {
    err << fmt::format("context {}: this question is not answered by this build yet\n", q);
    return 1;
  } else {
    err << fmt::format("context: no such question {}\n\n{}", base::Quote(q), Usage());
    return 2;
  }
  Measure(root, budget);
  if (o.format == "text") {
    out << text;
  } else {
    out << base::MarshalIndent(answer) << "\n";
  }
  out.flush();
  WaitForWarming(out, err, o.wait, warming);
  return 0;
}

}  // namespace qvl::contextcmd
