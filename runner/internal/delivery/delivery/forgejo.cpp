#include "runner/internal/delivery/delivery/forgejo.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <optional>

#include "platform/base/json_fields.hpp"
#include "platform/base/json_prefix.hpp"
#include "platform/base/regex.hpp"
#include "platform/base/text.hpp"
#include "platform/net/client.hpp"
#include "platform/net/keep_body.hpp"
#include "platform/proc/proc.hpp"
#include "runner/internal/delivery/delivery/lanes.hpp"

namespace qvl::delivery {

namespace {

using base::Json;

constexpr std::string_view kDefaultDatabase = "/data/gitea/gitea.db";
constexpr auto kDefaultTTL = std::chrono::seconds(4);
constexpr auto kQueryLimit = std::chrono::seconds(15);
constexpr size_t kCacheCap = 16;
constexpr size_t kBoardOutputCap = 16u << 20;
constexpr size_t kDispatchErrorBytes = 1024;
constexpr size_t kGitHubAnswerBytes = 65536;
constexpr auto kCallLimit = std::chrono::seconds(30);
constexpr std::string_view kGitHubAPI = "https://api.github.com";

std::string literal(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    out.push_back(c);
    if (c == '\'') out.push_back('\'');
  }
  return out + "'";
}

bool oneSlash(std::string_view repo) { return std::count(repo.begin(), repo.end(), '/') == 1; }

const net::Client& clientOf(const std::shared_ptr<net::Client>& c) {
  static const net::Client fallback;
  return c ? *c : fallback;
}

Json parsedOrEmpty(std::string_view body) {
  auto j = base::Unmarshal(body);
  return j && j->is_object() ? *j : Json::object();
}

// An answer read only up to the bound is cut, and a cut document does not
// decode. What a step needs from it, GitHub writes ahead of the long lists
// (a commit's files and patches, a list of statuses, a comparison's
// commits), so a cut answer is read over the items whole within the kept
// bytes. `found` answers whether the walk has what it needs; when the bytes
// ran out first, the answer was too large to read. Kept bytes that are not
// JSON as far as they go read as an empty answer, as a whole answer that
// does not decode.
enum class Prefix { Found, Missing, TooLarge };

Prefix walkCut(std::string_view kept, const std::function<bool(const base::JSONPrefixItem&)>& found) {
  bool seen = false;
  auto end = base::WalkJSONPrefix(kept, [&](const base::JSONPrefixItem& it) { return !(seen = found(it)); });
  if (seen) return Prefix::Found;
  return end && *end == base::JSONPrefixEnd::Cut ? Prefix::TooLarge : Prefix::Missing;
}

// The top-level text member `key` of an answer ("" when it has none); none
// when the answer was cut before the member.
std::optional<std::string> topText(std::string_view body, bool cut, std::string_view key) {
  if (!cut) return parsedOrEmpty(body).value(key, "");
  std::string text;
  const Prefix p = walkCut(body, [&](const base::JSONPrefixItem& it) {
    if (it.key != key || it.value == nullptr) return false;
    if (it.value->is_string()) text = it.value->as_string();
    return true;
  });
  if (p == Prefix::TooLarge) return std::nullopt;
  return text;
}

bool greenIn(const Json& status) { return status.value("state", "") == "success"; }

bool isCI(const Json& status) { return status.is_object() && status.value("context", "") == "quorvel-ci"; }

// Whether the first status of the context "quorvel-ci" is "success".
Result<bool> ciGreen(std::string_view body, bool cut, std::string_view shortID) {
  const auto firstCI = [](const Json& list) -> const Json* {
    if (!list.is_array()) return nullptr;
    for (const Json& s : list.as_array()) {
      if (isCI(s)) return &s;
    }
    return nullptr;
  };
  if (!cut) {
    const Json st = parsedOrEmpty(body);
    const Json* list = st.find("statuses");
    const Json* ci = list != nullptr ? firstCI(*list) : nullptr;
    return ci != nullptr && greenIn(*ci);
  }
  bool green = false;
  const Prefix p = walkCut(body, [&](const base::JSONPrefixItem& it) {
    if (it.key != "statuses") return false;
    if (it.value != nullptr) {  // whole: it decides, one way or the other
      const Json* ci = firstCI(*it.value);
      green = ci != nullptr && greenIn(*ci);
      return true;
    }
    // Cut inside the list: an entry of the context within the kept bytes
    // decides; without one the verdict is beyond them.
    auto end = base::WalkJSONPrefix(it.text, [&](const base::JSONPrefixItem& s) {
      if (s.value == nullptr || !isCI(*s.value)) return true;
      green = greenIn(*s.value);
      return false;
    });
    return !end || *end == base::JSONPrefixEnd::Stopped;  // not JSON: no verdict
  });
  if (p == Prefix::TooLarge) {
    return Failf("GitHub's CI verdicts of {} are too large to read: no quorvel-ci status in their first {} bytes",
                 shortID, kGitHubAnswerBytes);
  }
  return green;
}

}  // namespace

constexpr auto kActionFields =
    base::JsonFields(base::Key("kind", &Action::Kind), base::OmitEmpty("environment", &Action::Environment),
                     base::OmitEmpty("sha", &Action::Sha));
Json ToJSON(const Action& a) { return base::EncodeFields(a, kActionFields); }

bool FromJSON(const Json& j, Action& out) {
  if (!j.is_object()) return false;
  for (auto [key, field] : {std::pair{"kind", &out.Kind}, {"environment", &out.Environment}, {"sha", &out.Sha}}) {
    const Json* v = j.find(key);
    if (v == nullptr || v->is_null()) continue;
    if (!v->is_string()) return false;
    *field = v->as_string();
  }
  return true;
}

Result<std::string> BoardSQL(std::string_view repository, const std::vector<std::string>& shas) {
  const size_t slash = repository.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == repository.size() ||
      repository.find('/', slash + 1) != std::string_view::npos) {
    return Failf("repository {} is not owner/name", base::Quote(repository));
  }
  const std::string owner = literal(base::ToLower(repository.substr(0, slash)));
  const std::string name = literal(base::ToLower(repository.substr(slash + 1)));
  std::string verdictSHAs = "ar.commit_sha IN (SELECT sha FROM heads)";
  for (const std::string& id : CleanSHAs(shas)) verdictSHAs += " OR ar.commit_sha LIKE " + literal(id + "%");
  const std::string now = "CAST(strftime('%s','now') AS INTEGER)";
  const auto list = [](std::string_view json) {
    return fmt::format("CASE WHEN coalesce({0},'') = '' THEN json('[]') ELSE json({0}) END", json);
  };
  std::string sql;
  sql += "WITH repo AS (SELECT r.id AS id FROM repository r JOIN \"user\" u ON u.id = r.owner_id WHERE r.lower_name = " +
         name + " AND lower(u.name) = " + owner + "),\n";
  sql += "heads AS (SELECT b.name AS name, b.commit_id AS sha FROM branch b WHERE b.repo_id = (SELECT id FROM repo) AND "
         "b.name IN ('dev','staging','main') AND (b.is_deleted = 0 OR b.is_deleted IS NULL)),\n";
  sql += "picked AS (SELECT * FROM action_run ar WHERE ar.repo_id = (SELECT id FROM repo) AND (ar.status IN (5,6,7) OR "
         "ar.created >= " + now + " - 7200 OR ar.stopped >= " + now + " - 7200) ORDER BY ar.id DESC LIMIT 80),\n";
  sql += "verdicts AS (SELECT * FROM action_run ar WHERE ar.repo_id = (SELECT id FROM repo) AND ar.workflow_id = 'ci.yml' "
         "AND (" + verdictSHAs + ") ORDER BY ar.id DESC LIMIT 60)\n";
  sql += "SELECT json_object(\n";
  sql += " 'now', " + now + ",\n";
  sql += " 'runners', json((SELECT json_group_array(json_object('id', x.id, 'name', coalesce(x.name,''), 'labels', " +
         list("x.agent_labels") +
         ", 'lastOnline', coalesce(x.last_online,0), 'version', coalesce(x.version,''))) FROM (SELECT * FROM "
         "action_runner WHERE deleted = 0 OR deleted IS NULL ORDER BY id) x)),\n";
  sql += " 'runs', json((SELECT json_group_array(json_object('id', p.id, 'index', coalesce(p.\"index\",0), 'ref', "
         "coalesce(p.ref,''), 'sha', coalesce(p.commit_sha,''), 'event', coalesce(p.event,''), 'workflow', "
         "coalesce(p.workflow_id,''), 'status', coalesce(p.status,0), 'created', coalesce(p.created,0), 'started', "
         "coalesce(p.started,0), 'stopped', coalesce(p.stopped,0), 'title', coalesce(p.title,''), 'actor', "
         "coalesce((SELECT u.name FROM \"user\" u WHERE u.id = p.trigger_user_id),''), 'jobs', json((SELECT "
         "json_group_array(json_object('id', j.id, 'name', coalesce(j.name,''), 'runsOn', " +
         list("j.runs_on") +
         ", 'status', coalesce(j.status,0), 'created', coalesce(j.created,0), 'started', coalesce(j.started,0), "
         "'stopped', coalesce(j.stopped,0), 'updated', coalesce(j.updated,0), 'runnerId', coalesce(t.runner_id,0), "
         "'logSize', coalesce(t.log_size,0))) FROM (SELECT * FROM action_run_job WHERE run_id = p.id ORDER BY id) j "
         "LEFT JOIN action_task t ON t.id = j.task_id)))) FROM (SELECT * FROM picked ORDER BY id DESC) p)),\n";
  sql += " 'branches', json((SELECT json_group_array(json_object('name', h.name, 'sha', coalesce(h.sha,''))) FROM "
         "heads h)),\n";
  sql += " 'shaRuns', json((SELECT json_group_array(json_object('sha', coalesce(v.commit_sha,''), 'index', "
         "coalesce(v.\"index\",0), 'status', coalesce(v.status,0), 'jobs', json((SELECT "
         "json_group_array(json_object('name', coalesce(j.name,''), 'status', coalesce(j.status,0))) FROM (SELECT * "
         "FROM action_run_job WHERE run_id = v.id ORDER BY id) j)))) FROM (SELECT * FROM verdicts ORDER BY id DESC) v))\n";
  sql += ");\n";
  return sql;
}

Result<std::string> Board::dockerQuery(const Context& ctx, const std::string& sql) const {
  const std::string db = Database.empty() ? std::string(kDefaultDatabase) : Database;
  proc::Command cmd;
  cmd.argv = {"docker", "exec", "-i", Container, "sqlite3", "-bail", "file:" + db + "?immutable=1"};
  cmd.stdin_data = sql;
  cmd.max_output = kBoardOutputCap;
  cmd.timeout = kQueryLimit;
  auto out = proc::Run(ctx, cmd);
  if (!out) return Fail(Wrap(out.error(), "forgejo database"));
  if (out->timed_out) return Fail(Wrap(Error(ErrTimeout), "forgejo database"));
  if (out->exit_code != 0) {
    return Fail(Wrap(Error(fmt::format("exit status {}", out->exit_code)), "forgejo database"));
  }
  if (out->truncated) return Fail(Wrap(Error(ErrTooLarge), "forgejo database"));
  return std::move(out->out);
}

Result<std::string> Board::Snapshot(const Context& ctx, const std::vector<std::string>& shas) {
  if (base::TrimSpace(Repository).empty()) return Failf("ci board is not configured");
  const std::vector<std::string> ids = CleanSHAs(shas);
  const std::string key = base::Join(ids, ",");
  std::lock_guard lock(mu_);
  const base::Time now = Now ? Now() : base::Time::Now();
  const base::Duration ttl = TTL > base::Duration::zero() ? TTL : base::Duration(kDefaultTTL);
  if (auto it = cache_.find(key); it != cache_.end() && now.Sub(it->second.at) < ttl) return it->second.body;
  auto sql = BoardSQL(Repository, ids);
  if (!sql) return Fail(sql.error());
  auto [qctx, cancel] = WithTimeout(ctx, kQueryLimit);
  auto raw = Query ? Query(qctx, *sql) : dockerQuery(qctx, *sql);
  cancel();
  if (!raw) return Fail(raw.error());
  auto j = base::DecodeFirst(base::TrimSpace(*raw), kBoardOutputCap);
  if (!j || !j->is_object() || !base::TrimSpace(*raw).starts_with('{')) {
    return Failf("forgejo database answered something that is not a board");
  }
  for (const char* list : {"runners", "runs", "branches", "shaRuns"}) {
    const Json* v = j->find(list);
    if (v == nullptr || !v->is_array()) (*j)[list] = Json::array();
  }
  (*j)["public"] = Public.empty() ? std::string() : base::TrimRightByte(Public, '/') + "/" + Repository;
  std::string body = base::Marshal(base::SortKeys(std::move(*j)));
  if (cache_.size() > kCacheCap) cache_.clear();
  cache_[key] = Entry{.at = now, .body = body};
  return body;
}

Result<> Forgejo::Dispatch(const Context& ctx, const Action& action) {
  if (action.Kind == "promote") {
    if (action.Environment != "staging") return Failf("unsupported promotion environment {}", base::Quote(action.Environment));
    if (!Promote) return Failf("promotion is not configured on this node");
    return Promote->Promote(ctx, action.Sha);
  }
  if (action.Kind != "ci" && action.Kind != "deploy") return Failf("unsupported delivery action {}", base::Quote(action.Kind));
  std::string ref = "main";
  if (action.Kind == "deploy") {
    if (action.Environment == "dev") {
      ref = "dev";
    } else if (action.Environment == "staging") {
      ref = "staging";
    } else if (action.Environment != "production") {
      return Failf("unsupported delivery environment {}", base::Quote(action.Environment));
    }
  }
  if (base::TrimSpace(BaseURL).empty() || base::TrimSpace(Token).empty() || !oneSlash(Repository)) {
    return Failf("forgejo delivery is not configured");
  }
  Json inputs = Json::object();
  inputs["action"] = action.Kind;
  if (action.Kind == "deploy") inputs["environment"] = action.Environment;
  Json body = Json::object();
  body["ref"] = ref;
  body["inputs"] = std::move(inputs);
  net::ClientRequest req;
  req.method = "POST";
  req.url = base::TrimRightByte(BaseURL, '/') + "/api/v1/repos/" + Repository + "/actions/workflows/" +
            (Workflow.empty() ? std::string("ci.yml") : Workflow) + "/dispatches";
  req.header.Set("Authorization", "token " + Token);
  req.header.Set("Content-Type", "application/json");
  req.body = base::Marshal(body);
  req.timeout = kCallLimit;
  req.max_body = size_t{1} << 20;
  auto resp = clientOf(Client).Do(ctx, req);
  if (!resp) return Fail(Wrap(resp.error(), "forgejo dispatch"));
  if (resp->status == 204 || resp->status == 201) return Ok();
  return Failf("forgejo dispatch returned {}: {}", resp->status,
               base::TrimSpace(base::TruncateBytes(resp->body, kDispatchErrorBytes)));
}

Result<std::string> GitHubPromoter::token(const Context& ctx) const {
  if (!Token.empty()) return Token;
  if (TokenCommand.empty()) return Failf("promotion has no GitHub token source");
  proc::Command cmd;
  cmd.argv = TokenCommand;
  cmd.timeout = kCallLimit;
  cmd.max_output = 64 * 1024;
  auto out = proc::Run(ctx, cmd);
  if (!out || out->exit_code != 0 || out->timed_out) return Failf("github token helper failed");
  std::string t = base::TrimSpace(out->out);
  if (t.empty()) return Failf("github token helper returned nothing");
  return t;
}

Result<GitHubPromoter::Reply> GitHubPromoter::call(const Context& ctx, const std::string& tok, std::string_view method,
                                                   const std::string& path, const Json* body) const {
  net::ClientRequest req;
  req.method = std::string(method);
  req.url = base::TrimRightByte(APIBase.empty() ? std::string(kGitHubAPI) : APIBase, '/') + "/repos/" + Repository + path;
  req.header.Set("Authorization", "Bearer " + tok);
  req.header.Set("Accept", "application/vnd.github+json");
  if (body != nullptr) {
    req.header.Set("Content-Type", "application/json");
    req.body = base::Marshal(*body);
  }
  req.timeout = kCallLimit;
  // Past the bytes kept the answer is cut, not refused.
  std::string kept;
  req.on_body = net::KeepUpTo(kept, kGitHubAnswerBytes);
  auto resp = clientOf(Client).Do(ctx, req);
  if (!resp) return Fail(Wrap(resp.error(), fmt::format("github {} {}", method, path)));
  const bool cut = kept.size() >= kGitHubAnswerBytes;
  return Reply{.status = resp->status, .body = std::move(kept), .cut = cut};
}

Result<> GitHubPromoter::Promote(const Context& ctx, std::string_view sha) {
  static const base::Regex commit = base::Regex::MustCompile(R"(^[a-f0-9]{7,40}$)");
  if (!commit.Match(sha)) return Failf("promotion needs a commit sha");
  if (!oneSlash(Repository)) return Failf("promotion is not configured");
  auto tok = token(ctx);
  if (!tok) return Fail(tok.error());
  const std::string id(sha);

  auto found = call(ctx, *tok, "GET", "/commits/" + id, nullptr);
  if (!found) return Fail(found.error());
  const auto read = found->status == 200 ? topText(found->body, found->cut, "sha") : std::string();
  if (!read) {
    return Failf("GitHub's answer about commit {} is too large to read: no sha in its first {} bytes", id,
                 kGitHubAnswerBytes);
  }
  const std::string& full = *read;
  if (found->status != 200 || full.size() != 40 || !base::HasPrefix(full, id)) {
    return Failf("commit {} is not in {}", id, Repository);
  }
  const std::string shortID = full.substr(0, 12);

  auto status = call(ctx, *tok, "GET", "/commits/" + full + "/status", nullptr);
  if (!status) return Fail(status.error());
  if (status->status != 200) return Failf("reading the CI verdict of {} returned {}", shortID, status->status);
  auto green = ciGreen(status->body, status->cut, shortID);
  if (!green) return Fail(green.error());
  if (!*green) return Failf("{} has no green quorvel-ci verdict", shortID);

  auto cmp = call(ctx, *tok, "GET", "/compare/" + full + "...dev", nullptr);
  if (!cmp) return Fail(cmp.error());
  const auto where = cmp->status == 200 ? topText(cmp->body, cmp->cut, "status") : std::string();
  if (!where) {
    return Failf("GitHub's comparison of {} with dev is too large to read: no status in its first {} bytes", shortID,
                 kGitHubAnswerBytes);
  }
  if (cmp->status != 200 || (*where != "ahead" && *where != "identical")) return Failf("{} is not on dev", shortID);

  const Json ff = Json{{"sha", full}, {"force", false}};
  auto moved = call(ctx, *tok, "PATCH", "/git/refs/heads/staging", &ff);
  if (!moved) return Fail(moved.error());
  if (moved->status == 200) return Ok();

  const Json merge = Json{{"base", "staging"}, {"head", full}, {"commit_message", "Promote dev " + shortID + " into staging"}};
  auto merged = call(ctx, *tok, "POST", "/merges", &merge);
  if (!merged) return Fail(merged.error());
  if (merged->status == 201 || merged->status == 204) return Ok();
  if (merged->status == 409) return Failf("dev {} conflicts with staging: resolve in a pull request", shortID);
  return Failf("merging {} into staging returned {}: {}", shortID, merged->status, base::TrimSpace(merged->body));
}

}  // namespace qvl::delivery
