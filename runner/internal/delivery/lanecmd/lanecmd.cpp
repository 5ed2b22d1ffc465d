/*
 * Turns a lane report into terminal text or JSON and runs the `qvl lane` command around it.
 * RunLane settles the key and the flags first, gathers the report, narrows it to one card if
 * asked, and then prints. RenderLanes needs nothing but the report, with HumanMinutes and
 * StageMark shaping each stage. A source that could not be read shows up as a line in the report
 * and does not change the exit code: 2 is for bad arguments and 1 for JSON that could not be made
 * or written.
 */
#include "runner/internal/delivery/lanecmd/lanecmd.hpp"

#include <fmt/format.h>

#include <ostream>

#include "platform/base/text.hpp"
#include "platform/flag/flag.hpp"
#include "platform/term/term.hpp"
#include "runner/internal/delivery/delivery/lanes.hpp"
#include "runner/internal/delivery/delivery/sources.hpp"
#include "runner/internal/git/gitrun/gitrun.hpp"

namespace qvl::lanecmd {
namespace {

// The lane's own reason wins. Only when it is empty does the note of the current stage stand in,
// and trailing padding is cut when there is neither.
std::string laneHeadline(const delivery::Lane& lane) {
  const std::string state = lane.Status == "done" ? "PROVEN done" : lane.Current + " " + lane.Status;
  std::string note = lane.Reason;
  if (note.empty()) {
    for (const auto& s : lane.Stages) {
      if (s.Name == lane.Current && !s.Note.empty()) note = s.Note;
    }
  }
  std::string line = fmt::format("{:<9} {:<15}", lane.Key, state);
  if (!note.empty()) line += " " + note;
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

}  // namespace

std::string HumanMinutes(int64_t minutes) {
  if (minutes < 60) return fmt::format("{}m", minutes);
  // Days start at 48 hours: 2879 is still 47h59m. From there the minutes are dropped, so 3000
  // gives 3000 / 1440 = 2 days and 50 % 24 = 2 hours, "2d02h".
  if (minutes >= 2880) return fmt::format("{}d{:02}h", minutes / 1440, (minutes / 60) % 24);
  return fmt::format("{}h{:02}m", minutes / 60, minutes % 60);
}

std::string StageMark(std::string_view name, std::string_view status, int64_t minutes) {
  // A stage that has not begun shows a dot and ignores any minutes it carries.
  if (status == "none") return fmt::format("{} .", name);
  const std::string word = status == "done" ? "ok" : std::string(status);
  if (minutes > 0) return fmt::format("{} {} {}", name, word, HumanMinutes(minutes));
  return fmt::format("{} {}", name, word);
}

std::string RenderLanes(const lanegather::LaneReport& r) {
  std::string out = fmt::format("lanes {}  {} tasks  wip {}/{}{}\n", base::Format(r.At.UTC(), "2006-01-02 15:04Z"),
                                r.Lanes.size(), r.WIP, r.WIPLimit, r.WIPLimit < r.WIP ? " over the limit" : "");
  for (const std::string& gap : r.Gaps) out += fmt::format("not read: {}\n", gap);
  if (r.Lanes.empty()) out += "no task is moving\n";
  for (const auto& lane : r.Lanes) {
    out += laneHeadline(lane) + "\n";
    std::vector<std::string> marks;
    for (const auto& s : lane.Stages) marks.push_back(StageMark(s.Name, s.Status, s.Minutes));
    // Ten spaces match the nine-wide key and its blank, so the marks line up under the state.
    out += std::string(10, ' ') + base::Join(marks, " | ");
    if (!lane.Branch.empty() || lane.PR > 0) {
      // Without a branch the text would start with the blank of " #17", hence the trim.
      out += "  (" + base::TrimSpace(lane.Branch + (lane.PR > 0 ? fmt::format(" #{}", lane.PR) : "")) + ")";
    }
    out += "\n";
  }
  if (!r.Unlinked.empty()) {
    out += fmt::format("unlinked {}\n", r.Unlinked.size());
    for (const auto& u : r.Unlinked) out += fmt::format("  {}  {}h  {}\n", u.Branch, u.Hours, u.Reason);
  }
  // Card columns, CI log lines, feed errors and branch names all come from
  // outside: the text reaches the terminal with its controls made visible.
  return term::Visible(out);
}

int RunLane(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  std::vector<std::string> rest = args;
  std::string key;
  bool have_key = false;
  // A leading key is taken off before parsing so that flags may follow it, as in "QVL-42 --json".
  if (!rest.empty() && !base::HasPrefix(rest[0], "-")) {
    key = rest[0];
    have_key = true;
    rest.erase(rest.begin());
  }
  flag::FlagSet fs("lane");
  fs.SetOutput(err);
  bool* json = fs.Bool("json", false, "answer as JSON");
  std::string* dir = fs.String("dir", "", "working copy (default: the git top level of the current folder)");
  std::string* board = fs.String("board", "", "board id (default board:tasks-qvl)");
  if (auto r = fs.Parse(rest); !r) return 2;
  if (!have_key && !fs.Args().empty()) {
    key = fs.Args()[0];
    have_key = true;
  }
  if (have_key && delivery::NormalizeKey(key).empty()) {
    err << fmt::format("qvl lane: {} is not a card key (QVL-42)\n", base::Quote(key));
    return 2;
  }
  const Context ctx = Context::Background();
  std::string where = *dir;
  // If git finds no top level, the folder stays empty and the report carries a git gap instead of
  // the command failing.
  if (where.empty()) {
    auto top = gitrun::gitOut(ctx, "", std::chrono::seconds(10), {"rev-parse", "--show-toplevel"});
    if (top) where = base::TrimSpace(top.text);
  }
  lanegather::LaneOptions o;
  o.Dir = where;
  o.Board = *board;
  lanegather::LaneReport report = lanegather::GatherLanes(ctx, o);
  if (have_key) report = delivery::FilterLanes(std::move(report), key);
  if (*json) {
    auto body = base::MarshalChecked(lanegather::ToJSON(report), base::MarshalOptions{.escape_html = true, .indent = 2});
    if (!body) return 1;
    out << *body << "\n";
    // Buffered output may fail only when flushed, so the stream is tested after this.
    out.flush();
    return out ? 0 : 1;
  }
  out << RenderLanes(report);
  return 0;
}

}  // namespace qvl::lanecmd
