/*
 * Serves the HTTP routes under /tune for consent, feedback, the dataset and the tuning jobs. One
 * shared Server holds the chat port, the trainers and the mutex that guards the files in the data
 * folder; registerRoutes has to set its host and trainers before a request arrives. A dataset
 * build reads chats through the port, joins them with feedback and consent, and writes the rows
 * and a summary. A job request checks its choices, does the same build, stores a running job and
 * answers at once, while a background task labels, trains and stores the ended job. The registrar
 * at the end adds the feature to the runner.
 */
#include "features/tune/runner/tune.hpp"

#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include "features/tune/contract/contract.hpp"
#include "features/tune/runner/learn.hpp"
#include "features/tune/runner/store.hpp"
#include "platform/base/crypto.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/net/http.hpp"
#include "platform/net/mux.hpp"
#include "platform/runnerkit/reply.hpp"
#include "runner/internal/features/featurehost/registry.hpp"

namespace qvl::features::tune {

using base::Json;

namespace {

constexpr std::string_view kOffMessage = "this runner was built without the tune lane";

// Taken by jobsPost when the request names no base or only spaces, and reported by status.
constexpr std::string_view kDefaultBase = "granite4-3b";

using runnerkit::Refuse;

// A job outlives the request that started it, so jobsPost takes shared_from_this; the object must
// therefore be owned by a shared_ptr, as New makes it.
struct Server : std::enable_shared_from_this<Server> {
  // Null when the runner has no chats: builds and jobs are then refused with 503, while consent,
  // feedback and stored records can still be read and written.
  std::shared_ptr<Port> port;
  // Keyed by the trainer name a request gives. Filled once in registerRoutes and only looked up
  // afterwards.
  std::map<std::string, std::shared_ptr<Trainer>> trainers;
  std::function<base::Time()> now;
  std::string fixed_dir;
  // Borrowed from the runner and null until registerRoutes; dir needs it when fixed_dir is empty,
  // and jobsPost needs it to start the task.
  runnerkit::Host* host = nullptr;
  // Held by the handlers while they touch the data folder. It is not recursive, so dir, clock,
  // ready, build and buildOrRefuse take no lock themselves and can be called with it held.
  std::mutex mu;

  std::string dir() const { return fixed_dir.empty() ? host->DataDir("tune") : fixed_dir; }
  base::Time clock() const { return (now ? now() : base::Time::Now()).UTC(); }

  // Without a port or consent the refusal is written and false given.
  bool ready(net::ResponseWriter& w, const std::string& d) {
    // The port is tested first, so a runner without chats answers 503 whatever consent is stored.
    if (!port) {
      Refuse(w, 503, "tune_unavailable", "this runner was built without the tune lane");
      return false;
    }
    if (!loadConsent(d).Any()) {
      Refuse(w, 403, "no_consent", "learning from chats is off: turn it on for a project first");
      return false;
    }
    return true;
  }

  // Runs with mu held and after ready has agreed. The port masks the text while Build makes the
  // examples; both files are on disk before the same data is returned.
  Result<std::pair<std::vector<Example>, Summary>> build(const std::string& d) {
    auto chats = port->Chats();
    if (!chats) return Fail(chats.error());
    Lines<Feedback> fb = loadFeedback(d);
    // A feedback file read only in part ends the build, unlike status, which counts what it got:
    // examples must not be made from some of the verdicts.
    if (fb.error) return Fail(*fb.error);
    auto made = Build(*chats, fb.items, loadConsent(d), [this](std::string_view t) { return port->Mask(t); },
                      [](std::string_view m) { return OpenModel(m); });
    std::vector<Json> rows;
    for (const Example& e : made.first) rows.push_back(ToJSON(e));
    if (auto w = writeWhole(d, "dataset.jsonl", jsonLines(rows)); !w) return Fail(w.error());
    if (auto w = writeWhole(d, "dataset.summary.json", base::Marshal(ToJSON(made.second))); !w) return Fail(w.error());
    return made;
  }

  // The dataset built afresh in `d` once `ready` allows it; absent when
  // the refusal has been written.
  std::optional<std::pair<std::vector<Example>, Summary>> buildOrRefuse(net::ResponseWriter& w, const std::string& d) {
    if (!ready(w, d)) return std::nullopt;
    auto made = build(d);
    if (!made) {
      Refuse(w, 500, "tune_build", made.error().Message());
      return std::nullopt;
    }
    return std::move(*made);
  }

  void datasetBuild(net::ResponseWriter& w, net::Request&) {
    // One lock spans the consent check, the build and both writes, so consentPut cannot withdraw
    // consent halfway through.
    std::lock_guard lock(mu);
    auto made = buildOrRefuse(w, dir());
    if (!made) return;
    Json o = Json::object();
    o["summary"] = ToJSON(made->second);
    (void)runnerkit::WriteJSONValue(w, 200, o);
  }

  // Checks the body, teacher, trainer and base before taking the lock, so a wrong choice is
  // refused without reading a chat or rewriting the dataset.
  void jobsPost(net::ResponseWriter& w, net::Request& r) {
    Json body;
    if (!runnerkit::DecodeJSON(r, body) || !body.is_object()) {
      Refuse(w, 400, "bad_request", "the body is not JSON");
      return;
    }
    runnerkit::Fields f{body};
    const std::string teacher_name = f.str("teacher");
    const std::string teacher_url = f.str("teacherUrl");
    const std::string teacher_model = f.str("teacherModel");
    std::string trainer_name = f.str("trainer");
    const std::string base_given = f.str("base");
    // A field of the wrong type clears ok, so all fields are read first and tested once:
    // {"trainer":3} is refused here, while absent fields are just empty.
    if (!f.ok) {
      Refuse(w, 400, "bad_request", "the body is not JSON");
      return;
    }
    std::shared_ptr<Teacher> teacher;
    if (teacher_name.empty() || teacher_name == "stub") {
      teacher = std::make_shared<StubTeacher>();
    } else if (teacher_name == "local") {
      // The address and the model are both checked here, so a teacher on another machine is
      // refused before any chat text is at hand.
      auto t = NewHTTPTeacher(teacher_url, teacher_model);
      if (!t) {
        Refuse(w, 400, "bad_teacher", t.error().Message());
        return;
      }
      teacher = *t;
    } else {
      Refuse(w, 400, "bad_teacher", "teacher must be stub or local");
      return;
    }
    if (trainer_name.empty()) trainer_name = "stub";
    auto tr = trainers.find(trainer_name);
    if (tr == trainers.end()) {
      Refuse(w, 400, "bad_trainer", "trainer must be stub or lora");
      return;
    }
    std::shared_ptr<Trainer> trainer = tr->second;
    // Ready may give no answer at all, which counts as ready; only an error that is present
    // refuses the job.
    if (auto ok = trainer->Ready(); ok && !*ok) {
      Refuse(w, 409, "trainer_unavailable", ok->error().Message());
      return;
    }
    std::string base_name = base::TrimSpace(base_given);
    if (base_name.empty()) base_name = std::string(kDefaultBase);
    if (!OpenModel(base_name)) {
      Refuse(w, 400, "bad_base", "base must be a model of the open list");
      return;
    }
    // The stub trainer needs no weights, so it takes an open base without known ones, such as
    // qwen9; other trainers cannot.
    if (!BaseOf(base_name) && trainer_name != "stub") {
      Refuse(w, 400, "bad_base", "no weights are known for this base");
      return;
    }
    std::vector<Example> examples;
    Job job;
    {
      // The lock ends with this block, before the task is started, because the task takes the same
      // mutex to store its result.
      std::lock_guard lock(mu);
      const std::string d = dir();
      auto made = buildOrRefuse(w, d);
      if (!made) return;
      examples = std::move(made->first);
      const base::Time at = clock();
      // Six random bytes give 12 hex digits, so an id is 16 characters long with its prefix.
      job = Job{.id = "job-" + base::RandomHex(6), .state = "running", .base = base_name, .teacher = teacher->Name(),
                .trainer = trainer->Name(), .created = at, .updated = at, .summary = made->second, .labeled = 0,
                .trained = 0, .skipped = 0, .artifact = std::nullopt, .error = ""};
      // Stored before the task starts and before the 202, so a client can ask for the id as soon
      // as it has it.
      if (auto saved = saveJob(d, job); !saved) {
        Refuse(w, 500, "tune_store", saved.error().Message());
        return;
      }
    }
    auto self = shared_from_this();
    const std::string d = dir();
    // The background context keeps the job going after the request ends. The examples are moved
    // in, but job is copied because the reply below still needs it.
    host->Go(Context::Background(), "tune.job",
             [self, d, examples = std::move(examples), teacher, trainer, job](const Context& ctx) -> Result<> {
               auto [limited, cancel] = WithTimeout(ctx, std::chrono::hours(2));
               // Labeling and training run without the lock, so other requests are answered
               // meanwhile; only the final save takes it.
               Job ended = run(limited, d, examples, *teacher, *trainer, [self] { return self->clock(); }, job);
               cancel();
               std::lock_guard lock(self->mu);
               return saveJob(d, ended);
             });
    (void)runnerkit::WriteJSONValue(w, 202, ToJSON(job));
  }

  void status(net::ResponseWriter& w, net::Request&) {
    std::lock_guard lock(mu);
    const std::string d = dir();
    const Consent c = loadConsent(d);
    int64_t up = 0, down = 0, corrections = 0;
    for (const Feedback& f : loadFeedback(d).items) {  // what was read before a failure counts
      // One item can count twice: a down verdict with a correction adds to both numbers.
      up += f.verdict == "up" ? 1 : 0;
      down += f.verdict == "down" ? 1 : 0;
      corrections += base::TrimSpaceView(f.correction).empty() ? 0 : 1;
    }
    Json counts = Json::object();
    counts["up"] = up;
    counts["down"] = down;
    counts["corrections"] = corrections;
    Json dataset;  // null without a readable summary
    // The read is given a limit of 1,048,576 bytes. A file that is missing or does not parse
    // leaves dataset null and status still answers 200.
    if (auto data = base::ReadFileBeneath(d, "dataset.summary.json", size_t{1} << 20)) {
      Summary s;
      if (auto j = base::Unmarshal(*data); j && FromJSON(*j, s)) dataset = ToJSON(s);
    }
    Json o = Json::object();
    o["available"] = port != nullptr;
    o["base"] = std::string(kDefaultBase);
    o["consent"] = ToJSON(c);
    o["consented"] = c.Any();
    o["dataset"] = std::move(dataset);
    o["feedback"] = std::move(counts);
    o["jobs"] = static_cast<int64_t>(listJobs(d).size());
    o["teachers"] = Json::array({Json("stub"), Json("local")});
    // These names repeat the keys set in registerRoutes and must change with them.
    o["trainers"] = Json::array({Json("stub"), Json("lora")});
    (void)runnerkit::WriteJSONValue(w, 200, o);
  }

  void consentGet(net::ResponseWriter& w, net::Request&) {
    std::lock_guard lock(mu);
    (void)runnerkit::WriteJSONValue(w, 200, ToJSON(loadConsent(dir())));
  }

  // Merges into the stored consent: projects not named keep their value and null counts as absent,
  // so {} changes only the updated time.
  void consentPut(net::ResponseWriter& w, net::Request& r) {
    Json body;
    bool decoded = runnerkit::DecodeJSON(r, body).has_value() && body.is_object();
    const Json* projects = decoded ? body.find("projects") : nullptr;
    const Json* no_project = decoded ? body.find("noProject") : nullptr;
    if (projects != nullptr && projects->is_null()) projects = nullptr;
    if (no_project != nullptr && no_project->is_null()) no_project = nullptr;
    if (decoded && projects != nullptr) {
      if (!projects->is_object()) decoded = false;
      else
        for (const auto& [_, on] : projects->as_object()) decoded = decoded && on.is_bool();
    }
    if (decoded && no_project != nullptr && !no_project->is_bool()) decoded = false;
    if (!decoded) {
      Refuse(w, 400, "bad_request", "the body is not JSON");
      return;
    }
    std::lock_guard lock(mu);
    const std::string d = dir();
    Consent c = loadConsent(d);
    bool withdrawn = false;
    if (projects != nullptr) {
      // Every id is checked before one is applied, so a bad id beside good ones stores nothing.
      // The limit is in bytes: 200 pass, 201 do not.
      for (const auto& [id, on] : projects->as_object()) {
        if (base::TrimSpaceView(id).empty() || id.size() > 200) {
          Refuse(w, 400, "bad_request", "a project id is empty or too long");
          return;
        }
      }
      for (const auto& [id, on] : projects->as_object()) {
        // Must look at the old value before the next line overwrites it. Sending false for a
        // project that was not allowed withdraws nothing.
        if (c.Allows(id) && !on.as_bool()) withdrawn = true;
        c.projects[id] = on.as_bool();
      }
    }
    if (no_project != nullptr) {
      if (c.noProject && !no_project->as_bool()) withdrawn = true;
      c.noProject = no_project->as_bool();
    }
    c.updated = clock();
    // Consent is stored before the dataset is removed, so a failed save leaves the dataset in
    // place.
    if (auto saved = saveConsent(d, c); !saved) {
      Refuse(w, 500, "tune_store", saved.error().Message());
      return;
    }
    if (withdrawn) {
      // What was learned from chats no longer allowed goes with the consent.
      (void)base::Remove(base::Join(d, "dataset.jsonl"));
      (void)base::Remove(base::Join(d, "dataset.summary.json"));
    }
    (void)runnerkit::WriteJSONValue(w, 200, ToJSON(c));
  }

  void feedbackGet(net::ResponseWriter& w, net::Request& r) {
    std::lock_guard lock(mu);
    Lines<Feedback> got = loadFeedback(dir());
    if (got.error) {
      Refuse(w, 500, "tune_store", got.error->Message());
      return;
    }
    const std::string chat = r.Query("chatId");
    Json items = Json::array();
    for (const Feedback& f : got.items) {
      if (chat.empty() || f.chatId == chat) items.push_back(ToJSON(f));
    }
    Json o = Json::object();
    o["items"] = std::move(items);
    (void)runnerkit::WriteJSONValue(w, 200, o);
  }

  void feedbackPost(net::ResponseWriter& w, net::Request& r) {
    Json body;
    Feedback item;
    if (!runnerkit::DecodeJSON(r, body) || !FromJSON(body, item)) {
      Refuse(w, 400, "bad_request", "the body is not JSON");
      return;
    }
    // Replaces any time the client sent, so the stored and the returned item carry the runner's
    // clock.
    item.at = clock();
    std::lock_guard lock(mu);
    if (auto put = putFeedback(dir(), item); !put) {
      // Only a broken feedback rule is the caller's fault and gives 400, with the marker line cut
      // from its message; other errors give 500.
      if (Is(put.error(), errBadFeedback)) {
        Refuse(w, 400, "bad_feedback", base::TrimPrefix(put.error().Message(), "bad feedback\n"));
      } else {
        Refuse(w, 500, "tune_store", put.error().Message());
      }
      return;
    }
    (void)runnerkit::WriteJSONValue(w, 200, ToJSON(item));
  }

  void datasetGet(net::ResponseWriter& w, net::Request& r) {
    int64_t limit = 50;
    // A limit outside 1 to 500 is not clamped: 0, 501 and abc all fall back to 50.
    if (auto n = base::ParseInt(r.Query("limit"), 10); n && *n >= 1 && *n <= 500) limit = *n;
    std::lock_guard lock(mu);
    Lines<Example> got = readExamples(dir(), "dataset.jsonl");
    if (got.error) {
      Refuse(w, 500, "tune_store", got.error->Message());
      return;
    }
    Json examples = Json::array();
    for (size_t i = 0; i < got.items.size() && i < static_cast<size_t>(limit); ++i) {
      examples.push_back(ToJSON(got.items[i]));
    }
    Json o = Json::object();
    o["examples"] = std::move(examples);
    // Counts all rows, not those returned: 60 rows with limit 7 give 7 examples and a total of 60.
    o["total"] = static_cast<int64_t>(got.items.size());
    (void)runnerkit::WriteJSONValue(w, 200, o);
  }

  void jobsGet(net::ResponseWriter& w, net::Request&) {
    std::lock_guard lock(mu);
    Json jobs = Json::array();
    for (const Job& j : listJobs(dir())) jobs.push_back(ToJSON(j));
    Json o = Json::object();
    o["jobs"] = std::move(jobs);
    (void)runnerkit::WriteJSONValue(w, 200, o);
  }

  void jobGet(net::ResponseWriter& w, net::Request& r) {
    std::lock_guard lock(mu);
    auto job = loadJob(dir(), r.PathValue("id"));
    // Each failure of loadJob gives the same 404, so a malformed id looks like an unknown one.
    if (!job) {
      Refuse(w, 404, "not_found", "no such job");
      return;
    }
    (void)runnerkit::WriteJSONValue(w, 200, ToJSON(*job));
  }
};

// The routes in registration order.
const std::vector<runnerkit::MemberRoute<Server>>& table() {
  // Registration and RouteTable both read this list, so a new handler needs a row here to be
  // served and listed.
  static const std::vector<runnerkit::MemberRoute<Server>> rows = {
      {"/tune", {{"GET", &Server::status}}},
      {"/tune/consent", {{"GET", &Server::consentGet}, {"PUT", &Server::consentPut}}},
      {"/tune/feedback", {{"GET", &Server::feedbackGet}, {"POST", &Server::feedbackPost}}},
      {"/tune/dataset", {{"GET", &Server::datasetGet}}},
      {"/tune/dataset/build", {{"POST", &Server::datasetBuild}}},
      {"/tune/jobs", {{"GET", &Server::jobsGet}, {"POST", &Server::jobsPost}}},
      {"/tune/jobs/{id}", {{"GET", &Server::jobGet}}},
  };
  return rows;
}

Result<> registerRoutes(const std::shared_ptr<Server>& s, net::Mux& mux, runnerkit::Host& host) {
  s->host = &host;
  s->trainers = {{"stub", std::make_shared<StubTrainer>()}, {"lora", NewLoraTrainer()}};
  return runnerkit::Members<Server>(mux, host, kName, s, table());
}

}  // namespace

std::span<const Route> RouteTable() {
  // Static because the returned span points into it and must stay valid after the call.
  static const runnerkit::OffTable off(table(), kOffCode, kOffMessage);
  return off.Routes();
}

runnerkit::Feature New(std::shared_ptr<Port> port, std::function<base::Time()> now, std::string dir) {
  auto s = std::make_shared<Server>();
  s->port = std::move(port);
  s->now = std::move(now);
  s->fixed_dir = std::move(dir);
  return runnerkit::Feature{.Name = std::string(kName),
                            .Routes = [s](net::Mux& mux, runnerkit::Host& host) { return registerRoutes(s, mux, host); },
                            .Answers = contract::Answers()};
}

runnerkit::Feature Feature() { return New(nullptr); }

namespace {

// The feature's row in the runner's table.
const featurehost::Registrar kRegistrar({
    .Name = std::string(kName),
    .Place = 170,
    .Make = [](const featurehost::Options& opts) { return New(opts.Ports.Get(featurehost::kTunePort)); },
    .Ports = {},
});

}  // namespace

}  // namespace qvl::features::tune
