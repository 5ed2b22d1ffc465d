/*
 * Turns the words after `tasks` into one mirror pass: it parses the flags, settles the folder,
 * gives MirrorTasks a deadline and a reply to fill, and prints that reply as text or JSON.
 * Argument and folder errors end with 2 before the pass starts. The reply goes to `out` and
 * complaints to `err`, except that with --json a failed pass is also answered on `out`, so that a
 * script has one stream to parse.
 */
#include "features/board/runner/sync.hpp"

#include <ostream>

#include <fmt/format.h>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/base/time.hpp"
#include "platform/flag/flag.hpp"
#include "platform/term/term.hpp"

namespace qvl::features::board {

namespace {

constexpr std::string_view kUsage = "usage: qvl tasks sync [--pull] [--dry] [--json] [--dir <working copy>]\n";

}  // namespace

std::string TaskSyncWords(const TaskBoardReply& r) {
  std::string mode = r.Pull ? "pull" : "sync";
  if (r.Dry) mode += " (dry)";
  std::string s = fmt::format("{} {}: created {}, updated {}, unchanged {}, pulled {}, edited {}", r.Board, mode,
                              r.Created.size(), r.Updated.size(), r.Unchanged, r.Pulled.size(), r.Edited.size());
  // Left out when nothing waits, so that a pass without unsent, diverged or failed tasks stays on
  // one line.
  if (!r.Unsent.empty()) s += fmt::format(", ahead of the board {} (qvl tasks sync carries them)", r.Unsent.size());
  for (const TaskBoardFail& f : r.Diverged) s += fmt::format("\n  diverged {}: {}", f.Key, f.Error);
  for (const TaskBoardFail& f : r.Failed) s += fmt::format("\n  failed {}: {}", f.Key, f.Error);
  return s;
}

int RunTasks(runnerkit::Machine& m, const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.empty() || args[0] != "sync") {
    err << kUsage;
    return 2;
  }
  flag::FlagSet fs("tasks sync");
  fs.SetOutput(err);
  bool* pull = fs.Bool("pull", false, "only bring the board into the files; never write the board");
  bool* dry = fs.Bool("dry", false, "say what would change, write nothing");
  bool* json = fs.Bool("json", false, "answer as JSON");
  std::string* dir = fs.String("dir", "", "working copy (default: the git top level of the current folder)");
  base::Duration* timeout = fs.Duration("timeout", std::chrono::seconds(60), "give up on the board after this long");
  // The check at the top made sure of a first word, so begin() + 1 is valid even when `sync`
  // stands alone. The flag pointers hold the given values from here on.
  if (auto r = fs.Parse(std::vector<std::string>(args.begin() + 1, args.end())); !r) return 2;

  std::string folder = *dir;
  if (folder.empty()) {
    auto top = m.Git(Context::Background(), "", {"rev-parse", "--show-toplevel"});
    // A working copy that git refuses (owned by another user) or cannot
    // read is named with git's words: it is not the absence of one.
    if (!top && !base::Contains(base::ToLower(top.error().Message()), "not a git repository")) {
      err << fmt::format("qvl tasks sync: {}\n", term::Visible(top.error().Message()));
      return 2;
    }
    // Git ends the path with a line feed, which would otherwise count as part of the folder's
    // name. Outside a repository the empty string leads to the message below.
    folder = top ? base::TrimSpace(*top) : std::string();
    if (folder.empty()) {
      err << "qvl tasks sync: not inside a git working copy; pass --dir\n";
      return 2;
    }
  }
  auto abs = base::Abs(folder);
  if (!abs) {
    err << fmt::format("qvl tasks sync: {}\n", abs.error().Message());
    return 2;
  }
  if (auto st = base::Stat(*abs); !st) {
    err << fmt::format("qvl tasks sync: {}\n", st.error().Message());
    return 2;
  }
  // The deadline starts here, so the time git took above does not count against it.
  auto [ctx, cancel] = WithTimeout(Context::Background(), *timeout);
  TaskBoardReply reply;
  const MirrorOutcome res = MirrorTasks(ctx, m, *abs, *dry, *pull, base::Time::Now().UnixMilli(), reply);
  cancel();
  if (res.status != 0) {
    if (*json) {
      out << base::Marshal(base::Json{{"error", res.code}, {"message", res.error}}) << "\n";
    } else {
      err << fmt::format("qvl tasks sync: {}: {}\n", res.code, term::Visible(res.error));
    }
    return 3;
  }
  if (*json) {
    out << base::Marshal(ToJSON(reply)) << "\n";
  } else {
    // The summary names the board's cards and the board's answers, and the
    // keys of files in the working copy: shown, never acted on.
    out << term::Visible(TaskSyncWords(reply)) << "\n";
  }
  return 0;
}

}  // namespace qvl::features::board
