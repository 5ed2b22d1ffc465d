#include "runner/internal/delivery/lanecmd/lanecmd.hpp"

#include <fmt/format.h>

#include <ostream>

#include "platform/base/text.hpp"
#include "platform/flag/flag.hpp"
#include "runner/internal/git/gitrun/gitrun.hpp"

namespace qvl::lanecmd {
namespace {

std::string text(const base::Json& v, std::string_view key) {
  const base::Json* m = v.find(key);
  return m != nullptr && m->is_string() ? m->as_string() : "";
}

int64_t number(const base::Json& v, std::string_view key) {
  const base::Json* m = v.find(key);
  if (m == nullptr || !m->is_number()) return 0;
  return m->is_integer() ? m->as_int() : static_cast<int64_t>(m->as_double());
}

bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::string laneHeadline(const base::Json& lane) {
  const std::string key = text(lane, "key");
  const std::string current = text(lane, "current");
  const std::string status = text(lane, "status");
  const std::string state = status == "done" ? "PROVEN done" : current + " " + status;
  std::string note = text(lane, "reason");
  if (note.empty()) {
    if (const base::Json* stages = lane.find("stages"); stages != nullptr && stages->is_array()) {
      for (const base::Json& s : stages->as_array()) {
        if (s.is_object() && text(s, "name") == current && !text(s, "note").empty()) note = text(s, "note");
      }
    }
  }
  std::string line = fmt::format("{:<9} {:<15}", key, state);
  if (!note.empty()) line += " " + note;
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

}  // namespace

std::string NormalizeKey(std::string_view key) {
  const std::string k = base::ToUpper(base::TrimSpace(key));
  const size_t dash = k.find('-');
  if (dash == std::string::npos || dash < 1 || dash > 10 || dash + 1 >= k.size()) return "";
  if (!isLetter(k[0])) return "";
  for (size_t i = 1; i < dash; ++i) {
    if (!isLetter(k[i]) && !isDigit(k[i])) return "";
  }
  for (size_t i = dash + 1; i < k.size(); ++i) {
    if (!isDigit(k[i])) return "";
  }
  return k;
}

lanegather::LaneReport FilterLanes(lanegather::LaneReport report, std::string_view key) {
  const std::string k = NormalizeKey(key);
  if (k.empty()) return report;
  base::Json kept = base::Json::array();
  if (report.Lanes.is_array()) {
    for (const base::Json& lane : report.Lanes.as_array()) {
      if (lane.is_object() && text(lane, "key") == k) kept.as_array().push_back(lane);
    }
  }
  report.Lanes = std::move(kept);
  report.Unlinked = base::Json::array();
  return report;
}

std::string HumanMinutes(int64_t minutes) {
  if (minutes < 60) return fmt::format("{}m", minutes);
  if (minutes >= 2880) return fmt::format("{}d{:02}h", minutes / 1440, (minutes / 60) % 24);
  return fmt::format("{}h{:02}m", minutes / 60, minutes % 60);
}

std::string StageMark(std::string_view name, std::string_view status, int64_t minutes) {
  if (status == "none") return fmt::format("{} .", name);
  const std::string word = status == "done" ? "ok" : std::string(status);
  if (minutes > 0) return fmt::format("{} {} {}", name, word, HumanMinutes(minutes));
  return fmt::format("{} {}", name, word);
}

std::string RenderLanes(const lanegather::LaneReport& r) {
  const base::Json::Array none;
  const base::Json::Array& lanes = r.Lanes.is_array() ? r.Lanes.as_array() : none;
  const base::Json::Array& unlinked = r.Unlinked.is_array() ? r.Unlinked.as_array() : none;
  std::string out = fmt::format("lanes {}  {} tasks  wip {}/{}{}\n", base::Format(r.At.UTC(), "2006-01-02 15:04Z"),
                                lanes.size(), r.WIP, r.WIPLimit, r.WIPLimit < r.WIP ? " over the limit" : "");
  for (const std::string& gap : r.Gaps) out += fmt::format("not read: {}\n", gap);
  if (lanes.empty()) out += "no task is moving\n";
  for (const base::Json& lane : lanes) {
    if (!lane.is_object()) continue;
    out += laneHeadline(lane) + "\n";
    std::vector<std::string> marks;
    if (const base::Json* stages = lane.find("stages"); stages != nullptr && stages->is_array()) {
      for (const base::Json& s : stages->as_array()) {
        if (s.is_object()) marks.push_back(StageMark(text(s, "name"), text(s, "status"), number(s, "minutes")));
      }
    }
    out += std::string(10, ' ') + base::Join(marks, " | ");
    const std::string branch = text(lane, "branch");
    const int64_t pr = number(lane, "pr");
    if (!branch.empty() || pr > 0) {
      out += "  (" + base::TrimSpace(branch + (pr > 0 ? fmt::format(" #{}", pr) : "")) + ")";
    }
    out += "\n";
  }
  if (!unlinked.empty()) {
    out += fmt::format("unlinked {}\n", unlinked.size());
    for (const base::Json& u : unlinked) {
      if (u.is_object()) out += fmt::format("  {}  {}h  {}\n", text(u, "branch"), number(u, "hours"), text(u, "reason"));
    }
  }
  return out;
}

int RunLane(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  std::vector<std::string> rest = args;
  std::string key;
  bool have_key = false;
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
  if (have_key && NormalizeKey(key).empty()) {
    err << fmt::format("qvl lane: {} is not a card key (QVL-42)\n", base::Quote(key));
    return 2;
  }
  const Context ctx = Context::Background();
  std::string where = *dir;
  if (where.empty()) {
    auto top = gitrun::gitOut(ctx, "", std::chrono::seconds(10), {"rev-parse", "--show-toplevel"});
    if (top) where = base::TrimSpace(top.text);
  }
  lanegather::LaneOptions o;
  o.Dir = where;
  o.Board = *board;
  lanegather::LaneReport report = lanegather::GatherLanes(ctx, o);
  if (have_key) report = FilterLanes(std::move(report), key);
  if (*json) {
    auto body = base::MarshalChecked(lanegather::ToJSON(report), base::MarshalOptions{.escape_html = true, .indent = 2});
    if (!body) return 1;
    out << *body << "\n";
    out.flush();
    return out ? 0 : 1;
  }
  out << RenderLanes(report);
  return 0;
}

}  // namespace qvl::lanecmd
