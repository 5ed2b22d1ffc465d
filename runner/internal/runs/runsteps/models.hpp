// The models a generate step can be answered by, and the runner's route
// function that picks one:
//
//   auto routes = runsteps::runsRoutes({.local = runtime, .facade = llm_client});
//   auto gen = std::make_shared<runsteps::Generate>(nullptr, routes);
//
// "cloud" is the control plane's model facade, "local" the model this
// machine's local model server runs, and "auto" the one the compute
// planner gives a background job of that size. The route function only
// looks up what is there; it never asks a model.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "runner/internal/models/llm/llm.hpp"
#include "runner/internal/models/localai/chat.hpp"
#include "runner/internal/runs/runsteps/generate.hpp"

namespace qvl::localai {
class Runtime;
}

namespace qvl::runsteps {

// The facade as a model: a prompt that names a model asks the facade for
// it, and the answer carries the model asked and the token counts the
// facade reported (Counted when it reported them).
class FacadeModel : public Model {
 public:
  explicit FacadeModel(llm::Client client) : client_(std::move(client)) {}
  [[nodiscard]] Result<Answer> Ask(const Context& ctx, const Prompt& p) override;
  [[nodiscard]] std::string Name() const override { return client_.Model(); }

 private:
  llm::Client client_;
};

// A local chat as a model: one request with the system and user messages,
// num_predict set when the prompt has a token limit.
class OllamaModel : public Model {
 public:
  OllamaModel(std::shared_ptr<localai::Chat> chat, std::string model) : chat_(std::move(chat)), model_(std::move(model)) {}
  [[nodiscard]] Result<Answer> Ask(const Context& ctx, const Prompt& p) override;
  [[nodiscard]] std::string Name() const override { return model_; }

 private:
  std::shared_ptr<localai::Chat> chat_;
  std::string model_;
};

// Where a local model answers: the server's address and the model, or
// the reason there is none.
struct LocalPick {
  std::string base{};
  std::string model{};
  std::string reason{};
};

// The local model to ask: `preferred`, else the runtime's current model,
// else its suggestion, else the first installed one.
[[nodiscard]] LocalPick localPick(const Context& ctx, localai::Runtime* runtime, std::string_view preferred);

// The route a background job takes, as the compute planner places a
// step of 4,000 tokens on the rails there are: the local model (named
// `local_model`, empty when none was found) and the facade. "local",
// "cloud", or "" when the planner finds no rail.
[[nodiscard]] std::string autoRoute(bool has_facade, std::string_view local_model);

struct RoutesConfig {
  std::shared_ptr<localai::Runtime> local{};  // null: local AI is off
  llm::Client facade{};                       // not Ready: no facade client
};

// The runner's route function over the local runtime and the facade.
[[nodiscard]] Routes runsRoutes(RoutesConfig cfg);

}  // namespace qvl::runsteps
