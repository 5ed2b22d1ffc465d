// `qvl unpushed`: the guard's library run from the command line, so the
// answer is current even when the runner is not running.
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <sstream>

#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/base/unmarshal_as.hpp"
#include "platform/flag/flag.hpp"
#include "platform/term/term.hpp"
#include "runner/internal/service/wipguard/wipguard.hpp"

namespace qvl::wipguard {
namespace {

std::string ClockOf(base::Time t) {
  const base::Time l = t.Local();
  return base::FormatRFC3339(l).substr(11, 5);
}

}  // namespace

Result<Report> LoadReport(const std::string& path) {
  // The report is the guard's own file; a bound keeps a stray one from
  // filling memory.
  auto data = base::ReadFileLimit(path, size_t{16} << 20);
  if (!data) return Fail(data.error());
  auto r = base::UnmarshalAs<Report>(*data);
  if (!r) return Fail(Wrap(r.error(), path));
  return r;
}

std::string Age(base::Duration d) {
  const int64_t minutes = std::chrono::duration_cast<std::chrono::minutes>(d).count();
  if (minutes < 1) return "<1m";
  const int64_t h = minutes / 60, m = minutes % 60;
  std::string out;
  if (h > 0) out = fmt::format("{}h", h);
  if (m > 0 || h == 0) out += fmt::format("{}{}m", out.empty() ? "" : " ", m);
  return out;
}

namespace {

void writeReport(std::ostream& out, const Report& r, bool runner_read) {
  if (!runner_read) {
    out << "the runner has not written ~/.qvl/unpushed.json here: only the named folders and the current repository "
           "were read\n";
  }
  if (r.AtRisk == 0) {
    out << fmt::format("all {} working copies are pushed: nothing here lives only on this machine\n", r.Copies.size());
    return;
  }
  out << fmt::format("{} of {} working copies hold work that is not on the remote:\n\n", r.AtRisk, r.Copies.size());
  constexpr std::string_view kIndent = "         ";
  for (const Copy& c : r.Copies) {
    if (!c.AtRisk()) continue;
    const std::string label = c.Level == "red" ? "RED   " : c.Level == "yellow" ? "YELLOW" : c.Level == "ok" ? "      " : "";
    const std::string branch = c.Branch.empty() ? "(detached " + c.Head.substr(0, 12) + ")" : c.Branch;
    out << fmt::format("{} {:>8}  {}  [{}]  {} commits not pushed, {} files not committed\n", label,
                       Age(std::chrono::minutes(c.AgeMinutes)), c.Path, branch, c.Ahead, c.Dirty);
    if (c.SameAsUpstream > 0) {
      out << fmt::format("{}{} more changed files already match {} and are not counted\n", kIndent, c.SameAsUpstream,
                         c.Upstream);
    }
    if (c.Behind > 0) {
      out << fmt::format("{}{} commits behind {} (not a risk: pull when convenient)\n", kIndent, c.Behind, c.Upstream);
    }
    if (c.Protected) {
      if (c.Covered && !c.WipAt.IsZero()) {
        out << fmt::format("{}every change is saved in {}/{} at {}\n", kIndent, c.Remote, c.WipRef, ClockOf(c.WipAt));
      } else if (!c.WipAt.IsZero()) {
        out << fmt::format("{}saved in {}/{} at {}; {} changes are newer than that copy\n", kIndent, c.Remote,
                           c.WipRef, ClockOf(c.WipAt), c.Uncovered);
      } else {
        out << kIndent << "no wip snapshot yet: qvl unpushed --push\n";
      }
    } else if (c.Held) {
      out << fmt::format("{}HELD, not pushed: {}\n", kIndent, c.Reason);
    } else {
      out << fmt::format("{}NOT PROTECTED: {}\n", kIndent, c.Reason);
    }
    for (const auto& e : c.Excluded) {
      out << fmt::format("{}left out of the snapshot: {} ({})\n", kIndent, e.Path, e.Reason);
    }
  }
  out << "\nbefore reinstalling or wiping this machine: push these branches, or at least run `qvl unpushed --push`\n";
}

// Why git refuses to read `folder`, a folder that is there: owned by
// another user ("dubious ownership"), a repository it cannot open. None
// for a folder that is no repository, or one git reads.
std::optional<std::string> refusalOf(const Context& ctx, const std::string& folder) {
  if (!base::Exists(folder)) return std::nullopt;
  GitRun r = git(ctx, folder, {}, {"rev-parse", "--git-dir"});
  if (r.ok()) return std::nullopt;
  // git may warn first (a config file it cannot read) and only then say
  // the folder is no repository: the whole text tells, not its first line.
  if (base::Contains(base::ToLower(r.err), "not a git repository")) return std::nullopt;
  std::string why = maskedLine(r.err);
  if (why.empty()) why = r.error->Message();
  if (base::Contains(base::ToLower(why), "not a git repository")) return std::nullopt;
  return why;
}

}  // namespace

void printReport(std::ostream& out, const Report& r, bool runner_read) {
  // Folder and file names, branch names and git's own words come from the
  // working copies: the report reaches the terminal as visible text.
  std::ostringstream text;
  writeReport(text, r, runner_read);
  out << term::Visible(text.str());
}

int RunCLI(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  flag::FlagSet fs("unpushed");
  fs.SetOutput(err);
  bool* json = fs.Bool("json", false, "print the report as JSON");
  bool* push = fs.Bool("push", false, "put every unpushed copy into its wip/ branch now");
  if (auto r = fs.Parse(args); !r) return 2;

  auto [ctx, cancel] = WithTimeout(SignalContext(), std::chrono::minutes(10));
  auto home = base::UserHomeDir();
  const std::string h = home ? *home : "";
  const Config cfg = LoadConfig(DefaultConfigPath(h));

  std::vector<std::string> folders;
  std::map<std::string, Copy> previous;
  auto runner = LoadReport(DefaultStatePath(h));
  if (runner) {
    for (const Copy& c : runner->Copies) {
      if (c.Held) continue;
      folders.push_back(c.Path);
      previous[c.Path] = c;
    }
  }
  for (const std::string& f : fs.Args()) folders.push_back(f);
  // The folders to be read; one that git refuses is left out of the guard's
  // lists without a word, and must not pass for a copy whose work is pushed.
  std::vector<std::string> asked = folders;
  if (auto top = gitLine(ctx, ".", {"rev-parse", "--show-toplevel"}); top && !top->empty()) {
    folders.push_back(*top);
  } else if (auto here = base::Abs(".")) {
    asked.push_back(*here);
  }

  Guard g;
  g.Roots = [folders](const Context&) { return folders; };
  g.Extra = [h, days = cfg.SessionDays](const Context&) { return SessionDirs(h, days, base::Time::Now()); };
  g.Config = [cfg] { return cfg; };
  auto [copies, held] = g.Discover(ctx);

  if (*push) {
    for (const std::string& f : copies) {
      Snap s = g.SaveNow(ctx, f);
      if (s.error) {
        out << term::Visible(fmt::format("FAILED {}: {}\n", f, s.copy.Reason));
        previous[f] = s.copy;
      } else if (!s.copy.WipSHA.empty()) {
        out << term::Visible(
            fmt::format("saved  {} -> {}/{} {}\n", f, s.copy.Remote, s.copy.WipRef, s.copy.WipSHA.substr(0, 12)));
        previous[f] = s.copy;
      }
    }
  }
  Report report = Build(ctx, copies, previous, base::Time::Now());
  AddHeld(ctx, report, held, base::Time::Now());
  std::vector<std::string> unread;
  for (const std::string& f : asked) {
    const auto real = base::EvalSymlinks(f);
    const std::string path = real ? *real : f;
    const bool read = std::any_of(report.Copies.begin(), report.Copies.end(), [&](const Copy& c) { return c.Path == path; });
    if (read) continue;
    if (auto why = refusalOf(ctx, f)) unread.push_back(fmt::format("{}: {}", path, *why));
  }
  g.Close();
  cancel();
  if (*json) {
    out << base::Marshal(ToJSON(report), base::MarshalOptions{.escape_html = true, .indent = 2}) << "\n";
  } else {
    printReport(out, report, runner.has_value());
  }
  for (const std::string& u : unread) {
    err << term::Visible(fmt::format("not read: {}; whatever it holds may live only on this machine\n", u));
  }
  return report.AtRisk > 0 || !unread.empty() ? 1 : 0;
}

}  // namespace qvl::wipguard
