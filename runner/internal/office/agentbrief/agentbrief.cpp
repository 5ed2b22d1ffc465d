/*
 * Builds the briefing that tells an agent session where it runs and how to work there, as plain
 * text or wrapped in hook JSON. Root finds the repository, Branch and Project read its git files
 * directly, and TaskKey and Notes lead from a branch name to the names of personal notes; their
 * results fit the parameters of Text, which reads no files itself. A failed lookup gives an empty
 * string or list, and Text leaves out what it has no value for. The one piece of shared state, the
 * function naming the notes folder, is guarded by a mutex.
 */
#include "runner/internal/office/agentbrief/agentbrief.hpp"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <utility>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/regex.hpp"
#include "platform/base/text.hpp"

namespace qvl::agentbrief {

namespace {

// The small files read here (HEAD, a gitdir file) are never larger.
constexpr size_t kSmallFile = 64 << 10;

constexpr std::string_view kNoRepository =
    "This directory is not a repository, so the local door has nothing to offer here: the map, the decisions and the "
    "room of sessions need a working copy. The person's todo list and board (todo_add, add_board_task) are in the "
    "cloud door and work anywhere once it is signed in.";

constexpr std::string_view kRules =
    "You are running inside Quorvel: this shell outlives the tab, and this working copy is shared with other agents "
    "at once. Use Quorvel's doors before plain file reads and shell commands: they are cheaper and leave a trace the "
    "person can see. See what the repository is made of before reading it file by file (map_read); ask about a symbol "
    "before you grep (context_find where a name lives, context_outline a file's signatures, context_read one body, "
    "context_pack a whole task). Before a substantial edit see who holds which paths (office_status) and claim yours "
    "(office_claim); talk to the other sessions with office_say and office_ask. Before the first edit of a path ask "
    "what surrounds it (atlas_read): who else edited it in the last two days, what changes together with it, why it "
    "is cut this way. Before you touch unfamiliar code ask why it is that way (find_decisions); after you change it "
    "say why and what you REJECTED (log_decision): a change without a rejected alternative is a diff, not a decision. "
    "When you change something a person can see, prove it with qa_prove; screenshots belong to that proof, not to a "
    "temp folder. Tools beyond the listed ones are not missing, only unlisted: ask find_tools.";

std::mutex& notesMu() {
  static std::mutex mu;
  return mu;
}

// Returns a reference to shared state, so callers hold notesMu() while they use it. When the home
// directory is unknown the default gives "", which Notes takes to mean that there are no notes.
NotesRootFunc& notesRoot() {
  static NotesRootFunc f = [] {
    auto home = base::UserHomeDir();
    return home ? base::Join(*home, ".quorvel", "notes") : std::string();
  };
  return f;
}

// The trimmed text after "gitdir:" of the `.git` file of `root`, or "".
std::string gitdirLine(std::string_view root) {
  const std::string dotgit = base::Join(root, ".git");
  auto st = base::Lstat(dotgit);
  // In an ordinary clone `.git` is a directory, so there is no line to read; a linked worktree has
  // a file in its place.
  if (!st || st->is_dir) return "";
  auto text = base::ReadFileLimit(dotgit, kSmallFile);
  if (!text) return "";
  const std::string t = base::TrimSpace(*text);
  if (!base::HasPrefix(t, "gitdir:")) return "";
  return base::TrimSpace(std::string_view(t).substr(7));
}

}  // namespace

// Returns the previous function so that a caller can put it back. Notes calls `f` with the mutex
// held, so `f` must not call Notes or SetNotesRoot itself. An empty `f` turns notes off.
NotesRootFunc SetNotesRoot(NotesRootFunc f) {
  std::lock_guard lock(notesMu());
  return std::exchange(notesRoot(), std::move(f));
}

std::string Text(std::string_view root, std::string_view project, std::string_view branch, std::string_view session,
                 std::string_view seat, bool runner_up, std::string_view task_key,
                 const std::vector<std::string>& notes) {
  std::vector<std::string> lines;
  std::vector<std::string> known;
  if (!project.empty()) known.push_back("project " + std::string(project));
  if (!branch.empty()) known.push_back("branch " + std::string(branch));
  if (!session.empty()) known.push_back("session " + std::string(session));
  if (!known.empty()) lines.push_back("Quorvel: " + base::Join(known, ", ") + ".");
  // Without a repository the briefing stops here: the room id, the notes, the runner's state and
  // the rules are all left out.
  if (root.empty()) {
    lines.emplace_back(kNoRepository);
    return base::Join(lines, "\n");
  }
  if (!seat.empty()) {
    lines.push_back("Your id in this repository's room of sessions is " + std::string(seat) +
                    ": pass it as `id` to office_claim, office_say, office_ask and office_answer. What other sessions "
                    "say reaches you by itself with your next turn.");
  }
  // Both are needed: a key without notes would send the agent to read an empty list.
  if (!task_key.empty() && !notes.empty()) {
    lines.push_back("The owner keeps personal notes for " + std::string(task_key) + " in Quorvel, outside git: " +
                    base::Join(notes, ", ") + ". Read them with notes_read (task " + std::string(task_key) +
                    ") before you start, and keep your own intermediate notes there with notes_write, not in files in "
                    "the repo.");
  }
  if (!runner_up) {
    lines.emplace_back("The machine's runner does not answer: qa_prove and the browser are unavailable until it does.");
  }
  lines.emplace_back(kRules);
  return base::Join(lines, "\n");
}

std::string Hook(std::string_view root, std::string_view project, std::string_view branch, std::string_view session,
                 std::string_view seat, bool runner_up, std::string_view task_key,
                 const std::vector<std::string>& notes) {
  base::Json inner = base::Json::object();
  inner["additionalContext"] = Text(root, project, branch, session, seat, runner_up, task_key, notes);
  inner["hookEventName"] = "SessionStart";
  base::Json out = base::Json::object();
  out["hookSpecificOutput"] = std::move(inner);
  return base::Marshal(out);
}

std::string Root(std::string_view folder) {
  auto abs = base::Abs(folder);
  if (!abs) return "";
  std::string dir = base::Clean(*abs);
  while (true) {
    // Either a file or a directory named `.git` will do, so a linked worktree counts as a root of
    // its own.
    if (base::Lstat(base::Join(dir, ".git"))) return dir;
    const std::string up = base::Dir(dir);
    // The parent of the topmost directory is that directory itself, which ends the climb.
    if (up == dir) return "";
    dir = up;
  }
}

std::string Branch(std::string_view root) {
  if (root.empty()) return "";
  std::string gitdir = base::Join(root, ".git");
  if (std::string line = gitdirLine(root); !line.empty()) {
    // A worktree's HEAD lies in the directory its `.git` file points to; a relative path there is
    // resolved against `root`.
    gitdir = base::IsAbs(line) ? line : base::Join(root, line);
  }
  auto head = base::ReadFileLimit(base::Join(gitdir, "HEAD"), kSmallFile);
  if (!head) return "";
  const std::string h = base::TrimSpace(*head);
  constexpr std::string_view kRef = "ref: refs/heads/";
  // Everything after the prefix is kept, slashes included: "ref: refs/heads/feature/x" gives
  // "feature/x".
  if (base::HasPrefix(h, kRef)) return h.substr(kRef.size());
  // A detached HEAD holds a commit hash, and its first nine characters stand in for the branch
  // name.
  return h.substr(0, std::min<size_t>(h.size(), 9));
}

std::string Project(std::string_view root) {
  if (root.empty()) return "";
  if (std::string line = gitdirLine(root); !line.empty()) {
    const std::string dir = base::Clean(base::IsAbs(line) ? line : base::Join(root, line));
    // <main>/.git/worktrees/<name>: the project is <main>'s name.
    const std::string dotgit = base::Dir(base::Dir(dir));
    // For "/src/api/.git/worktrees/fix" the two Dir calls give "/src/api/.git", so the project is
    // "api" whatever the worktree's folder is called. If there is no `.git` at that depth, the
    // folder's own name is used.
    if (base::Base(dotgit) == ".git") return base::Base(base::Dir(dotgit));
  }
  return base::Base(base::Clean(root));
}

std::string TaskKey(std::string_view branch) {
  // The key must open the branch name or follow a slash, underscore or dash.
  // "feature/abc-12-login" gives "ABC-12"; in "fix-abc-12" no digits follow "fix-", so the match
  // moves on to "abc-12".
  static const base::Regex re = base::Regex::MustCompile(R"((?i)(?:^|[/_-])([a-z][a-z0-9]*-\d+))");
  auto m = re.FindSubmatch(branch);
  if (!m || m->size() < 2) return "";
  return base::ToUpper((*m)[1]);
}

std::vector<std::string> Notes(std::string_view key) {
  std::string root;
  {
    // The lock covers the call that names the folder and is released before the directory is read.
    std::lock_guard lock(notesMu());
    if (notesRoot()) root = notesRoot()();
  }
  std::vector<std::string> out;
  if (key.empty() || root.empty()) return out;
  // A key names one folder: letters, digits and dashes only.
  for (const char c : key) {
    // A key such as "../x" would otherwise lead out of the notes folder. The cast is needed
    // because isalnum is undefined for negative char values.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return out;
  }
  auto entries = base::ReadDir(base::Join(root, key));
  // A task without a notes folder is an ordinary case and gives an empty list.
  if (!entries) return out;
  for (const auto& e : *entries) {
    if (e.is_dir || !base::HasSuffix(e.name, ".md")) continue;
    out.push_back(e.name.substr(0, e.name.size() - 3));
  }
  // Sorted so that the same notes give the same briefing, whatever order the directory lists them
  // in.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace qvl::agentbrief
