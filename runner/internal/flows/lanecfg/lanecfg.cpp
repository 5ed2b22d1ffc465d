/*
 * Reads the lane configuration from a file or from environment variables, checks it, and builds a
 * registry that routes work to one executor per lane. Load picks the source, Validate gathers the
 * problems visible in the configuration alone, and BuildWith adds the checks on API keys before it
 * creates an executor and registers its offer with the router. LoadRegistry runs that path with
 * queues kept in files. PrintLanes runs it with queues in memory and writes the lane table, or the
 * exposure of a graph read from its input.
 */
#include "runner/internal/flows/lanecfg/lanecfg.hpp"

#include <fmt/format.h>

#include <istream>
#include <ostream>

#include "core/model/strict.hpp"
#include "platform/base/files.hpp"
#include "platform/base/json_map.hpp"
#include "platform/base/saturate.hpp"
#include "platform/base/text.hpp"
#include "core/schema/schema.hpp"
#include "platform/net/loopback.hpp"
#include "platform/proc/childenv.hpp"
#include "platform/proc/proc.hpp"
#include "runner/internal/foundation/egress/egress.hpp"
#include "runner/internal/foundation/zones/zones.hpp"

namespace qvl::lanecfg {
namespace {

// Validate and BuildWith both branch on these names, so a new driver needs an arm in each.
constexpr std::string_view kHuman = "human";
constexpr std::string_view kCommand = "command";
constexpr std::string_view kOpenAIHTTP = "openai-http";

// The longest lane file read: a configuration is a few lanes.
constexpr size_t kMaxConfigBytes = 1 << 20;

// An empty function stands for the process environment; passing one lets a caller supply its own
// variables.
std::string Env(const Getenv& getenv, std::string_view name) {
  return getenv ? getenv(name) : proc::Getenv(name);
}

// Pieces are trimmed and blank ones dropped, so "a, ,b" gives a and b.
std::vector<std::string> SplitList(std::string_view value) {
  std::vector<std::string> out;
  for (const std::string& piece : base::Split(value, ",")) {
    if (std::string t = base::TrimSpace(piece); !t.empty()) out.push_back(std::move(t));
  }
  return out;
}

}  // namespace

// The key names must agree with those ToJSON writes, or a written configuration could not be read
// back.
Result<> FromJSON(const base::Json& v, Lane& l) {
  base::ObjectMapper m(v, "Lane", model::strict::kRules);
  m.Map("id", l.id).Map("effects", l.effects).Map("classes", l.classes).Map("egress", l.egress);
  m.Map("where", l.where).Map("driver", l.driver).Map("endpoint", l.endpoint).Map("model", l.model);
  m.Map("apiKeyEnv", l.apiKeyEnv).Map("command", l.command).Map("timeoutSeconds", l.timeoutSeconds);
  m.Map("who", l.who);
  return m.Done();
}

Result<> FromJSON(const base::Json& v, Config& c) {
  base::ObjectMapper m(v, "Config", model::strict::kRules);
  m.Map("name", c.name).Map("prefer", c.prefer).Map("denyEgress", c.denyEgress).Map("lanes", c.lanes);
  return m.Done();
}

// id, effects and driver are written even when empty; the other members appear only when they
// differ from their defaults.
base::Json ToJSON(const Lane& l) {
  base::Json o = base::Json::object();
  o["id"] = l.id;
  // A null list is written as null, which keeps it distinct from an empty one.
  o["effects"] = l.effects.IsNull() ? base::Json() : base::Json(std::vector<std::string>(l.effects));
  if (!l.classes.empty()) o["classes"] = l.classes;
  if (l.egress) o["egress"] = true;
  if (!l.where.empty()) o["where"] = l.where;
  o["driver"] = l.driver;
  if (!l.endpoint.empty()) o["endpoint"] = l.endpoint;
  if (!l.model.empty()) o["model"] = l.model;
  if (!l.apiKeyEnv.empty()) o["apiKeyEnv"] = l.apiKeyEnv;
  if (!l.command.empty()) o["command"] = l.command;
  if (l.timeoutSeconds != 0) o["timeoutSeconds"] = l.timeoutSeconds;
  if (!l.who.empty()) o["who"] = l.who;
  return o;
}

base::Json ToJSON(const Config& c) {
  base::Json o = base::Json::object();
  if (!c.name.empty()) o["name"] = c.name;
  if (!c.prefer.empty()) o["prefer"] = c.prefer;
  if (c.denyEgress) o["denyEgress"] = true;
  base::Json list = base::Json::array();
  // Written as an array even when there are no lanes, so lanes is present in the output either
  // way.
  for (const Lane& l : c.lanes) list.push_back(ToJSON(l));
  o["lanes"] = std::move(list);
  return o;
}

// Copies just what routing looks at. Driver, endpoint, command and the name of the key variable
// stay behind in the configuration.
std::vector<lane::Offer> Config::Offers() const {
  std::vector<lane::Offer> out;
  out.reserve(lanes.size());
  for (const Lane& l : lanes) {
    out.push_back(lane::Offer{.id = l.id, .effects = l.effects, .classes = l.classes, .egress = l.egress,
                              .where = l.where});
  }
  return out;
}

lane::Preference Config::Preference() const {
  return lane::Preference{.prefer = prefer.empty() ? "local" : prefer, .denyEgress = denyEgress};
}

// Returns every problem found instead of stopping at the first; an empty list means the
// configuration passes. The registry's own laws come first, then those of each driver. Nothing
// here reads the environment, so the checks on API keys are left to BuildWith.
std::vector<std::string> Config::Validate() const {
  lane::Registry table{.name = name, .prefer = prefer, .denyEgress = denyEgress, .lanes = Offers()};
  std::vector<std::string> problems = lane::ValidateRegistry(table);
  for (size_t i = 0; i < lanes.size(); ++i) {
    const Lane& l = lanes[i];
    // Names a lane by position as well as id, as in "lanes[0] on-device-model", so one with an
    // empty or repeated id can still be found.
    const std::string label = fmt::format("lanes[{}] {}", i, l.id);
    if (l.driver.empty()) {
      problems.push_back(
          fmt::format("{}: driver is required ({}, {}, {})", label, kOpenAIHTTP, kCommand, kHuman));
    } else if (l.driver == kHuman) {
      if (base::TrimSpace(l.who).empty()) {
        problems.push_back(fmt::format("{}: driver {} needs who it is (shown by the approval queue)", label, kHuman));
      }
      if (l.classes.empty()) {
        problems.push_back(fmt::format(
            "{}: driver {} must declare the classes it covers — a person covering nothing unblocks nothing", label,
            kHuman));
      }
      // One effect equal to human.approval is enough; others may stand beside it.
      bool gate = false;
      for (const std::string& e : l.effects) gate = gate || e == "human.approval";
      if (!gate) {
        problems.push_back(fmt::format("{}: driver {} must cover {} — a person is a gate, not a substitute for a model",
                                       label, kHuman, "human.approval"));
      }
    } else if (l.driver == kCommand) {
      if (l.command.empty()) problems.push_back(fmt::format("{}: driver {} needs a command", label, kCommand));
    } else if (l.driver == kOpenAIHTTP) {
      if (base::TrimSpace(l.endpoint).empty()) {
        problems.push_back(fmt::format("{}: driver {} needs an endpoint", label, kOpenAIHTTP));
      }
      if (base::TrimSpace(l.model).empty()) {
        problems.push_back(
            fmt::format("{}: driver {} needs a model id (the ANSWER to the block's class)", label, kOpenAIHTTP));
      }
    } else {
      problems.push_back(fmt::format("{}: unknown driver {}", label, l.driver));
    }
    // This and the timeout check apply to any driver, an unknown one included.
    if (l.egress && base::TrimSpace(l.where).empty()) {
      problems.push_back(fmt::format("{}: a lane that leaves this machine must name where it goes", label));
    }
    if (l.timeoutSeconds < 0) {
      problems.push_back(fmt::format("{}: timeoutSeconds must be 0 (the driver's own limit) or more, not {}", label,
                                     l.timeoutSeconds));
    }
  }
  return problems;
}

Result<Config> ParseConfig(std::string_view data) {
  return model::strict::ParseDocument<Config>(data, "lane config");
}

// With none of the deciding variables set the result has no lanes, which LoadRegistry turns into a
// null registry.
Config DefaultConfig(const Getenv& getenv) {
  // A variable holding only blanks counts as unset and gives the fallback.
  auto value = [&](std::string_view name, std::string_view fallback) {
    std::string v = base::TrimSpace(Env(getenv, name));
    return v.empty() ? std::string(fallback) : v;
  };
  Config cfg;
  const std::string local_url = base::TrimSpace(Env(getenv, "LOCAL_LLM_URL"));
  const std::string local_model_raw = Env(getenv, "LOCAL_LLM_MODEL");
  // Either variable is enough, and the other takes its default: a URL alone gets the model
  // llama3.1, a model alone gets the endpoint on port 11434 of this machine.
  if (!local_url.empty() || !local_model_raw.empty()) {
    cfg.lanes.push_back(Lane{.id = "on-device-model",
                             .effects = model::List<std::string>{"llm.infer"},
                             .classes = SplitList(value("LOCAL_LLM_CLASSES", "classify,reasoning,summarize")),
                             .where = "this machine",
                             .driver = std::string(kOpenAIHTTP),
                             .endpoint = value("LOCAL_LLM_URL", "http://127.0.0.1:11434/v1"),
                             .model = value("LOCAL_LLM_MODEL", "llama3.1")});
  }
  // Only the URL brings this lane into being, as there is no default address for it. apiKeyEnv
  // holds the name of a variable, not the key, which BuildWith looks up later.
  if (const std::string cloud_url = base::TrimSpace(Env(getenv, "CLOUD_LLM_URL")); !cloud_url.empty()) {
    cfg.lanes.push_back(Lane{.id = "shared-service",
                             .effects = model::List<std::string>{"llm.infer"},
                             .classes = SplitList(value("CLOUD_LLM_CLASSES", "classify,reasoning,summarize,vision")),
                             .egress = true,
                             .where = value("CLOUD_LLM_WHERE", "a shared service"),
                             .driver = std::string(kOpenAIHTTP),
                             .endpoint = cloud_url,
                             .model = value("CLOUD_LLM_MODEL", "unset"),
                             .apiKeyEnv = value("CLOUD_LLM_KEY_ENV", "CLOUD_LLM_API_KEY")});
  }
  return cfg;
}

// A named file replaces the lanes from the environment entirely. If it cannot be read or parsed,
// that is an error and not a reason to fall back to them.
Result<Config> Load(const Getenv& getenv) {
  const std::string file = base::TrimSpace(Env(getenv, "LANES_FILE"));
  if (file.empty()) return DefaultConfig(getenv);
  auto data = base::ReadFileLimit(file, kMaxConfigBytes);
  if (!data) return Fail(Wrap(data.error(), "lane config"));
  // YAML is first turned into JSON text, so both formats go through the same strict parser. A file
  // with any other ending is taken as JSON.
  if (base::HasSuffix(file, ".yaml") || base::HasSuffix(file, ".yml")) {
    auto json = schema::NormaliseYAML(*data);
    if (!json) return Fail(Wrap(json.error(), "lane config does not parse"));
    return ParseConfig(*json);
  }
  return ParseConfig(*data);
}

std::vector<lane::Exposure> Registry::Map(const model::BlockGraph& graph) const {
  const lane::Preference p = Preference();
  return lane::Map(graph, Offers(), p.prefer, p.denyEgress);
}

// The argument has been moved from by the time the router is made, so the preference comes from
// cfg_, which must be declared before router_.
Registry::Registry(Config cfg)
    : cfg_(std::move(cfg)), router_(std::make_shared<lane::ClassRouter>(cfg_.Preference())) {}

namespace {

// Whether the runner keeps `name` from its children: its own credentials
// and the markers of an enclosing agent session.
bool StrippedName(std::string_view name) {
  // Strips a one-entry environment and sees whether anything is left, so the list of withheld
  // names lives only in childenv.
  return proc::childenv::Strip({std::string(name) + "=x"}).empty();
}

bool PlainHTTPElsewhere(std::string_view endpoint) {
  const std::string e = base::ToLower(base::TrimSpace(endpoint));
  return base::HasPrefix(e, "http://") && !net::IsLoopbackURL(e);
}

// Whether block inputs may leave the machine now: they may come from any
// folder, so the strictest zone in use decides, as code leaving it.
Result<> MayLeave() {
  // Zone and mode are looked up on each call, not when the lane is built, so a change takes effect
  // without a new registry. Any verdict other than kAllow refuses.
  const std::string zone = zones::Strictest();
  const std::string_view verdict = egress::Judge(egress::kCode, zone, zones::Mode());
  if (verdict == egress::kAllow) return Ok();
  return Failf("block inputs may not leave this machine: the {} zone keeps them here", zone);
}

}  // namespace

// Checks everything first and builds afterwards, so a bad configuration yields one error listing
// all its problems, and no queue or executor has been made by then.
Result<std::shared_ptr<const Registry>> BuildWith(Config cfg, const Getenv& getenv, execlanes::UsageHook usage,
                                                  const QueueStoreMaker& stores, FailureHook on_failure) {
  std::vector<std::string> problems = cfg.Validate();
  for (size_t i = 0; i < cfg.lanes.size(); ++i) {
    const Lane& l = cfg.lanes[i];
    // The key rules concern only the driver that sends a key, and only when a variable is named
    // for it.
    if (l.driver != kOpenAIHTTP || l.apiKeyEnv.empty()) continue;
    const std::string label = fmt::format("lanes[{}] {}", i, l.id);
    // Judged by name alone, before the variable is read, so it is refused even when unset.
    if (StrippedName(l.apiKeyEnv)) {
      problems.push_back(fmt::format("{}: apiKeyEnv {} names one of the runner's own credentials, which never leave it",
                                     label, l.apiKeyEnv));
    } else if (!Env(getenv, l.apiKeyEnv).empty() && PlainHTTPElsewhere(l.endpoint)) {
      problems.push_back(fmt::format("{}: an API key is never sent over plain http to another machine ({}); use https",
                                     label, net::URLHost(base::TrimSpace(l.endpoint))));
    }
  }
  if (!problems.empty()) return Failf("lane config violates its laws:\n  {}", base::Join(problems, "\n  "));

  auto reg = std::shared_ptr<Registry>(new Registry(std::move(cfg)));
  // cfg was moved into the registry above, so the loop must read the registry's own lanes.
  for (const Lane& l : reg->cfg_.lanes) {
    std::shared_ptr<port::ClassExecutor> exec;
    if (l.driver == kHuman) {
      // No maker, or a maker that returns null, leaves the lane with a queue held in memory.
      std::shared_ptr<execlanes::QueueStore> store = stores ? stores(l.id) : nullptr;
      auto queue = store ? execlanes::NewPersistentQueue(std::move(store), on_failure)
                         : std::make_shared<execlanes::Queue>();
      // The registry and the executor share one queue object, so a decision made through either is
      // seen by the other.
      reg->queues_[l.id] = queue;
      auto h = std::make_shared<execlanes::Human>();
      h->LaneID = l.id;
      h->Who = l.who;
      h->Decide = queue;
      exec = std::move(h);
    } else if (l.driver == kCommand) {
      auto c = std::make_shared<execlanes::Command>();
      c->LaneID = l.id;
      c->Argv = l.command;
      // Zero stays zero and means the driver's own limit; negative values were refused by
      // Validate.
      c->Timeout = base::DurationOf(l.timeoutSeconds, std::chrono::seconds(1));
      c->OnUsage = usage;
      // Only lanes that declare egress get this check; for the others the hook is not set here.
      if (l.egress) c->MayLeave = MayLeave;
      exec = std::move(c);
    } else if (l.driver == kOpenAIHTTP) {
      auto m = std::make_shared<execlanes::HTTPModel>();
      m->LaneID = l.id;
      m->Endpoint = l.endpoint;
      m->Model = l.model;
      // The key is read once, while building, so a changed variable takes effect only in a new
      // registry.
      m->APIKey = l.apiKeyEnv.empty() ? std::string() : Env(getenv, l.apiKeyEnv);
      m->Timeout = base::DurationOf(l.timeoutSeconds, std::chrono::seconds(1));
      m->OnUsage = usage;
      if (l.egress) m->MayLeave = MayLeave;
      exec = std::move(m);
    } else {
      // Validate has already refused unknown names. This arm catches a driver that was added there
      // but not here, before a null executor could be registered.
      return Failf("lane {}: unknown driver {}", l.id, base::Quote(l.driver));
    }
    const lane::Offer offer{.id = l.id, .effects = l.effects, .classes = l.classes, .egress = l.egress,
                            .where = l.where};
    // A refused offer ends the build, and the half-filled registry is released with its last
    // pointer.
    if (auto r = reg->router_->Register(offer, std::move(exec)); !r) return Fail(r.error());
  }
  return std::shared_ptr<const Registry>(std::move(reg));
}

// Having no lanes is a success with a null pointer, so callers must test the pointer as well as
// the result.
Result<std::shared_ptr<const Registry>> LoadRegistry(const Getenv& getenv, FailureHook on_failure,
                                                     FailureHook in_memory) {
  auto cfg = Load(getenv);
  if (!cfg) return Fail(cfg.error());
  if (cfg->lanes.empty()) return std::shared_ptr<const Registry>();
  QueueStoreMaker files = [in_memory = std::move(in_memory)](
                              std::string_view id) -> std::shared_ptr<execlanes::QueueStore> {
    auto path = execlanes::DefaultQueuePath(id);
    if (!path) {
      // Having no path for the queue file does not fail the load: the hook is told why, and the
      // null store makes BuildWith use a queue in memory.
      if (in_memory) in_memory(path.error());
      return nullptr;
    }
    return std::make_shared<execlanes::FileQueueStore>(*path);
  };
  return BuildWith(std::move(*cfg), getenv, nullptr, files, std::move(on_failure));
}

// The configuration is loaded and checked before any input is read, so its errors come first.
// Blank input prints the lane table, anything else must be a block graph.
Result<> PrintLanes(std::istream& in, std::ostream& out, const Getenv& getenv) {
  auto cfg = Load(getenv);
  if (!cfg) return Fail(cfg.error());
  // No store maker is passed, so listing the lanes opens no queue files.
  auto view = BuildWith(std::move(*cfg), getenv);
  if (!view) return Fail(view.error());
  constexpr size_t kMaxInput = size_t{8} << 20;
  std::string data;
  char buf[64 * 1024];
  // The count decides, not the stream state, because a short last read sets the fail bit yet still
  // delivers bytes: 70000 bytes arrive as 65536, then 4464, then none.
  while (data.size() < kMaxInput && in.read(buf, sizeof buf).gcount() > 0) {
    data.append(buf, static_cast<size_t>(in.gcount()));
  }
  // Reaching the end also sets the fail bit, so only bad() tells a real read error.
  if (in.bad()) return Failf("read stdin: input error");
  if (data.size() > kMaxInput) data.resize(kMaxInput);
  base::Json doc;
  if (!base::TrimSpace(data).empty()) {
    auto graph = model::DecodeGraph(data);
    if (!graph) return Fail(Wrap(graph.error(), "stdin is not a block graph"));
    doc = lane::ToJSON((*view)->Map(*graph));
  } else {
    const lane::Preference p = (*view)->Preference();
    base::Json offers = base::Json::array();
    for (const lane::Offer& o : (*view)->Offers()) offers.push_back(lane::ToJSON(o));
    doc = base::Json::object();
    doc["denyEgress"] = p.denyEgress;
    doc["lanes"] = std::move(offers);
    doc["prefer"] = p.prefer;
  }
  out << base::MarshalIndent(doc) << "\n";
  out.flush();
  // Tested after the flush, since a failed write may not show until the buffer is sent.
  if (!out) return Failf("write stdout: output error");
  return Ok();
}

}  // namespace qvl::lanecfg
