// `qvl project-map [path]`: the inventory for a person, as aligned text,
// or for a machine, as indented JSON.
#include <ostream>

#include <fmt/format.h>

#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/term/term.hpp"
#include "platform/flag/flag.hpp"
#include "runner/internal/repomap/projectmap/projectmap.hpp"

namespace qvl::projectmap {
namespace {

// Run writes this text out as it stands. The flags listed here are kept in step with Run's parsing
// by hand, and the Words test expects the text to begin with the usage line.
constexpr std::string_view kUsage =
    "usage: qvl project-map [path]\n"
    "\n"
    "How much of this repository there is, and who already knows what about it:\n"
    "code by language and by directory in files and lines, how many of its parts\n"
    "a person has named and how many are only derived, and which of the layers\n"
    "that answer these questions have never been built here.\n"
    "\n"
    "Files come from the context index (.quorvel/context), prose from the feature\n"
    "layer and packages from the importer's skeleton. A missing layer is named\n"
    "together with the command that builds it. What this repository ignores does\n"
    "not count.\n"
    "\n"
    "  --format text|json   text for a person (the default), json for a machine\n"
    "  --fresh              re-walk the context index first (tier 0, no language\n"
    "                       server)\n"
    "  --drift              also say what moved since the feature map was written\n"
    "                       (a walk plus git log, tens of seconds)\n";

}  // namespace

// "--format=json" yields "json" and leaves `i` alone; "--format" followed by "json" moves `i` onto
// the value, so the caller's own ++i then steps past it. The next word is taken whatever it looks
// like: "--format --help" gives the value "--help". "--format=" counts as a value, an empty one
// with `ok` true, which the caller has to judge.
std::string flagValue(const std::vector<std::string>& words, size_t& i, std::string_view name, bool& ok) {
  const std::string& w = words[i];
  const std::string with_eq = std::string(name) + "=";
  ok = true;
  if (w.starts_with(with_eq)) return w.substr(with_eq.size());
  if (i + 1 < words.size()) return words[++i];
  ok = false;
  return "";
}

// Divides by 1024 until the number drops below 1024: 3 << 30 bytes goes through 3145728 and 3072
// to 3 and prints "3.0 GB".
std::string size(int64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  double v = static_cast<double>(bytes);
  constexpr std::string_view kUnits[] = {"KB", "MB", "GB"};
  for (std::string_view unit : kUnits) {
    v /= 1024;
    if (v < 1024) return fmt::format("{:.1f} {}", v, unit);
  }
  // The loop ends with `v` still in GB, hence one more division: 2 << 40 bytes arrives here as
  // 2048 and prints "2.0 TB". There is no larger unit, so beyond this only the number grows.
  return fmt::format("{:.1f} TB", v / 1024);
}

// The first row fixes the number of columns: shorter rows are filled up with empty cells and extra
// cells are left out. It takes two passes, because no line can be padded before the widest cell of
// each column is known.
std::string table(const std::vector<std::vector<std::string>>& rows, const std::vector<bool>& right) {
  if (rows.empty()) return "";
  const size_t cols = rows[0].size();
  std::vector<size_t> width(cols, 0);
  for (const auto& row : rows) {
    // Width is counted in characters, not bytes, or a name with non-ASCII letters would push its
    // column too wide.
    for (size_t c = 0; c < cols && c < row.size(); ++c) width[c] = std::max(width[c], base::RuneCount(row[c]));
  }
  std::string out;
  for (const auto& row : rows) {
    std::string line;
    for (size_t c = 0; c < cols; ++c) {
      const std::string cell = c < row.size() ? row[c] : "";
      if (c > 0) line += "   ";
      const bool r = c < right.size() && right[c];
      if (r) {
        line += base::PadLeft(cell, width[c]);
      } else if (c + 1 < cols) {
        line += base::PadRight(cell, width[c]);
      } else {
        // Nothing follows the last column, so a left-aligned cell there gets no padding. When that
        // cell is empty, the separator before it would trail, and the loop below strips it:
        // {"long", "x", ""} ends as "long   x".
        line += cell;
      }
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
  return out;
}

std::vector<std::string> driftLines(const std::vector<featuremap::Drift>& drift) {
  std::vector<std::string> out;
  // At most three entries are spelled out and the rest become one closing line: five entries give
  // three lines and "…and 2 more".
  for (size_t i = 0; i < drift.size() && i < 3; ++i) {
    const auto& d = drift[i];
    const std::string& name = d.Name.empty() ? d.Feature : d.Name;
    // New is tested before Gone, and either one ends the entry, so added and removed counts appear
    // only for a part that is neither.
    if (d.New) {
      out.push_back(name + " — new");
      continue;
    }
    if (d.Gone) {
      out.push_back(name + " — gone");
      continue;
    }
    std::string line = name;
    if (!d.Added.empty()) line += fmt::format(" +{}", d.Added.size());
    if (!d.Removed.empty()) line += fmt::format(" −{}", d.Removed.size());
    out.push_back(line);
  }
  if (drift.size() > 3) out.push_back("…and " + num(static_cast<int64_t>(drift.size() - 3)) + " more");
  return out;
}

// The report is gathered in one string and written once at the end, so that a single term::Visible
// call covers every path, name and note in it.
void writeText(std::ostream& w, const Inventory& inv) {
  std::string o;
  o += fmt::format("project-map · {}\n", inv.Root);
  o += fmt::format("{} files · {} lines · {} of this repository's own source\n\n", num(inv.Files), num(inv.Lines),
                   size(inv.Bytes));
  std::vector<std::vector<std::string>> langs = {{"language", "files", "lines", "from"}};
  for (const auto& l : inv.Langs) {
    langs.push_back({l.Lang, num(l.Files), num(l.Lines), l.From == "features" ? "feature map" : "context index"});
  }
  o += table(langs, {false, true, true, false}) + "\n";
  std::vector<std::vector<std::string>> dirs = {{"directory", "files", "lines"}};
  for (const auto& d : inv.Dirs) {
    dirs.push_back({d.Path, num(d.Files), num(d.Lines)});
    // Children are indented inside the cell itself, so table counts the two spaces into the column
    // width and the numbers still line up.
    for (const auto& c : d.Children) dirs.push_back({"  " + c.Path, num(c.Files), num(c.Lines)});
  }
  o += table(dirs, {false, true, true}) + "\n";
  const Parts& p = inv.Parts;
  if (p.Top > 0) {
    o += fmt::format("parts     {} at the top, {} in all — {} declared by hand, {} named by a model, {} derived",
                     num(p.Top), num(p.Total), num(p.Declared), num(p.Described), num(p.Inferred));
    if (!p.Taken.empty()) o += fmt::format(", taken {}", p.Taken);
    o += "\n";
  } else {
    o += "parts     none: this repository has not said what it is made of\n";
  }
  o += fmt::format("packages  {}\n", num(inv.Packages));
  if (!p.Outward.empty()) o += fmt::format("outward   {}\n", base::Join(p.Outward, " · "));
  o += "\n";
  if (inv.DriftAsked && !inv.Drift.empty()) {
    // The headline gives the full count, while driftLines below it spells out three at most.
    o += fmt::format("drift     {} parts moved since the map was written\n", num(static_cast<int64_t>(inv.Drift.size())));
    for (const auto& line : driftLines(inv.Drift)) o += "  " + line + "\n";
  } else if (inv.DriftAsked) {
    o += "drift     none: the feature map still describes this repository\n";
  } else {
    o += "drift     not asked — `qvl project-map --drift` walks the tree and reads git log\n";
  }
  o += "\nlayers\n";
  for (const auto& l : inv.Layers) {
    // The widths 9 and 26 hold the longest values takeAlone sets, "features" (8) and
    // ".quorvel/features.yaml" (22). A layer with a longer name or place needs them raised to keep
    // the last column straight.
    std::string line = fmt::format("  {} {} {} {}", l.Present ? "·" : "!", base::PadRight(l.Name, 9),
                                   base::PadRight(l.Where, 26), l.Says);
    o += line + "\n";
    if (!l.Build.empty()) o += fmt::format("      build it: {}\n", l.Build);
  }
  if (!inv.Counted.empty()) {
    o += "\ncounted\n";
    for (const auto& c : inv.Counted) o += "  · " + c + "\n";
  }
  if (!inv.Notes.empty()) {
    o += "\nnotes\n";
    for (const auto& n : inv.Notes) o += "  · " + n + "\n";
  }
  // Paths and names come from the repository: shown, never obeyed.
  w << term::Visible(o);
}

// Words are read left to right and the first help word or bad flag decides the outcome; the format
// and the number of paths are checked only after the loop. So "a b --help" prints the usage, while
// "-x --help" fails on "-x". If --format is repeated, the last one wins.
int Run(const std::vector<std::string>& words, std::ostream& out, std::ostream& err) {
  bool fresh = false;
  bool drift = false;
  std::string format = "text";
  std::vector<std::string> paths;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (flag::IsHelpWord(w)) {
      out << kUsage;
      return 0;
    }
    if (w == "--drift") {
      drift = true;
    } else if (w == "--fresh") {
      fresh = true;
    } else if (w == "--format" || w.starts_with("--format=")) {
      bool ok = false;
      std::string v = flagValue(words, i, "--format", ok);
      // flagValue moves `i` only when it finds a value, so `w` is still the flag itself in this
      // message.
      if (!ok) {
        err << term::Visible(fmt::format("project-map: unknown flag {} (try --help)\n", base::Quote(w)));
        return 2;
      }
      // The value is not checked here: an empty or unknown one is refused after the loop, together
      // with its text.
      format = std::move(v);
    } else if (w.starts_with("-")) {
      // A word that begins with a dash is never taken as a path; such a folder has to be written
      // as "./-x".
      err << term::Visible(fmt::format("project-map: unknown flag {} (try --help)\n", base::Quote(w)));
      return 2;
    } else {
      paths.push_back(w);
    }
  }
  if (format != "text" && format != "json") {
    err << term::Visible(fmt::format("project-map: --format must be text or json, not {}\n", base::Quote(format)));
    return 2;
  }
  if (paths.size() > 1) {
    err << fmt::format("project-map: one path at a time, got {}\n", paths.size());
    return 2;
  }
  auto inv = Take(Context::Background(), paths.empty() ? "." : paths[0], fresh, drift);
  if (!inv) {
    err << term::Visible(fmt::format("project-map: {}\n", inv.error().Message()));
    return 1;
  }
  if (format == "json") {
    // The whole document is encoded before anything is written, so a failed encoding leaves `out`
    // empty and returns 1.
    auto text = base::MarshalChecked(ToJSON(*inv), base::MarshalOptions{.escape_html = true, .indent = 2});
    if (!text) {
      err << fmt::format("project-map: {}\n", text.error().Message());
      return 1;
    }
    out << *text << "\n";
    return 0;
  }
  writeText(out, *inv);
  return 0;
}

}  // namespace qvl::projectmap
