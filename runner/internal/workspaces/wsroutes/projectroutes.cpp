// The project routes of a workspace: writing a project that arrives as a
// set of files into an empty workspace, and the project's name.
#include "runner/internal/workspaces/wsroutes/projectroutes.hpp"

#include <map>
#include <mutex>
#include <optional>

#include "platform/base/beneath.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/net/http.hpp"
#include "platform/runnerkit/reply.hpp"
#include "runner/internal/git/gitrepo/keywatch.hpp"
#include "runner/internal/git/gitrepo/repo.hpp"
#include "runner/internal/git/gitrun/gitrun.hpp"
#include "runner/internal/git/gitrun/pathform.hpp"
#include "runner/internal/workspaces/projectname/projectname.hpp"
#include "runner/internal/workspaces/workspace/projects.hpp"
#include "runner/internal/workspaces/wsroutes/snapshot.hpp"

#include <algorithm>
#include <charconv>
#include <string>

namespace qvl::wsroutes {

namespace {

using base::Json;
using namespace std::chrono_literals;

using runnerkit::Refuse;

// The first `depth` value when it is a positive integer, else 0.
int depthParam(const net::Request& r) {
  auto values = r.QueryValues("depth");
  if (values.empty()) return 0;
  int n = 0;
  const std::string& v = values.front();
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  return ec == std::errc() && end == v.data() + v.size() && n > 0 ? n : 0;
}

}  // namespace

void handleProject(const Host& h, net::ResponseWriter& w, net::Request& r) {
  auto ws = h.wsDir(w, r);
  if (!ws) return;
  // Only what the file routes serve: a working copy that holds the home
  // folder does not hand out its credentials or the product's state. What
  // is left out does not depend on the relay once the folder itself is
  // served, so one build still serves every caller.
  const std::string& folder = std::get<0>(*ws);
  if (auto ok = workspace::servedPlace(h.manager.Root, folder, folder,
                                       {.write = false, .tree = false, .relayed = runnerkit::Relayed(r)});
      !ok) {
    return Refuse(w, 403, "forbidden", ok.error().Message());
  }
  // The snapshot shows the working copy's git state: a folder without one
  // is answered as such, not as a failure.
  if (auto refused = gitrepo::workTreeRefusal(std::get<0>(*ws))) {
    return Refuse(w, 409, "not_a_repo", refused->Message());
  }
  auto p = projectSnapshot(r.Context(), std::get<1>(*ws), folder, depthParam(r),
                           workspace::servedParts(h.manager.Root, folder,
                                                  {.write = false, .tree = false, .relayed = false}));
  if (!p) return Refuse(w, 500, "project_failed", p.error().Message());
  // The record is already JSON text (with a line end, as every JSON reply
  // has). It goes out in slices, so the connection buffers a slice at a
  // time rather than a second copy of several megabytes.
  constexpr size_t kSlice = size_t{256} << 10;
  std::string_view rest = **p;
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.Header().Set("Content-Length", std::to_string(rest.size() + 1));
  w.WriteHeader(200);
  while (!rest.empty()) {
    const size_t n = std::min(rest.size(), kSlice);
    if (!w.Write(rest.substr(0, n))) return;
    rest.remove_prefix(n);
  }
  (void)w.Write("\n");
}

void handleTree(const Host& h, net::ResponseWriter& w, net::Request& r) {
  const auto folder = folderOf(h, w, r);
  if (!folder) return;
  auto values = r.QueryValues("path");
  auto bytes = r.QueryValues("pathB64");
  auto taken = gitrun::TakePath(values.empty() ? "" : values.front(), bytes.empty() ? "" : bytes.front(), "path");
  if (!taken) return Refuse(w, 400, "bad_request", taken.error().Message());
  std::string path = std::move(*taken);
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  while (!path.empty() && path.back() == '/') path.pop_back();
  // The folder listed, relative to the workspace's, its links resolved.
  std::string real;
  if (!path.empty()) {
    auto c = workspace::checkedRealPath(*folder, path);
    if (!c && Is(c.error(), workspace::ErrBadInput)) return Refuse(w, 400, "bad_request", c.error().Message());
    if (!c) return Refuse(w, 500, "path_lookup_failed", c.error().Message());
    real = std::move(*c);
  }
  // The tree is the snapshot opened one folder at a time, and holds what it
  // holds: only what the file routes serve. A folder they refuse (a
  // credential place or the product's state in a workspace that holds the
  // home folder) is not listed, as written or through a link, and an entry
  // they refuse is left out of a listing.
  if (auto ok = workspace::servedPlace(h.manager.Root, *folder, real.empty() ? *folder : base::Join(*folder, real),
                                       {.write = false, .tree = false, .relayed = runnerkit::Relayed(r)});
      !ok) {
    return Refuse(w, 403, "forbidden", ok.error().Message());
  }
  workspace::ServedParts parts;
  if (auto served = workspace::servedParts(h.manager.Root, *folder, {.write = false, .tree = false, .relayed = false})) {
    // Each entry is judged where it really lies: below `real`, the listed
    // folder with its links resolved.
    parts = [served = std::move(served), skip = path.empty() ? 0 : path.size() + 1, real](std::string_view rel) {
      const std::string name(rel.substr(skip));
      return served(real.empty() ? name : real + "/" + name);
    };
  }
  auto tree = buildSubtree(*folder, path, depthParam(r), parts);
  if (!tree && (Is(tree.error(), ErrNotExist) || Is(tree.error(), base::ErrOutsideRoot))) {
    return Refuse(w, 404, "not_found", tree.error().Message());
  }
  if (!tree) return Refuse(w, 500, "tree_failed", tree.error().Message());
  Json out = Json::object();
  gitrun::PutPath(out, "path", path);
  out["tree"] = std::move(*tree);
  (void)runnerkit::WriteJSONValue(w, 200, out);
}

Result<bool> workspaceIsEmpty(const std::string& folder) {
  auto entries = base::ReadDir(folder);
  if (!entries) return Fail(entries.error());
  for (const auto& e : *entries) {
    if (e.name != ".git") return false;
  }
  return true;
}

namespace {

// The names people gave their projects (`quorvel.name` in a repository's
// own config), by folder, with the stamp of the config file they were read
// from: git is asked again only once that file changed, so a list of many
// workspaces asked for many times runs no git for it.
struct GivenName {
  std::string stamp;
  std::string name;
  // The key watch's count for the repository when the name was read: while
  // it holds, nothing in the git folder (the config included) changed.
  std::optional<uint64_t> quiet;
};
std::mutex g_given_mu;
std::map<std::string, GivenName, std::less<>> g_given;

std::optional<std::string> configStamp(const Context& ctx, const std::string& folder) {
  // A working copy's own `.git` folder holds its config (only a linked
  // worktree's git folder, under another repository's, has none).
  auto info = base::Stat(base::Join(folder, ".git/config"));
  if (!info) {
    auto dirs = gitrepo::gitDirsOf(ctx, folder);
    if (!dirs) return std::nullopt;
    info = base::Stat(base::Join(dirs->common, "config"));
  }
  if (!info) return std::nullopt;
  return std::to_string(info->mtime_unix_nano) + ":" + std::to_string(info->size);
}

std::string givenName(const Context& ctx, const std::string& folder, bool drained) {
  const std::optional<uint64_t> quiet = gitrepo::KeyWatch::Default().Quiet(folder, drained);
  if (quiet) {
    std::lock_guard lock(g_given_mu);
    if (auto it = g_given.find(folder); it != g_given.end() && it->second.quiet == quiet) return it->second.name;
  }
  const auto stamp = configStamp(ctx, folder);
  if (stamp) {
    std::lock_guard lock(g_given_mu);
    if (auto it = g_given.find(folder); it != g_given.end() && it->second.stamp == *stamp) {
      it->second.quiet = quiet;
      return it->second.name;
    }
  }
  gitrun::Text given = gitrun::gitOut(ctx, folder, 30s, {"config", "--local", "--get", "quorvel.name"});
  // Exit status 1 is git's "not set"; any other failure is not remembered.
  const bool known = given.ok() || given.exit_code == 1;
  std::string name = given.ok() ? given.text : "";
  if (stamp && known) {
    std::lock_guard lock(g_given_mu);
    g_given.insert_or_assign(folder, GivenName{.stamp = *stamp, .name = name, .quiet = quiet});
  }
  return name;
}

// The runner's own write of a name is seen at once, even one that leaves
// the config file's size and time as they were.
void forgetGivenName(const std::string& folder) {
  std::lock_guard lock(g_given_mu);
  g_given.erase(folder);
}

}  // namespace

projectname::Name projectNameWith(const Context& ctx, const std::string& folder, std::string_view origin,
                                  bool drained) {
  return projectname::Of(givenName(ctx, folder, drained), folder, base::TrimSpace(origin));
}

projectname::Name projectNameOf(const Context& ctx, const std::string& folder) {
  gitrun::Text origin = gitrun::gitOut(ctx, folder, 30s, {"remote", "get-url", "origin"});
  return projectNameWith(ctx, folder, origin ? origin.text : "");
}

void handleMaterialize(const Host& h, net::ResponseWriter& w, net::Request& r) {
  const auto folder = folderOf(h, w, r);
  if (!folder) return;
  auto body = r.ReadBody(kMaxMaterializeBody);
  if (!body) {
    if (Is(body.error(), ErrTooLarge)) return Refuse(w, 413, "too_large", "project exceeds 64 MiB");
    return Refuse(w, 400, "bad_request", "unreadable body");
  }
  auto req = base::Unmarshal(*body);
  body->clear();
  const Json* files = req && req->is_object() ? req->find("files") : nullptr;
  if (files == nullptr || !files->is_object() || files->items().empty()) {
    return Refuse(w, 400, "bad_request", "files are required");
  }
  if (files->items().size() > kMaxMaterializeFiles) {
    return Refuse(w, 413, "too_large", "project has more than 5000 files");
  }
  std::map<std::string, std::string> wanted;
  for (const auto& [path, text] : files->items()) {
    if (!text.is_string()) return Refuse(w, 400, "bad_request", "files are required");
    wanted[path] = text.as_string();
  }
  const bool commit = req->value("commit", false);
  auto empty = workspaceIsEmpty(*folder);
  if (!empty) return Refuse(w, 500, "read_failed", empty.error().Message());
  if (!*empty) return Refuse(w, 409, "not_empty", "this folder already has files \u2014 nothing was overwritten");
  struct Counted {
    ~Counted() { gitrepo::noteTreeWrite(); }
  } counted;
  workspace::WriteOutcome wrote = workspace::writeProjectFiles(*folder, wanted);
  if (wrote.error) {
    return Refuse(w, wrote.refused ? 400 : 500, wrote.refused ? "bad_request" : "write_failed",
                  wrote.error->Message());
  }
  bool committed = false;
  if (commit && gitrun::gitOut(r.Context(), *folder, 30s, {"add", "-A"})) {
    committed = gitrun::gitOut(r.Context(), *folder, 30s, {"commit", "-m", "Quorvel: project files from the cloud"})
                    .ok();
  }
  gitrun::Text branch = gitrun::gitOut(r.Context(), *folder, 30s, {"rev-parse", "--abbrev-ref", "HEAD"});
  (void)runnerkit::WriteJSONValue(
      w, 200, Json{{"written", wrote.written}, {"committed", committed}, {"branch", branch ? branch.text : ""}});
}

void handleProjectName(const Host& h, net::ResponseWriter& w, net::Request& r) {
  const auto folder = folderOf(h, w, r);
  if (!folder) return;
  if (r.Method() == "POST") {
    auto body = runnerkit::DecodeJSONValue(r);
    if (runnerkit::WriteTooLarge(w, body)) return;
    if (!body) return Refuse(w, 400, "bad_request", body.error().Message());
    const Json* raw = body->is_object() ? body->find("name") : nullptr;
    if (!body->is_object() || (raw != nullptr && !raw->is_string() && !raw->is_null())) {
      return Refuse(w, 400, "bad_request", "name must be a string");
    }
    const std::string spaced = projectname::Clean(raw != nullptr && raw->is_string() ? raw->as_string() : "");
    // Clean both joins blank runs and drops ids; tell the two apart.
    std::string joined;
    for (const auto& word : base::Fields(raw != nullptr && raw->is_string() ? raw->as_string() : "")) {
      if (!joined.empty()) joined.push_back(' ');
      joined += word;
    }
    if (!joined.empty() && spaced.empty()) return Refuse(w, 400, "bad_request", "that reads as an id, not a name");
    if (joined.starts_with("-")) return Refuse(w, 400, "bad_request", "a name cannot start with a dash");
    forgetGivenName(*folder);
    if (!spaced.empty()) {
      gitrun::Text set = gitrun::gitOut(r.Context(), *folder, 30s, {"config", "--local", "quorvel.name", spaced});
      if (!set) return Refuse(w, 500, "name_not_saved", set.error->Message());
    } else {
      (void)gitrun::gitOut(r.Context(), *folder, 30s, {"config", "--local", "--unset", "quorvel.name"});
    }
    forgetGivenName(*folder);
  }
  (void)runnerkit::WriteJSONValue(w, 200, projectname::ToJSON(projectNameOf(r.Context(), *folder)));
}

}  // namespace qvl::wsroutes
