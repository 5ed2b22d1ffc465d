// `qvl scan <path>`: one scan of a repository, printed as the markdown map,
// JSON or a node listing, and optionally as an HTML report.
#include <iostream>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "platform/base/files.hpp"
#include "platform/base/help.hpp"
#include "platform/base/text.hpp"
#include "platform/flag/flag.hpp"
#include "platform/proc/proc.hpp"
#include "platform/sys/toolpath.hpp"
#include "platform/term/term.hpp"
#include "runner/internal/context/probes/probes.hpp"
#include "runner/internal/repomap/scan/scan.hpp"

namespace qvl::scan {
namespace {

std::string Usage() {
  return "qvl scan <path> — read somebody else's repository as a map of blocks\n\n" +
         base::HelpRows({
             {"--depth pkg|file|sym",
              "how deep the map goes (default file); sym needs a language server for the language in question"},
             {"--format md|json|text", "how to print it (default md, the document an agent reads)"},
             {"--open", "write HTML and open it when stdout is a terminal"},
             {"--group",
              "ask a model to group the packages into subsystems on your own key, from --key, QUORVEL_LLM_KEY or "
              "ANTHROPIC_API_KEY; --model picks which"},
             {"--budget N", "maximum expansions (default 400)"},
             {"--timeout D", "wall-clock ceiling for the descent (default 60s)"},
         }, {.column = 25});
}

struct Words {
  std::vector<std::string> flags;
  std::vector<std::string> positional;
};

// Sorts the words so that flags may stand after the path: "repo --depth sym" gives the flags
// "--depth", "sym" and the positional "repo". kValued has to name each flag that takes a separate
// value; for one missing there, its value would be taken for a path.
Words split(const std::vector<std::string>& args) {
  static const std::set<std::string> kValued = {"depth", "format", "budget", "timeout", "key", "model"};
  Words w;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Whatever follows the double dash is positional, even if it starts with a dash.
    if (a == "--") {
      w.positional.insert(w.positional.end(), args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    }
    if (!a.starts_with("-")) {
      w.positional.push_back(a);
      continue;
    }
    w.flags.push_back(a);
    // Strips the leading dashes; a word made only of dashes gives an empty name, which matches no
    // valued flag.
    const std::string name = a.substr(a.find_first_not_of('-') == std::string::npos ? a.size() : a.find_first_not_of('-'));
    // The next word is taken as the value even if it starts with a dash, so "--budget -1" works.
    // The form "--depth=sym" already carries its value and takes nothing more.
    if (a.find('=') == std::string::npos && kValued.contains(name) && i + 1 < args.size()) w.flags.push_back(args[++i]);
  }
  return w;
}

}  // namespace

// Returns 2 for a wrong command line, 1 when the scan or its output fails and 0 otherwise. The map
// alone goes to out; complaints and the report's path go to err, so out can be piped.
int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  flag::FlagSet fs("scan");
  fs.SetOutput(err);
  fs.SetUsage([&err] { err << Usage(); });
  std::string* depth = fs.String("depth", "file", "how deep the map goes: pkg | file | sym");
  std::string* format = fs.String("format", "md", "output: md | json | text");
  bool* open = fs.Bool("open", false, "also write an HTML report and open it in a browser");
  int64_t* budget = fs.Int("budget", kDefaultBudget, "maximum number of expansions");
  base::Duration* timeout = fs.Duration("timeout", std::chrono::seconds(60), "wall-clock ceiling for the descent");
  bool* group = fs.Bool("group", false,
                        "ask a model to group the packages into subsystems (your key, or the Claude subscription on "
                        "this machine)");
  std::string* key = fs.String("key", "",
                               "API key for --group; falls back to QUORVEL_LLM_KEY, then ANTHROPIC_API_KEY, then the "
                               "`claude` agent installed here");
  std::string* model = fs.String("model", digest::DefaultModel(), "model for --group");
  const Words words = split(args);
  if (auto r = fs.Parse(words.flags); !r) return 2;  // the parser printed its complaint and the usage
  // Exactly one path is accepted. "--open true repo" is refused as well, since --open takes no
  // separate value and "true" counts as a second path.
  if (words.positional.size() != 1 || fs.NArg() != 0) {
    err << Usage();
    return 2;
  }
  if (*depth != "pkg" && *depth != "file" && *depth != "sym") {
    err << "scan: unknown depth " << base::Quote(*depth) << " — use pkg, file or sym\n";
    return 2;
  }
  if (*format != "md" && *format != "json" && *format != "text") {
    err << "scan: unknown format " << base::Quote(*format) << " — use md, json or text\n";
    return 2;
  }
  auto abs = base::Abs(words.positional[0]);
  if (!abs) {
    err << "scan: " << abs.error().Message() << "\n";
    return 1;
  }
  if (auto st = base::Stat(*abs); !st || !st->is_dir) {
    err << "scan: not a directory: " << *abs << "\n";
    return 1;
  }
  std::unique_ptr<importer::Service> svc = probes::NewLiveService();
  // Closes the service on each return path below. It is declared after svc and so destroyed before
  // it, while the service still exists.
  struct Closer {
    importer::Service& s;
    ~Closer() { s.Close(); }
  } closer{*svc};
  // The clock starts here and the context goes through all of Build, so time spent in the first
  // import is also taken from the descent's.
  auto [ctx, cancel] = WithTimeout(Context::Background(), *timeout);

  std::shared_ptr<digest::Summarizer> summarizer;
  std::string held_reason;
  if (*group) {
    std::string tmp = proc::Getenv("TMPDIR");
    if (tmp.empty()) tmp = "/tmp";
    digest::Choice pick = digest::Pick(*key, *model, sys::toolpath::Find({"claude"}), tmp);
    if (pick.mode == "subscription") err << "scan: grouping through the claude subscription on this machine\n";
    // Having no model to ask is not an error: the scan goes on without groups and the reason ends
    // up among the notes.
    if (pick.summarizer == nullptr) held_reason = pick.reason;
    // This shared pointer keeps the summarizer alive while Build works with the raw pointer taken
    // from it.
    summarizer = pick.summarizer;
  }
  // The clamp makes the cast to int lossless: 5000000000 becomes 1073741824. Zero and negative
  // values stay below 1, which Build reads as a request for its default.
  auto doc = Build(ctx, *svc, *abs, *depth, static_cast<int>(std::clamp<int64_t>(*budget, -1, 1 << 30)), *timeout,
                   summarizer.get());
  if (!doc) {
    err << "scan: " << doc.error().Message() << "\n";
    return 1;
  }
  if (!held_reason.empty()) {
    doc->Notes.push_back(held_reason);
    // The new note lengthens the map, so it is measured again. The old figure is cleared first, as
    // its digits would otherwise be part of the text being measured.
    doc->Tokens.Map = 0;
    doc->Tokens.Map = MeasureMap(*doc);
  }
  if (*format == "json") {
    auto text = base::MarshalChecked(ToJSON(*doc), {.escape_html = true, .indent = 2});
    if (!text) {
      err << "scan: " << text.error().Message() << "\n";
      return 1;
    }
    out << *text << "\n";
  } else if (*format == "text") {
    // Names, prose and notes come from somebody else's repository: shown,
    // never obeyed by the terminal (or the agent) that reads them.
    std::ostringstream text;
    writeText(text, *doc);
    out << term::Visible(text.str());
  } else {
    out << term::Visible(Markdown(*doc));
  }
  // The map is out before the report is tried, so a failure there costs only the report and the
  // exit code.
  out.flush();
  if (!*open) return 0;
  auto path = writeReportHTML(*doc);
  if (!path) {
    err << "scan: " << path.error().Message() << "\n";
    return 1;
  }
  err << "scan: wrote " << *path << "\n";
  // The report is written in either case; only the opening depends on where stdout goes.
  if (stdoutIsCharDevice()) maybeOpenBrowser(*path);
  return 0;
}

}  // namespace qvl::scan
