#include "runner/internal/workspaces/wsgroups/groups.hpp"

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/net/http.hpp"
#include "platform/net/mux.hpp"
#include "platform/runnerkit/reply.hpp"
#include "runner/internal/workspaces/workspace/manager.hpp"

namespace qvl::wsgroups {

namespace {
// groups.json is small; a huge one is someone else's file and read as broken.
constexpr size_t kMaxGroupsFile = size_t{4} << 20;
}  // namespace

Groups::Groups(std::string root) : root_(std::move(root)) {
  path_ = base::Join(base::Dir(base::Clean(root_)), "groups.json");
}

void Groups::load() {
  if (loaded_) return;
  loaded_ = true;
  auto text = base::ReadFileLimit(path_, kMaxGroupsFile);
  // A file that is there but does not read as groups is the person's
  // work all the same (a hand edit cut short): it is kept aside before the
  // first assignment writes a new one.
  if (!text) {
    broken_ = !Is(text.error(), ErrNotExist);
    return;
  }
  auto j = base::Unmarshal(*text);
  const base::Json* a = j && j->is_object() ? j->find("assignments") : nullptr;
  if (a == nullptr || !a->is_object()) {
    broken_ = true;
    return;
  }
  for (const auto& [id, group] : a->items()) {
    if (group.is_string()) assignments_[id] = group.as_string();
  }
}

std::string Groups::Of(std::string_view id) {
  std::lock_guard lock(mu_);
  load();
  auto it = assignments_.find(std::string(id));
  return it == assignments_.end() ? "" : it->second;
}

std::map<std::string, std::string> Groups::All() {
  std::lock_guard lock(mu_);
  load();
  return assignments_;
}

std::vector<std::string> Groups::Members(std::string_view id) {
  std::lock_guard lock(mu_);
  load();
  auto it = assignments_.find(std::string(id));
  if (it == assignments_.end()) return {std::string(id)};
  std::vector<std::string> out;
  for (const auto& [other, group] : assignments_) {
    if (group == it->second) out.push_back(other);
  }
  return out;
}

Result<> Groups::Assign(std::string_view id, std::string_view raw_group) {
  std::lock_guard lock(mu_);
  load();
  const std::string group = base::TrimSpace(raw_group);
  std::map<std::string, std::string> next = assignments_;
  if (group.empty()) {
    next.erase(std::string(id));
  } else {
    next[std::string(id)] = group;
  }
  // The map's keys are distinct: the object is made from it whole, not
  // key by key, each looked up among those before it (with 4,000
  // workspaces grouped, that took more than a second an assignment).
  base::Json doc = base::Json::object();
  doc["assignments"] = base::Json(next);
  const std::string text = base::MarshalIndent(doc) + "\n";
  // A file past what load reads is read as no groups at the next start,
  // and the next Assign would write over every group with only its own.
  if (text.size() > kMaxGroupsFile) {
    return Failf("the groups would be {} bytes, more than the {} a reader takes: nothing is written", text.size(),
                 kMaxGroupsFile);
  }
  if (broken_) {
    if (auto r = base::SetAsideBroken(path_); !r) {
      return Failf("{} could not be read and could not be kept aside ({}): nothing is written", path_,
                   r.error().Message());
    }
    broken_ = false;
  }
  assignments_ = std::move(next);
  if (auto r = base::MkdirAll(base::Dir(path_), 0755); !r) return r;
  // A temporary and a rename: a crash mid-write leaves the old file whole,
  // never a broken one that the next start would read as no groups.
  return base::WriteFileAtomic(path_, text, 0600);
}

std::vector<std::string> Groups::contourRoots(std::string_view id) {
  std::vector<std::string> out;
  for (const auto& member : Members(id)) {
    if (!workspace::validID(member)) continue;
    auto real = base::EvalSymlinks(base::Join(root_, member));
    if (real) out.push_back(*real);
  }
  return out;
}

Result<> RegisterGroupRoutes(net::Mux& mux, const runnerkit::Guard& guard,
                             std::shared_ptr<Groups> groups) {
  auto get = [groups](net::ResponseWriter& w, net::Request&) {
    (void)runnerkit::WriteJSONValue(w, 200, base::Json{{"assignments", base::Json(groups->All())}});
  };
  auto set = [groups](net::ResponseWriter& w, net::Request& r) {
    auto body = runnerkit::DecodeJSONValue(r);
    if (runnerkit::WriteTooLarge(w, body)) return;
    const base::Json* idv = body && body->is_object() ? body->find("id") : nullptr;
    const std::string id = idv != nullptr && idv->is_string() ? idv->as_string() : "";
    if (id.empty()) return (void)runnerkit::WriteErr(w, 400, "bad_request", "id is required");
    if (!workspace::validID(id)) return (void)runnerkit::WriteErr(w, 400, "bad_request", workspace::kBadIDMessage);
    auto info = base::Stat(base::Join(groups->root(), id));
    if (!info || !info->is_dir) return (void)runnerkit::WriteErr(w, 404, "not_found", "no workspace named " + id);
    const std::string group = body->value("group", std::string());
    if (auto a = groups->Assign(id, group); !a) {
      return (void)runnerkit::WriteErr(w, 500, "groups_failed", a.error().Message());
    }
    (void)runnerkit::WriteJSONValue(w, 200, base::Json{{"id", id}, {"group", groups->Of(id)}});
  };
  return mux.Handle("/groups", guard({{"GET", get}, {"POST", set}}));
}

}  // namespace qvl::wsgroups
