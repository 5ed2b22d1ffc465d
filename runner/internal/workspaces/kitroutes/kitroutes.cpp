/*
 * Answers the workspace routes for the kit panel, the skills, the repository's MCP servers and the
 * install of the local door. Each handler first asks the host for the folder; when that gives
 * nothing the reply has already been sent, and the handler just returns. Input is checked before
 * any work starts, and failures leave through Refuse with a status and a code. The handlers that
 * change the tree hold a counter object while they write. One route table feeds both Register and
 * Patterns, so the two cannot differ.
 */
#include "runner/internal/workspaces/kitroutes/kitroutes.hpp"
#include "runner/internal/workspaces/kitroutes/kit.hpp"

#include <chrono>
#include <memory>

#include "platform/base/context.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/net/http.hpp"
#include "platform/net/mux.hpp"
#include "platform/runnerkit/reply.hpp"
#include "runner/internal/agent/borrowed/repo_mcp.hpp"
#include "runner/internal/git/gitrepo/repo.hpp"
#include "runner/internal/workspaces/mcpdoor/mcpdoor.hpp"
#include "runner/internal/workspaces/skills/skills.hpp"
#include "runner/internal/workspaces/workspace/manager.hpp"
#include "runner/internal/workspaces/workspace/routedir.hpp"

namespace qvl::kitroutes {

namespace {

using namespace std::chrono_literals;
using base::Json;
using net::Request;
using net::ResponseWriter;

constexpr auto kToolsLimit = 20s;
constexpr auto kCallLimit = 135s;
// Bounds the install body in bytes. A longer one is refused as bad_request even when its JSON
// would be valid.
constexpr size_t kMaxInstallBody = 4096;

using runnerkit::Refuse;

// Counts a tree write once the handler is done, however it ends.
struct TreeWrite {
  // Runs on each return after the object is made, so a refused or failed write is counted like one
  // that worked. Make the object after the early checks, or requests that never touch the tree are
  // counted too.
  ~TreeWrite() { gitrepo::noteTreeWrite(); }
};

// A host callback has the last word: when it gives an empty string there is no second try with the
// system's home. Without a callback, a failed lookup also ends as an empty string.
std::string homeOf(const Host& h) {
  if (h.home) return h.home();
  return base::UserHomeDir().value_or("");
}

// ---- the kit panel ----

Result<journal::SessionRoots> rootsOf(const Host& h) {
  // Either way the result can be an error, which the caller has to test before it looks for a
  // session.
  return h.sessionRoots ? h.sessionRoots() : journal::DefaultSessionRoots();
}

// The conversation of the live terminal `sid` of the workspace: its file
// and agent when it can be found; `attached` says whether the terminal
// runs one at all.
struct TabConversation {
  // The members fill in this order: found is looked up once rootsKnown is true, and rootsKnown is
  // set only after attached. An attached terminal without found is a normal state, not an error.
  bool attached = false;
  bool rootsKnown = false;
  std::optional<journal::FoundSession> found;
};

// Stops at the first step that gives nothing and returns what is known so far, so the caller can
// tell no conversation from one whose transcript could not be located.
TabConversation tabConversation(const Host& h, std::string_view id, std::string_view sid) {
  TabConversation out;
  if (sid.empty() || !h.threadNow) return out;
  // The workspace id goes along as the scope, because the terminal id comes from the query and may
  // belong to another workspace.
  const auto [thread, agent] = h.threadNow(sid, id);
  if (thread.empty()) return out;
  out.attached = true;
  auto roots = rootsOf(h);
  // attached stays true here, so the panel can still say installed or missing rather than unknown.
  if (!roots) return out;
  out.rootsKnown = true;
  out.found = journal::FindSession(*roots, thread);
  return out;
}

// The order of the tests decides the answer. Without a conversation it is unknown even if the door
// is not listed, and an unlisted door is missing even if the transcript shows an earlier call.
// Only a claude transcript is searched, so for other agents a listed door stays at installed,
// which means no use was seen, not that there was none.
std::string kitLive(const TabConversation& tab, bool local_listed) {
  if (!tab.attached) return "unknown";
  if (!local_listed) return "missing";
  if (!tab.rootsKnown) return "installed";
  if (tab.found && tab.found->Agent == "claude" && transcriptTouchesDoor(tab.found->Path)) return "live";
  return "installed";
}

// Empty for other agents, for a transcript that was not found and for one without a usable line;
// handleKit then leaves the window out of its answer.
std::optional<kitWindow> kitWindowOf(const TabConversation& tab) {
  if (!tab.found || tab.found->Agent != "claude") return std::nullopt;
  return windowFromTranscript(tab.found->Path, windowPrices());
}

Json kitRuns(const Host& h, std::string_view id) {
  Json out = Json::array();
  if (!h.runs) return out;
  for (const auto& run : h.runs()) {
    // Both must match: a queued run of this workspace and a running one of another are skipped
    // alike. The order of the registry is kept.
    if (run.RepoID != id || run.Status != "running") continue;
    Json o = Json::object();
    o["id"] = run.ID;
    o["status"] = run.Status;
    o["driver"] = run.Driver;
    o["isolation"] = run.Isolation;
    // The key is left out, not sent empty, when the run has no branch.
    if (!run.Branch.empty()) o["branch"] = run.Branch;
    o["instruction"] = run.Scope.Instruction;
    o["updatedAt"] = runnerkit::Encode(run.UpdatedAt);
    out.push_back(std::move(o));
  }
  return out;
}

// Collects the whole panel in one reply. A source that has nothing gives an empty list or a
// missing key, so one absent source does not cost the caller the rest.
void handleKit(const Host& h, ResponseWriter& w, Request& r) {
  auto ws = h.wsDir(w, r);
  if (!ws) return;
  const auto& [folder, id] = *ws;
  const std::string home = homeOf(h);
  // Looked up once and used for both mcp and live, so the two parts of one answer agree about the
  // local door.
  const bool local = mcpdoor::Installed(folder, mcpdoor::kLocalName);
  auto door = [&](bool listed) { return std::string(listed ? "installed" : "missing"); };
  const TabConversation tab = tabConversation(h, id, r.Query("sid"));
  Json body = Json::object();
  body["mcp"] = Json{{"local", door(local)},
                     {"owner", door(mcpdoor::Installed(folder, mcpdoor::kOwnerName))},
                     {"personal", door(mcpdoor::Installed(folder, mcpdoor::kPersonalName))}};
  body["live"] = kitLive(tab, local);
  if (auto window = kitWindowOf(tab)) body["window"] = ToJSON(*window);
  body["skills"] = runnerkit::Encode(skills::List(folder, home));
  body["actions"] = runnerkit::Encode(kitActionsOf(folder, home));
  body["agents"] = Json(kitAgents(folder));
  body["runs"] = kitRuns(h, id);
  (void)runnerkit::WriteJSONValue(w, 200, body);
}

// ---- skills ----

void handleSkillsGet(const Host& h, ResponseWriter& w, Request& r) {
  auto ws = h.wsDir(w, r);
  if (!ws) return;
  const std::string folder = std::get<0>(*ws);
  const std::string home = homeOf(h);
  const std::string id = r.Query("id");
  // Without an id the request is for the list; with one it is for a single file of that skill.
  if (id.empty()) {
    Json body = Json::object();
    bool cut = false;
    // The last argument reports whether the walk stopped at its bound.
    body["skills"] = runnerkit::Encode(skills::List(folder, home, &cut));
    body["home"] = !home.empty();
    // Skills past the walk's bound are not missing: the list says it was cut.
    if (cut) body["truncated"] = true;
    (void)runnerkit::WriteJSONValue(w, 200, body);
    return;
  }
  const std::string file = r.Query("file");
  // An absent file parameter is passed on as an empty string, which stands for SKILL.md; the reply
  // below puts that name in.
  auto read = skills::ReadFile(folder, home, id, file);
  if (!read) {
    // The two named errors get their own codes, since the caller mends them differently: a new
    // list for an unknown id, another path for one that leads outside. Whatever else goes wrong
    // with the read is reported as a missing file.
    if (Is(read.error(), skills::ErrNotFound)) {
      return Refuse(w, 404, "skill_not_found",
                  "no skill with this id in the list: ask for the list again, the skill may have been renamed or "
                  "removed");
    }
    if (Is(read.error(), skills::ErrOutside)) {
      return Refuse(w, 400, "skill_path_outside",
                  "the file path must be relative to the skill folder and stay inside it: take it from the skill's "
                  "files");
    }
    return Refuse(w, 404, "skill_file_not_found", "no such file in the skill folder: take the path from the skill's files");
  }
  const skills::Listing listing = skills::Folder(folder, home, id);
  Json body = Json::object();
  body["skill"] = ToJSON(read->skill);
  body["file"] = file.empty() ? std::string("SKILL.md") : file;
  body["content"] = std::move(read->content);
  // Speaks of the content, which is cut at the limit given beside it. filesTruncated is separate
  // and speaks of the list of files.
  body["truncated"] = read->truncated;
  body["limit"] = static_cast<int64_t>(skills::kReadLimit);
  body["files"] = runnerkit::Encode(listing.files);
  if (listing.truncated) body["filesTruncated"] = true;
  (void)runnerkit::WriteJSONValue(w, 200, body);
}

void handleSkillsPost(const Host& h, ResponseWriter& w, Request& r) {
  auto ws = h.wsDir(w, r);
  if (!ws) return;
  const std::string folder = std::get<0>(*ws);
  auto body = runnerkit::DecodeObject(w, r);
  // DecodeObject is given the writer and has answered by now; a reply from here would be a second
  // one.
  if (!body) return;
  runnerkit::Fields f{*body};
  skills::WriteRequest req{.where = f.str("where"),
                           .name = f.str("name"),
                           .content = f.str("content"),
                           .ifDigest = f.str("ifDigest")};
  // Has to be read before ok is tested, as ok covers just the fields read so far. A dryRun of the
  // wrong type must not pass for false and lead to a write.
  const bool dry = f.boolean("dryRun");
  if (!f.ok) return Refuse(w, 400, "bad_request", "invalid JSON body");
  const std::string home = homeOf(h);
  // A dry run replies 200 even when the plan holds a refusal, so the caller finds the reason in
  // the plan. It leaves before the tree write is counted and before the search index is told.
  if (dry) {
    skills::WritePlan plan = skills::Plan(folder, home, req);
    (void)runnerkit::WriteJSONValue(w, 200, Json{{"plan", ToJSON(plan)}, {"written", false}});
    return;
  }
  TreeWrite counted;
  // Keeps just the success or the error of checkedPath. With it skills::Write can vet a path
  // inside the working copy; a .claude that links out of it ends as write_failed.
  auto check = [&folder](std::string_view rel) -> Result<> {
    if (auto p = workspace::checkedPath(folder, rel); !p) return Fail(p.error());
    return Ok();
  };
  auto written = skills::Write(folder, home, req, check);
  if (!written) {
    // Gets its own status because the caller can read the skill again and repeat, which does not
    // help with other failures.
    if (Is(written.error(), skills::ErrChanged)) return Refuse(w, 409, "skill_changed", written.error().Message());
    return Refuse(w, 500, "write_failed", written.error().Message());
  }
  // A refusal arrives inside a successful result, so it must be tested before Action is read as
  // something that was done.
  if (!written->Refusal.empty()) return Refuse(w, 422, "skill_refused", written->Refusal);
  // Writing the text that is already there counts as success with written false, and the index is
  // not woken for it.
  const bool changed = written->Action != "unchanged";
  if (changed && h.kick) h.kick();
  (void)runnerkit::WriteJSONValue(w, 200, Json{{"plan", ToJSON(*written)}, {"written", changed}});
}

// ---- the repository's MCP servers ----

void handleIntegrations(const Host& h, ResponseWriter& w, Request& r) {
  auto ws = h.wsDir(w, r);
  if (!ws) return;
  const std::string folder = std::get<0>(*ws);
  // Tests for the parameter, not for its value: an empty server= still asks for one server's tools
  // and does not fall back to the list.
  if (!r.HasQuery("server")) {
    (void)runnerkit::WriteList(w, "servers", borrowed::ListMCPServers(folder));
    return;
  }
  const std::string server = r.Query("server");
  // The deadline hangs on the request's context, so the listing ends with whichever comes first,
  // the time limit or the request.
  auto [ctx, cancel] = WithTimeout(r.Context(), kToolsLimit);
  auto tools = borrowed::MCPServerTools(ctx, folder, server);
  cancel();
  if (!tools) return Refuse(w, 502, "integration_unavailable", tools.error().Message());
  (void)runnerkit::WriteJSONValue(w, 200, Json{{"server", server}, {"tools", runnerkit::Encode(*tools)}});
}

void handleIntegrationCall(const Host& h, ResponseWriter& w, Request& r) {
  auto ws = h.wsDir(w, r);
  if (!ws) return;
  const std::string folder = std::get<0>(*ws);
  auto body = runnerkit::DecodeJSONValue(r);
  // Must come before the general check: a body that is too large also leaves no value, and would
  // otherwise be reported as a missing server and tool.
  if (runnerkit::WriteTooLarge(w, body)) return;
  constexpr std::string_view kGive = "give the server and the tool to call";
  if (!body || !body->is_object()) return Refuse(w, 400, "bad_request", kGive);
  runnerkit::Fields f{*body};
  const std::string server = f.str("server");
  const std::string tool = f.str("tool");
  // A missing name, an empty one and one of the wrong type all get the same answer.
  if (!f.ok || server.empty() || tool.empty()) return Refuse(w, 400, "bad_request", kGive);
  const Json* args = body->find("arguments");
  // Missing and null arguments both become an empty text. Others are passed on as JSON, so an
  // object with a list stays {"a":[1]}.
  const std::string raw = args == nullptr || args->is_null() ? std::string() : base::Marshal(*args);
  auto [ctx, cancel] = WithTimeout(r.Context(), kCallLimit);
  auto text = borrowed::MCPCallOnce(ctx, folder, server, tool, raw);
  cancel();
  if (!text) return Refuse(w, 502, "integration_failed", text.error().Message());
  (void)runnerkit::WriteJSONValue(w, 200, Json{{"text", *text}});
}

void handleMcpInstall(const Host& h, ResponseWriter& w, Request& r) {
  auto ws = h.wsDir(w, r);
  if (!ws) return;
  const std::string folder = std::get<0>(*ws);
  constexpr std::string_view kBad = "body must be JSON with a door";
  auto data = r.ReadBody(kMaxInstallBody);
  if (!data) return Refuse(w, 400, "bad_request", kBad);
  auto body = base::Unmarshal(*data);
  if (!body || !body->is_object()) return Refuse(w, 400, "bad_request", kBad);
  runnerkit::Fields f{*body};
  const std::string door = f.str("door");
  if (!f.ok) return Refuse(w, 400, "bad_request", kBad);
  // Comes after the shape check, so a door that is not a string is a bad request while a string
  // other than local is an unknown door.
  if (door != "local") {
    return Refuse(w, 400, "unknown_door", "only the local door can be installed from here; use qvl mcp install for the others");
  }
  TreeWrite counted;
  if (auto ok = mcpdoor::writeDoor(folder, mcpdoor::Door::kLocal); !ok) {
    // The message can hold the full path of the folder. Putting a dot in its place turns a path
    // below it into one like ./.mcp.json, so the reply does not show where the working copy lies.
    return Refuse(w, 500, "install_failed", base::ReplaceAll(ok.error().Message(), folder, "."));
  }
  (void)runnerkit::WriteJSONValue(w, 200, Json{{"ok", true}, {"restart", true}, {"file", ".mcp.json"}});
}

// The routes, in the order Register puts them on the router.
const std::vector<runnerkit::MemberRoute<const Host>>& routes() {
  // Static, so the reference handed out stays good and the views that Patterns takes of the
  // pattern texts do too.
  static const std::vector<runnerkit::MemberRoute<const Host>> rows = {
      {"/workspaces/{id}/kit", {{"GET", handleKit}}},
      {"/workspaces/{id}/skills", {{"GET", handleSkillsGet}, {"POST", handleSkillsPost}}},
      {"/workspaces/{id}/integrations", {{"GET", handleIntegrations}}},
      {"/workspaces/{id}/integrations/call", {{"POST", handleIntegrationCall}}},
      {"/workspaces/{id}/mcp/install", {{"POST", handleMcpInstall}}},
  };
  return rows;
}

}  // namespace

const std::vector<std::string_view>& Patterns() {
  static const std::vector<std::string_view> kPatterns = [] {
    std::vector<std::string_view> out;
    for (const auto& row : routes()) out.emplace_back(row.pattern);
    return out;
  }();
  return kPatterns;
}

Result<> Register(net::Mux& mux, const Host& host) {
  return workspace::registerGuarded(mux, host, routes());
}

}  // namespace qvl::kitroutes
