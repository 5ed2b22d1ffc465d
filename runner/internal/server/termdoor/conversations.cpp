// The conversation lists, the transcript and its stream.
#include "runner/internal/server/termdoor/conversations.hpp"

#include <algorithm>
#include <climits>
#include <map>
#include <set>

#include <fmt/format.h>

#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/net/http.hpp"
#include "platform/runnerkit/reply.hpp"
#include "runner/internal/foundation/egress/egress.hpp"
#include "runner/internal/foundation/secretmask/secretmask.hpp"
#include "runner/internal/foundation/zones/zones.hpp"
#include "runner/internal/server/termdoor/agent_args.hpp"
#include "runner/internal/server/termdoor/door.hpp"
#include "runner/internal/server/termdoor/turns.hpp"
#include "runner/internal/workspaces/workspace/manager.hpp"

namespace qvl::termdoor {

using base::Json;

namespace {

// How fresh a conversation file's last write must be for recentlyWritten to say yes.
constexpr auto kRecentWrite = std::chrono::seconds(10);

// Used for titles: the preview, then the command, then a fixed word, so a terminal row is never
// without one.
std::string orShell(std::string_view preview, std::string_view cmd) {
  if (!preview.empty()) return std::string(preview);
  if (!cmd.empty()) return std::string(cmd);
  return "shell";
}

// The limit of a list request: 0, absent or unreadable is none.
int queryLimit(const net::Request& r) {
  // Parsed as 32 bits so that the cast to int cannot cut the number.
  auto n = base::ParseInt(base::TrimSpace(r.Query("limit")), 10, 32);
  return n && *n > 0 ? static_cast<int>(*n) : 0;
}

// The sequence of a transcript request; unreadable or negative is 0.
int64_t queryAfter(const net::Request& r) {
  auto n = base::ParseInt(base::TrimSpace(r.Query("after")), 10, 64);
  return n && *n > 0 ? *n : 0;
}

// Every conversation file of both programs, no limit.
std::vector<journal::SessionInfo> allConversations(const DoorOptions& o) {
  // The option, when set, replaces the default roots. Unknown roots give an empty list and no
  // error, so the lists still show terminals.
  auto roots = o.SessionRoots ? o.SessionRoots() : journal::DefaultSessionRoots();
  if (!roots) return {};
  return journal::ListSessions(*roots, "", INT_MAX);
}

bool sharedJournal(const net::Request& r) { return r.Header().Get("X-Quorvel-Journal") == "shared"; }

// Whether a relayed request must not see the titles of `folder`'s zone.
bool hiddenIn(const net::Request& r, std::string_view zone) {
  // A local caller sees titles. A relayed one without the shared header never does, whatever the
  // zone; with it the egress judgement decides, and a verdict other than kAllow hides them.
  if (!runnerkit::Relayed(r)) return false;
  if (!sharedJournal(r)) return true;
  return egress::Judge(egress::kSessionTitles, zone, zones::Mode()) != egress::kAllow;
}

Json listReply(const std::vector<SessionEntry>& list, bool with_workspace) {
  Json sessions = Json::array();
  for (const auto& e : list) sessions.push_back(SessionEntryJSON(e, with_workspace));
  Json out = Json::object();
  out["sessions"] = std::move(sessions);
  return out;
}

}  // namespace

// ---- the records ----

Json SessionEntryJSON(const SessionEntry& e, bool with_workspace) {
  // Titles and previews may hold what the person pasted: they reach the
  // caller only through the secret mask.
  Json j = Json::object();
  j["kind"] = e.Kind;
  j["agent"] = e.Agent;
  j["id"] = e.ID;
  // Empty and zero fields are left out from here on, so a client must read a missing field as
  // empty. Kind, agent, id, live and lastActivity are always written.
  if (!e.Title.empty()) j["title"] = secretmask::Mask(e.Title).text;
  if (!e.Project.empty()) j["project"] = e.Project;
  if (!e.Branch.empty()) j["branch"] = e.Branch;
  if (!e.Preview.empty()) j["preview"] = secretmask::Mask(e.Preview).text;
  if (!e.Thread.empty()) j["thread"] = e.Thread;
  if (!e.ThreadAgent.empty()) j["threadAgent"] = e.ThreadAgent;
  j["live"] = e.Live;
  if (e.Attached) j["attached"] = true;
  if (e.Busy) j["busy"] = true;
  j["lastActivity"] = base::FormatRFC3339Nano(e.LastActivity);
  if (e.Context != 0) j["context"] = e.Context;
  if (e.Window != 0) j["window"] = e.Window;
  if (!e.Model.empty()) j["model"] = e.Model;
  if (!e.Reason.empty()) j["reason"] = e.Reason;
  if (e.Bytes != 0) j["bytes"] = e.Bytes;
  // Written even when empty, since the list across workspaces asks for it; the list of one
  // workspace leaves it out.
  if (with_workspace) j["workspaceId"] = e.WorkspaceID;
  return j;
}

// The agent name shown for a terminal tab; a command other than these three counts as a shell.
std::string tabAgent(std::string_view cmd) {
  if (cmd == "claude" || cmd == "codex" || cmd == "grok") return std::string(cmd);
  return "shell";
}

// Newest first; at equal times a live entry goes before one that is not. The sort is stable, so
// remaining ties keep the order in which the entries were added.
void sortSessions(std::vector<SessionEntry>& list) {
  std::stable_sort(list.begin(), list.end(), [](const SessionEntry& a, const SessionEntry& b) {
    if (a.LastActivity != b.LastActivity) return a.LastActivity > b.LastActivity;
    return a.Live && !b.Live;
  });
}

// Brings open terminals, ended terminals and agent conversations into one shape, then sorts and
// cuts them together. Terminals and records are matched by SID; agent conversations are added as
// they are.
std::vector<SessionEntry> mergeSessions(const std::vector<terminal::LiveInfo>& live,
                                        const std::vector<terminal::Record>& records,
                                        const std::vector<journal::SessionInfo>& agents, std::string_view ws_id,
                                        int limit) {
  std::set<std::string> live_ids;
  // The pointers refer into `records`, which must stay unchanged while the map is used. If a SID
  // occurs twice, emplace keeps the first record.
  std::map<std::string, const terminal::Record*> by_id;
  for (const auto& l : live) live_ids.insert(l.SID);
  for (const auto& rec : records) by_id.emplace(rec.SID, &rec);
  std::vector<SessionEntry> out;
  out.reserve(live.size() + records.size() + agents.size());
  for (const auto& l : live) {
    SessionEntry e;
    e.Kind = "shell";
    e.Live = true;
    e.Preview = l.Preview;
    // A live terminal with no preview of its own borrows the one from its stored record, which
    // gets no row itself.
    if (e.Preview.empty()) {
      if (auto it = by_id.find(l.SID); it != by_id.end()) e.Preview = it->second->Preview;
    }
    e.Title = orShell(e.Preview, l.Cmd);
    e.Agent = tabAgent(l.Cmd);
    e.ID = l.SID;
    e.Project = std::string(ws_id);
    e.Thread = l.Thread;
    e.ThreadAgent = l.ThreadAgent;
    e.Attached = l.Attached;
    e.Busy = l.Busy;
    e.Bytes = l.Bytes;
    // The later of the two times, so a terminal that has printed nothing yet is dated by its
    // start.
    e.LastActivity = l.LastOutput > l.Started ? l.LastOutput : l.Started;
    out.push_back(std::move(e));
  }
  for (const auto& rec : records) {
    // The live row already stands for this terminal; without the skip it would be listed twice.
    if (live_ids.contains(rec.SID)) continue;
    SessionEntry e;
    e.Kind = "record";
    e.Agent = tabAgent(rec.Cmd);
    e.ID = rec.SID;
    e.Title = orShell(rec.Preview, rec.Cmd);
    // A record without a scope is counted to the workspace being listed.
    e.Project = rec.Scope.empty() ? std::string(ws_id) : rec.Scope;
    e.Preview = rec.Preview;
    e.Reason = rec.Reason;
    e.Bytes = rec.Bytes;
    // A record with no end time is dated by its start, as a zero time would sink it to the bottom.
    e.LastActivity = rec.Ended.IsZero() ? rec.Started : rec.Ended;
    out.push_back(std::move(e));
  }
  for (const auto& a : agents) {
    SessionEntry e;
    e.Kind = "agent";
    e.Agent = a.Agent;
    e.ID = a.ID;
    e.Title = a.Title;
    e.Project = a.Project;
    e.Branch = a.Branch;
    e.LastActivity = a.LastActivity;
    e.Context = a.Context;
    e.Window = a.Window;
    e.Model = a.Model;
    out.push_back(std::move(e));
  }
  sortSessions(out);
  // Cut only after the sort, so the limit keeps the newest of all three sources: with activity at
  // 5, 9 and 7, a limit of 2 keeps 9 and 7.
  if (limit > 0 && static_cast<size_t>(limit) < out.size()) out.resize(static_cast<size_t>(limit));
  return out;
}

// A title is replaced by a fixed text and not removed, so the row can still be shown; an empty
// title stays empty. The preview goes entirely, because a title may be made from it.
void hideTitle(SessionEntry& e) {
  if (!e.Title.empty()) e.Title = std::string(kPrivateTitle);
  e.Preview.clear();
}

// An empty or unreadable root gives an empty list, not an error.
std::vector<OpenWorkspace> openWorkspaces(const std::string& root) {
  std::vector<OpenWorkspace> out;
  if (root.empty()) return out;
  auto entries = base::ReadDir(root);
  if (!entries) return out;
  std::vector<std::string> names;
  for (const auto& e : *entries) {
    if (!workspace::validID(e.name) || e.name.starts_with(".")) continue;
    names.push_back(e.name);
  }
  // Sorted so that the result does not depend on the order the directory is read in.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    const std::string path = base::Join(root, name);
    // A workspace is often a link to the person's folder: followed here,
    // as the workspace routes follow it.
    auto info = base::Stat(path);
    // Only the existence of .git is asked, not whether it is a folder, and an entry that fails a
    // test here is passed over.
    if (!info || !info->is_dir || !base::Exists(base::Join(path, ".git"))) continue;
    // The id keeps the entry's name while the folder is the resolved path, so the two may differ
    // when the entry is a link.
    out.push_back(OpenWorkspace{.ID = name, .Folder = workspace::physicalDir(path)});
  }
  return out;
}

// Compares the project as written first, then its resolved path, so a conversation recorded
// through a link is still found. A `real` handed in saves resolving here, which counts when many
// projects are tested; one equal to the project needs no second test.
bool projectInside(std::string_view folder, std::string_view project, std::optional<std::string_view> real) {
  if (project.empty()) return false;
  if (insideDir(folder, project)) return true;
  if (real) return *real != project && insideDir(folder, *real);
  const std::string resolved = workspace::physicalDir(project);
  return resolved != project && insideDir(folder, resolved);
}

// The result runs parallel to `agents`: entry i is the resolved project of agent i, or empty when
// it has none. Callers rely on that index.
std::vector<std::string> realProjects(const std::vector<journal::SessionInfo>& agents) {
  std::map<std::string, std::string> seen;
  std::vector<std::string> out;
  out.reserve(agents.size());
  for (const auto& a : agents) {
    // Each distinct project is resolved once, however many conversations share it.
    auto [it, fresh] = seen.try_emplace(a.Project);
    if (fresh && !a.Project.empty()) it->second = workspace::physicalDir(a.Project);
    out.push_back(it->second);
  }
  return out;
}

// Gives each conversation to the deepest workspace that holds it. With workspaces at /w and
// /w/sub, a project /w/sub/x goes to /w/sub and is left out for /w.
std::vector<journal::SessionInfo> agentsOwnedBy(const std::vector<journal::SessionInfo>& agents,
                                                const std::vector<std::string>& real, const OpenWorkspace& ws,
                                                const std::vector<OpenWorkspace>& all) {
  std::vector<journal::SessionInfo> out;
  for (size_t i = 0; i < agents.size(); ++i) {
    const auto& a = agents[i];
    // Where `real` has no entry, the project stands in for it, which makes projectInside compare
    // the written path only.
    const std::string_view r = i < real.size() ? std::string_view(real[i]) : std::string_view(a.Project);
    if (!projectInside(ws.Folder, a.Project, r)) continue;
    const bool nested_claims = std::any_of(all.begin(), all.end(), [&](const OpenWorkspace& other) {
      // Two folders that both hold the project lie one inside the other, so the longer path is the
      // deeper one.
      return other.Folder.size() > ws.Folder.size() && projectInside(other.Folder, a.Project, r);
    });
    if (!nested_claims) out.push_back(a);
  }
  return out;
}

// An empty value is not falsy: a setting must say no in words or as "0".
bool falsy(std::string_view v) {
  const std::string s = base::ToLower(base::TrimSpace(v));
  return s == "0" || s == "no" || s == "off" || s == "false";
}

// A missing file gives the default stamp, so its appearing or vanishing counts as a change like
// any other.
FileStamp stampOf(const std::string& path) {
  auto st = base::Lstat(path);
  if (!st) return {};
  return FileStamp{.Size = st->size, .MtimeNano = st->mtime_unix_nano};
}

bool recentlyWritten(const std::string& path, base::Time now) {
  auto st = base::Lstat(path);
  // A file that cannot be looked up is not recent; a write time ahead of `now` gives a negative
  // difference and is.
  return st && now.Sub(st->mtime) < kRecentWrite;
}

bool contextChanged(const std::optional<journal::TranscriptContext>& before,
                    const std::optional<journal::TranscriptContext>& now) {
  // Gaining or losing the context is a change by itself; the fields are compared only when both
  // are present.
  if (before.has_value() != now.has_value()) return true;
  if (!before) return false;
  return before->Used != now->Used || before->Window != now->Window || before->Source != now->Source ||
         before->Breakdown.size() != now->Breakdown.size();
}

Json TranscriptPageJSON(const TranscriptPage& p, bool masked) {
  Json items = Json::array();
  for (const auto& item : p.Items) {
    if (!masked) {
      items.push_back(journal::TranscriptItemJSON(item));
      continue;
    }
    // Masking works on a copy, so the page keeps its own text. Both the text and the tool field
    // can hold pasted secrets.
    journal::TranscriptItem shown = item;
    shown.Text = secretmask::Mask(item.Text).text;
    shown.Tool = secretmask::Mask(item.Tool).text;
    items.push_back(journal::TranscriptItemJSON(shown));
  }
  Json j = Json::object();
  j["items"] = std::move(items);
  j["next"] = p.Next;
  j["live"] = p.Live;
  j["busy"] = p.Busy;
  j["model"] = p.Model;
  j["agent"] = p.Agent;
  // An unknown context is written as null, so the key is always there.
  j["context"] = p.Context ? journal::TranscriptContextJSON(*p.Context) : Json();
  return j;
}

// ---- the routes ----

std::optional<FoundThread> Door::findThread(net::ResponseWriter& w, const std::string& folder, const std::string& sid) {
  // On failure the answer has already been written, and the caller only has to return.
  auto roots = o_.SessionRoots ? o_.SessionRoots() : journal::DefaultSessionRoots();
  if (!roots) {
    (void)runnerkit::WriteErr(w, 404, "not_found", "no agent sessions on this machine");
    return std::nullopt;
  }
  auto found = journal::FindSession(*roots, sid);
  if (!found) {
    (void)runnerkit::WriteErr(w, 404, "not_found", "session not found");
    return std::nullopt;
  }
  std::string project = journal::SessionProject(found->Path, found->Agent);
  // A conversation of another folder gets the same answer as an unknown id, so the reply does not
  // reveal that it exists.
  if (!projectInside(folder, project)) {
    (void)runnerkit::WriteErr(w, 404, "not_found", "session not found");
    return std::nullopt;
  }
  return FoundThread{.Roots = *roots, .Path = found->Path, .Agent = found->Agent, .Project = std::move(project)};
}

void Door::handleSessions(net::ResponseWriter& w, net::Request& r) {
  auto ws = wsDir(w, r);
  if (!ws) return;
  const auto& [folder, id] = *ws;
  // Without a registry or a transcript store its part of the list is empty and the rest is still
  // answered.
  std::vector<terminal::LiveInfo> live = o_.Registry != nullptr ? o_.Registry->listed(id) : std::vector<terminal::LiveInfo>{};
  std::vector<terminal::Record> records = o_.Transcripts ? o_.Transcripts->Records(id) : std::vector<terminal::Record>{};
  std::vector<journal::SessionInfo> all = allConversations(o_);
  // Resolved before the loop below, which moves entries out of `all`; both are read with the same
  // index.
  const std::vector<std::string> real = realProjects(all);
  std::vector<journal::SessionInfo> agents;
  for (size_t i = 0; i < all.size(); ++i) {
    // Nested workspaces are not considered here: a conversation in an inner one also appears in
    // the list of the outer one, unlike in handleAllSessions.
    if (projectInside(folder, all[i].Project, real[i])) agents.push_back(std::move(all[i]));
  }
  std::vector<SessionEntry> list = mergeSessions(live, records, agents, id, queryLimit(r));
  // The whole list belongs to one folder, so one judgement covers it. Hiding comes after the merge
  // and changes neither order nor limit.
  if (hiddenIn(r, zones::For(folder))) {
    for (auto& e : list) hideTitle(e);
  }
  (void)runnerkit::WriteJSONValue(w, 200, listReply(list, false));
}

void Door::handleAllSessions(net::ResponseWriter& w, net::Request& r) {
  const std::vector<journal::SessionInfo> agents = allConversations(o_);
  const std::vector<std::string> real = realProjects(agents);
  std::map<std::string, std::vector<terminal::Record>> by_scope;
  if (o_.Transcripts) {
    // Records are grouped by scope once, so each workspace can take its own group without
    // searching the whole list.
    for (auto& rec : o_.Transcripts->Records("")) by_scope[rec.Scope].push_back(std::move(rec));
  }
  std::map<std::string, std::vector<terminal::LiveInfo>> live_by_scope;
  if (o_.Registry != nullptr) {
    for (auto& l : o_.Registry->listed("")) live_by_scope[l.Scope].push_back(std::move(l));
  }
  const std::vector<OpenWorkspace> open = openWorkspaces(o_.WorkspacesRoot);
  std::vector<SessionEntry> list;
  std::map<std::string, std::string> folder_of;  // workspace id -> its folder
  for (const auto& ws : open) {
    folder_of[ws.ID] = ws.Folder;
    std::vector<terminal::Record> records;
    if (auto it = by_scope.find(ws.ID); it != by_scope.end()) {
      records = std::move(it->second);
      // Taken groups are erased, so what is left after the loop are the records whose workspace is
      // not open.
      by_scope.erase(it);
    }
    const auto& live = live_by_scope[ws.ID];
    // Merged with no limit: a cut per workspace could drop entries that belong among the newest
    // overall, so the limit is applied after the joint sort.
    for (auto& e : mergeSessions(live, records, agentsOwnedBy(agents, real, ws, open), ws.ID, 0)) {
      e.WorkspaceID = ws.ID;
      list.push_back(std::move(e));
    }
  }
  // Records of workspaces that are not open are still listed, with their scope as the workspace
  // id.
  for (auto& [scope, records] : by_scope) {
    for (auto& e : mergeSessions({}, records, {}, scope, 0)) {
      e.WorkspaceID = scope;
      list.push_back(std::move(e));
    }
  }
  sortSessions(list);
  if (const int limit = queryLimit(r); limit > 0 && static_cast<size_t>(limit) < list.size()) {
    list.resize(static_cast<size_t>(limit));
  }
  if (runnerkit::Relayed(r)) {
    // The judgement is asked once per workspace and reused for its other entries. This runs after
    // the cut, so only workspaces that are really shown are judged.
    std::map<std::string, bool> hidden;  // by workspace id
    std::optional<bool> hidden_elsewhere;
    for (auto& e : list) {
      bool hide = false;
      if (auto f = folder_of.find(e.WorkspaceID); f != folder_of.end()) {
        auto [it, fresh] = hidden.try_emplace(e.WorkspaceID, false);
        if (fresh) it->second = hiddenIn(r, zones::For(f->second));
        hide = it->second;
      } else {
        // With no open folder there is no zone to look up, so the strictest one is applied.
        if (!hidden_elsewhere) hidden_elsewhere = hiddenIn(r, zones::Strictest());
        hide = *hidden_elsewhere;
      }
      if (hide) hideTitle(e);
    }
  }
  (void)runnerkit::WriteJSONValue(w, 200, listReply(list, true));
}

// Live is reported for claude conversations only. Busy means a turn is running for this id, or the
// conversation is live and its file was just written; a recent write alone does not count.
std::pair<bool, bool> Door::threadFlags(const FoundThread& t, const std::string& sid,
                                        const std::function<bool(int, const std::string&)>& alive) {
  const bool live = t.Agent == "claude" && sessionOpen(t.Roots, sid, alive);
  const bool busy = turnBusy(sid) || (live && recentlyWritten(t.Path, base::Time::Now()));
  return {live, busy};
}

// The checks shared by the transcript and its stream. An empty result means the refusal has been
// written already.
std::optional<std::pair<std::string, FoundThread>> Door::threadOf(net::ResponseWriter& w, net::Request& r) {
  if (threadsClosedRemotely(w, r)) return std::nullopt;
  auto ws = wsDir(w, r);
  if (!ws) return std::nullopt;
  std::string sid = r.PathValue("sid");
  if (!isSessionID(sid)) {
    (void)runnerkit::WriteErr(w, 400, "bad_request", "sid must be a session id");
    return std::nullopt;
  }
  auto found = findThread(w, ws->first, sid);
  if (!found) return std::nullopt;
  return std::make_pair(std::move(sid), std::move(*found));
}

void Door::handleSessionTranscript(net::ResponseWriter& w, net::Request& r) {
  auto thread = threadOf(w, r);
  if (!thread) return;
  const auto& [sid, t] = *thread;
  // Reads a single page; the client asks again with `after` set to the returned next.
  journal::Transcript read = journal::ReadTranscript(t.Path, t.Agent, queryAfter(r), journal::kMaxPageItems);
  if (read.ReadError) {
    (void)runnerkit::WriteErr(w, 500, "read_failed", read.ReadError->Message());
    return;
  }
  auto [live, busy] = threadFlags(t, sid, nullptr);
  TranscriptPage page{.Items = std::move(read.Items),
                      .Next = read.Next,
                      .Live = live,
                      .Busy = busy,
                      .Model = read.Model,
                      .Agent = t.Agent,
                      .Context = std::move(read.Context)};
  (void)runnerkit::WriteJSONValue(w, 200, TranscriptPageJSON(page, runnerkit::Relayed(r)));
}

void Door::handleSessionTranscriptStream(net::ResponseWriter& w, net::Request& r) {
  auto thread = threadOf(w, r);
  if (!thread) return;
  const auto& [sid, t] = *thread;
  const bool masked = runnerkit::Relayed(r);
  // A zero or negative option means the built-in interval.
  const base::Duration poll = o_.StreamPoll > base::Duration::zero() ? o_.StreamPoll : kStreamPoll;
  const base::Duration keep_alive = o_.StreamKeepAlive > base::Duration::zero() ? o_.StreamKeepAlive : kStreamKeepAlive;

  w.Header().Set("Content-Type", "text/event-stream");
  w.Header().Set("Cache-Control", "no-cache");
  // The status goes out before the first read, so a later failure cannot be told as an HTTP error
  // and can only end the stream.
  w.WriteHeader(200);

  // Whether the process that holds the conversation started when its
  // record says is asked once per process for the life of the stream: a
  // pid does not change its start while it lives.
  std::map<std::pair<int, std::string>, bool> same_start;
  const auto alive = [&same_start](int pid, const std::string& start) {
    // Whether the pid is alive is asked every time; only the comparison of start times is
    // remembered. The recorded start is part of the key, so a pid reused under a new record is
    // compared afresh.
    if (!pidAlive(pid)) return false;
    auto [it, fresh] = same_start.try_emplace({pid, start}, false);
    if (fresh) it->second = sameProcStart(start, psStart(pid));
    return it->second;
  };

  // These variables are the stream's position and last known state. `send` reads `after`, `model`
  // and `context` by reference, so they must be updated before it is called.
  int64_t after = queryAfter(r);
  std::string model;
  std::optional<journal::TranscriptContext> context;
  FileStamp last_read;
  bool first = true;
  std::optional<std::pair<bool, bool>> flags_before;
  // One page of the stream: `items` and where the reading stands now.
  const auto send = [&](std::vector<journal::TranscriptItem> items, std::pair<bool, bool> flags) {
    const TranscriptPage page{.Items = std::move(items),
                              .Next = after,
                              .Live = flags.first,
                              .Busy = flags.second,
                              .Model = model,
                              .Agent = t.Agent,
                              .Context = context};
    // One server-sent event, closed by the empty line. The JSON has to stay on one line, as a line
    // break inside would end the data field.
    std::string chunk = "event: page\ndata: ";
    chunk += base::Marshal(TranscriptPageJSON(page, masked));
    chunk += "\n\n";
    return w.Write(chunk) && w.Flush();
  };
  auto next_keep_alive = std::chrono::steady_clock::now() + keep_alive;
  while (true) {
    // Taken before the file is read: text appended during the read changes the next stamp and is
    // picked up on the next round. A stamp taken afterwards could hide it.
    const FileStamp stamp = stampOf(t.Path);
    const auto flags = threadFlags(t, sid, alive);
    bool sent = false;
    if (first || stamp != last_read) {
      bool first_read = first;
      while (true) {
        journal::Transcript read = journal::ReadTranscript(t.Path, t.Agent, after, journal::kMaxPageItems);
        if (read.ReadError) return;
        after = read.Next;
        // A page that names no model keeps the one seen earlier.
        if (!read.Model.empty()) model = read.Model;
        const bool changed = contextChanged(context, read.Context);
        context = std::move(read.Context);
        // The first page is sent even when empty, so the client learns the state at once. After
        // that, a read with no items and an unchanged context has nothing to tell.
        if (read.Items.empty() && !changed && !first_read) break;
        first_read = false;
        const size_t n = read.Items.size();
        if (!send(std::move(read.Items), flags)) return;
        sent = true;
        // A short page means the end has been reached; a fuller one is followed by the next read
        // at once, without waiting for the poll.
        if (n < kCatchUpItems) break;
      }
      last_read = stamp;
    }
    first = false;
    // A page sent in this round already carried the flags. Otherwise a change of live or busy goes
    // out as a page without items.
    if (!sent && flags_before && *flags_before != flags) {
      if (!send({}, flags)) return;
    }
    flags_before = flags;
    // The next poll, or a keep-alive comment when one is due first.
    const auto now = std::chrono::steady_clock::now();
    // Sleeps for the poll interval or until the keep-alive, whichever comes first: with a poll of
    // 2 s and 0.5 s left it waits 0.5 s, and nothing when the keep-alive is already due.
    base::Duration wait = poll;
    if (next_keep_alive <= now) {
      wait = base::Duration::zero();
    } else if (next_keep_alive - now < wait) {
      wait = std::chrono::duration_cast<base::Duration>(next_keep_alive - now);
    }
    // Ends the stream when the request's context is done, for instance because the client left.
    if (r.Context().WaitFor(wait)) return;
    if (std::chrono::steady_clock::now() >= next_keep_alive) {
      // A line that begins with a colon is a comment in an event stream and raises no event. On a
      // quiet conversation it is also the write that shows whether the connection still stands.
      if (!w.Write(": keep-alive\n\n") || !w.Flush()) return;
      next_keep_alive = std::chrono::steady_clock::now() + keep_alive;
    }
  }
}

}  // namespace qvl::termdoor
