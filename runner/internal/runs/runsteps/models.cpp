#include "runner/internal/runs/runsteps/models.hpp"

#include "runner/internal/capacity/compute/compute.hpp"
#include "runner/internal/foundation/secretmask/secretmask.hpp"
#include "runner/internal/models/localai/runtime.hpp"

namespace qvl::runsteps {

Result<Answer> FacadeModel::Ask(const Context& ctx, const Prompt& p) {
  const llm::Client client = client_.WithModel(p.Model);
  // The question leaves the machine, and templates fill it with what
  // earlier steps printed: credentials are masked first.
  auto got = client.CompleteWithUsage(ctx, secretmask::Mask(p.System).text, secretmask::Mask(p.User).text,
                                      p.MaxTokens);
  if (!got) return Fail(got.error());
  return Answer{.Text = std::move(got->Text),
                .Model = client.Model(),
                .InputTokens = got->Usage.InputTokens,
                .OutputTokens = got->Usage.OutputTokens,
                .Counted = got->Usage.Reported};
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

std::string autoRoute(bool has_facade, std::string_view local_model) {
  std::vector<compute::Rail> rails;
  if (!local_model.empty()) {
    rails.push_back({.ID = "local", .Label = std::string(local_model), .Kind = "local_hardware", .Owner = "person",
                     .Provider = "local", .LeftTokens = std::nullopt, .PricePer1k = compute::Price{0, 0},
                     .TokensPerSecond = 20, .Good = {"background"}, .State = "ready"});
  }
  if (has_facade) {
    rails.push_back({.ID = "cloud", .Label = "the Quorvel facade", .Kind = "prepaid_balance", .Owner = "person",
                     .Provider = "facade", .LeftTokens = std::nullopt, .PricePer1k = std::nullopt,
                     .TokensPerSecond = 60, .Good = {"background"}, .State = "ready"});
  }
  const compute::ComputeJob job{.ID = "run-step", .Kind = "background", .Owner = "person", .Tokens = 4000,
                                .Urgency = "whenever", .DeadlineSecs = std::nullopt, .MaySplit = std::nullopt};
  auto plan = compute::PlanJob(job, rails, nullptr);
  if (!plan || plan->Slices.empty()) return "";
  return plan->Slices.front().RailID;
}

Routes runsRoutes(RoutesConfig cfg) {
  return [cfg = std::move(cfg)](const Context& ctx, std::string_view route) -> Result<Routed> {
    auto cloud = [&]() -> Result<Routed> {
      if (!cfg.facade.Ready()) {
        return Fail(Error("no model through the Quorvel facade on this runner (QUORVEL_M2M_TOKEN is not set)"));
      }
      return Routed{.model = std::make_shared<FacadeModel>(cfg.facade), .route = "cloud"};
    };
    auto local = [&](const LocalPick& pick) -> Result<Routed> {
      if (pick.model.empty()) return Fail(Error(pick.reason));
      return Routed{.model = std::make_shared<OllamaModel>(std::make_shared<localai::OllamaChat>(pick.base), pick.model),
                    .route = "local"};
    };
    if (route == "cloud") return cloud();
    if (route == "local") return local(localPick(ctx, cfg.local.get(), ""));
    const LocalPick pick = localPick(ctx, cfg.local.get(), "");
    const std::string chosen = autoRoute(cfg.facade.Ready(), pick.model);
    if (chosen == "cloud") return cloud();
    if (chosen == "local") return local(localPick(ctx, cfg.local.get(), ""));
    // A second look: the local server may have come up meanwhile, and then
    // its model answers rather than an error.
    const LocalPick again = localPick(ctx, cfg.local.get(), "");
    if (!again.model.empty()) return local(again);
    return Fail(Error("no model on this runner: the Quorvel facade is not set up and " + again.reason));
  };
}

}  // namespace qvl::runsteps
