/*
 * Serves the board's task list, a mirror pass over tasks, a card passed through to the cloud, and
 * the tracker keys and pulls. Each workspace route first asks the host for the folder and stops if
 * that fails, since the refusal is then already written. Task lists go through a short-lived cache
 * kept in function statics and shared by all requests. Tracker routes combine two sources: rules
 * from the workspace folder and keys from the machine's key folder. The same route table feeds
 * both the live handlers and the list of routes for a runner without the board.
 */
#include "features/board/runner/board.hpp"

#include <iterator>
#include <optional>
#include <string>

#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

#include "features/board/runner/internal/taskcards/taskcards.hpp"
#include "features/board/runner/mirror.hpp"
#include "features/board/runner/internal/trackers/trackers.hpp"
#include "platform/base/beneath.hpp"
#include "platform/base/files.hpp"
#include "platform/base/text.hpp"
#include "platform/homedir/homedir.hpp"
#include "platform/net/mux.hpp"
#include "platform/runnerkit/reply.hpp"
#include "runner/internal/features/featurehost/registry.hpp"

namespace qvl::features::board {

namespace {

using W = net::ResponseWriter;
using R = net::Request;
using base::Json;

// The trackers that the list route reports, in this order. The key and pull routes take the
// provider from the path and do not consult this list.
constexpr std::string_view kProviders[] = {"linear", "jira"};

// The machine's key folder: `.quorvel` in the home folder, empty without one.
std::string keyDir() {
  // A failed lookup and an empty home both give an empty string, which callers that need the
  // folder must test for.
  auto home = base::UserHomeDir();
  return home && !home->empty() ? homedir::ProductHome(*home) : std::string();
}

// Describes one tracker: whether it can be used, why not, and how many rules concern it. The key
// itself is never put into the view, only its source and warning.
Json trackerView(std::string_view provider, const std::string& keys, const std::vector<trackers::Rule>& rules,
                 std::string_view site) {
  int64_t count = 0;
  // A rule without a provider counts for every tracker. With rules for "", "jira" and "linear",
  // the view of "jira" counts 2.
  for (const trackers::Rule& r : rules) count += r.When.Provider.empty() || r.When.Provider == provider ? 1 : 0;
  Json v = Json::object();
  v["provider"] = provider;
  bool ready = false;
  std::string note, warning, source;
  if (auto key = trackers::ReadKey(provider, keys); !key) {
    note = key.error().Message();
  } else if (provider == "jira" && base::TrimSpace(site).empty()) {
    // Jira needs a site besides its key, so a key alone leaves `ready` false. The source is still
    // reported, to show that a key was found.
    note = "the key is here, but `jira.site` is not in .quorvel/trackers.json";
    source = key->source;
  } else {
    ready = true;
    source = key->source;
    warning = key->warning;
  }
  v["ready"] = ready;
  // Empty texts are left out of the object, while `provider`, `ready` and `rules` are present in
  // every view.
  if (!note.empty()) v["note"] = note;
  if (!warning.empty()) v["warning"] = warning;
  if (!source.empty()) v["source"] = source;
  v["rules"] = count;
  return v;
}

// What a key route acts on: the workspace's folder, the tracker and the
// machine's key folder.
struct KeyTarget {
  std::string folder;
  std::string provider;
  std::string keys;
};

// The target of a key route; nothing when the workspace or the key folder
// is missing (the refusal is written then).
std::optional<KeyTarget> keyTarget(runnerkit::Host& h, W& w, R& r) {
  auto folder = h.WorkspaceDir(w, r);
  if (!folder) return std::nullopt;
  std::string keys = keyDir();
  // Refused here, before a key route tries to write or forget a key without a folder to do it in.
  if (keys.empty()) {
    (void)runnerkit::WriteErr(w, 500, "no_home", "this machine has no home directory to keep a key in");
    return std::nullopt;
  }
  return KeyTarget{.folder = *folder, .provider = r.PathValue("provider"), .keys = std::move(keys)};
}

// Answers the tracker's view after a change to its key.
void writeTrackerView(W& w, const KeyTarget& t) {
  // The key has already been changed at this point, so rules that fail to load do not turn the
  // answer into an error. The view then shows zero rules and, for Jira, a missing site.
  auto rules = trackers::LoadRules(t.folder);
  (void)runnerkit::WriteJSONValue(w, 200,
                                  rules ? trackerView(t.provider, t.keys, rules->rules, rules->jiraSite)
                                        : trackerView(t.provider, t.keys, {}, ""));
}

constexpr auto kTasksFresh = std::chrono::seconds(15);
// The most of a mirror request body that is read.
constexpr size_t kMaxMirrorBody = 4096;

// The list of a folder, read at most once per 15 s and one read at a time.
TasksAnswer cachedTaskCards(const Context& ctx, runnerkit::Machine& m, const std::string& folder) {
  struct Entry {
    base::Time at{};
    TasksAnswer answer{};
  };
  // `mu` guards both maps and is held only for short lookups and stores. The slow read happens
  // under the folder's own mutex, so one folder's read does not hold up requests for another.
  static std::mutex mu;
  static std::map<std::string, Entry> cache;
  static std::map<std::string, std::shared_ptr<std::mutex>> locks;
  std::shared_ptr<std::mutex> own;
  {
    std::lock_guard lock(mu);
    auto& l = locks[folder];
    if (!l) l = std::make_shared<std::mutex>();
    // The shared pointer is copied out so that the folder's mutex can be locked after `mu` is
    // released. Waiting for it with `mu` held would block every folder.
    own = l;
  }
  // Requests for the same folder queue here. The cache is looked at only after this lock, so when
  // two arrive together the second finds the entry the first has just stored and does not read
  // again.
  std::lock_guard folderLock(*own);
  {
    std::lock_guard lock(mu);
    // The comparison is strict: an entry aged 14.9 s is served, one aged exactly 15 s is read
    // anew.
    if (auto it = cache.find(folder); it != cache.end() && base::Time::Now().Sub(it->second.at) < kTasksFresh) {
      // The copy is made while `mu` is still held, so another request cannot replace the entry
      // halfway through.
      return it->second.answer;
    }
  }
  TasksAnswer a = ReadTaskCards(ctx, m, folder);
  std::lock_guard lock(mu);
  // The time is taken after the read, so a slow read does not use up part of the entry's 15 s.
  cache[folder] = Entry{.at = base::Time::Now(), .answer = a};
  return a;
}

// One mirror pass over the request's working copy. A missing, oversized
// or malformed body leaves both flags off.
void handleTasksBoard(W& w, R& r, runnerkit::Host& h) {
  auto folder = h.WorkspaceDir(w, r);
  if (!folder) return;
  bool dry = false, pull = false;
  if (auto body = runnerkit::ReadBodyPrefix(r, kMaxMirrorBody)) {
    if (auto j = base::Unmarshal(*body); j && j->is_object()) {
      // A key missing from the object falls back to false on its own: `{"dry":true}` sets `dry`
      // and leaves `pull` off.
      dry = j->value("dry", false);
      pull = j->value("pull", false);
    }
  }
  TaskBoardReply reply;
  const MirrorOutcome out = MirrorTasks(r.Context(), h, *folder, dry, pull, base::Time::Now().UnixMilli(), reply);
  // Status 0 stands for success and lets `reply` be sent. Any other value is used directly as the
  // HTTP status.
  if (out.status != 0) return (void)runnerkit::WriteErr(w, out.status, out.code, out.error);
  (void)runnerkit::WriteJSONValue(w, 200, ToJSON(reply));
}

// The board's doors over the runner's host.
struct Doors {
  // Not owned: the host must outlive the routes mounted over it.
  runnerkit::Host* h = nullptr;
};

// The task list as it is answered.
Json tasksJSON(const TasksAnswer& a) {
  return Json{{"configured", a.configured}, {"tasks", runnerkit::Encode(a.tasks)}};
}

void taskList(const Doors& d, W& w, R& r) {
  auto folder = d.h->WorkspaceDir(w, r);
  if (!folder) return;
  (void)runnerkit::WriteJSONValue(w, 200, tasksJSON(cachedTaskCards(r.Context(), *d.h, *folder)));
}

void cardGet(const Doors& d, W& w, R& r) {
  // Only `id` and `key` pass, in the standard form (by name).
  std::string query;
  // The array order is also the alphabetical order of the names, so the query comes out sorted
  // whichever way the client wrote it.
  for (const char* name : {"id", "key"}) {
    const std::string v = r.Query(name);
    if (v.empty()) continue;
    if (!query.empty()) query += "&";
    // Escaping keeps a value from breaking into further parameters: id `7` and key `A&B` give
    // `id=7&key=A%26B`.
    query += std::string(name) + "=" + net::QueryEscape(v);
  }
  (void)runnerkit::CloudPass(w, r, *d.h, "GET", "/api/board/card?" + query, std::nullopt);
}

void cardPut(const Doors& d, W& w, R& r) {
  // The body is read up to the limit before anything is sent on, so a failed read is answered here
  // and the cloud sees no partial card.
  auto body = runnerkit::ReadBodyPrefix(r, runnerkit::kMaxBodyBytes);
  if (!body) return (void)runnerkit::WriteErr(w, 400, "bad_request", "не прочитал тело");
  (void)runnerkit::CloudPass(w, r, *d.h, "PUT", "/api/board/card", *body);
}

// The routes in registration order: the tasks and the card, then the
// trackers.
const std::vector<runnerkit::MemberRoute<const Doors>>& table() {
  // The rows are static and shared, so the handlers capture nothing; the host reaches them through
  // the `Doors` argument of each call.
  static const std::vector<runnerkit::MemberRoute<const Doors>> rows = {
      {"/workspaces/{id}/tasks", {{"GET", taskList}}},
      {"/workspaces/{id}/tasks/board", {{"POST", [](const Doors& d, W& w, R& r) { handleTasksBoard(w, r, *d.h); }}}},
      {"/board/card", {{"GET", cardGet}, {"PUT", cardPut}}},
      {"/workspaces/{id}/trackers",
       {{"GET",
         [](const Doors& d, W& w, R& r) {
           auto folder = d.h->WorkspaceDir(w, r);
           if (!folder) return;
           // A rules file that fails to load does not fail this route. Its message travels in
           // `ruleError` with a 200, and the trackers are still listed, with an empty rule set.
           std::string ruleError;
           trackers::RulesFile rules;
           if (auto loaded = trackers::LoadRules(*folder)) {
             rules = std::move(*loaded);
           } else {
             ruleError = loaded.error().Message();
           }
           // An empty key folder is not refused here, in contrast to the key routes: the list is
           // still answered.
           const std::string keys = keyDir();
           Json providers = Json::array();
           for (std::string_view p : kProviders) providers.push_back(trackerView(p, keys, rules.rules, rules.jiraSite));
           Json list = Json::array();
           for (const trackers::Rule& rule : rules.rules) list.push_back(trackers::ToJSON(rule));
           (void)runnerkit::WriteJSONValue(w, 200,
                                           Json{{"providers", providers},
                                                {"rules", list},
                                                {"rulesPath", rules.path},
                                                {"rulesFile", trackers::kRulesFile},
                                                {"ruleError", ruleError}});
         }}}},
      {"/workspaces/{id}/trackers/{provider}/pull",
       {{"POST",
         [](const Doors& d, W& w, R& r) {
           auto folder = d.h->WorkspaceDir(w, r);
           if (!folder) return;
           const std::string provider = r.PathValue("provider");
           // The checks run from rules to key to site, and each has its own code. All of them come
           // before `Pull`, so an incomplete setup is answered without starting one.
           auto rules = trackers::LoadRules(*folder);
           if (!rules) return (void)runnerkit::WriteErr(w, 400, "bad_rules", rules.error().Message());
           // A file that loads but holds no rules is a missing precondition (412), while one that
           // does not load is a bad request (400).
           if (rules->rules.empty()) {
             return (void)runnerkit::WriteErr(
                 w, 412, "no_rules",
                 "no landing rules in .quorvel/trackers.json: a foreign ticket without a rule would arrive "
                 "unlabelled, and an unlabelled stranger is read as our own work");
           }
           auto key = trackers::ReadKey(provider, keyDir());
           if (!key) return (void)runnerkit::WriteErr(w, 412, "no_key", key.error().Message());
           std::unique_ptr<trackers::Source> source;
           // Only Jira has its own branch and the else takes every other name, so a further
           // tracker needs a branch here as well as an entry in `kProviders`.
           if (provider == "jira") {
             if (base::TrimSpace(rules->jiraSite).empty()) {
               return (void)runnerkit::WriteErr(w, 412, "no_site", "`jira.site` is not in .quorvel/trackers.json");
             }
             auto j = std::make_unique<trackers::Jira>();
             j->Site = rules->jiraSite;
             j->Key = key->key;
             source = std::move(j);
           } else {
             auto l = std::make_unique<trackers::Linear>();
             l->Key = key->key;
             source = std::move(l);
           }
           // By now the setup is complete, so a failure is reported as 502, a fault on the
           // tracker's side of the exchange.
           auto pulled = trackers::Pull(r.Context(), *source, rules->rules);
           if (!pulled) return (void)runnerkit::WriteErr(w, 502, "tracker_failed", pulled.error().Message());
           // Starting from an explicit array makes an empty result encode as `[]` and not as null.
           Json landed = Json::array();
           for (const trackers::Landed& l : pulled->landed) landed.push_back(trackers::ToJSON(l));
           Json unrouted = Json::array();
           for (const std::string& k : pulled->unrouted) unrouted.push_back(k);
           (void)runnerkit::WriteJSONValue(w, 200, Json{{"landed", landed}, {"unrouted", unrouted}});
         }}}},
      {"/workspaces/{id}/trackers/{provider}/key",
       {{"PUT",
         [](const Doors& d, W& w, R& r) {
           auto t = keyTarget(*d.h, w, r);
           if (!t) return;
           auto body = runnerkit::DecodeJSONValue(r);
           // Tested before the general check, because an oversized body would otherwise be
           // answered as a plain 400. True means that the answer has been written.
           if (runnerkit::WriteTooLarge(w, body)) return;
           // Points into `body`, which must stay alive and unchanged while `value` is in use.
           const Json* value = body && body->is_object() ? body->find("value") : nullptr;
           // A missing `value` or null passes and becomes an empty string below, so `{}` still
           // reaches `WriteKey`, while `{"value":5}` or a body that is a list is refused here.
           if (!body || !body->is_object() || (value != nullptr && !value->is_string() && !value->is_null())) {
             return (void)runnerkit::WriteErr(w, 400, "bad_request", "valid JSON body with a value required");
           }
           const std::string v = value != nullptr && value->is_string() ? value->as_string() : "";
           if (auto wr = trackers::WriteKey(t->provider, t->keys, v); !wr) {
             return (void)runnerkit::WriteErr(w, 400, "bad_key", wr.error().Message());
           }
           // The view reads the key again from the folder, so the answer reflects what was stored
           // and not what was sent.
           writeTrackerView(w, *t);
         }},
        {"DELETE",
         [](const Doors& d, W& w, R& r) {
           auto t = keyTarget(*d.h, w, r);
           if (!t) return;
           if (auto rm = trackers::ForgetKey(t->provider, t->keys); !rm) {
             return (void)runnerkit::WriteErr(w, 400, "bad_request", rm.error().Message());
           }
           writeTrackerView(w, *t);
         }}}},
  };
  return rows;
}

// The empty record of each successful answer, by method, pattern and
// status; the card pass-through answers what the control plane says and
// has no row.
runnerkit::Answers answers() {
  // Holds just the fields that `trackerView` sets in every case; `note`, `warning` and `source`
  // are optional and therefore absent.
  const Json view = Json::object({{"provider", ""}, {"ready", false}, {"rules", int64_t{0}}});
  runnerkit::Answers a;
  // The keys repeat the method and pattern texts of the table, so a route renamed there must be
  // renamed here too. This record and the next one use the encoders of the live answers, so their
  // shape follows the code.
  a["GET /workspaces/{id}/tasks 200"] = runnerkit::AnyOf{{tasksJSON(TasksAnswer{})}};
  a["POST /workspaces/{id}/tasks/board 200"] = runnerkit::AnyOf{{ToJSON(TaskBoardReply{})}};
  a["GET /workspaces/{id}/trackers 200"] = runnerkit::AnyOf{{Json::object({{"providers", Json::array()},
                                                                           {"rules", Json::array()},
                                                                           {"rulesPath", ""},
                                                                           {"rulesFile", ""},
                                                                           {"ruleError", ""}})}};
  a["PUT /workspaces/{id}/trackers/{provider}/key 200"] = runnerkit::AnyOf{{view}};
  a["DELETE /workspaces/{id}/trackers/{provider}/key 200"] = runnerkit::AnyOf{{view}};
  a["POST /workspaces/{id}/trackers/{provider}/pull 200"] =
      runnerkit::AnyOf{{Json::object({{"landed", Json::array()}, {"unrouted", Json::array()}})}};
  return a;
}

Result<> registerRoutes(net::Mux& mux, runnerkit::Host& host) {
  // The mounted routes share one constant `Doors`, which carries nothing but the pointer to
  // `host`.
  return runnerkit::Members<const Doors>(mux, host, kName, std::make_shared<const Doors>(Doors{&host}), table());
}

}  // namespace

std::span<const Route> RouteTable() {
  // Derived from the live table, so a route added there appears here without a second list. It is
  // static because the returned span must stay valid after the call.
  static const runnerkit::OffTable off(table(), kOffCode, "the board feature is not built into this runner");
  return off.Routes();
}

runnerkit::Feature Feature() {
  // The board takes no port, so `registerRoutes` goes into the record directly and works on the
  // host alone.
  return runnerkit::Feature{.Name = std::string(kName), .Routes = registerRoutes, .Answers = answers()};
}

namespace {

// The feature's row in the runner's table.
const featurehost::Registrar kRegistrar(featurehost::Plain(kName, 10, Feature));

}  // namespace

}  // namespace qvl::features::board
