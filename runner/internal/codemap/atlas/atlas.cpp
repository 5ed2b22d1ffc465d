/*
 * Builds a dossier on one path, or a list of the busiest parts, out of git history, decision
 * records and a notes file, and renders both as text. Paths are first mapped to a zone and a part
 * inside it, and nearly all figures are kept per part. Read gathers everything: readHistory does
 * the counting over commits already in memory, and git, the decisions and the notes fill in the
 * rest. Overview takes the same commits through overviewOf. SetNote is the one writer, and shares
 * its key and file location with Read through noteKey and notesPath.
 */
#include "runner/internal/codemap/atlas/atlas.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>

#include <fmt/format.h>

#include "platform/base/beneath.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/codemap/atlas/spans.hpp"
#include "runner/internal/foundation/decisions/records.hpp"
#include "runner/internal/git/gitrun/gitrun.hpp"

namespace qvl::atlas {

namespace {

using namespace std::chrono_literals;

// Limits the names Render prints; the count printed beside them stays the full one.
constexpr size_t kRecentShown = 6;
constexpr size_t kWhyKept = 5;

// Folder names that merely group others. PartOf goes one folder deeper below them, so that
// "internal" does not swallow everything under it as a single part.
constexpr std::string_view kContainers[] = {"src", "internal", "lib", "pkg", "app", "components",
                                            "cmd", "features", "apps", "packages"};
constexpr std::string_view kLocks[] = {"go.sum", "uv.lock", "Cargo.lock", "go.work.sum", "pnpm-lock.yaml",
                                       "package-lock.json"};

bool container(std::string_view name) {
  return std::find(std::begin(kContainers), std::end(kContainers), name) != std::end(kContainers);
}

// The zone of a part taken as a folder.
std::string zoneOfPart(std::string_view part) { return part == "." ? std::string(".") : Zone(std::string(part) + "/x"); }

// The floor is held against the converted number, not the raw count: with percentages over 40
// tasks, a zone seen in 3 of them becomes 7 and falls below a floor of 10. Filtering and sorting
// come before the cut to `limit`, and equal numbers go by name, so the result is the same from run
// to run.
std::vector<Share> topShares(const std::map<std::string, int64_t>& counts, size_t limit,
                             const std::function<int64_t(int64_t)>& number, int64_t floor) {
  std::vector<Share> out;
  for (const auto& [name, n] : counts) {
    const int64_t v = number(n);
    if (v >= floor) out.push_back(Share{.Name = name, .N = v});
  }
  std::stable_sort(out.begin(), out.end(), [](const Share& a, const Share& b) {
    return a.N != b.N ? a.N > b.N : a.Name < b.Name;
  });
  if (out.size() > limit) out.resize(limit);
  return out;
}

// Counts tracked files. With -z git ends each name with a NUL, so counting NULs is right even for
// a name that holds a newline. A failed git call gives 0, the same as an empty part.
int64_t countFiles(const Context& ctx, const std::string& root, const std::string& part) {
  std::vector<std::string> args = {"ls-files", "-z"};
  if (part != ".") {
    args.push_back("--");
    args.push_back(part);
  }
  auto r = gitrun::gitExecLow(ctx, root, 20s, args);
  if (!r) return 0;
  return static_cast<int64_t>(std::count(r.out.begin(), r.out.end(), '\0'));
}

// Decisions are an extra to the dossier, so a failure here yields an empty list and not an error.
// The newest come first by comparing At as text, which follows time as long as the stamps share
// one offset and format.
std::vector<Why> whyOf(const std::string& root, const std::string& path) {
  auto repo = decisions::RepoRoot(root);
  if (!repo) return {};
  auto found = decisions::ForPath(*repo, path);
  if (!found) return {};
  std::vector<decisions::Entry> es = std::move(*found);
  std::stable_sort(es.begin(), es.end(), [](const auto& a, const auto& b) { return a.At > b.At; });
  std::vector<Why> out;
  for (size_t i = 0; i < es.size() && i < kWhyKept; ++i)
    out.push_back(Why{.Title = es[i].Title, .At = es[i].At, .File = es[i].File});
  return out;
}

Result<std::string> notesPath(const Context& ctx, const std::string& root) {
  // The common folder is the same for all worktrees of a repository, which is what lets them share
  // notes. Without --path-format=absolute git may answer with a relative path such as ".git",
  // which the IsAbs test would refuse.
  auto r = gitrun::gitExecLow(ctx, root, 10s, {"rev-parse", "--path-format=absolute", "--git-common-dir"});
  const std::string dir = base::TrimSpace(r.out);
  if (!r || dir.empty() || !base::IsAbs(dir)) return Fail(Error("notes need a git repository"));
  return base::Join(dir, "qvl/atlas-notes.json");
}

// Folds every failure into "no notes", which suits a reader. SetNote must tell an absent file from
// an unreadable one before it writes, so it reads the file itself.
std::map<std::string, std::string> readNotes(const Context& ctx, const std::string& root) {
  auto path = notesPath(ctx, root);
  if (!path) return {};
  auto text = base::ReadFileLimit(*path, kMaxNotesBytes);
  if (!text) return {};
  return parseNotes(*text);
}

// Whether `rel` is there beneath `root` (a folder: true in `*folder`); a
// link is looked at, never followed out.
bool present(const std::string& root, const std::string& rel, bool* folder) {
  // O_PATH needs no read permission on the file itself, and together with O_NOFOLLOW it yields the
  // link and not its target. A link to a folder is therefore reported as a file.
  auto fd = base::OpenBeneath(root, rel, O_PATH | O_NOFOLLOW);
  if (!fd) return false;
  struct stat st{};
  if (::fstat(fd->get(), &st) != 0) return false;
  *folder = S_ISDIR(st.st_mode);
  return true;
}

// Leaves out commits that list no files, sweeping ones above kMaxCommitFiles, which would tie
// unrelated parts together, and those stamped later than `now`, which would give negative ages.
bool counts(const Commit& c, int64_t now) {
  return !c.Files.empty() && c.Files.size() <= kMaxCommitFiles && c.Time <= now;
}

}  // namespace

std::vector<Commit> Of(const Context& ctx, const std::string& root, bool* ok) {
  auto past = gitpast::Of(ctx, root);
  *ok = past != nullptr;
  // The history is copied for the caller. An empty list with `ok` true means there are no commits,
  // with `ok` false that none could be read.
  return past ? *past : std::vector<Commit>{};
}

// Works on the text alone: "./a/b/" and "/a/b" both become "a/b", and ".." is left in place.
// Callers take an empty result to mean that no path was given.
std::string clean(std::string_view path) {
  std::string_view p = base::TrimSpaceView(path);
  if (p.starts_with("./")) p.remove_prefix(2);
  while (p.starts_with('/')) p.remove_prefix(1);
  while (p.ends_with('/')) p.remove_suffix(1);
  return p == "." ? std::string() : std::string(p);
}

// The last segment is taken for a file name and dropped: "internal/atlas/atlas.go" gives
// "internal/atlas", "src/a/b/c.go" gives "src/a/b", "src/a.go" gives "src". A folder passed as it
// stands would lose its own name, which is why zoneOfPart appends "/x".
std::string Zone(std::string_view path) {
  std::vector<std::string> parts = base::Split(path, "/");
  if (parts.size() < 2) return ".";
  parts.pop_back();
  const size_t n = std::min(parts.size(), parts[0] == "src" ? size_t{3} : size_t{2});
  return base::Join(std::vector<std::string>(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(n)), "/");
}

// The .quorvel/ folder counts at the repository's root alone, while lock files are matched by
// their last segment at any depth.
bool bookkeeping(std::string_view path) {
  if (path.starts_with(".quorvel/")) return true;
  const size_t slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return std::find(std::begin(kLocks), std::end(kLocks), last) != std::end(kLocks);
}

std::string PartOf(std::string_view file) {
  const std::string zone = Zone(file);
  if (zone == ".") return ".";
  // A zone other than "." is a leading piece of the file's path, so this skips the zone and the
  // slash after it.
  const std::vector<std::string> rest = base::Split(file.substr(zone.size() + 1), "/");
  if (rest.size() == 1) return zone;
  // With zone "a/b", "a/b/internal/x/y/z.go" has four segments left and gives "a/b/internal/x".
  // "a/b/internal/x/z.go" has three and stays "a/b/internal", so a small folder below a container
  // is not split off.
  if (container(rest[0]) && rest.size() >= 4) return zone + "/" + rest[0] + "/" + rest[1];
  return zone + "/" + rest[0];
}

// The test for a slash right after the prefix keeps "apple/x" from counting as under "app".
bool under(std::string_view file, std::string_view part) {
  return part == "." || file == part || (file.starts_with(part) && file.size() > part.size() && file[part.size()] == '/');
}

// "internal/codemap/atlas" gives "folders:internal/codemap|atlas", and a part that is its whole
// zone, such as "internal/atlas", gives "folders:internal/atlas|files". These keys are stored in
// the notes file, so a change of format here, in Zone or in PartOf would leave existing notes
// unfound.
std::string noteKey(std::string_view part) {
  if (part == "." || part.empty()) return "folders:(root)|files";
  const std::string zone = zoneOfPart(part);
  std::string_view rest = part.size() > zone.size() ? part.substr(zone.size() + 1) : std::string_view();
  return "folders:" + zone + "|" + (rest.empty() ? std::string("files") : std::string(rest));
}

// Expects commits oldest first and walks them backwards, so the first hit is the newest edit. It
// asks nothing of git or the disk, and the result depends on the arguments alone.
Dossier readHistory(std::string_view path, bool is_file, const std::vector<Commit>& commits, base::Time now_t) {
  const int64_t now = now_t.Unix();
  Dossier d;
  d.Path = std::string(path);
  d.File = is_file;
  d.Part = is_file ? PartOf(path) : std::string(path);
  d.Zone = zoneOfPart(d.Part);
  struct task {
    std::set<std::string> zones{};
    bool touched = false;
  };
  std::map<std::string, task> tasks;
  std::set<std::string> week;
  std::map<std::string, int64_t> parts;
  for (size_t pos = commits.size(); pos-- > 0;) {
    const Commit& c = commits[pos];
    if (!counts(c, now)) continue;
    int64_t hits = 0;
    for (const std::string& f : c.Files)
      if (under(f, d.Part)) ++hits;
    // Whole days, rounded down: an edit 36 hours old gives 1, and one under 24 hours gives 0,
    // which Render calls today.
    if (hits > 0 && d.LastEdit < 0) d.LastEdit = (now - c.Time) / 86400;
    // Past 60 days a commit can still supply LastEdit and nothing else. Once that is known the
    // walk stops, relying on the order of the list for the rest being older.
    if (c.Time <= now - kDays60) {
      if (d.LastEdit >= 0) break;
      continue;
    }
    // A commit without a task gets a key made of its position, so it counts as a task of its own
    // instead of merging with the others that have none.
    task& t = tasks[c.Task.empty() ? "#" + std::to_string(pos) : c.Task];
    // Zones are noted before the hits test below, because a task may touch this part in one commit
    // and another zone in the next; that task has spilled too. Lock files elsewhere do not count
    // as spilling.
    for (const std::string& f : c.Files)
      if (!bookkeeping(f) || under(f, d.Part)) t.zones.insert(Zone(f));
    if (hits == 0) continue;
    t.touched = true;
    // Edits counts files, not commits: one commit that changes three files of the part adds 3.
    if (c.Time > now - kDays30) d.Edits += hits;
    // Someone is known by session, or by task when there is none. A commit with neither adds to
    // Edits but not to Week or Recent.
    const std::string author = c.Session.empty() ? c.Task : c.Session;
    if (!author.empty()) {
      if (c.Time > now - kDays7) week.insert(author);
      if (c.Time > now - kHours48 && std::find(d.Recent.begin(), d.Recent.end(), author) == d.Recent.end())
        d.Recent.push_back(author);
    }
    // A set, so a commit adds one to another part however many of its files lie there. Together
    // thus counts commits, unlike Edits.
    std::set<std::string> others;
    for (const std::string& f : c.Files)
      if (!under(f, d.Part) && !bookkeeping(f)) others.insert(PartOf(f));
    for (const std::string& p : others) ++parts[p];
  }
  d.Week = static_cast<int64_t>(week.size());
  std::map<std::string, int64_t> zones;
  int64_t inside = 0;
  for (const auto& [key, t] : tasks) {
    // Tasks that never touched the part were collected for their zones alone and drop out here.
    if (!t.touched) continue;
    ++d.Tasks;
    bool spilled = false;
    // A task adds one to each foreign zone it reached, so the Spill percentages overlap and may
    // add up to more than the share that left.
    for (const std::string& z : t.zones) {
      if (z == d.Zone) continue;
      ++zones[z];
      spilled = true;
    }
    if (!spilled) ++inside;
  }
  // With four tasks or fewer a percentage says little, so Alone stays -1 and Spill empty. Five
  // tasks with three inside give 300 / 5 = 60; zones below 10 percent are left out.
  if (d.Tasks > 4) {
    d.Alone = inside * 100 / d.Tasks;
    const int64_t n = d.Tasks;
    d.Spill = topShares(zones, 3, [n](int64_t c) { return c * 100 / n; }, 10);
  }
  d.Together = topShares(parts, 5, [](int64_t c) { return c; }, 3);
  return d;
}

namespace {

// The days from `now` back to the newest small commit that edited `part`,
// asked of git for that part alone; -1 when there is none. It answers for
// a history longer than the one kept in memory, which leaves the oldest
// commits out: the newest edit of a quiet part may lie among them.
int64_t lastEditPastTheKept(const Context& ctx, const std::string& root, const std::string& part, int64_t now) {
  int64_t found = -1;
  int64_t time = 0;
  size_t files = 0;
  bool open = false;
  // Judges the commit read so far; false once one is found.
  auto close = [&] {
    // A commit without files, with too many, or from the future leaves `found` at -1, and the
    // reading goes on to the next older one.
    if (open && files > 0 && files <= kMaxCommitFiles && time <= now) found = (now - time) / 86400;
    open = false;
    files = 0;
    return found < 0;
  };
  auto take = [&](std::string_view line) {
    // The format puts \x01 and the commit time on a line of its own, and the file names follow.
    // How many files a commit has is known only when the next such line arrives, so that line is
    // what closes the one before.
    if (!line.empty() && line.front() == '\x01') {
      if (!close()) return false;
      open = true;
      time = base::ParseInt(line.substr(1), 10).value_or(0);
    } else if (open && !line.empty()) {
      ++files;
    }
    return true;
  };
  std::string line;
  const gitrun::OutputSink sink = [&](std::string_view chunk) {
    while (!chunk.empty()) {
      const size_t nl = chunk.find('\n');
      // A chunk may end anywhere, even inside a name, so the unfinished piece stays in `line`
      // until its newline comes in a later chunk. Returning false tells the caller that the answer
      // is found.
      line.append(chunk.substr(0, nl));
      if (nl == std::string_view::npos) return true;
      chunk.remove_prefix(nl + 1);
      const bool more = take(line);
      line.clear();
      if (!more) return false;
    }
    return true;
  };
  // Newest first, every file of each commit listed, as the kept history
  // counts them.
  auto run = gitrun::gitExecLow(ctx, root, 60s,
                                {"-c", "core.quotepath=false", "log", "--no-merges", "-M", "--full-diff",
                                 "--name-only", "--format=%x01%ct", "--", part},
                                &sink);
  // No marker follows the last commit, so it is judged here. This needs a run that ended well: in
  // output cut short, a sweeping commit could pass for a small one.
  if (found < 0 && run) {
    if (!line.empty()) (void)take(line);
    (void)close();
  }
  return found;
}

}  // namespace

Result<Dossier> Read(const Context& ctx, const std::string& root, std::string_view path, base::Time now) {
  const std::string p = clean(path);
  if (p.empty()) return Fail(Error("name a file or a folder of this repository; with no path call the overview"));
  bool folder = false;
  // Existence is checked before the costlier git work, and it also settles whether the path is
  // treated as a file or a folder.
  if (!present(root, p, &folder)) return Fail(Error(p + " is not in this working copy"));
  bool ok = false;
  const std::vector<Commit> commits = Of(ctx, root, &ok);
  Dossier d = readHistory(p, !folder, commits, now);
  const bool cut = ok && gitpast::Cut(root);
  // This walk through git may take up to a minute, so it is made only when the kept history shows
  // no edit and is known to have been cut.
  if (d.LastEdit < 0 && cut) d.LastEdit = lastEditPastTheKept(ctx, root, d.Part, now.Unix());
  // A cut history holds only the newest commits: where its oldest one lies
  // inside the windows, the counts leave out what came before it.
  if (cut && !commits.empty() && commits.front().Time > now.Unix() - kDays60)
    d.KeptDays = (now.Unix() - commits.front().Time) / kDay;
  d.Files = countFiles(ctx, root, d.Part);
  // Companions and decisions belong to the path asked about, while the counts and the note belong
  // to its part. Two files of one part therefore share most of a dossier.
  if (d.File) d.Companions = moves::MovesWith(ctx, root, {p}, nullptr, 6);
  d.Decisions = whyOf(root, p);
  const auto notes = readNotes(ctx, root);
  if (auto it = notes.find(noteKey(d.Part)); it != notes.end()) d.Note = it->second;
  return d;
}

std::vector<Busy> overviewOf(const std::vector<Commit>& commits, base::Time now_t, int limit) {
  const int64_t now = now_t.Unix();
  std::map<std::string, int64_t> edits;
  std::map<std::string, std::set<std::string>> sessions;
  for (size_t pos = commits.size(); pos-- > 0;) {
    const Commit& c = commits[pos];
    // A commit from the future is skipped and not a reason to stop: being the newest in the list,
    // it comes ahead of the ones that matter.
    if (c.Time > now || c.Files.size() > kMaxCommitFiles) continue;
    if (c.Time <= now - kHours48) break;
    const std::string key = c.Session.empty() ? c.Task : c.Session;
    for (const std::string& f : c.Files) {
      if (bookkeeping(f)) continue;
      const std::string part = PartOf(f);
      ++edits[part];
      // The entry is made even when the commit names no session or task, so such a part is listed
      // with 0 sessions and its edits.
      auto& s = sessions[part];
      if (!key.empty()) s.insert(key);
    }
  }
  std::vector<Busy> out;
  for (const auto& [part, n] : edits)
    out.push_back(Busy{.Part = part, .Sessions = static_cast<int64_t>(sessions[part].size()), .Edits = n});
  // Parts are unique, so the last comparison settles every tie and the order is fixed without a
  // stable sort.
  std::sort(out.begin(), out.end(), [](const Busy& a, const Busy& b) {
    if (a.Sessions != b.Sessions) return a.Sessions > b.Sessions;
    if (a.Edits != b.Edits) return a.Edits > b.Edits;
    return a.Part < b.Part;
  });
  // A negative limit means no limit.
  if (limit >= 0 && out.size() > static_cast<size_t>(limit)) out.resize(static_cast<size_t>(limit));
  return out;
}

// `ok` is not passed on: a history that could not be read gives an empty list, which
// RenderOverview words as "as far as its history shows".
std::vector<Busy> Overview(const Context& ctx, const std::string& root, base::Time now, int limit) {
  bool ok = false;
  return overviewOf(Of(ctx, root, &ok), now, limit);
}

std::string Render(const Dossier& d) {
  std::string out = d.Part;
  if (d.Zone != d.Part) out += fmt::format("  (zone {})", d.Zone);
  out += fmt::format(", {} file(s)\n", d.Files);
  std::string last;
  if (d.LastEdit == 0) {
    last = "last edit today";
  } else if (d.LastEdit > 0) {
    last = fmt::format("last edit {} day(s) ago", d.LastEdit);
  } else {
    last = "the history holds no small commit that edited it";
  }
  out += fmt::format("activity: {} edit(s) in 30 days, {}\n", d.Edits, last);
  if (d.KeptDays >= 0)
    out += fmt::format(
        "history: only its newest {} day(s) are read here, so the counts over 30 and 60 days may be short\n",
        d.KeptDays);
  if (d.Recent.size() >= 2) {
    std::vector<std::string> shown(d.Recent.begin(),
                                   d.Recent.begin() + static_cast<std::ptrdiff_t>(std::min(d.Recent.size(), kRecentShown)));
    out += fmt::format(
        "in it now: {} sessions edited this part within 48 hours ({}). Claim your paths (office_claim) before a "
        "substantial edit, or ask them (office_ask).\n",
        d.Recent.size(), base::Join(shown, ", "));
  } else if (d.Recent.size() == 1) {
    out += fmt::format("in it now: one session within 48 hours ({})\n", d.Recent[0]);
  } else {
    out += fmt::format("in it now: nobody within 48 hours ({} session(s) in 7 days)\n", d.Week);
  }
  if (d.Alone >= 0) {
    out += fmt::format("boundary: {}% of {} tasks in 60 days stayed inside {}", d.Alone, d.Tasks, d.Zone);
    // Spill can be empty although Alone is below 100: one task of twenty reaching another zone is
    // 5 percent, under the floor.
    if (!d.Spill.empty()) {
      std::vector<std::string> s;
      for (const Share& sh : d.Spill) s.push_back(fmt::format("{} ({}%)", sh.Name, sh.N));
      out += "; the rest also changed " + base::Join(s, ", ");
    }
    out += "\n";
  }
  if (!d.Together.empty()) {
    out += "moves with this part, commits together in 60 days:\n";
    for (const Share& sh : d.Together) out += fmt::format("  {} ({})\n", sh.Name, sh.N);
  }
  if (!d.Companions.empty()) {
    const size_t slash = d.Path.rfind('/');
    out += fmt::format("moves with {} (git history, not imports):\n",
                       slash == std::string::npos ? d.Path : d.Path.substr(slash + 1));
    for (const auto& c : d.Companions) out += fmt::format("  {} ({} of {} commits)\n", c.Path, c.Together, c.Of);
  }
  if (!d.Decisions.empty()) {
    out += "why it is this way (read the file for the rejected alternative):\n";
    // The first ten characters of an RFC 3339 stamp are its date; a shorter text is printed whole.
    for (const Why& w : d.Decisions)
      out += fmt::format("  {} ({}, {})\n", w.Title, w.At.substr(0, std::min<size_t>(w.At.size(), 10)), w.File);
  } else {
    out += "why it is this way: no recorded decision names this path\n";
  }
  if (!d.Note.empty()) out += "note left on this part: " + d.Note + "\n";
  return out;
}

std::string RenderOverview(const std::vector<Busy>& busy) {
  constexpr std::string_view kPass =
      "Pass a path to read one part: who is in it, what moves with it and why it is the way it is.\n";
  if (busy.empty())
    return "Nobody edited this repository within 48 hours, as far as its history shows.\n" + std::string(kPass);
  std::string out = "where the work is right now (sessions that edited the part within 48 hours):\n";
  for (const Busy& b : busy)
    out += fmt::format("  {} {:>3} session(s), {:>4} edit(s)\n", base::PadRight(b.Part, 56), b.Sessions, b.Edits);
  return out + "\n" + std::string(kPass);
}

std::map<std::string, std::string> parseNotes(std::string_view text) {
  std::map<std::string, std::string> out;
  auto j = base::Unmarshal(text);
  if (!j || !j->is_object()) return out;
  // Values that are not strings are left out, one by one, without giving up the rest.
  for (const auto& [k, v] : j->as_object())
    if (v.is_string()) out[k] = v.as_string();
  return out;
}

Result<std::string> SetNote(const Context& ctx, const std::string& root, std::string_view path, std::string_view note) {
  const std::string p = clean(path);
  if (p.empty()) return Fail(Error("name the file or folder the note is about"));
  bool folder = false;
  if (!present(root, p, &folder)) return Fail(Error(p + " is not in this working copy"));
  // A note on a file is stored for its whole part, while a folder is its own part, just as
  // readHistory treats them.
  const std::string part = folder ? p : PartOf(p);
  const std::string text = base::TrimSpace(note);
  if (base::RuneCount(text) > kMaxNote)
    return Fail(Error(fmt::format("a note is at most {} characters; a longer reason belongs in log_decision", kMaxNote)));
  auto where = notesPath(ctx, root);
  if (!where) return Fail(where.error());
  std::map<std::string, std::string> notes;
  auto old = base::ReadFileLimit(*where, kMaxNotesBytes);
  // A file past the size that is read holds notes all the same: writing
  // the new one alone over it would throw every other note away.
  if (!old && Is(old.error(), ErrTooLarge))
    return Fail(Error(fmt::format("the notes file {} is larger than {} bytes and is left as it is", *where,
                                  kMaxNotesBytes)));
  // Nor is one that cannot be read or does not hold the notes' object
  // written over with this note alone.
  if (!old && !Is(old.error(), ErrNotExist))
    return Fail(Error(fmt::format("the notes file {} cannot be read ({}) and is left as it is", *where,
                                  old.error().Message())));
  // An absent file is the one read failure that gets this far, and it starts from an empty map.
  if (old) {
    auto doc = base::Unmarshal(*old);
    if (!doc || !doc->is_object())
      return Fail(Error(fmt::format("the notes file {} is not a JSON object and is left as it is", *where)));
    notes = parseNotes(*old);
  }
  // Removing a note that is not there is no error; the file is written all the same.
  if (text.empty()) {
    notes.erase(noteKey(part));
  } else {
    notes[noteKey(part)] = text;
  }
  const std::string data = base::MarshalIndent(base::Json(notes));
  // Nor does it grow past that size, where every reader would find no notes.
  if (data.size() > kMaxNotesBytes)
    return Fail(Error(fmt::format("the notes would pass {} bytes: remove a note first", kMaxNotesBytes)));
  if (auto made = base::MkdirAll(base::Dir(*where), 0755); !made) return Fail(made.error());
  // A temporary of its own per writer, renamed over the file: a reader
  // never sees half a file and two writers never share one temporary.
  if (auto w = base::WriteFileAtomic(*where, data, 0600); !w) return Fail(w.error());
  // Returned because it may differ from the path given: the caller can say which folder now
  // carries the note.
  return part;
}

}  // namespace qvl::atlas
