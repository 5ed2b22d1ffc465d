// The models a generate step can be answered by, and the runner's route
// function that picks one:
//
//   auto routes = runsteps::runsRoutes({.local = runtime, .facade = completer, .facadeName = ""});
//   auto gen = std::make_shared<runsteps::Generate>(nullptr, routes);
//
// "cloud" is the control plane's model facade, "local" the model this
// machine's local model server runs, and "auto" the first of the two that
// a background job may use. The route function only looks up what is
// there; it never asks a model.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "runner/internal/models/localai/chat.hpp"
#include "runner/internal/runs/runsteps/generate.hpp"

namespace qvl::localai {
class Runtime;
}

namespace qvl::runsteps {

// The control plane's completion door: (context, system, user, model or
// "", token limit) to the completion text.
using Completer = std::function<Result<std::string>(const Context&, std::string_view, std::string_view,
                                                    std::string_view, int64_t)>;

// The facade as a model. The door gives no token counts, so none are
// claimed.
class FacadeModel : public Model {
 public:
  FacadeModel(Completer complete, std::string name) : complete_(std::move(complete)), name_(std::move(name)) {}
  [[nodiscard]] Result<Answer> Ask(const Context& ctx, const Prompt& p) override;
  [[nodiscard]] std::string Name() const override { return name_; }

 private:
  Completer complete_;
  std::string name_;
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

// The route a background job takes: "local" when a local model is known,
// else "cloud" when there is a facade, else "".
[[nodiscard]] std::string autoRoute(bool has_facade, bool local_known);

struct RoutesConfig {
  std::shared_ptr<localai::Runtime> local{};  // null: local AI is off
  Completer facade{};                         // null: no facade client
  std::string facadeName{};
};

// The runner's route function over the local runtime and the facade.
[[nodiscard]] Routes runsRoutes(RoutesConfig cfg);

}  // namespace qvl::runsteps
