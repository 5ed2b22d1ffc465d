// What a look sees: the facts of the repositories under the roots and the
// recent work log, rendered for the model and fingerprinted.
#include <algorithm>
#include <charconv>
#include <set>

#include <fmt/format.h>

#include "platform/base/crypto.hpp"
#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/git/gitrun/gitrun.hpp"
#include "runner/internal/pulse/pulse.hpp"

namespace qvl::pulse {

namespace {

// Turns the roots and the work log into one Material snapshot and derives from it what a look
// needs. GatherMaterial finds directories with repoDirs, asks git about them through inspectRepo
// and adds the log entries. The methods of Material then filter, test or fingerprint that
// snapshot, and RenderMaterial writes it as text, without going back to the disk. Nothing here
// returns an error: a root or repository that cannot be read is left out, and a time limit gives a
// shorter list.
bool containsFold(std::string_view hay, std::string_view needle_lower) {
  return base::ToLower(hay).find(needle_lower) != std::string::npos;
}

// git in `dir` through the one git runner, which runs without optional
// locks and in the C locale, bounded per call.
std::optional<std::string> git(const Context& ctx, const std::string& dir, const std::vector<std::string>& args) {
  // A failure of any kind, a timeout included, becomes nullopt, so callers cannot tell why git
  // gave no answer.
  auto [call, cancel] = WithTimeout(ctx, kGitCallLimit);
  auto out = gitrun::gitOut(call, dir, kGitCallLimit, args);
  cancel();
  if (!out) return std::nullopt;
  return out.text;
}

int64_t parseInt(std::string_view s) { return base::ParseDecimal<int64_t>(s).value_or(0); }

}  // namespace

// The ellipsis takes 3 bytes, so a cut result can be max + 2 bytes long: with max 140, at most 139
// bytes are kept and the result has at most 142.
std::string oneLine(std::string_view s, size_t max) {
  std::string joined;
  for (const auto& piece : base::Fields(s)) {
    if (!joined.empty()) joined += ' ';
    joined += piece;
  }
  if (joined.size() <= max) return joined;
  if (max == 0) return "";
  const size_t keep = base::CharStart(joined, max - 1);
  return joined.substr(0, keep) + "…";
}

// Units are cut off, not rounded: 47 hours gives "47 h", while 48 and 71 hours both give "2 days".
// A negative duration reads as under a minute.
std::string humanAge(base::Duration d) {
  using namespace std::chrono;
  if (d < minutes(1)) return "under a minute";
  if (d < hours(1)) return fmt::format("{} min", duration_cast<minutes>(d).count());
  const int64_t h = duration_cast<hours>(d).count();
  if (h < 48) return fmt::format("{} h", h);
  return fmt::format("{} days", h / 24);
}

// Tests only that .git exists, because it is a directory in an ordinary clone but a file in a
// linked worktree.
bool isRepo(const std::string& dir) { return base::Lstat(base::Join(dir, ".git")).has_value(); }

// The list stops at kMaxRepos, so order decides what is dropped: earlier roots win, and names are
// sorted because a directory listing has no fixed order. A child's worktrees come right after it,
// and are looked for even when the child itself is no repository.
std::vector<std::string> repoDirs(const std::vector<std::string>& roots) {
  std::vector<std::string> out;
  std::set<std::string> taken;
  auto take = [&](const std::string& dir) {
    if (out.size() < kMaxRepos && !taken.contains(dir) && isRepo(dir)) {
      taken.insert(dir);
      out.push_back(dir);
    }
  };
  for (const auto& root : roots) {
    auto entries = base::ReadDir(root);
    if (!entries) continue;
    std::vector<std::string> names;
    for (const auto& e : *entries) {
      if (e.is_dir && !e.name.empty() && e.name[0] != '.') names.push_back(e.name);
    }
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      const std::string child = base::Join(root, name);
      take(child);
      // A linked .worktrees could lead the look out of the root.
      const std::string wt_dir = base::Join(child, ".worktrees");
      auto wt_info = base::Lstat(wt_dir);
      if (!wt_info || !wt_info->is_dir) continue;
      auto wts = base::ReadDir(wt_dir);
      if (!wts) continue;
      std::vector<std::string> wnames;
      for (const auto& w : *wts) {
        if (w.is_dir) wnames.push_back(w.name);
      }
      std::sort(wnames.begin(), wnames.end());
      for (const auto& w : wnames) take(base::Join(child, ".worktrees", w));
    }
  }
  return out;
}

std::optional<RepoFact> inspectRepo(const Context& ctx, const std::string& dir, base::Time now) {
  RepoFact f;
  const std::string parent = base::Dir(dir);
  f.Name = base::Base(dir);
  // For /w/app/.worktrees/fix the parent's base is .worktrees, so the name becomes app/fix.
  if (base::Base(parent) == ".worktrees") f.Name = base::Base(base::Dir(parent)) + "/" + f.Name;
  f.Path = dir;
  auto branch = git(ctx, dir, {"rev-parse", "--abbrev-ref", "HEAD"});
  // Git cannot resolve HEAD before the first commit, so such a repository is left out.
  if (!branch) return std::nullopt;
  f.Branch = *branch;
  if (auto st = git(ctx, dir, {"status", "--porcelain", "--untracked-files=normal"}); st && !st->empty()) {
    // The added one stands for a last line with no newline after it: two paths with one newline
    // between them give 1 + 1 = 2. The check for empty output keeps a clean tree at 0.
    f.Dirty = static_cast<int64_t>(std::count(st->begin(), st->end(), '\n')) + 1;
  }
  // Git fails on @{u} when the branch has no upstream, so a failed call is recorded that way and
  // Ahead stays 0.
  if (auto ahead = git(ctx, dir, {"rev-list", "--count", "@{u}..HEAD"})) {
    f.Ahead = parseInt(*ahead);
  } else {
    f.NoUpstream = true;
  }
  if (auto last = git(ctx, dir, {"log", "-1", "--format=%ct|%s"})) {
    // Only the first bar separates, so a subject may hold bars itself: `1700000000|fix a|b` gives
    // the subject `fix a|b`.
    const size_t bar = last->find('|');
    const std::string_view left = std::string_view(*last).substr(0, bar);
    const std::string_view right = bar == std::string::npos ? std::string_view{} : std::string_view(*last).substr(bar + 1);
    int64_t secs = 0;
    auto [p, ec] = std::from_chars(left.data(), left.data() + left.size(), secs);
    if (ec == std::errc() && p == left.data() + left.size() && !left.empty()) {
      base::Duration age = now.Sub(base::Time::FromUnix(secs));
      // A commit dated ahead of `now` counts as just made.
      if (age < base::Duration::zero()) age = base::Duration::zero();
      f.LastAge = age;
      f.LastAgeMin = std::chrono::duration_cast<std::chrono::minutes>(age).count();
    }
    f.LastCommit = oneLine(right, 80);
  }
  return f;
}

Material GatherMaterial(const Context& ctx, const std::vector<std::string>& roots, const worklog::Sources& sources,
                        base::Time since, base::Time now) {
  Material m{.Now = now, .Since = since, .Repos = {}, .Worklog = {}};
  auto [look, cancel] = WithTimeout(ctx, kGatherLimit);
  for (const auto& dir : repoDirs(roots)) {
    // When the overall limit runs out, the repositories read so far are still used.
    if (look.Done()) break;
    if (auto f = inspectRepo(look, dir, now)) m.Repos.push_back(std::move(*f));
  }
  cancel();
  for (auto& e : worklog::Read(sources, {.Since = since, .Limit = 20, .Kinds = {}, .Text = {}, .Project = {}})) {
    // Sessions are dropped after the read, so they can use up places in the limit of 20.
    if (e.Kind != "session") m.Worklog.push_back(std::move(e));
  }
  return m;
}

bool Material::Empty() const {
  for (const auto& r : Repos) {
    if (r.Dirty > 0 || r.Ahead > 0) return false;
  }
  return Worklog.empty();
}

// A blank filter keeps everything. Matching is by substring, so `api` also keeps a repository
// named my-api.
Material Material::Focus(std::string_view repo) const {
  const std::string want = base::ToLower(base::TrimSpace(repo));
  if (want.empty()) return *this;
  Material out{.Now = Now, .Since = Since, .Repos = {}, .Worklog = {}};
  for (const auto& r : Repos) {
    if (containsFold(r.Name, want)) out.Repos.push_back(r);
  }
  for (const auto& e : Worklog) {
    if (containsFold(e.Project + " " + e.Ref + " " + e.Title, want)) out.Worklog.push_back(e);
  }
  return out;
}

std::vector<std::string> Material::RepoNames() const {
  std::vector<std::string> names;
  names.reserve(Repos.size());
  for (const auto& r : Repos) names.push_back(r.Name);
  std::sort(names.begin(), names.end());
  return names;
}

// The age goes in as whole hours so that passing minutes do not change the result: 2 h 10 min and
// 2 h 50 min both give 2, and the next change comes at 3 h. The commit subject does not take part.
std::string Material::Fingerprint() const {
  std::string text;
  for (const auto& r : Repos) {
    if (r.Dirty == 0 && r.Ahead == 0) continue;
    text += fmt::format("{}|{}|{}|{}|{}\n", r.Name, r.Branch, r.Dirty, r.Ahead,
                        std::chrono::duration_cast<std::chrono::hours>(r.LastAge).count());
  }
  for (const auto& e : Worklog) text += fmt::format("{}|{}|{}\n", e.Kind, e.Who, e.Title);
  return base::Sha1Hex(text).substr(0, 16);
}

std::string RenderMaterial(const Material& m) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  const base::CivilTime c = m.Now.Civil();
  std::string out = fmt::format("Now: {} {:02d}:{:02d}\n", kDays[std::clamp(c.weekday, 0, 6)], c.hour, c.minute);
  out += fmt::format("Since last look: {}\n", humanAge(m.Now.Sub(m.Since)));
  bool header = false;
  for (const auto& r : m.Repos) {
    // Shows the same repositories that Fingerprint counts. The heading waits for the first of
    // them, so it does not appear above an empty list.
    if (r.Dirty == 0 && r.Ahead == 0) continue;
    if (!header) out += "Repositories:\n";
    header = true;
    out += fmt::format("- {} on {}: {} uncommitted path(s), {} commit(s) not pushed", r.Name, r.Branch, r.Dirty,
                       r.Ahead);
    if (r.NoUpstream) out += " (no upstream)";
    if (!r.LastCommit.empty()) out += fmt::format("; last commit {} ago: {}", humanAge(r.LastAge), base::Quote(r.LastCommit));
    out += "\n";
  }
  if (!m.Worklog.empty()) {
    out += "Work log since last look:\n";
    for (const auto& e : m.Worklog) {
      out += fmt::format("- {} by {}: {}\n", e.Kind, e.Who.empty() ? "someone" : e.Who, oneLine(e.Title, 120));
    }
  }
  return out;
}

}  // namespace qvl::pulse
