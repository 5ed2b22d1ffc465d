// The runner's lane configuration: which capability lanes the runner offers
// the blocks it places (a model server on this machine, a shared model
// service, configured commands, people who approve), read from the file
// LANES_FILE names or made from the environment, and its laws.
//
//   auto cfg = lanecfg::Load(getenv_fn);           // LANES_FILE, else the defaults
//   if (!cfg) return Fail(cfg.error());
//   auto view = lanecfg::BuildView(*cfg);           // the laws, as one error
//   if (!view) return Fail(view.error());         // "lane config violates its laws:\n  ..."
//   auto map = view->Map(graph);                  // the privacy map of a graph
//
// The view is what the runner shows of its lanes (name, offers, preference,
// privacy map). The lanes' executors and the human lanes' approval queues
// are not part of this build.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "core/lane/lane.hpp"
#include "core/model/model.hpp"
#include "platform/base/error.hpp"
#include "platform/base/json.hpp"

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
// The file LANES_FILE names ("lane config: ..." when it cannot be read),
// else DefaultConfig. The laws are not checked. `getenv` defaults to the
// process environment.
[[nodiscard]] Result<Config> Load(const Getenv& getenv = nullptr);

// What the runner shows of a lawful configuration.
class View {
 public:
  [[nodiscard]] const std::string& Name() const { return cfg_.name; }
  [[nodiscard]] std::vector<lane::Offer> Offers() const { return cfg_.Offers(); }
  [[nodiscard]] lane::Preference Preference() const { return cfg_.Preference(); }
  // The privacy map of `graph` over the offers and preference.
  [[nodiscard]] std::vector<lane::Exposure> Map(const model::BlockGraph& graph) const;

 private:
  friend Result<View> BuildView(Config cfg);
  explicit View(Config cfg) : cfg_(std::move(cfg)) {}
  Config cfg_;
};

// The view of `cfg`, or "lane config violates its laws:\n  " and the
// problems, one per line.
[[nodiscard]] Result<View> BuildView(Config cfg);

// The lane report of `qvl-runner lanes`: the configuration from the
// environment, and then, when `in` holds a block graph, its privacy map;
// when `in` is blank, the lane table ({"denyEgress", "lanes", "prefer"}).
// JSON indented by two spaces and a newline on `out`. At most 8 MiB of
// input are read.
[[nodiscard]] Result<> PrintLanes(std::istream& in, std::ostream& out, const Getenv& getenv = nullptr);

}  // namespace qvl::lanecfg
