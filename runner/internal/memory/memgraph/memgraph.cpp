// Collecting notes, parsing them, and drawing their links and mentions.
#include "runner/internal/memory/memgraph/memgraph.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "platform/base/beneath.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json_fields.hpp"
#include "platform/base/lazy_regex.hpp"
#include "platform/base/lines.hpp"
#include "platform/base/readpieces.hpp"
#include "platform/base/text.hpp"

namespace qvl::memgraph {

namespace {

// Turns note files on disk into a graph of notes and the references between them. A scan lists
// folders, reads each file through a descriptor opened beneath its root, and hands the text to the
// parser for its kind, which fills a note from front matter and file name. Build then sorts and
// caps the notes, indexes them by the names others use for them, and searches their texts for
// references to turn into edges. Trim cuts a finished graph down by kind and connectedness, and
// the JSON functions write the result out. Scans skip what they can't read.
constinit const base::LazyRegex kWikiLink(R"(\[\[([^\]\|#\n]+))");
constinit const base::LazyRegex kTaskKey(R"(\b((?:QVL|AGT|TASK)-\d+)\b)");
// Group 1 must be exactly four digits ending at a word boundary, so "decision 42" and "decision
// 00421" match nothing. The (?i) flag lets capitalised forms match too.
constinit const base::LazyRegex kDecisionNumber(
    "(?i)(?:decisions/|\xD1\x80\xD0\xB5\xD1\x88\xD0\xB5\xD0\xBD\xD0\xB8"
    "[\xD0\xB5\xD1\x8F\xD1\x8E\xD0\xB9]\\s+|decision\\s+)(\\d{4})\\b");
// Takes the number from a decision's file name: "0042-use-queues" gives "0042", while "042-x"
// gives no match and so no key.
constinit const base::LazyRegex kLeadingNumber(R"(^(\d{4}))");

// The file's name without its extension (from the name's last dot on).
std::string baseName(std::string_view path) {
  std::string name = base::Base(path);
  name.resize(name.size() - base::Ext(name).size());
  return name;
}

std::string field(const FrontMatter& f, const std::string& key) {
  auto it = f.fields.find(key);
  return it == f.fields.end() ? std::string() : it->second;
}

// The first "# " line of a text, trimmed; "" when there is none.
std::string firstHeading(std::string_view text) {
  for (std::string_view line : base::SplitLines(text)) {
    if (line.size() >= 2 && line[0] == '#' && (line[1] == ' ' || line[1] == '\t')) {
      return base::TrimSpace(line.substr(2));
    }
  }
  return "";
}

struct File {
  std::string name;
  std::string text;
  int64_t at = 0;
};

// Reads `rel` beneath `root` when it is a regular file of 1 to
// kMaxNoteBytes bytes.
std::optional<File> readNote(const std::string& root, const std::string& rel) {
  auto fd = base::OpenBeneath(root, rel, O_RDONLY);
  if (!fd) return std::nullopt;
  struct stat st{};
  // The checks go through the open descriptor, not the path, so they describe the same file that
  // is read below even if the name is replaced meanwhile.
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // The test for less than 1 comes first, so the cast to unsigned never sees a negative size.
  if (st.st_size < 1 || uint64_t(st.st_size) > kMaxNoteBytes) return std::nullopt;
  File f;
  f.at = st.st_mtim.tv_sec;
  f.text.reserve(size_t(st.st_size));
  auto r = base::ReadPieces(fd->get(), rel, [&](std::string_view piece) -> Result<> {
    // A file that grew while it was read is oversized all the same.
    if (f.text.size() + piece.size() > kMaxNoteBytes) return Fail(Error("oversized"));
    f.text.append(piece);
    return Ok();
  });
  // The text can still be empty here when the file was emptied after its size was taken; it is
  // dropped like any empty file.
  if (!r || f.text.empty()) return std::nullopt;
  return f;
}

// The readable `*.md` files directly in `sub` beneath `root` ("" for the
// root itself), in name order.
std::vector<File> notesIn(const std::string& root, const std::string& sub) {
  std::vector<File> out;
  auto dir = base::OpenBeneath(root, sub, O_RDONLY | O_DIRECTORY);
  if (!dir) return out;
  auto names = base::NamesAt(dir->get());
  if (!names) return out;
  for (const auto& name : *names) {
    if (!base::HasSuffix(name, ".md")) continue;
    // Only a scan of the root itself, as for agent memory, skips the index file. In a repository's
    // subfolder a file of that name is read like the others.
    if (sub.empty() && base::EqualFoldASCII(name, "MEMORY.md")) continue;
    auto f = readNote(root, sub.empty() ? name : sub + "/" + name);
    if (!f) continue;
    // The bare name is kept, not the relative path; callers join it to their own folder to build
    // the note's path.
    f->name = name;
    out.push_back(std::move(*f));
  }
  return out;
}

}  // namespace

FrontMatter Front(std::string_view text) {
  FrontMatter out;
  constexpr std::string_view kOpen = "---\n";
  if (!base::HasPrefix(text, kOpen)) {
    out.body = std::string(text);
    return out;
  }
  // For "---\nid: 7\n---\n\nB" the opening takes 4 bytes and the match is at 9, so the block is
  // the 5 bytes "id: 7". The body starts at 13, past the "\n---", and loses its leading newlines
  // to become "B".
  const size_t end = text.find("\n---", kOpen.size());
  if (end == std::string_view::npos) {
    out.body = std::string(text);
    return out;
  }
  std::string_view block = text.substr(kOpen.size(), end - kOpen.size());
  std::string_view body = text.substr(end + 4);
  while (!body.empty() && body.front() == '\n') body.remove_prefix(1);
  out.body = std::string(body);
  for (const auto& line : base::Split(block, "\n")) {
    const std::string trimmed = base::TrimSpace(line);
    const size_t colon = trimmed.find(':');
    if (colon == std::string::npos || base::HasPrefix(trimmed, "-")) continue;
    std::string key = base::TrimSpace(std::string_view(trimmed).substr(0, colon));
    const std::string raw = base::TrimSpace(std::string_view(trimmed).substr(colon + 1));
    std::string_view value = raw;
    while (!value.empty() && (value.front() == '"' || value.front() == '\'')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '"' || value.back() == '\'')) value.remove_suffix(1);
    // A key without a value, such as the "meta:" that opens a nested block, makes no field, and it
    // doesn't erase a value set earlier.
    if (value.empty()) continue;
    // An indented line belongs to a nested block: it fills a key that no
    // line of the top level has set.
    const bool indented = !line.empty() && base::IsSpace(base::DecodeRune(line).first);
    if (indented && out.fields.contains(key)) continue;
    // A top-level line overwrites whatever is there, so the last top-level value wins, even over
    // an indented one read before it. Among indented lines the first wins.
    out.fields[key] = std::string(value);
  }
  return out;
}

std::string Norm(std::string_view name) {
  std::string s = base::ToLower(base::TrimSpace(name));
  // Lower-casing has come first, so ".MD" is cut as well. One suffix goes, not all: "notes.md.md"
  // becomes "notes.md".
  if (base::HasSuffix(s, ".md")) s.resize(s.size() - 3);
  for (char& c : s) {
    if (c == '_' || c == ' ') c = '-';
  }
  return s;
}

std::string ProjectLabel(std::string_view project) {
  while (!project.empty() && project.front() == '-') project.remove_prefix(1);
  while (!project.empty() && project.back() == '-') project.remove_suffix(1);
  auto parts = base::Split(project, "-");
  // "-home-alice" leaves two parts, "home" and "alice", and is labelled "home";
  // "-home-alice-src-shop" leaves four and gives "shop". An empty name ends here too, so the last
  // part below always exists.
  if (parts.size() <= 2) return "home";
  return parts.back();
}

Note ParseMemory(const std::string& project, const std::string& path, std::string_view text, int64_t at) {
  FrontMatter f = Front(text);
  const std::string name = field(f, "name");
  const std::string base = baseName(path);
  Note n;
  // The id comes from the file name, while the key below prefers the `name` field. Build indexes a
  // memory note under both, so a link may use either.
  n.ID = "memory:" + project + "/" + base;
  n.Kind = std::string(kMemory);
  n.Title = firstHeading(f.body);
  if (n.Title.empty()) n.Title = name.empty() ? base : name;
  n.Summary = field(f, "description");
  n.Type = field(f, "type");
  n.Project = project;
  n.Path = path;
  n.At = at;
  n.Key = name.empty() ? base : name;
  // The body is moved out last because the title above is read from it. The front matter isn't
  // part of the text, but the description is still searched, by way of the summary.
  n.Text = std::move(f.body);
  return n;
}

Note ParseDecision(const std::string& path, std::string_view text, int64_t at) {
  FrontMatter f = Front(text);
  const std::string base = baseName(path);
  Note n;
  n.Key = field(f, "id");
  if (n.Key.empty()) {
    // Without an `id` field or four leading digits the key stays empty. Such a decision is still a
    // node, but Build leaves it out of its table, so no mention can reach it.
    if (auto m = kLeadingNumber->FindSubmatch(base)) n.Key = (*m)[1];
  }
  n.Title = field(f, "title");
  if (n.Title.empty()) n.Title = firstHeading(f.body);
  if (n.Title.empty()) n.Title = base;
  n.ID = "decision:" + base;
  n.Kind = std::string(kDecision);
  n.Path = path;
  n.At = at;
  // The whole text is kept, front matter included, so a task key or decision number written in a
  // field also counts as a mention.
  n.Text = std::string(text);
  return n;
}

Note ParseTask(const std::string& path, std::string_view text, int64_t at) {
  FrontMatter f = Front(text);
  std::string key = field(f, "id");
  if (key.empty()) key = baseName(path);
  Note n;
  // The key is the id, so two files with the same `id` field become two notes with one id. Build
  // and Trim both have to cope with that.
  n.ID = "task:" + key;
  n.Kind = std::string(kTask);
  n.Title = field(f, "title");
  if (n.Title.empty()) n.Title = key;
  n.Key = std::move(key);
  n.Path = path;
  n.At = at;
  n.Text = std::string(text);
  return n;
}

std::vector<std::string> MemoryDirs(const std::string& home) {
  std::vector<std::string> out;
  if (home.empty()) return out;
  const std::string projects = base::Join(home, ".claude", "projects");
  auto entries = base::ReadDir(projects);
  if (!entries) return out;
  for (const auto& e : *entries) {
    const std::string dir = base::Join(projects, e.name, "memory");
    if (auto st = base::Stat(dir); st && st->is_dir) out.push_back(dir);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<Note> ScanAgentMemory(const std::string& home) {
  std::vector<Note> out;
  for (const auto& dir : MemoryDirs(home)) {
    // The project is the folder above "memory": ".claude/projects/-home-a/memory" gives "-home-a".
    const std::string project = base::Base(base::Dir(dir));
    for (auto& f : notesIn(dir, "")) {
      out.push_back(ParseMemory(project, base::Join(dir, f.name), f.text, f.at));
    }
  }
  return out;
}

std::vector<Note> ScanRepo(const std::string& repo) {
  std::vector<Note> out;
  if (repo.empty()) return out;
  // The root passed is the repository, not the notes folder, so a `.quorvel/decisions` that is
  // itself a link out of the repository isn't opened.
  for (auto& f : notesIn(repo, ".quorvel/decisions")) {
    out.push_back(ParseDecision(base::Join(repo, ".quorvel", "decisions", f.name), f.text, f.at));
  }
  for (auto& f : notesIn(repo, ".quorvel/tasks")) {
    out.push_back(ParseTask(base::Join(repo, ".quorvel", "tasks", f.name), f.text, f.at));
  }
  return out;
}

std::vector<Note> ScanNotes(const std::string& home, const std::vector<std::string>& repos) {
  std::vector<Note> notes = ScanAgentMemory(home);
  std::unordered_set<std::string> seen;
  for (const auto& r : repos) {
    if (r.empty()) continue;
    std::string clean = base::Clean(r);
    // Comparing cleaned paths makes "/ws/shop" and "/ws/shop/./" one repository. Reading it twice
    // would put each of its notes into the list twice.
    if (!seen.insert(clean).second) continue;
    for (auto& n : ScanRepo(clean)) notes.push_back(std::move(n));
  }
  return notes;
}

Graph Scan(const std::string& home, const std::vector<std::string>& repos) { return Build(ScanNotes(home, repos)); }

Graph Build(std::vector<Note> notes) {
  Graph g;
  const auto byID = [](const Note& a, const Note& b) { return a.ID < b.ID; };
  // Id order decides more than the output: it settles which note wins a shared name in the tables
  // below, and which stays when times are equal at the cut.
  std::stable_sort(notes.begin(), notes.end(), byID);
  if (notes.size() > kMaxNotes) {
    // The sort is stable and follows the one by id, so notes of the same second stay in id order
    // and the cut gives the same result for the same notes. The third sort restores id order for
    // the survivors.
    std::stable_sort(notes.begin(), notes.end(), [](const Note& a, const Note& b) { return a.At > b.At; });
    notes.resize(kMaxNotes);
    std::stable_sort(notes.begin(), notes.end(), byID);
    g.Truncated = true;
  }

  // Lookup tables, by index into `notes`.
  std::unordered_map<std::string, std::unordered_map<std::string, size_t>> per_project;
  std::unordered_map<std::string, size_t> global;
  std::unordered_map<std::string, std::vector<size_t>> decisions;
  std::unordered_map<std::string, size_t> tasks;
  // The tables hold positions in `notes`, so from here on the vector must not be sorted, resized
  // or moved from until the edges are drawn.
  for (size_t i = 0; i < notes.size(); ++i) {
    const Note& n = notes[i];
    if (n.Kind == kMemory) {
      const size_t slash = n.ID.rfind('/');
      for (const std::string& k : {Norm(n.Key), Norm(std::string_view(n.ID).substr(slash + 1))}) {
        // Within a project the later note takes a shared name, while in the global table emplace
        // keeps the first. With shared_note in projects "-b" and "-c", a link from a third project
        // therefore reaches the one in "-b".
        per_project[n.Project][k] = i;
        global.emplace(k, i);
      }
    } else if (n.Kind == kDecision) {
      // One number may belong to several decisions, so each keeps a list and a mention points at
      // all of them.
      if (!n.Key.empty()) decisions[n.Key].push_back(i);
    } else if (n.Kind == kTask) {
      tasks[n.Key] = i;
    }
  }

  // The views point into the ids of `notes`, which stay in place until the last edge is drawn.
  std::set<std::pair<std::string_view, std::string_view>> drawn;
  const auto add = [&](size_t from, size_t to, std::string_view kind) {
    // Two task files may carry one key in their `id` field, and so one id:
    // an edge between them would point from an id to itself.
    if (notes[from].ID == notes[to].ID) return;
    // One edge is kept per ordered pair, however often the text repeats the reference. The
    // opposite direction is a different pair and may exist beside it.
    if (!drawn.emplace(notes[from].ID, notes[to].ID).second) return;
    g.Edges.push_back(Edge{.From = notes[from].ID, .To = notes[to].ID, .Kind = std::string(kind)});
  };
  for (size_t i = 0; i < notes.size(); ++i) {
    const Note& n = notes[i];
    if (n.Kind == kMemory) {
      const auto& own = per_project[n.Project];
      for (const auto& m : kWikiLink->FindAllSubmatch(n.Text)) {
        // The pattern stops at "]", "|" or "#", so "[[Deploy Steps|the steps]]" looks up
        // "deploy-steps" and "[[shared_note#part]]" looks up "shared-note".
        const std::string target = Norm(m[1]);
        // A note of the same project goes before one of that name elsewhere; the global table is
        // asked only when the project has none.
        if (auto it = own.find(target); it != own.end()) {
          add(i, it->second, kLink);
        } else if (auto gt = global.find(target); gt != global.end()) {
          add(i, gt->second, kLink);
        }
      }
    }
    // The newline keeps the two parts from running together: a text ending in "QVL-1" and a
    // summary starting with "7" would otherwise read as QVL-17.
    const std::string text = n.Text + "\n" + n.Summary;
    for (const auto& m : kTaskKey->FindAllSubmatch(text)) {
      if (auto it = tasks.find(m[1]); it != tasks.end()) add(i, it->second, kMentions);
    }
    for (const auto& m : kDecisionNumber->FindAllSubmatch(text)) {
      if (auto it = decisions.find(m[1]); it != decisions.end()) {
        for (size_t d : it->second) add(i, d, kMentions);
      }
    }
  }
  // Targets were found in the order the text names them, so the edges of one note still need
  // sorting by target.
  std::stable_sort(g.Edges.begin(), g.Edges.end(), [](const Edge& a, const Edge& b) {
    return a.From != b.From ? a.From < b.From : a.To < b.To;
  });
  g.Nodes = std::move(notes);
  return g;
}

Graph Graph::Trim(const std::vector<std::string>& kinds, int limit) const {
  std::unordered_set<std::string> want;
  // When all the given kinds are blank, `want` stays empty, which below means every kind.
  for (const auto& k : kinds) {
    if (std::string t = base::TrimSpace(k); !t.empty()) want.insert(std::move(t));
  }
  std::unordered_map<std::string_view, size_t> degree;
  for (const auto& n : Nodes) {
    if (want.empty() || want.contains(n.Kind)) degree.emplace(n.ID, 0);
  }
  for (const auto& e : Edges) {
    auto from = degree.find(e.From);
    auto to = degree.find(e.To);
    // An edge counts only if both ends are of a wanted kind, so links to notes that are filtered
    // out don't raise a note's rank.
    if (from == degree.end() || to == degree.end()) continue;
    ++from->second;
    ++to->second;
  }
  std::vector<const Note*> kept;
  for (const auto& n : Nodes) {
    if (degree.contains(n.ID)) kept.push_back(&n);
  }
  Graph out;
  out.Truncated = Truncated;
  // A limit of zero or less means no limit, and one equal to the number of notes cuts nothing and
  // leaves the flag alone.
  if (limit > 0 && size_t(limit) < kept.size()) {
    // Higher degree goes first, then the newer note, and the stable sort leaves full ties in id
    // order. Every id looked up has an entry already, so the [] here never inserts while sorting.
    std::stable_sort(kept.begin(), kept.end(), [&](const Note* a, const Note* b) {
      const size_t da = degree[a->ID], db = degree[b->ID];
      return da != db ? da > db : a->At > b->At;
    });
    kept.resize(size_t(limit));
    std::stable_sort(kept.begin(), kept.end(), [](const Note* a, const Note* b) { return a->ID < b->ID; });
    out.Truncated = true;
  }
  std::unordered_set<std::string_view> ids;
  for (const Note* n : kept) {
    ids.insert(n->ID);
    out.Nodes.push_back(*n);
  }
  for (const auto& e : Edges) {
    // Filtering in place of rebuilding keeps the edges in their sorted order, and drops those
    // whose other end fell to the limit.
    if (ids.contains(e.From) && ids.contains(e.To)) out.Edges.push_back(e);
  }
  return out;
}

namespace {

// The text has no entry here, which is what keeps note contents out of the JSON. A field added to
// the struct stays out as well until it is listed.
constexpr auto kNoteFields = base::JsonFields(
    base::Key("id", &Note::ID), base::Key("kind", &Note::Kind), base::Key("title", &Note::Title),
    base::OmitEmpty("summary", &Note::Summary), base::OmitEmpty("type", &Note::Type),
    base::OmitEmpty("project", &Note::Project), base::Key("path", &Note::Path), base::OmitEmpty("at", &Note::At),
    base::OmitEmpty("key", &Note::Key));
constexpr auto kEdgeFields =
    base::JsonFields(base::Key("from", &Edge::From), base::Key("to", &Edge::To), base::Key("kind", &Edge::Kind));

}  // namespace

base::Json ToJson(const Note& n) { return base::EncodeFields(n, kNoteFields); }

base::Json ToJson(const Edge& e) { return base::EncodeFields(e, kEdgeFields); }

base::Json ToJson(const Graph& g) {
  // Starting from explicit arrays makes an empty graph give "[]" for nodes and edges.
  base::Json nodes = base::Json::array();
  for (const auto& n : g.Nodes) nodes.push_back(ToJson(n));
  base::Json edges = base::Json::array();
  for (const auto& e : g.Edges) edges.push_back(ToJson(e));
  base::Json j = base::Json::object();
  j["nodes"] = std::move(nodes);
  j["edges"] = std::move(edges);
  j["truncated"] = g.Truncated;
  return j;
}

}  // namespace qvl::memgraph
