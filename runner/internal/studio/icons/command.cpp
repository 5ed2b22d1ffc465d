// `qvl icons`: lists the project's icons with their state, shows one, adds
// a drawing or imports a sprite sheet as an icon, and rebuilds or checks
// the compiled files.
#include <fmt/format.h>

#include <climits>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/files.hpp"
#include "platform/base/help.hpp"
#include "platform/base/text.hpp"
#include "platform/flag/flag.hpp"
#include "platform/term/term.hpp"
#include "runner/internal/foundation/secretmask/secretmask.hpp"
#include "runner/internal/studio/icons/internal.hpp"

namespace qvl::icons {

namespace {

void usage(std::ostream& w) {
  w << "qvl icons: the project's icons in .quorvel/icons\n"
    << "\n"
    << base::HelpRows(
           {
               {"qvl icons [list]", "every icon: frames, cycle, compiled or stale"},
               {"qvl icons show <id>", "one icon: icon.json and its frames"},
               {"qvl icons add <file.svg> --id <id> --name \"<name>\" [--force]", ""},
               {"qvl icons import-sheet <sheet.svg> --id <id> --name \"<name>\" [--box 512] [--hold 400] [--fade 0] "
                "[--once] [--pick 1,2,5] [--poster N] [--force]",
                ""},
               {"qvl icons build [--check]",
                "recompile every icon; --check writes nothing and fails on a stale one"},
           },
           {.column = 30})
    << "\n"
    << base::HelpParagraph(
           "The desktop app's icon screen and the project's icon script read and write these same files.");
}

// Missing compiled text wins over the stale flag, so an icon with nothing compiled reads "not
// compiled" whatever Stale says.
std::string state(const Icon& icon) {
  if (icon.Compiled.empty()) return "not compiled";
  return icon.Stale ? "stale" : "compiled";
}

// Broken icons go to the error stream and do not stop the rest from being listed, but one of them
// is enough for exit code 1. The hint on how to add a first icon waits until both lists are empty,
// so a project with only broken icons does not read as having none.
int list(const std::string& root, std::ostream& out, std::ostream& err) {
  auto [all, broken] = List(root);
  for (const auto& e : broken) err << "broken: " << e.Message() << "\n";
  if (all.empty() && broken.empty()) {
    out << fmt::format("no icons in {} yet: qvl icons add <file.svg> --id <id> --name \"<name>\"\n", kIconsDir);
    return 0;
  }
  for (const auto& icon : all) {
    const auto& s = icon.Spec;
    const std::string cycle = s.Frames.size() >= 2 ? ", " + jsString(s.CycleMs()) + " ms" : "";
    out << fmt::format("{} {:2d} frame(s){}  {}  [{}]\n", base::PadRight(s.ID, 24), s.Frames.size(), cycle, s.Name,
                       state(icon));
  }
  return broken.empty() ? 0 : 1;
}

// Ends with 2 for a wrong number of arguments and with 1 for an icon that does not load. An icon
// without compiled text is still shown and ends with 0.
int show(const std::string& root, const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.size() != 1) {
    err << "qvl icons show <id>\n";
    return 2;
  }
  auto loaded = Load(root, args[0]);
  if (!loaded) {
    err << "icons: " << loaded.error().Message() << "\n";
    return 1;
  }
  const std::string& id = loaded->Spec.ID;
  out << kIconsDir << "/" << id << "\n" << loaded->Spec.JSON();
  if (loaded->Compiled.empty()) {
    out << "compiled: missing (qvl icons build)\n";
  } else {
    out << fmt::format("compiled: {}/{}/{}.svg, {} bytes\n", kIconsDir, id, id, loaded->Compiled.size());
  }
  return 0;
}

// Stale carries the paths either way: without --check they are reported as written, with it as out
// of date, and then a single one makes the exit code 1.
int build(const std::string& root, const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  flag::FlagSet fs("icons build");
  fs.SetOutput(err);
  bool* check = fs.Bool("check", false, "write nothing, fail if a compiled file is stale");
  if (auto r = fs.Parse(args); !r) return Is(r.error(), flag::ErrHelp) ? 0 : 2;
  auto res = Build(root, *check);
  if (res.Err) {
    err << "icons: " << res.Err->Message() << "\n";
    return 1;
  }
  if (!*check) {
    for (const auto& p : res.Stale) out << "wrote " << p << "\n";
    return 0;
  }
  for (const auto& p : res.Stale) err << fmt::format("stale: {} (run: qvl icons build)\n", p);
  if (!res.Stale.empty()) return 1;
  // Counted from a fresh List; its second half, the broken icons, stays out of the number.
  out << fmt::format("icons: {} compiled files match their frames\n", List(root).first.size());
  return 0;
}

// Serves both add and import-sheet, told apart by word. Both accept the same flags, yet the plain
// add uses only id, name, source and force; args is a copy because the leading file is erased from
// it.
int add(const std::string& root, std::string_view word, std::vector<std::string> args, std::ostream& out,
        std::ostream& err) {
  flag::FlagSet fs("icons " + std::string(word));
  fs.SetOutput(err);
  std::string* id = fs.String("id", "", "icon id: lowercase letters, digits and dashes");
  std::string* name = fs.String("name", "", "what a person calls it");
  std::string* source = fs.String("source", "", "where the drawing came from");
  bool* force = fs.Bool("force", false, "replace an existing icon");
  double* box = fs.Float64("box", 512, "import-sheet: the box each cell was drawn in");
  double* hold = fs.Float64("hold", 400, "import-sheet: ms each frame stays");
  double* fade = fs.Float64("fade", 0, "import-sheet: fade length in ms, 0 cuts");
  bool* once = fs.Bool("once", false, "import-sheet: play once and stop on the last frame");
  std::string* pick = fs.String("pick", "", "import-sheet: cells to keep, 1-based, comma separated");
  int64_t* poster = fs.Int("poster", 0, "import-sheet: frame shown with reduced motion");
  std::string file;
  // The file may stand before or after the flags: "a.svg --id x" has it taken off the front so
  // that parsing starts at a flag, "--id x a.svg" leaves it as the first argument that is no flag.
  if (!args.empty() && !base::HasPrefix(args[0], "-")) {
    file = args[0];
    args.erase(args.begin());
    if (auto r = fs.Parse(args); !r) return Is(r.error(), flag::ErrHelp) ? 0 : 2;
  } else {
    if (auto r = fs.Parse(args); !r) return Is(r.error(), flag::ErrHelp) ? 0 : 2;
    file = fs.Arg(0);
  }
  if (file.empty() || id->empty() || name->empty()) {
    err << fmt::format("qvl icons {} <file.svg> --id <id> --name \"<name>\"\n", word);
    return 2;
  }
  const bool sheet = word == "import-sheet";
  auto text = base::ReadFileLimit(file, sheet ? kMaxSheetBytes : kMaxDrawingBytes);
  if (!text) {
    err << "icons: " << text.error().Message() << "\n";
    return 1;
  }
  const std::string src = source->empty() ? file : *source;
  Result<WriteResult> res = Fail(Error(""));
  if (!sheet) {
    auto b = BoxOf(*text);
    if (!b) {
      err << "icons: " << b.error().Message() << "\n";
      return 1;
    }
    // A single drawing takes its box from its own svg and becomes one frame with no hold, no fade
    // and poster 0; the empty last argument stands where an import passes the whole sheet text.
    res = Write(root, *id, *name, b->first, b->second, {*text}, {0}, 0, false, 0, src, *force, "");
  } else {
    auto cells = SplitSheet(*text, *box, *box);
    if (!cells) {
      err << "icons: " << cells.error().Message() << "\n";
      return 1;
    }
    auto kept = Pick(*cells, parsePicks(*pick));
    if (!kept) {
      err << "icons: " << kept.error().Message() << "\n";
      return 1;
    }
    std::vector<std::string> drawings;
    for (auto& c : *kept) drawings.push_back(std::move(c.SVG));
    // Sized after the picked drawings, so each frame has a hold: three kept cells and --hold 400
    // give 400, 400, 400.
    const std::vector<double> holds(drawings.size(), *hold);
    // The flag is 64 bits wide and the frame number an int. A value that does not fit becomes -1,
    // which is no frame, where a plain cast could turn 4294967296 into 0 and quietly choose the
    // first one.
    const int p = *poster < INT_MIN || *poster > INT_MAX ? -1 : int(*poster);
    res = Write(root, *id, *name, *box, *box, drawings, holds, *fade, *once, p, src, *force, *text);
  }
  if (!res) {
    err << "icons: " << res.error().Message() << "\n";
    return 1;
  }
  out << summary(*res) << "\n";
  return 0;
}

}  // namespace

// Keeps the order and any duplicates, skips blank parts and puts -1 for a part that is no number,
// so a typo stays in the list instead of vanishing: " 1, 3,,2 " gives 1, 3, 2 and "2,x" gives 2,
// -1. Empty text gives an empty list.
std::vector<int> parsePicks(std::string_view text) {
  std::vector<int> out;
  for (const auto& part : base::Split(text, ",")) {
    const std::string t = base::TrimSpace(part);
    if (t.empty()) continue;
    auto n = base::Atoi(t);
    out.push_back(n ? *n : -1);
  }
  return out;
}

std::string summary(const WriteResult& r) {
  std::string s = fmt::format("{} {}: {} frame(s)", r.Replaced ? "replaced" : "wrote", r.Dir, r.Spec.Frames.size());
  if (r.Spec.Frames.size() >= 2) s += ", " + jsString(r.Spec.CycleMs()) + " ms per cycle";
  return s + "; compiled " + r.CompiledPath;
}

namespace {
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  auto root = FindRoot(".");
  if (!root) {
    err << "icons: " << root.error().Message() << "\n";
    return 1;
  }
  if (args.empty()) return list(*root, out, err);
  const std::string& word = args[0];
  if (word == "help" || word == "-h" || word == "--help") {
    usage(out);
    return 0;
  }
  // Comes after the help words, since -h and --help start with a dash too and would otherwise land
  // in the list.
  if (base::HasPrefix(word, "-") || word == "list") return list(*root, out, err);
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (word == "show") return show(*root, rest, out, err);
  if (word == "build") return build(*root, rest, out, err);
  if (word == "add" || word == "import-sheet") return add(*root, word, rest, out, err);
  err << "icons: unknown command " << base::Quote(word) << "\n\n";
  usage(err);
  return 2;
}

// Names, sources and messages come from files anyone may have put in the
// project: they reach the terminal with secrets masked and controls shown.
std::string shown(std::string_view text) { return term::Visible(secretmask::Mask(text).text); }
}  // namespace

// Both streams are collected in full before they are masked, so a secret put together from several
// writes is seen as one text. The price is that nothing shows until the command ends, and that all
// output comes before all error text.
int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  std::ostringstream o;
  std::ostringstream e;
  const int code = run(args, o, e);
  out << shown(o.str());
  err << shown(e.str());
  return code;
}

}  // namespace qvl::icons
