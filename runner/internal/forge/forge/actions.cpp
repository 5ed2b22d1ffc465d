#include "runner/internal/forge/forge/actions.hpp"

#include "platform/base/json_fields.hpp"
#include "platform/base/text.hpp"
#include "platform/net/http.hpp"
#include "runner/internal/forge/forge/access.hpp"
#include "runner/internal/forge/forge/call.hpp"
#include "runner/internal/forge/forge/client.hpp"

namespace qvl::forge {

namespace {

constexpr size_t kLogReadLimit = size_t{32} << 20;
constexpr size_t kLogKeep = size_t{2} << 20;
constexpr size_t kLogErrorLimit = 4096;

// Each object in the list under `key` of a forge answer object, read by
// `read`; `what` names the answer and `item` one entry in the messages.
template <class Read>
auto ciReadList(std::string_view body, std::string_view key, std::string_view what, std::string_view item, Read read)
    -> Result<std::vector<decltype(read(std::declval<const base::Json&>()))>> {
  auto j = base::Unmarshal(body);
  if (!j) return Fail(Wrapf(j.error(), "read the forge's {}", what));
  if (!j->is_object()) return Failf("read the forge's {}: not an object", what);
  std::vector<decltype(read(*j))> out;
  const base::Json* v = j->find(key);
  if (v == nullptr || v->is_null()) return out;
  if (!v->is_array()) return Failf("read the forge's {}: {} is not a list", what, key);
  for (const auto& g : v->as_array()) {
    if (!g.is_object()) return Failf("read the forge's {}: {} is not an object", what, item);
    out.push_back(read(g));
  }
  return out;
}

Result<> ciPositive(int64_t id, std::string_view what) {
  if (id <= 0) return Failf("a {} id is required", what);
  return Ok();
}

}  // namespace

bool isCommitSha(std::string_view sha) {
  if (sha.size() < 7 || sha.size() > 40) return false;
  for (char c : sha) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

constexpr auto kHubRunFields = base::JsonFields(
    base::Key("id", &HubRun::id), base::Key("name", &HubRun::name), base::Key("number", &HubRun::number),
    base::Key("branch", &HubRun::branch), base::Key("sha", &HubRun::sha), base::Key("event", &HubRun::event),
    base::Key("status", &HubRun::status), base::Key("conclusion", &HubRun::conclusion),
    base::Key("actor", &HubRun::actor), base::Key("title", &HubRun::title), base::Key("url", &HubRun::url),
    base::Key("startedAt", &HubRun::startedAt), base::Key("updatedAt", &HubRun::updatedAt));
base::Json ToJSON(const HubRun& r) { return base::EncodeFields(r, kHubRunFields); }

constexpr auto kHubStepFields =
    base::JsonFields(base::Key("number", &HubStep::number), base::Key("name", &HubStep::name),
                     base::Key("status", &HubStep::status), base::Key("conclusion", &HubStep::conclusion));
base::Json ToJSON(const HubStep& s) { return base::EncodeFields(s, kHubStepFields); }

constexpr auto kHubJobFields = base::JsonFields(
    base::Key("id", &HubJob::id), base::Key("name", &HubJob::name), base::Key("status", &HubJob::status),
    base::Key("conclusion", &HubJob::conclusion), base::Key("startedAt", &HubJob::startedAt),
    base::Key("completedAt", &HubJob::completedAt), base::Key("url", &HubJob::url), base::Key("steps", &HubJob::steps));
base::Json ToJSON(const HubJob& j) { return base::EncodeFields(j, kHubJobFields); }

constexpr auto kHubCheckFields = base::JsonFields(
    base::Key("id", &HubCheck::id), base::Key("kind", &HubCheck::kind), base::Key("name", &HubCheck::name),
    base::Key("status", &HubCheck::status), base::Key("conclusion", &HubCheck::conclusion),
    base::Key("startedAt", &HubCheck::startedAt), base::Key("completedAt", &HubCheck::completedAt),
    base::Key("url", &HubCheck::url), base::Key("app", &HubCheck::app), base::Key("summary", &HubCheck::summary),
    base::Key("hasLog", &HubCheck::hasLog));
base::Json ToJSON(const HubCheck& c) { return base::EncodeFields(c, kHubCheckFields); }

Result<std::vector<HubRun>> readRuns(std::string_view body) {
  return ciReadList(body, "workflow_runs", "runs", "a run", [](const base::Json& g) {
    HubRun r;
    r.id = memberInt(g, "id");
    r.name = g.value("name", "");
    r.number = memberInt(g, "run_number");
    r.branch = g.value("head_branch", "");
    r.sha = g.value("head_sha", "");
    r.event = g.value("event", "");
    r.status = g.value("status", "");
    r.conclusion = g.value("conclusion", "");
    r.actor = nestedText(g, "actor", "login");
    r.title = nestedText(g, "head_commit", "message");
    if (auto nl = r.title.find('\n'); nl != std::string::npos) r.title.resize(nl);
    r.url = g.value("html_url", "");
    r.startedAt = g.value("created_at", "");
    r.updatedAt = g.value("updated_at", "");
    return r;
  });
}

namespace {

// The members a job and a check run share, under the forge's keys for both.
template <class T>
void readTimedStep(const base::Json& g, T& x) {
  x.id = memberInt(g, "id");
  x.name = g.value("name", "");
  x.status = g.value("status", "");
  x.conclusion = g.value("conclusion", "");
  x.startedAt = g.value("started_at", "");
  x.completedAt = g.value("completed_at", "");
  x.url = g.value("html_url", "");
}

}  // namespace

Result<std::vector<HubJob>> readJobs(std::string_view body) {
  return ciReadList(body, "jobs", "jobs", "a job", [](const base::Json& g) {
    HubJob job;
    readTimedStep(g, job);
    if (const base::Json* steps = g.find("steps"); steps != nullptr && steps->is_array()) {
      for (const auto& s : steps->as_array()) {
        if (!s.is_object()) continue;
        job.steps.push_back(HubStep{.number = memberInt(s, "number"),
                                    .name = s.value("name", ""),
                                    .status = s.value("status", ""),
                                    .conclusion = s.value("conclusion", "")});
      }
    }
    return job;
  });
}

Result<std::vector<HubCheck>> readCheckRuns(std::string_view body) {
  return ciReadList(body, "check_runs", "check runs", "a check run", [](const base::Json& g) {
    HubCheck c;
    readTimedStep(g, c);
    c.kind = "check";
    if (c.url.empty()) c.url = g.value("details_url", "");
    c.app = nestedText(g, "app", "slug");
    c.summary = nestedText(g, "output", "title");
    // An Actions job: the log route fetches its log by this id.
    c.hasLog = c.app == "github-actions";
    return c;
  });
}

Result<std::vector<HubCheck>> readStatuses(std::string_view body) {
  return ciReadList(body, "statuses", "combined status", "a status", [](const base::Json& g) {
    HubCheck c;
    c.id = memberInt(g, "id");
    c.kind = "status";
    c.status = "completed";
    c.name = g.value("context", "");
    c.url = g.value("target_url", "");
    c.summary = g.value("description", "");
    c.startedAt = g.value("created_at", "");
    c.completedAt = g.value("updated_at", "");
    const std::string state = g.value("state", "");
    if (state == "error" || state == "failure") {
      c.conclusion = "failure";
    } else if (state == "success") {
      c.conclusion = "success";
    } else if (state == "pending") {
      c.status = "in_progress";
      c.completedAt.clear();
    }
    return c;
  });
}

JobLogText logTail(std::string read) {
  if (read.size() <= kLogKeep) return {std::move(read), false};
  std::string tail = read.substr(read.size() - kLogKeep);
  if (auto nl = tail.find('\n'); nl != std::string::npos) tail.erase(0, nl + 1);
  return {std::move(tail), true};
}

Result<std::vector<HubRun>> listRuns(const Context& ctx, const prContext& pc, std::string_view branch) {
  std::string path = repoPathOf(pc) + "/actions/runs?per_page=30";
  if (const std::string b = base::TrimSpace(branch); !b.empty()) path += "&branch=" + net::QueryEscape(b);
  auto body = forgeCall(ctx, "github", pc.api, pc.token, "GET", path);
  if (!body) return Fail(body.error());
  return readRuns(*body);
}

Result<std::vector<HubJob>> listRunJobs(const Context& ctx, const prContext& pc, int64_t id) {
  if (auto r = ciPositive(id, "run"); !r) return Fail(r.error());
  auto body =
      forgeCall(ctx, "github", pc.api, pc.token, "GET", repoPathOf(pc) + "/actions/runs/" + std::to_string(id) + "/jobs?per_page=50");
  if (!body) return Fail(body.error());
  return readJobs(*body);
}

Result<> rerunRun(const Context& ctx, const prContext& pc, int64_t id, bool failed_only) {
  if (auto r = ciPositive(id, "run"); !r) return Fail(r.error());
  const std::string path =
      repoPathOf(pc) + "/actions/runs/" + std::to_string(id) + (failed_only ? "/rerun-failed-jobs" : "/rerun");
  auto body = forgeCall(ctx, "github", pc.api, pc.token, "POST", path, base::Json::object());
  if (!body) return Fail(body.error());
  return Ok();
}

Result<std::vector<HubCheck>> commitChecks(const Context& ctx, const prContext& pc, std::string_view sha) {
  // The sha goes into the request's path: nothing but hex digits may.
  if (!isCommitSha(sha)) return Failf("a commit sha is required");
  const std::string base = repoPathOf(pc) + "/commits/" + std::string(sha);
  auto body = forgeCall(ctx, "github", pc.api, pc.token, "GET", base + "/check-runs?per_page=100");
  if (!body) return Fail(body.error());
  auto checks = readCheckRuns(*body);
  if (!checks) return Fail(checks.error());
  // The combined status is best-effort: without it the check runs stand alone.
  if (auto status = forgeCall(ctx, "github", pc.api, pc.token, "GET", base + "/status")) {
    if (auto statuses = readStatuses(*status)) {
      for (auto& s : *statuses) checks->push_back(std::move(s));
    }
  }
  return checks;
}

Result<JobLogText> jobLog(const Context& ctx, const prContext& pc, int64_t id) {
  if (auto r = ciPositive(id, "job"); !r) return Fail(r.error());
  net::ClientRequest req;
  req.url = pc.api + repoPathOf(pc) + "/actions/jobs/" + std::to_string(id) + "/logs";
  req.header.Set("Authorization", (pc.kind == "forgejo" ? "token " : "Bearer ") + pc.token);
  req.header.Set("X-GitHub-Api-Version", "2022-11-28");
  // The log is plain text: no media type is asked for.
  req.omit_headers = {"Accept"};
  req.max_body = kLogReadLimit;
  auto resp = forgeHTTP(ctx, std::move(req));
  if (!resp) return Fail(resp.error());
  if (resp->status >= 200 && resp->status <= 299) return logTail(std::move(resp->body));
  if (resp->status == 401) return Fail(Error(ErrTokenRejected));
  if (resp->status == 403 || resp->status == 404) return Fail(Error(ErrNoRepoAccess));
  return Fail(Error(githubMessage(std::string_view(resp->body).substr(0, kLogErrorLimit), resp->status_text)));
}

}  // namespace qvl::forge
