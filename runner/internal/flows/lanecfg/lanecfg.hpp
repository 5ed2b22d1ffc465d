// The runner's lane configuration: which capability lanes the runner offers
// the blocks it places (a model server on this machine, a shared model
// service, configured commands, people who approve), read from the file
// LANES_FILE names or made from the environment, and its laws.
//
//   auto cfg = lanecfg::Load(getenv_fn);           // LANES_FILE, else the defaults
//   if (!cfg) return Fail(cfg.error());
//   auto reg = lanecfg::BuildWith(*cfg, getenv_fn);  // the laws, as one error
//   if (!reg) return Fail(reg.error());           // "lane config violates its laws:\n  ..."
//   auto run = (*reg)->Router().Run(ctx, inputs, block);  // placed on one lane
//   auto map = (*reg)->Map(graph);                // the privacy map of a graph
//
// The registry is the runner's lane view (name, offers, preference,
// privacy map), its class router runs placed blocks on the lanes'
// executors, and its human lanes' queues are the runner's approval queues.
//
// Its routes, settings and limits, for the person who runs it: docs/flows.md.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/lane/lane.hpp"
#include "core/lane/router.hpp"
#include "core/model/model.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"
#include "runner/internal/flows/execlanes/lanes.hpp"
#include "runner/internal/flows/execlanes/queue.hpp"

namespace qvl::lanecfg {

// Reads one environment variable ("" when unset).
using Getenv = std::function<std::string(std::string_view)>;

// One configured lane; the first five fields are those of an offer.
struct Lane {
  std::string id{};
  model::List<std::string> effects{};
  std::vector<std::string> classes{};
  bool egress = false;
  std::string where{};
  // "openai-http", "command" or "human".
  std::string driver{};
  // openai-http: the base URL of an OpenAI-compatible API and the model id.
  std::string endpoint{};
  std::string model{};
  // openai-http: the variable that holds the API key (never the key).
  std::string apiKeyEnv{};
  // command: the program and its arguments.
  std::vector<std::string> command{};
  // Whole seconds per call; 0 is the driver's default.
  int64_t timeoutSeconds = 0;
  // human: who decides.
  std::string who{};

  friend bool operator==(const Lane&, const Lane&) = default;
};

// The lane configuration.
struct Config {
  std::string name{};
  std::string prefer{};  // "local" (also when empty) or "order"
  bool denyEgress = false;
  std::vector<Lane> lanes{};

  // Each lane as an offer, in order.
  [[nodiscard]] std::vector<lane::Offer> Offers() const;
  // The choice rule, "local" for an empty prefer.
  [[nodiscard]] lane::Preference Preference() const;
  // The broken laws as sentences; empty when lawful.
  [[nodiscard]] std::vector<std::string> Validate() const;

  friend bool operator==(const Config&, const Config&) = default;
};

// JSON forms, keys in declared order, optional keys left out when empty.
[[nodiscard]] base::Json ToJSON(const Lane& l);
[[nodiscard]] base::Json ToJSON(const Config& c);

// Strict JSON: a key no record knows is refused at any depth; keys match
// fields without regard to letter case. "lane config does not parse: ...".
[[nodiscard]] Result<Config> ParseConfig(std::string_view data);
// The configuration the environment describes (never fails): an
// "on-device-model" lane when LOCAL_LLM_URL or LOCAL_LLM_MODEL is set, a
// "shared-service" lane when CLOUD_LLM_URL is set.
[[nodiscard]] Config DefaultConfig(const Getenv& getenv = nullptr);
// The file LANES_FILE names ("lane config: ..." when it cannot be read;
// a name ending ".yaml" or ".yml" is YAML, read as the engine reads its
// documents), else DefaultConfig. The laws are not checked. `getenv` defaults to the
// process environment.
[[nodiscard]] Result<Config> Load(const Getenv& getenv = nullptr);

// What BuildWith hands a persistent human queue's store failures to.
using FailureHook = execlanes::FailureHook;
// Gives the store of a human lane's queue by lane id, or null to keep the
// queue in memory.
using QueueStoreMaker = std::function<std::shared_ptr<execlanes::QueueStore>(std::string_view lane_id)>;

// The runner's lane registry: the class router with one executor per
// configured lane, the configuration it was built from, and one approval
// queue per human lane. Made only by BuildWith; read-only afterwards and
// shared by every request task.
class Registry {
 public:
  [[nodiscard]] const std::string& Name() const { return cfg_.name; }
  [[nodiscard]] const Config& Configuration() const { return cfg_; }
  [[nodiscard]] std::vector<lane::Offer> Offers() const { return router_->Offers(); }
  [[nodiscard]] lane::Preference Preference() const { return router_->Preference(); }
  [[nodiscard]] std::vector<lane::Placement> Place(const model::BlockDef& def) const { return router_->Place(def); }
  // The privacy map of `graph` over the router's offers and preference.
  [[nodiscard]] std::vector<lane::Exposure> Map(const model::BlockGraph& graph) const;
  // The class router: the composer of the verified-blocks loop.
  [[nodiscard]] const lane::ClassRouter& Router() const { return *router_; }
  // The approval queue of each human lane, by lane id.
  [[nodiscard]] const std::map<std::string, std::shared_ptr<execlanes::Queue>>& Queues() const { return queues_; }

 private:
  friend Result<std::shared_ptr<const Registry>> BuildWith(Config, const Getenv&, execlanes::UsageHook,
                                                           const QueueStoreMaker&, FailureHook);
  explicit Registry(Config cfg);
  Config cfg_;
  std::shared_ptr<lane::ClassRouter> router_;
  std::map<std::string, std::shared_ptr<execlanes::Queue>> queues_;
};

// Turns a lawful configuration into the registry: "lane config violates
// its laws:\n  " and the problems, one per line, when it is not (besides
// Validate's laws: an API key read from `getenv` that would go over plain
// http to another machine). A human lane's queue is persistent when
// `stores` gives a store for its id, else in memory; a command lane runs
// with the runner's environment after Strip; a lane that leaves the
// machine gets block inputs only while the privacy zones let code leave.
// `getenv` defaults to the process environment; `usage` may be null.
[[nodiscard]] Result<std::shared_ptr<const Registry>> BuildWith(Config cfg, const Getenv& getenv = nullptr,
                                                                execlanes::UsageHook usage = nullptr,
                                                                const QueueStoreMaker& stores = nullptr,
                                                                FailureHook on_failure = nullptr);

// The configuration and registry of this runner: Load, then BuildWith with
// one file store per human lane (~/.quorvel/approvals-<id>.json) and the
// failure hook. A configuration without lanes gives a null registry. A
// human lane whose file has no place (the home folder is unknown) keeps its
// queue in memory; `in_memory`, when set, is told why.
[[nodiscard]] Result<std::shared_ptr<const Registry>> LoadRegistry(const Getenv& getenv, FailureHook on_failure,
                                                                   FailureHook in_memory = nullptr);

// The lane report of `qvl-runner lanes`: the registry built from the
// environment (its human queues in memory), and then, when `in` holds a block graph, its privacy map;
// when `in` is blank, the lane table ({"denyEgress", "lanes", "prefer"}).
// JSON indented by two spaces and a newline on `out`. At most 8 MiB of
// input are read.
[[nodiscard]] Result<> PrintLanes(std::istream& in, std::ostream& out, const Getenv& getenv = nullptr);

}  // namespace qvl::lanecfg
