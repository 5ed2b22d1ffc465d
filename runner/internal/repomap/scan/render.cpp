// Rendering a scan document: the markdown map, the text listing, the JSON
// form and the HTML report.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <ostream>
#include <set>

#include <fmt/format.h>

#include "platform/base/files.hpp"
#include "platform/base/json_fields.hpp"
#include "platform/base/text.hpp"
#include "platform/proc/proc.hpp"
#include "runner/internal/repomap/featuremap/featuremap.hpp"
#include "runner/internal/repomap/scan/scan.hpp"

namespace qvl::scan {
namespace {

constexpr size_t kMaxPicked = 12;
constexpr size_t kMaxSymbolNames = 8;
constexpr size_t kMaxOutwardNamed = 6;
constexpr int kCap = importer::Service::kExpandCap;

// The viewer: the document is put in the data element, and its script
// writes the repository's own text with textContent only.
constexpr std::string_view kViewer = R"html(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>qvl scan</title>
<style>body{font-family:system-ui,sans-serif;max-width:44rem;margin:2rem auto;padding:0 1rem}
#about{font-size:1.25rem}#facts{color:#666}</style></head>
<body><h1>qvl scan</h1><p id="about"></p><p id="facts"></p>
<script type="application/json" id="scan-data">null</script>
<script>
(function () {
  function show(doc) {
    var about = doc.about && doc.about.says;
    document.getElementById("about").textContent =
        about ? "It says of itself: " + about : "No about text in this report.";
    var langs = (doc.languages || []).join(", ");
    var nodes = doc.map && doc.map.nodes ? doc.map.nodes.length : 0;
    document.getElementById("facts").textContent = langs + " · " + nodes + " nodes";
  }
  var doc = JSON.parse(document.getElementById("scan-data").textContent);
  if (doc) { show(doc); return; }
  fetch("../examples/scan.json").then(function (r) { return r.json(); }).then(show);
})();
</script></body></html>
)html";

// Has to match the data element in kViewer byte for byte, or reportHTMLWith finds nothing to
// replace and fails. Left in place, its null makes the viewer fetch the example document instead.
constexpr std::string_view kPlaceholder = R"(<script type="application/json" id="scan-data">null</script>)";

// Picks the word only, without the number; zero takes the plural.
std::string plural(int64_t n, const char* one, const char* many) { return n == 1 ? one : many; }

std::string display(const std::string& path) { return path.empty() || path == "." ? "(repository root)" : path; }

// The root is -1, "src" is 0 and "src/a" is 1, so the root sorts before the top-level folders.
int depthOf(const std::string& path) {
  if (path.empty() || path == ".") return -1;
  return static_cast<int>(std::count(path.begin(), path.end(), '/'));
}

// The indexes a rendering reads: nodes by id, children and uses per node.
struct Index {
  // The index keeps pointers into m.Nodes, so the map must outlive it and must not change
  // meanwhile. Edges of other kinds are ignored.
  explicit Index(const importer::Map& m) {
    for (const auto& n : m.Nodes) byID[n.ID] = &n;
    for (const auto& e : m.Edges) {
      if (e.Kind == "contains") children[e.From].push_back(e.To);
      if (e.Kind == "uses") uses[e.From].push_back(e.To);
    }
  }
  // Null for an id that has no node on the map, so the callers check before they use it.
  const importer::Node* node(const std::string& id) const {
    auto it = byID.find(id);
    return it == byID.end() ? nullptr : it->second;
  }
  // Lists direct children of one level only. Repeated edges count once, edges to nodes not on the
  // map are dropped, and sorting by id makes the output independent of edge order.
  std::vector<const importer::Node*> childrenAt(const std::string& id, std::string_view level) const {
    std::vector<const importer::Node*> out;
    auto it = children.find(id);
    if (it == children.end()) return out;
    std::set<std::string> seen;
    for (const auto& c : it->second) {
      const importer::Node* n = node(c);
      if (n != nullptr && n->Level == level && seen.insert(c).second) out.push_back(n);
    }
    std::sort(out.begin(), out.end(), [](auto* a, auto* b) { return a->ID < b->ID; });
    return out;
  }
  // Yields display names rather than ids, so two used packages with the same path appear once.
  std::vector<std::string> packageDeps(const std::string& id) const {
    std::set<std::string> out;
    if (auto it = uses.find(id); it != uses.end()) {
      for (const auto& t : it->second) {
        const importer::Node* n = node(t);
        if (n != nullptr && n->Level == "pkg") out.insert(display(n->Path));
      }
    }
    return {out.begin(), out.end()};
  }
  // Collects the doors of the node itself and of whatever it contains at any depth, with a stack
  // instead of recursion.
  std::vector<std::string> doorsUnder(const std::string& id) const {
    std::set<std::string> out;
    std::set<std::string> seen;
    std::vector<std::string> stack{id};
    while (!stack.empty()) {
      const std::string at = std::move(stack.back());
      stack.pop_back();
      // A node reached twice is handled once; this also ends the walk if the contains edges form a
      // cycle.
      if (!seen.insert(at).second) continue;
      if (const importer::Node* n = node(at)) out.insert(n->Doors.begin(), n->Doors.end());
      if (auto it = children.find(at); it != children.end()) {
        for (const auto& c : it->second) stack.push_back(c);
      }
    }
    return {out.begin(), out.end()};
  }
  std::map<std::string, const importer::Node*> byID;
  std::map<std::string, std::vector<std::string>> children;
  std::map<std::string, std::vector<std::string>> uses;
};

// Shallow packages come first and ids decide within a depth: ".", "lib", "src", "lib/x". The
// pointers refer into m, as those in Index do.
std::vector<const importer::Node*> packagesOf(const importer::Map& m) {
  std::vector<const importer::Node*> out;
  for (const auto& n : m.Nodes) {
    if (n.Level == "pkg") out.push_back(&n);
  }
  std::sort(out.begin(), out.end(), [](auto* a, auto* b) {
    const int da = depthOf(a->Path), db = depthOf(b->Path);
    return da != db ? da < db : a->ID < b->ID;
  });
  return out;
}

std::vector<std::string> allDoors(const importer::Map& m) {
  std::set<std::string> out;
  for (const auto& n : m.Nodes) out.insert(n.Doors.begin(), n.Doors.end());
  return {out.begin(), out.end()};
}

// Groups a file's symbols by what is proven of them, effects first. A status other than "pure" or
// "effect" is only counted, as unproven, and a file without symbols gives an empty string.
std::string symbolLine(const std::vector<const importer::Node*>& syms) {
  std::vector<std::string> pure, effect;
  int unproven = 0;
  for (const auto* s : syms) {
    if (s->Status == "pure") {
      pure.push_back(s->Name);
    } else if (s->Status == "effect") {
      effect.push_back(s->Name);
    } else {
      ++unproven;
    }
  }
  // Sorts before cutting, so the names shown do not depend on node order. Ten names become eight
  // and "and 2 more", which is added after the sort and therefore stays last.
  auto cap = [](std::vector<std::string>& v) {
    std::sort(v.begin(), v.end());
    if (v.size() > kMaxSymbolNames) {
      const size_t rest = v.size() - kMaxSymbolNames;
      v.resize(kMaxSymbolNames);
      v.push_back(fmt::format("and {} more", rest));
    }
  };
  cap(pure);
  cap(effect);
  std::vector<std::string> pieces;
  if (!effect.empty()) pieces.push_back("effect: " + base::Join(effect, ", "));
  if (!pure.empty()) pieces.push_back("pure: " + base::Join(pure, ", "));
  if (unproven > 0) pieces.push_back(fmt::format("{} unproven", unproven));
  return base::Join(pieces, " · ");
}

// One part that the repository named itself is enough for the list form; otherwise the parts form
// one sentence. Both start with a space because they continue the line verdict() has begun.
std::string partsSentence(const std::vector<Part>& parts) {
  std::vector<std::string> items;
  bool said = false;
  for (const auto& p : parts) {
    std::string item = fmt::format("{} ({} {})", p.Name, p.Files, plural(p.Files, "file", "files"));
    if (!p.Does.empty()) item = fmt::format("{}: {}", item, p.Does);
    items.push_back(std::move(item));
    said = said || p.Said;
  }
  if (said) {
    std::string out = " It names its own biggest parts:\n\n";
    for (const auto& i : items) out += "- " + i + "\n";
    return out;
  }
  return " Its biggest parts are " + joinHuman(items) +
         ". Those names are the words the repository itself uses in its paths, not its top-level folders.";
}

// Takes the strongest evidence first: doors found on the map's own nodes, then the result of
// reading imports, and last the statement that nothing was read.
std::string doorParagraph(const Document& doc) {
  const std::vector<std::string> doors = allDoors(doc.Map);
  if (!doors.empty()) {
    return "It reaches outside the process through " + joinHuman(doors) + " — that is where the risk lives.";
  }
  if (doc.OutwardRead && doc.Outward.empty()) {
    return "Nothing in its imports or its global calls reaches the network, the disk or another process: at this "
           "depth it looks self-contained.";
  }
  if (doc.OutwardRead) {
    std::string list;
    // Up to six doors are all named; with eight, six are named and "and 2 more" follows.
    if (doc.Outward.size() <= kMaxOutwardNamed) {
      list = joinHuman(doc.Outward);
    } else {
      std::vector<std::string> first(doc.Outward.begin(), doc.Outward.begin() + kMaxOutwardNamed);
      list = fmt::format("{} and {} more", base::Join(first, ", "), doc.Outward.size() - kMaxOutwardNamed);
    }
    // One browser door, compared without regard to case, is enough to mention global calls beside
    // the imports.
    bool browser = false;
    const std::vector<std::string> names = featuremap::BrowserDoorNames();
    for (const auto& o : doc.Outward) {
      for (const auto& n : names) browser = browser || base::EqualFold(o, n);
    }
    const char* lead = browser ? "Its imports and global calls reach" : "Its imports reach";
    return fmt::format("{} {} — that is where the risk lives. A call site proves the door is reachable from here, "
                       "never which code path runs it; that is proven at the symbol (`--depth sym`).",
                       lead, list);
  }
  return "Doors are read from imports in " + joinHuman({"go", "python", "ts"}) +
         ", and none of those is this repository's language — so this map says nothing about what leaves the "
         "process.";
}

std::string confidenceParagraph(const Document& doc) {
  const auto& p = doc.Map.Progress;
  std::string out;
  if (doc.Depth == "sym") {
    out = fmt::format("{} of {} nodes proven. ", p.Mapped, p.Total);
  } else {
    out = fmt::format(
        "The blade (pure or effect) is proven at the symbol, and this scan ran at file depth: {} of {} nodes carry "
        "a proven side. Rerun with `--depth sym` to prove it, one language server per language. ",
        p.Mapped, p.Total);
  }
  return out + "Either way this is a structural map, not an analysis: names and shapes are read from the code, what "
               "each part does at runtime is not.\n";
}

// Opens the report with what the repository says of itself, its size, its largest parts and what
// it reaches outside. Without parts from Build, the three packages with the most files on the map
// stand in for them.
std::string verdict(const Document& doc, const Index& idx) {
  std::string out = "\n## Verdict\n\n";
  if (!doc.About.Says.empty()) out += fmt::format("It says of itself: “{}” ({})\n\n", doc.About.Says, doc.About.From);
  const auto pkgs = packagesOf(doc.Map);
  out += fmt::format("This repository is built from {} across {} {}.",
                     doc.Languages.empty() ? std::string("no recognised language") : joinHuman(doc.Languages),
                     pkgs.size(), plural(static_cast<int64_t>(pkgs.size()), "package", "packages"));
  if (!doc.Parts.empty()) {
    out += partsSentence(doc.Parts);
  } else {
    std::vector<std::pair<const importer::Node*, size_t>> sized;
    for (const auto* p : pkgs) {
      const size_t n = idx.childrenAt(p->ID, "file").size();
      // Packages without files on the map are left out, so a scan at package depth names no
      // largest part here.
      if (n > 0) sized.emplace_back(p, n);
    }
    std::stable_sort(sized.begin(), sized.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    if (sized.size() > 3) sized.resize(3);
    std::vector<std::string> items;
    for (const auto& [p, n] : sized) {
      // On a truncated map, a count exactly at the cap may be a list that was cut short, so it is
      // shown as a lower bound with a plus sign.
      if (doc.Map.Truncated > 0 && n == static_cast<size_t>(kCap)) {
        items.push_back(fmt::format("{} ({}+ files)", display(p->Path), kCap));
      } else {
        items.push_back(fmt::format("{} ({} {})", display(p->Path), n, plural(static_cast<int64_t>(n), "file", "files")));
      }
    }
    if (items.size() == 1) out += " The largest is " + items[0] + ".";
    if (items.size() > 1) out += " The biggest parts are " + joinHuman(items) + ".";
  }
  out += "\n\n" + doorParagraph(doc) + "\n\n" + confidenceParagraph(doc);
  return out;
}

// Commands of the root are all listed, even beyond the limit; those of other folders fill what is
// left of the 12. With 10 at the root and 5 elsewhere, 2 of the 5 are shown and 3 are summed up in
// the closing line.
std::string runIt(const std::vector<actions::Action>& all) {
  std::vector<const actions::Action*> picked;
  for (const auto& a : all) {
    if (a.Dir == "." || a.Dir.empty()) picked.push_back(&a);
  }
  std::vector<const actions::Action*> rest;
  for (const auto& a : all) {
    if (a.Dir == "." || a.Dir.empty()) continue;
    if (picked.size() < kMaxPicked) {
      picked.push_back(&a);
    } else {
      rest.push_back(&a);
    }
  }
  std::string out = "\n## Run it\n\nread from the manifests below — nothing here is guessed\n\n";
  for (const auto* a : picked) {
    out += fmt::format("- `{}` — {}", a->Cmd, a->Title);
    if (a->Dir != "." && !a->Dir.empty()) out += fmt::format(", in `{}`", a->Dir);
    out += fmt::format(" ({})", a->Source);
    if (!a->Assumed.empty()) out += " — " + a->Assumed;
    out += "\n";
  }
  if (!rest.empty()) {
    std::set<std::string> dirs;
    // The set counts each folder once, however many of its commands were left out.
    for (const auto* a : rest) dirs.insert(a->Dir);
    out += fmt::format("\n{} more {} in {} other {} — the whole list is in `--format json`\n", rest.size(),
                       plural(static_cast<int64_t>(rest.size()), "command", "commands"), dirs.size(),
                       plural(static_cast<int64_t>(dirs.size()), "directory", "directories"));
  }
  return out;
}

// Takes the last part of the path: "/a/b//" gives "b". The trimming stops at one character, so
// that "/" survives as itself.
std::string title(const std::string& root) {
  if (root.empty()) return ".";
  std::string r = root;
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  if (r == "/") return "/";
  // Without a slash rfind returns npos, and adding 1 wraps it to 0, so the whole name is kept.
  return r.substr(r.rfind('/') + 1);
}

}  // namespace

// Puts "and" before the last item only: "a", "b", "c" give "a, b and c".
std::string joinHuman(const std::vector<std::string>& items) {
  if (items.empty()) return "";
  if (items.size() == 1) return items[0];
  std::vector<std::string> head(items.begin(), items.end() - 1);
  return base::Join(head, ", ") + " and " + items.back();
}

// Rounds for reading: 999 stays as it is, 12345 becomes "12k" and 2500000 becomes "2.5M".
std::string human(int64_t n) {
  if (n < 1000) return std::to_string(n);
  if (n < 1000000) return fmt::format("{:.0f}k", static_cast<double>(n) / 1e3);
  return fmt::format("{:.1f}M", static_cast<double>(n) / 1e6);
}

// Renders the document section by section and leaves out those with no content, though the title
// and the package heading are there even for an empty document. Text from the repository goes in
// as it is, so Run passes the result through term::Visible before printing.
std::string Markdown(const Document& doc) {
  const Index idx(doc.Map);
  int pkgs = 0, files = 0, syms = 0, pure = 0, effect = 0;
  for (const auto& n : doc.Map.Nodes) {
    // Each comparison adds 0 or 1. The two status counts cover nodes of all levels, not symbols
    // alone.
    pkgs += n.Level == "pkg";
    files += n.Level == "file";
    syms += n.Level == "sym";
    pure += n.Status == "pure";
    effect += n.Status == "effect";
  }
  std::string out = fmt::format("# {} — repository map\n\n", title(doc.Root));
  out += fmt::format("{} packages · {} files · {} symbols · {}\n", pkgs, files, syms,
                     doc.Languages.empty() ? std::string("no recognised language")
                                           : "languages: " + base::Join(doc.Languages, ", "));
  out += fmt::format("depth `{}` · {} proven ({} pure, {} effect) · {} unproven\n", doc.Depth,
                     doc.Map.Progress.Mapped, pure, effect, doc.Map.Progress.Unmapped);
  if (doc.Depth != "sym") out += "the blade is proven at the symbol — rerun with `--depth sym` to prove it\n";
  out += verdict(doc, idx);
  if (!doc.Actions.empty()) out += runIt(doc.Actions);
  if (!doc.Groups.empty()) {
    out += "\n## Subsystems\n\ngrouped by a model from the structure below — a reading aid, not a proof\n";
    for (const auto& g : doc.Groups) {
      out += "\n### " + g.name + "\n" + g.does + "\n" + "packages: " + base::Join(g.packages, ", ") + "\n";
      if (!g.outward.empty()) out += "goes outward through: " + base::Join(g.outward, ", ") + "\n";
    }
  }
  out += "\n## Packages\n";
  for (const auto* p : packagesOf(doc.Map)) {
    const auto fs = idx.childrenAt(p->ID, "file");
    out += "\n### " + display(p->Path);
    if (!p->Lang.empty()) out += " · " + p->Lang;
    out += fmt::format(" · {} files · {}\n", fs.size(), p->Status);
    if (auto deps = idx.packageDeps(p->ID); !deps.empty()) out += "uses: " + base::Join(deps, ", ") + "\n";
    // Includes the doors of the files and symbols inside the package, not only those on the
    // package node.
    if (auto doors = idx.doorsUnder(p->ID); !doors.empty()) {
      out += "goes outward through: " + base::Join(doors, ", ") + "\n";
    }
    if (!fs.empty()) {
      out += "\n";
      for (const auto* f : fs) {
        out += "- `" + f->Path + "`";
        const std::string line = symbolLine(idx.childrenAt(f->ID, "sym"));
        if (!line.empty()) out += " — " + line;
        out += "\n";
      }
    }
  }
  if (!doc.Notes.empty()) {
    out += "\n## What this map does not show\n\n";
    for (const auto& n : doc.Notes) out += "- " + n + "\n";
  }
  // Prints the figures the document holds now. MeasureMap renders this line too, which is why the
  // source figures must be filled in before the map is measured.
  out += fmt::format("\n---\nmap ≈ {} tokens · source ≈ {} tokens across {} files · {:.0f}× smaller (estimates at 4 "
                     "bytes per token)\n",
                     human(doc.Tokens.Map), human(doc.Tokens.Source), doc.Tokens.Files, doc.Tokens.Ratio());
  return out;
}

// One line per node in map order, with status and level padded into columns, then the totals and
// the notes. Nothing is escaped here; that is left to the caller.
void writeText(std::ostream& out, const Document& doc) {
  for (const auto& n : doc.Map.Nodes) out << fmt::format("{:<9} {:<10} {}\n", n.Status, n.Level, n.ID);
  out << fmt::format("\n{} nodes: {} mapped, {} unmapped · {} kernel blocks\n", doc.Map.Progress.Total,
                     doc.Map.Progress.Mapped, doc.Map.Progress.Unmapped, doc.Blocks.blocks.size());
  for (const auto& n : doc.Notes) out << "note: " << n << "\n";
}

namespace {

constexpr auto kAboutFields =
    base::JsonFields(base::OmitEmpty("says", &About::Says), base::OmitEmpty("from", &About::From));
// The file count is written even when it is zero, while an empty description or a false "said" is
// left out.
constexpr auto kPartFields = base::JsonFields(base::Key("name", &Part::Name), base::OmitEmpty("does", &Part::Does),
                                              base::Key("files", &Part::Files), base::OmitEmpty("said", &Part::Said));
constexpr auto kTokensFields = base::JsonFields(base::Key("map", &Tokens::Map), base::Key("source", &Tokens::Source),
                                                base::Key("files", &Tokens::Files));
// Empty optional lists are dropped from the JSON. A reader who finds no "outward" has to look at
// "outwardRead": present, the imports were read and held no doors; absent, they were not read.
constexpr auto kDocumentFields = base::JsonFields(
    base::Key("root", &Document::Root), base::Key("depth", &Document::Depth),
    base::Key("languages", &Document::Languages), base::Key("map", &Document::Map),
    base::Key("blocks", &Document::Blocks), base::OmitEmpty("groups", &Document::Groups),
    base::OmitEmpty("actions", &Document::Actions), base::Key("about", &Document::About),
    base::OmitEmpty("parts", &Document::Parts), base::OmitEmpty("outward", &Document::Outward),
    base::OmitEmpty("outwardRead", &Document::OutwardRead), base::Key("tokens", &Document::Tokens),
    base::OmitEmpty("notes", &Document::Notes));

}  // namespace

base::Json ToJSON(const About& a) { return base::EncodeFields(a, kAboutFields); }

base::Json ToJSON(const Part& p) { return base::EncodeFields(p, kPartFields); }

base::Json ToJSON(const Tokens& t) { return base::EncodeFields(t, kTokensFields); }

base::Json ToJSON(const Document& d) { return base::EncodeFields(d, kDocumentFields); }

// Swaps the first placeholder in the viewer for a data element holding the document and copies the
// rest of the page unchanged. It fails if the placeholder is missing or the document cannot be
// marshalled.
Result<std::string> reportHTMLWith(std::string_view viewer, const Document& doc) {
  const size_t at = viewer.find(kPlaceholder);
  if (at == std::string_view::npos) return Failf("scan: viewer.html is missing the scan-data placeholder");
  auto json = base::MarshalChecked(ToJSON(doc));
  if (!json) return Fail(json.error());
  std::string out(viewer.substr(0, at));
  out += R"(<script type="application/json" id="scan-data">)";
  // The browser ends a script element at the first closing script tag, so the JSON must not
  // contain one in raw form.
  out += *json;
  out += "</script>";
  out += viewer.substr(at + kPlaceholder.size());
  return out;
}

Result<std::string> reportHTML(const Document& doc) { return reportHTMLWith(kViewer, doc); }

// The file name is fixed, so each run replaces the report of the one before. Mode 0600 leaves it
// readable by its owner only.
Result<std::string> writeReportHTML(const Document& doc) {
  auto html = reportHTML(doc);
  if (!html) return Fail(html.error());
  std::string dir = proc::Getenv("TMPDIR");
  if (dir.empty()) dir = "/tmp";
  const std::string path = base::Join(dir, "qvl-scan.html");
  // A fresh temporary beside it (created exclusively, never through a link)
  // is renamed over the name, so a link planted there is replaced.
  if (auto w = base::WriteFileAtomic(path, *html, 0600); !w) return Fail(w.error());
  return path;
}

// Best effort: without xdg-open, or if the start fails, nothing is reported, and the path Run has
// already printed has to do. The path is passed as an argument of its own, not through a shell.
void maybeOpenBrowser(const std::string& path) {
  auto opener = proc::LookPath("xdg-open");
  if (!opener) return;
  proc::Command cmd;
  cmd.argv = {*opener, path};
  (void)proc::StartDetached(cmd);
}

// False for a pipe or a regular file, and also when fstat fails, for example because stdout is
// closed.
bool stdoutIsCharDevice() {
  struct stat st {};
  return ::fstat(STDOUT_FILENO, &st) == 0 && S_ISCHR(st.st_mode);
}

}  // namespace qvl::scan
