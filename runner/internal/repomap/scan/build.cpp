// Building the scan document: the descent through the import service and
// what is gathered around the map.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "platform/base/fd.hpp"
#include "platform/base/files.hpp"
#include "platform/base/lines.hpp"
#include "platform/base/text.hpp"
#include "platform/base/tree.hpp"
#include "runner/internal/codemap/langs/langs.hpp"
#include "runner/internal/repomap/featuremap/featuremap.hpp"
#include "runner/internal/repomap/scan/scan.hpp"

namespace qvl::scan {
namespace {

constexpr size_t kReadmeBytes = 65536;
// Compared with a length in bytes, while the limit below counts runes.
constexpr size_t kMinProse = 20;
constexpr size_t kMaxProseRunes = 240;
constexpr size_t kMaxParts = 3;

// Tells which levels may be opened to reach a depth. For "pkg" the answer is no for both levels,
// so the descent ends before its first expansion.
bool opensAt(const std::string& depth, const std::string& level) {
  if (depth == "file") return level == "pkg";
  if (depth == "sym") return level == "pkg" || level == "file";
  return false;
}

bool candidate(const std::string& depth, const importer::Node& n) {
  return opensAt(depth, n.Level) && !n.Lang.empty() && !n.Expanded;
}

// Opens nodes depth first until none is left, the budget is spent or the context ends; the last
// two leave a note with the number of unopened nodes. The stack keeps ids and not nodes, because
// each successful Expand replaces the whole map and would leave references into the old one
// dangling.
void descend(const Context& ctx, importer::Service& svc, const std::string& root, const std::string& depth,
             int budget, base::Duration timeout, importer::Map& map, std::vector<std::string>& notes) {
  std::set<std::string> queued;
  std::vector<std::string> stack;
  auto pushAll = [&](const importer::Map& m) {
    // Pushed in reverse, so that the map's first candidate is popped first: for A, B the stack is
    // B, A and A is opened next. The queued set lets an id in once, however often later maps
    // repeat it.
    for (auto it = m.Nodes.rbegin(); it != m.Nodes.rend(); ++it) {
      if (candidate(depth, *it) && queued.insert(it->ID).second) stack.push_back(it->ID);
    }
  };
  pushAll(map);
  for (int count = 0;; ++count) {
    // Checked before the budget, so a descent that uses up its budget exactly and has nothing left
    // to open adds no note.
    if (stack.empty()) return;
    if (count >= budget) {
      notes.push_back(fmt::format(
          "descent stopped: budget of {} expansions spent, {} nodes left unopened (raise it with --budget)", budget,
          stack.size()));
      return;
    }
    if (ctx.Done()) {
      notes.push_back(fmt::format("descent stopped: the {} timeout ran out after {} expansions, {} nodes left "
                                  "unopened (raise it with --timeout)",
                                  base::FormatDuration(timeout), count, stack.size()));
      return;
    }
    const std::string id = std::move(stack.back());
    stack.pop_back();
    auto next = svc.Expand(ctx, root, id);
    // A failed expansion is skipped without a note. It still counts against the budget, and since
    // its id stays in queued it is not tried again.
    if (!next) continue;
    map = std::move(*next);
    pushAll(map);
  }
}

// Reads at most the first `max` bytes of the regular file at `path`; a
// link is followed only when it resolves inside `root`.
bool readHead(const std::string& root, const std::string& name, size_t max, std::string& out) {
  const std::string path = root + "/" + name;
  auto st = base::Lstat(path);
  if (!st) return false;
  if (st->is_symlink) {
    auto real = base::EvalSymlinks(path);
    auto real_root = base::EvalSymlinks(root);
    if (!real || !real_root) return false;
    // The added slash keeps a sibling out: with the root /work/app, a target in /work/app2 does
    // not match "/work/app/".
    if (!real->starts_with(*real_root + "/")) return false;
  } else if (!st->is_regular) {
    return false;
  }
  // O_NONBLOCK keeps the open from hanging on a named pipe, and O_NOCTTY keeps a terminal device
  // from becoming the controlling one.
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) return false;
  struct stat fs {};
  // Checked on the open descriptor, because a link's target has not been tested for its type yet
  // and the path may have changed since Lstat.
  if (::fstat(fd.get(), &fs) != 0 || !S_ISREG(fs.st_mode)) return false;
  // The buffer is filled at full size and cut to what was read afterwards. After a failed read it
  // still has the full size, so out means something only when true is returned.
  out.resize(max);
  size_t got = 0;
  while (got < max) {
    const ssize_t n = ::read(fd.get(), out.data() + got, max - got);
    // A read may return fewer bytes than asked for or be interrupted by a signal, so the loop goes
    // on until max bytes or the end of the file.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return true;
}

// The first name that can be read decides. If it holds no usable prose the answer is empty, and
// the later names are not tried.
scan::About selfDescription(const std::string& root) {
  for (const char* name : {"README.md", "readme.md", "Readme.md", "README", "README.txt", "README.rst"}) {
    std::string text;
    if (!readHead(root, name, kReadmeBytes, text)) continue;
    std::string says = firstProse(text);
    if (says.empty()) return {};
    return {std::move(says), name};
  }
  return {};
}

bool skipLine(std::string_view l) {
  // List marks are matched with their space, so a line such as "**Fast** and small" still counts
  // as prose.
  for (std::string_view p : {"#", "<", ">", "- ", "* ", "+ ", "|", "---", "==="}) {
    if (l.starts_with(p)) return true;
  }
  // A badge: an image, or a linked image.
  std::string_view b = l;
  // One bracket is taken off, so a linked image that starts with "[![" is caught too, while an
  // ordinary link at the start of a line stays prose.
  if (b.starts_with("[")) b.remove_prefix(1);
  return b.starts_with("![");
}

// Prefers the saved feature document, but only if at least one feature or direct child in it is
// not inferred. Otherwise the parts are guessed from the words in the file paths and carry no
// description. Either way the three with the most files are returned.
std::vector<Part> biggestParts(const std::string& root, const std::vector<featuremap::File>& files) {
  std::vector<Part> parts;
  if (auto doc = featuremap::Load(root); doc) {
    bool declared = false;
    for (const auto& f : doc->Features) {
      if (f.Source != featuremap::kInferred) declared = true;
      for (const auto& c : f.Children) {
        if (c.Source != featuremap::kInferred) declared = true;
      }
    }
    if (declared) {
      for (const auto& f : doc->Features) {
        // Once one feature is declared, inferred ones are listed too, with Said false.
        parts.push_back({f.Name, f.Does, static_cast<int>(f.Members.size()), f.Source != featuremap::kInferred});
      }
    }
  }
  if (parts.empty() && !files.empty()) {
    std::vector<std::string> paths;
    for (const auto& f : files) paths.push_back(f.Path);
    std::vector<std::string> order;
    std::map<std::string, int> counts;
    for (const auto& s : featuremap::SliceByName(paths, {}, featuremap::DefaultOptions())) {
      if (s.Name.starts_with("rest:")) continue;
      // Slices are merged under the part of their name before the first slash: "pay/api" with 4
      // files and "pay/db" with 3 become "pay" with 7. A name without a slash is used whole.
      const std::string key = s.Name.substr(0, s.Name.find('/'));
      // The map is sorted by name, so order remembers first appearance; the stable sort below then
      // keeps that order between parts of equal size.
      if (!counts.contains(key)) order.push_back(key);
      counts[key] += static_cast<int>(s.Members.size());
    }
    for (const auto& k : order) parts.push_back({k, "", counts[k], false});
  }
  std::stable_sort(parts.begin(), parts.end(), [](const Part& a, const Part& b) { return a.Files > b.Files; });
  if (parts.size() > kMaxParts) parts.resize(kMaxParts);
  return parts;
}

// Estimates the source's size from file sizes alone, without reading the files. Dependency paths,
// files of no known language and links are left out.
void sourceTokens(const std::string& root, scan::Tokens& t) {
  base::WalkRelative(
      root, [](const std::string& rel) { return !importer::IsDependencyPath(rel); },
      [&](const std::string& rel) {
        if (langs::ForPath(rel).empty()) return;
        auto st = base::Lstat(root + "/" + rel);
        if (!st || !st->is_regular) return;
        // Four bytes to a token, rounded up for each file: 5 bytes count as 2 tokens.
        t.Source += (st->size + 3) / 4;
        ++t.Files;
      });
}

}  // namespace

double Tokens::Ratio() const {
  // Zero stands for "no ratio" and also keeps the division below from a zero divisor.
  if (Source == 0 || Map == 0) return 0;
  return static_cast<double>(Source) / static_cast<double>(Map);
}

std::string clean(std::string_view in) {
  // Links become their text.
  std::string s;
  for (size_t i = 0; i < in.size();) {
    if (in[i] == '[') {
      const size_t close = in.find("](", i + 1);
      const size_t nl = in.find('[', i + 1);
      // Another opening bracket before the "](" means this one does not start the link. It is
      // copied as text and the inner link is handled on its own turn: "[a [b](c)" becomes "[a b".
      if (close != std::string_view::npos && (nl == std::string_view::npos || nl > close)) {
        const size_t end = in.find(')', close + 2);
        if (end != std::string_view::npos) {
          s.append(in.substr(i + 1, close - i - 1));
          i = end + 1;
          continue;
        }
      }
    }
    s.push_back(in[i++]);
  }
  // Tags go.
  std::string t;
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '<') {
      const size_t end = s.find('>', i + 1);
      // A "<" that is never closed is kept as ordinary text.
      if (end != std::string::npos) {
        i = end + 1;
        continue;
      }
    }
    t.push_back(s[i++]);
  }
  // Emphasis and code marks go; white space runs become one space.
  std::string u;
  bool space = false;
  for (char c : t) {
    // These marks go wherever they stand, also inside a word: snake_case becomes snakecase.
    if (c == '*' || c == '_' || c == '`') continue;
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      space = true;
      continue;
    }
    // The space is written only when another character follows and something came before, so white
    // space at both ends disappears.
    if (space && !u.empty()) u.push_back(' ');
    space = false;
    u.push_back(c);
  }
  // Too short to say anything, so the caller gets an empty string instead.
  if (u.size() < kMinProse) return "";
  if (base::RuneCount(u) <= kMaxProseRunes) return u;
  size_t cut = 0;
  // Moves one rune at a time: after the lead byte it steps over the UTF-8 continuation bytes
  // (10xxxxxx), so the cut never splits a character.
  for (size_t runes = 0; cut < u.size() && runes < kMaxProseRunes; ++runes) {
    ++cut;
    while (cut < u.size() && (static_cast<unsigned char>(u[cut]) & 0xC0) == 0x80) ++cut;
  }
  std::string head = u.substr(0, cut);
  const size_t stop = head.find_last_of(".!?");
  // Ends at the last full stop, "!" or "?" if that is far enough in, else at the last space, else
  // right at the limit. The last two add an ellipsis, so the result has at most 241 runes.
  if (stop != std::string::npos && stop > kMinProse) return head.substr(0, stop + 1);
  const size_t sp = head.rfind(' ');
  if (sp != std::string::npos && sp > kMinProse) return head.substr(0, sp) + "…";
  return head + "…";
}

std::string firstProse(std::string_view text) {
  std::vector<std::string> para;
  bool fenced = false;
  for (const std::string_view raw : base::SplitLines(text)) {
    const std::string line = base::TrimSpace(raw);
    // A fence line toggles the state but does not end a paragraph already begun, so text directly
    // before and after a code block is joined.
    if (line.starts_with("```") || line.starts_with("~~~")) {
      fenced = !fenced;
      continue;
    }
    if (fenced) continue;
    if (line.empty() || skipLine(line)) {
      // Blank and skipped lines are passed over until prose has been found; after that the first
      // of them ends the paragraph.
      if (!para.empty()) break;
      continue;
    }
    para.push_back(line);
  }
  std::string joined;
  for (const auto& l : para) {
    if (!joined.empty()) joined.push_back(' ');
    joined += l;
  }
  return clean(joined);
}

// Renders the whole document and counts four bytes to a token, rounded up. The text contains the
// token line too, so the result depends on the Tokens the document holds at the time.
int64_t MeasureMap(const Document& doc) { return (static_cast<int64_t>(Markdown(doc).size()) + 3) / 4; }

// Only a failed import or a failed Blocks call fails the build. A failed grouping becomes a note,
// and other failures leave their field empty. The summarizer may be null, which means no grouping
// was asked for.
Result<Document> Build(const Context& ctx, importer::Service& svc, const std::string& root, std::string depth,
                       int budget, base::Duration timeout, digest::Summarizer* summarizer) {
  if (depth.empty()) depth = kDefaultDepth;
  if (budget <= 0) budget = kDefaultBudget;
  auto first = svc.Import(ctx, root);
  if (!first) return Fail(first.error());
  importer::Map map = std::move(*first);
  std::vector<std::string> notes;
  descend(ctx, svc, root, depth, budget, timeout, map, notes);
  auto blocks = svc.Blocks(ctx, root);
  if (!blocks) return Fail(blocks.error());
  if (map.Truncated > 0) {
    notes.push_back(fmt::format("{} nodes are not on this map: one expansion hit the {}-node cap", map.Truncated,
                                importer::Service::kExpandCap));
  }
  // Collected before the map is moved into the document, and used again below to decide whether
  // imports are read.
  std::set<std::string> langs;
  for (const auto& n : map.Nodes) {
    if (!n.Lang.empty()) langs.insert(n.Lang);
  }
  Document doc;
  doc.Root = root;
  doc.Depth = depth;
  doc.Languages.assign(langs.begin(), langs.end());
  doc.Map = std::move(map);
  doc.Blocks = std::move(*blocks);
  doc.Notes = std::move(notes);
  if (summarizer != nullptr) {
    std::set<std::string> pkgs;
    for (const auto& n : doc.Map.Nodes) {
      // Counted by path, so two package nodes for the same folder are one package here.
      if (n.Level == "pkg") pkgs.insert(n.Path);
    }
    if (pkgs.size() < 2) {
      doc.Notes.emplace_back("not grouped: this repository is one package, and subsystems are groups of packages");
    } else if (auto groups = digest::Subsystems(ctx, *summarizer, doc.Map); groups) {
      doc.Groups = std::move(*groups);
    } else {
      doc.Notes.push_back("grouping failed: " + groups.error().Message());
    }
  }
  doc.Actions = actions::Find(root);
  doc.About = selfDescription(root);
  std::vector<featuremap::File> files;
  if (auto got = featuremap::Collect(ctx, root); got) files = std::move(*got);
  const bool reads = langs.contains("ts") || langs.contains("go") || langs.contains("python");
  if (reads && !files.empty()) {
    if (auto graph = featuremap::Imports(ctx, root, files); graph) {
      std::set<std::string> doors;
      for (const auto& [path, ds] : graph->doors) doors.insert(ds.begin(), ds.end());
      doc.Outward.assign(doors.begin(), doors.end());
      // Set only when the import graph was read. It lets doorParagraph tell "read, and nothing
      // found" from "not read".
      doc.OutwardRead = true;
    }
  }
  doc.Parts = biggestParts(root, files);
  sourceTokens(root, doc.Tokens);
  // Comes last because it renders the document: a field changed later makes the figure stale, so
  // Run measures again after adding a note.
  doc.Tokens.Map = MeasureMap(doc);
  return doc;
}

}  // namespace qvl::scan
