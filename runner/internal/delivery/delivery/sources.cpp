#include "runner/internal/delivery/delivery/sources.hpp"

#include <fcntl.h>

#include <algorithm>
#include <charconv>
#include <map>

#include <fmt/format.h>

#include "platform/base/beneath.hpp"
#include "platform/base/json.hpp"
#include "platform/base/lazy_regex.hpp"
#include "platform/base/nul_records.hpp"
#include "platform/base/regex.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/git/gitrun/gitrun.hpp"

namespace qvl::delivery {

namespace {

using base::Json;
using base::Regex;

constexpr std::string_view kProofsDir = ".quorvel/qa/proofs";
// Every field ends with a NUL, which git keeps out of messages and refs: a
// subject or a trailer may hold any other byte, 0x01 included.
constexpr std::string_view kLogFormat = "--format=%H%x00%ct%x00%s%x00%(trailers:key=Task,valueonly)%x00";

constinit const base::LazyRegex kMergeSubject(R"(^Merge pull request #(\d+) from [^/\s]+/(\S+))");
constinit const base::LazyRegex kSquashSubject(R"(\(#(\d+)\)\s*$)");

int64_t number(std::string_view s) { return base::ParseDecimal<int64_t>(s).value_or(0); }

// Four fields to a record, each ended by a NUL.
std::vector<std::vector<std::string>> splitRecords(std::string_view out) { return base::NulRecords(out, 4); }

std::vector<std::string> trailerKeys(std::string_view values) {
  std::vector<std::string> keys;
  for (const std::string& line : base::Split(values, "\n")) {
    for (const std::string& piece : base::Split(line, ",")) {
      if (std::string k = NormalizeKey(piece); !k.empty()) keys.push_back(std::move(k));
    }
  }
  return keys;
}

base::Time unixTime(std::string_view s) {
  const int64_t n = number(base::TrimSpace(s));
  return n > 0 ? base::Time::FromUnix(n) : base::Time{};
}

base::Time millis(const Json& v) {
  if (!v.is_number()) return {};
  const double ms = v.is_double() ? v.as_double() : static_cast<double>(v.as_int());
  if (!(ms > 0) || ms > 1e15) return {};
  return base::Time::FromUnixMilli(static_cast<int64_t>(ms));
}

base::Time seconds(const Json& v) {
  if (!v.is_number()) return {};
  const double s = v.is_double() ? v.as_double() : static_cast<double>(v.as_int());
  if (!(s > 0) || s > 1e12) return {};
  return base::Time::FromUnix(static_cast<int64_t>(s));
}

int64_t integer(const Json& v) {
  if (v.is_double()) {
    const double d = v.as_double();
    return d > -1e15 && d < 1e15 ? static_cast<int64_t>(d) : 0;
  }
  return v.is_integer() ? v.as_int() : 0;
}

const std::vector<Json>& list(const Json& obj, std::string_view key) {
  static const std::vector<Json> none;
  const Json& v = obj[key];
  return v.is_array() ? v.as_array() : none;
}

Result<Json> decode(std::string_view body) {
  if (body.size() > kMaxBody) return Fail(Error(fmt::format("body of {} bytes is too large", body.size()), ErrTooLarge));
  return base::Unmarshal(body);
}

std::string forgejoStatus(int64_t n) {
  switch (n) {
    case 1: return "success";
    case 2: return "failure";
    case 3: return "cancelled";
    case 4: return "skipped";
    case 6: return "running";
    default: return "waiting";
  }
}

std::string folded(std::string_view columnID) {
  const size_t colon = columnID.rfind(':');
  const std::string_view last = colon == std::string_view::npos ? columnID : columnID.substr(colon + 1);
  if (last == "done") return "done";
  if (last == "doing" || last == "review" || last == "progress" || last == "in-progress") return "doing";
  return "backlog";
}

}  // namespace

Result<std::string> Git::run(const Context& ctx, const std::vector<std::string>& args) const {
  if (Run) return Run(ctx, Dir, args);
  // A cut output ends inside a record, which the reading of the records
  // drops whole: it has not all its fields, or its last one has no NUL.
  std::string out;
  const gitrun::OutputSink sink = [&](std::string_view chunk) {
    if (out.size() + chunk.size() > kMaxGitOutput) {
      out.append(chunk.substr(0, kMaxGitOutput - out.size()));
      return false;
    }
    out.append(chunk);
    return true;
  };
  gitrun::Exec e = gitrun::gitExecLow(ctx, Dir, gitrun::kDefaultTimeout, args, &sink);
  if (!e) return Fail(*e.error);
  return out;
}

Result<std::vector<LaneBranch>> Git::Branches(const Context& ctx) const {
  auto out = run(ctx, {"for-each-ref", "--no-merged=origin/dev",
                       "--format=%(refname:lstrip=3)%00%(objectname)%00%(committerdate:unix)%00%(contents:trailers:"
                       "key=Task,valueonly)%00",
                       "refs/remotes/origin/"});
  if (!out) return Fail(out.error());
  return ParseRefs(*out);
}

Result<std::vector<LanePR>> Git::Merges(const Context& ctx) const {
  auto out = run(ctx, {"log", "--first-parent", "--since=7.days", std::string(kLogFormat), "origin/dev"});
  if (!out) return Fail(out.error());
  return ParseMerges(*out, "dev");
}

Result<std::vector<std::string>> Git::Carried(const Context& ctx, std::string_view revision) const {
  static const Regex sha = Regex::MustCompile(R"(^[0-9a-f]{7,40}$)");
  const std::string rev = base::ToLower(base::TrimSpace(revision));
  if (!sha.Match(rev)) return Fail(Error(fmt::format("revision {} is not a commit id", base::Quote(rev)), ErrInvalid));
  auto out = run(ctx, {"log", "--first-parent", "--since=30.days", std::string(kLogFormat), rev, "--"});
  if (!out) return Fail(out.error());
  return CarriedKeys(*out);
}

std::vector<LaneBranch> ParseRefs(std::string_view out) {
  std::vector<LaneBranch> branches;
  for (const auto& f : splitRecords(out)) {
    if (f.size() < 3 || f[0].empty() || f[0] == "HEAD") continue;
    branches.push_back({.Name = f[0],
                        .SHA = f[1],
                        .At = unixTime(f[2]),
                        .Keys = f.size() > 3 ? trailerKeys(f[3]) : std::vector<std::string>{}});
  }
  return branches;
}

std::vector<LanePR> ParseMerges(std::string_view out, std::string_view base) {
  std::vector<LanePR> prs;
  for (const auto& f : splitRecords(out)) {
    if (f.size() < 3) continue;
    std::vector<std::string> keys = f.size() > 3 ? trailerKeys(f[3]) : std::vector<std::string>{};
    LanePR pr{.Base = std::string(base), .State = "merged", .MergedAt = unixTime(f[1])};
    if (auto m = kMergeSubject->FindSubmatch(f[2])) {
      pr.Number = number((*m)[1]);
      pr.Branch = (*m)[2];
    } else if (auto s = kSquashSubject->FindSubmatch(f[2]); s && !keys.empty()) {
      pr.Number = number((*s)[1]);
    } else {
      continue;
    }
    pr.Keys = std::move(keys);
    prs.push_back(std::move(pr));
  }
  return prs;
}

std::vector<std::string> CarriedKeys(std::string_view out) {
  std::vector<std::string> keys;
  auto add = [&keys](const std::string& k) {
    if (!k.empty() && std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(k);
  };
  for (const auto& f : splitRecords(out)) {
    if (f.size() < 3) continue;
    if (auto m = kMergeSubject->FindSubmatch(f[2])) add(TaskBranchKey((*m)[2]));
    if (f.size() > 3) {
      for (const std::string& k : trailerKeys(f[3])) add(k);
    }
  }
  return keys;
}

std::vector<LaneProof> ReadProofs(const std::string& dir) {
  std::vector<LaneProof> proofs;
  auto folder = base::OpenBeneath(dir, kProofsDir, O_RDONLY | O_DIRECTORY);
  if (!folder) return proofs;
  auto names = base::NamesAt(folder->get());
  if (!names) return proofs;
  for (const std::string& name : *names) {
    auto data = base::ReadFileBeneath(dir, std::string(kProofsDir) + "/" + name + "/proof.json", kMaxProofFile);
    if (!data) continue;
    for (LaneProof& p : ParseProof(*data)) proofs.push_back(std::move(p));
  }
  return proofs;
}

std::vector<LaneProof> ParseProof(std::string_view data) {
  std::vector<LaneProof> proofs;
  if (data.size() > kMaxProofFile) return proofs;
  const auto j = base::Unmarshal(data);
  if (!j || !j->is_object()) return proofs;
  for (const Json& a : list(*j, "attached")) {
    const std::string to = a.value("to", "");
    std::string key;
    if (base::HasPrefix(to, "card:")) {
      key = NormalizeKey(std::string_view(to).substr(5));
    } else if (to == "card") {
      key = NormalizeKey(a.value("ref", ""));
    }
    if (key.empty()) continue;
    proofs.push_back({.Card = key,
                      .ID = j->value("id", ""),
                      .Verdict = j->value("verdict", ""),
                      .At = millis((*j)["finishedAt"])});
  }
  return proofs;
}

Result<std::vector<LaneCard>> ParseCards(std::string_view body) {
  auto j = decode(body);
  if (!j) return Fail(j.error());
  std::vector<LaneCard> cards;
  for (const Json& c : list(*j, "cards")) {
    std::string key = NormalizeKey(c.value("key", ""));
    if (key.empty()) continue;
    const bool archived = millis(c["archivedAt"]) != base::Time{};
    cards.push_back({.Key = std::move(key),
                     .Title = c.value("title", ""),
                     .Column = archived ? "archived" : folded(c.value("columnId", "")),
                     .CreatedAt = millis(c["createdAt"])});
  }
  return cards;
}

std::string feedStatus(std::string_view word) {
  const std::string w = base::ToLower(base::TrimSpace(word));
  if (w == "ok" || w == "passed" || w == "success" || w == "succeeded") return "success";
  if (w == "error" || w == "failed" || w == "failure") return "failure";
  if (w == "started" || w == "running" || w == "in_progress") return "running";
  if (w == "skip" || w == "skipped") return "skipped";
  if (w == "canceled" || w == "cancelled") return "cancelled";
  return "waiting";
}

base::Time feedTime(std::string_view s) {
  if (s.empty()) return {};
  if (auto t = base::ParseRFC3339(s)) return t->UTC();
  static const Regex plain = Regex::MustCompile(R"(^(\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d)$)");
  auto m = plain.FindSubmatch(s);
  if (!m) return {};
  const base::CivilTime c{.year = number((*m)[1]),
                          .month = static_cast<int>(number((*m)[2])),
                          .day = static_cast<int>(number((*m)[3])),
                          .hour = static_cast<int>(number((*m)[4])),
                          .minute = static_cast<int>(number((*m)[5])),
                          .second = static_cast<int>(number((*m)[6])),
                          .nanosecond = 0,
                          .weekday = 0,
                          .yearday = 0};
  if (c.month < 1 || c.month > 12 || c.day < 1 || c.day > 31 || c.hour > 23 || c.minute > 59 || c.second > 59) {
    return {};
  }
  return base::Time::FromCivil(c, 0);
}

Result<std::pair<std::vector<LaneRun>, std::vector<LaneDeploy>>> ParseFeed(std::string_view body) {
  auto j = decode(body);
  if (!j) return Fail(j.error());
  std::vector<LaneRun> runs;
  std::vector<LaneDeploy> deploys;
  for (const Json& e : list(*j, "runs")) {
    const base::Time end = feedTime(e.value("finished_at", ""));
    const std::string env = e.value("environment", "");
    const std::string status = feedStatus(e.value("status", ""));
    if (env == "ci") {
      LaneRun run{.Branch = e.value("branch", ""),
                  .SHA = e.value("revision", ""),
                  .Status = status,
                  .StartedAt = feedTime(e.value("started_at", "")),
                  .StoppedAt = end,
                  .URL = e.value("url", "")};
      for (const Json& s : list(e, "steps")) {
        run.Jobs.push_back(
            {.Name = s.value("name", ""), .Status = feedStatus(s.value("status", "")), .Log = s.value("detail", "")});
      }
      runs.push_back(std::move(run));
      continue;
    }
    std::string to;
    if (env == "dev") to = "dev";
    if (env == "staging") to = "staging";
    if (env == "prod" || env == "production") to = "production";
    if (to.empty() || status != "success") continue;
    deploys.push_back({.Env = to,
                       .Revision = e.value("revision", ""),
                       .At = !end.IsZero() ? end : feedTime(e.value("started_at", "")),
                       .Keys = {}});
  }
  return std::pair{std::move(runs), std::move(deploys)};
}

Result<std::vector<LaneRun>> ParseForgejoBoard(std::string_view body) {
  auto j = decode(body);
  if (!j) return Fail(j.error());
  const std::string pub = j->value("public", "");
  std::vector<LaneRun> runs;
  for (const Json& e : list(*j, "runs")) {
    std::string ref = e.value("ref", "");
    if (base::HasPrefix(ref, "refs/heads/")) ref.erase(0, 11);
    const base::Time started = seconds(e["started"]);
    const int64_t index = integer(e["index"]);
    LaneRun run{.Branch = std::move(ref),
                .SHA = e.value("sha", ""),
                .Status = forgejoStatus(integer(e["status"])),
                .StartedAt = started.IsZero() ? seconds(e["created"]) : started,
                .StoppedAt = seconds(e["stopped"]),
                .URL = !pub.empty() && index >= 1 ? fmt::format("{}/actions/runs/{}", pub, index) : std::string()};
    for (const Json& job : list(e, "jobs")) {
      run.Jobs.push_back(
          {.Name = job.value("name", ""), .Status = forgejoStatus(integer(job["status"])), .Log = {}});
    }
    runs.push_back(std::move(run));
  }
  return runs;
}

std::vector<LaneRun> MergeRuns(std::vector<LaneRun> first, const std::vector<LaneRun>& second) {
  std::vector<bool> used(second.size(), false);
  for (LaneRun& run : first) {
    if (run.SHA.empty()) continue;
    for (size_t i = 0; i < second.size(); ++i) {
      if (used[i] || !sameSHA(run.SHA, second[i].SHA)) continue;
      used[i] = true;
      std::map<std::string, std::string> logs;
      for (const LaneJob& j : second[i].Jobs) {
        if (!j.Log.empty()) logs[j.Name] = j.Log;
      }
      for (LaneJob& j : run.Jobs) {
        if (!j.Log.empty()) continue;
        if (auto it = logs.find(j.Name); it != logs.end()) j.Log = it->second;
      }
      if (run.Branch.empty()) run.Branch = second[i].Branch;
    }
  }
  for (size_t i = 0; i < second.size(); ++i) {
    if (!used[i]) first.push_back(second[i]);
  }
  return first;
}

LaneReport FilterLanes(LaneReport report, std::string_view key) {
  const std::string k = NormalizeKey(key);
  if (k.empty()) return report;
  std::erase_if(report.Lanes, [&k](const Lane& l) { return l.Key != k; });
  report.Unlinked.clear();
  return report;
}

}  // namespace qvl::delivery
