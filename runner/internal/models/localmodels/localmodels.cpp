/*
 * Turns a model id into weights on disk, an engine program and a running process, and relays
 * speech and embedding requests to that process as JSON lines. InstallFor checks a request and
 * hands it to a background task, where install downloads the weights, then the engine, and reports
 * through set and finish into jobs_. Run starts the engine and files it in procs_, which is keyed
 * by kind and so holds at most one process of each. mu_ guards both maps and is released before a
 * process is started, stopped or asked, so that Status, which joins store, catalog, jobs and
 * processes into one picture, is not held up.
 */
#include "runner/internal/models/localmodels/localmodels.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <set>

#include "platform/base/files.hpp"
#include "platform/base/json_fields.hpp"
#include "platform/base/text.hpp"
#include "platform/base/time.hpp"
#include "platform/net/client.hpp"
#include "platform/proc/marked.hpp"
#include "platform/safego/safego.hpp"
#include "runner/internal/models/catalog/registry.hpp"

namespace qvl::localmodels {
namespace {

using base::Json;

int64_t NowMilli() { return base::Time::Now().UnixMilli(); }

// The last element of a slash-separated path.
std::string LastElement(std::string_view p) {
  // The cut is at the last slash: "a/b/model.gguf" gives "model.gguf", and a name without a slash
  // comes back whole.
  const size_t cut = p.rfind('/');
  return std::string(cut == std::string_view::npos ? p : p.substr(cut + 1));
}

// The host of an address ("https://h:1/x" -> "h:1"), the text itself when
// it has no scheme.
std::string HostOf(std::string_view url) {
  if (size_t at = url.find("://"); at != std::string_view::npos) url.remove_prefix(at + 3);
  // Without a path, query or fragment find_first_of gives npos, and substr then takes the whole
  // rest.
  return std::string(url.substr(0, url.find_first_of("/?#")));
}

// The process kinds by their names, in the order of the start locks.
int KindIndex(std::string_view kind) {
  // The last index stands for speech: Run refuses other kinds before it picks a lock by this
  // number.
  if (kind == catalog::kLLM) return 0;
  if (kind == catalog::kEmbed) return 1;
  return 2;
}

// The order of the lines in Status: base models, their adapters, speech, embedding, then unknown
// kinds.
int KindRank(std::string_view kind) {
  if (kind == catalog::kLLM) return 0;
  if (kind == catalog::kAdapter) return 1;
  if (kind == catalog::kSpeech) return 2;
  if (kind == catalog::kEmbed) return 3;
  return 4;
}

// The engines that Status looks up. A model line naming an engine outside this list keeps an empty
// engine record.
constexpr std::string_view kEngineNames[] = {"llama-server", "qvl-voice", "qvl-embed"};

}  // namespace

// ---- JSON forms ----

namespace {

using base::Key;
using base::OmitEmpty;

// A job still under way has no end time or error, so those members are left out until finish sets
// them.
constexpr auto kJobFields =
    base::JsonFields(Key("id", &Job::id), Key("kind", &Job::kind), Key("status", &Job::status), Key("what", &Job::what),
                     Key("completed", &Job::completed), Key("total", &Job::total), Key("percent", &Job::percent),
                     OmitEmpty("resumed", &Job::resumed), OmitEmpty("error", &Job::error), Key("done", &Job::done),
                     Key("startedAt", &Job::startedAt), OmitEmpty("endedAt", &Job::endedAt));
// Plan fills engine only when the engine is missing, so the absence of this member means there is
// no engine to install.
constexpr auto kPlanFields =
    base::JsonFields(Key("id", &Plan::id), Key("kind", &Plan::kind), Key("model", &Plan::model),
                     OmitEmpty("engine", &Plan::engine), Key("bytes", &Plan::bytes), Key("effect", &Plan::effect));
constexpr auto kRunningFields = base::JsonFields(
    Key("id", &Running::id), Key("kind", &Running::kind), Key("engine", &Running::engine), Key("pid", &Running::pid),
    OmitEmpty("endpoint", &Running::endpoint), Key("state", &Running::state), Key("since", &Running::since),
    Key("lastSeen", &Running::lastSeen), OmitEmpty("error", &Running::error));
// What a model line adds after its manifest's members.
constexpr auto kModelStateFields = base::JsonFields(
    Key("state", &ModelState::state), OmitEmpty("job", &ModelState::job), OmitEmpty("run", &ModelState::run),
    Key("engine", &ModelState::engine), OmitEmpty("note", &ModelState::note), Key("catalog", &ModelState::catalog));
constexpr auto kStatusFields =
    base::JsonFields(Key("dir", &Status::dir), Key("enginesDir", &Status::enginesDir), Key("models", &Status::models),
                     Key("engines", &Status::engines), Key("jobs", &Status::jobs), Key("running", &Status::running),
                     Key("checkedAt", &Status::checkedAt));

}  // namespace

Json ToJSON(const Job& j) { return base::EncodeFields(j, kJobFields); }
Json ToJSON(const Plan& p) { return base::EncodeFields(p, kPlanFields); }
Json ToJSON(const Running& r) { return base::EncodeFields(r, kRunningFields); }

Json ToJSON(const ModelState& m) {
  // The manifest's keys without its own engine name, which the engine
  // record below stands for.
  Json o = Json::object();
  const Json manifest = modelstore::ToJSON(m.manifest);
  for (const auto& [key, value] : manifest.as_object()) {
    if (key != "engine") o[key] = value;
  }
  base::AppendFields(o, m, kModelStateFields);
  return o;
}

Json ToJSON(const Status& s) { return base::EncodeFields(s, kStatusFields); }

// Units are binary and the KB figure is cut, not rounded: 1536 gives "1 KB", 5242880 gives "5 MB"
// and 1610612736 gives "1.5 GB". Zero and negative sizes stand for a size nobody reported.
std::string Human(int64_t bytes) {
  if (bytes <= 0) return "size unknown";
  if (bytes < 1048576) return fmt::format("{} KB", bytes / 1024);
  if (bytes > 1073741823) return fmt::format("{:.1f} GB", static_cast<double>(bytes) / 1073741824.0);
  return fmt::format("{:.0f} MB", static_cast<double>(bytes) / 1048576.0);
}

// ---- engine replies ----

namespace {

// The common first step for both readers: the line must be a JSON object, and its "error" member,
// if present, must be null or a string. A missing, null or empty error counts as success.
Result<Json> ReplyObject(std::string_view engine, std::string_view line) {
  auto v = base::Unmarshal(line);
  if (!v || !v->is_object()) {
    return Failf("{} answered something that is not JSON: {}", engine, base::Quote(line));
  }
  const Json* err = v->find("error");
  if (err != nullptr && !err->is_null() && !err->is_string()) {
    return Failf("{} answered something that is not JSON: {}", engine, base::Quote(line));
  }
  // The engine's own words become the error as they are, unlike the shape errors above, which
  // carry the engine's name.
  if (err != nullptr && err->is_string() && !err->as_string().empty()) return Fail(Error(err->as_string()));
  return std::move(*v);
}

}  // namespace

// A missing or null text is an empty transcript rather than an error, so {} gives "" while
// {"text":5} is refused.
Result<std::string> ReadSpeechReply(std::string_view engine, std::string_view line) {
  auto v = ReplyObject(engine, line);
  if (!v) return Fail(v.error());
  const Json* text = v->find("text");
  if (text != nullptr && !text->is_null() && !text->is_string()) {
    return Failf("{} answered something that is not JSON: {}", engine, base::Quote(line));
  }
  return text != nullptr && text->is_string() ? text->as_string() : std::string();
}

// One bad row or number refuses the whole reply, so a caller gets either all the vectors or an
// error. A missing or null "dim" or "vectors" is accepted and leaves that field at its initial
// value.
Result<Embedded> ReadEmbedReply(std::string_view engine, std::string_view line) {
  auto v = ReplyObject(engine, line);
  if (!v) return Fail(v.error());
  auto bad = [&] { return Failf("{} answered something that is not JSON: {}", engine, base::Quote(line)); };
  Embedded out;
  if (const Json* dim = v->find("dim"); dim != nullptr && !dim->is_null()) {
    if (!dim->is_number()) return bad();
    const int64_t d = dim->as_int();
    // The bound comes before the narrowing below: 16777216 is the largest value let through, and
    // it fits an int.
    if (d < 0 || d > (int64_t{1} << 24)) return bad();
    out.dim = static_cast<int>(d);
  }
  if (const Json* vecs = v->find("vectors"); vecs != nullptr && !vecs->is_null()) {
    if (!vecs->is_array()) return bad();
    for (const Json& row : vecs->as_array()) {
      if (!row.is_array()) return bad();
      std::vector<float> vec;
      vec.reserve(row.size());
      for (const Json& x : row.as_array()) {
        if (!x.is_number()) return bad();
        const double d = x.as_double();
        // Written as a negated range so that NaN, which fails both comparisons, is refused too.
        // The limits lie just inside those of float, since converting a double outside them is
        // undefined behaviour.
        if (!(d >= -3.4e38 && d <= 3.4e38)) return bad();
        vec.push_back(static_cast<float>(d));
      }
      out.vectors.push_back(std::move(vec));
    }
  }
  return out;
}

// ---- the service ----

std::string EngineMark(std::string_view dir) { return "QVL_MODELS_ENGINE=" + std::string(dir); }

// cfg_ must be declared before store_ in the class: members are built in declaration order, and
// store_ reads cfg_.Dir once the parameter has been moved from. The rest fills empty settings with
// defaults before they are passed on.
Service::Service(Config cfg) : cfg_(std::move(cfg)), store_(cfg_.Dir) {
  // No record of this service names them, so nothing would ever stop
  // them; a llama-server among them also holds the port.
  if (!cfg_.Dir.empty()) {
    // Run gives this same mark to each engine it starts. It contains the models folder, so engines
    // started for another folder do not match.
    if (int ended = proc::EndMarked(EngineMark(cfg_.Dir)); ended > 0) {
      log(fmt::format("models: ended {} engine process(es) an earlier runner left running", ended));
    }
  }
  // Zero means unset here, so a configuration cannot ask for port 0.
  if (cfg_.LlamaPort == 0) cfg_.LlamaPort = kDefaultLlamaPort;
  if (cfg_.Hub.empty()) cfg_.Hub = std::string(catalog::kDefaultHub);
  if (cfg_.Registry.empty()) cfg_.Registry = catalog::DefaultRegistryURL(cfg_.Downloads);
  if (cfg_.RegistryKeys.empty()) cfg_.RegistryKeys = catalog::BuiltinKeys();
  http_ = cfg_.HTTP ? cfg_.HTTP : std::make_shared<const net::Client>();
  engines_.Dir = cfg_.EnginesDir;
  engines_.ExeDir = cfg_.ExeDir;
  engines_.ToolStore = cfg_.ToolStore;
  engines_.GitHub = cfg_.GitHub;
  // A borrowed pointer: http_ has to be set before this line, and must not be replaced while
  // engines_ is in use.
  engines_.HTTP = http_.get();
  engines_.LlamaSHA256 = cfg_.LlamaSHA256;
  engines_.Search = cfg_.Search;
  // Installs run under this context and not a caller's, so they go on after the request that began
  // them has ended; only the destructor cancels it.
  auto [life, end] = WithCancel(Context::Background());
  life_ = life;
  end_life_ = end;
  tasks_ = std::make_unique<safego::Group>();
}

// The order matters. Cancelling first lets running installs end early, and waiting for them comes
// before the final Stop because an adapter install may still restart the llama server; stopping
// first could leave that new process behind.
Service::~Service() {
  end_life_();
  (void)tasks_->Wait();
  (void)Stop("");
}

void Service::log(std::string_view line) const {
  if (cfg_.Log) {
    cfg_.Log(line);
    return;
  }
  const std::string stamp = base::FormatRFC3339(base::Time::Now());
  // A string_view need not end in a NUL, so its length goes along with the pointer.
  std::fprintf(stderr, "%s %.*s\n", stamp.c_str(), static_cast<int>(line.size()), line.data());
}

// Plan and InstallFor both resolve through here, so the plan a person confirms and the install
// that follows use the same pinned digests, registry and keys.
Result<catalog::Entry> Service::resolve(const Context& ctx, std::string_view id, std::string_view kind) {
  const catalog::RegistryTrust trust{.Keys = cfg_.RegistryKeys, .Downloads = cfg_.Downloads};
  return catalog::ResolveWithRegistry(ctx, *http_, id, kind, &cfg_.Digests, cfg_.Registry, trust);
}

std::string Service::source(const catalog::Entry& e) const {
  if (!e.URL.empty()) return HostOf(cfg_.Downloads.empty() ? e.URL : cfg_.Downloads);
  return HostOf(cfg_.Hub) + "/" + e.Repo;
}

// The match is by id alone, whatever the kind, so callers that need a certain kind check it on the
// result.
std::optional<modelstore::Manifest> Service::installed(std::string_view id) const {
  for (auto& m : store_.List()) {
    if (m.ID == id) return m;
  }
  return std::nullopt;
}

// Works out what an install would do without filing a job or downloading the model. The wording
// follows from two facts: whether bytes are left to fetch, and whether the engine is missing.
Result<Plan> Service::Plan(const Context& ctx, std::string_view id, std::string_view kind) {
  auto entry = resolve(ctx, id, kind);
  if (!entry) return Fail(entry.error());
  localmodels::Plan p{.id = entry->ID, .kind = entry->Kind};
  int64_t bytes = entry->Size;
  bool unchecked = false;
  auto [stored, here] = store_.Read(entry->Kind, entry->ID);
  // The hub is asked only when it can add something: the model is not here, its size or digest is
  // unknown, and it has no URL of its own, which would mean it does not come from the hub.
  if (!here && (bytes == 0 || entry->SHA256.empty()) && entry->URL.empty()) {
    if (auto rec = catalog::HubRecord(ctx, *http_, cfg_.Hub, entry->Repo, entry->File)) {
      if (bytes == 0) bytes = rec->Size;
      // One digest is enough for install to check the file, so the warning needs both the
      // catalog's and the hub's to be empty.
      unchecked = entry->SHA256.empty() && rec->SHA256.empty();
    }
  }
  if (here) {
    p.model = LastElement(stored.Path) + " is already here";
    // Zero steers the choice below to the wordings without a download, whatever size the catalog
    // gives.
    bytes = 0;
  } else {
    p.model = fmt::format("{} ({}) from {}", LastElement(entry->File), Human(bytes), source(*entry));
  }
  p.bytes = bytes;
  const engines::Engine eng = engines_.Find(entry->Engine);
  if (!eng.Present) p.engine = eng.Install;
  const std::string folder = store_.Folder(entry->Kind, entry->ID);
  if (bytes > 0 && p.engine.empty()) {
    p.effect = "downloads " + p.model + " into " + folder;
  } else if (bytes > 0) {
    p.effect = "downloads " + p.model + " into " + folder + ", and " + p.engine;
  } else if (!p.engine.empty()) {
    // The weights are here but the engine is not, so the sentence names the file as present and
    // then what installing the engine involves.
    p.effect = p.model + "; " + p.engine;
  } else {
    p.effect = "nothing to download: " + p.model + " and " + eng.Name + " is present";
  }
  // A file the hub gives no digest for is stored unchecked; say so before
  // the person confirms.
  if (unchecked && !here) p.effect += "; the hub gives no SHA-256 for this file, so its bytes cannot be checked";
  return p;
}

// Checks everything that can be refused at once, then files the job and returns a copy of it while
// the work goes on in the background. Asking again for an id whose job is not done returns that
// job; a finished or failed one is replaced by a new start.
Result<Job> Service::InstallFor(std::string_view id, std::string_view kind, std::string_view base_in) {
  // The limit covers only the lookup. The download runs under life_ itself and may take far
  // longer.
  auto [rctx, cancel] = WithTimeout(life_, std::chrono::seconds(20));
  auto entry = resolve(rctx, id, kind);
  cancel();
  if (!entry) return Fail(entry.error());
  std::string base(base_in);
  if (entry->Kind == catalog::kAdapter) {
    // The base named by the entry wins; the caller's fills the gap when there is none.
    if (entry->Base.empty()) entry->Base = base;
    if (entry->Base.empty()) {
      return Failf(
          "an adapter is trained for one base model: name it, `qvl models install {} --kind adapter --base <model id>`",
          entry->ID);
    }
    // Run loads an adapter only as part of starting its base, so the base has to be an installed
    // language model.
    auto b = installed(entry->Base);
    if (!b || b->Kind != catalog::kLLM) {
      return Failf("{} needs its base {} installed first: `qvl models install {}`", entry->ID, entry->Base,
                   entry->Base);
    }
    // A hex digest names the same bytes in either letter case.
    if (!entry->BaseSHA256.empty() && !base::EqualFoldASCII(entry->BaseSHA256, b->SHA256)) {
      return Failf(
          "{} was trained on the {} file with sha256 {}, and the one here is {}: an adapter on other bytes is noise; "
          "`qvl models remove {}` and install it again",
          entry->ID, entry->Base, entry->BaseSHA256, b->SHA256, entry->Base);
    }
  } else if (!base.empty()) {
    return Failf("only an adapter has a base; {} is a {} model", entry->ID, entry->Kind);
  }
  Job job;
  {
    std::lock_guard lock(mu_);
    // The check and the filing below share one lock, so two callers asking at the same moment
    // cannot both start a task for the id.
    if (auto it = jobs_.find(entry->ID); it != jobs_.end() && !it->second.done) return it->second;
    job = Job{.id = entry->ID, .kind = entry->Kind, .status = "starting", .startedAt = NowMilli()};
    // Filed before the task starts, because set ignores ids it does not find and early progress
    // would be lost.
    jobs_[entry->ID] = job;
  }
  // The entry is captured by value: the task outlives this call, and the copy carries the base
  // filled in above.
  tasks_->Go(life_, "models/install " + entry->ID, [this, e = *entry](const Context& ctx) -> Result<> {
    install(ctx, e);
    return Ok();
  });
  return job;
}

// The change runs with mu_ held, so it must not call set, finish, Stop or anything else that locks
// mu_, which would deadlock. An unknown id is ignored, since Remove may have dropped the job
// meanwhile.
void Service::set(const std::string& id, const std::function<void(Job&)>& change) {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return;
  change(it->second);
  Job& j = it->second;
  // Multiplying first keeps the integer division useful: 50 of 200 gives 5000 / 200 = 25. With no
  // total the old percent stays, and a done job keeps the 100 that finish gave it.
  if (j.total > 0 && j.status != "done") j.percent = j.completed * 100 / j.total;
}

// Each way out of install passes through here. A job left without done would make InstallFor
// return it forever instead of starting a new attempt.
void Service::finish(const std::string& id, const std::optional<Error>& err) {
  set(id, [&](Job& j) {
    j.done = true;
    j.endedAt = NowMilli();
    if (err) {
      j.status = "failed";
      j.error = err->Message();
    } else {
      j.status = "done";
      // Set outright, since the counters may say nothing: when model and engine were both here
      // already, no progress was ever reported.
      j.percent = 100;
    }
  });
}

// One mutex per engine name, made on first use, so different engines can install side by side. The
// map holds pointers, so the returned reference stays valid when later names are added.
std::mutex& Service::engineInstallLock(const std::string& name) {
  std::lock_guard lock(install_mu_);
  auto& slot = engine_installs_[name];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

// Model first, then engine, and a part already present is skipped, so a new attempt after a failed
// engine download does not fetch the weights again.
void Service::install(const Context& ctx, catalog::Entry e) {
  const std::string id = e.ID;
  // Records where the expected digest came from: the entry itself, the hub, or "none" when neither
  // has one.
  std::string verified = "catalog";
  if (e.SHA256.empty()) {
    auto rec = catalog::HubRecord(ctx, *http_, cfg_.Hub, e.Repo, e.File);
    if (!rec) return finish(id, rec.error());
    verified = rec->SHA256.empty() ? "none" : "hub";
    e.Size = rec->Size;
    e.SHA256 = rec->SHA256;
  }
  if (auto [m, here] = store_.Read(e.Kind, e.ID); !here) {
    set(id, [&](Job& j) {
      j.status = "downloading model";
      j.what = fmt::format("{} ({}) from {}", LastElement(e.File), Human(e.Size), source(e));
      j.total = e.Size;
    });
    const std::string url = !e.URL.empty() ? e.URL : catalog::FileURL(cfg_.Hub, e.Repo, e.File);
    const std::string path = store_.Path(e);
    // The digest is passed even when empty, in which case there is nothing to compare the bytes
    // with; the call returns the digest of the file either way.
    auto sum = modelstore::Download(ctx, *http_, url, path, e.SHA256, e.Size,
                                    [&](int64_t so_far, int64_t total, bool resumed) {
                                      set(id, [&](Job& j) {
                                        j.completed = so_far;
                                        j.resumed = resumed;
                                        if (total > 0) j.total = total;
                                        // All bytes are in but Download has not returned yet; this
                                        // status covers that wait.
                                        if (j.total > 0 && j.completed >= j.total) j.status = "verifying";
                                      });
                                    });
    if (!sum) return finish(id, sum.error());
    modelstore::Manifest man = modelstore::Described(e);
    // The digest Download returned, so even a file nobody vouched for has one on record. Adapters
    // are matched to their base by it.
    man.SHA256 = *sum;
    man.Verified = verified;
    man.Base = e.Base;
    man.Path = path;
    man.InstalledAt = base::FormatRFC3339(base::Time::Now());
    if (auto info = base::Stat(path)) man.Size = info->size;
    if (e.Kind == catalog::kAdapter) {
      // Ties the adapter to the base bytes present now, so that adaptersFor can tell when the base
      // has since been replaced by a different file.
      if (auto b = installed(e.Base)) man.BaseSHA256 = b->SHA256;
    }
    // Reached only after a successful download, so a failed one leaves no manifest.
    if (auto w = store_.Write(man); !w) return finish(id, w.error());
  }
  if (engines::Engine eng = engines_.Find(e.Engine); !eng.Present) {
    set(id, [&](Job& j) {
      j.status = "downloading engine";
      j.what = eng.Install;
      // The counters still hold the model's figures, and set leaves percent alone while total is
      // 0, so all three are cleared by hand.
      j.completed = 0;
      j.total = 0;
      j.percent = 0;
    });
    // Two models may share an engine; the second job waits here instead of installing into the
    // same place at the same time.
    std::lock_guard one_install(engineInstallLock(e.Engine));
    auto got = engines_.Install(ctx, e.Engine, [&](const std::string& label, int64_t so_far, int64_t total, bool) {
      set(id, [&](Job& j) {
        j.what = label;
        j.completed = so_far;
        j.total = total;
      });
    });
    if (!got) return finish(id, got.error());
  }
  finish(id, std::nullopt);
  // Comes after finish, so the job counts as done even if the restart fails, which is only logged.
  if (e.Kind == catalog::kAdapter) restartLlama(e.Base);
}

// The llama server gets its adapters when it starts, so a new one takes effect only through a
// restart. If the base is not running nothing is done, as its next Run picks the adapter up.
void Service::restartLlama(const std::string& base) {
  {
    // Held only for the look: Stop and Run below lock mu_ themselves, and the mutex is not
    // recursive.
    std::lock_guard lock(mu_);
    auto it = procs_.find(catalog::kLLM);
    if (it == procs_.end() || it->second->Id() != base || it->second->Exited()) return;
  }
  (void)Stop(base);
  if (auto r = Run(life_, base); !r) log(fmt::format("models: restart {} with its new adapter: {}", base, r.error().Message()));
}

// The two lists run in parallel: ids[i] names the adapter at paths[i].
std::pair<std::vector<std::string>, std::vector<std::string>> Service::adaptersFor(const modelstore::Manifest& base) {
  std::vector<std::string> ids, paths;
  for (const auto& m : store_.List()) {
    if (m.Kind != catalog::kAdapter || m.Base != base.ID) continue;
    // Adapters that recorded no base digest are loaded without this comparison; hex case is
    // ignored.
    if (!m.BaseSHA256.empty() && !base::EqualFoldASCII(m.BaseSHA256, base.SHA256)) {
      log(fmt::format("models: adapter {} was installed for other bytes of {}; not loaded", m.ID, base.ID));
      continue;
    }
    ids.push_back(m.ID);
    paths.push_back(m.Path);
  }
  return {ids, paths};
}

// A process that has exited is reported as "failed" with its failure text for as long as it stays
// in procs_.
Running Service::running(const engineproc::Proc& p) const {
  Running r{.id = p.Id(),
            .kind = std::string(engineproc::KindName(p.GetKind())),
            .engine = p.Engine(),
            .pid = p.Pid(),
            .endpoint = p.Endpoint(),
            .state = "running",
            .since = p.Since().UnixMilli(),
            .lastSeen = NowMilli(),
            .error = ""};
  if (p.Exited()) {
    r.state = "failed";
    r.error = p.Failure();
  }
  return r;
}

// Refuses what cannot run, then replaces whatever process of this kind is filed. The start lock is
// taken before mu_ and held to the end, while mu_ is taken only briefly, so other calls are
// answered during a slow start.
Result<Running> Service::Run(const Context& ctx, std::string_view id_in) {
  const std::string id(id_in);
  auto m = installed(id);
  if (!m) {
    if (catalog::IsCatalogID(id)) return Failf("{} is not installed yet: `qvl models install {}`", id, id);
    return Failf("{} is not installed", id);
  }
  if (m->Kind == catalog::kAdapter) return Failf("{} is an adapter: it runs inside its base, `qvl models run {}`", id, m->Base);
  if (m->Kind != catalog::kLLM && m->Kind != catalog::kEmbed && m->Kind != catalog::kSpeech) {
    return Failf("{} is a model of kind {}, which no engine here runs", id, base::Quote(m->Kind));
  }
  const std::string engine_name = m->Engine.empty() ? catalog::EngineOf(m->Kind) : m->Engine;
  const engines::Engine eng = engines_.Find(engine_name);
  if (!eng.Present) {
    const Sentinel& reason = engine_name == "llama-server" && !engines_.LlamaBuildPinned() ? engineproc::ErrEngineNoBuild
                                                                                          : engineproc::ErrEngineMissing;
    return Fail(engineproc::EngineError(
        reason, fmt::format("{} needs {}, which is not on this machine: {}", id, engine_name, eng.Install)));
  }
  // One start of a kind at a time: the later caller finds the engine the
  // earlier one filed.
  std::lock_guard one_start(start_mu_[KindIndex(m->Kind)]);
  ProcPtr old;
  {
    std::lock_guard lock(mu_);
    auto it = procs_.find(m->Kind);
    if (it != procs_.end()) {
      // A live engine with the same model is returned as it is, without reloading. That is why
      // restartLlama has to call Stop before Run.
      if (it->second->Id() == id && !it->second->Exited()) return running(*it->second);
      old = std::move(it->second);
      procs_.erase(it);
    }
  }
  // The old engine ends before the new one starts, since the llama server reuses one fixed port.
  // mu_ is free by now, so Status need not wait for the process to end.
  if (old) old->Stop();

  engineproc::Started st;
  std::vector<std::string> adapter_ids;
  if (m->Kind == catalog::kLLM) {
    auto [ids, paths] = adaptersFor(*m);
    adapter_ids = std::move(ids);
    st = engineproc::StartLlama(ctx, eng.Bin, m->Path, cfg_.LlamaPort, cfg_.GPU, id, paths, cfg_.Llama,
                                {EngineMark(cfg_.Dir)});
    // Set before the process is filed, so LlamaAdapters, which reads it under mu_, cannot see it
    // half written.
    if (st.proc) st.proc->adapters = adapter_ids;
  } else if (m->Kind == catalog::kEmbed) {
    st = engineproc::StartSidecar(eng.Bin, {}, {"QVL_EMBED_MODEL=" + m->Path, EngineMark(cfg_.Dir)}, id,
                                  engineproc::Kind::kEmbed, engine_name);
    if (!st.err && st.proc) {
      // A short query proves that the model answers before Run reports success. The process is not
      // in procs_ yet, so it is handed over directly.
      if (auto warm = embedWith(ctx, *st.proc, "query", {"ok"}); !warm) {
        st.proc->Stop();
        st.err = warm.error();
      }
    }
  } else {
    st = engineproc::StartSidecar(eng.Bin, {m->Path}, {EngineMark(cfg_.Dir)}, id, engineproc::Kind::kSpeech,
                                  engine_name);
  }
  if (st.err) {
    log(fmt::format("models: {} could not run {}: {}", engine_name, id, st.err->Message()));
    if (st.proc) {
      std::lock_guard lock(mu_);
      // A process that failed to start is filed too, so that Status can show its failure text
      // after this call has returned the error.
      procs_[m->Kind] = st.proc;
    }
    return Fail(*st.err);
  }
  {
    std::lock_guard lock(mu_);
    procs_[m->Kind] = st.proc;
  }
  log(fmt::format("models: {} running {} ({}, pid {})", engine_name, id, m->Path, st.proc->Pid()));
  return running(*st.proc);
}

// An empty id takes every process. The entries leave the map under the lock and are stopped after
// it is released. The result says whether something was filed, which includes an engine that had
// already exited.
bool Service::Stop(std::string_view id) {
  std::vector<ProcPtr> taken;
  {
    std::lock_guard lock(mu_);
    for (auto it = procs_.begin(); it != procs_.end();) {
      if (id.empty() || it->second->Id() == id) {
        taken.push_back(std::move(it->second));
        it = procs_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& p : taken) p->Stop();
  return !taken.empty();
}

Result<> Service::Remove(std::string_view id_in) {
  const std::string id(id_in);
  auto m = installed(id);
  if (!m) return Failf("{} is not installed", id);
  (void)Stop(id);
  {
    std::lock_guard lock(mu_);
    // Status adds a line for each job whose id is neither installed nor in the catalog, so a
    // leftover job would keep a removed model in the list.
    jobs_.erase(id);
  }
  return store_.Remove(m->Kind, id);
}

// The shared pointer is copied under mu_ and the question asked without it. If Stop or Run takes
// the process out meanwhile, this copy keeps the object alive until the answer or error is in.
Result<std::string> Service::Transcribe(const Context& ctx, std::string_view pcm, int64_t rate, int64_t channels) {
  ProcPtr p;
  {
    std::lock_guard lock(mu_);
    if (auto it = procs_.find(catalog::kSpeech); it != procs_.end()) p = it->second;
  }
  if (!p || p->Exited()) return Failf("no speech model is running: `qvl models run whisper-tiny`");
  Json req = Json::object();
  // Zero channels means the caller did not say, and counts as mono.
  req["channels"] = channels == 0 ? int64_t{1} : channels;
  req["pcm"] = std::string(pcm);
  req["rate"] = rate;
  auto line = p->Ask(ctx, base::Marshal(req), std::chrono::seconds(120));
  if (!line) return Fail(line.error());
  return ReadSpeechReply(p->Engine(), *line);
}

// Takes the process as an argument rather than looking it up, so Run can use it on an engine not
// filed yet. Here kind describes the texts, such as "query", and not the model.
Result<Embedded> Service::embedWith(const Context& ctx, engineproc::Proc& p, std::string_view kind,
                                    const std::vector<std::string>& texts) {
  Json req = Json::object();
  req["kind"] = std::string(kind);
  Json list = Json::array();
  for (const auto& t : texts) list.as_array().emplace_back(t);
  req["texts"] = std::move(list);
  auto line = p.Ask(ctx, base::Marshal(req), std::chrono::seconds(60));
  if (!line) return Fail(line.error());
  return ReadEmbedReply(p.Engine(), *line);
}

// Finds the process the same way as Transcribe, so a request during a start or after an exit gets
// an error instead of waiting.
Result<Embedded> Service::Embed(const Context& ctx, std::string_view kind, const std::vector<std::string>& texts) {
  ProcPtr p;
  {
    std::lock_guard lock(mu_);
    if (auto it = procs_.find(catalog::kEmbed); it != procs_.end()) p = it->second;
  }
  if (!p || p->Exited()) return Failf("no embedding model is running: `qvl models run e5-small`");
  return embedWith(ctx, *p, kind, texts);
}

// Probes the llama server once and ends it on a single miss. The process stays in procs_, so
// Status goes on showing it as failed until a Run or Stop takes it out.
void Service::Tick(const Context& ctx) {
  ProcPtr p;
  {
    std::lock_guard lock(mu_);
    if (auto it = procs_.find(catalog::kLLM); it != procs_.end()) p = it->second;
  }
  // An engine that has already ended is left alone, which also keeps the note below from being
  // added again on later ticks.
  if (!p || p->Exited()) return;
  if (engineproc::LlamaHealthy(ctx, p->Endpoint(), std::chrono::seconds(2))) return;
  if (ctx.Done()) return;  // shutting down is no verdict on the engine
  // The note goes in once the engine has ended and its last words are in,
  // so that it is the last line of the failure text.
  const std::string at = base::FormatRFC3339(base::Time::Now());
  p->Stop();
  // On a loaded machine the engine's last words can still be on their way
  // when its end is seen.
  (void)p->WaitStderrEnd(std::chrono::seconds(10));
  p->Stderr().Write("\n/health stopped answering at " + at + "\n");
}

// Returns copies, and the engine may end right after, so callers must still expect the endpoint
// not to answer.
std::optional<Service::LlamaAt> Service::LlamaEndpoint() {
  std::lock_guard lock(mu_);
  auto it = procs_.find(catalog::kLLM);
  if (it == procs_.end() || it->second->Exited()) return std::nullopt;
  return LlamaAt{.endpoint = it->second->Endpoint(), .id = it->second->Id()};
}

// The adapters given to the running server at its start, which can differ from those installed
// now.
std::vector<std::string> Service::LlamaAdapters() {
  std::lock_guard lock(mu_);
  auto it = procs_.find(catalog::kLLM);
  if (it == procs_.end() || it->second->Exited()) return {};
  return it->second->adapters;
}

// Collects the engines, copies jobs and processes, then builds one line per model from the store,
// the catalog and the jobs, in that order. The first source to name an id wins. A second pass adds
// job, engine and run state to each line.
Status Service::Status() {
  localmodels::Status s;
  s.checkedAt = NowMilli();
  s.dir = cfg_.Dir;
  s.enginesDir = cfg_.EnginesDir;
  for (std::string_view name : kEngineNames) s.engines[std::string(name)] = engines_.Find(name);
  std::map<std::string, Job, std::less<>> jobs;
  std::map<std::string, Running, std::less<>> by_id;
  {
    // Jobs and processes are copied under one lock so that they belong to the same moment; the
    // joining below works on the copies.
    std::lock_guard lock(mu_);
    for (const auto& [id, j] : jobs_) {
      jobs[id] = j;
      s.jobs.push_back(j);
    }
    for (const auto& [kind, p] : procs_) {
      Running r = running(*p);
      s.running[kind] = r;
      by_id[p->Id()] = r;
    }
  }
  std::stable_sort(s.jobs.begin(), s.jobs.end(), [](const Job& a, const Job& b) { return a.startedAt > b.startedAt; });

  std::set<std::string, std::less<>> listed;
  for (auto& m : store_.List()) {
    ModelState line{.manifest = m, .state = m.Path.empty() ? "absent" : "installed"};
    listed.insert(m.ID);
    s.models.push_back(std::move(line));
  }
  for (const auto& e : catalog::Catalog()) {
    if (listed.contains(e.ID)) continue;
    listed.insert(e.ID);
    modelstore::Manifest m = modelstore::Described(e);
    m.Size = e.Size;
    m.SHA256 = e.SHA256;
    s.models.push_back(ModelState{.manifest = std::move(m), .state = "absent"});
  }
  // Covers ids known only from a job, for instance a model outside the catalog whose first
  // download is under way or has failed.
  for (const auto& [id, j] : jobs) {
    if (listed.contains(id)) continue;
    listed.insert(id);
    modelstore::Manifest m;
    m.ID = id;
    m.Kind = j.kind;
    m.Label = id;
    m.Engine = catalog::EngineOf(j.kind);
    s.models.push_back(ModelState{.manifest = std::move(m), .state = "absent"});
  }
  for (auto& line : s.models) {
    const std::string& id = line.manifest.ID;
    if (catalog::IsCatalogID(id)) {
      line.catalog = true;
      for (const auto& e : catalog::Catalog()) {
        if (e.ID == id) line.note = e.Note;
      }
    }
    const std::string name = line.manifest.Engine.empty() ? catalog::EngineOf(line.manifest.Kind) : line.manifest.Engine;
    if (auto it = s.engines.find(name); it != s.engines.end()) line.engine = it->second;
    if (auto it = jobs.find(id); it != jobs.end()) {
      line.job = it->second;
      if (!it->second.done) {
        line.state = "downloading";
      } else if (!it->second.error.empty() && line.manifest.Path.empty()) {
        // Only for a model without a file: if the weights are here and just the engine download
        // failed, the line stays "installed" and its job carries the error.
        line.state = "failed";
      }
    }
    if (auto it = by_id.find(id); it != by_id.end()) {
      line.run = it->second;
      // Set last, so the process outranks the job: a model that runs while a job for it is open
      // shows "running".
      line.state = it->second.state;
    }
  }
  // Stable, so within a kind the installed models stay ahead of the catalog's, and those ahead of
  // the ones known only from jobs.
  std::stable_sort(s.models.begin(), s.models.end(), [](const ModelState& a, const ModelState& b) {
    return KindRank(a.manifest.Kind) < KindRank(b.manifest.Kind);
  });
  return s;
}

}  // namespace qvl::localmodels
