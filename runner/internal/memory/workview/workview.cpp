#include "runner/internal/memory/workview/workview.hpp"

#include <algorithm>

#include "platform/base/beneath.hpp"
#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "runner/internal/foundation/secretmask/secretmask.hpp"
#include "runner/internal/git/gitrun/gitrun.hpp"
#include "runner/internal/office/agenthub/agenthub.hpp"

namespace qvl::workview {
namespace {

using base::Json;

constexpr auto kGitLimit = std::chrono::seconds(30);

// Whether `path` is `folder` or lies below it, as cleaned paths.
bool inside(std::string_view path, std::string_view folder) {
  if (path.empty() || folder.empty()) return false;
  const std::string p = base::Clean(path);
  const std::string f = base::Clean(folder);
  if (p == f) return true;
  return base::HasPrefix(p, f == "/" ? "/" : f + "/");
}

std::string lastCommitLine(const Context& ctx, const std::string& path) {
  auto out = gitrun::gitOut(ctx, path, kGitLimit, {"log", "-1", "--pretty=%h %s"});
  return out ? out.text : std::string();
}

std::string masked(std::string_view text) { return secretmask::Mask(text).text; }

std::string utc(base::Time t) { return base::FormatRFC3339Nano(t.UTC()); }

}  // namespace

std::vector<Claim> ParseBoard(std::string_view text, base::Time now) {
  std::vector<Claim> out;
  auto v = base::Unmarshal(text);
  if (!v || !v->is_array()) return out;
  for (const Json& c : v->as_array()) {
    if (!c.is_object()) continue;
    const std::string id = c.value("id", "");
    if (id.empty()) continue;
    const std::string lease = c.value("lease", "");
    if (auto until = base::ParseRFC3339(lease); until && *until < now) continue;
    out.push_back(Claim{.ID = id, .Task = c.value("task", "")});
  }
  return out;
}

std::vector<Claim> claimsOf(const std::string& path, base::Time now) {
  // The board is read beneath the hub folder only, as a regular file and
  // without blocking: another program writes it.
  auto text = base::ReadFileBeneath(agenthub::Dir(path), "board.json", kMaxBoard);
  if (!text) return {};
  return ParseBoard(*text, now);
}

std::string agentStatus(const std::vector<Terminal>& terminals, const std::string& path,
                        const journal::SessionInfo& conversation) {
  const Terminal* shown = nullptr;
  if (!conversation.ID.empty()) {
    for (const Terminal& t : terminals) {
      if (t.Thread == conversation.ID) {
        shown = &t;
        break;
      }
    }
  }
  if (!shown) {
    int inside_count = 0;
    for (const Terminal& t : terminals) {
      if (inside(t.Cwd, path)) {
        ++inside_count;
        shown = &t;
      }
    }
    if (inside_count != 1) shown = nullptr;
  }
  if (!shown) return "idle";
  if (shown->Waiting) return "asking";
  return shown->Busy ? "busy" : "idle";
}

std::vector<Agent> agentsOf(const std::vector<journal::SessionInfo>& conversations, const std::string& path,
                            const std::vector<Terminal>& terminals, base::Time now,
                            const std::function<std::string(const journal::SessionInfo&)>& last) {
  std::vector<Agent> out;
  for (const journal::SessionInfo& c : conversations) {
    if (out.size() >= kMaxAgents) break;
    if (!inside(c.Project, path)) continue;
    if (c.LastActivity.IsZero() || now.Sub(c.LastActivity) > kActiveFor) continue;
    out.push_back(Agent{.ID = c.ID,
                        .Program = c.Agent,
                        .Title = c.Title,
                        .Since = c.Started,
                        .Last = last ? last(c) : std::string(),
                        .Status = agentStatus(terminals, path, c),
                        .Activity = c.LastActivity});
  }
  return out;
}

base::Time freshest(const std::vector<Agent>& agents, const std::vector<Terminal>& terminals, std::string_view id) {
  base::Time latest{};
  for (const Agent& a : agents) latest = std::max(latest, a.Activity);
  for (const Terminal& t : terminals) {
    if (t.Scope == id) latest = std::max(latest, t.LastOutput);
  }
  return latest;
}

std::vector<Space> Build(const Context& ctx, const Inputs& in,
                         const std::function<bool(const std::string& folder)>& hide) {
  std::vector<Space> out;
  auto last = [](const journal::SessionInfo& c) { return journal::LastLine(c.Path, c.Agent); };
  for (const Listed& ws : in.Spaces) {
    Space s;
    s.ID = ws.ID;
    s.Project = Project{.Name = base::Base(ws.Path),
                        .Path = ws.Path,
                        .Branch = ws.Branch,
                        .Commit = lastCommitLine(ctx, ws.Path),
                        .Dirty = ws.Dirty};
    for (const Terminal& t : in.Terminals) {
      if (t.Scope != ws.ID) continue;
      ++s.Terms.Live;
      if (t.Busy) ++s.Terms.Busy;
      if (!t.Waiting) continue;
      ++s.Terms.Waiting;
      const std::string& line = t.Preview.empty() ? t.Cmd : t.Preview;
      if (!line.empty() && s.Terms.WaitsOn.size() < kMaxWaitsOn) s.Terms.WaitsOn.push_back(line);
    }
    s.Claims = claimsOf(ws.Path, in.Now);
    s.Agents = agentsOf(in.Conversations, ws.Path, in.Terminals, in.Now, last);
    if (hide && hide(ws.Path)) {
      for (Agent& a : s.Agents) {
        if (!a.Title.empty()) a.Title = std::string(kPrivateTitle);
        a.Last.clear();
      }
      s.Terms.WaitsOn.clear();
    }
    s.UpdatedAt = freshest(s.Agents, in.Terminals, ws.ID);
    out.push_back(std::move(s));
  }
  std::stable_sort(out.begin(), out.end(), [](const Space& a, const Space& b) {
    if (a.UpdatedAt != b.UpdatedAt) return a.UpdatedAt > b.UpdatedAt;
    return a.ID < b.ID;
  });
  return out;
}

Json ToJSON(const Space& s) {
  Json project = Json::object();
  project["name"] = s.Project.Name;
  project["path"] = s.Project.Path;
  if (!s.Project.Branch.empty()) project["branch"] = s.Project.Branch;
  if (!s.Project.Commit.empty()) project["commit"] = masked(s.Project.Commit);
  project["dirty"] = s.Project.Dirty;
  Json agents = Json::array();
  for (const Agent& a : s.Agents) {
    Json j = Json::object();
    j["id"] = a.ID;
    j["agent"] = a.Program;
    if (!a.Title.empty()) j["title"] = masked(a.Title);
    if (!a.Since.IsZero()) j["since"] = utc(a.Since);
    if (!a.Last.empty()) j["last"] = masked(a.Last);
    j["status"] = a.Status;
    if (!a.Activity.IsZero()) j["activity"] = utc(a.Activity);
    agents.push_back(std::move(j));
  }
  Json waits = Json::array();
  for (const std::string& line : s.Terms.WaitsOn) waits.push_back(masked(line));
  Json terms = Json::object();
  terms["live"] = s.Terms.Live;
  terms["busy"] = s.Terms.Busy;
  terms["waiting"] = s.Terms.Waiting;
  terms["waitsOn"] = std::move(waits);
  Json claims = Json::array();
  for (const Claim& c : s.Claims) claims.push_back(Json{{"id", c.ID}, {"task", masked(c.Task)}});
  Json j = Json::object();
  j["id"] = s.ID;
  j["project"] = std::move(project);
  j["agents"] = std::move(agents);
  j["terms"] = std::move(terms);
  j["claims"] = std::move(claims);
  if (!s.UpdatedAt.IsZero()) j["updatedAt"] = utc(s.UpdatedAt);
  return j;
}

Json ToJSON(const std::vector<Space>& spaces) {
  Json list = Json::array();
  for (const Space& s : spaces) list.push_back(ToJSON(s));
  return list;
}

}  // namespace qvl::workview
