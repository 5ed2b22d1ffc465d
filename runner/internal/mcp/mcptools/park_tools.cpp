/*
 * Records where a session stopped and lists such records later, as two MCP tools over one machine
 * journal. A park reads the git state, matches the hub's claims to the changed files, looks for
 * the Claude session and gathers it all in one event. That event is appended before the optional
 * handoff file is written, so a failed file still leaves the park findable. The JSON answer and
 * the handoff text are both built from the finished event. The listing folds the journal's park
 * events and turns them newest first.
 */
#include "runner/internal/mcp/mcptools/park_tools.hpp"

#include <algorithm>
#include <charconv>
#include <set>

#include <fmt/format.h>

#include "platform/base/beneath.hpp"
#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/foundation/secretmask/secretmask.hpp"
#include "runner/internal/git/gitrun/gitrun.hpp"
#include "runner/internal/mcp/mcptools/agent_event.hpp"
#include "runner/internal/foundation/journal/store.hpp"
#include "runner/internal/office/agenthub/agenthub.hpp"

namespace qvl::mcptools {

namespace {

using base::Json;
using mcplocal::Answer;
using mcplocal::Failed;
using mcplocal::str;

// Limits one git call, not the whole park: gitState makes up to seven in a row.
constexpr auto kGitLimit = std::chrono::seconds(10);
// Caps the listed entries and with them the dirty count in the answers; untracked files are
// counted without a cap.
constexpr size_t kMaxDirty = 50;
constexpr int64_t kDefaultParked = 5;

// An empty `branch` means a detached HEAD or no answer from git. An empty `upstream` means no
// origin ref was found to compare with, and then ahead, behind and commits stay zero and empty.
struct GitState {
  std::string branch, head, upstream;
  int64_t ahead = 0, behind = 0, untracked = 0;
  // A `dirty` entry is "<status> <path>", such as "M a.txt"; ownClaims relies on that first blank
  // to find the path.
  std::vector<std::string> dirty, commits;
};

// One git query; any failure is an empty answer for that query alone.
std::string git(const std::string& root, std::vector<std::string> args) {
  args.insert(args.begin(), {"-C", root});
  gitrun::Exec e = gitrun::gitExecEnv(Context::Background(), "", kGitLimit, {}, args);
  if (!e) return "";
  // Line ends are cut from the back alone. The first status line may open with a blank, as in " M
  // a.txt", and trimming it would shift the columns gitState cuts the path from.
  std::string out = std::move(e.out);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

int64_t count(std::string_view s) { return base::ParseDecimal<int64_t>(s).value_or(0); }

// Reads refs already in the local repository and does not fetch, so ahead and behind are measured
// against origin as this copy last saw it.
GitState gitState(const std::string& root) {
  GitState g;
  g.branch = git(root, {"rev-parse", "--abbrev-ref", "HEAD"});
  // For a detached head git prints the literal word HEAD, which must not pass for a branch name.
  if (g.branch == "HEAD") g.branch.clear();
  g.head = git(root, {"rev-parse", "--short", "HEAD"});
  // The branch's own ref on origin wins. A branch without one, or a detached head, is measured
  // against origin/main.
  if (!g.branch.empty() && !git(root, {"rev-parse", "--verify", "--quiet", "refs/remotes/origin/" + g.branch}).empty()) {
    g.upstream = "origin/" + g.branch;
  } else if (!git(root, {"rev-parse", "--verify", "--quiet", "refs/remotes/origin/main"}).empty()) {
    g.upstream = "origin/main";
  }
  if (!g.upstream.empty()) {
    // With upstream on the left, git prints the commits only upstream has, then those only HEAD
    // has: "2 3" gives behind 2 and ahead 3. Swapping the sides would swap the two meanings.
    const auto f = base::Fields(git(root, {"rev-list", "--left-right", "--count", g.upstream + "...HEAD"}));
    if (f.size() == 2) {
      g.behind = count(f[0]);
      g.ahead = count(f[1]);
    }
    // Lists the commits HEAD has beyond upstream, at most 20, so the list can be shorter than
    // `ahead`.
    const std::string log = git(root, {"log", "--oneline", "--no-decorate", "-20", g.upstream + "..HEAD"});
    if (!log.empty()) g.commits = base::Split(log, "\n");
  }
  for (const std::string& line : base::Split(git(root, {"status", "--porcelain"}), "\n")) {
    if (base::TrimSpace(line).empty()) continue;
    if (base::HasPrefix(line, "??")) {
      ++g.untracked;
    } else if (g.dirty.size() < kMaxDirty) {
      // The first two characters are the status columns and the path starts at offset 3: " M
      // a.txt" becomes "M a.txt", and "R  a.txt -> b.txt" becomes "R a.txt -> b.txt".
      g.dirty.push_back(base::TrimSpace(line.substr(0, 2)) + " " +
                        base::TrimSpace(line.size() > 3 ? line.substr(3) : std::string()));
    }
  }
  return g;
}

// The live claims of the office hub over the changed files, each as "<id>:
// <task>", sorted; an unreadable hub holds none.
std::vector<std::string> ownClaims(const std::string& root, const std::vector<std::string>& dirty, base::Time at) {
  if (dirty.empty()) return {};
  auto claims = agenthub::Load(agenthub::Dir(root));
  if (!claims) return {};
  // The set sorts the lines and merges repeats, so a claim over two changed files is reported
  // once.
  std::set<std::string> held;
  for (const std::string& entry : dirty) {
    // With no blank in the entry, find gives npos, npos + 1 wraps to 0 and the whole entry is
    // taken as the path.
    std::string path = entry.substr(std::min(entry.size(), entry.find(' ') + 1));
    // A rename is looked up by its new name: "a.txt -> b.txt" asks who holds b.txt.
    if (const size_t arrow = path.find(" -> "); arrow != std::string::npos) path = path.substr(arrow + 4);
    for (const agenthub::Claim& c : agenthub::Holders(*claims, path, at)) held.insert(c.ID + ": " + c.Task);
  }
  return {held.begin(), held.end()};
}

// Takes the newest .jsonl file in Claude Code's project folder for this root and returns its name
// without the suffix. No home, no folder or no such file gives an empty string, and the park goes
// on without a session id.
std::string latestClaudeSession(const std::string& home, const std::string& root) {
  if (home.empty()) return "";
  std::string folder = root;
  for (char& c : folder) {
    // /home/u/my.repo becomes -home-u-my-repo. The cast keeps isalnum defined for negative chars,
    // and the 0x80 test turns non-ASCII bytes into "-" whatever the locale.
    if (!std::isalnum(static_cast<unsigned char>(c)) || static_cast<unsigned char>(c) >= 0x80) c = '-';
  }
  const std::string dir = base::Join(home, ".claude", "projects", folder);
  auto entries = base::ReadDir(dir);
  if (!entries) return "";
  std::string best;
  int64_t best_ns = 0;
  for (const auto& e : *entries) {
    if (e.is_dir || !base::HasSuffix(e.name, ".jsonl")) continue;
    auto st = base::Lstat(base::Join(dir, e.name));
    if (!st) continue;
    const int64_t ns = st->mtime_unix_nano;
    // The first file is taken whatever its time and a later one must be strictly newer, so on
    // equal times the one listed first stays.
    if (best.empty() || ns > best_ns) {
      best = e.name.substr(0, e.name.size() - 6);
      best_ns = ns;
    }
  }
  return best;
}

std::string orNo(const std::string& s) { return base::TrimSpace(s).empty() ? "нет" : s; }

// `ev.Park` must be set and `snap` must already hold resumeCommand, so snapshotJSON runs first and
// the text joins the snapshot afterwards.
std::string handoffText(const journal::Event& ev, const Json& snap) {
  const journal::ParkBody& p = *ev.Park;
  // The listing's empty answer tells the agent to search the worklog for this first word, so the
  // two must change together.
  std::string out = fmt::format("Парковка {} ({})\n", ev.ID, ev.At);
  out += fmt::format("Ветка: {}, голова {}", orNo(ev.Branch), orNo(p.Head));
  if (!p.Upstream.empty()) {
    out += fmt::format(", против {}: впереди {}, позади {}", p.Upstream, p.Ahead, p.Behind);
  } else if (!ev.Branch.empty()) {
    // A named branch with nothing to compare with is reported as not on origin; a detached head
    // has no name to look for, so nothing is said.
    out += ", на origin её нет";
  }
  out += fmt::format("\nНезакоммичено: {}, новых файлов: {}\n", p.Dirty.size(), p.Untracked);
  if (!p.Claims.empty()) out += "Аренды (взять заново): " + base::Join(p.Claims, "; ") + "\n";
  out += "Дальше: " + p.Next + "\n";
  if (!ev.Body.empty()) out += "Заметка: " + ev.Body + "\n";
  out += "Продолжить: " + snap["resumeCommand"].as_string() + "\n";
  return out;
}

// The handoff file's name: the branch (or "detached") with every byte
// outside ASCII letters and digits made "-", no "-" at either end.
std::string handoffName(const std::string& branch) {
  // "feature/x" becomes "feature-x"; "/fix/" becomes "-fix-" and is then cut to "fix".
  std::string name = branch.empty() ? "detached" : branch;
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) || static_cast<unsigned char>(c) >= 0x80) c = '-';
  }
  const size_t a = name.find_first_not_of('-');
  // A name without one ASCII letter or digit ends up empty, and writeHandoffFile refuses it
  // instead of writing a bare ".md".
  if (a == std::string::npos) return "";
  return name.substr(a, name.find_last_not_of('-') - a + 1);
}

// Writes .quorvel/handoff/<name>.md beneath the root as a new file renamed
// over the old one, so a link planted at that name is replaced, never
// written through, and no link leads the folder out of the repository.
Result<std::string> writeHandoffFile(const std::string& root, const std::string& branch, const std::string& text) {
  const std::string name = handoffName(branch);
  if (name.empty()) return Fail(Error("the branch gives no file name"));
  auto dir = base::MkdirAllBeneath(root, ".quorvel/handoff", 0755);
  if (!dir) return Fail(dir.error());
  if (auto w = base::WriteFileAt(dir->get(), name + ".md", "# " + text, 0644); !w) return Fail(w.error());
  return ".quorvel/handoff/" + name + ".md";
}

// Needs `ev.Park` set. branch and head are written even when empty, while upstream, claims and
// resume are left out, so a reader has to test those for presence.
Json snapshotJSON(const journal::Event& ev, bool pushed, const std::string& resume_cmd) {
  const journal::ParkBody& p = *ev.Park;
  Json j = Json::object();
  j["id"] = ev.ID;
  j["branch"] = ev.Branch;
  j["head"] = p.Head;
  if (!p.Upstream.empty()) j["upstream"] = p.Upstream;
  j["pushed"] = pushed;
  j["ahead"] = p.Ahead;
  j["behind"] = p.Behind;
  j["dirty"] = static_cast<int64_t>(p.Dirty.size());
  j["untracked"] = p.Untracked;
  if (!p.Claims.empty()) {
    Json c = Json::array();
    for (const auto& s : p.Claims) c.push_back(s);
    j["claims"] = std::move(c);
  }
  j["next"] = p.Next;
  const std::string resume = p.Shells.empty() ? "" : p.Shells.front().Resume;
  if (!resume.empty()) j["resume"] = resume;
  j["resumeCommand"] = resume_cmd;
  return j;
}

mcplocal::Tool sessionParked(const std::string& root, const std::string& journal_path) {
  return mcplocal::MakeTool(
      "session_parked",
      "Parked sessions on this machine, newest first: branch, head, next step, resume id. Call it when you pick up "
      "work that was parked (\"продолжим\", \"верни сюда\").",
      mcplocal::ObjectSchema({{"limit", mcplocal::IntProp("default 5")}}), mcplocal::readOnlyHints(),
      [root, journal_path](const Context&, const Json& args) -> Answer {
        int64_t limit = kDefaultParked;
        // A number above zero is used: 1.9 is cut to 1, 0.5 is cut to 0 and lifted to 1, and
        // INT32_MAX is the ceiling so the cast to int below fits. The text "1" or the number -3
        // leaves the default of 5.
        if (const Json* l = args.find("limit"); l != nullptr && l->is_number() && l->as_double() > 0) {
          limit = std::max<int64_t>(1, std::min<int64_t>(l->as_int(), INT32_MAX));
        }
        auto store = journal::Open(journal_path);
        if (!store) return Failed("journal: " + store.error().Message());
        auto parks = store->Fold(journal::Query{.Kind = "park", .Limit = static_cast<int>(limit)});
        if (!parks) return Failed(parks.error().Message());
        Json rows = Json::array();
        for (auto it = parks->rbegin(); it != parks->rend(); ++it) {
          const journal::Event& ev = *it;
          // An event without a park body is still listed, with the body's fields empty.
          const journal::ParkBody park = ev.Park.value_or(journal::ParkBody{});
          Json r = Json::object({{"id", ev.ID}, {"at", ev.At}, {"title", ev.Title}, {"here", ev.ProjectPath == root}});
          if (!ev.ProjectPath.empty()) r["project"] = ev.ProjectPath;
          if (!ev.Branch.empty()) r["branch"] = ev.Branch;
          if (!park.Head.empty()) r["head"] = park.Head;
          if (!park.Next.empty()) r["next"] = park.Next;
          for (const auto& sh : park.Shells) {
            if (!sh.Resume.empty()) {
              r["resume"] = sh.Resume;
              break;
            }
          }
          r["dirty"] = static_cast<int64_t>(park.Dirty.size());
          if (!park.ResumedAt.empty()) r["resumedAt"] = park.ResumedAt;
          rows.push_back(std::move(r));
        }
        if (rows.empty()) {
          return Answer{
              "nothing is parked on this machine. A park made elsewhere travels as the handoff text in the worklog "
              "(search_worklog \"Парковка\")"};
        }
        return Answer{secretmask::Mask(base::Marshal(rows, {.escape_html = true, .indent = 2})).text};
      });
}

mcplocal::Tool sessionPark(const std::string& root, const std::string& journal_path, const ParkSources& src) {
  return mcplocal::MakeTool(
      "session_park",
      "Park this session to continue it elsewhere (\"давай в Quorvel\"): records branch, head, ahead/behind origin, "
      "uncommitted files and your claims in the machine journal. Push first. Returns the resume command and a handoff "
      "text for the other machine.",
      mcplocal::ObjectSchema({{"next", mcplocal::StringProp("the next concrete step")},
                              {"task", mcplocal::TypeProp("string")},
                              {"resume", mcplocal::StringProp("Claude session id; found by cwd if omitted")},
                              {"note", mcplocal::TypeProp("string")},
                              {"file", mcplocal::BoolProp("also write .quorvel/handoff/<branch>.md")}},
                             {"next"}),
      mcplocal::writeHints(), [root, journal_path, src](const Context&, const Json& args) -> Answer {
        const std::string next = str(args, "next");
        if (next.empty()) return Failed("say the next concrete step in next: a park without it brings nobody back");
        const base::Time at = (src.now ? src.now() : base::Time::Now()).UTC();
        // Read before the handoff file is written, so the file this park adds is not in its own
        // counts.
        const GitState g = gitState(root);

        journal::Event ev = AgentEvent("park", "park", at, root);
        ev.Branch = g.branch;
        ev.Body = str(args, "note");
        journal::ParkBody park;
        park.Head = g.head;
        park.Commits = g.commits;
        park.Dirty = g.dirty;
        park.Next = next;
        park.Upstream = g.upstream;
        park.Ahead = g.ahead;
        park.Behind = g.behind;
        park.Untracked = g.untracked;
        // Claims are judged at the park's own time, the same `at` the event is made with.
        park.Claims = ownClaims(root, g.dirty, at);

        std::string resume = str(args, "resume");
        if (resume.empty()) {
          std::string home;
          if (src.home) {
            home = src.home();
          } else if (auto h = base::UserHomeDir()) {
            home = *h;
          }
          resume = latestClaudeSession(home, root);
        }
        // Without a session id the command opens a new session that finds this park through the
        // listing.
        const std::string resume_cmd =
            resume.empty() ? "claude \"read session_parked and continue\"" : "claude --resume " + resume;
        ev.Title = str(args, "task");
        // Falls back to the branch, then to the repository's folder name: "park feature/x", or
        // "park my.repo" on a detached head.
        if (ev.Title.empty()) {
          std::string where = base::TrimSpace(g.branch);
          if (where.empty()) where = base::TrimSpace(base::Base(root));
          ev.Title = where.empty() ? "park " : "park " + where;
        }
        // Copies ev.Title, so it has to follow the title's fallback and come before the body is
        // moved into the event.
        if (!resume.empty()) park.Shells.push_back({.Cmd = "claude", .Label = ev.Title, .Resume = resume});
        ev.Park = std::move(park);

        auto store = journal::Open(journal_path);
        if (!store) return Failed("journal: " + store.error().Message());
        if (auto ok = store->Append(ev); !ok) return Failed(ok.error().Message());

        // `pushed` takes an origin ref to compare with and no commits ahead of it; uncommitted
        // files do not change it.
        Json snap = snapshotJSON(ev, !g.upstream.empty() && g.ahead == 0, resume_cmd);
        const std::string handoff = handoffText(ev, snap);
        if (const Json* f = args.find("file"); f != nullptr && f->is_bool() && f->as_bool()) {
          auto written = writeHandoffFile(root, g.branch, handoff);
          if (!written) {
            // The event is already in the journal at this point, so the message gives its id.
            return Failed("parked as " + ev.ID + ", but the file was not written: " + written.error().Message());
          }
          snap["file"] = *written;
        }
        snap["handoff"] = handoff;
        // Commit subjects, file names and notes reach the agent through the one
        // secret mask.
        return Answer{secretmask::Mask(base::Marshal(snap, {.escape_html = true, .indent = 2})).text};
      });
}

}  // namespace

std::vector<mcplocal::Tool> SessionTools(const std::string& root, const std::string& journal_path, ParkSources sources) {
  return {sessionParked(root, journal_path), sessionPark(root, journal_path, sources)};
}

}  // namespace qvl::mcptools
