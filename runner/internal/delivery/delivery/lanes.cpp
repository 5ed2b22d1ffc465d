/*
 * Folds the sources in a LaneInput into one report. Lanes() indexes the cards by normalized key,
 * gathers keys from branches, pull requests, runs and cards in progress, and calls buildLane once
 * for each key. buildLane picks the one branch, pull request, run, deploy and proof that speak for
 * the key, judges six stages from them and derives the lane's overall status from those stages.
 * The current time comes in with the input, so equal input gives an equal report. The ToJSON
 * overloads then turn lanes and reports into their wire form.
 */
#include "runner/internal/delivery/delivery/lanes.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "platform/base/json_fields.hpp"
#include "platform/base/lazy_regex.hpp"
#include "platform/base/regex.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/foundation/secretmask/secretmask.hpp"

namespace qvl::delivery {

namespace {

using base::Json;
using base::Regex;

constexpr int kDefaultWIPLimit = 8;
constexpr auto kDefaultStale = std::chrono::hours(48);
constexpr size_t kErrorLineRunes = 160;

constinit const base::LazyRegex kKeyPattern(R"(^[A-Z][A-Z0-9]{0,9}-\d+$)");
// The key must be upper case and end at the end of the name or at a separator: task/ABC-12-login
// gives ABC-12, while task/ABC-12x and task/abc-12 give nothing.
constinit const base::LazyRegex kTaskBranchPattern(R"(^task/([A-Z][A-Z0-9]{0,9}-\d+)(?:$|[-_/.]))");
constinit const base::LazyRegex kShaPattern(R"(^[0-9a-f]{7,40}$)");

std::string shortID(std::string_view id) { return std::string(id.substr(0, 7)); }

std::string lessHeads(std::string_view ref) {
  // 11 is the length of "refs/heads/". Runs may name a branch with or without that prefix, so both
  // forms must be reduced before names are compared.
  if (base::HasPrefix(ref, "refs/heads/")) ref.remove_prefix(11);
  return std::string(ref);
}

// Sort order of lanes by urgency, lowest first. Any status not listed, "none" included, gets 5 and
// so sorts just ahead of "done".
int statusRank(std::string_view s) {
  if (s == "red") return 0;
  if (s == "stale") return 1;
  if (s == "waiting") return 2;
  if (s == "active") return 3;
  if (s == "unknown") return 4;
  if (s == "done") return 6;
  return 5;
}

bool gapConcerns(const std::vector<std::string>& gaps, std::string_view source) {
  for (const std::string& g : gaps) {
    if (g == source) return true;
    // The colon must follow the source name directly, so "feed: timed out" concerns "feed" but a
    // line starting with "feeds:" does not. The size test keeps the index in range.
    if (g.size() > source.size() && base::HasPrefix(g, source) && g[source.size()] == ':') return true;
  }
  return false;
}

// The key of a branch: the task-branch name, else its first valid trailer.
std::string branchKey(const LaneBranch& b) {
  if (std::string k = TaskBranchKey(b.Name); !k.empty()) return k;
  for (const std::string& k : b.Keys) {
    if (std::string n = NormalizeKey(k); !n.empty()) return n;
  }
  return "";
}

// Same rule as branchKey. The branch name wins over trailers; for a squashed merge the branch is
// empty, so the trailer keys decide.
std::string prKey(const LanePR& pr) {
  if (std::string k = TaskBranchKey(pr.Branch); !k.empty()) return k;
  for (const std::string& k : pr.Keys) {
    if (std::string n = NormalizeKey(k); !n.empty()) return n;
  }
  return "";
}

// Orders deploy targets so that buildLane can keep the furthest one. An unknown environment ranks
// below dev.
int envRank(std::string_view env) {
  if (env == "production") return 3;
  if (env == "staging") return 2;
  if (env == "dev") return 1;
  return 0;
}

// The code points of `s` past the first `n`, cut with "…".
std::string cutRunes(const std::string& s, size_t limit) {
  size_t runes = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx, so counting the other bytes counts code
  // points.
  for (unsigned char c : s) runes += (c & 0xC0) != 0x80 ? 1 : 0;
  if (runes <= limit) return s;
  // One place is kept for the ellipsis: with a limit of 160, 159 code points stay and the result
  // is 160 long. The limit must be at least 1, or this subtraction wraps around.
  size_t keep = limit - 1, seen = 0, i = 0;
  for (; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      // Stops at the first byte of the next code point, so a multi-byte character is not split.
      if (seen == keep) break;
      ++seen;
    }
  }
  return s.substr(0, i) + "\u2026";
}

const LaneJob* firstFailedJob(const LaneRun& run) {
  for (const LaneJob& j : run.Jobs) {
    if (j.Status == "failure") return &j;
  }
  return nullptr;
}

// Name, status and minutes are written even when minutes is 0; an empty reason or note is left
// out.
constexpr auto kStageFields = base::JsonFields(
    base::Key("name", &Stage::Name), base::Key("status", &Stage::Status), base::Key("minutes", &Stage::Minutes),
    base::OmitEmpty("reason", &Stage::Reason), base::OmitEmpty("note", &Stage::Note));
Json stageJSON(const Stage& s) { return base::EncodeFields(s, kStageFields); }

// Arguments of buildLane. The key and the cards are references into locals of Lanes() and must
// outlive the call; the branches and pull requests are copies, so buildLane may sort them in
// place.
struct LaneParts {
  const std::string& key;
  const std::map<std::string, LaneCard>& cards;
  bool boardRead;
  std::vector<LaneBranch> branches;
  std::vector<LanePR> prs;
  base::Duration stale;
};

Lane buildLane(LaneParts p, const LaneInput& in) {
  Lane lane;
  lane.Key = p.key;
  const auto cardIt = p.cards.find(p.key);
  const LaneCard* card = cardIt == p.cards.end() ? nullptr : &cardIt->second;
  if (card != nullptr) lane.Title = card->Title;

  // Newest head commit first, so the front branch stands for the lane when several carry the same
  // key.
  std::stable_sort(p.branches.begin(), p.branches.end(),
                   [](const LaneBranch& a, const LaneBranch& b) { return b.At < a.At; });
  // An open pull request comes before any other, then the higher number wins: open #5 is chosen
  // over merged #9.
  std::stable_sort(p.prs.begin(), p.prs.end(), [](const LanePR& a, const LanePR& b) {
    const bool ao = a.State == "open", bo = b.State == "open";
    if (ao != bo) return ao;
    return a.Number > b.Number;
  });
  // These pointers refer to the vectors inside p, so the vectors must not be sorted or resized
  // after this point.
  const LaneBranch* head = p.branches.empty() ? nullptr : &p.branches.front();
  const LanePR* pr = p.prs.empty() ? nullptr : &p.prs.front();
  if (pr != nullptr) lane.PR = pr->Number;

  if (head != nullptr) {
    lane.Branch = head->Name;
  } else if (pr != nullptr && !pr->Branch.empty()) {
    lane.Branch = pr->Branch;
  } else {
    // With neither a pushed branch nor a named pull request branch, the latest run on a task
    // branch of this key supplies the name. This keeps a lane named after its branch is gone.
    const LaneRun* last = nullptr;
    for (const LaneRun& r : in.Runs) {
      const std::string b = lessHeads(r.Branch);
      if (TaskBranchKey(b) != p.key) continue;
      if (last == nullptr || last->StartedAt < r.StartedAt) last = &r;
    }
    if (last != nullptr) lane.Branch = lessHeads(last->Branch);
  }

  const bool merged = pr != nullptr && pr->State == "merged";
  const bool prOpen = pr != nullptr && pr->State == "open";
  // This flag is what Lanes() counts as work in progress: a pushed branch whose chosen pull
  // request is not merged.
  lane.Open = head != nullptr && !merged;

  // Work starts at the head commit or at the opening of the pull request, whichever is earlier.
  // The value ends the PLAN duration and begins the RUN duration: a commit at 10:00 and a pull
  // request opened at 10:45 give RUN 45 minutes.
  base::Time start = head != nullptr ? head->At : base::Time{};
  if (pr != nullptr && !pr->OpenedAt.IsZero() && (start.IsZero() || pr->OpenedAt < start)) start = pr->OpenedAt;

  const LaneRun* run = nullptr;
  // A run counts when its branch matches or its commit agrees with the head, and the latest start
  // wins. Matching by commit also finds runs reported under another ref.
  for (const LaneRun& r : in.Runs) {
    const bool byBranch = !lane.Branch.empty() && lessHeads(r.Branch) == lane.Branch;
    const bool bySHA = head != nullptr && !r.SHA.empty() && !head->SHA.empty() && sameSHA(r.SHA, head->SHA);
    if (!byBranch && !bySHA) continue;
    if (run == nullptr || run->StartedAt < r.StartedAt) run = &r;
  }
  // Having any run at all shows that the feed was read, so a missing run for this lane then means
  // "no run" and not "unknown".
  const bool runsKnown = !in.Runs.empty() || !gapConcerns(in.Gaps, "feed");
  const bool deploysKnown = !gapConcerns(in.Gaps, "feed") && !gapConcerns(in.Gaps, "deploy");

  const LaneDeploy* deploy = nullptr;
  for (const LaneDeploy& d : in.Deploys) {
    bool carries = false;
    for (const std::string& k : d.Keys) carries = carries || NormalizeKey(k) == p.key;
    if (!carries) continue;
    // Furthest environment first, then the newest: a production deploy at 10:00 is kept over a
    // staging deploy at 12:00.
    if (deploy == nullptr || envRank(deploy->Env) < envRank(d.Env) ||
        (envRank(deploy->Env) == envRank(d.Env) && deploy->At < d.At)) {
      deploy = &d;
    }
  }
  const LaneProof* proof = nullptr;
  for (const LaneProof& pf : in.Proofs) {
    if (NormalizeKey(pf.Card) != p.key) continue;
    // The newest proof decides, so a later failure overrides an earlier pass, and the other way
    // round.
    if (proof == nullptr || proof->At < pf.At) proof = &pf;
  }

  // Stays null unless the chosen run failed. READY and CI below both use this job and its error
  // line.
  const LaneJob* failedJob = run != nullptr && run->Status == "failure" ? firstFailedJob(*run) : nullptr;
  const std::string failedLine = failedJob != nullptr ? FirstErrorLine(failedJob->Log) : "";

  Stage plan{.Name = "PLAN", .Status = "none"};
  if (card != nullptr) {
    plan.Status = "done";
    plan.Note = card->Column;
    plan.Minutes = minutesBetween(card->CreatedAt, start);
  } else {
    // Reached only when the cards source is a gap: otherwise Lanes() admits no key without a card.
    plan.Status = "unknown";
    plan.Reason = "board not read";
  }

  Stage ready{.Name = "READY", .Status = "none"};
  // A failure caused by the CI machine is charged to READY. This test comes before the branch
  // test, which would otherwise report the stage as done.
  if (failedJob != nullptr && !failedJob->Name.empty() && IsEnvironmentGap(failedLine)) {
    ready.Status = "red";
    ready.Reason = fmt::format("environment gap in {}: {}", failedJob->Name, failedLine);
  } else if (head != nullptr || pr != nullptr || !lane.Branch.empty()) {
    ready.Status = "done";
  } else if (card != nullptr && card->Column == "doing") {
    ready.Status = "waiting";
    ready.Reason = "card is in progress but no task/" + p.key + " branch is pushed";
  }

  Stage work{.Name = "RUN", .Status = "none"};
  if (merged) {
    work.Status = "done";
    work.Note = fmt::format("PR #{} merged", pr->Number);
    work.Minutes = minutesBetween(start, pr->MergedAt);
  } else if (prOpen) {
    work.Status = "done";
    work.Note = fmt::format("PR #{} open", pr->Number);
    // An open pull request ends the RUN stage, so its age no longer makes the lane stale.
    work.Minutes = minutesBetween(start, pr->OpenedAt);
  } else if (head != nullptr && in.Now.Sub(head->At) > p.stale) {
    work.Status = "stale";
    work.Reason = fmt::format("no commit for {}h on {}", hoursSince(head->At, in.Now), head->Name);
  } else if (head != nullptr) {
    work.Status = "active";
    work.Note = "last commit " + shortID(head->SHA);
    work.Minutes = minutesBetween(head->At, in.Now);
  }

  Stage ci{.Name = "CI", .Status = "none"};
  if (run == nullptr) {
    if (!runsKnown) {
      ci.Status = "unknown";
      ci.Reason = "CI runs not read";
    } else if (merged) {
      ci.Status = "done";
      ci.Note = "merged, no branch run seen";
    } else if (head != nullptr) {
      ci.Status = "waiting";
      ci.Reason = "no CI run for " + shortID(head->SHA);
    }
  } else if (head != nullptr && !merged && !run->SHA.empty() && !sameSHA(run->SHA, head->SHA)) {
    ci.Status = "waiting";
    ci.Reason = fmt::format("head {} has no run yet (last run on {} was {})", shortID(head->SHA), shortID(run->SHA),
                            run->Status);
  } else {
    // A run without a stop time is measured up to now, so its minutes grow from one report to the
    // next.
    const int64_t minutes = minutesBetween(run->StartedAt, run->StoppedAt.IsZero() ? in.Now : run->StoppedAt);
    if (run->Status == "failure") {
      ci.Status = "red";
      if (failedJob == nullptr || failedJob->Name.empty()) {
        ci.Reason = "run failed, no failed job named";
      } else if (!failedLine.empty()) {
        ci.Reason = "job " + failedJob->Name + ": " + failedLine;
      } else {
        ci.Reason = "job " + failedJob->Name + " failed, its log was not kept";
      }
    } else if (run->Status == "running") {
      ci.Status = "active";
    } else if (run->Status == "success") {
      ci.Status = "done";
    } else if (run->Status == "cancelled") {
      ci.Status = "waiting";
      ci.Reason = "run was cancelled, nothing re-ran it";
    } else {
      ci.Status = "waiting";
      ci.Reason = "run is queued";
    }
    ci.Minutes = minutes;
  }

  Stage live{.Name = "LIVE", .Status = "none"};
  // Measured from merge to deploy. Without a pull request or a merge time the start is unset, and
  // minutesBetween then gives 0.
  const int64_t deployMinutes =
      deploy != nullptr ? minutesBetween(pr != nullptr ? pr->MergedAt : base::Time{}, deploy->At) : 0;
  if (deploy != nullptr && deploy->Env == "production") {
    live.Status = "done";
    live.Note = "production " + shortID(deploy->Revision);
    live.Minutes = deployMinutes;
  } else if (deploy != nullptr) {
    live.Status = "active";
    live.Note = deploy->Env + " " + shortID(deploy->Revision) + ", not yet in production";
    // An unread deploy source matters only when no deploy was found and a pull request is merged
    // or open; before that, LIVE stays "none".
    live.Minutes = deployMinutes;
  } else if (!deploysKnown && (merged || prOpen)) {
    live.Status = "unknown";
    live.Reason = "deploys not read";
  } else if (merged) {
    live.Status = "waiting";
    live.Reason = fmt::format("merged into {}, no deploy carries it yet", pr->Base.empty() ? "dev" : pr->Base);
  } else if (prOpen && ci.Status == "done") {
    live.Status = "waiting";
    live.Reason = fmt::format("waiting for the owner: PR #{} is green and not merged", pr->Number);
  }

  Stage proven{.Name = "PROVEN", .Status = "none"};
  if (proof != nullptr && proof->Verdict == "passed") {
    proven.Status = "done";
    proven.Note = "proof " + proof->ID;
    proven.Minutes = deploy != nullptr ? minutesBetween(deploy->At, proof->At) : 0;
  } else if (proof != nullptr && proof->Verdict == "failed") {
    proven.Status = "red";
    // Work that runs in any environment is expected to have a proof; before a deploy the stage
    // stays "none".
    proven.Reason = "qa proof " + proof->ID + " failed";
  } else if (live.Status == "done" || live.Status == "active") {
    proven.Status = "waiting";
    proven.Reason = "no qa proof on the card";
  }

  // The order is part of the result: the scan below takes the first unfinished stage, and every
  // lane must hold these six.
  lane.Stages = {plan, ready, work, ci, live, proven};

  // The lane takes the status of its first stage that is neither done nor unknown. With PLAN and
  // READY done and RUN active it shows RUN, active. If no stage stops the scan, it stays PROVEN
  // and done.
  lane.Current = "PROVEN";
  lane.Status = "done";
  const Stage* unknown = nullptr;
  for (const Stage& s : lane.Stages) {
    if (s.Status == "unknown" && unknown == nullptr) unknown = &s;
    if (s.Status == "done" || s.Status == "unknown") continue;
    lane.Current = s.Name;
    lane.Status = s.Status;
    lane.Reason = s.Reason;
    break;
  }
  // An unread source surfaces only when the lane would otherwise look finished or idle; a waiting,
  // active, stale or red stage says more.
  if (unknown != nullptr && (lane.Status == "none" || lane.Status == "done")) {
    lane.Current = unknown->Name;
    lane.Status = unknown->Status;
    lane.Reason = unknown->Reason;
  }
  // A red stage outranks an earlier one that is merely unfinished: RUN stale with CI red shows CI.
  // Without this pass the failure would be hidden behind RUN.
  if (lane.Status != "red") {
    for (const Stage& s : lane.Stages) {
      if (s.Status != "red") continue;
      lane.Current = s.Name;
      lane.Status = s.Status;
      lane.Reason = s.Reason;
      break;
    }
  }
  return lane;
}

}  // namespace

std::string NormalizeKey(std::string_view s) {
  std::string k = base::ToUpper(base::TrimSpace(s));
  return kKeyPattern->Match(k) ? k : std::string();
}

std::string TaskBranchKey(std::string_view name) {
  auto m = kTaskBranchPattern->FindSubmatch(name);
  return m ? (*m)[1] : std::string();
}

bool sameSHA(std::string_view a, std::string_view b) {
  std::string x = base::ToLower(a), y = base::ToLower(b);
  // After the swap x is the shorter id. The empty test is needed because an empty string is a
  // prefix of everything and would match any commit.
  if (x.size() > y.size()) std::swap(x, y);
  return !x.empty() && base::HasPrefix(y, x);
}

bool keyLess(std::string_view a, std::string_view b) {
  auto cut = [](std::string_view k) {
    const size_t dash = k.find('-');
    // Text without a dash is taken whole as the prefix, with an empty number.
    if (dash == std::string_view::npos) return std::pair{k, std::string_view()};
    return std::pair{k.substr(0, dash), k.substr(dash + 1)};
  };
  auto [pa, na] = cut(a);
  auto [pb, nb] = cut(b);
  if (pa != pb) return pa < pb;
  // Fewer digits means a smaller number, so ABC-9 precedes ABC-10 without converting to an
  // integer, which a long key could overflow.
  if (na.size() != nb.size()) return na.size() < nb.size();
  return na < nb;
}

int64_t minutesBetween(base::Time from, base::Time to) {
  // Unset or reversed times give 0 and not a negative duration, so callers may pass times they
  // have not checked.
  if (from.IsZero() || to.IsZero() || to < from) return 0;
  return std::chrono::duration_cast<std::chrono::minutes>(to.Sub(from)).count();
}

int64_t hoursSince(base::Time from, base::Time now) {
  if (from.IsZero() || now < from) return 0;
  return std::chrono::duration_cast<std::chrono::hours>(now.Sub(from)).count();
}

std::string FirstErrorLine(std::string_view log) {
  static const Regex ansi = Regex::MustCompile("\x1b\\[[\\x30-\\x3f]*[\\x20-\\x2f]*[\\x40-\\x7e]");
  static const Regex stamp = Regex::MustCompile(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(?:\.\d+)?Z?\s+)");
  static const Regex benign = Regex::MustCompile(
      R"((?i)(\b0 errors?\b|\bno errors?\b|--- PASS|^ok\s|^PASS\b|\berror_?code\b.*\b0\b|::group::|::endgroup::))");
  static const Regex error = Regex::MustCompile(
      R"((?i)(--- FAIL|^FAIL\b|\berror\b|\berr!|\bpanic:|\bfatal\b|\bfailed\b|\bcannot\b|\bnot found\b|exit (?:code|status) [1-9]|\bAssertionError\b|\bexpected\b.*\breceived\b))");
  size_t pos = 0;
  // Each pass handles one line. A last line without a newline ends at the size of the log, which
  // moves pos past it and ends the loop; an empty log gives one blank line and then "".
  while (pos <= log.size()) {
    size_t nl = log.find('\n', pos);
    if (nl == std::string_view::npos) nl = log.size();
    // Colour codes go first, because the timestamp pattern is anchored to the line start and a
    // leading escape sequence would hide the stamp.
    std::string line = base::TrimSpace(ansi.ReplaceAllLiteral(log.substr(pos, nl - pos), ""));
    line = base::TrimSpace(stamp.ReplaceAllLiteral(line, ""));
    pos = nl + 1;
    // The benign test runs before the error test, since passing lines can contain error words: "ok
    // pkg/error 0.1s" would otherwise be reported.
    if (line.empty() || benign.Match(line)) continue;
    // Masked whole before the cut: a CI log may print a credential, and
    // one running past the cut would leave a head too short to know.
    if (error.Match(line)) return cutRunes(secretmask::Mask(line).text, kErrorLineRunes);
  }
  return "";
}

bool IsEnvironmentGap(std::string_view line) {
  // A missing file alone is not enough: that alternative also needs one of the listed tool names
  // later in the line.
  static const Regex gap = Regex::MustCompile(
      R"((?i)(command not found|executable file not found|: not found$|no such file or directory.*\b(node|pnpm|go|docker|playwright|chromium)\b|executable doesn't exist|playwright install|cannot connect to the docker daemon|no space left on device|requires go >=|unsupported engine|toolchain not available|go: downloading go1))");
  return !line.empty() && gap.Match(line);
}

std::vector<std::string> CleanSHAs(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const std::string& t : texts) {
    for (const std::string& piece : base::Split(t, ",")) {
      // The cap counts accepted ids, so the first four valid ones in input order are kept and
      // sorting happens afterwards. This break leaves only the inner loop; the check after it ends
      // the outer one.
      if (out.size() == 4) break;
      std::string id = base::ToLower(base::TrimSpace(piece));
      // Duplicates are compared after lower-casing, so "ABCDEF1,abcdef1" gives one id. A short id
      // and a longer one that extends it both stay.
      if (!kShaPattern->Match(id) || std::find(out.begin(), out.end(), id) != out.end()) continue;
      out.push_back(std::move(id));
    }
    if (out.size() == 4) break;
  }
  std::sort(out.begin(), out.end());
  return out;
}

LaneReport Lanes(const LaneInput& in) {
  const bool boardRead = !gapConcerns(in.Gaps, "cards");
  std::map<std::string, LaneCard> cards;
  for (const LaneCard& c : in.Cards) {
    // Cards with an invalid key are dropped, and of two cards with the same normalized key the
    // later one wins.
    if (std::string k = NormalizeKey(c.Key); !k.empty()) cards[k] = c;
  }
  LaneReport r;
  r.At = in.Now;
  // The limit is only reported beside the count; no lane is dropped for exceeding it.
  r.WIPLimit = in.WIPLimit > 0 ? in.WIPLimit : kDefaultWIPLimit;
  r.Gaps = in.Gaps;

  std::set<std::string> keys;
  std::map<std::string, std::vector<LaneBranch>> branches;
  std::map<std::string, std::vector<LanePR>> prs;
  // When the board was read, a key needs a card to get a lane. When it was not, any valid key is
  // accepted, so a board outage does not empty the report.
  const auto belongs = [&](const std::string& k) { return !k.empty() && (!boardRead || cards.contains(k)); };
  auto unlinked = [&](const LaneBranch& b, std::string reason) {
    r.Unlinked.push_back(
        {.Branch = b.Name, .SHA = shortID(b.SHA), .Hours = hoursSince(b.At, in.Now), .Reason = std::move(reason)});
  };
  for (const LaneBranch& b : in.Branches) {
    // Long-lived branches get neither a lane nor an unlinked entry.
    if (b.Name == "dev" || b.Name == "HEAD" || b.Name == "main" || b.Name == "master" || b.Name == "staging") continue;
    // Tested before the key lookup, so a snapshot whose commit has a Task: trailer still does not
    // open a lane.
    if (base::HasPrefix(b.Name, "wip/")) {
      unlinked(b, "wip snapshot (qvl unpushed), not a lane");
      continue;
    }
    const std::string k = branchKey(b);
    if (belongs(k)) {
      keys.insert(k);
      branches[k].push_back(b);
    } else if (!k.empty()) {
      unlinked(b, k + " is not a card on the board");
    } else {
      unlinked(b, "no task/<KEY> name and no Task: trailer");
    }
  }
  for (const LanePR& pr : in.PRs) {
    const std::string k = prKey(pr);
    // Unlike branches, pull requests without a matching card are passed over and leave no unlinked
    // entry.
    if (!belongs(k)) continue;
    keys.insert(k);
    prs[k].push_back(pr);
  }
  // Runs contribute just the key here; buildLane goes through in.Runs again to choose the run that
  // counts.
  for (const LaneRun& run : in.Runs) {
    const std::string k = TaskBranchKey(lessHeads(run.Branch));
    if (belongs(k)) keys.insert(k);
  }
  // A card in progress gets a lane even with nothing pushed, which lets READY say that the branch
  // is missing.
  for (const auto& [k, c] : cards) {
    if (c.Column == "doing") keys.insert(k);
  }
  const base::Duration stale = in.StaleAfter > base::Duration::zero() ? in.StaleAfter : base::Duration(kDefaultStale);
  for (const std::string& k : keys) {
    r.Lanes.push_back(buildLane({.key = k,
                                 .cards = cards,
                                 .boardRead = boardRead,
                                 .branches = branches[k],
                                 .prs = prs[k],
                                 .stale = stale},
                                in));
    r.WIP += r.Lanes.back().Open ? 1 : 0;
  }
  // Most urgent status first, then board order of the keys within one status.
  std::stable_sort(r.Lanes.begin(), r.Lanes.end(), [](const Lane& a, const Lane& b) {
    const int ra = statusRank(a.Status), rb = statusRank(b.Status);
    if (ra != rb) return ra < rb;
    return keyLess(a.Key, b.Key);
  });
  // Oldest branches first, with the name breaking ties so that the order does not depend on the
  // input.
  std::stable_sort(r.Unlinked.begin(), r.Unlinked.end(), [](const UnlinkedBranch& a, const UnlinkedBranch& b) {
    if (a.Hours != b.Hours) return a.Hours > b.Hours;
    return a.Branch < b.Branch;
  });
  return r;
}

Json ToJSON(const Lane& l) {
  Json j = Json::object();
  j["key"] = l.Key;
  if (!l.Title.empty()) j["title"] = l.Title;
  if (!l.Branch.empty()) j["branch"] = l.Branch;
  // 0 means the lane has no pull request, so the field is left out.
  if (l.PR != 0) j["pr"] = l.PR;
  j["current"] = l.Current;
  j["status"] = l.Status;
  if (!l.Reason.empty()) j["reason"] = l.Reason;
  j["open"] = l.Open;
  Json stages = Json::array();
  for (const Stage& s : l.Stages) stages.push_back(stageJSON(s));
  j["stages"] = std::move(stages);
  return j;
}

Json ToJSON(const LaneReport& r) {
  Json j = Json::object();
  // Converted to UTC first, so the text does not depend on the zone the input time carried.
  j["at"] = base::FormatRFC3339Nano(r.At.UTC());
  Json lanes = Json::array();
  for (const Lane& l : r.Lanes) lanes.push_back(ToJSON(l));
  j["lanes"] = std::move(lanes);
  Json unlinked = Json::array();
  for (const UnlinkedBranch& u : r.Unlinked) {
    Json e = Json::object();
    e["branch"] = u.Branch;
    if (!u.SHA.empty()) e["sha"] = u.SHA;
    e["hours"] = u.Hours;
    e["reason"] = u.Reason;
    unlinked.push_back(std::move(e));
  }
  j["unlinked"] = std::move(unlinked);
  j["wip"] = r.WIP;
  j["wipLimit"] = r.WIPLimit;
  if (!r.Gaps.empty()) {
    Json gaps = Json::array();
    for (const std::string& g : r.Gaps) gaps.push_back(g);
    j["gaps"] = std::move(gaps);
  }
  return j;
}

}  // namespace qvl::delivery
