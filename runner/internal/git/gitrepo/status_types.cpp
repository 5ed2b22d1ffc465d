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

constexpr auto kGitChangeFields =
    base::JsonFields(base::Key("status", &GitChange::Status), base::Key("staged", &GitChange::Staged),
                     base::Key("add", &GitChange::Add), base::Key("del", &GitChange::Del));
Json ToJSON(const GitChange& c) {
  Json j = Json::object();
  gitrun::PutPath(j, "path", c.Path);
  base::AppendFields(j, c, kGitChangeFields);
  return j;
}

// The members before the conflicts' paths, and those after them.
constexpr auto kStatusFields = base::JsonFields(
    base::Key("branch", &Status::Branch), base::Key("upstream", &Status::Upstream),
    base::Key("upstreamRef", &Status::UpstreamRef), base::Key("ahead", &Status::Ahead),
    base::Key("behind", &Status::Behind), base::Key("changes", &Status::Changes), base::Key("state", &Status::State));
constexpr auto kStatusTailFields =
    base::JsonFields(base::Key("head", &Status::Head), base::Key("detached", &Status::Detached),
                     base::Key("lock", &Status::Lock), base::Key("op", &Status::Op), base::Key("rev", &Status::Rev),
                     base::Key("stale", &Status::Stale));
Json ToJSON(const Status& s) {
  Json j = base::EncodeFields(s, kStatusFields);
  gitrun::PutPaths(j, "conflicts", s.Conflicts);
  base::AppendFields(j, s, kStatusTailFields);
  return j;
}

}  // namespace qvl::gitrepo
