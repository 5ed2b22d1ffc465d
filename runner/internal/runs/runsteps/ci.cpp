/*
 * Reduces what a forge says about one commit to counts of checks, and those counts to one step
 * result per turn. Step checks the arguments, then github or forgejo fetches through get and hands
 * the JSON to AddGitHubPage or CountForgejo. Each turn starts from a new CICount, so nothing
 * learned in one turn reaches the next. An error that waiting cannot cure is marked permanent,
 * either where it arises or by Step.
 */
#include "runner/internal/runs/runsteps/ci.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "platform/base/text.hpp"
#include "platform/net/http.hpp"
#include "platform/net/keep_body.hpp"
#include "platform/proc/proc.hpp"
#include "runner/internal/runs/runs/gate.hpp"

namespace qvl::runsteps {

using runs::ArgText;
using runs::Failure;
using runs::Permanent;
using runs::ToFloat;

namespace {

using base::Duration;

// A repository as owner/name: two plain names, so that nothing else of
// the forge's API can be reached through it.
bool ownerName(std::string_view repo) {
  const size_t slash = repo.find('/');
  if (slash == std::string_view::npos || repo.find('/', slash + 1) != std::string_view::npos) return false;
  auto plain = [](std::string_view part) {
    // Both dot names would pass the character test below, and the repo goes into the URL path
    // unescaped, so "acme/.." has to be refused here.
    if (part.empty() || part == "." || part == "..") return false;
    return std::all_of(part.begin(), part.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
             c == '.';
    });
  };
  return plain(repo.substr(0, slash)) && plain(repo.substr(slash + 1));
}

// The token of the first candidate variable a run may read that holds one.
std::string tokenFrom(const Json& args, std::vector<std::string> defaults) {
  std::vector<std::string> names = defaults;
  // A named variable replaces the defaults instead of joining them: if it is refused or blank the
  // result is "", not the value of GITHUB_TOKEN.
  if (std::string named = ArgText(args, "tokenEnv"); !named.empty()) names = {named};
  for (const std::string& name : names) {
    // Checked against the defaults, not against names, so that naming a variable in the arguments
    // does not by itself permit it.
    if (!runs::EnvAllowed(name, defaults)) continue;
    std::string value = base::TrimSpace(proc::Getenv(name));
    if (!value.empty()) return value;
  }
  return "";
}

std::string baseOf(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

}  // namespace

bool AddGitHubPage(const Json& page, CICount& c) {
  if (!page.is_object()) return false;
  const Json* runs = page.find("check_runs");
  if (runs == nullptr || !runs->is_array()) return false;
  for (const Json& run : runs->as_array()) {
    if (const Json* id = run.is_object() ? run.find("id") : nullptr; id != nullptr && id->is_number()) {
      // A repeat is skipped before seen grows. An entry without a numeric id cannot be recognized
      // again and counts each time.
      if (!c.ids.insert(id->as_int()).second) continue;
    }
    ++c.seen;
    // Already counted as seen but not as done, so a malformed entry keeps the commit from being
    // green.
    if (!run.is_object()) continue;
    if (run.value("status", "") != "completed") continue;
    ++c.done;
    const std::string conclusion = run.value("conclusion", "");
    // Any other conclusion is a failure, an empty one on a completed run included.
    if (conclusion != "success" && conclusion != "neutral" && conclusion != "skipped") {
      c.failed.push_back(fmt::format("{} ({})", run.value("name", ""), conclusion));
    }
  }
  int64_t counted = 0;
  if (const Json* t = page.find("total_count"); t != nullptr && t->is_number()) counted = t->as_int();
  // The total never shrinks from page to page: after a page saying 150, one saying 0 leaves it at
  // 150. Without total_count it is at least what was seen.
  c.total = std::max({c.total, c.seen, counted});
  return true;
}

std::optional<CICount> CountForgejo(const Json& status) {
  if (!status.is_object()) return std::nullopt;
  const Json* list = status.find("statuses");
  if (list == nullptr || !list->is_array()) return std::nullopt;
  CICount c;
  for (const Json& s : list->as_array()) {
    ++c.seen;
    if (!s.is_object()) continue;
    const std::string state = s.value("status", "");
    // A missing or empty state is treated like pending: seen, but not done.
    if (state.empty() || state == "pending") continue;
    ++c.done;
    if (state != "success" && state != "warning")
      c.failed.push_back(fmt::format("{} ({})", s.value("context", ""), state));
  }
  // The list itself is the total here, so an empty list gives 0, which Step reads as no checks
  // yet.
  c.total = c.seen;
  return c;
}

CI::CI(Clock now, std::string github)
    : ClockedHandler(std::move(now)),
      github_(github.empty() ? std::string(kGitHubREST) : baseOf(std::move(github))) {}

Result<Json> CI::get(const Context& ctx, const std::string& url, const std::string& auth) const {
  net::ClientRequest req;
  req.url = url;
  req.timeout = std::chrono::seconds(20);
  req.header.Set("Accept", "application/json");
  if (!auth.empty()) req.header.Set("Authorization", auth);
  std::string body;
  req.on_body = net::KeepUpTo(body, kMaxCIAnswer);
  auto resp = client_.Do(ctx, req);
  if (!resp) return Fail(resp.error());
  const int st = resp->status;
  // Left without Permanent, unlike the statuses below, because a busy or failing server may answer
  // later.
  if (st == 429 || st >= 500) return Fail(Errorf("status {}", st));
  if (st == 401 || st == 403 || st == 404) {
    return Fail(Permanent(Errorf("status {} for {} (repo, ref or token)", st, url)));
  }
  if (st >= 300) return Fail(Errorf("status {}", st));
  auto doc = base::Unmarshal(body);
  if (!doc) return Fail(Errorf("answer is not JSON: {}", doc.error().Message()));
  return std::move(*doc);
}

Result<CICount> CI::github(const Context& ctx, const Json& args, const std::string& repo,
                           const std::string& ref) const {
  std::string base = baseOf(ArgText(args, "base"));
  if (base.empty()) base = github_;
  const std::string token = tokenFrom(args, {"GITHUB_TOKEN", "GH_TOKEN"});
  // The ref is escaped because a branch name may hold slashes: "feature/login x" becomes
  // "feature%2Flogin%20x", a single path segment.
  const std::string first =
      fmt::format("{}/repos/{}/commits/{}/check-runs?per_page=100", base, repo, net::PathEscape(ref));
  CICount c;
  for (int page = 1; page <= kMaxCIPages; ++page) {
    auto doc = get(ctx, page == 1 ? first : fmt::format("{}&page={}", first, page), token.empty() ? "" : "Bearer " + token);
    if (!doc) return Fail(doc.error());
    // Kept to notice a page that brought nothing new, being empty or all repeats.
    const int64_t before = c.seen;
    if (!AddGitHubPage(*doc, c)) return Fail(Error("answer is not a list of check runs"));
    // Every check run counted was seen, or the forge has no more to give.
    if (c.seen >= c.total || c.seen == before) break;
  }
  return c;
}

Result<CICount> CI::forgejo(const Context& ctx, const Json& args, const std::string& repo,
                            const std::string& ref) const {
  const std::string base = baseOf(ArgText(args, "base"));
  // There is no default server to fall back on, unlike for GitHub.
  if (base.empty()) return Fail(Permanent(Error("forgejo needs base")));
  const std::string token = tokenFrom(args, {"FORGEJO_TOKEN"});
  auto doc = get(ctx, fmt::format("{}/api/v1/repos/{}/commits/{}/status", base, repo, net::PathEscape(ref)),
                 token.empty() ? "" : "token " + token);
  if (!doc) return Fail(doc.error());
  auto c = CountForgejo(*doc);
  if (!c) return Fail(Error("answer is not a combined status"));
  return *c;
}

StepResult CI::Step(const Context& ctx, const Call& call) {
  const std::string provider = ArgText(call.Args, "provider");
  const std::string repo = ArgText(call.Args, "repo");
  const std::string ref = ArgText(call.Args, "ref");
  // A ref still holding "{{" is an unfilled placeholder, not a commit.
  if (repo.empty() || ref.empty() || ref.find("{{") != std::string::npos) {
    return Failure(Error("ci needs repo and ref"), true);
  }
  if (!ownerName(repo)) return Failure(Errorf("ci needs repo as owner/name, not {}", base::Quote(repo)), true);
  const Duration every = runs::SecondsArg(call.Args, "every", std::chrono::seconds(30));
  const Duration grace = runs::SecondsArg(call.Args, "graceSec", std::chrono::seconds(600));
  Result<CICount> count = Fail(Error(""));
  if (provider.empty() || provider == "github") {
    count = github(ctx, call.Args, repo, ref);
  } else if (provider == "forgejo") {
    count = forgejo(ctx, call.Args, repo, ref);
  } else {
    return Failure(Errorf("unknown ci provider {}", base::Quote(provider)), true);
  }
  // No permanent flag is passed here; it travels in the error, as with a 404 from get.
  if (!count) return Failure(count.error());
  const base::Time now = now_();
  // Judged before the totals, so one failed check ends the step while others still run.
  if (!count->failed.empty()) return Failure(Errorf("CI is red: {}", base::Join(count->failed, ", ")), true);
  StepResult r;
  if (count->total > 0) {
    if (count->green()) {
      r.Done = true;
      r.Out = Json{{"ref", ref}, {"checks", count->total}};
      r.Progress = 1;
      return r;
    }
    r.WaitUntil = now.Add(every);
    r.Token = "watching";
    r.Progress = static_cast<double>(count->done) / static_cast<double>(count->total);
    r.Note = fmt::format("{} of {} checks done", count->done, count->total);
    return r;
  }
  // Without a start time the wait counts from now, so the grace cannot run out this turn.
  const base::Time started = call.Started.IsZero() ? now : call.Started;
  // Strictly greater: with the default grace, 600 seconds still waits and 601 fails.
  if (now.Sub(started) > grace) {
    return Failure(Errorf("no CI checks showed up for {} in {}", ref, base::FormatDuration(grace)), true);
  }
  r.WaitUntil = now.Add(every);
  r.Token = "waiting";
  // With no total there is no share to give.
  r.Progress = -1;
  r.Note = "no checks yet";
  return r;
}

}  // namespace qvl::runsteps
