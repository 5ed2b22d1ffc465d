#include "runner/internal/git/gitrepo/status_types.hpp"

#include "runner/internal/git/gitrun/pathform.hpp"

namespace qvl::gitrepo {

using base::Json;

Json ToJSON(const GitOp& op) {
  Json j = Json::object();
  j["kind"] = op.Kind;
  if (!op.Label.empty()) j["label"] = op.Label;
  j["startedAt"] = op.StartedAt;
  return j;
}

Json ToJSON(const LockInfo& l) {
  Json j = Json::object();
  j["path"] = l.Path;
  j["ageSec"] = l.AgeSec;
  j["gitProcessRunning"] = l.GitProcessRunning;
  if (l.ProcessCheckFailed) j["processCheckFailed"] = true;
  return j;
}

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
