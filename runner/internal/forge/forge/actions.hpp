// The continuous-integration view of a repository on its forge: the latest
// workflow runs, the jobs and steps of a run, reruns, the checks of a
// commit (check runs and commit statuses together) and one job's log. Each
// operation makes one or two REST calls with a `prContext`; the job log,
// plain text and possibly large, is read through 32 MiB and cut to its last
// 2 MiB at a line start.
//
//   auto runs = qvl::forge::listRuns(ctx, pc, "main");
//   auto log = qvl::forge::jobLog(ctx, pc, job_id);   // log->text, log->truncated
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "runner/internal/forge/forge/pulls.hpp"

namespace qvl::forge {

struct HubRun {
  int64_t id = 0;
  std::string name;
  int64_t number = 0;
  std::string branch, sha, event, status, conclusion, actor, title, url, startedAt, updatedAt;
};
struct HubStep {
  int64_t number = 0;
  std::string name, status, conclusion;
};
struct HubJob {
  int64_t id = 0;
  std::string name, status, conclusion, startedAt, completedAt, url;
  std::vector<HubStep> steps;
};
struct HubCheck {
  int64_t id = 0;
  std::string kind;  // "check" or "status"
  std::string name, status, conclusion, startedAt, completedAt, url, app, summary;
  bool hasLog = false;
};
[[nodiscard]] base::Json ToJSON(const HubRun& r);
[[nodiscard]] base::Json ToJSON(const HubStep& s);
[[nodiscard]] base::Json ToJSON(const HubJob& j);
[[nodiscard]] base::Json ToJSON(const HubCheck& c);

// The parts of the forge's answers, for the operations and their fuzzing.
[[nodiscard]] Result<std::vector<HubRun>> readRuns(std::string_view body);
[[nodiscard]] Result<std::vector<HubJob>> readJobs(std::string_view body);
[[nodiscard]] Result<std::vector<HubCheck>> readCheckRuns(std::string_view body);
[[nodiscard]] Result<std::vector<HubCheck>> readStatuses(std::string_view body);
// The tail of a log read so far: whole up to 2 MiB, else its last 2 MiB
// from the first line start in them.
struct JobLogText {
  std::string text;
  bool truncated = false;
};
[[nodiscard]] JobLogText logTail(std::string read);

// The latest 30 runs (of `branch` when it is not blank).
[[nodiscard]] Result<std::vector<HubRun>> listRuns(const Context& ctx, const prContext& pc, std::string_view branch);
// The jobs of run `id` (one page of 50).
[[nodiscard]] Result<std::vector<HubJob>> listRunJobs(const Context& ctx, const prContext& pc, int64_t id);
// Reruns run `id`, or only its failed jobs.
[[nodiscard]] Result<> rerunRun(const Context& ctx, const prContext& pc, int64_t id, bool failed_only);
// The check runs of commit `sha`, then its commit statuses when the
// combined status can be read.
[[nodiscard]] Result<std::vector<HubCheck>> commitChecks(const Context& ctx, const prContext& pc, std::string_view sha);
// The log of job `id`.
[[nodiscard]] Result<JobLogText> jobLog(const Context& ctx, const prContext& pc, int64_t id);

// Whether `sha` is 7 to 40 hexadecimal digits.
[[nodiscard]] bool isCommitSha(std::string_view sha);

}  // namespace qvl::forge
