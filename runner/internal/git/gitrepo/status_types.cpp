#include "runner/internal/git/gitrepo/status_types.hpp"

#include "platform/base/json_fields.hpp"
#include "runner/internal/git/gitrun/pathform.hpp"

namespace qvl::gitrepo {

using base::Json;

constexpr auto kGitOpFields = base::JsonFields(base::Key("kind", &GitOp::Kind), base::OmitEmpty("label", &GitOp::Label),
                                               base::Key("startedAt", &GitOp::StartedAt));
Json ToJSON(const GitOp& op) { return base::EncodeFields(op, kGitOpFields); }

constexpr auto kLockInfoFields =
    base::JsonFields(base::Key("path", &LockInfo::Path), base::Key("ageSec", &LockInfo::AgeSec),
                     base::Key("gitProcessRunning", &LockInfo::GitProcessRunning),
                     base::OmitEmpty("processCheckFailed", &LockInfo::ProcessCheckFailed));
Json ToJSON(const LockInfo& l) { return base::EncodeFields(l, kLockInfoFields); }

Json ToJSON(const GitChange& c) {
  Json j = Json::object();
  gitrun::PutPath(j, "path", c.Path);
  j["status"] = c.Status;
  j["staged"] = c.Staged;
  j["add"] = c.Add;
  j["del"] = c.Del;
  return j;
}

Json ToJSON(const Status& s) {
  Json j = Json::object();
  j["branch"] = s.Branch;
  j["upstream"] = s.Upstream;
  j["upstreamRef"] = s.UpstreamRef;
  j["ahead"] = s.Ahead;
  j["behind"] = s.Behind;
  Json changes = Json::array();
  for (const auto& c : s.Changes) changes.push_back(ToJSON(c));
  j["changes"] = std::move(changes);
  j["state"] = s.State;
  gitrun::PutPaths(j, "conflicts", s.Conflicts);
  j["head"] = s.Head;
  j["detached"] = s.Detached;
  j["lock"] = s.Lock ? ToJSON(*s.Lock) : Json(nullptr);
  j["op"] = s.Op ? ToJSON(*s.Op) : Json(nullptr);
  j["rev"] = s.Rev;
  j["stale"] = s.Stale;
  return j;
}

}  // namespace qvl::gitrepo
