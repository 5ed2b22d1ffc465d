#include "runner/internal/runs/runsteps/models.hpp"

#include "runner/internal/models/localai/runtime.hpp"

namespace qvl::runsteps {

Result<Answer> FacadeModel::Ask(const Context& ctx, const Prompt& p) {
  auto text = complete_(ctx, p.System, p.User, p.Model, p.MaxTokens);
  if (!text) return Fail(text.error());
  return Answer{.Text = std::move(*text), .Model = p.Model.empty() ? name_ : p.Model, .InputTokens = 0,
                .OutputTokens = 0, .Counted = false};
}

Result<Answer> OllamaModel::Ask(const Context& ctx, const Prompt& p) {
  localai::ChatRequest req;
  req.Model = p.Model.empty() ? model_ : p.Model;
  if (!p.System.empty()) req.Messages.push_back({.Role = "system", .Content = p.System});
  req.Messages.push_back({.Role = "user", .Content = p.User});
  if (p.MaxTokens > 0) req.Options["num_predict"] = base::Json(p.MaxTokens);
  auto reply = chat_->Ask(ctx, req);
  if (!reply) return Fail(reply.error());
  return Answer{.Text = reply->Content, .Model = req.Model, .InputTokens = 0, .OutputTokens = 0, .Counted = false};
}

LocalPick localPick(const Context& ctx, localai::Runtime* runtime, std::string_view preferred) {
  if (runtime == nullptr) return {.base = "", .model = "", .reason = "local AI is off on this runner"};
  auto [base, kind] = runtime->CachedEndpoint(ctx);
  if (base.empty() || kind == "none") {
    return {.base = "", .model = "", .reason = "local model is not running on this machine"};
  }
  std::string model(preferred);
  if (model.empty()) model = runtime->Settings().model;
  if (model.empty()) {
    const localai::Status st = runtime->Status(ctx);
    if (!st.model.empty()) {
      model = st.model;
    } else if (st.suggest.Heavy.Present && !st.suggest.Heavy.Tag.empty()) {
      model = st.suggest.Heavy.Tag;
    } else if (st.suggest.Light.Present && !st.suggest.Light.Tag.empty()) {
      model = st.suggest.Light.Tag;
    } else if (!st.models.empty()) {
      model = st.models.front();
    }
  }
  if (model.empty()) return {.base = "", .model = "", .reason = "no local model is installed yet"};
  return {.base = base, .model = model, .reason = ""};
}

std::string autoRoute(bool has_facade, bool local_known) {
  if (local_known) return "local";
  if (has_facade) return "cloud";
  return "";
}

Routes runsRoutes(RoutesConfig cfg) {
  return [cfg = std::move(cfg)](const Context& ctx, std::string_view route) -> Result<Routed> {
    auto cloud = [&]() -> Result<Routed> {
      if (!cfg.facade) {
        return Fail(Error("no model through the Quorvel facade on this runner (QUORVEL_M2M_TOKEN is not set)"));
      }
      return Routed{.model = std::make_shared<FacadeModel>(cfg.facade, cfg.facadeName), .route = "cloud"};
    };
    auto local = [&](const LocalPick& pick) -> Result<Routed> {
      if (pick.model.empty()) return Fail(Error(pick.reason));
      return Routed{.model = std::make_shared<OllamaModel>(std::make_shared<localai::OllamaChat>(pick.base), pick.model),
                    .route = "local"};
    };
    if (route == "cloud") return cloud();
    const LocalPick pick = localPick(ctx, cfg.local.get(), "");
    if (route == "local") return local(pick);
    const std::string chosen = autoRoute(static_cast<bool>(cfg.facade), !pick.model.empty());
    if (chosen == "cloud") return cloud();
    if (chosen == "local") return local(pick);
    return Fail(Error("no model on this runner: the Quorvel facade is not set up and " + pick.reason));
  };
}

}  // namespace qvl::runsteps
