#include "features/delivery/runner/delivery.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/beneath.hpp"
#include "platform/base/files.hpp"
#include "platform/base/readat.hpp"
#include "platform/base/text.hpp"
#include "platform/base/time.hpp"
#include "platform/net/mux.hpp"
#include "platform/net/servefile.hpp"
#include "platform/runnerkit/answer.hpp"
#include "platform/runnerkit/reply.hpp"
#include "platform/sniff/sniff.hpp"
#include "runner/internal/features/featurehost/registry.hpp"
#include "runner/internal/foundation/secretmask/secretmask.hpp"
#include "runner/internal/qa/qarun/qarun.hpp"
#include "runner/internal/workspaces/workspace/manager.hpp"

namespace qvl::features::delivery {

namespace {

constexpr std::string_view kOffMessage = "this runner serves no delivery doors";

// A seen check is a short question: no more of its body is read.
constexpr size_t kSeenBodyLimit = 262144;

// A dispatch names a kind and two short texts: no more is read.
constexpr size_t kDispatchBodyLimit = 4096;

using W = net::ResponseWriter;
using R = net::Request;

void writeErr(W& w, const scriptruns::DoorError& e) { (void)runnerkit::WriteDoorError(w, e); }

void writeRun(W& w, int status, const Port::Run& r) {
  if (const auto* e = std::get_if<scriptruns::DoorError>(&r)) return writeErr(w, *e);
  (void)runnerkit::WriteJSONValue(w, status, scriptruns::ToJSON(std::get<scriptruns::ScriptRun>(r)));
}

// The run `id` when it belongs to the workspace at `folder`; a run of
// another workspace is not found through this one's routes.
Port::Run runOf(Port& port, const std::string& folder, const std::string& id) {
  Port::Run run = port.ScriptRun(id);
  if (const auto* sr = std::get_if<scriptruns::ScriptRun>(&run); sr != nullptr && sr->Folder != folder) {
    return scriptruns::DoorError{404, "not_found", "no such run"};
  }
  return run;
}

class QAFeed;

// The feature's doors over the runner's host, the port (null when it is
// not given: then only the QA and seen routes are served over it) and the
// feed of QA events.
struct Doors {
  runnerkit::Host* h = nullptr;
  std::shared_ptr<Port> port;
  std::shared_ptr<QAFeed> feed;

  // Answers 404 (and false) when the path's run is not the workspace's.
  bool mine(W& w, const std::string& folder, const std::string& id) const {
    Port::Run run = runOf(*port, folder, id);
    if (const auto* e = std::get_if<scriptruns::DoorError>(&run)) {
      writeErr(w, *e);
      return false;
    }
    return true;
  }
};

// The script-run routes in registration order.
const std::vector<runnerkit::MemberRoute<const Doors>>& scriptTable() {
  static const std::vector<runnerkit::MemberRoute<const Doors>> rows = {
      {"/workspaces/{id}/script-runs",
       {{"GET",
         [](const Doors& d, W& w, R& r) {
           auto folder = d.h->WorkspaceDir(w, r);
           if (!folder) return;
           base::Json list = base::Json::array();
           for (const auto& run : d.port->ScriptRuns()) {
             if (run.Folder == *folder) list.push_back(scriptruns::ToJSON(run));
           }
           (void)runnerkit::WriteJSONValue(w, 200, list);
         }},
        {"POST",
         [](const Doors& d, W& w, R& r) {
           auto folder = d.h->WorkspaceDir(w, r);
           if (!folder) return;
           auto body = runnerkit::DecodeObject(w, r, "cmd is required");
           if (!body) return;
           const std::string cmd = body->value("cmd", std::string());
           if (base::TrimSpace(cmd).empty()) {
             (void)runnerkit::WriteErr(w, 400, "bad_request", "cmd is required");
             return;
           }
           const base::Json secrets = body->value("secrets", base::Json::object());
           writeRun(w, 201,
                    d.port->ScriptRunStart(*folder, body->value("name", std::string()), cmd,
                                           body->value("cwd", std::string()), secrets));
         }}}},
      {"/workspaces/{id}/script-runs/{run}",
       {{"GET",
         [](const Doors& d, W& w, R& r) {
           auto folder = d.h->WorkspaceDir(w, r);
           if (!folder) return;
           writeRun(w, 200, runOf(*d.port, *folder, r.PathValue("run")));
         }},
        {"DELETE",
         [](const Doors& d, W& w, R& r) {
           auto folder = d.h->WorkspaceDir(w, r);
           if (!folder || !d.mine(w, *folder, r.PathValue("run"))) return;
           if (auto e = d.port->ScriptRunRemove(r.PathValue("run"))) return writeErr(w, *e);
           w.WriteHeader(204);
         }}}},
      {"/workspaces/{id}/script-runs/{run}/cancel",
       {{"POST",
         [](const Doors& d, W& w, R& r) {
           auto folder = d.h->WorkspaceDir(w, r);
           if (!folder || !d.mine(w, *folder, r.PathValue("run"))) return;
           writeRun(w, 200, d.port->ScriptRunCancel(r.PathValue("run")));
         }}}},
      {"/workspaces/{id}/script-runs/{run}/stream",
       {{"GET",
         [](const Doors& d, W& w, R& r) {
           auto folder = d.h->WorkspaceDir(w, r);
           if (!folder) return;
           const std::string id = r.PathValue("run");
           auto run = runOf(*d.port, *folder, id);
           if (const auto* e = std::get_if<scriptruns::DoorError>(&run)) return writeErr(w, *e);
           w.Header().Set("Content-Type", "text/event-stream");
           w.Header().Set("Cache-Control", "no-cache");
           w.Header().Set("X-Content-Type-Options", "nosniff");
           w.WriteHeader(200);
           if (!w.Flush()) {
             return;
           }
           bool broken = false;
           auto [status, ended] = d.port->ScriptRunFollow(r.Context(), id, [&](const std::vector<std::string>& lines) {
             if (broken) return;
             // The lines go to agents and, through the relay, off the
             // machine: what the command printed of a credential stays here.
             std::string chunk;
             for (const auto& l : lines) chunk += runnerkit::TextEvent("line", secretmask::Mask(l).text);
             broken = !w.Write(chunk) || !w.Flush();
           });
           if (ended && !broken) {
             (void)w.Write(runnerkit::TextEvent("done", status));
             (void)w.Flush();
           }
         }}}},
      {"/workspaces/{id}/runnables",
       {{"GET",
         [](const Doors& d, W& w, R& r) {
           auto folder = d.h->WorkspaceDir(w, r);
           if (!folder) return;
           (void)runnerkit::WriteJSONValue(w, 200, runnerkit::Encode(d.port->Runnables(*folder)));
         }}}},
  };
  return rows;
}

// A folder that holds QA proofs, and the workspace it is (or "").
struct QARoot {
  std::string Dir;
  std::string Workspace;
};

// The QA feed: the latest announced frames in memory (the newest 200),
// the followers of its stream (32 events each at most, a full queue
// misses events) and the repositories announced so far.
class QAFeed {
 public:
  static constexpr size_t kRing = 200;
  static constexpr size_t kQueue = 32;
  struct Sub {
    std::deque<base::Json> queue;
  };

  // The event with its sequence number (its first key) set.
  base::Json publish(const base::Json& fields) {
    std::lock_guard lock(mu_);
    base::Json ev = base::Json::object();
    ev["seq"] = ++seq_;
    for (const auto& [k, v] : fields.as_object()) ev[k] = v;
    ring_.push_back(ev);
    if (ring_.size() > kRing) ring_.pop_front();
    for (const auto& sub : subs_) {
      if (sub->queue.size() < kQueue) sub->queue.push_back(ev);
    }
    cv_.notify_all();
    return ev;
  }
  // The ring's events after `after` (of `type` when given) and the seq.
  std::pair<base::Json, int64_t> since(int64_t after, std::string_view type) {
    std::lock_guard lock(mu_);
    base::Json out = base::Json::array();
    for (const base::Json& ev : ring_) {
      if (ev["seq"].as_int() > after && (type.empty() || ev["type"].as_string() == type)) out.push_back(ev);
    }
    return {out, seq_};
  }
  std::shared_ptr<Sub> subscribe() {
    std::lock_guard lock(mu_);
    auto sub = std::make_shared<Sub>();
    subs_.push_back(sub);
    return sub;
  }
  void cancel(const std::shared_ptr<Sub>& sub) {
    std::lock_guard lock(mu_);
    std::erase(subs_, sub);
  }
  // The next queued event of `sub`, waiting at most `wait`.
  std::optional<base::Json> next(const std::shared_ptr<Sub>& sub, base::Duration wait) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, wait, [&] { return !sub->queue.empty(); });
    if (sub->queue.empty()) return std::nullopt;
    base::Json ev = std::move(sub->queue.front());
    sub->queue.pop_front();
    return ev;
  }
  void remember(const std::string& repo) {
    std::lock_guard lock(mu_);
    if (std::find(roots_.begin(), roots_.end(), repo) == roots_.end()) roots_.push_back(repo);
  }
  std::vector<std::string> announced() {
    std::lock_guard lock(mu_);
    return roots_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t seq_ = 0;
  std::deque<base::Json> ring_;
  std::vector<std::shared_ptr<Sub>> subs_;
  std::vector<std::string> roots_;
};

// Every workspace folder (by name) that holds proofs, then every announced
// repository, each physical folder once, carrying the first workspace id
// that names it.
std::vector<QARoot> qaRoots(runnerkit::Host& h, QAFeed& feed) {
  std::vector<QARoot> roots;
  std::vector<std::string> seen;
  std::vector<std::pair<std::string, std::string>> candidates;
  if (const std::string top = h.WorkspacesRoot(); !top.empty()) {
    if (auto entries = base::ReadDir(top)) {
      for (const auto& e : *entries) candidates.emplace_back(base::Join(top, e.name), e.name);
    }
  }
  for (const std::string& repo : feed.announced()) candidates.emplace_back(repo, "");
  for (const auto& [path, ws] : candidates) {
    const std::string dir = h.RealPath(base::Clean(path));
    if (std::find(seen.begin(), seen.end(), dir) != seen.end()) {
      for (QARoot& q : roots) {
        if (!ws.empty() && q.Dir == dir && q.Workspace.empty()) q.Workspace = ws;
      }
      continue;
    }
    auto st = base::Stat(base::Join(dir, ".quorvel/qa/proofs"));
    if (!st || !st->is_dir) continue;
    seen.push_back(dir);
    roots.push_back({.Dir = dir, .Workspace = ws});
  }
  return roots;
}

// The roots a request names with `repo` or `workspace`; all without either.
std::vector<QARoot> pickRoots(runnerkit::Host& h, QAFeed& feed, net::Request& r) {
  std::vector<QARoot> all = qaRoots(h, feed);
  const std::string repo = base::TrimSpace(r.Query("repo"));
  const std::string ws = base::TrimSpace(r.Query("workspace"));
  if (repo.empty() && ws.empty()) return all;
  const std::string real = repo.empty() ? std::string() : h.RealPath(base::Clean(repo));
  std::erase_if(all, [&](const QARoot& q) { return !((!real.empty() && q.Dir == real) || (!ws.empty() && q.Workspace == ws)); });
  return all;
}

std::string qaFileURL(std::string_view id, std::string_view rel, std::string_view repo) {
  std::string out = "/qa/proofs/" + net::PathEscape(id) + "/file/" + std::string(rel);
  if (!repo.empty()) out += "?repo=" + net::QueryEscape(repo);
  return out;
}

base::Json proofView(const qarun::Proof& p, const QARoot& root) {
  base::Json v = base::Json::object();
  v["id"] = p.ID;
  v["title"] = p.Title;
  v["engine"] = p.Engine;
  v["verdict"] = p.Verdict;
  if (!p.Agent.empty()) v["agent"] = p.Agent;
  if (!p.Session.empty()) v["session"] = p.Session;
  v["steps"] = static_cast<int64_t>(p.Steps.size());
  v["dir"] = p.Dir;
  v["repo"] = root.Dir;
  if (!root.Workspace.empty()) v["workspace"] = root.Workspace;
  auto st = base::Stat(base::Join(base::Join(root.Dir, p.Dir), "proof.json"));
  v["updatedAt"] = st ? st->mtime.UnixMilli() : p.FinishedAt;
  v["link"] = qarun::ToJSON(p.Link);
  v["page"] = qaFileURL(p.ID, "index.html", root.Dir);
  for (auto it = p.Steps.rbegin(); it != p.Steps.rend(); ++it) {
    if (it->Shot.empty()) continue;
    v["lastShot"] = qaFileURL(p.ID, it->Shot, root.Dir);
    break;
  }
  if (!p.Film.empty()) v["film"] = qaFileURL(p.ID, p.Film, root.Dir);
  return v;
}

// The QA view of a workspace, the saving of a recorded scenario and the
// list of proofs; the QA files are the QA engine's.
// The type of a proof's file by its name, else by its first bytes.
std::string proofFileType(std::string_view name, std::string_view head) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"}, {".json", "application/json"}, {".png", "image/png"},
      {".jpg", "image/jpeg"},  {".jpeg", "image/jpeg"}, {".gif", "image/gif"}, {".webp", "image/webp"},
      {".webm", "video/webm"}, {".mp4", "video/mp4"},   {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"}, {".svg", "image/svg+xml"}, {".txt", "text/plain; charset=utf-8"},
  };
  const std::string lower = base::ToLower(name);
  for (auto [ext, type] : kTypes) {
    if (base::HasSuffix(lower, ext)) return std::string(type);
  }
  return std::string(sniff::ContentType(head));
}

// The `since` query value: 0 when missing or unreadable, the nearest
// limit past the 64-bit range.
int64_t sinceOf(net::Request& r) {
  const std::string v = r.Query("since");
  auto n = base::ParseInt(v, 10, 64);
  if (n) return *n;
  if (base::Contains(n.error().Message(), "out of range")) return base::HasPrefix(v, "-") ? INT64_MIN : INT64_MAX;
  return 0;
}

std::string sseEvent(const base::Json& ev) {
  return "id: " + std::to_string(ev["seq"].as_int()) + "\ndata: " + base::Marshal(ev) + "\n\n";
}

// The QA routes and the seen routes in registration order, served whether
// or not the port is given; the feature's listing is made from it too.
const std::vector<runnerkit::MemberRoute<const Doors>>& qaSeenTable() {
  static const std::vector<runnerkit::MemberRoute<const Doors>> rows = {
      {"/workspaces/{id}/qa",
       {{"GET",
         [](const Doors& d, W& w, R& r) {
           auto folder = d.h->WorkspaceDir(w, r);
           if (!folder) return;
           base::Json out = base::Json::object();
           out["configured"] = false;
           base::Json envs = base::Json::array(), scenarios = base::Json::array(), problems = base::Json::array();
           if (auto st = base::Stat(base::Join(*folder, "qa/bin/qa.ts")); st && !st->is_dir) out["playwrightLayer"] = true;
           if (auto cfg = qarun::LoadConfig(*folder)) {
             out["configured"] = true;
             for (const std::string& name : cfg->EnvNames()) {
               const qarun::Env& e = cfg->Envs.at(name);
               base::Json v = base::Json::object();
               v["name"] = name;
               v["url"] = e.URL;
               if (!e.Start.empty()) v["start"] = e.Start;
               if (e.Readonly) v["readonly"] = true;
               envs.push_back(std::move(v));
             }
           } else if (!Is(cfg.error(), qarun::ErrNoConfig)) {
             problems.push_back(cfg.error().Message());
           }
           auto [found, trouble] = qarun::LoadScenarios(*folder);
           for (const qarun::Scenario& sc : found) {
             base::Json v = base::Json::object();
             v["file"] = sc.File;
             v["title"] = sc.Title;
             base::Json on = base::Json::array();
             for (const std::string& e : sc.Envs.empty() ? std::vector<std::string>{"local"} : sc.Envs) on.push_back(e);
             v["envs"] = std::move(on);
             v["steps"] = static_cast<int64_t>(sc.Steps.size());
             v["checks"] = static_cast<int64_t>(sc.Checks());
             scenarios.push_back(std::move(v));
           }
           for (const Error& e : trouble) problems.push_back(e.Message());
           out["envs"] = std::move(envs);
           out["scenarios"] = std::move(scenarios);
           out["problems"] = std::move(problems);
           (void)runnerkit::WriteJSONValue(w, 200, out);
         }}}},
      {"/workspaces/{id}/qa/scenarios",
       {{"POST",
         [](const Doors& d, W& w, R& r) {
           auto folder = d.h->WorkspaceDir(w, r);
           if (!folder) return;
           auto body = runnerkit::DecodeObject(w, r, "body must be JSON");
           if (!body) return;
           const base::Json* title = body->find("title");
           if (title != nullptr && !title->is_string() && !title->is_null()) {
             return (void)runnerkit::WriteErr(w, 400, "bad_request", "body must be JSON");
           }
           const base::Json* steps = body->find("steps");
           if (steps == nullptr || !steps->is_array()) {
             return (void)runnerkit::WriteErr(w, 400, "bad_request", "steps: a list of steps is required");
           }
           // The steps read as a scenario's steps read.
           auto parsed = qarun::ScenarioFromJSON(base::Json{{"version", 2}, {"title", "steps"}, {"steps", *steps}});
           if (!parsed) return (void)runnerkit::WriteErr(w, 400, "bad_request", "steps: " + parsed.error().Message());
           const std::string today = base::Format(base::Time::Now().Local(), "2006-01-02");
           auto saved = qarun::SaveScenario(*folder, body->value("title", ""), parsed->Steps, today);
           if (!saved) return (void)runnerkit::WriteErr(w, 400, "bad_request", saved.error().Message());
           (void)runnerkit::WriteJSONValue(
               w, 200, base::Json{{"path", *saved}, {"steps", static_cast<int64_t>(parsed->Steps.size())}});
         }}}},
      {"/qa/announce",
       {{"POST",
         [](const Doors& d, W& w, R& r) {
           auto raw = runnerkit::ReadBodyPrefix(r, 65536);
           auto body = raw ? base::Unmarshal(*raw) : Result<base::Json>(Fail(raw.error()));
           if (!body || !body->is_object()) {
             return (void)runnerkit::WriteErr(w, 400, "bad_request", "body must be JSON: {repo, proof, step, show}");
           }
           const base::Json* stepJ = body->find("step");
           const int64_t step = stepJ != nullptr && stepJ->is_integer() ? stepJ->as_int() : 0;
           const base::Json* showJ = body->find("show");
           const bool show = showJ != nullptr && showJ->as_bool();
           const std::string repo = base::TrimSpace(body->value("repo", ""));
           const std::string id = body->value("proof", "");
           if (repo.empty() || repo[0] != '/' || id.empty() || id.find_first_of("/\\") != std::string::npos) {
             return (void)runnerkit::WriteErr(w, 400, "bad_request", "repo (absolute path) and proof id are required");
           }
           const std::string dir = d.h->RealPath(base::Clean(repo));
           auto proof = qarun::LoadProof(dir, id);
           if (!proof) {
             return (void)runnerkit::WriteErr(w, 404, "not_found", fmt::format("no proof {} in {}", id, dir));
           }
           d.feed->remember(dir);
           std::string ws;
           for (const QARoot& q : qaRoots(*d.h, *d.feed)) {
             if (q.Dir == dir) {
               ws = q.Workspace;
               break;
             }
           }
           std::string label = body->value("label", ""), shot, file;
           for (const qarun::ProofStep& ps : proof->Steps) {
             if (ps.N != step) continue;
             if (label.empty()) label = ps.Label;
             if (!ps.Shot.empty()) {
               shot = ps.Shot;
               file = qaFileURL(proof->ID, ps.Shot, dir);
             }
           }
           const std::string title = body->value("title", "").empty() ? proof->Title : body->value("title", "");
           const std::string agent =
               base::TrimSpace(body->value("agent", "")).empty() ? proof->Agent : body->value("agent", "");
           const std::string session =
               base::TrimSpace(body->value("session", "")).empty() ? proof->Session : body->value("session", "");
           base::Json ev = base::Json::object();
           ev["type"] = "qa.proof";
           ev["at"] = base::Time::Now().UnixMilli();
           ev["repo"] = dir;
           if (!ws.empty()) ev["workspace"] = ws;
           ev["proof"] = proof->ID;
           if (step != 0) ev["step"] = step;
           for (auto [k, v] : {std::pair<const char*, const std::string*>{"title", &title}, {"label", &label},
                               {"verdict", &proof->Verdict}, {"agent", &agent}, {"session", &session},
                               {"shot", &shot}, {"file", &file}}) {
             if (!v->empty()) ev[k] = *v;
           }
           ev["page"] = qaFileURL(proof->ID, "index.html", dir);
           base::Json events = base::Json::array();
           events.push_back(d.feed->publish(ev));
           if (show) {
             ev["type"] = "qa.show";
             events.push_back(d.feed->publish(ev));
           }
           (void)runnerkit::WriteJSONValue(w, 200, base::Json{{"events", events}});
         }}}},
      {"/seen/unseen",
       {{"GET",
         [](const Doors& d, W& w, R& r) {
           (void)runnerkit::CloudPass(w, r, *d.h, "GET", "/api/seen/unseen", std::nullopt);
         }}}},
      {"/seen/check",
       {{"POST",
         [](const Doors& d, W& w, R& r) {
           auto body = runnerkit::ReadBodyPrefix(r, kSeenBodyLimit);
           if (!body) return (void)runnerkit::WriteErr(w, 400, "bad_request", "не прочитал тело");
           (void)runnerkit::CloudPass(w, r, *d.h, "POST", "/api/seen/check", *body);
         }}}},
      {"/qa/events",
       {{"GET",
         [](const Doors& d, W& w, R& r) {
           auto [events, seq] = d.feed->since(sinceOf(r), "");
           (void)runnerkit::WriteJSONValue(w, 200, base::Json{{"seq", seq}, {"events", events}});
         }}}},
      {"/qa/show",
       {{"GET",
         [](const Doors& d, W& w, R& r) {
           auto [events, seq] = d.feed->since(sinceOf(r), "qa.show");
           (void)runnerkit::WriteJSONValue(w, 200, base::Json{{"seq", seq}, {"events", events}});
         }}}},
      {"/qa/events/stream",
       {{"GET",
         [](const Doors& d, W& w, R& r) {
           auto sub = d.feed->subscribe();
           w.Header().Set("Content-Type", "text/event-stream");
           w.Header().Set("Cache-Control", "no-cache");
           w.WriteHeader(200);
           std::string out = "retry: 3000\n: ready\n\n";
           int64_t mark = -1;
           if (!r.Query("since").empty()) {
             auto [events, seq] = d.feed->since(sinceOf(r), "");
             (void)seq;
             for (const base::Json& ev : events.as_array()) {
               out += sseEvent(ev);
               mark = ev["seq"].as_int();
             }
           }
           bool ok = w.Write(out) && w.Flush();
           auto nextPing = std::chrono::steady_clock::now() + std::chrono::seconds(20);
           while (ok && !r.Context().Done()) {
             if (std::chrono::steady_clock::now() >= nextPing) {
               ok = w.Write(": ping\n\n") && w.Flush();
               nextPing = std::chrono::steady_clock::now() + std::chrono::seconds(20);
               continue;
             }
             auto ev = d.feed->next(sub, std::chrono::milliseconds(250));
             if (!ev || (*ev)["seq"].as_int() <= mark) continue;
             ok = w.Write(sseEvent(*ev)) && w.Flush();
           }
           d.feed->cancel(sub);
         }}}},
      {"/qa/proofs/{id}/file/{rel...}",
       {{"GET",
         [](const Doors& d, W& w, R& r) {
           const std::string id = r.PathValue("id"), rel = r.PathValue("rel");
           if (id.empty() || id == "." || id == ".." || id.find_first_of("/\\") != std::string::npos) {
             return (void)runnerkit::WriteErr(w, 400, "bad_request", "bad proof id");
           }
           if (rel.empty() || rel.find('\\') != std::string::npos || rel[0] == '/' ||
               base::Clean("/" + rel) != "/" + rel) {
             return (void)runnerkit::WriteErr(w, 400, "bad_request", "path must stay inside the proof folder");
           }
           std::string folder;
           for (const QARoot& root : pickRoots(*d.h, *d.feed, r)) {
             const std::string dir = base::Join(root.Dir, ".quorvel/qa/proofs/" + id);
             if (auto st = base::Stat(dir); st && st->is_dir) {
               folder = dir;
               break;
             }
           }
           if (folder.empty()) {
             return (void)runnerkit::WriteErr(w, 404, "not_found", "no proof " + id + " on this machine");
           }
           // Opened beneath the proof folder: a link that leads out of it
           // is refused, and only a regular file is served.
           auto fd = base::OpenBeneath(folder, rel, O_RDONLY);
           if (!fd) {
             if (Is(fd.error(), base::ErrOutsideRoot)) {
               return (void)runnerkit::WriteErr(w, 400, "bad_request", "path must stay inside the proof folder");
             }
             return (void)runnerkit::WriteErr(w, 404, "not_found", "no such file in the proof");
           }
           struct stat st {};
           if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) {
             return (void)runnerkit::WriteErr(w, 404, "not_found", "no such file in the proof");
           }
           const int64_t size = st.st_size;
           char head[512];
           const size_t got = base::ReadAt(fd->get(), head, sizeof head, 0);
           w.Header().Set("Cache-Control", "no-store");
           w.Header().Set("Content-Type",
                          proofFileType(rel, std::string_view(head, got)));
           w.Header().Set("Last-Modified",
                          base::Format(base::Time::FromUnix(st.st_mtim.tv_sec).UTC(), "Mon, 02 Jan 2006 15:04:05 GMT"));
           w.Header().Set("Accept-Ranges", "bytes");
           (void)net::SendFileRange(w, r, fd->get(), size, [](W& out) {
             return runnerkit::WriteErr(out, 416, "range_not_satisfiable", "the range is not in the file");
           });
         }}}},
      {"/qa/proofs",
       {{"GET",
         [](const Doors& d, W& w, R& r) {
           int64_t limit = 20;
           if (auto n = base::ParseInt(r.Query("limit"), 10, 64); n && *n >= 1) limit = std::min<int64_t>(*n, 200);
           std::vector<std::pair<int64_t, base::Json>> views;
           for (const QARoot& root : pickRoots(*d.h, *d.feed, r)) {
             auto proofs = qarun::ListProofs(root.Dir);
             if (!proofs) continue;
             for (const qarun::Proof& p : *proofs) {
               base::Json v = proofView(p, root);
               const int64_t at = v["updatedAt"].as_int();
               views.emplace_back(at, std::move(v));
             }
           }
           std::stable_sort(views.begin(), views.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
           base::Json list = base::Json::array();
           for (size_t i = 0; i < views.size() && static_cast<int64_t>(i) < limit; ++i) list.push_back(views[i].second);
           (void)runnerkit::WriteJSONValue(w, 200, base::Json{{"proofs", list}});
         }}}},
  };
  return rows;
}

runnerkit::DoorError door(int status, std::string_view code, std::string message) {
  return runnerkit::DoorError{.status = status, .code = std::string(code), .message = std::move(message)};
}

Answer dispatchWith(lanegather::Delivery* delivery, const Context& ctx, std::string_view body) {
  if (delivery == nullptr) {
    return std::unexpected(door(503, "delivery_unconfigured", "this runner has no self-hosted delivery adapter"));
  }
  lanegather::Action action;
  // One JSON value: whatever follows it is not read.
  auto j = base::DecodeFirst(body, kDispatchBodyLimit);
  if (!j || !lanegather::FromJSON(*j, action)) {
    return std::unexpected(door(400, "bad_request", "valid delivery action required"));
  }
  if (auto r = delivery->Dispatch(ctx, action); !r) {
    return std::unexpected(door(502, "dispatch_failed", r.error().Message()));
  }
  base::Json out = base::Json::object();
  out["queued"] = true;
  out["kind"] = action.Kind;
  out["environment"] = action.Environment;
  out["sha"] = action.Sha;
  return out;
}

RawAnswer boardWith(lanegather::CIBoard* board, const std::function<void(const Error&)>& log, const Context& ctx,
                    const std::vector<std::string>& shas) {
  if (board == nullptr) {
    return std::unexpected(door(503, "ci_board_unconfigured", "this machine does not run the build server"));
  }
  auto raw = board->Snapshot(ctx, shas);
  if (!raw) {
    if (log) log(raw.error());
    return std::unexpected(door(503, "ci_board_unavailable", "the build server could not be read right now"));
  }
  return std::move(*raw);
}

Answer lanesWith(std::shared_ptr<lanegather::CIBoard> board, lanegather::CloudFn cloud, const Context& ctx,
                 const std::string& folder, std::string_view card) {
  lanegather::LaneOptions o;
  o.Dir = folder;
  o.CI = std::move(board);
  o.Cloud = std::move(cloud);
  lanegather::LaneReport report = lanegather::GatherLanes(ctx, o);
  if (!card.empty()) report = o.Pieces.FilterLanes(std::move(report), card);
  return lanegather::ToJSON(report);
}

// The routes over the port in registration order: the delivery doors, then
// the script runs. While the port is missing each answers 503.
const std::vector<runnerkit::MemberRoute<const Doors>>& portTable() {
  static const std::vector<runnerkit::MemberRoute<const Doors>> rows = [] {
    std::vector<runnerkit::MemberRoute<const Doors>> v = {
        {"/delivery/dispatch",
         {{"POST",
           [](const Doors& d, W& w, R& r) {
             // A body past the limit is read as cut there, and so is no action.
             auto body = r.ReadBody(kDispatchBodyLimit);
             runnerkit::WriteAnswer(w, d.port->Dispatch(r.Context(), body ? *body : std::string()), 202);
           }}}},
        {"/delivery/lanes",
         {{"GET",
           [](const Doors& d, W& w, R& r) {
             std::string folder;
             if (const std::string id = r.Query("workspace"); !id.empty()) {
               auto dir = d.h->Workspace(w, id);
               if (!dir) return;
               folder = workspace::physicalDir(*dir);
             }
             w.Header().Set("Cache-Control", "no-store");
             runnerkit::WriteAnswer(w, d.port->Lanes(r.Context(), folder, r.Query("card")));
           }}}},
        {"/delivery/ci",
         {{"GET",
           [](const Doors& d, W& w, R& r) {
             auto raw = d.port->CIBoard(r.Context(), r.QueryValues("sha"));
             if (!raw) {
               (void)runnerkit::WriteDoorError(w, raw.error());
               return;
             }
             w.Header().Set("Content-Type", "application/json; charset=utf-8");
             w.Header().Set("Cache-Control", "no-store");
             w.WriteHeader(200);
             (void)w.Write(*raw);
           }}}},
    };
    v.insert(v.end(), scriptTable().begin(), scriptTable().end());
    return v;
  }();
  return rows;
}

class ScriptPort final : public Port {
 public:
  ScriptPort(std::shared_ptr<scriptruns::Registry> runs, DeliveryDeps deps)
      : runs_(std::move(runs)), deps_(std::move(deps)) {}
  Answer Dispatch(const Context& ctx, std::string_view body) override {
    return dispatchWith(deps_.delivery.get(), ctx, body);
  }
  RawAnswer CIBoard(const Context& ctx, const std::vector<std::string>& shas) override {
    return boardWith(deps_.ciBoard.get(), deps_.logBoard, ctx, shas);
  }
  Answer Lanes(const Context& ctx, const std::string& folder, std::string_view card) override {
    return lanesWith(deps_.ciBoard, deps_.lanesCloud, ctx, folder, card);
  }
  Run ScriptRunStart(const std::string& folder, std::string_view name, std::string_view cmd, std::string_view cwd,
                     const base::Json& secrets) override {
    return runs_->Start(folder, name, cmd, cwd, secrets, 0);
  }
  std::vector<scriptruns::ScriptRun> ScriptRuns() override { return runs_->List(); }
  Run ScriptRun(std::string_view id) override { return runs_->Get(id); }
  Run ScriptRunCancel(std::string_view id) override { return runs_->Cancel(id); }
  std::optional<scriptruns::DoorError> ScriptRunRemove(std::string_view id) override { return runs_->Remove(id); }
  std::pair<std::string, bool> ScriptRunFollow(
      const Context& ctx, std::string_view id,
      const std::function<void(const std::vector<std::string>&)>& on) override {
    return runs_->Follow(ctx, id, on);
  }
  std::vector<scriptruns::Runnable> Runnables(const std::string& folder) override {
    return scriptruns::discoverRunnables(folder);
  }

 private:
  std::shared_ptr<scriptruns::Registry> runs_;
  DeliveryDeps deps_;
};

}  // namespace

Answer Port::Dispatch(const Context& ctx, std::string_view body) { return dispatchWith(nullptr, ctx, body); }
RawAnswer Port::CIBoard(const Context& ctx, const std::vector<std::string>& shas) {
  return boardWith(nullptr, nullptr, ctx, shas);
}
Answer Port::Lanes(const Context& ctx, const std::string& folder, std::string_view card) {
  return lanesWith(nullptr, nullptr, ctx, folder, card);
}

std::shared_ptr<Port> NewScriptPort(std::shared_ptr<scriptruns::Registry> runs, DeliveryDeps deps) {
  return std::make_shared<ScriptPort>(std::move(runs), std::move(deps));
}

namespace {

// The routes over the port as they answer while it is missing.
std::span<const Route> offRoutes() {
  static const runnerkit::OffTable off(portTable(), "delivery_off", kOffMessage);
  return off.Routes();
}

// The QA and seen routes with the code and message the feature lists for
// every route.
std::span<const Route> qaSeenRoutes() {
  static const runnerkit::OffTable off(qaSeenTable(), "delivery_off", kOffMessage);
  return off.Routes();
}

// The empty record of each successful answer the clients read, by
// method, pattern and status; the CI board, runnables, script-run list,
// removal, stream, proof file and seen routes have no row.
runnerkit::Answers answers() {
  using base::Json;
  const Json events = Json::object({{"seq", int64_t{0}}, {"events", Json::array()}});
  const Json run = scriptruns::ToJSON(scriptruns::ScriptRun{});
  runnerkit::Answers a;
  a["GET /workspaces/{id}/qa 200"] = runnerkit::AnyOf{{Json::object({{"configured", false},
                                                                     {"envs", Json::array()},
                                                                     {"scenarios", Json::array()},
                                                                     {"problems", Json::array()}})}};
  a["POST /workspaces/{id}/qa/scenarios 200"] =
      runnerkit::AnyOf{{Json::object({{"path", ""}, {"steps", int64_t{0}}})}};
  a["POST /qa/announce 200"] = runnerkit::AnyOf{{Json::object({{"events", Json::array()}})}};
  a["GET /qa/events 200"] = runnerkit::AnyOf{{events}};
  a["GET /qa/show 200"] = runnerkit::AnyOf{{events}};
  a["GET /qa/proofs 200"] = runnerkit::AnyOf{{Json::object({{"proofs", Json::array()}})}};
  a["POST /delivery/dispatch 202"] = runnerkit::AnyOf{
      {Json::object({{"queued", false}, {"kind", ""}, {"environment", ""}, {"sha", ""}})}};
  a["GET /delivery/lanes 200"] = runnerkit::AnyOf{{lanegather::ToJSON(lanegather::LaneReport{})}};
  a["POST /workspaces/{id}/script-runs 201"] = runnerkit::AnyOf{{run}};
  a["GET /workspaces/{id}/script-runs/{run} 200"] = runnerkit::AnyOf{{run}};
  a["POST /workspaces/{id}/script-runs/{run}/cancel 200"] = runnerkit::AnyOf{{run}};
  return a;
}

}  // namespace

std::span<const Route> RouteTable() {
  static const std::vector<Route> all = runnerkit::JoinRoutes(qaSeenRoutes(), offRoutes());
  return all;
}

runnerkit::Feature Feature(std::shared_ptr<Port> port) {
  return runnerkit::Feature{
      .Name = std::string(kName),
      .Routes = [port](net::Mux& mux, runnerkit::Host& host) -> Result<> {
        auto doors = std::make_shared<const Doors>(Doors{&host, port, std::make_shared<QAFeed>()});
        if (auto r = runnerkit::Members<const Doors>(mux, host, kName, doors, qaSeenTable()); !r) return r;
        // The QA and seen routes are served above; without the port the
        // doors over it answer 503.
        if (!port) return runnerkit::RegisterOff(mux, host, kName, offRoutes());
        return runnerkit::Members<const Doors>(mux, host, kName, doors, portTable());
      },
      .Answers = answers()};
}

namespace {

// The feature's row in the runner's table.
const featurehost::Registrar kRegistrar(featurehost::OnPort(kName, 40, kDeliveryPort, Feature));

}  // namespace

}  // namespace qvl::features::delivery
