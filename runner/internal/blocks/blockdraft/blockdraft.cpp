/*
 * Looks through a directory for things that could become blocks, Go functions and package.json
 * scripts, and prints them as ranked drafts. Scan takes its paths from git, or from a folder walk
 * when git fails, then groups Go files by folder and reads each group and each package file into
 * drafts. Drafts are checked, ranked and counted before the status and query filters, the sort and
 * the limit apply, so the counts cover more than what is shown. Trouble with a single file or
 * draft becomes an issue beside the result; Run turns it all into text or JSON.
 */
#include "runner/internal/blocks/blockdraft/blockdraft.hpp"

#include <algorithm>
#include <ostream>
#include <set>

#include <fmt/format.h>

#include "core/schema/laws.hpp"
#include "platform/base/beneath.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json_fields.hpp"
#include "platform/base/json_map.hpp"
#include "platform/base/text.hpp"
#include "platform/base/tree.hpp"
#include "platform/flag/flag.hpp"
#include "platform/term/term.hpp"
#include "runner/internal/git/gitrun/gitrun.hpp"

namespace qvl::blockdraft {

namespace {

using base::Json;

// Taken when the limit given to Scan is zero or negative, which is what Run passes on for such a
// --limit.
constexpr int kDefaultLimit = 60;

// The result is a view into s, so the text behind it must outlive it.
std::string_view trimDots(std::string_view s, bool left, bool right) {
  while (left && s.starts_with('.')) s.remove_prefix(1);
  while (right && s.ends_with('.')) s.remove_suffix(1);
  return s;
}

// Folders no draft is looked for in, besides every folder whose name
// begins with ".".
const std::set<std::string_view, std::less<>> kSkipped = {"node_modules", "vendor",   "testdata", "dist",
                                                          "build",        "target",   "out",      "coverage"};

// Shared by walkFiles and sourceSurface, so both ways of listing leave out the same folders.
bool skippedFolder(std::string_view name) { return name.starts_with('.') || kSkipped.contains(name); }

std::string_view baseName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// A path without a slash gives ".", which sourceSurface tests for and Scan uses as the key of the
// root's own package.
std::string dirOf(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string(".") : std::string(path.substr(0, slash));
}

bool goFile(std::string_view path) {
  const std::string_view name = baseName(path);
  return name.size() > 2 && name.ends_with(".go") && !name.ends_with("_test.go");
}

bool packageFile(std::string_view path) { return baseName(path) == "package.json"; }

// The candidate paths git lists: tracked and untracked files that are not
// ignored. Pathspecs are read literally by the one git runner, so the
// listing is whole and the Go files and package files of the source surface
// are picked from it as it streams; no more than kMaxPaths are kept, and
// `cut` says that the listing went on past them. A folder left out of the
// surface takes no room: a working copy that tracks its vendored or
// installed packages still has its own files read.
bool gitFiles(const std::string& root, std::vector<std::string>& paths, bool& cut) {
  // Holds the start of a path that a chunk cut in two: "a.go", NUL, "b" and then ".go", NUL give
  // a.go and b.go.
  std::string pending;
  // Returns false only when a wanted path comes after the list is full, so a listing of exactly
  // kMaxPaths wanted files is not marked as cut.
  auto keep = [&](std::string_view path) {
    if (path.empty() || !(goFile(path) || packageFile(path)) || !sourceSurface(path)) return true;
    if (paths.size() >= kMaxPaths) {
      cut = true;
      return false;
    }
    paths.emplace_back(path);
    return true;
  };
  const gitrun::OutputSink sink = [&](std::string_view chunk) {
    pending.append(chunk);
    size_t start = 0;
    // Each path ends at a NUL. The used bytes are erased once after the loop, not once per path,
    // which would shift the rest of the buffer every time.
    for (size_t nul = pending.find('\0'); nul != std::string::npos; nul = pending.find('\0', start)) {
      if (!keep(std::string_view(pending).substr(start, nul - start))) return false;
      start = nul + 1;
    }
    pending.erase(0, start);
    // A path is at most a few kilobytes; anything longer is not a listing.
    return pending.size() <= 65536;
  };
  // With -z git ends paths with NUL and does not quote them, so a line feed or an odd character in
  // a name cannot split or change a path.
  auto run = gitrun::gitExecStream(Context::Background(), root, std::chrono::seconds(20), {},
                                   {"ls-files", "-z", "--cached", "--others", "--exclude-standard"}, sink);
  // Drops the paths gathered so far, so the folder walk that Scan falls back to starts from an
  // empty list and lists nothing twice.
  if (!run) {
    paths.clear();
    cut = false;
    return false;
  }
  // Takes a last path that came without its NUL. After a cut the leftover bytes are beyond the
  // limit and are not looked at.
  if (!cut && !pending.empty()) (void)keep(pending);
  return true;
}

// Returned by the walk's callback to end it early; walkFiles turns it back into success.
constexpr Sentinel kWalkFull{"walk full"};

// The files below the root in lexical order, hidden and skipped folders
// left out, at most kMaxPaths of them.
qvl::Result<> walkFiles(const std::string& root, std::vector<std::string>& paths, Result& out) {
  std::string_view bare = root;
  while (bare.size() > 1 && bare.ends_with('/')) bare.remove_suffix(1);
  // Cut from each path to make it relative to the root: with root "/repo/", "/repo/src/a.go"
  // becomes "src/a.go", the form git gives as well.
  const std::string prefix = std::string(bare) + "/";
  size_t seen = 0;
  auto walked = base::WalkNoFollow(
      root,
      [&](const base::WalkEntry& e) -> qvl::Result<base::WalkNext> {
        // The root is let through before its name is judged; otherwise a root called "build" or
        // ".work" would be skipped whole.
        if (e.path == root) return base::WalkNext::kContinue;
        if (e.info.is_dir) return skippedFolder(base::Base(e.path)) ? base::WalkNext::kSkipDir : base::WalkNext::kContinue;
        // Counts every entry that is not a folder, whatever its name, while gitFiles counts only
        // the Go and package files it keeps.
        if (++seen > kMaxPaths) {
          out.issues.push_back(fmt::format("scan stopped at {} files; the rest was not read", kMaxPaths));
          return Fail(Error(kWalkFull));
        }
        if (e.path.starts_with(prefix)) paths.push_back(e.path.substr(prefix.size()));
        return base::WalkNext::kContinue;
      },
      [](const std::string&, const Error&) -> qvl::Result<> { return {}; });
  // A full walk is a normal end: the paths gathered stay and the issue is already noted. Other
  // errors are passed on.
  if (!walked && !Is(walked.error(), kWalkFull)) return Fail(walked.error());
  return {};
}

// The first line of an error message, as a decoder's message is shown.
std::string firstLineOf(const Error& e) { return firstLine(e.Message()); }

// The package file's own two keys: an exact key first, else one in
// another letter case.
const Json* packageKey(const Json& doc, std::string_view key) {
  if (const Json* exact = doc.find(key)) return exact;
  return base::Field(doc, key);
}

// The command is not examined: each script is an effect with no inputs and one boolean output. For
// script "test:unit" of package "app" in web/package.json, the id is "script.app.test.unit" and
// the entrypoint "./web/package.json#scripts.test:unit".
model::BlockDef scriptDefinition(const std::string& file, const std::string& pkg, const std::string& script,
                                 const std::string& command) {
  model::BlockDef d;
  d.id = safeID({"script", pkg, script});
  d.name = pkg + ":" + script;
  d.version = "0.1.0";
  d.category = "resource";
  d.kind = "compute";
  d.side = "effect";
  model::Port ok;
  ok.name = "ok";
  ok.type = "boolean";
  d.outputs = std::vector<model::Port>{ok};
  d.cost.model = "free";
  d.cost.notes = "unpriced draft";
  d.language = "shell";
  d.entrypoint = "./" + file + "#scripts." + script;
  d.capabilities.push_back({.effect = "shell.local", .scope = "", .notes = "runs: " + command});
  return d;
}

// A status that no draft has is missing from the map, and reads as 0 here.
int64_t count(const std::map<std::string, int64_t>& counts, const std::string& key) {
  auto it = counts.find(key);
  return it == counts.end() ? 0 : it->second;
}

// Go's fmt width for text: characters, not bytes.
std::string padded(std::string_view s, size_t width) {
  size_t chars = 0;
  // Counts the bytes that do not continue a UTF-8 sequence, so a two-byte letter is one character.
  // Text already as wide as the column is neither padded nor cut.
  for (unsigned char c : s) chars += (c & 0xC0) != 0x80;
  std::string out(s);
  if (chars < width) out.append(width - chars, ' ');
  return out;
}

constexpr std::string_view kUsage =
    "usage: qvl blocks drafts [--status pure|effect|unmapped] [--limit N] [--json]\n"
    "                         [query...]\n"
    "\n"
    "  what in this directory could already be a block: exported Go functions and\n"
    "  package.json scripts, with typed ports and a side that is proven or admitted\n"
    "  unknown. Reads syntax only; runs nothing, writes nothing.\n";

}  // namespace

// The line is left out when it is 0, as it is for scripts, whose place in the file is not
// recorded.
Json ToJSON(const Source& s) {
  Json j = Json::object();
  j["path"] = s.path;
  if (s.line > 0) j["line"] = s.line;
  return j;
}

namespace {

// These tables drive the ToJSON functions for Draft and Result below: a new member appears in the
// JSON only once it is listed here.
constexpr auto kDraftFields = base::JsonFields(
    base::Key("id", &Draft::id), base::Key("origin", &Draft::origin), base::Key("status", &Draft::status),
    base::Key("why", &Draft::why), base::OmitEmpty("unknowns", &Draft::unknowns), base::Key("source", &Draft::source),
    base::OmitEmpty("doc", &Draft::doc), base::Key("definition", &Draft::definition), base::Key("rank", &Draft::rank));
constexpr auto kResultFields =
    base::JsonFields(base::Key("drafts", &Result::drafts), base::Key("counts", &Result::counts),
                     base::Key("truncated", &Result::truncated), base::Key("issues", &Result::issues));

}  // namespace

Json ToJSON(const Draft& d) { return base::EncodeFields(d, kDraftFields); }

Json ToJSON(const Result& r) { return base::EncodeFields(r, kResultFields); }

// Joins the parts with dots, turns "/" and ":" into dots and other characters outside letters,
// digits, "-" and "_" into "_". For example {"script", "@org/web", "build:all"} gives
// "script._org.web.build.all".
std::string safeID(const std::vector<std::string>& parts) {
  std::string joined;
  for (size_t p = 0; p < parts.size(); ++p) {
    if (p > 0) joined += '.';
    const std::string& part = parts[p];
    for (size_t i = 0; i < part.size();) {
      const auto c = static_cast<unsigned char>(part[i]);
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
        joined += static_cast<char>(c);
        ++i;
        continue;
      }
      if (c == '.' || c == '/' || c == ':') {
        joined += '.';
        ++i;
        continue;
      }
      // One "_" per character: a whole UTF-8 sequence counts once, a
      // stray byte by itself.
      size_t len = 1;
      // The first byte tells how long the sequence should be; a byte that can begin none keeps
      // length 1.
      if (c >= 0xC2 && c <= 0xDF) len = 2;
      else if (c >= 0xE0 && c <= 0xEF) len = 3;
      else if (c >= 0xF0 && c <= 0xF4) len = 4;
      // The length is checked before the following bytes are read, so a sequence cut off at the
      // end of the part counts as stray bytes.
      bool whole = i + len <= part.size();
      for (size_t k = 1; whole && k < len; ++k) whole = (static_cast<unsigned char>(part[i + k]) & 0xC0) == 0x80;
      joined += '_';
      i += whole ? len : 1;
    }
  }
  std::string id(trimDots(joined, true, true));
  // Removes one dot at a time until no pair is left: "a...b" becomes "a..b", then "a.b". An empty
  // part leaves such a pair too.
  for (size_t at = id.find(".."); at != std::string::npos; at = id.find("..")) id.erase(at, 1);
  // Keeps the last 100 bytes, where the most specific part stands. The text is plain ASCII by now,
  // so no character is split; a dot at the new start is dropped, which can make the id shorter
  // than 100.
  if (id.size() > 100) id = std::string(trimDots(std::string_view(id).substr(id.size() - 100), true, false));
  return id;
}

std::string firstLine(std::string_view text) {
  const size_t nl = text.find('\n');
  return std::string(nl == std::string_view::npos ? text : text.substr(0, nl));
}

// A documented pure function with two inputs and an output scores 60 + 15 + 15 = 90. An
// undocumented effect with six inputs, an output and one unknown scores 40 + 15 - 6 - 2 = 47. The
// score may fall below zero; it only orders the list.
int64_t rank(const Draft& d) {
  int64_t score = d.status == "pure" ? 60 : d.status == "effect" ? 40 : 0;
  if (!d.doc.empty()) score += 15;
  const auto inputs = static_cast<int64_t>(d.definition.inputs.size());
  if (inputs > 0 && !d.definition.outputs.empty()) score += 15;
  if (inputs > 4) score -= 3 * (inputs - 4);
  score -= 2 * static_cast<int64_t>(d.unknowns.size());
  const std::string& name = d.definition.name;
  // Constructors, option helpers and defaults sink in the list. The origin is tested first, so a
  // script whose package name starts with "New" keeps its score.
  if (d.origin == "go-func" && (name.starts_with("New") || name.starts_with("With") || name == "Default")) score -= 40;
  return score;
}

// The words must already be in lower case, as Scan makes them, because only the draft's text is
// lowered here. Each word may match anywhere, even inside a longer word, and no words at all match
// every draft.
bool matches(const std::vector<std::string>& words, const Draft& d) {
  const std::string text =
      base::ToLower(base::Join(std::vector<std::string>{d.id, d.definition.name, d.doc, d.source.path, d.why}, " "));
  return std::all_of(words.begin(), words.end(),
                     [&](const std::string& w) { return text.find(w) != std::string::npos; });
}

// Judges only the folders, not the file's own name: "web/node_modules/x/package.json" fails at its
// second folder, while a file directly in the root always passes.
bool sourceSurface(std::string_view path) {
  const std::string dir = dirOf(path);
  if (dir == ".") return true;
  for (const auto& segment : base::Split(dir, "/")) {
    if (skippedFolder(segment)) return false;
  }
  return true;
}

// Gives the drafts and one issue, which is empty when there is nothing to report. The file is
// relative to the root and ends up as such in each draft's source.
std::pair<std::vector<Draft>, std::string> scanScripts(const std::string& root, const std::string& file) {
  auto data = base::ReadFileBeneath(root, file, kMaxFileBytes);
  if (!data) {
    // A file that is gone, too large or no regular file is passed over.
    if (Is(data.error(), ErrNotExist) || Is(data.error(), ErrTooLarge) || Is(data.error(), base::ErrNotRegular)) {
      return {};
    }
    return {{}, file + ": " + data.error().Message()};
  }
  return readScripts(file, *data);
}

// One value of the wrong type gives up the whole file with a single issue and no drafts. That is
// why the commands are all gathered before the first draft is made.
std::pair<std::vector<Draft>, std::string> readScripts(const std::string& file, std::string_view data) {
  auto doc = base::Unmarshal(data);
  if (!doc) return {{}, file + ": " + firstLineOf(doc.error())};
  if (!doc->is_object()) {
    return {{}, file + ": " + base::WrongTypeError(*doc, "packageFile", "object").Message()};
  }
  std::string name;
  if (const Json* n = packageKey(*doc, "name"); n != nullptr && !n->is_null()) {
    if (!n->is_string()) {
      return {{}, file + ": " + base::WrongTypeError(*n, "packageFile.name", "string").Message()};
    }
    name = n->as_string();
  }
  const Json* scripts = packageKey(*doc, "scripts");
  // A package file without scripts is ordinary, so it yields neither drafts nor an issue.
  if (scripts == nullptr || scripts->is_null()) return {};
  if (!scripts->is_object()) {
    return {{}, file + ": " + base::WrongTypeError(*scripts, "packageFile.scripts", "map of string").Message()};
  }
  // Sorted by script name, so the drafts come out in the same order however the file lists them.
  std::map<std::string, std::string> commands;
  for (const auto& [script, value] : scripts->as_object()) {
    if (value.is_null()) {
      // A null command is accepted as empty, and the loop below then makes no draft of it.
      commands[script] = "";
      continue;
    }
    if (!value.is_string()) {
      return {{}, file + ": " + base::WrongTypeError(value, "packageFile.scripts", "string").Message()};
    }
    commands[script] = value.as_string();
  }
  // An unnamed package takes its folder's name: "web/package.json" gives "web". In the root that
  // is ".", and safeID folds the extra dots, so script "build" gets the id "script.build".
  if (name.empty()) name = dirOf(file);
  std::vector<Draft> drafts;
  for (const auto& [script, text] : commands) {
    const std::string command(base::TrimSpace(text));
    if (command.empty()) continue;
    Draft d;
    d.definition = scriptDefinition(file, name, script, command);
    d.id = d.definition.id;
    d.origin = "package-script";
    d.status = "effect";
    d.why = "starts a process: " + command;
    d.source = {.path = file, .line = 0};
    // The command doubles as the doc, so a query can find it and rank gives it the points for a
    // documented draft: 40 + 15 = 55.
    d.doc = command;
    drafts.push_back(std::move(d));
  }
  return {std::move(drafts), ""};
}

// Fails only when the root cannot be looked up or is not a folder, or when the fallback walk
// fails. Other trouble is put in the result's issues, and the scan goes on.
qvl::Result<Result> Scan(const std::string& root, std::string_view query, std::string_view status, int limit) {
  Result out;
  auto info = base::Stat(root);
  if (!info) return Fail(info.error());
  if (!info->is_dir) return Fail(Error(fmt::format("scan {}: {}", root, ErrInvalid.message), ErrInvalid));

  std::vector<std::string> candidates;
  bool cut = false;
  if (gitFiles(root, candidates, cut)) {
    if (cut) out.issues.push_back(fmt::format("scan stopped at {} files; the rest was not read", kMaxPaths));
  } else {
    candidates.clear();
    if (auto walked = walkFiles(root, candidates, out); !walked) return Fail(walked.error());
  }

  // Go files are grouped by folder because those of one folder are handed to scanGoPackage
  // together. The map's order and the sorts below make the result independent of the listing's
  // order.
  std::map<std::string, std::vector<std::string>> packages;
  std::vector<std::string> scripts;
  for (const auto& path : candidates) {
    // The names are tested again because walkFiles, unlike gitFiles, returns files of every kind.
    if (goFile(path)) {
      packages[dirOf(path)].push_back(path);
    } else if (packageFile(path)) {
      scripts.push_back(path);
    }
  }
  std::sort(scripts.begin(), scripts.end());

  std::vector<Draft> all;
  for (auto& [dir, files] : packages) {
    std::sort(files.begin(), files.end());
    auto [drafts, issues] = scanGoPackage(root, dir, files);
    for (auto& d : drafts) all.push_back(std::move(d));
    for (auto& i : issues) out.issues.push_back(std::move(i));
  }
  for (const auto& file : scripts) {
    auto [drafts, issue] = scanScripts(root, file);
    for (auto& d : drafts) all.push_back(std::move(d));
    if (!issue.empty()) out.issues.push_back(std::move(issue));
  }

  std::vector<Draft> kept;
  for (auto& d : all) {
    // Unmapped drafts are kept without this check. Any other draft with a faulty definition is
    // dropped, and only its first issue is reported.
    if (d.status != "unmapped") {
      auto issues = schema::ValidateDef(d.definition);
      if (!issues.empty()) {
        out.issues.push_back(fmt::format("{}: {}: {}", d.id, issues.front().path, issues.front().msg));
        continue;
      }
    }
    d.rank = rank(d);
    kept.push_back(std::move(d));
  }
  // Must come before the filter below, which moves drafts out of kept. Each draft is counted under
  // its status and under its origin, such as "origin:package-script".
  for (const auto& d : kept) {
    ++out.counts[d.status];
    ++out.counts["origin:" + d.origin];
  }
  out.counts["all"] = static_cast<int64_t>(kept.size());

  std::vector<std::string> words;
  for (const auto& w : base::Fields(base::ToLower(query))) words.emplace_back(w);
  std::vector<Draft> shown;
  for (auto& d : kept) {
    if ((status.empty() || d.status == status) && matches(words, d)) shown.push_back(std::move(d));
  }
  // Highest rank first, then by id. Drafts equal in both keep the scan's order, Go functions
  // before scripts.
  std::stable_sort(shown.begin(), shown.end(), [](const Draft& a, const Draft& b) {
    if (a.rank != b.rank) return a.rank > b.rank;
    return a.id < b.id;
  });
  const auto cap = static_cast<size_t>(limit > 0 ? limit : kDefaultLimit);
  // Exactly as many matches as the limit is not a truncated result.
  if (shown.size() > cap) {
    shown.resize(cap);
    out.truncated = true;
  }
  out.drafts = std::move(shown);
  return out;
}

// Inputs show name and type, outputs the type alone: "(a string, b integer) -> boolean". A script
// has no inputs and shows as "() -> boolean".
std::string signature(const Draft& d) {
  std::vector<std::string> ins;
  for (const auto& p : d.definition.inputs) ins.push_back(p.name + " " + p.type);
  std::string text = "(" + base::Join(ins, ", ") + ")";
  if (!d.definition.outputs.empty()) {
    std::vector<std::string> outs;
    for (const auto& p : d.definition.outputs) outs.push_back(p.type);
    text += " -> " + base::Join(outs, ", ");
  }
  return text;
}

// Returns 2 for wrong usage, 1 when the scan or the JSON output fails, and 0 otherwise; issues
// alone do not change the code.
int Run(const std::vector<std::string>& words, std::ostream& out, std::ostream& err) {
  if (words.empty() || words[0] != "drafts") {
    err << kUsage;
    return 2;
  }
  flag::FlagSet fs("blocks drafts");
  fs.SetOutput(err);
  std::string* status = fs.String("status", "", "keep only pure, effect or unmapped");
  int64_t* limit = fs.Int("limit", 60, "how many drafts to print");
  bool* json = fs.Bool("json", false, "print the full result as JSON");
  std::string* dir = fs.String("dir", ".", "repository root");
  if (!fs.Parse(std::vector<std::string>(words.begin() + 1, words.end()))) return 2;
  std::string root = *dir;
  // The default is replaced by the absolute path, and stays "." when that cannot be found.
  if (root == ".") {
    if (auto cwd = base::Abs(".")) root = *cwd;
  }
  const std::string query = base::Join(fs.Args(), " ");
  // Brought into range before the cast to int: 5000000 becomes 1000000, and -3 becomes 0, which
  // Scan replaces with its default.
  const int cap = *limit > 0 && *limit < 1000000 ? static_cast<int>(*limit) : (*limit > 0 ? 1000000 : 0);
  auto found = Scan(root, query, *status, cap);
  if (!found) {
    err << "qvl blocks drafts: " << term::Visible(found.error().Message()) << "\n";
    return 1;
  }
  if (*json) {
    // Flushed before the look: a buffered standard output fails only when
    // the bytes leave it.
    out << base::MarshalIndent(ToJSON(*found)) << "\n" << std::flush;
    if (!out) {
      err << "qvl blocks drafts: the result could not be written\n";
      return 1;
    }
    // The issues are already part of the JSON, so no notes are printed on this path.
    return 0;
  }
  // These are the counts from before the filters, so the totals can be larger than the list
  // beneath them.
  out << fmt::format("{} drafts: {} pure, {} effect, {} unmapped\n\n", count(found->counts, "all"),
                     count(found->counts, "pure"), count(found->counts, "effect"), count(found->counts, "unmapped"));
  // Names, types, paths and scripts are the working copy's own bytes: the
  // terminal is shown their control bytes, never handed them.
  for (const auto& d : found->drafts) {
    // The width of 8 fits "unmapped", the longest status; with the space after it, the lines below
    // start in the same column as the name.
    out << padded(d.status, 8) << " " << term::Visible(d.definition.name + signature(d)) << "\n";
    const std::string where =
        d.source.line > 0 ? fmt::format("{}:{}", d.source.path, d.source.line) : d.source.path;
    out << "         " << term::Visible(where) << "\n";
    out << "         " << term::Visible(d.why) << "\n";
  }
  if (found->truncated) {
    out << fmt::format("\nshowing the first {}; narrow with a query, --status, or raise --limit\n",
                       found->drafts.size());
  }
  // Notes go to the error stream, so the list on the output stream stays free of them.
  for (const auto& issue : found->issues) err << "note: " << term::Visible(issue) << "\n";
  return 0;
}

}  // namespace qvl::blockdraft
